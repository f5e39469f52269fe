// The web administration's page in Chromium against the program as it runs as a service: the
// one built here, and the one of the headless Debian package, unpacked, with its first admin made
// on its command line as the README says.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "Process.h"
#include "Protocols/Web/WebAdminUsers.h"
#include "TestSupport.h"

namespace quintor {
namespace {

constexpr const char* kAdminPassword = "admin pass 12.5";

std::string Quoted(const std::string& iText) { return "'" + iText + "'"; }

// Starts iProgram as the service's unit does, on a root folder that holds a WebAdmin connection
// and a user store, drives the page through tests/peers/webadmin-page.js (pictures into
// iScreens when given), stops the program and checks what the page did in the configuration and
// the audit trail.
void RunThePage(const test::TTempDir& iDir, const std::string& iProgram, const std::string& iRoot,
                const std::string& iScreens) {
  test::TProcess gateway(iProgram, {"--headless", "-rootfolder", iRoot}, {"XDG_RUNTIME_DIR=" + iDir.Path().string()},
                         iDir.File("gateway.txt"));
  // Port 0: the system picks a free one, and the program says which.
  const std::regex served(R"(Web administration on (http://127\.0\.0\.1:\d+/))");
  std::smatch match;
  std::string output;
  ASSERT_TRUE(test::WaitFor([&] {
    output = test::ReadFileBytes(iDir.File("gateway.txt"));
    return std::regex_search(output, match, served);
  })) << output;
  const std::string url = match[1];

  std::vector<std::string> arguments{"node", test::SourcePath("tests/peers/webadmin-page.js"), url, "anna",
                                     kAdminPassword};
  if (!iScreens.empty()) arguments.emplace_back(iScreens);
  test::TProcess browser("/usr/bin/env", arguments, {}, iDir.File("browser.txt"));
  EXPECT_EQ(browser.Wait(std::chrono::seconds(180)), 0) << test::ReadFileBytes(iDir.File("browser.txt"));
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(std::chrono::seconds(20)), 0) << test::ReadFileBytes(iDir.File("gateway.txt"));

  std::string config = test::ReadFileBytes(iRoot + "config.json");
  EXPECT_NE(config.find("\"core\""), std::string::npos) << config;
  std::string trail;
  for (const auto& file : std::filesystem::directory_iterator(iRoot + "Log"))
    if (file.path().filename().string().starts_with("audit-")) trail += test::ReadFileBytes(file.path().string());
  for (const char* what :
       {"\"connection.add\"", "\"connection.start\"", "\"connection.stop\"", "\"parameter.set\"", "\"rules.set\"",
        "\"backup.restore\"", "\"user.add\"", "\"token.create\"", "\"token.revoke\"", "\"logout\""})
    EXPECT_NE(trail.find(what), std::string::npos) << what << "\n" << trail;
  // The page's forced changes were refused: nothing of them was kept.
  EXPECT_EQ(config.find("by-operator"), std::string::npos) << config;
  EXPECT_EQ(config.find("by-token"), std::string::npos) << config;
}

std::string NewRoot(const test::TTempDir& iDir) {
  std::string root = iDir.Path().string() + "/root/";
  std::filesystem::create_directories(root + "Log");
  test::WriteFileBytes(root + "config.json", R"({"Connections": [{"Type": "WebAdmin", "ID": "web", "Port": 0}]})");
  return root;
}

bool PageBuilt() { return std::filesystem::exists(test::BinaryPath("webadmin/app.js")); }

TEST(WebAdminPageTest, TheBuiltProgramAsAdminOperatorAndViewer) {
  if (!PageBuilt()) GTEST_SKIP() << "the page is not built (scripts/setup installs its packages)";
  test::TTempDir dir;
  const std::string root = NewRoot(dir);
  TWebAdminUserStore(root, TPasswordHashCost::Minimum()).AddUser("anna", warAdmin, kAdminPassword);
  RunThePage(dir, test::BinaryPath("quintor"), root, "");
}

// The pictures in the README come from this run (QUINTOR_SCREENS names their folder).
TEST(WebAdminPageTest, ThePackagedServiceFromItsFirstAdminOn) {
  if (!PageBuilt()) GTEST_SKIP() << "the page is not built (scripts/setup installs its packages)";
  test::TTempDir dir;
  test::TProcess cpack("/usr/bin/env",
                       {"cpack", "-G", "DEB", "--config", test::BinaryPath("CPackConfig.cmake"), "-B", dir.File("out")},
                       {}, dir.File("cpack.txt"));
  ASSERT_EQ(cpack.Wait(std::chrono::seconds(240)), 0) << test::ReadFileBytes(dir.File("cpack.txt"));
  std::string package;
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("out")))
    if (entry.path().extension() == ".deb" && !entry.path().filename().string().starts_with("quintor-desktop_"))
      package = entry.path().string();
  ASSERT_FALSE(package.empty()) << test::ReadFileBytes(dir.File("cpack.txt"));
  const std::string unpacked = dir.File("unpacked");
  test::TProcess unpack("/usr/bin/env", {"dpkg", "-x", package, unpacked}, {}, dir.File("dpkg.txt"));
  ASSERT_EQ(unpack.Wait(std::chrono::seconds(60)), 0) << test::ReadFileBytes(dir.File("dpkg.txt"));
  const std::string program = unpacked + "/usr/bin/quintor";
  // The page the program serves is the package's own, under /usr/share, not the build tree's.
  ASSERT_TRUE(std::filesystem::exists(unpacked + "/usr/share/quintor/webadmin/app.js"));
  ASSERT_FALSE(std::filesystem::exists(unpacked + "/usr/bin/webadmin"));

  const std::string root = NewRoot(dir);
  // The first admin as a script makes it: the password on standard input.
  test::TProcess addUser("/bin/sh",
                         {"-c", "printf '%s\\n' " + Quoted(kAdminPassword) + " | " + Quoted(program) +
                                    " --add-user anna --role admin -rootfolder " + Quoted(root)},
                         {}, dir.File("add-user.txt"));
  ASSERT_EQ(addUser.Wait(std::chrono::seconds(60)), 0) << test::ReadFileBytes(dir.File("add-user.txt"));
  const char* screens = std::getenv("QUINTOR_SCREENS");
  RunThePage(dir, program, root, screens ? screens : "");
}

}  // namespace
}  // namespace quintor
