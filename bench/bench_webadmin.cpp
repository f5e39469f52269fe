// The web administration's API against the REST API on the same gateway, each over keep-alive
// connections from 4 client threads for 2 s:
// - the connection list (the web administration's runs on the engine's thread, the REST API's
//   reads the gateway status);
// - a connection's parameter listing (a virtual core's 4,095 logics with their values);
// - value sets (the web administration checks the token, the parameter and writes the audit
//   trail; the REST API publishes the set).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Classes/Engine.h"
#include "Classes/EngineOperations.h"
#include "Protocols/Web/RESTAPIConnection.h"
#include "Protocols/Web/WebAdminConnection.h"
#include "Protocols/Web/WebAdminUsers.h"

using namespace quintor;
using TClock = std::chrono::steady_clock;

namespace {

// One keep-alive HTTP/1.1 connection; false when an answer was not 2xx.
class TClient {
 public:
  explicit TClient(int iPort) {
    fHandle = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fHandle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(iPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fHandle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) std::perror("connect");
  }
  ~TClient() { ::close(fHandle); }
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  bool Exchange(const std::string& iRequest) {
    if (::send(fHandle, iRequest.data(), iRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(iRequest.size()))
      return false;
    size_t headEnd;
    while ((headEnd = fBuffer.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return false;
    bool ok = fBuffer.compare(9, 1, "2") == 0;
    if (!ok && fFirstRefusal.empty()) fFirstRefusal = fBuffer.substr(0, headEnd);
    size_t at = fBuffer.find("Transfer-Encoding: chunked");
    if (at != std::string::npos && at < headEnd) {
      // Streamed listings come in chunks: each "size\r\n data\r\n", the last of size 0.
      size_t next = headEnd + 4;
      for (;;) {
        size_t lineEnd;
        while ((lineEnd = fBuffer.find("\r\n", next)) == std::string::npos)
          if (!Fill()) return false;
        size_t size = std::stoul(fBuffer.substr(next, lineEnd - next), nullptr, 16);
        while (fBuffer.size() < lineEnd + 2 + size + 2)
          if (!Fill()) return false;
        next = lineEnd + 2 + size + 2;
        if (size == 0) break;
      }
      fBuffer.erase(0, next);
      return ok;
    }
    size_t length = 0;
    at = fBuffer.find("Content-Length: ");
    if (at != std::string::npos && at < headEnd) length = std::stoul(fBuffer.substr(at + 16));
    while (fBuffer.size() < headEnd + 4 + length)
      if (!Fill()) return false;
    fBuffer.erase(0, headEnd + 4 + length);
    return ok;
  }

 private:
  bool Fill() {
    char chunk[65536];
    ssize_t n = ::recv(fHandle, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    fBuffer.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fHandle = -1;
  std::string fBuffer;

 public:
  // The first answer that was not 2xx, to say why requests failed.
  const std::string& FirstRefusal() const { return fFirstRefusal; }

 private:
  std::string fFirstRefusal;
};

double Rate(int iPort, const std::function<std::string(int)>& iRequest) {
  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0}, failed{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  auto start = TClock::now();
  std::vector<std::string> refusals(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      TClient client(iPort);
      for (int i = t; !stop.load(std::memory_order_relaxed); i += kThreads) {
        if (client.Exchange(iRequest(i)))
          done.fetch_add(1, std::memory_order_relaxed);
        else
          failed.fetch_add(1, std::memory_order_relaxed);
      }
      refusals[t] = client.FirstRefusal();
    });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  for (auto& thread : threads) thread.join();
  double seconds = std::chrono::duration<double>(TClock::now() - start).count();
  if (failed.load() > 0) {
    std::string why;
    for (const auto& refusal : refusals)
      if (why.empty()) why = refusal.substr(0, 300);
    std::fprintf(stderr, "%lld requests failed; the first answer:\n%s\n", static_cast<long long>(failed.load()),
                 why.c_str());
  }
  return static_cast<double>(done.load()) / seconds;
}

}  // namespace

int main() {
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("quintor-bench-webadmin-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "Log");
  const std::string folder = root.string() + "/";
  std::string token;
  {
    TWebAdminUserStore users(folder, TPasswordHashCost::Minimum());
    TWebAdminToken info;
    token = users.CreateToken("bench", warOperator, "bench", info);
  }
  {
    std::FILE* file = std::fopen((folder + "config.json").c_str(), "w");
    std::fputs(R"({"Settings": {"LogLevel": "Error"}, "Connections": [
      {"Type": "WebAdmin", "ID": "web", "Port": 0},
      {"Type": "RESTAPI", "ID": "rest", "Port": 0},
      {"Type": "VirtualCore", "ID": "vc"}]})",
               file);
    std::fclose(file);
  }
  auto engine = std::make_unique<TEngine>(folder);
  TEngineOperations operations(*engine);
  engine->SetOperations(&operations);
  engine->SetConverterLogging(false);
  engine->Initialize();
  engine->StartEnabledConnections();
  const int web = dynamic_cast<TWebAdminConnection*>(engine->GetActiveConnection("web"))->GetListeningPort();
  const int rest = dynamic_cast<TRESTAPIConnection*>(engine->GetActiveConnection("rest"))->GetListeningPort();
  std::thread engineThread([&] { operations.Serve(); });

  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  auto get = [](const std::string& iPath, const std::string& iHeaders) {
    return "GET " + iPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + iHeaders + "\r\n";
  };
  std::printf("metric webadmin_connections_rate %.0f req/s\n",
              Rate(web, [&](int) { return get("/api/v1/connections", auth); }));
  std::printf("metric restapi_connections_rate %.0f req/s\n", Rate(rest, [&](int) { return get("/connections", ""); }));
  std::printf("metric webadmin_parameters_rate %.0f req/s\n",
              Rate(web, [&](int) { return get("/api/v1/connections/vc/parameters", auth); }));
  std::printf("metric restapi_parameters_rate %.0f req/s\n",
              Rate(rest, [&](int) { return get("/connections/vc/parameters", ""); }));
  std::printf("metric webadmin_set_rate %.0f req/s\n", Rate(web, [&](int i) {
                const std::string body = i % 2 ? R"({"value":true})" : R"({"value":false})";
                return "PUT /api/v1/connections/vc/parameters/logic/" + std::to_string(i % 4095 + 1) +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                       "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                       body;
              }));
  std::printf("metric restapi_set_rate %.0f req/s\n", Rate(rest, [&](int i) {
                return "POST /update?parameter=vc/logic/" + std::to_string(i % 4095 + 1) +
                       "&value=" + (i % 2 ? "true" : "false") +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
              }));

  operations.Close();
  engineThread.join();
  engine->Finalize();
  engine.reset();
  std::filesystem::remove_all(root);
  return 0;
}
