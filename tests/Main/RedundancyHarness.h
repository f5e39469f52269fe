#pragma once

// What the hot-standby tests and the takeover benchmark need from outside the gateway: a real
// etcd cluster on free loopback ports, a fake ECP device that knows which gateway process wrote
// each frame, and gateway processes with a pair configuration.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Classes/DateTime.h"
#include "Process.h"
#include "TestSupport.h"

namespace quintor::test {

// Three (or iMembers) etcd members started together; every process ends with the cluster.
class TEtcdCluster {
 public:
  explicit TEtcdCluster(int iMembers = 3);
  ~TEtcdCluster();

  // The client URLs of the members named (all when empty).
  std::vector<std::string> Endpoints(const std::vector<int>& iMembers = {}) const;
  // Freezes or wakes one member (a frozen member neither answers nor refuses).
  void Freeze(int iMember);
  void Thaw(int iMember);
  // Waits until a member answers with a quorum behind it.
  bool WaitHealthy(std::chrono::milliseconds iTimeout = std::chrono::seconds(20)) const;

 private:
  TTempDir fDir;
  std::vector<int> fClientPorts;
  std::vector<int> fPeerPorts;
  std::vector<std::unique_ptr<TProcess>> fMembers;
};

// A DHD ECP core stand-in on a free port: records the logic frames every client sends, with the
// process that sent them, and sends frames to every client.
class TFakeECPDevice {
 public:
  struct TWrite {
    TDateTime Time;  // when it arrived (local time, as the gateways' log lines)
    pid_t Pid;       // -1 when no known process held the socket
    int Logic;
    bool State;
  };

  TFakeECPDevice();
  ~TFakeECPDevice();

  int Port() const { return fPort; }
  // Processes that writes may come from.
  void AddProcess(pid_t iPid);
  std::vector<TWrite> Writes();
  // Logic iLogic to iState, to every connected client.
  void SendLogic(int iLogic, bool iState);
  size_t ClientCount();
  bool WaitForWrite(int iLogic, bool iState, pid_t iPid, std::chrono::milliseconds iTimeout);

 private:
  struct TClient {
    int Fd;
    pid_t Pid;
    std::string Pending;
  };
  void Run();
  pid_t OwnerOf(int iPeerPort);

  int fListenFd = -1;
  int fPort = 0;
  int fWakeFd = -1;
  std::atomic<bool> fStop{false};
  std::mutex fLock;
  std::vector<pid_t> fPids;
  std::vector<TClient> fClients;
  std::vector<TWrite> fWrites;
  std::thread fThread;
};

// One gateway process of a pair: its own root folder and instance lock.
class TPairGateway {
 public:
  // iConnectionsAndRules: the members "Connections" and "ConverterRules" of the configuration.
  TPairGateway(const TTempDir& iDir, const std::string& iName, const std::vector<std::string>& iEndpoints,
               const std::string& iConnectionsAndRules);
  void Start();
  TProcess& Process() { return *fProcess; }
  pid_t Pid() const { return fProcess ? fProcess->Pid() : -1; }
  const std::string& Name() const { return fName; }
  std::string Root() const { return fRoot; }
  std::string Output() const;
  // The time stamp of the first line holding iText after the first iSkip such lines; 0 when none.
  TDateTime LineTime(const std::string& iText, size_t iSkip = 0) const;
  size_t LineCount(const std::string& iText) const;
  bool WaitForLine(const std::string& iText, std::chrono::milliseconds iTimeout, size_t iSkip = 0) const;

 private:
  std::string fName;
  std::string fRoot;
  std::string fRun;
  std::string fOutput;
  std::unique_ptr<TProcess> fProcess;
};

// The connections and rules of the pair tests: a DHD ECP device connection to iDevicePort, a
// virtual core, the rules ecp/logic/5 -> vc/logic/1 -> ecp/logic/2, and ecp/logic/6 -> ecp/logic/3.
std::string PairConfiguration(int iDevicePort);

}  // namespace quintor::test
