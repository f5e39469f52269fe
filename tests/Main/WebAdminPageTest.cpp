// The web administration's page in Chromium against the program as it runs as a service.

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

TEST(WebAdminPageTest, LogInAddACoreSeeValuesLiveRestoreABackupAndLogOut) {
  if (!std::filesystem::exists(test::BinaryPath("webadmin/app.js")))
    GTEST_SKIP() << "the page is not built (scripts/setup installs its packages)";
  test::TTempDir dir;
  const std::string root = dir.Path().string() + "/root/";
  std::filesystem::create_directories(root + "Log");
  TWebAdminUserStore(root, TPasswordHashCost::Minimum()).AddUser("anna", warAdmin, "admin pass 12.5");
  test::WriteFileBytes(root + "config.json", R"({"Connections": [{"Type": "WebAdmin", "ID": "web", "Port": 0}]})");
  test::TProcess gateway(test::BinaryPath("quintor"), {"--headless", "-rootfolder", root},
                         {"XDG_RUNTIME_DIR=" + dir.Path().string()}, dir.File("gateway.txt"));
  // Port 0: the system picks a free one, and the program says which.
  const std::regex served(R"(Web administration on (http://127\.0\.0\.1:\d+/))");
  std::smatch match;
  std::string output;
  ASSERT_TRUE(test::WaitFor([&] {
    output = test::ReadFileBytes(dir.File("gateway.txt"));
    return std::regex_search(output, match, served);
  })) << output;
  const std::string url = match[1];

  // QUINTOR_SCREENS names a folder for the pictures of the pages (scripts/screens).
  std::vector<std::string> arguments{"node", test::SourcePath("tests/peers/webadmin-page.js"), url, "anna",
                                     "admin pass 12.5"};
  if (const char* screens = std::getenv("QUINTOR_SCREENS")) arguments.emplace_back(screens);
  test::TProcess browser("/usr/bin/env", arguments, {}, dir.File("browser.txt"));
  EXPECT_EQ(browser.Wait(std::chrono::seconds(120)), 0) << test::ReadFileBytes(dir.File("browser.txt"));
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(std::chrono::seconds(20)), 0);

  // What the page did is in the configuration and in the audit trail.
  std::string config = test::ReadFileBytes(root + "config.json");
  EXPECT_NE(config.find("\"core\""), std::string::npos) << config;
  std::string trail;
  for (const auto& file : std::filesystem::directory_iterator(root + "Log"))
    if (file.path().filename().string().starts_with("audit-")) trail += test::ReadFileBytes(file.path().string());
  for (const char* what :
       {"\"connection.add\"", "\"connection.start\"", "\"parameter.set\"", "\"backup.restore\"", "\"logout\""})
    EXPECT_NE(trail.find(what), std::string::npos) << what << "\n" << trail;
}

}  // namespace
}  // namespace quintor
