// Program entry: command line, root folder, then the desktop window when a display is there,
// else (or with --headless) the gateway alone until SIGINT or SIGTERM.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Classes/Engine.h"
#include "Classes/EngineOperations.h"
#include "Classes/Redundancy.h"
#include "Classes/Startup.h"
#include "Classes/Utils.h"
#include "Protocols/Web/WebAdminUsers.h"
#include "Version.h"
#ifdef QUINTOR_GUI
#include "GUI/Application.h"
#endif

using namespace quintor;

namespace {

void PrintUsage() {
  std::printf(
      "Usage: quintor [--headless] [-rootfolder DIR] [--log-level LEVEL]\n"
      "       quintor --add-user NAME --role admin|operator|viewer [-rootfolder DIR]\n"
      "       quintor --version | --help\n"
      "\n"
      "  --headless        run without a window until SIGINT or SIGTERM (the default\n"
      "                    when there is no display)\n"
      "  -rootfolder DIR   keep configuration, backups and logs in DIR\n"
      "                    (default: ${XDG_DATA_HOME:-~/.local/share}/Quintor)\n"
      "  --log-level LEVEL the least severe lines written to standard error: debug, info\n"
      "                    (default), warning or error; the daily files follow the\n"
      "                    setting \"LogLevel\" of the configuration instead\n"
      "  --add-user NAME   add a user of the web administration and exit; the password\n"
      "                    is asked for on the terminal or read as the first line of\n"
      "                    standard input. --role gives what the user may do\n"
      "  --version         print the version and exit\n"
      "  --help            print this text and exit\n");
}

// Every log line also goes to standard error, one readable line each; the lines of one turn of
// the receiver go out in one write.
std::unique_ptr<TSimpleMQThreadReceiver> CreateConsoleLog(TSimpleMQBus& iBus, TLogLevel iMinimum) {
  auto pending = std::make_shared<std::string>();  // receiver thread only
  auto receiver = std::make_unique<TSimpleMQThreadReceiver>(
      iBus,
      [pending] {
        if (pending->empty()) return;
        std::fwrite(pending->data(), 1, pending->size(), stderr);
        std::fflush(stderr);
        pending->clear();
      },
      true);
  receiver->SubscribeData<TLogMessage>([pending, iMinimum](TSimpleMQReceiver&, const TLogMessage& iMessage) {
    if (!LogLevelPasses(iMessage.Level, iMinimum)) return;
    *pending += DateTimeToISO8601(false, true, iMessage.Timestamp);
    *pending += ' ';
    *pending += TEnum<TLogLevel>::ToKey(iMessage.Level);
    *pending += ' ';
    *pending += iMessage.Origin.empty() ? std::string("-") : iMessage.Origin;
    *pending += ": ";
    *pending += iMessage.Text;
    *pending += '\n';
  });
  receiver->CollectFor(LogCollectMs);
  return receiver;
}

// "--log-level LEVEL"; false (with a line on standard error) for a missing or unknown level.
bool ParseLogLevel(const std::vector<std::string>& iArguments, TLogLevel& oLevel) {
  for (size_t i = 0; i < iArguments.size(); ++i) {
    if (iArguments[i] != "--log-level") continue;
    std::string level = i + 1 < iArguments.size() ? LowerCaseAscii(iArguments[i + 1]) : std::string();
    if (level == "debug")
      oLevel = llDebug;
    else if (level == "info")
      oLevel = llInfo;
    else if (level == "warning")
      oLevel = llWarning;
    else if (level == "error")
      oLevel = llError;
    else {
      std::fprintf(stderr, "quintor: --log-level needs one of debug, info, warning, error (got \"%s\")\n",
                   level.c_str());
      return false;
    }
  }
  return true;
}

// The main thread is the engine's: it runs what other threads post to it (the redundancy's role
// changes) until SIGINT or SIGTERM, which arrive through a descriptor rather than a handler.
class TMainLoop {
 public:
  explicit TMainLoop(const sigset_t& iSignals)
      : fSignalFd(::signalfd(-1, &iSignals, SFD_CLOEXEC)), fWakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~TMainLoop() {
    if (fSignalFd >= 0) ::close(fSignalFd);
    if (fWakeFd >= 0) ::close(fWakeFd);
  }
  TMainLoop(const TMainLoop&) = delete;
  TMainLoop& operator=(const TMainLoop&) = delete;

  // Any thread.
  void Post(std::function<void()> iTask) {
    {
      std::lock_guard lock(fLock);
      fTasks.push_back(std::move(iTask));
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(fWakeFd, &one, sizeof(one));
  }

  // Until a signal; tasks still queued then are dropped, as the engine is about to close.
  void Run() {
    pollfd fds[2] = {{fSignalFd, POLLIN, 0}, {fWakeFd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents & POLLIN) return;
      uint64_t count = 0;
      [[maybe_unused]] ssize_t got = ::read(fWakeFd, &count, sizeof(count));
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(fLock);
        tasks.swap(fTasks);
      }
      for (auto& task : tasks) {
        try {
          task();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "quintor: %s\n", e.what());
        }
      }
    }
  }

