// Ember+ provider with 10,000 parameters: how long the npm EmberClient takes to walk the whole
// tree from a fresh link (against the npm EmberServer serving the same tree as the baseline);
// the fan-out of a burst of value changes to 10 subscribed consumers: how many distinct updates
// each consumer receives per second (a change that finds an older one of the same parameter still
// waiting takes its place, so a fan-out that falls behind delivers fewer than were made: the
// share delivered and the number coalesced say whether it did) and how long a change takes from
// its state report to a consumer, in the burst and at a steady rate; and how long one consumer's
// updates take while another asks for a large directory again and again.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "Classes/ParameterCache.h"
#include "Classes/TCPSocket.h"
#include "lib/emberplus/EmberPlusProvider.h"
#include "lib/emberplus/GlowOutput.h"
#include "lib/emberplus/GlowReader.h"

using namespace quintor;
using namespace std::chrono;

namespace {

constexpr int kParameters = 10000;
constexpr int kClients = 10;
constexpr int kUpdates = 200000;
constexpr int kPacedUpdates = 10000;
constexpr int kPacedRate = 20000;  // changes per second

int64_t NowNs() { return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count(); }

// When each change was reported, by the value it carries (its number).
std::vector<std::atomic<int64_t>> gReportedNs(kUpdates);

double Percentile(std::vector<int64_t>& ioValues, double iShare) {
  if (ioValues.empty()) return -1;
  const size_t at = std::min(ioValues.size() - 1, static_cast<size_t>(iShare * static_cast<double>(ioValues.size())));
  std::nth_element(ioValues.begin(), ioValues.begin() + static_cast<std::ptrdiff_t>(at), ioValues.end());
  return static_cast<double>(ioValues[at]) / 1e6;
}

// The exit status is dropped. A command that fails shows up as output that does not parse, which
// the caller skips.
std::string Run(const std::string& iCommand) {
  std::string output;
  FILE* pipe = ::popen(iCommand.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

std::string Peer(const std::string& iScript) { return std::string(QUINTOR_SOURCE_DIR) + "/tests/peers/" + iScript; }

// Median walk time of a few fresh walks, in ms.
double TimeWalk(int iPort, int& oParameters) {
  // A walk without a usable result is skipped, and -1 tells the caller that none succeeded. With
  // three times the middle one is taken, with two the larger. The parameter count is that of the
  // last good walk.
  std::vector<double> times;
  for (int i = 0; i < 3; ++i) {
    auto result = nlohmann::json::parse(
        Run("node " + Peer("emberplus-consumer.js") + " time-walk " + std::to_string(iPort)), nullptr, false);
    if (result.is_discarded() || !result.contains("walkMs")) continue;
    times.push_back(result["walkMs"].get<double>());
    oParameters = result["parameters"].get<int>();
  }
  if (times.empty()) return -1;
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Polls every 2 ms and returns in the same way whether the condition held or the time ran out, so
// the figures after it must come from the real counters.
void WaitFor(const std::function<bool()>& iCondition, seconds iTimeout = seconds(60)) {
  const auto deadline = steady_clock::now() + iTimeout;
  while (!iCondition() && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(2));
}

// A consumer on a raw socket that subscribes to one group and counts value updates on its own
// thread (joined by the destructor).
class TCountingConsumer {
 public:
  explicit TCountingConsumer(int iPort) {
    fSocket.Connect("127.0.0.1", iPort, 5000, [] { return false; });
    fReader.OnNode = [this](const SGlowNode& iNode, uint32_t, TGlowPath iPath) {
      std::lock_guard lock(fNodesLock);
      fNodes[iNode.Identifier].assign(iPath.begin(), iPath.end());
    };
    fReader.OnParameter = [this](const SGlowParameter& iParameter, uint32_t iFields, TGlowPath) {
      if (iFields != GlowFieldFlag_Value) {
        ++fListed;
        return;
      }
      ++fUpdates;
      const double value = iParameter.Value.Real;
      fLastValue = value;
      // Changes of the fan-out carry their own number; each is counted once, with its delay.
      if (value >= 0 && value < kUpdates && value == static_cast<int>(value)) {
        const auto number = static_cast<size_t>(value);
        if (!fSeen[number]) {
          fSeen[number] = true;
          ++fDistinct;
          std::lock_guard lock(fDelaysLock);
          fDelaysNs.push_back(NowNs() - gReportedNs[number].load(std::memory_order_relaxed));
        }
      }
      // The last change of each of the 100 parameters carries one of the last 100 values.
      if (value >= fFinalFrom) ++fFinals;
    };
    fThread = std::thread([this] { Loop(); });
  }
  ~TCountingConsumer() {
    fStop = true;
    fSocket.Shutdown();
    fThread.join();
  }
  void Subscribe(const std::vector<int32_t>& iPath) {
    TGlowOutput output;
    output.BeginPackage();
    output.WriteQualifiedCommand(SGlowCommand{}, iPath, EGlowElementType::Node);
    auto bytes = output.FinishPackage();
    fSocket.Write(bytes.data(), bytes.size());
  }
  void Send(const std::vector<uint8_t>& iBytes) { fSocket.Write(iBytes.data(), iBytes.size()); }
  std::atomic<int64_t> fUpdates{0};
  std::atomic<int64_t> fDistinct{0};
  std::atomic<int64_t> fListed{0};
  std::atomic<int64_t> fFinals{0};
  std::atomic<double> fFinalFrom{kUpdates - 100};
  // Delays of the distinct changes received since the last take.
  std::vector<int64_t> TakeDelays() {
    std::lock_guard lock(fDelaysLock);
    return std::exchange(fDelaysNs, {});
  }
  std::atomic<double> fLastValue{0};
  std::vector<int32_t> NodePath(const std::string& iIdentifier) {
    std::lock_guard lock(fNodesLock);
    auto it = fNodes.find(iIdentifier);
    return it == fNodes.end() ? std::vector<int32_t>{} : it->second;
  }

 private:
  void Loop() {
    try {
      while (!fStop) {
        if (!fSocket.WaitReadable(100)) continue;
        const std::string data = fSocket.ReadAvailable();
        fReader.ReadBytes(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
      }
    } catch (const std::exception&) {
    }
  }
  TTCPSocket fSocket;
  TGlowReader fReader;
  std::vector<bool> fSeen = std::vector<bool>(kUpdates);  // the reader thread's
  std::mutex fDelaysLock;
  std::vector<int64_t> fDelaysNs;
  std::mutex fNodesLock;
  std::map<std::string, std::vector<int32_t>> fNodes;
  std::atomic<bool> fStop{false};
  std::thread fThread;
};

int RunBench() {
  TSimpleMQBus bus;
  TParameterCache cache(bus);
  TConnectionContext context;
  context.MessageBus = &bus;
  context.ParameterCache = &cache;

  std::vector<TParameterInfo> infos;
  infos.reserve(kParameters);
  for (int i = 0; i < kParameters; ++i)
    infos.emplace_back("group" + std::to_string(i / 100) + "/param" + std::to_string(i % 100), "", "",
                       TParameterValueDefinition::NewFloat(), TParameterFlags{tsCanRead, tsCanWrite});
  cache.SetStaticParameters("Bench", infos);
  for (const auto& info : infos) {
    TParameterState state;
    state.CurrentValue = -6.5;
    state.ValueKnown = true;
    bus.PublishData(NullGUID, TParameterStateChangeMessage("Bench", info.ID, state));
  }
  WaitFor([&] {
    TParameterState state;
    return cache.TryGetParameterState("Bench", infos.back().ID, state) && state.ValueKnown;
  });

  TEmberPlusProviderConnectionConfigData config;
  config.ID = "ember";
  config.Port = 0;
  config.BindIP = "127.0.0.1";
  TConnectionPtr connection =
      TConnectionTypeRegistry::GetConnectionTypeInfo("EmberPlusProvider").ConnectionClass(context, config);
  connection->Start();
  const int port = static_cast<TEmberPlusProviderConnection&>(*connection).GetListeningPort();

  int ourParameters = 0;
  const double ourWalkMs = TimeWalk(port, ourParameters);

  // Baseline: the npm provider with the same tree.
  int basePort;
  {
    TTCPListener probe;
    probe.Listen(0, "127.0.0.1");
    basePort = probe.GetPort();
  }
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return 1;
  const std::string script = Peer("emberplus-bench-provider.js");
  const std::string portText = std::to_string(basePort);
  const std::string countText = std::to_string(kParameters);
  const pid_t baseline = ::fork();
  if (baseline == 0) {
    ::dup2(pipeFds[1], 1);
    ::execlp("node", "node", script.c_str(), portText.c_str(), countText.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  char line[256];
  (void)::read(pipeFds[0], line, sizeof line);  // {"listening":true}
  int baseParameters = 0;
  const double baseWalkMs = TimeWalk(basePort, baseParameters);
  ::kill(baseline, SIGTERM);
  ::waitpid(baseline, nullptr, 0);
  ::close(pipeFds[0]);

  // Fan-out to 10 consumers subscribed to the 100 parameters of group0: a burst, then a steady rate.
  auto& provider = static_cast<TEmberPlusProviderConnection&>(*connection);
  double burstSeconds = 0;
  int64_t distinctLeast = kUpdates;
  int64_t distinctAll = 0;
  uint64_t coalesced = 0;
  double burstP50 = 0, burstP99 = 0, pacedP50 = 0, pacedP99 = 0;
  int64_t pacedLost = 0;
  {
    std::vector<std::unique_ptr<TCountingConsumer>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<TCountingConsumer>(port));
      clients.back()->Subscribe({0});  // Connections: where "Bench" is
      WaitFor([&] { return !clients.back()->NodePath("Bench").empty(); });
      std::vector<int32_t> group0 = clients.back()->NodePath("Bench");
      group0.push_back(0);
      clients.back()->Subscribe(group0);
    }
    WaitFor(
        [&] { return std::all_of(clients.begin(), clients.end(), [](auto& c) { return c->fListed.load() >= 100; }); });
    auto publish = [&](int iNumber) {
      TParameterState state;
      state.CurrentValue = static_cast<double>(iNumber);
      state.ValueKnown = true;
      gReportedNs[static_cast<size_t>(iNumber)].store(NowNs(), std::memory_order_relaxed);
      bus.PublishData(NullGUID,
                      TParameterStateChangeMessage("Bench", "group0/param" + std::to_string(iNumber % 100), state));
    };
    const uint64_t coalescedBefore = provider.GetCoalescedCount();
    const auto start = steady_clock::now();
    for (int published = 0; published < kUpdates - kPacedUpdates; ++published) publish(published);
    // Every consumer holds every parameter's final value.
    for (auto& c : clients) c->fFinalFrom = kUpdates - kPacedUpdates - 100;
    WaitFor(
        [&] { return std::all_of(clients.begin(), clients.end(), [](auto& c) { return c->fFinals.load() >= 100; }); });
    burstSeconds = duration<double>(steady_clock::now() - start).count();
    coalesced = provider.GetCoalescedCount() - coalescedBefore;
    std::vector<int64_t> delays;
    for (auto& c : clients) {
      distinctLeast = std::min<int64_t>(distinctLeast, c->fDistinct.load());
      distinctAll += c->fDistinct.load();
      auto own = c->TakeDelays();
      delays.insert(delays.end(), own.begin(), own.end());
    }
    burstP50 = Percentile(delays, 0.5);
    burstP99 = Percentile(delays, 0.99);

    // At a steady rate, well within what the fan-out manages: every change is to arrive.
    const int64_t distinctBefore = distinctAll;
    const auto pacedStart = steady_clock::now();
    for (int i = 0; i < kPacedUpdates; ++i) {
      std::this_thread::sleep_until(pacedStart + nanoseconds(int64_t{1000000000} * i / kPacedRate));
      publish(kUpdates - kPacedUpdates + i);
    }
    for (auto& c : clients) {
      c->fFinals = 0;
      c->fFinalFrom = kUpdates - 100;
    }
    WaitFor(
        [&] { return std::all_of(clients.begin(), clients.end(), [](auto& c) { return c->fFinals.load() >= 100; }); });
    delays.clear();
    int64_t distinctNow = 0;
    for (auto& c : clients) {
      distinctNow += c->fDistinct.load();
      auto own = c->TakeDelays();
      delays.insert(delays.end(), own.begin(), own.end());
    }
    pacedLost = int64_t{kPacedUpdates} * kClients - (distinctNow - distinctBefore);
    pacedP50 = Percentile(delays, 0.5);
    pacedP99 = Percentile(delays, 0.99);
  }
  const int64_t burstCount = kUpdates - kPacedUpdates;
  const double changesRate = static_cast<double>(burstCount) / burstSeconds;
  const double deliveredRate = static_cast<double>(distinctAll) / kClients / burstSeconds;
  const double deliveredShare = static_cast<double>(distinctAll) / (static_cast<double>(burstCount) * kClients);

  // One consumer asks for the 3,000 parameters of "Wide" (a 30-byte request, a 230 KB answer)
  // 64 times a burst, a burst a millisecond, and reads everything; another waits for each of its
  // updates.
  std::vector<double> delays;
  size_t requestBytes = 0;
  {
    // One node whose directory is about 230 KB, joining now so the walks above see 10,000.
    std::vector<TParameterInfo> wide;
    wide.reserve(3000);
    for (int i = 0; i < 3000; ++i)
      wide.emplace_back("parameter-" + std::to_string(i), "A parameter with a description", "",
                        TParameterValueDefinition::NewFloat(), TParameterFlags{tsCanRead, tsCanWrite});
    cache.SetStaticParameters("Wide", wide);
    for (const auto& info : wide) {
      TParameterState state;
      state.CurrentValue = 12.5;
      state.ValueKnown = true;
      bus.PublishData(NullGUID, TParameterStateChangeMessage("Wide", info.ID, state));
    }
    TCountingConsumer greedy(port);
    TCountingConsumer normal(port);
    WaitFor([&] {
      normal.Subscribe({0});
      std::this_thread::sleep_for(milliseconds(20));
      return !normal.NodePath("Wide").empty() && !normal.NodePath("Bench").empty();
    });
    std::vector<int32_t> group1 = normal.NodePath("Bench");
    group1.push_back(1);
    normal.Subscribe(group1);
    WaitFor([&] { return normal.fListed.load() >= 100; });
    std::vector<uint8_t> burst;
    {
      TGlowOutput output;
      output.BeginPackage();
      SGlowCommand command;
      command.Number = kGlowCommandGetDirectory;
      output.WriteQualifiedCommand(command, normal.NodePath("Wide"), EGlowElementType::Node);
      const std::vector<uint8_t> request = output.FinishPackage();
      requestBytes = request.size();
      for (int i = 0; i < 64; ++i) burst.insert(burst.end(), request.begin(), request.end());
    }
    std::atomic<bool> stop{false};
    std::thread asking([&] {
      try {
        while (!stop) {
          greedy.Send(burst);
          std::this_thread::sleep_for(milliseconds(1));
        }
      } catch (const std::exception&) {
      }
    });
    for (int i = 0; i < 200; ++i) {
      const double value = 1e6 + i + 0.5;
      const auto sent = steady_clock::now();
      TParameterState state;
      state.CurrentValue = value;
      state.ValueKnown = true;
      bus.PublishData(NullGUID, TParameterStateChangeMessage("Bench", "group1/param7", state));
      WaitFor([&] { return normal.fLastValue.load() == value; }, seconds(10));
      delays.push_back(duration<double, std::milli>(steady_clock::now() - sent).count());
    }
    stop = true;
    asking.join();
    std::sort(delays.begin(), delays.end());
  }
  connection.reset();

  std::cout << "metric emberplus_provider_walk_10k " << ourWalkMs << " ms\n";
  std::cout << "metric emberplus_provider_walk_parameters " << ourParameters << " count\n";
  std::cout << "metric emberplus_baseline_walk_10k " << baseWalkMs << " ms\n";
  std::cout << "metric emberplus_baseline_walk_parameters " << baseParameters << " count\n";
  std::cout << "metric emberplus_walk_vs_baseline " << (ourWalkMs > 0 ? baseWalkMs / ourWalkMs : 0) << " ratio\n";
  // Distinct updates each consumer received, per second of the burst: what a consumer really gets.
  std::cout << "metric emberplus_provider_fanout_per_client " << static_cast<int64_t>(deliveredRate) << " updates/s\n";
  std::cout << "metric emberplus_provider_fanout_vs_target " << deliveredRate / 200000.0 << " ratio\n";
  // The changes made per second until every consumer held every final value.
  std::cout << "metric emberplus_provider_fanout_changes_followed " << static_cast<int64_t>(changesRate)
            << " changes/s\n";
  std::cout << "metric emberplus_provider_fanout_delivered_share " << deliveredShare << " ratio\n";
  std::cout << "metric emberplus_provider_fanout_least_delivered " << distinctLeast << " count\n";
  std::cout << "metric emberplus_provider_fanout_coalesced " << coalesced << " count\n";
  std::cout << "metric emberplus_provider_fanout_burst_delay_p50 " << burstP50 << " ms\n";
  std::cout << "metric emberplus_provider_fanout_burst_delay_p99 " << burstP99 << " ms\n";
  std::cout << "metric emberplus_provider_fanout_paced_rate " << kPacedRate << " changes/s\n";
  std::cout << "metric emberplus_provider_fanout_paced_delay_p50 " << pacedP50 << " ms\n";
  std::cout << "metric emberplus_provider_fanout_paced_delay_p99 " << pacedP99 << " ms\n";
  std::cout << "metric emberplus_provider_fanout_paced_lost " << pacedLost << " count\n";
  if (distinctAll < burstCount * kClients)
    std::cout << "# fan-out coalesced: " << burstCount * kClients - distinctAll << " of " << burstCount * kClients
              << " updates were not delivered (" << coalesced
              << " replaced by a newer value in the provider, the rest on the bus)\n";
  else
    std::cout << "# fan-out delivered every update to every consumer\n";
  std::cout << "metric emberplus_provider_update_delay_beside_directory_median " << delays[delays.size() / 2]
            << " ms\n";
  std::cout << "metric emberplus_provider_update_delay_beside_directory_max " << delays.back() << " ms\n";
  std::cout << "metric emberplus_provider_directory_request " << requestBytes << " bytes\n";
  return 0;
}

}  // namespace

int main() {
  try {
    return RunBench();
  } catch (const std::exception& e) {
    std::cerr << "bench_emberplus_provider: " << e.what() << "\n";
    return 1;
  }
}
