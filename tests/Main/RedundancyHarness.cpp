#include "RedundancyHarness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Protocols/DHDECP/ECPFrame.h"

namespace quintor::test {

// --- TEtcdCluster ---

namespace {

// etcd syncs every write to its data folder. On a disk the compilers of a test run are writing
// gigabytes to, one sync can take longer than the gateway's request time-out, which would test
// the disk rather than the gateway; memory keeps the syncs real and short.
std::filesystem::path EtcdDataBase() {
  std::error_code error;
  std::filesystem::path shm = "/dev/shm";
  if (std::filesystem::is_directory(shm, error) && access(shm.c_str(), W_OK) == 0) return shm;
  return std::filesystem::temp_directory_path();
}

}  // namespace

TEtcdCluster::TEtcdCluster(int iMembers) : fDir(EtcdDataBase()) {
  std::string cluster;
  for (int i = 0; i < iMembers; ++i) {
    fClientPorts.push_back(FreeTcpPort());
    fPeerPorts.push_back(FreeTcpPort());
    cluster += (i ? "," : "") + std::string("m") + std::to_string(i) +
               "=http://127.0.0.1:" + std::to_string(fPeerPorts.back());
  }
  for (int i = 0; i < iMembers; ++i) {
    std::string client = "http://127.0.0.1:" + std::to_string(fClientPorts[static_cast<size_t>(i)]);
    std::string peer = "http://127.0.0.1:" + std::to_string(fPeerPorts[static_cast<size_t>(i)]);
    fMembers.push_back(std::make_unique<TProcess>(
        "/usr/bin/etcd",
        std::vector<std::string>{"--name", "m" + std::to_string(i), "--data-dir", fDir.File("m" + std::to_string(i)),
                                 "--listen-client-urls", client, "--advertise-client-urls", client,
                                 "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer, "--initial-cluster",
                                 cluster, "--initial-cluster-token", fDir.Path().filename(), "--initial-cluster-state",
                                 "new"},
        std::vector<std::string>{}, fDir.File("m" + std::to_string(i) + ".log")));
  }
}

TEtcdCluster::~TEtcdCluster() {
  // A frozen member must wake to die in order.
  for (auto& member : fMembers) member->Signal(SIGCONT);
}

std::vector<std::string> TEtcdCluster::Endpoints(const std::vector<int>& iMembers) const {
  std::vector<std::string> result;
  for (size_t i = 0; i < fClientPorts.size(); ++i)
    if (iMembers.empty() || std::find(iMembers.begin(), iMembers.end(), static_cast<int>(i)) != iMembers.end())
      result.push_back("http://127.0.0.1:" + std::to_string(fClientPorts[i]));
  return result;
}

void TEtcdCluster::Freeze(int iMember) { fMembers.at(static_cast<size_t>(iMember))->Signal(SIGSTOP); }
void TEtcdCluster::Thaw(int iMember) { fMembers.at(static_cast<size_t>(iMember))->Signal(SIGCONT); }

bool TEtcdCluster::WaitHealthy(std::chrono::milliseconds iTimeout) const {
  return WaitFor(
      [&] {
        for (int port : fClientPorts) {
          std::string body;
          if (HttpExchange(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", body) == 200 &&
              body.find("\"true\"") != std::string::npos)
            return true;
        }
        return false;
      },
      iTimeout);
}

// --- TFakeECPDevice ---

TFakeECPDevice::TFakeECPDevice() {
  fListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(fListenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fListenFd, 16) != 0 ||
      ::getsockname(fListenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("the fake ECP device cannot listen");
  fPort = ntohs(address.sin_port);
  fWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  fThread = std::thread([this] { Run(); });
}

TFakeECPDevice::~TFakeECPDevice() {
  fStop = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(fWakeFd, &one, sizeof(one));
  fThread.join();
  for (auto& client : fClients) ::close(client.Fd);
  ::close(fListenFd);
  ::close(fWakeFd);
}

void TFakeECPDevice::AddProcess(pid_t iPid) {
  std::lock_guard lock(fLock);
  fPids.push_back(iPid);
}

std::vector<TFakeECPDevice::TWrite> TFakeECPDevice::Writes() {
  std::lock_guard lock(fLock);
  return fWrites;
}

size_t TFakeECPDevice::ClientCount() {
  std::lock_guard lock(fLock);
  return fClients.size();
}

void TFakeECPDevice::SendLogic(int iLogic, bool iState) {
  std::string frame = EncodeECPLogicState(iLogic, iState);
  std::lock_guard lock(fLock);
  for (const auto& client : fClients) ::send(client.Fd, frame.data(), frame.size(), MSG_NOSIGNAL);
}

bool TFakeECPDevice::WaitForWrite(int iLogic, bool iState, pid_t iPid, std::chrono::milliseconds iTimeout) {
  return WaitFor(
      [&] {
        for (const auto& write : Writes())
          if (write.Logic == iLogic && write.State == iState && write.Pid == iPid) return true;
        return false;
      },
      iTimeout);
}

// The process holding the loopback socket whose local port is iPeerPort: the socket's inode
// from the kernel's table, then the process with a descriptor on it.
pid_t TFakeECPDevice::OwnerOf(int iPeerPort) {
  std::ifstream table("/proc/net/tcp");
  std::string line, inode;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != iPeerPort) continue;
    if (std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16) != fPort) continue;
    std::string target = "socket:[" + inode + "]";
    std::vector<pid_t> pids;
    {
      std::lock_guard lock(fLock);
      pids = fPids;
    }
    for (pid_t pid : pids) {
      std::error_code ec;
      for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(fd.path(), linkError).string() == target) return pid;
      }
    }
  }
  return -1;
}

