// The web administration's page in Debian's Chromium (driven by playwright-core from the npm
// test peers) against a gateway with 500 connections, one of them a virtual core whose 4,095
// logics change 1,000 times a second:
// - the connections page opened until every connection shows (bound: 1 s);
// - frame times of that core's parameters page while its values change (bound: p99 50 ms).
// Fails when Chromium, node, the peers or the built page are missing, and when a bound is
// passed.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "Classes/Engine.h"
#include "Classes/EngineOperations.h"
#include "Classes/SimpleMQ.h"
#include "Protocols/Web/WebAdminConnection.h"
#include "Protocols/Web/WebAdminUsers.h"

using namespace quintor;

namespace {

constexpr int kConnections = 500;
constexpr int kLogics = 4095;
constexpr int kChangesPerSecond = 1000;
constexpr double kOpenBoundMs = 1000;
constexpr double kFrameP99BoundMs = 50;

bool Missing(const std::filesystem::path& iPath, const char* iWhat) {
  if (std::filesystem::exists(iPath)) return false;
  std::fprintf(stderr, "bench_webadmin_page: %s is missing (%s)\n", iWhat, iPath.c_str());
  return true;
}

}  // namespace

int main() {
  const std::filesystem::path source = QUINTOR_SOURCE_DIR;
  const std::filesystem::path page = std::filesystem::path(QUINTOR_BINARY_DIR) / "webadmin";
  bool missing = Missing("/usr/bin/chromium", "Chromium (apt install chromium)");
  missing |= Missing(source / "tests/peers/node_modules/playwright-core", "playwright-core (scripts/setup --peers)");
  missing |= Missing(page / "app.js", "the built page (scripts/setup, then the build)");
  if (std::system("node --version > /dev/null 2>&1") != 0) {
    std::fprintf(stderr, "bench_webadmin_page: node is missing (apt install nodejs)\n");
    missing = true;
  }
  if (missing) return 1;

  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("quintor-bench-webadmin-page-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "Log");
  const std::string folder = root.string() + "/";
  TWebAdminUserStore(folder, TPasswordHashCost::Minimum()).AddUser("bench", warAdmin, "bench pass 12.5");
  {
    // The others are there to be listed: stopped virtual cores cost the gateway nothing.
    std::ostringstream config;
    config << R"({"Settings": {"LogLevel": "Error"}, "Connections": [)"
           << R"({"Type": "WebAdmin", "ID": "web", "Port": 0, "DocumentRoot": ")" << page.string() << R"("},)"
           << R"({"Type": "VirtualCore", "ID": "vc", "Description": "Busy core"})";
    for (int i = 3; i <= kConnections; ++i)
      config << R"(, {"Type": "VirtualCore", "Enabled": false, "ID": "core)" << i << R"(", "Description": "Core )" << i
             << R"("})";
    config << "]}";
    std::FILE* file = std::fopen((folder + "config.json").c_str(), "w");
    std::fputs(config.str().c_str(), file);
    std::fclose(file);
  }
  auto engine = std::make_unique<TEngine>(folder);
  TEngineOperations operations(*engine);
  engine->SetOperations(&operations);
  engine->SetConverterLogging(false);
  engine->Initialize();
  engine->StartEnabledConnections();
  auto* web = dynamic_cast<TWebAdminConnection*>(engine->GetActiveConnection("web"));
  if (!web) {
    std::fprintf(stderr, "bench_webadmin_page: the web administration did not start\n");
    return 1;
  }
  const int port = web->GetListeningPort();
  std::thread engineThread([&] { operations.Serve(); });

  // Sets on a fixed schedule: each logic in turn, its value the other one on each round.
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    auto next = std::chrono::steady_clock::now();
    for (int64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
      const int logic = static_cast<int>(n % kLogics) + 1;
      const bool value = (n / kLogics) % 2 == 0;
      engine->GetMessageBus().PublishData(
          NullGUID, TSetParameterValueMessage("vc", "logic/" + std::to_string(logic), TParameterValue(value), ""));
      next += std::chrono::microseconds(1000000 / kChangesPerSecond);
      std::this_thread::sleep_until(next);
    }
  });

  const std::string command = "node " + (source / "bench/webadmin-page-bench.js").string() +
                              " http://127.0.0.1:" + std::to_string(port) + "/ bench 'bench pass 12.5' " +
                              std::to_string(kConnections) + " vc " + std::to_string(kLogics) + " 2>&1";
  std::map<std::string, double> metrics;
  int status = -1;
  if (std::FILE* output = ::popen(command.c_str(), "r")) {
    char line[1024];
    while (std::fgets(line, sizeof(line), output)) {
      std::fputs(line, stdout);
      char name[200];
      double value = 0;
      if (std::sscanf(line, "metric %199s %lf", name, &value) == 2) metrics[name] = value;
    }
    status = ::pclose(output);
  }
  stop = true;
  changer.join();
  operations.Close();
  engineThread.join();
  engine->Finalize();
  engine.reset();
  std::filesystem::remove_all(root);

  if (status != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_webadmin_page: the browser run failed\n");
    return 1;
  }
  int failed = 0;
  auto bound = [&](const std::string& iName, double iLimit) {
    auto found = metrics.find(iName);
    if (found != metrics.end() && found->second < iLimit) return;
    std::fprintf(stderr, "bench_webadmin_page: %s is not under %.0f ms\n", iName.c_str(), iLimit);
    ++failed;
  };
  bound("webadmin_page_connections_open_" + std::to_string(kConnections), kOpenBoundMs);
  bound("webadmin_page_parameters_frame_p99", kFrameP99BoundMs);
  return failed == 0 ? 0 : 1;
}
