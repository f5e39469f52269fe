#include "TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Classes/TCPSocket.h"

namespace quintor::test {

TTempDir::TTempDir() : TTempDir(std::filesystem::temp_directory_path()) {}

TTempDir::TTempDir(const std::filesystem::path& iBase) {
  std::random_device rd;
  const auto& base = iBase;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("quintor-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(candidate)) {
      fPath = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TTempDir::~TTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(fPath, ec);
}

std::string ReadFileBytes(const std::string& iFilename) {
  std::ifstream file(iFilename, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

void WriteFileBytes(const std::string& iFilename, const std::string& iBytes) {
  std::ofstream file(iFilename, std::ios::binary | std::ios::trunc);
  file.write(iBytes.data(), static_cast<std::streamsize>(iBytes.size()));
}

int FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool WaitFor(const std::function<bool()>& iCondition, std::chrono::milliseconds iTimeout) {
  auto deadline = std::chrono::steady_clock::now() + iTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (iCondition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return iCondition();
}

std::string SourcePath(const std::string& iRelative) { return std::string(QUINTOR_SOURCE_DIR) + "/" + iRelative; }
std::string BinaryPath(const std::string& iRelative) { return std::string(QUINTOR_BINARY_DIR) + "/" + iRelative; }

int ConnectFrom(const std::string& iSource, int iPort) {
  int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, iSource.c_str(), &address.sin_addr);
  if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(descriptor);
    return -1;
  }
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  address.sin_port = htons(static_cast<uint16_t>(iPort));
  if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(descriptor);
    return -1;
  }
  return descriptor;
}

int HttpExchange(int iPort, const std::string& iRequest, std::string& oBody) {
  oBody.clear();
  try {
    TTCPSocket socket;
    socket.Connect("127.0.0.1", iPort, 2000, [] { return false; });
    socket.Write(iRequest);
    std::string response;
    while (socket.WaitReadable(5000)) {
      try {
        response += socket.ReadAvailable();
      } catch (const ESocketError&) {
        break;
      }
    }
    size_t end = response.find("\r\n\r\n");
    if (response.size() < 12 || end == std::string::npos) return 0;
    oBody = response.substr(end + 4);
    return std::stoi(response.substr(9, 3));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace quintor::test
