// Message bus and parameter cache figures: bus throughput against a plain mutex/condition
// queue measured in the same run, publish-to-handler latency at a steady rate, and the memory
// the cache holds per parameter.

#include <fmt/format.h>
#include <malloc.h>
#ifdef QUINTOR_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Classes/ParameterCache.h"
#include "Classes/SharedRecords.h"
#include "Classes/SimpleMQ.h"

using namespace quintor;
using TClock = std::chrono::steady_clock;

namespace {

double Median(std::vector<double> iValues) {
  std::sort(iValues.begin(), iValues.end());
  return iValues[iValues.size() / 2];
}

double Seconds(TClock::duration iDuration) { return std::chrono::duration<double>(iDuration).count(); }

void Metric(const char* iName, double iValue, const char* iUnit, int iDecimals = 0) {
  fmt::print("metric {} {:.{}f} {}\n", iName, iValue, iDecimals, iUnit);
}

// Counts deliveries and wakes the waiting thread once the expected number is reached.
class TCompletion {
 public:
  explicit TCompletion(int64_t iExpected) : fExpected(iExpected) {}
  void Add() {
    if (fCount.fetch_add(1, std::memory_order_relaxed) + 1 != fExpected) return;
    std::lock_guard lock(fLock);
    fDone = true;
    fCondition.notify_all();
  }
  void Wait() {
    std::unique_lock lock(fLock);
    fCondition.wait(lock, [this] { return fDone; });
  }

 private:
  const int64_t fExpected;
  std::atomic<int64_t> fCount{0};
  std::mutex fLock;
  std::condition_variable fCondition;
  bool fDone = false;
};

// One producer, one consumer, a deque under a mutex with a condition variable: the textbook
// hand-over between two threads.
double BaselineItemsPerSecond(int iItems) {
  std::mutex lock;
  std::condition_variable condition;
  std::deque<int> queue;
  int64_t sum = 0;
  auto start = TClock::now();
  std::thread consumer([&] {
    for (int received = 0; received < iItems; ++received) {
      std::unique_lock guard(lock);
      condition.wait(guard, [&] { return !queue.empty(); });
      sum += queue.front();
      queue.pop_front();
    }
  });
  for (int i = 0; i < iItems; ++i) {
    {
      std::lock_guard guard(lock);
      queue.push_back(i);
    }
    condition.notify_one();
  }
  consumer.join();
  auto took = TClock::now() - start;
  if (sum == -1) fmt::print("impossible\n");
  return iItems / Seconds(took);
}

// Deliveries per second from one publisher through the dispatch thread to iReceivers handlers.
double BusDeliveriesPerSecond(int iMessages, int iReceivers) {
  TSimpleMQBus bus;
  TCompletion completion(int64_t{iMessages} * iReceivers);
  std::vector<std::unique_ptr<TSimpleMQThreadReceiver>> receivers;
  for (int i = 0; i < iReceivers; ++i) {
    receivers.push_back(std::make_unique<TSimpleMQThreadReceiver>(bus));
    receivers.back()->SubscribeData<int>([&](TSimpleMQReceiver&, const int&) { completion.Add(); });
  }
  auto start = TClock::now();
  for (int i = 0; i < iMessages; ++i) bus.PublishData(NullGUID, i);
  completion.Wait();
  auto took = TClock::now() - start;
  return int64_t{iMessages} * iReceivers / Seconds(took);
}

struct TLatency {
  double P50Us, P99Us, MaxUs;
};

TLatency BusLatencyAtRate(int iMessagesPerSecond, int iMessages) {
  TSimpleMQBus bus;
  std::vector<int64_t> latencies(iMessages);
  TCompletion completion(iMessages);
  TSimpleMQThreadReceiver receiver(bus);
  receiver.SubscribeData<std::pair<int, TClock::time_point>>(
      [&](TSimpleMQReceiver&, const std::pair<int, TClock::time_point>& iStamp) {
        latencies[iStamp.first] =
            std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now() - iStamp.second).count();
        completion.Add();
      });
  auto period = std::chrono::nanoseconds(1'000'000'000 / iMessagesPerSecond);
  auto next = TClock::now();
  for (int i = 0; i < iMessages; ++i) {
    std::this_thread::sleep_until(next);
    bus.PublishData(NullGUID, std::make_pair(i, TClock::now()));
    next += period;
  }
  completion.Wait();
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double iQuantile) {
    return latencies[static_cast<size_t>(iQuantile * (latencies.size() - 1))] / 1000.0;
  };
  return {at(0.50), at(0.99), latencies.back() / 1000.0};
}