void TFakeECPDevice::Run() {
  while (!fStop) {
    std::vector<pollfd> fds = {{fListenFd, POLLIN, 0}, {fWakeFd, POLLIN, 0}};
    {
      std::lock_guard lock(fLock);
      for (const auto& client : fClients) fds.push_back({client.Fd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      sockaddr_in peer{};
      socklen_t length = sizeof(peer);
      int fd = ::accept4(fListenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd >= 0) {
        pid_t pid = OwnerOf(ntohs(peer.sin_port));
        std::lock_guard lock(fLock);
        fClients.push_back({fd, pid, {}});
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t got = ::recv(fds[i].fd, buffer, sizeof(buffer), 0);
      TDateTime now = Now();
      std::lock_guard lock(fLock);
      auto client = std::find_if(fClients.begin(), fClients.end(), [&](const TClient& c) { return c.Fd == fds[i].fd; });
      if (client == fClients.end()) continue;
      if (got <= 0) {
        ::close(client->Fd);
        fClients.erase(client);
        continue;
      }
      client->Pending.append(buffer, static_cast<size_t>(got));
      while (client->Pending.size() >= 16) {
        TECPMessage message;
        if (DecodeECPFrame(reinterpret_cast<const uint8_t*>(client->Pending.data()), message) &&
            message.ID == ECPLogicID && message.Length == 3)
          fWrites.push_back({now, client->Pid, message.Word(0), message.Data[2] == 1});
        client->Pending.erase(0, 16);
      }
    }
  }
}

// --- TPairGateway ---

TPairGateway::TPairGateway(const TTempDir& iDir, const std::string& iName, const std::vector<std::string>& iEndpoints,
                           const std::string& iConnectionsAndRules)
    : fName(iName),
      fRoot(iDir.File(iName + "/root/")),
      fRun(iDir.File(iName + "/run")),
      fOutput(iDir.File(iName + "/output.txt")) {
  std::filesystem::create_directories(fRoot);
  std::filesystem::create_directories(fRun);
  std::string endpoints;
  for (const auto& endpoint : iEndpoints) endpoints += (endpoints.empty() ? "\"" : ",\"") + endpoint + "\"";
  WriteFileBytes(fRoot + "config.json", R"({"Settings":{"Redundancy":{"Enabled":true,"Group":"pair","NodeName":")" +
                                            iName + R"(","LeaseTTL":3,"Endpoints":[)" + endpoints + "]}}," +
                                            iConnectionsAndRules + "}");
}

void TPairGateway::Start() {
  // Emptied here, not only by the child: a restart must not be judged by its last life's lines.
  WriteFileBytes(fOutput, "");
  fProcess =
      std::make_unique<TProcess>(BinaryPath("quintor"), std::vector<std::string>{"--headless", "-rootfolder", fRoot},
                                 std::vector<std::string>{"XDG_RUNTIME_DIR=" + fRun}, fOutput);
}

std::string TPairGateway::Output() const { return ReadFileBytes(fOutput); }

TDateTime TPairGateway::LineTime(const std::string& iText, size_t iSkip) const {
  std::istringstream lines(Output());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(iText) == std::string::npos) continue;
    if (iSkip > 0) {
      --iSkip;
      continue;
    }
    return ISO8601ToDateTime(line.substr(0, line.find(' ')), 0);
  }
  return 0;
}

size_t TPairGateway::LineCount(const std::string& iText) const {
  std::istringstream lines(Output());
  std::string line;
  size_t count = 0;
  while (std::getline(lines, line)) count += line.find(iText) != std::string::npos;
  return count;
}

bool TPairGateway::WaitForLine(const std::string& iText, std::chrono::milliseconds iTimeout, size_t iSkip) const {
  return WaitFor([&] { return LineCount(iText) > iSkip; }, iTimeout);
}

std::string PairConfiguration(int iDevicePort) {
  auto rule = [](const char* iSource, const char* iDestination) {
    return std::string(R"({"Enabled":true,"Description":"","Source":")") + iSource +
           R"(","Destinations":[{"Parameter":")" + iDestination + R"("}]})";
  };
  return R"("Connections":[{"Type":"DHDECP","ID":"ecp","Host":"127.0.0.1","Port":)" + std::to_string(iDevicePort) +
         R"(,"MQTT":{"Enabled":false}},{"Type":"VirtualCore","ID":"vc","Port":0,"MQTT":{"Enabled":false}}],)" +
         R"("ConverterRules":{"Rules":[)" + rule("ecp/logic/5", "vc/logic/1") + "," +
         rule("vc/logic/1", "ecp/logic/2") + "," + rule("ecp/logic/6", "ecp/logic/3") + "]}";
}

}  // namespace quintor::test
