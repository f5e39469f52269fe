#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "Classes/PersistentStorage.h"
#include "Classes/TCPSocket.h"
#include "Process.h"
#include "TestSupport.h"

namespace quintor {
namespace {

// "monitor:s3cret"
constexpr const char* kAuthorization = "Authorization: Basic bW9uaXRvcjpzM2NyZXQ=\r\n";

int Get(int iPort, const std::string& iPath, std::string& oBody, const std::string& iHeaders = kAuthorization) {
  return test::HttpExchange(iPort, "GET " + iPath + " HTTP/1.1\r\nHost: x\r\n" + iHeaders + "Connection: close\r\n\r\n",
                            oBody);
}

int Post(int iPort, const std::string& iForm) {
  std::string body;
  return test::HttpExchange(iPort,
                            std::string("POST /update HTTP/1.1\r\nHost: x\r\nConnection: close\r\n") + kAuthorization +
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(iForm.size()) + "\r\n\r\n" + iForm,
                            body);
}

// The value of one sample in an exposition text; -1 when absent.
double SampleValue(const std::string& iText, const std::string& iSeries) {
  auto at = iText.find("\n" + iSeries + " ");
  if (at == std::string::npos) return -1;
  return std::stod(iText.substr(at + iSeries.size() + 2));
}

// The single value of an instant query of Prometheus' HTTP API; -1 when there is none yet.
double Query(int iPort, const std::string& iQuery) {
  std::string encoded;
  for (char c : iQuery) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      encoded += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%%%02X", static_cast<unsigned char>(c));
      encoded += hex;
    }
  }
  std::string body;
  if (Get(iPort, "/api/v1/query?query=" + encoded, body, "") != 200) return -1;
  try {
    auto result = ParsePersistentJSON(body)->AsObject()->FindObjectOrEmpty("data")->FindArrayOrEmpty("result");
    if (result->GetCount() != 1) return -1;
    auto value = result->GetItem(0)->AsObject()->FindArrayOrEmpty("value");
    return std::stod(value->GetItem(1)->AsString()->GetValue());
  } catch (const std::exception&) {
    return -1;
  }
}

// The gateway scraped by a real Prometheus server every second, through the REST API's
// authentication; a second job with a wrong password must find the target down.
TEST(MetricsTest, PrometheusScrapesTheCountersBehindAuthentication) {
  if (!std::filesystem::exists("/usr/bin/prometheus")) GTEST_SKIP() << "prometheus is not installed (scripts/setup)";
  test::TTempDir dir;
  std::string root = dir.File("root") + "/";
  std::filesystem::create_directories(root);
  int restPort = test::FreeTcpPort();
  // A virtual core whose logic 1 drives logic 2 through a rule.
  test::WriteFileBytes(
      root + "config.json",
      R"({"Connections":[)"
      R"({"Type":"VirtualCore","ID":"studio","MQTT":{"Enabled":false},"ECPServerEnabled":false,)"
      R"("Logics":{"1":{"Name":"Mic","InitialValue":false,"Concatenation":"AND","Sources":[]},)"
      R"("2":{"Name":"Lamp","InitialValue":false,"Concatenation":"AND","Sources":[]}}},)"
      R"({"Type":"RESTAPI","ID":"web","Port":)" +
          std::to_string(restPort) +
          R"(,"BindIP":"127.0.0.1","AuthUser":"monitor","AuthPassword":"s3cret"}],)"
          R"("ConverterRules":{"Name":"","Folders":[],"Rules":[{"Enabled":true,"Description":"lamp",)"
          R"("Source":"studio/logic/1","Destinations":[{"Parameter":"studio/logic/2"}],"Conversions":[]}]}})");
  test::TProcess gateway(test::BinaryPath("quintor"), {"--headless", "-rootfolder", root},
                         {"XDG_RUNTIME_DIR=" + dir.Path().string()}, dir.File("gateway.txt"));
  std::string before;
  ASSERT_TRUE(test::WaitFor([&] { return Get(restPort, "/metrics", before) == 200; }, std::chrono::seconds(20)))
      << test::ReadFileBytes(dir.File("gateway.txt"));
  double setsBefore = SampleValue(before, "quintor_set_requests_total{connection=\"studio\"}");
  double firingsBefore = SampleValue(before, "quintor_rule_firings_total");
  ASSERT_GE(setsBefore, 0) << before;
  ASSERT_GE(firingsBefore, 0) << before;

  int prometheusPort = test::FreeTcpPort();
  std::string target = "127.0.0.1:" + std::to_string(restPort);
  test::WriteFileBytes(dir.File("prometheus.yml"),
                       "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                       "scrape_configs:\n"
                       "  - job_name: quintor\n"
                       "    basic_auth: {username: monitor, password: s3cret}\n"
                       "    static_configs: [{targets: ['" +
                           target +
                           "']}]\n"
                           "  - job_name: wrong_password\n"
                           "    basic_auth: {username: monitor, password: guess}\n"
                           "    static_configs: [{targets: ['" +
                           target + "']}]\n");
  test::TProcess prometheus("/usr/bin/prometheus",
                            {"--config.file=" + dir.File("prometheus.yml"), "--storage.tsdb.path=" + dir.File("tsdb"),
                             "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort), "--log.level=warn"},
                            {}, dir.File("prometheus.txt"));

  // Three changes of logic 1, each carried out and each firing the rule that sets logic 2.
  for (const char* value : {"true", "false", "true"})
    EXPECT_EQ(Post(restPort, std::string("parameter=studio/logic/1&value=") + value), 200);

  auto waitFor = [&](const std::string& iQuery, double iValue) {
    double last = -1;
    bool seen = test::WaitFor(
        [&] {
          last = Query(prometheusPort, iQuery);
          return last == iValue;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(seen) << iQuery << " = " << last << "\n" << test::ReadFileBytes(dir.File("prometheus.txt"));
  };
  waitFor("up{job=\"quintor\"}", 1);
  waitFor("up{job=\"wrong_password\"}", 0);
  waitFor("quintor_set_requests_total{job=\"quintor\",connection=\"studio\"}", setsBefore + 6);
  waitFor("quintor_rule_firings_total{job=\"quintor\"}", firingsBefore + 3);
  waitFor("quintor_connections{job=\"quintor\",state=\"running\"}", 2);
  waitFor("quintor_connection_connected{job=\"quintor\",connection=\"studio\"}", 1);
  EXPECT_GT(Query(prometheusPort, "process_resident_memory_bytes{job=\"quintor\"}"), 1e6);

  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace quintor
