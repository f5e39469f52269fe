#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <signal.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "Process.h"
#include "Protocols/Web/WebAdminUsers.h"
#include "TestSupport.h"
#include "Version.h"

namespace quintor {
namespace {

std::string RunAndCapture(const std::string& iArguments, int& oExitCode) {
  std::string command = test::BinaryPath("quintor") + " " + iArguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof(buf), pipe)) output.append(buf, n);
  int status = ::pclose(pipe);
  oExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

TEST(ProgramTest, VersionAndHelp) {
  int code = -1;
  EXPECT_EQ(RunAndCapture("--version", code), std::string("Quintor ") + QuintorVersionString + "\n");
  EXPECT_EQ(code, 0);
  EXPECT_NE(RunAndCapture("--help", code).find("Usage: quintor"), std::string::npos);
  EXPECT_EQ(code, 0);
}

// The headless program on a temporary root folder, with its own instance lock.
class HeadlessProgramTest : public ::testing::Test {
 protected:
  std::string Root() const { return fDir.Path().string() + "/root/"; }
  std::vector<std::string> Environment() const { return {"XDG_RUNTIME_DIR=" + fDir.Path().string()}; }
  std::unique_ptr<test::TProcess> Start(const std::string& iOutput, const std::string& iRoot) {
    return std::make_unique<test::TProcess>(test::BinaryPath("quintor"),
                                            std::vector<std::string>{"--headless", "-rootfolder", iRoot}, Environment(),
                                            fDir.File(iOutput));
  }
  std::string LogFile() {
    for (const auto& file : std::filesystem::directory_iterator(Root() + "Log"))
      return test::ReadFileBytes(file.path().string());
    return {};
  }
  bool WaitForLog(const std::string& iText) {
    return test::WaitFor([&] {
      std::error_code ec;
      return std::filesystem::exists(Root() + "Log", ec) && LogFile().find(iText) != std::string::npos;
    });
  }

  test::TTempDir fDir;
};

TEST_F(HeadlessProgramTest, RunsConnectionsAllowsOneInstanceAndEndsOnSignal) {
  std::filesystem::create_directories(Root());
  test::WriteFileBytes(Root() + "config.json",
                       R"({"Connections":[{"Type":"MQTT","ID":"broker","Host":"127.0.0.1","Port":1,)"
                       R"("MQTT":{"Enabled":false}}]})");
  auto first = Start("first.txt", Root());
  ASSERT_TRUE(WaitForLog("Application starting"));
  ASSERT_TRUE(WaitForLog("Connection started"));

  auto second = Start("second.txt", fDir.File("other-root"));
  EXPECT_EQ(second->Wait(std::chrono::seconds(10)), 0);
  EXPECT_TRUE(first->Running());
  ASSERT_TRUE(WaitForLog("Second instance started; activating"));

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(std::chrono::seconds(10)), 0);
  EXPECT_NE(LogFile().find("Application closing"), std::string::npos);
  // Every log line also went to standard error.
  std::string console = test::ReadFileBytes(fDir.File("first.txt"));
  EXPECT_NE(console.find("Info broker: Connection started"), std::string::npos) << console;
  // The last lines, written while the program ends, are not lost on either side.
  EXPECT_NE(console.find("Info broker: Connection stopped"), std::string::npos) << console;
  EXPECT_NE(LogFile().find("Connection stopped"), std::string::npos);
}

TEST(ProgramTest, AddUserReadsThePasswordFromStandardInput) {
  test::TTempDir root;
  const std::string folder = " -rootfolder " + root.Path().string();
  struct TCase {
    const char* Input;
    const char* Arguments;
    int ExitCode;
    const char* Output;
  };
  const std::vector<TCase> cases = {
      {"first admin 12.5", "--add-user anna --role admin", 0, "User anna (admin) added"},
      {"other password 0.1", "--add-user anna --role viewer", 1, "A user named anna already exists"},
      {"other password 0.1", "--add-user ben --role root", 2, "--role needs one of admin, operator, viewer"},
      {"other password 0.1", "--add-user ben", 2, "--add-user needs a name and --role"},
      {"short", "--add-user ben --role viewer", 1, "at least 10 characters"},
      {"operator pass -6.5", "--add-user ben --role operator", 0, "User ben (operator) added"},
  };
  for (const auto& c : cases) {
    std::string command = std::string("printf '%s\\n' '") + c.Input + "' | " + test::BinaryPath("quintor") + " " +
                          c.Arguments + folder + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof(buf), pipe)) output.append(buf, n);
    int status = ::pclose(pipe);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.ExitCode) << c.Arguments << ": " << output;
    EXPECT_NE(output.find(c.Output), std::string::npos) << c.Arguments << ": " << output;
  }
  TWebAdminUserStore store(root.Path().string() + "/", TPasswordHashCost::Minimum());
  EXPECT_EQ(store.CheckPassword("anna", "first admin 12.5"), warAdmin);
  EXPECT_EQ(store.CheckPassword("anna", "other password 0.1"), std::nullopt);
  EXPECT_EQ(store.CheckPassword("ben", "operator pass -6.5"), warOperator);
  EXPECT_EQ(store.GetUsers().size(), 2u);
}

}  // namespace
}  // namespace quintor
