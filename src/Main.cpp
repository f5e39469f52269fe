// Program entry: command line, root folder, single instance, then the gateway until SIGINT or
// SIGTERM. There is no desktop window yet: the program always runs headless.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Classes/Engine.h"
#include "Classes/Startup.h"
#include "Version.h"

using namespace quintor;

namespace {

void PrintUsage() {
  std::printf(
      "Usage: quintor [--headless] [-rootfolder DIR]\n"
      "       quintor --version | --help\n"
      "\n"
      "  --headless        run without a window until SIGINT or SIGTERM\n"
      "  -rootfolder DIR   keep configuration, backups and logs in DIR\n"
      "                    (default: ${XDG_DATA_HOME:-~/.local/share}/Quintor)\n"
      "  --version         print the version and exit\n"
      "  --help            print this text and exit\n");
}

// Every log line also goes to standard error, one readable line each; the lines of one turn of
// the receiver go out in one write.
std::unique_ptr<TSimpleMQThreadReceiver> CreateConsoleLog(TSimpleMQBus& iBus) {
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
  receiver->SubscribeData<TLogMessage>([pending](TSimpleMQReceiver&, const TLogMessage& iMessage) {
    *pending += DateTimeToISO8601(false, true, iMessage.Timestamp);
    *pending += ' ';
    *pending += TEnum<TLogLevel>::ToKey(iMessage.Level);
    *pending += ' ';
    *pending += iMessage.Origin.empty() ? std::string("-") : iMessage.Origin;
    *pending += ": ";
    *pending += iMessage.Text;
    *pending += '\n';
  });
  return receiver;
}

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

  std::string root = ParseRootFolder(args, DefaultRootFolder());
  try {
    CreateRootFolders(root);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cannot create the root folder %s: %s\n", root.c_str(), e.what());
    return 1;
  }

  // A peer that closes its socket must not end the program; writes report EPIPE instead.
  signal(SIGPIPE, SIG_IGN);

  // Every thread inherits this mask, so the signals reach only the sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::atomic<TEngine*> running{nullptr};
  TSingleInstance instance;
  bool first = instance.Acquire([&running] {
    if (TEngine* engine = running.load())
      engine->GetMessageBus().PublishData(NullGUID, TLogMessage(llInfo, "", "Second instance started; activating"));
  });
  if (!first) return 0;

  auto engine = std::make_unique<TEngine>(root);
  auto consoleLog = CreateConsoleLog(engine->GetMessageBus());
  engine->Initialize();
  engine->StartEnabledConnections();
  running = engine.get();

  int signal = 0;
  sigwait(&signals, &signal);

  running = nullptr;
  engine->Finalize();
  // The closing lines reach the console receiver, which prints all it got as it ends.
  engine->GetMessageBus().WaitUntilDispatched(std::chrono::seconds(2));
  consoleLog.reset();
  engine.reset();
  return 0;
}
