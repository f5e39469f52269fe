// Outgoing HTTP, measured in one run:
// - webhook requests per second from one Webhooks connection to the local Node peer: requests
//   strictly one after another on the set-request worker, the connection's libcurl handle kept
//   (and with it one TCP connection); a GET with a query and a JSON POST;
// - the HTTP client's parse-and-publish time for a 1 MiB JSON answer with 10,000 leaves, every
//   leaf changed (all published) and unchanged (all compared, none published).
//
// bench_http [requests]

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Classes/NumberText.h"
#include "Classes/ParameterCache.h"
#include "HTTPTestPeer.h"
#include "Protocols/Web/HTTPClientConnection.h"
#include "Protocols/Web/WebhooksConnection.h"

using namespace quintor;
using TClock = std::chrono::steady_clock;

namespace {

constexpr double kTargetRequestsPerSecond = 2000;
constexpr double kTargetParseMs = 50;

void Metric(const char* iName, double iValue, const char* iUnit) {
  std::printf("metric %s %.3f %s\n", iName, iValue, iUnit);
}

struct TBench {
  TSimpleMQBus Bus;
  TParameterCache Cache{Bus};
  TConnectionContext Context;
  TSimpleMQThreadReceiver Receiver{Bus};
  std::atomic<int> Echoes{0};

  TBench() {
    Context.MessageBus = &Bus;
    Context.ParameterCache = &Cache;
    Receiver.SubscribeData<TParameterStateChangeMessage>(
        [this](TSimpleMQReceiver&, const TParameterStateChangeMessage& iMessage) {
          if (iMessage.Connection == "hooks") Echoes.fetch_add(1);
        });
  }
};

// Sets target/1 iCount times and waits for every echo (each follows its answer).
double WebhookRate(TBench& ioBench, test::THTTPTestPeer& ioPeer, const std::string& iTarget, int iCount,
                   int& oConnections) {
  TWebhooksConnectionConfigData config;
  config.SetConfig(
      ParsePersistentJSON(Format(R"({"ID":"hooks","MQTT":{"Enabled":false},"Targets":[%s]})", iTarget))->AsObject());
  auto connection = TConnectionTypeRegistry::GetConnectionTypeInfo("Webhooks").ConnectionClass(ioBench.Context, config);
  auto& hooks = dynamic_cast<TBaseParameterConnection&>(*connection);
  connection->Start();
  const int before = ioPeer.Count().Connections;
  auto run = [&](int iRequests) {
    const int from = ioBench.Echoes.load();
    for (int i = 0; i < iRequests; ++i)
      hooks.EnqueueSetRequest(TSetParameterInfo("target/1", TParameterValue(-12.5 + i * 0.1)));
    const auto deadline = TClock::now() + std::chrono::seconds(120);
    while (ioBench.Echoes.load() < from + iRequests && TClock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    return ioBench.Echoes.load() - from;
  };
  run(100);  // warm-up: the connection is opened here
  const auto start = TClock::now();
  const int done = run(iCount);
  const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
  oConnections = ioPeer.Count().Connections - before;
  if (done < iCount) std::printf("only %d of %d requests answered\n", done, iCount);
  return done / seconds;
}

// 2,500 records of four leaves each, about 1 MiB; iRound changes every leaf.
std::string JSONBody(int iRound) {
  const std::string padding(360, 'x');
  std::string body = R"({"items":[)";
  for (int i = 0; i < 2500; ++i) {
    if (i) body += ',';
    body += Format(R"({"name":"Channel %d round %d","level":%s,"on":%s,"text":"%s %d"})", i + 1, iRound,
                   FloatToText(-12.5 - iRound - i * 0.1), (i + iRound) % 2 ? "true" : "false", padding, iRound);
  }
  return body + "]}";
}

// CPU time of the calling thread: what the work costs, whatever else the machine runs.
double ThreadCPUMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double Median(std::vector<double> iValues) {
  std::sort(iValues.begin(), iValues.end());
  return iValues[iValues.size() / 2];
}

void Run(int iRequests) {
  const int requests = iRequests;
  TBench bench;

  {
    test::THTTPTestPeer peer({}, {}, true);
    int getConnections = 0;
    int jsonConnections = 0;
    const double getRate =
        WebhookRate(bench, peer,
                    Format(R"({"URL":"%s","Method":"GET","Parameters":[{"Parameter":"level","Value":"$VALUE"},
                         {"Parameter":"from","Value":"$PARAMETER"}]})",
                           peer.URL("/hook")),
                    requests, getConnections);
    const double jsonRate = WebhookRate(bench, peer,
                                        Format(R"({"URL":"%s","Method":"POSTRaw","ContentType":"JSON",
             "Payload":"{\"parameter\":\"$PARAMETER\",\"value\":\"$VALUE\",\"source\":\"$SOURCEPARAMETER\"}"})",
                                               peer.URL("/hook")),
                                        requests, jsonConnections);
    std::printf("%d webhook requests each; TCP connections opened: GET %d, JSON %d\n", requests, getConnections,
                jsonConnections);
    Metric("webhook_get_requests", getRate, "req/s");
    Metric("webhook_json_requests", jsonRate, "req/s");
    Metric("webhook_vs_target", std::min(getRate, jsonRate) / kTargetRequestsPerSecond, "ratio");
    Metric("webhook_tcp_connections", getConnections + jsonConnections, "count");
  }

  {
    THTTPClientConnectionConfigData config;
    config.SetConfig(ParsePersistentJSON(
                         R"({"ID":"web","URL":"http://127.0.0.1:9/","ParseMode":"JSON","PollingEnabled":false,
                             "MQTT":{"Enabled":false}})")
                         ->AsObject());
    auto connection =
        TConnectionTypeRegistry::GetConnectionTypeInfo("HTTPClient").ConnectionClass(bench.Context, config);
    auto& client = dynamic_cast<THTTPClientConnection&>(*connection);
    connection->Start();
    constexpr int kRounds = 15;
    // Wall and thread CPU times, for changed and unchanged answers.
    std::vector<double> times[2][2];
    size_t bytes = 0;
    for (int round = 0; round <= kRounds; ++round) {
      const std::string body = JSONBody(round);
      bytes = body.size();
      for (int unchanged = 0; unchanged < 2; ++unchanged) {
        const auto start = TClock::now();
        const double cpu = ThreadCPUMs();
        client.PublishBody(body);
        const double cpuMs = ThreadCPUMs() - cpu;
        const double ms = std::chrono::duration<double, std::milli>(TClock::now() - start).count();
        // Round 0 declares the parameters to the cache: not what a running poll costs.
        if (round > 0) {
          times[unchanged][0].push_back(ms);
          times[unchanged][1].push_back(cpuMs);
        }
        bench.Bus.WaitUntilDispatched(std::chrono::seconds(30));
      }
    }
    std::printf("JSON answer of %zu bytes with 10000 leaves, %d rounds (medians)\n", bytes, kRounds);
    Metric("http_json_parse_publish_changed", Median(times[0][0]), "ms");
    Metric("http_json_parse_publish_changed_cpu", Median(times[0][1]), "ms");
    Metric("http_json_parse_publish_unchanged", Median(times[1][0]), "ms");
    Metric("http_json_parse_publish_unchanged_cpu", Median(times[1][1]), "ms");
    // Below 1 meets the target.
    Metric("http_json_vs_target", Median(times[0][0]) / kTargetParseMs, "ratio");
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Run(argc > 1 ? std::max(100, TextToInt32(argv[1]).value_or(3000)) : 3000);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_http: %s\n", e.what());
    return 1;
  }
}
