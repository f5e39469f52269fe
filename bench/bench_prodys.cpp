// The Prodys connections against the codec simulator on loopback: the poll cycle of an IkusNet
// unit with two codecs of ten lines (20 requests and replies, states published on the bus),
// the first cycle that publishes every state, and how long stopping takes while a poll waits on
// a codec that has gone silent.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "Classes/ParameterCache.h"
#include "ProdysCodecSim.h"
#include "Protocols/Prodys/IkusNetConnection.h"

using namespace quintor;
using test::TProdysCodecSim;
using TClock = std::chrono::steady_clock;

namespace {

constexpr int kCycles = 300;
constexpr int kStops = 5;

void Metric(const char* iName, double iValue, const char* iUnit) {
  std::printf("metric %s %.3f %s\n", iName, iValue, iUnit);
}

double Ms(TClock::duration iDuration) { return std::chrono::duration<double, std::milli>(iDuration).count(); }

double Percentile(std::vector<double> iValues, double iFraction) {
  std::sort(iValues.begin(), iValues.end());
  return iValues[static_cast<size_t>(iFraction * static_cast<double>(iValues.size() - 1))];
}

// The poll cycle called directly, so that each one can be timed on its own.
class TBenchIkusNetConnection : public TIkusNetConnection {
 public:
  using TIkusNetConnection::Poll;
  using TIkusNetConnection::TIkusNetConnection;
};

class TBench {
 public:
  TBench() : fCache(fBus) {
    fContext.MessageBus = &fBus;
    fContext.ParameterCache = &fCache;
  }

  TConnectionPtr Start(int iPollInterval) {
    fConfig = std::make_unique<TIkusNetConnectionConfigData>();
    fConfig->InitNew();
    fConfig->ID = "bench";
    fConfig->Host = "127.0.0.1";
    fConfig->Port = fSim.Port();
    fConfig->CodecCount = 2;
    fConfig->LineCount = 10;
    fConfig->PollInterval = iPollInterval;
    TConnectionPtr connection(new TBenchIkusNetConnection(fContext, *fConfig));
    connection->Start();
    return connection;
  }
  void SetLines(int iCycle) {
    for (int c = 0; c < 2; ++c)
      for (int l = 1; l <= 10; ++l) {
        // A quarter of the lines change each cycle.
        const bool changes = (l + iCycle) % 4 == 0;
        fSim.SetIkusNetLine(IkusNetLineSelector(c, l), "sip:line-" + std::to_string(l) + "@10.0.0." + std::to_string(c),
                            changes ? 5 + iCycle % 2 : 1, changes ? 0x00010000u + static_cast<uint32_t>(iCycle) : 0, 1);
      }
  }
  size_t Polls(int iLink) {
    auto requests = fSim.Requests();
    return static_cast<size_t>(std::count_if(requests.begin(), requests.end(), [&](const auto& iRequest) {
      return iRequest.Code == 115 && iRequest.Link == iLink;
    }));
  }

  TProdysCodecSim fSim;
  TSimpleMQBus fBus;
  TParameterCache fCache;
  TConnectionContext fContext;
  std::unique_ptr<TIkusNetConnectionConfigData> fConfig;
};

}  // namespace

int main() {
  TBench bench;
  bench.SetLines(0);

  // The worker's first cycle publishes all 100 states; timed by the simulator, from the first
  // request to the last reply.
  auto connection = bench.Start(3600);
  if (!bench.fSim.WaitForRequests([&](const auto&) { return bench.Polls(1) >= 20; })) {
    std::fprintf(stderr, "the first cycle did not finish\n");
    return 1;
  }
  // The worker has its last reply; let it publish before this thread polls in its place.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto requests = bench.fSim.Requests();
  std::vector<TProdysCodecSim::TRequest> first;
  for (const auto& request : requests)
    if (request.Code == 115) first.push_back(request);
  const double firstCycle = Ms(first[19].Answered - first[0].Received);

  auto& ikus = dynamic_cast<TBenchIkusNetConnection&>(*connection);
  std::vector<double> cycles;
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    bench.SetLines(cycle);
    const auto start = TClock::now();
    ikus.Poll();
    cycles.push_back(Ms(TClock::now() - start));
  }
  connection.reset();

  std::vector<double> stops;
  for (int i = 0; i < kStops; ++i) {
    bench.fSim.ClearFaults();
    bench.fSim.AddFault(115, TProdysCodecSim::TFault::Silent, -1);
    const int link = bench.fSim.Links() + 1;
    auto silent = bench.Start(1);
    bench.fSim.WaitForRequests([&](const auto&) { return bench.Polls(link) >= 1; });
    // Well into the wait for the reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = TClock::now();
    silent.reset();
    stops.push_back(Ms(TClock::now() - start));
  }

  std::printf("IkusNet, 2 codecs x 10 lines, %d cycles on loopback; stop with a silent codec %d times\n", kCycles,
              kStops);
  Metric("prodys_ikusnet_first_cycle_20_lines", firstCycle, "ms");
  Metric("prodys_ikusnet_cycle_20_lines_median", Percentile(cycles, 0.5), "ms");
  Metric("prodys_ikusnet_cycle_20_lines_p99", Percentile(cycles, 0.99), "ms");
  Metric("prodys_ikusnet_cycle_20_lines_max", Percentile(cycles, 1.0), "ms");
  Metric("prodys_exchange_rate", 20.0 * kCycles / (std::accumulate(cycles.begin(), cycles.end(), 0.0) / 1000.0),
         "exchanges/s");
  Metric("prodys_stop_silent_codec_median", Percentile(stops, 0.5), "ms");
  Metric("prodys_stop_silent_codec_max", Percentile(stops, 1.0), "ms");
  return 0;
}