 private:
  int fSignalFd;
  int fWakeFd;
  std::mutex fLock;
  std::deque<std::function<void()>> fTasks;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& arg : args) {
    if (arg == "--version") {
      std::printf("Quintor %s\n", QuintorVersionString);
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      PrintUsage();
      return 0;
    }
  }

  TLogLevel consoleLevel = llInfo;
  if (!ParseLogLevel(args, consoleLevel)) return 2;

  std::string root;
  try {
    root = ParseRootFolder(args, DefaultRootFolder());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quintor: %s\n", e.what());
    return 2;
  }
  try {
    CreateRootFolders(root);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cannot create the root folder %s: %s\n", root.c_str(), e.what());
    return 1;
  }

  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--add-user") continue;
    std::string role;
    for (size_t j = 0; j + 1 < args.size(); ++j)
      if (args[j] == "--role") role = args[j + 1];
    if (i + 1 >= args.size() || role.empty()) {
      std::fprintf(stderr, "quintor: --add-user needs a name and --role admin, operator or viewer\n");
      return 2;
    }
    return RunAddUserCommand(root, args[i + 1], role);
  }

  // A peer that closes its socket must not end the program; writes report EPIPE instead.
  signal(SIGPIPE, SIG_IGN);

#ifdef QUINTOR_GUI
  bool headless = false;
  for (const auto& arg : args) headless = headless || arg == "--headless";
  if (!headless && DesktopAvailable()) {
    std::unique_ptr<TSimpleMQThreadReceiver> desktopConsoleLog;
    TDesktopOptions options;
    options.RootFolder = root;
    options.AttachLogSinks = [&desktopConsoleLog, consoleLevel](TSimpleMQBus& iBus) {
      desktopConsoleLog = CreateConsoleLog(iBus, consoleLevel);
    };
    options.DetachLogSinks = [&desktopConsoleLog] { desktopConsoleLog.reset(); };
    return RunDesktop(argc, argv, options);
  }
#endif

  // Every thread inherits this mask, so the signals reach only the main loop's descriptor.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::atomic<TEngine*> running{nullptr};
  TSingleInstance instance;
  bool first = false;
  try {
    first = instance.Acquire([&running] {
      if (TEngine* engine = running.load())
        engine->GetMessageBus().PublishData(NullGUID, TLogMessage(llInfo, "", "Second instance started; activating"));
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quintor: cannot check for another instance: %s\n", e.what());
    return 1;
  }
  if (!first) {
    std::fprintf(stderr,
                 "quintor: another instance already runs for this user; it was asked to come forward and this "
                 "start (root folder %s) ends\n",
                 root.c_str());
    return 0;
  }

  // The console sink is attached before the configuration is read, so every line from the
  // first one on reaches standard error (a service's journal).
  std::unique_ptr<TSimpleMQThreadReceiver> consoleLog;
  auto engine = std::make_unique<TEngine>(
      root, [&consoleLog, consoleLevel](TSimpleMQBus& iBus) { consoleLog = CreateConsoleLog(iBus, consoleLevel); });
  // Under systemd with WatchdogSec=: a ping at half the interval, sent from the converter
  // thread after a round trip through the bus, so a hung engine stops pinging.
  uint64_t watchdogUsec = 0;
  if (sd_watchdog_enabled(0, &watchdogUsec) > 0 && watchdogUsec > 0)
    engine->SetWatchdog(std::chrono::milliseconds(std::max<uint64_t>(watchdogUsec / 2000, 1)),
                        [] { sd_notify(0, "WATCHDOG=1"); });
  TMainLoop loop(signals);
  // The main thread also runs the engine's operations that the web administration asks for.
  TEngineOperations operations(*engine);
  operations.SetWakeUp([&loop, &operations] { loop.Post([&operations] { operations.RunPending(); }); });
  engine->SetOperations(&operations);
  engine->Initialize();
  std::unique_ptr<TRedundancy> redundancy;
  const TRedundancySettings redundancySettings = engine->GetSettings().Redundancy;
  if (redundancySettings.Enabled) {
    // Standby until etcd says otherwise: only the connections that run on both start now.
    engine->SetActive(false);
    try {
      redundancy = std::make_unique<TRedundancy>(*engine, redundancySettings,
                                                 [&loop](std::function<void()> iTask) { loop.Post(std::move(iTask)); });
    } catch (const std::exception& e) {
      engine->Log(llError, Format("Redundancy: cannot start: %s; this gateway stays standby", std::string(e.what())));
    }
  }
  engine->StartEnabledConnections();
  if (redundancy) redundancy->Start();
  running = engine.get();
  // Every enabled connection has been started (or has failed to): ready. Without systemd
  // (no NOTIFY_SOCKET) this does nothing.
  sd_notify(0, "READY=1");

  loop.Run();
  // Calls still queued are dropped; their callers are told the gateway is closing.
  operations.Close();

  sd_notify(0, "STOPPING=1");
  running = nullptr;
  // No more role changes; the lease goes back only once the devices are let go of, so the
  // standby never drives them while this one still does.
  if (redundancy) redundancy->Stop();
  engine->Finalize();
  if (redundancy) redundancy->Release();
  redundancy.reset();
  // The closing lines reach the console receiver, which prints all it got as it ends.
  engine->GetMessageBus().WaitUntilDispatched(std::chrono::seconds(2));
  consoleLog.reset();
  engine.reset();
  return 0;
}
