// The output connections under load, measured in one run:
// - e-mails per second through the SMTP connection's queue to the npm SMTP server of the tests
//   (plain, one connection per mail, as the connection sends them);
// - rewrites per second of the XML output file for a template of 100 variables, one set each:
//   in the system's temporary folder (a disk file system, whose journal makes most of the cost
//   of the new file renamed into place each time) and, where it exists, in /dev/shm (memory).

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "Classes/ParameterCache.h"
#include "Protocols/Web/SMTPConnection.h"
#include "Protocols/Web/XMLOutputConnection.h"
#include "TestSupport.h"
#include "WebTestPeers.h"

using namespace quintor;
using TClock = std::chrono::steady_clock;

namespace {

constexpr int kMails = 300;
constexpr int kXMLVariables = 100;
constexpr auto kXMLDuration = std::chrono::seconds(3);

void Metric(const char* iName, double iValue, const char* iUnit) {
  std::printf("metric %s %.1f %s\n", iName, iValue, iUnit);
}

double Seconds(TClock::duration iDuration) { return std::chrono::duration<double>(iDuration).count(); }

double MeasureMails() {
  test::TNodePeer peer("smtp-peer.js", {"plain", "--quiet"});
  const std::string port = peer.WaitForPrefix("listening ");
  if (port.empty()) throw std::runtime_error("smtp-peer.js did not start");

  TSimpleMQBus bus;
  TParameterCache cache(bus);
  TConnectionContext context;
  context.MessageBus = &bus;
  context.ParameterCache = &cache;
  TSMTPConnectionConfigData config;
  config.SetConfig(ParsePersistentJSON(Format(R"({"ID":"mail","MQTT":{"Enabled":false},"Host":"127.0.0.1",
      "Port":%s,"SenderAddress":"quintor@example.com","DefaultRecipient":"desk@example.com",
      "DefaultSubject":"Alarm $PARAMETER = $VALUE","DefaultBody":"Source $SOURCEPARAMETER\\nValue $VALUE"})",
                                              port))
                       ->AsObject());
  TConnectionPtr connection(new TSMTPConnection(context, config));
  connection->Start();
  const auto start = TClock::now();
  for (int n = 0; n < kMails; ++n)
    bus.PublishData(NullGUID, TSetParameterValueMessage("mail", Format("target/%d", n % SMTPTargetCount + 1), n, ""));
  if (!peer.WaitForLine(Format("count %d", kMails), std::chrono::seconds(120)))
    throw std::runtime_error("not every mail arrived");
  return kMails / Seconds(TClock::now() - start);
}

double MeasureXMLRewrites(const std::string& iFolder) {
  std::string xmlTemplate = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<studio>\n";
  for (int n = 1; n <= kXMLVariables; ++n)
    xmlTemplate += n % 2 ? Format("  <item id=\"%d\">$value%d</item>\n", n, n)
                         : Format("  <item id=\"%d\" state=\"$state%d\"/>\n", n, n);
  xmlTemplate += "</studio>\n";
  TSimpleMQBus bus;
  TConnectionContext context;
  context.MessageBus = &bus;
  TXMLOutputConnectionConfigData config;
  config.SetConfig(ParsePersistentJSON(R"({"ID":"xml","MQTT":{"Enabled":false}})")->AsObject());
  config.Filename = iFolder + "/quintor-bench-studio.xml";
  config.Template = xmlTemplate;
  std::unique_ptr<TXMLOutputConnection, TConnectionDeleter> connection(new TXMLOutputConnection(context, config));
  const auto& variables = connection->GetVariables();
  int rewrites = 0;
  const auto start = TClock::now();
  while (TClock::now() - start < kXMLDuration) {
    connection->SetVariable(variables[static_cast<size_t>(rewrites) % variables.size()],
                            Format("Value %d & <more>", rewrites));
    ++rewrites;
  }
  const double rate = rewrites / Seconds(TClock::now() - start);
  std::filesystem::remove(config.Filename);
  return rate;
}

}  // namespace

int main() {
  try {
    const double mails = MeasureMails();
    test::TTempDir dir;
    const double rewrites = MeasureXMLRewrites(dir.Path().string());
    const bool shm = std::filesystem::is_directory("/dev/shm");
    const double memoryRewrites = shm ? MeasureXMLRewrites("/dev/shm") : 0;
    std::printf("%d mails through the SMTP queue; XML template of %d variables, half in attributes\n", kMails,
                kXMLVariables);
    Metric("smtp_mails", mails, "mails/s");
    Metric("xml_rewrites_100vars", rewrites, "rewrites/s");
    if (shm) Metric("xml_rewrites_100vars_shm", memoryRewrites, "rewrites/s");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_smtp_xml: %s\n", e.what());
    return 1;
  }
  return 0;
}
