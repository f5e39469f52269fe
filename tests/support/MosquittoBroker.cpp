#include "MosquittoBroker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

namespace quintor::test {

namespace {

bool PortAccepts(int iPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(iPort));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

TMosquittoBroker::TMosquittoBroker(const std::string& iUser, const std::string& iPassword) : fPort(FreeTcpPort()) {
  std::string config = "listener " + std::to_string(fPort) + " 127.0.0.1\n";
  config += "persistence false\n";
  config += "log_dest none\n";
  if (iUser.empty()) {
    config += "allow_anonymous true\n";
  } else {
    config += "allow_anonymous false\n";
    config += "password_file " + fDir.File("passwd") + "\n";
    std::string command = "mosquitto_passwd -b -c '" + fDir.File("passwd") + "' '" + iUser + "' '" + iPassword + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("mosquitto_passwd failed");
  }
  WriteFileBytes(fDir.File("mosquitto.conf"), config);
  Start();
}

TMosquittoBroker::~TMosquittoBroker() { Stop(); }

void TMosquittoBroker::Start() {
  if (fPid > 0) return;
  std::string conf = fDir.File("mosquitto.conf");
  fPid = ::fork();
  if (fPid == 0) {
    ::execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (!WaitFor([&] { return PortAccepts(fPort); })) throw std::runtime_error("mosquitto did not start");
}

void TMosquittoBroker::Stop() {
  if (fPid <= 0) return;
  ::kill(fPid, SIGTERM);
  int status = 0;
  ::waitpid(fPid, &status, 0);
  fPid = -1;
}

std::string RunMosquittoSub(int iPort, const std::string& iTopic, int iCount, int iTimeoutSeconds) {
  std::string command = "mosquitto_sub -h 127.0.0.1 -p " + std::to_string(iPort) + " -v -t '" + iTopic + "' -C " +
                        std::to_string(iCount) + " -W " + std::to_string(iTimeoutSeconds) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof(buf), pipe)) output.append(buf, n);
  ::pclose(pipe);
  return output;
}

}  // namespace quintor::test
