// The whole gateway, driven only through its sockets. ECP path: an ECP client toggles logics
// on virtual core A, rules route every change to virtual core B, a WebSocket client of the
// REST API observes B. MQTT path: messages on in/<n> reach an MQTT connection, rules scale
// them into a second MQTT connection that publishes out/<n>. Each path: the most changes per
// second it carries, and the latency at 1,000 changes per second.

#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <map>

#include "Classes/MQTTClient.h"
#include "E2E.h"
#include "MosquittoBroker.h"

using namespace quintor;
using namespace quintor::e2e;

namespace {

void Metric(const std::string& iName, double iValue, const char* iUnit, int iDecimals = 0) {
  fmt::print("metric {} {:.{}f} {}\n", iName, iValue, iDecimals, iUnit);
  std::fflush(stdout);
}

double Ms(TClock::duration iDuration) { return std::chrono::duration<double, std::milli>(iDuration).count(); }

// Arrival bookkeeping shared with the observer threads.
struct TArrivals {
  std::mutex Lock;
  int64_t Count = 0;
  TClock::time_point Last;
  std::vector<double> LatenciesMs;
  std::map<int, TClock::time_point> Sent;  // key -> send time, for the latency phase
  bool Measuring = false;

  void Arrived(int iKey) {
    auto now = TClock::now();
    std::lock_guard<std::mutex> lock(Lock);
    ++Count;
    Last = now;
    if (!Measuring) return;
    auto found = Sent.find(iKey);
    if (found == Sent.end()) return;
    LatenciesMs.push_back(Ms(now - found->second));
    Sent.erase(found);
  }
  int64_t Total() {
    std::lock_guard<std::mutex> lock(Lock);
    return Count;
  }
};

// Waits until iExpected arrivals or no progress for iStall.
int64_t WaitForArrivals(TArrivals& ioArrivals, int64_t iExpected, std::chrono::milliseconds iStall) {
  int64_t seen = -1;
  auto lastProgress = TClock::now();
  while (true) {
    int64_t now = ioArrivals.Total();
    if (now >= iExpected) return now;
    if (now != seen) {
      seen = now;
      lastProgress = TClock::now();
    } else if (TClock::now() - lastProgress > iStall) {
      return now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Sends iCount changes at iRate per second through iSend(i), recording send times by key.
void Paced(TArrivals& ioArrivals, int iCount, int iRate, const std::function<int(int)>& iKeyOf,
           const std::function<void(int)>& iSend) {
  auto start = TClock::now();
  for (int i = 0; i < iCount; ++i) {
    auto due = start + std::chrono::microseconds(int64_t{1000000} * i / iRate);
    std::this_thread::sleep_until(due);
    {
      std::lock_guard<std::mutex> lock(ioArrivals.Lock);
      ioArrivals.Sent[iKeyOf(i)] = TClock::now();
    }
    iSend(i);
  }
}

// iSuffix names the run ("" for the gateway as shipped); returns the burst rate.
double EcpPath(const TGatewayLayout& iLayout, const std::string& iSuffix) {
  TArrivals arrivals;
  TWebSocketObserver observer(iLayout.RestPort, [&](const std::string& iPath, const std::string&) {
    // coreb/logic/<n>
    arrivals.Arrived(std::atoi(iPath.c_str() + 12));
  });
  if (!test::WaitFor([&] { return observer.Open(); })) throw std::runtime_error("WebSocket did not open");
  TECPClient client(iLayout.ECPPortA);

  // Each logic flips once per round, so every message is a change.
  int round = 0;
  auto send = [&](int i) { client.SetLogic(i % iLayout.Logics + 1, (round + i / iLayout.Logics) % 2 == 0); };

  const int warmup = iLayout.Logics;
  for (int i = 0; i < warmup; ++i) send(i);
  WaitForArrivals(arrivals, warmup, std::chrono::seconds(10));
  round += 1;

  const int count = 60 * iLayout.Logics;
  int64_t before = arrivals.Total();
  auto start = TClock::now();
  for (int i = 0; i < count; ++i) send(i);
  int64_t got = WaitForArrivals(arrivals, before + count, std::chrono::seconds(5)) - before;
  double seconds = std::chrono::duration<double>(arrivals.Last - start).count();
  fmt::print("ECP path{}: {} of {} changes arrived in {:.2f} s\n", iSuffix, got, count, seconds);
  double rate = got / seconds;
  Metric("e2e_ecp_throughput" + iSuffix, rate, "changes/s");
  // A burst this fast can fill the target core's bounded set queue (10,000 waiting); the
  // gateway then refuses requests with a warning, and the shortfall shows here.
  Metric("e2e_ecp_lost_at_full_speed" + iSuffix, static_cast<double>(count - got), "changes");
  round += count / iLayout.Logics;

  {
    std::lock_guard<std::mutex> lock(arrivals.Lock);
    arrivals.Measuring = true;
  }
  const int paced = 3 * iLayout.Logics;
  before = arrivals.Total();
  Paced(
      arrivals, paced, 1000, [&](int i) { return i % iLayout.Logics + 1; }, send);
  WaitForArrivals(arrivals, before + paced, std::chrono::seconds(5));
  std::lock_guard<std::mutex> lock(arrivals.Lock);
  Metric("e2e_ecp_latency_p50_at_1000" + iSuffix, Percentile(arrivals.LatenciesMs, 50), "ms", 3);
  Metric("e2e_ecp_latency_p99_at_1000" + iSuffix, Percentile(arrivals.LatenciesMs, 99), "ms", 3);
  return rate;
}

double MqttPath(const TGatewayLayout& iLayout, const std::string& iSuffix) {
  TArrivals arrivals;
  TMQTTClientSettings settings;
  settings.Host = "127.0.0.1";
  settings.Port = iLayout.BrokerPort;
  settings.ClientID = "bench-observer";
  TMQTTClient observer(settings, nullptr, [&](const std::string&, const std::string& iPayload) {
    arrivals.Arrived(std::atoi(iPayload.c_str()) / 2);
  });
  observer.Connect();
  settings.ClientID = "bench-driver";
  // The driver offers faster than one link writes; it leaves the backlog to the library
  // rather than have its publications refused.
  settings.MaxPendingPublications = std::numeric_limits<size_t>::max();
  settings.MaxWaitingBytes = std::numeric_limits<size_t>::max();
  TMQTTClient driver(settings, nullptr, nullptr);
  driver.Connect();
  if (!test::WaitFor([&] { return observer.IsConnected() && driver.IsConnected(); }))
    throw std::runtime_error("MQTT clients did not connect");
  observer.Subscribe("out/#", 0);
  // The gateway's connection subscribes right after connecting; the path is up once a probe
  // comes through.
  int sequence = 0;
  if (!test::WaitFor(
          [&] {
            driver.Publish("in/0", std::to_string(sequence++), 0, false);
            return test::WaitFor([&] { return arrivals.Total() > 0; }, std::chrono::milliseconds(200));
          },
          std::chrono::seconds(20)))
    throw std::runtime_error("MQTT path is not up");
  WaitForArrivals(arrivals, sequence, std::chrono::seconds(2));

  auto publish = [&](int i) {
    driver.Publish("in/" + std::to_string(i % iLayout.Topics), std::to_string(i), 0, false);
  };
  const int count = 60000;
  int64_t before = arrivals.Total();
  auto start = TClock::now();
  for (int i = 0; i < count; ++i) publish(sequence + i);
  int64_t got = WaitForArrivals(arrivals, before + count, std::chrono::seconds(5)) - before;
  double seconds = std::chrono::duration<double>(arrivals.Last - start).count();
  fmt::print("MQTT path{}: {} of {} messages arrived in {:.2f} s\n", iSuffix, got, count, seconds);
  double rate = got / seconds;
  Metric("e2e_mqtt_throughput" + iSuffix, rate, "msg/s");
  Metric("e2e_mqtt_lost_at_full_speed" + iSuffix, static_cast<double>(count - got), "messages");
  sequence += count;

  {
    std::lock_guard<std::mutex> lock(arrivals.Lock);
    arrivals.Measuring = true;
  }
  const int paced = 3000;
  before = arrivals.Total();
  int base = sequence;
  Paced(
      arrivals, paced, 1000, [&](int i) { return base + i; }, [&](int i) { publish(base + i); });
  int64_t pacedGot = WaitForArrivals(arrivals, before + paced, std::chrono::seconds(5)) - before;
  std::lock_guard<std::mutex> lock(arrivals.Lock);
  Metric("e2e_mqtt_latency_p50_at_1000" + iSuffix, Percentile(arrivals.LatenciesMs, 50), "ms", 3);
  Metric("e2e_mqtt_latency_p99_at_1000" + iSuffix, Percentile(arrivals.LatenciesMs, 99), "ms", 3);
  Metric("e2e_mqtt_lost_at_1000" + iSuffix, static_cast<double>(paced - pacedGot), "messages");
  return rate;
}

// One gateway on its own root folder and ports through both paths; false when it failed.
bool RunGateway(test::TTempDir& ioDir, test::TMosquittoBroker& ioBroker, bool iCounters, const std::string& iSuffix,
                double& oEcp, double& oMqtt) {
  TGatewayLayout layout = FreePortsLayout(ioBroker.Port(), 1000, 1000);
  auto config = GatewayConfiguration(layout);
  // The counters behind the metrics can be switched off: the baseline of the same build.
  config->FindOrCreateObject("Settings")->SetBoolean("Metrics", iCounters);
  TGateway gateway(ioDir.File(iCounters ? "root" : "root-nocounters"), config, layout.RestPort);
  if (!gateway.Running()) {
    fmt::print("the gateway did not start\n");
    return false;
  }
  try {
    oEcp = EcpPath(layout, iSuffix);
    oMqtt = MqttPath(layout, iSuffix);
  } catch (const std::exception& e) {
    fmt::print("benchmark failed: {}\n", e.what());
    return false;
  }
  Metric("e2e_gateway_resident_memory" + iSuffix, static_cast<double>(gateway.ResidentBytes()) / (1 << 20), "MiB", 1);
  return gateway.Stop() == 0;
}

}  // namespace

int main() {
  test::TTempDir dir;
  test::TMosquittoBroker broker;
  // The baseline first, so that a warmer machine favours the gateway as shipped no more than
  // chance does; the ratios tell what the counters cost.
  double ecpBase = 0, mqttBase = 0, ecp = 0, mqtt = 0;
  if (!RunGateway(dir, broker, false, "_without_counters", ecpBase, mqttBase)) return 1;
  if (!RunGateway(dir, broker, true, "", ecp, mqtt)) return 1;
  Metric("e2e_ecp_counters_vs_without", ecp / ecpBase, "ratio", 3);
  Metric("e2e_mqtt_counters_vs_without", mqtt / mqttBase, "ratio", 3);
  return 0;
}
