#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Process.h"
#include "TestSupport.h"

namespace quintor {
namespace {

// The program as a service runs it: on a root folder of its own, with its own instance lock.
class ServiceTest : public ::testing::Test {
 protected:
  std::string Root() const { return fDir.File("root") + "/"; }
  std::vector<std::string> Environment(std::vector<std::string> iMore = {}) const {
    iMore.push_back("XDG_RUNTIME_DIR=" + fDir.Path().string());
    return iMore;
  }
  std::unique_ptr<test::TProcess> Start(const std::vector<std::string>& iArguments, const std::string& iOutput,
                                        const std::vector<std::string>& iEnvironment) {
    return std::make_unique<test::TProcess>(test::BinaryPath("quintor"), iArguments, iEnvironment, fDir.File(iOutput));
  }
  std::string Output(const std::string& iOutput) const { return test::ReadFileBytes(fDir.File(iOutput)); }
  void WriteConfig(const std::string& iText) {
    std::filesystem::create_directories(Root());
    test::WriteFileBytes(Root() + "config.json", iText);
  }

  test::TTempDir fDir;
};

// A datagram socket standing in for systemd's notification socket.
class TNotifySocket {
 public:
  explicit TNotifySocket(const std::string& iPath) : fPath(iPath) {
    fSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, iPath.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(fSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ADD_FAILURE() << "bind";
  }
  ~TNotifySocket() { ::close(fSocket); }
  // Collects datagrams until iDone says so or iTimeout passes without one.
  bool WaitFor(const std::function<bool(const std::string&)>& iDone, std::chrono::milliseconds iTimeout) {
    timeval limit{static_cast<time_t>(iTimeout.count() / 1000),
                  static_cast<suseconds_t>(iTimeout.count() % 1000) * 1000};
    ::setsockopt(fSocket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char buffer[4096];
    while (true) {
      ssize_t n = ::recv(fSocket, buffer, sizeof(buffer), 0);
      if (n < 0) return false;
      fReceived.emplace_back(buffer, static_cast<size_t>(n));
      if (iDone(fReceived.back())) return true;
    }
  }
  size_t Count(const std::string& iLine) const {
    size_t count = 0;
    for (const auto& datagram : fReceived) count += datagram.find(iLine) != std::string::npos;
    return count;
  }

 private:
  std::string fPath;
  int fSocket = -1;
  std::vector<std::string> fReceived;
};

constexpr const char* kConnectionConfig =
    R"({"Connections":[{"Type":"MQTT","ID":"broker","Host":"127.0.0.1","Port":1,"MQTT":{"Enabled":false}}]})";

TEST_F(ServiceTest, TellsSystemdItIsReadyAlivePingsAndStopping) {
  WriteConfig(kConnectionConfig);
  TNotifySocket notify(fDir.File("notify"));
  // 0.4 s: a ping every 0.2 s at most.
  auto program = Start({"--headless", "-rootfolder", Root()}, "out.txt",
                       Environment({"NOTIFY_SOCKET=" + fDir.File("notify"), "WATCHDOG_USEC=400000"}));
  ASSERT_TRUE(notify.WaitFor([](const std::string& d) { return d.find("READY=1") != std::string::npos; },
                             std::chrono::seconds(20)))
      << Output("out.txt");
  size_t pings = 0;
  ASSERT_TRUE(
      notify.WaitFor([&](const std::string& d) { return d.find("WATCHDOG=1") != std::string::npos && ++pings >= 3; },
                     std::chrono::seconds(10)));
  program->Signal(SIGTERM);
  EXPECT_TRUE(notify.WaitFor([](const std::string& d) { return d.find("STOPPING=1") != std::string::npos; },
                             std::chrono::seconds(10)));
  EXPECT_EQ(program->Wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(notify.Count("READY=1"), 1u);
}

TEST_F(ServiceTest, NoWatchdogPingsWhenSystemdAsksForNone) {
  WriteConfig(kConnectionConfig);
  TNotifySocket notify(fDir.File("notify"));
  auto program =
      Start({"--headless", "-rootfolder", Root()}, "out.txt", Environment({"NOTIFY_SOCKET=" + fDir.File("notify")}));
  ASSERT_TRUE(notify.WaitFor([](const std::string& d) { return d.find("READY=1") != std::string::npos; },
                             std::chrono::seconds(20)));
  program->Signal(SIGTERM);
  EXPECT_TRUE(notify.WaitFor([](const std::string& d) { return d.find("STOPPING=1") != std::string::npos; },
                             std::chrono::seconds(10)));
  EXPECT_EQ(program->Wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(notify.Count("WATCHDOG=1"), 0u);
}

// Starts that must end at once with a clear line on standard error, never with an abort.
TEST_F(ServiceTest, StartsThatCannotRunSayWhyAndFail) {
  // A runtime folder the lock file cannot be created in.
  std::string noRuntime = fDir.File("missing/runtime");
  struct Case {
    std::string Name;
    std::vector<std::string> Arguments;
    std::vector<std::string> Environment;
    std::string Expected;
  };
  std::vector<Case> cases = {
      {"empty root folder", {"--headless", "-rootfolder", ""}, Environment(), "-rootfolder needs a folder"},
      {"lock file cannot be opened",
       {"--headless", "-rootfolder", Root()},
       {"XDG_RUNTIME_DIR=" + noRuntime},
       "cannot check for another instance: Cannot open " + noRuntime + "/quintor-"},
      {"missing log level", {"--headless", "-rootfolder", Root(), "--log-level"}, Environment(), "--log-level needs"},
      {"unknown log level",
       {"--headless", "-rootfolder", Root(), "--log-level", "loud"},
       Environment(),
       "(got \"loud\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto program = Start(c.Arguments, "fail.txt", c.Environment);
    int code = program->Wait(std::chrono::seconds(20));
    EXPECT_GT(code, 0) << "ended by a signal or not at all";
    std::string output = Output("fail.txt");
    EXPECT_NE(output.find(c.Expected), std::string::npos) << output;
    EXPECT_EQ(output.find("terminate called"), std::string::npos) << output;
  }
}

TEST_F(ServiceTest, SecondStartSaysThatAnotherInstanceRuns) {
  WriteConfig(kConnectionConfig);
  auto first = Start({"--headless", "-rootfolder", Root()}, "first.txt", Environment());
  ASSERT_TRUE(test::WaitFor([&] { return Output("first.txt").find("Connection started") != std::string::npos; }));
  auto second = Start({"--headless", "-rootfolder", fDir.File("other")}, "second.txt", Environment());
  EXPECT_EQ(second->Wait(std::chrono::seconds(10)), 0);
  std::string output = Output("second.txt");
  EXPECT_NE(output.find("another instance already runs for this user"), std::string::npos) << output;
  EXPECT_NE(output.find("root folder " + fDir.File("other") + "/"), std::string::npos) << output;
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(std::chrono::seconds(10)), 0);
}

// An unreadable configuration is reported where a service's journal sees it.
TEST_F(ServiceTest, UnreadableConfigurationReachesStandardError) {
  WriteConfig("{\"Connections\": [");
  auto program = Start({"--headless", "-rootfolder", Root()}, "out.txt", Environment());
  ASSERT_TRUE(test::WaitFor([&] { return Output("out.txt").find("Application starting") != std::string::npos; }));
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(std::chrono::seconds(10)), 0);
  std::string output = Output("out.txt");
  EXPECT_NE(output.find("Error loading configuration from " + Root() + "config.json"), std::string::npos) << output;
}

// --log-level filters standard error; "LogLevel" filters the daily files; each on its own.
TEST_F(ServiceTest, LogLevelsFilterStandardErrorAndTheDailyFilesApart) {
  struct Case {
    std::string Arguments;  // after the root folder
    std::string FileLevel;  // "" : setting absent
    bool InfoOnConsole;
    bool InfoInFile;
    bool ErrorOnConsole;
    bool ErrorInFile;
  };
  const std::vector<Case> cases = {
      {"", "", true, true, true, true},
      {"--log-level=none", "", true, true, true, true},  // not the option: ignored
      {"--log-level warning", "", false, true, true, true},
      {"--log-level ERROR", "Error", false, false, true, true},
      {"--log-level debug", "Warning", true, false, true, true},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Arguments + " / " + c.FileLevel);
    std::string root = fDir.File("levels" + std::to_string(++run)) + "/";
    std::filesystem::create_directories(root);
    std::string settings = c.FileLevel.empty() ? "{}" : R"({"LogLevel":")" + c.FileLevel + "\"}";
    // An unsupported type: one error line ("Error starting connection") beside the info lines.
    test::WriteFileBytes(root + "config.json",
                         R"({"Settings":)" + settings + R"(,"Connections":[{"Type":"NoSuchType","ID":"x"}]})");
    std::vector<std::string> arguments = {"--headless", "-rootfolder", root};
    std::string rest = c.Arguments;
    while (!rest.empty()) {
      auto space = rest.find(' ');
      arguments.push_back(rest.substr(0, space));
      rest = space == std::string::npos ? "" : rest.substr(space + 1);
    }
    std::string output = "levels" + std::to_string(run) + ".txt";
    auto program = Start(arguments, output, Environment());
    ASSERT_TRUE(test::WaitFor([&] { return Output(output).find("Unsupported connection type") != std::string::npos; }))
        << Output(output);
    program->Signal(SIGTERM);
    ASSERT_EQ(program->Wait(std::chrono::seconds(10)), 0);
    std::string console = Output(output);
    std::string file;
    for (const auto& entry : std::filesystem::directory_iterator(root + "Log"))
      file += test::ReadFileBytes(entry.path().string());
    EXPECT_EQ(console.find("Application starting") != std::string::npos, c.InfoOnConsole) << console;
    EXPECT_EQ(file.find("Application starting") != std::string::npos, c.InfoInFile) << file;
    EXPECT_EQ(console.find("Error starting connection") != std::string::npos, c.ErrorOnConsole) << console;
    EXPECT_EQ(file.find("Error starting connection") != std::string::npos, c.ErrorInFile) << file;
  }
}

}  // namespace
}  // namespace quintor
