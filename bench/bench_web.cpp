// The REST API under load, measured in one run:
// - GET /parameters requests per second with keep-alive from wrk at 32 connections;
// - WebSocket pushes delivered per second to 50 ws clients while the bus publishes changes as
//   fast as the clients take them, against a plain Node ws server broadcasting to the same 50
//   clients at full speed;
// - push latency (p50, p99) at 10,000 changes per second (500,000 deliveries per second) and
//   at 2,000 changes per second;
// - the lag behind the newest value (p50, p99 of what arrives) at 100,000 changes per second,
//   more than one Node process of 50 clients takes: the server coalesces, and what it and the
//   kernel hold for a client decides how old a value is when it arrives.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Classes/ParameterCache.h"
#include "Protocols/Web/RESTAPIConnection.h"

using namespace quintor;
using TClock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 50;
// Changes in flight per client: below the queue length where the server starts to coalesce
// (256), so every change reaches every client and the rate counts whole deliveries.
constexpr int64_t kWindow = 200;

// A Node.js script of tests/peers; stdout lines go to a handler on a reader thread.
class TNodeProcess {
 public:
  TNodeProcess(const std::string& iScript, const std::vector<std::string>& iArgs,
               std::function<void(const std::string&)> iOnLine)
      : fOnLine(std::move(iOnLine)) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::string script = std::string(QUINTOR_SOURCE_DIR) + "/tests/peers/" + iScript;
    fPid = ::fork();
    if (fPid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<std::string> args{"node", script};
      args.insert(args.end(), iArgs.begin(), iArgs.end());
      std::vector<char*> argv;
      argv.reserve(args.size() + 1);
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("node", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    fStdin = in[1];
    fStdout = out[0];
    fReader = std::thread([this] {
      std::string pending;
      char chunk[65536];
      ssize_t n;
      while ((n = ::read(fStdout, chunk, sizeof(chunk))) > 0) {
        pending.append(chunk, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
          fOnLine(pending.substr(0, end));
          pending.erase(0, end + 1);
        }
      }
    });
  }
  ~TNodeProcess() {
    ::close(fStdin);
    ::kill(fPid, SIGTERM);
    ::waitpid(fPid, nullptr, 0);
    fReader.join();
    ::close(fStdout);
  }
  void WriteLine(const std::string& iLine) {
    std::string line = iLine + "\n";
    if (::write(fStdin, line.data(), line.size()) < 0) throw std::runtime_error("write to node failed");
  }

 private:
  std::function<void(const std::string&)> fOnLine;
  pid_t fPid = -1;
  int fStdin = -1;
  int fStdout = -1;
  std::thread fReader;
};

// What the client process reports.
struct TClientCounts {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Ready = false;
  int64_t Min = 0;
  int64_t Total = 0;
  std::string Latency;

  void OnLine(const std::string& iLine) {
    std::lock_guard lock(Lock);
    if (iLine == "ready") Ready = true;
    long long min, total;
    if (std::sscanf(iLine.c_str(), "count %lld %lld", &min, &total) == 2) Min = min, Total = total;
    if (iLine.rfind("latency ", 0) == 0) Latency = iLine.substr(8);
    if (iLine.rfind("error", 0) == 0) std::cerr << "client: " << iLine << "\n";
    Changed.notify_all();
  }
  // Until every client has iTarget messages, or none arrived for iQuiet: beyond a client's
  // coalescing bound the server replaces waiting states, so some changes never arrive.
  void WaitForAll(int64_t iTarget, std::chrono::milliseconds iQuiet = std::chrono::milliseconds(500)) {
    std::unique_lock lock(Lock);
    int64_t last = Total;
    while (Min < iTarget) {
      if (!Changed.wait_for(lock, iQuiet, [&] { return Min >= iTarget || Total != last; })) return;
      last = Total;
    }
  }
  template <typename F>
  bool WaitUntil(F iCondition, std::chrono::seconds iTimeout = std::chrono::seconds(60)) {
    std::unique_lock lock(Lock);
    return Changed.wait_for(lock, iTimeout, iCondition);
  }
  int64_t GetMin() {
    std::lock_guard lock(Lock);
    return Min;
  }
};

std::string RunCommand(const std::string& iCommand) {
  FILE* pipe = ::popen(iCommand.c_str(), "r");
  std::string output;
  char chunk[4096];
  while (size_t n = std::fread(chunk, 1, sizeof(chunk), pipe)) output.append(chunk, n);
  ::pclose(pipe);
  return output;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now().time_since_epoch()).count();
}

