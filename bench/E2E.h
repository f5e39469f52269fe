#pragma once

// Drives a real gateway process from outside, through its sockets only: a generated root
// folder, the program started on it, an ECP client of a virtual core, a WebSocket observer of
// the REST API, and MQTT clients. Shared by the end-to-end benchmark and the soak run.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Classes/PersistentStorage.h"
#include "Classes/TCPSocket.h"
#include "Process.h"
#include "TestSupport.h"

namespace quintor::e2e {

using TClock = std::chrono::steady_clock;

// Ports and names of the generated gateway.
struct TGatewayLayout {
  int RestPort = 0;
  int ECPPortA = 0;
  int ECPPortB = 0;
  int BrokerPort = 0;  // 0: no MQTT path
  int Logics = 1000;   // logics routed A/logic/n -> B/logic/n
  int Topics = 1000;   // topics routed in/n -> out/n
};

// Free loopback ports for the REST API and both ECP servers.
TGatewayLayout FreePortsLayout(int iBrokerPort, int iLogics, int iTopics);

// The configuration of the gateway under test: virtual cores "corea" and "coreb" with ECP
// servers, rules corea/logic/n -> coreb/logic/n, a REST API, and with a broker the MQTT
// connections "mqttin" (in/#) and "mqttout" with rules in/n -> out/n scaled by 2.
IPersistentObject GatewayConfiguration(const TGatewayLayout& iLayout);

// The program on a root folder of its own, with its own instance lock.
class TGateway {
 public:
  TGateway(const std::string& iRoot, const IPersistentObject& iConfig, int iRestPort);
  ~TGateway();
  bool Running() { return fProcess && fProcess->Running(); }
  pid_t Pid() const { return fProcess->Pid(); }
  // SIGTERM and the exit code (-1 when it did not end in time).
  int Stop();
  const std::string& Root() const { return fRoot; }
  // Resident memory in bytes (from /proc).
  size_t ResidentBytes() const;

 private:
  std::string fRoot;
  std::unique_ptr<test::TProcess> fProcess;
};

// GET of a path on the REST API: status and body ("" and 0 when unreachable).
int HttpGet(int iPort, const std::string& iPath, std::string& oBody);

// An ECP client of a virtual core: sends logic sets, reads (and drops) what the core sends.
class TECPClient {
 public:
  explicit TECPClient(int iPort);
  ~TECPClient();
  void SetLogic(int iLogic, bool iValue);
  bool Connected() const { return fSocket.IsConnected(); }

 private:
  TTCPSocket fSocket;
  std::atomic<bool> fStop{false};
  std::thread fReader;
  std::mutex fWriteLock;
};

// A WebSocket client of the REST API that reports every pushed change.
class TWebSocketObserver {
 public:
  using TOnChange = std::function<void(const std::string& iPath, const std::string& iValue)>;
  // iRead false: connects and then never reads (a stuck client).
  TWebSocketObserver(int iPort, TOnChange iOnChange, bool iRead = true);
  ~TWebSocketObserver();
  bool Open() const { return fOpen; }

 private:
  void ReadLoop();

  TTCPSocket fSocket;
  TOnChange fOnChange;
  std::atomic<bool> fOpen{false};
  std::atomic<bool> fStop{false};
  std::thread fReader;
};

// Percentile of a sample (0..100), in the sample's unit.
double Percentile(std::vector<double> iValues, double iPercent);

}  // namespace quintor::e2e
