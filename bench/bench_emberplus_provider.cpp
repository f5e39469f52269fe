// Ember+ provider with 10,000 parameters: how long the npm EmberClient takes to walk the whole
// tree from a fresh link (against the npm EmberServer serving the same tree as the baseline),
// and how many value updates per second reach each of 10 subscribed consumers.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "Classes/ParameterCache.h"
#include "Classes/TCPSocket.h"
#include "lib/emberplus/EmberPlusProvider.h"
#include "lib/emberplus/GlowOutput.h"
#include "lib/emberplus/GlowReader.h"

using namespace quintor;
using namespace std::chrono;

namespace {

// A bus and a parameter cache feed one provider connection, which is first walked by separate node
// processes and then subscribed to by raw socket consumers in this process. The npm provider runs
// as a child process only for its own walks, between those two phases. During the fan-out the main
// thread publishes on the bus while each consumer counts on its own thread, and the atomic
// counters are what the main thread uses to pace itself and to know when to stop. The cache must
// hold the parameters before the provider starts.
constexpr int kParameters = 10000;
constexpr int kClients = 10;
constexpr int kUpdates = 200000;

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
    fReader.OnParameter = [this](const SGlowParameter&, uint32_t iFields, TGlowPath) {
      // The comparison is exact: a message with the value alone is an update, and one with further
      // fields belongs to the listing that answers the subscription.
      if (iFields == GlowFieldFlag_Value)
        ++fUpdates;
      else
        ++fListed;
    };
    // The thread starts last because it uses the connected socket and the reader's callback at
    // once.
    fThread = std::thread([this] { Loop(); });
  }
  ~TCountingConsumer() {
    // The flag comes first so that the loop ends once the shutdown wakes it. The join must come
    // before the members go, since the thread still uses the socket and the reader.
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
  std::atomic<int64_t> fUpdates{0};
  std::atomic<int64_t> fListed{0};

 private:
  void Loop() {
    // An exception that left the thread function would terminate the process. Here it only ends
    // the counting.
    try {
      while (!fStop) {
        // The 100 ms limit lets the loop look at the stop flag even when no data arrives.
        if (!fSocket.WaitReadable(100)) continue;
        const std::string data = fSocket.ReadAvailable();
        fReader.ReadBytes(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
      }
    } catch (const std::exception&) {
    }
  }
  TTCPSocket fSocket;
  TGlowReader fReader;
  std::atomic<bool> fStop{false};
  std::thread fThread;
};

}  // namespace

int main() {
  TSimpleMQBus bus;
  TParameterCache cache(bus);
  TConnectionContext context;
  context.MessageBus = &bus;
  context.ParameterCache = &cache;

  std::vector<TParameterInfo> infos;
  // Parameter 1234 becomes group12/param34, so each of the 100 groups holds 100 parameters.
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
  // The last parameter published stands for all of them, so the provider starts on a filled cache.
  WaitFor([&] {
    TParameterState state;
    return cache.TryGetParameterState("Bench", infos.back().ID, state) && state.ValueKnown;
  });

  TEmberPlusProviderConnectionConfigData config;
  config.ID = "ember";
  // Port 0 lets the system choose a free port, which can only be asked for after the start.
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
    // The probe only finds a free port number. Its scope ends before the fork, because the npm
    // provider has to bind that number itself.
    TTCPListener probe;
    probe.Listen(0, "127.0.0.1");
    basePort = probe.GetPort();
  }
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return 1;
  // The texts are built before the fork, so the child only has to redirect its output and call
  // exec.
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
  // The read blocks until the provider reports that it listens, so the first walk does not come
  // too early. The parent has closed its write end, so a child that dies ends the read as well.
  char line[256];
  (void)::read(pipeFds[0], line, sizeof line);  // {"listening":true}
  int baseParameters = 0;
  const double baseWalkMs = TimeWalk(basePort, baseParameters);
  ::kill(baseline, SIGTERM);
  ::waitpid(baseline, nullptr, 0);
  ::close(pipeFds[0]);

  // Fan-out to 10 consumers subscribed to the 100 parameters of group0.
  double rate = 0;
  {
    std::vector<std::unique_ptr<TCountingConsumer>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<TCountingConsumer>(port));
      clients.back()->Subscribe({0, 0, 0});
    }
    // All consumers must have the full listing before the clock starts, or the listing would count
    // towards the fan-out time.
    WaitFor(
        [&] { return std::all_of(clients.begin(), clients.end(), [](auto& c) { return c->fListed.load() >= 100; }); });
    auto slowest = [&] {
      int64_t least = INT64_MAX;
      for (auto& c : clients) least = std::min<int64_t>(least, c->fUpdates.load());
      return least;
    };
    const auto start = steady_clock::now();
    int published = 0;
    while (published < kUpdates) {
      // Paced so no consumer's queue overflows: at most 20,000 updates in flight.
      WaitFor([&] { return published - slowest() < 20000; });
      // The gap is tested only before a batch, so a gap of 19,999 can grow to 24,999 by the end of
      // it.
      for (int i = 0; i < 5000 && published < kUpdates; ++i, ++published) {
        TParameterState state;
        // The running number makes each value differ from the one before it on the same parameter,
        // by 100 from one round to the next.
        state.CurrentValue = static_cast<double>(published);
        state.ValueKnown = true;
        bus.PublishData(NullGUID,
                        TParameterStateChangeMessage("Bench", "group0/param" + std::to_string(published % 100), state));
      }
    }
    WaitFor([&] { return slowest() >= kUpdates; });
    const double seconds = duration<double>(steady_clock::now() - start).count();
    // The slowest consumer's real count is used, not the number published, so a wait that timed
    // out lowers the rate.
    rate = slowest() / seconds;
  }
  // The connection works with the bus and the cache through the context's pointers, so it goes
  // before them.
  connection.reset();

  std::cout << "metric emberplus_provider_walk_10k " << ourWalkMs << " ms\n";
  std::cout << "metric emberplus_provider_walk_parameters " << ourParameters << " count\n";
  std::cout << "metric emberplus_baseline_walk_10k " << baseWalkMs << " ms\n";
  std::cout << "metric emberplus_baseline_walk_parameters " << baseParameters << " count\n";
  // A failed walk of ours is -1, and the ratio is then 0.
  std::cout << "metric emberplus_walk_vs_baseline " << (ourWalkMs > 0 ? baseWalkMs / ourWalkMs : 0) << " ratio\n";
  std::cout << "metric emberplus_provider_fanout_per_client " << static_cast<int64_t>(rate) << " updates/s\n";
  std::cout << "metric emberplus_provider_fanout_vs_target " << rate / 20000.0 << " ratio\n";
  return 0;
}