void PublishChange(TSimpleMQBus& iBus, int64_t iValue) {
  TParameterState state;
  state.CurrentValue = TParameterValue(std::to_string(iValue));
  state.ValueKnown = true;
  iBus.PublishData(NullGUID, TParameterStateChangeMessage("bench", "p1", state));
}

// CPU time of this process (the bus, the server, its writers), in microseconds.
double ProcessCpuUs() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& iTime) {
    return static_cast<double>(iTime.tv_sec) * 1e6 + static_cast<double>(iTime.tv_usec);
  };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// Deliveries per second to all clients, publishing as fast as the slowest client takes them;
// oCpuUsPerDelivery: this process's CPU time per delivery meanwhile.
double MeasurePushRate(TSimpleMQBus& iBus, TClientCounts& ioCounts, std::chrono::seconds iDuration,
                       double& oCpuUsPerDelivery) {
  const double startCpu = ProcessCpuUs();
  int64_t startTotal, startMin;
  {
    std::lock_guard lock(ioCounts.Lock);
    startTotal = ioCounts.Total;
    startMin = ioCounts.Min;
  }
  int64_t published = 0;
  auto start = TClock::now();
  auto end = start + iDuration;
  while (TClock::now() < end) {
    if (published - (ioCounts.GetMin() - startMin) >= kWindow) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      continue;
    }
    for (int i = 0; i < 64; ++i) PublishChange(iBus, NowNs());
    published += 64;
  }
  ioCounts.WaitForAll(startMin + published);
  double seconds = std::chrono::duration<double>(TClock::now() - start).count();
  std::lock_guard lock(ioCounts.Lock);
  const auto delivered = static_cast<double>(ioCounts.Total - startTotal);
  oCpuUsPerDelivery = delivered > 0 ? (ProcessCpuUs() - startCpu) / delivered : 0;
  return delivered / seconds;
}

// "p50 p99 samples" in microseconds, publishing iRate changes per second for 3 seconds.
std::string MeasureLatency(TSimpleMQBus& iBus, TNodeProcess& iClients, TClientCounts& ioCounts, int iRate) {
  {
    std::lock_guard lock(ioCounts.Lock);
    ioCounts.Latency.clear();
  }
  iClients.WriteLine("measure");
  int64_t startMin = ioCounts.GetMin();
  const int total = iRate * 3;
  auto start = TClock::now();
  for (int i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start + std::chrono::nanoseconds(int64_t{1000000000} * i / iRate));
    PublishChange(iBus, NowNs());
  }
  ioCounts.WaitForAll(startMin + total);
  iClients.WriteLine("report");
  ioCounts.WaitUntil([&] { return !ioCounts.Latency.empty(); });
  std::lock_guard lock(ioCounts.Lock);
  return ioCounts.Latency;
}