// Bytes the program holds on the heap, from whichever allocator it runs on.
size_t HeapInUse() {
#ifdef QUINTOR_JEMALLOC
  uint64_t epoch = 1;
  size_t length = sizeof(epoch);
  mallctl("epoch", &epoch, &length, &epoch, length);  // refreshes the statistics
  size_t allocated = 0;
  length = sizeof(allocated);
  if (mallctl("stats.allocated", &allocated, &length, nullptr, 0) == 0) return allocated;
  return 0;
#else
  return mallinfo2().uordblks;
#endif
}

void TrimHeap() {
#ifndef QUINTOR_JEMALLOC
  malloc_trim(0);
#endif
}

double CacheBytesPerParameter(int iParameters) {
  constexpr int kConnections = 10;
  TSimpleMQBus bus;
  TSimpleMQThreadReceiver publisher(bus);
  auto cache = std::make_unique<TParameterCache>(bus);
  TrimHeap();
  size_t before = HeapInUse();
  int perConnection = iParameters / kConnections;
  for (int c = 0; c < kConnections; ++c) {
    std::string connection = fmt::format("dhdecp-{:08X}", c);
    {
      std::vector<TParameterInfo> infos;
      infos.reserve(perConnection);
      for (int p = 1; p <= perConnection; ++p) {
        infos.emplace_back(fmt::format("logic/{}", p), fmt::format("Logic {}", p), "",
                           TParameterValueDefinition::NewBoolean(), TParameterFlags{tsCanRead, tsCanWrite});
      }
      cache->SetStaticParameters(connection, infos);
    }
    for (int p = 1; p <= perConnection; ++p) {
      TParameterState state;
      state.CurrentValue = TParameterValue(p % 2 == 0);
      state.ValueKnown = true;
      state.StateUpdated = 45000.5;
      state.UpdateSeq = p;
      publisher.PublishData(TParameterStateChangeMessage(connection, fmt::format("logic/{}", p), state));
    }
  }
  // The last state published has arrived once its sequence number shows.
  std::string lastConnection = fmt::format("dhdecp-{:08X}", kConnections - 1);
  std::string lastParameter = fmt::format("logic/{}", perConnection);
  for (;;) {
    TParameterState state;
    if (cache->TryGetParameterState(lastConnection, lastParameter, state) && state.UpdateSeq == perConnection) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  size_t after = HeapInUse();
  return static_cast<double>(after - before) / iParameters;
}

}  // namespace

int main() {
  constexpr int kBaselineItems = 2'000'000;
  constexpr int kBusMessages = 1'000'000;
  constexpr int kFanOutMessages = 250'000;

  // Warm-up, so the first figure is not paying for page faults and thread start.
  BaselineItemsPerSecond(200'000);
  BusDeliveriesPerSecond(100'000, 1);

  // Both figures swing with where the scheduler puts the threads on a small machine: the median
  // of three interleaved rounds compares like with like.
  constexpr int kRounds = 3;
  std::vector<double> baselines, oneReceivers;
  for (int round = 0; round < kRounds; ++round) {
    baselines.push_back(BaselineItemsPerSecond(kBaselineItems));
    oneReceivers.push_back(BusDeliveriesPerSecond(kBusMessages, 1));
  }
  double baseline = Median(baselines);
  double oneReceiver = Median(oneReceivers);
  double eightReceivers = BusDeliveriesPerSecond(kFanOutMessages, 8);
  TLatency latency = BusLatencyAtRate(10'000, 30'000);
  double cacheBytes = CacheBytesPerParameter(100'000);

  fmt::print("baseline: 1 producer -> 1 consumer over a mutex/condition queue, {} items, median of {} rounds\n",
             kBaselineItems, kRounds);
  fmt::print("bus: publisher -> DispatchThread -> thread receivers, {} messages (1 receiver), {} x 8\n", kBusMessages,
             kFanOutMessages);
  Metric("baseline_queue_throughput", baseline, "items/s");
  Metric("bus_throughput_1rx", oneReceiver, "msg/s");
  Metric("bus_vs_baseline", oneReceiver / baseline, "ratio", 2);
  Metric("bus_deliveries_8rx", eightReceivers, "deliveries/s");
  Metric("bus_8rx_vs_baseline", eightReceivers / baseline, "ratio", 2);
  Metric("bus_latency_p50_at_10k", latency.P50Us, "us", 1);
  Metric("bus_latency_p99_at_10k", latency.P99Us, "us", 1);
  Metric("bus_latency_max_at_10k", latency.MaxUs, "us", 1);
  Metric("cache_bytes_per_parameter", cacheBytes, "bytes");
  return 0;
}