int Run() {
  TSimpleMQBus bus;
  TParameterCache cache(bus);
  TConnectionContext context;
  context.MessageBus = &bus;
  context.ParameterCache = &cache;
  PublishChange(bus, 42);
  for (int i = 0; i < 1000; ++i) {
    TParameterState probe;
    if (cache.TryGetParameterState("bench", "p1", probe)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  TRESTAPIConnectionConfigData config;
  config.ID = "rest";
  config.Port = 0;
  config.BindIP = "127.0.0.1";
  TConnectionPtr connection =
      TConnectionTypeRegistry::GetConnectionTypeInfo("RESTAPI").ConnectionClass(context, config);
  connection->Start();
  int port = static_cast<TRESTAPIConnection&>(*connection).GetListeningPort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  // 1. GET with keep-alive.
  std::string wrk = RunCommand("wrk -t2 -c32 -d5s " + base + "/parameters/bench/p1 2>&1");
  std::cout << wrk;
  std::smatch match;
  double requests = 0;
  if (std::regex_search(wrk, match, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) requests = std::stod(match[1]);

  // 2. Push rate and latency through the REST API.
  double pushRate = 0, cpuPerDelivery = 0;
  std::string latency10k, latency2k, latencyOverload;
  {
    TClientCounts counts;
    TNodeProcess clients("bench-ws-clients.js",
                         {"ws://127.0.0.1:" + std::to_string(port) + "/ws", std::to_string(kClients)},
                         [&](const std::string& iLine) { counts.OnLine(iLine); });
    if (!counts.WaitUntil([&] { return counts.Ready; })) {
      std::cerr << "the WebSocket clients did not connect\n";
      return 1;
    }
    pushRate = MeasurePushRate(bus, counts, std::chrono::seconds(5), cpuPerDelivery);

    latency10k = MeasureLatency(bus, clients, counts, 10000);
    latency2k = MeasureLatency(bus, clients, counts, 2000);
    // Beyond what the clients take: every client falls behind, and what it receives shows how
    // far behind the newest value it is.
    latencyOverload = MeasureLatency(bus, clients, counts, 100000);
  }

  // 3. Baseline: the same clients fed by a plain Node ws server at full speed.
  double baselineRate = 0;
  {
    std::mutex lock;
    std::condition_variable changed;
    int baselinePort = 0;
    bool finished = false;
    TNodeProcess server("bench-ws-baseline.js", {}, [&](const std::string& iLine) {
      std::lock_guard guard(lock);
      if (iLine.rfind("port ", 0) == 0) baselinePort = std::stoi(iLine.substr(5));
      if (iLine.rfind("sent ", 0) == 0) finished = true;
      changed.notify_all();
    });
    {
      std::unique_lock guard(lock);
      changed.wait_for(guard, std::chrono::seconds(30), [&] { return baselinePort != 0; });
    }
    TClientCounts counts;
    TNodeProcess clients("bench-ws-clients.js",
                         {"ws://127.0.0.1:" + std::to_string(baselinePort), std::to_string(kClients)},
                         [&](const std::string& iLine) { counts.OnLine(iLine); });
    if (!counts.WaitUntil([&] { return counts.Ready; })) {
      std::cerr << "the baseline clients did not connect\n";
      return 1;
    }
    auto start = TClock::now();
    server.WriteLine("run 5000");
    {
      std::unique_lock guard(lock);
      changed.wait_for(guard, std::chrono::seconds(60), [&] { return finished; });
    }
    // Until the clients have taken what was sent: no change for 200 ms.
    int64_t last = -1;
    auto lastChange = TClock::now();
    for (;;) {
      int64_t total;
      {
        std::lock_guard guard(counts.Lock);
        total = counts.Total;
      }
      if (total != last) {
        last = total;
        lastChange = TClock::now();
      } else if (TClock::now() - lastChange > std::chrono::milliseconds(200)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    double seconds = std::chrono::duration<double>(lastChange - start).count();
    baselineRate = static_cast<double>(last) / seconds;
  }
  connection.reset();

  double p50 = 0, p99 = 0, p50at2k = 0, p99at2k = 0;
  std::sscanf(latency10k.c_str(), "%lf %lf", &p50, &p99);
  std::sscanf(latency2k.c_str(), "%lf %lf", &p50at2k, &p99at2k);
  double lagP50 = 0, lagP99 = 0;
  std::sscanf(latencyOverload.c_str(), "%lf %lf", &lagP50, &lagP99);
  std::printf("metric web_get_requests %.0f req/s\n", requests);
  std::printf("metric web_get_vs_target %.2f ratio\n", requests / 20000.0);
  std::printf("metric web_push_delivered %.0f msg/s\n", pushRate);
  std::printf("metric web_push_cpu_per_delivery %.3f us\n", cpuPerDelivery);
  std::printf("metric web_push_baseline_node_ws %.0f msg/s\n", baselineRate);
  std::printf("metric web_push_vs_baseline %.2f ratio\n", baselineRate > 0 ? pushRate / baselineRate : 0.0);
  std::printf("metric web_push_latency_p50_10k %.0f us\n", p50);
  std::printf("metric web_push_latency_p99_10k %.0f us\n", p99);
  std::printf("metric web_push_latency_p50_2k %.0f us\n", p50at2k);
  std::printf("metric web_push_latency_p99_2k %.0f us\n", p99at2k);
  std::printf("metric web_push_lag_p50_100k %.0f us\n", lagP50);
  std::printf("metric web_push_lag_p99_100k %.0f us\n", lagP99);
  return 0;
}

}  // namespace

int main() {
  try {
    return Run();
  } catch (const std::exception& e) {
    std::cerr << "bench_web: " << e.what() << "\n";
    return 1;
  }
}
