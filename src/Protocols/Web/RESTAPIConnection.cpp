#include "Protocols/Web/RESTAPIConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
// Beast's header parser trips GCC's maybe-uninitialized analysis on a boost::optional when
// inlined under the sanitizers; the member is set before every read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>

#include "Classes/ParameterCache.h"
#include "Classes/Utils.h"
#include "Protocols/Web/MimeTypes.h"

namespace quintor {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using TClock = std::chrono::steady_clock;

namespace {

const bool sRegistered = TConnectionTypeRegistry::RegisterConnectionType(
    TConnectionTypeInfo::Create<TRESTAPIConnection, TRESTAPIConnectionConfigData>());

constexpr const char* kTextPlain = "text/plain; charset=UTF-8";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences; with iPlusIsSpace (form fields) also "+". Broken escapes stay as they are.
std::string DecodeURL(std::string_view iText, bool iPlusIsSpace) {
  std::string decoded;
  decoded.reserve(iText.size());
  for (size_t i = 0; i < iText.size(); ++i) {
    char c = iText[i];
    if (c == '%' && i + 2 < iText.size()) {
      int hi = HexDigit(iText[i + 1]), lo = HexDigit(iText[i + 2]);
      if (hi >= 0 && lo >= 0) {
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    decoded.push_back(iPlusIsSpace && c == '+' ? ' ' : c);
  }
  return decoded;
}

// The first field of that name in "a=1&b=2" text; false when absent.
bool FindFormField(std::string_view iText, const std::string& iName, std::string& oValue) {
  while (!iText.empty()) {
    auto amp = iText.find('&');
    std::string_view pair = iText.substr(0, amp);
    iText = amp == std::string_view::npos ? std::string_view() : iText.substr(amp + 1);
    auto eq = pair.find('=');
    if (DecodeURL(pair.substr(0, eq), true) != iName) continue;
    oValue = eq == std::string_view::npos ? std::string() : DecodeURL(pair.substr(eq + 1), true);
    return true;
  }
  return false;
}

std::string Base64Decode(std::string_view iText) {
  while (!iText.empty() && (iText.back() == ' ' || iText.back() == '\t')) iText.remove_suffix(1);
  if (iText.empty() || iText.size() % 4 != 0) return {};
  std::string decoded(iText.size() / 4 * 3, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                               reinterpret_cast<const unsigned char*>(iText.data()), static_cast<int>(iText.size()));
  if (length < 0) return {};
  size_t padding = (iText.back() == '=') + (iText.size() >= 2 && iText[iText.size() - 2] == '=');
  decoded.resize(static_cast<size_t>(length) - padding);
  return decoded;
}

// Equal texts, in a time that tells nothing about where they differ or how long they are.
bool SecretsEqual(const std::string& a, const std::string& b) {
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof(da)) == 0;
}

bool StartsWithCaseless(std::string_view iText, std::string_view iPrefix) {
  return iText.size() >= iPrefix.size() && LowerCaseAscii(iText.substr(0, iPrefix.size())) == iPrefix;
}

void NotFound(TRESTAPIResponse& oResponse) {
  oResponse.Status = 404;
  oResponse.Reason = "Not found";
  oResponse.Body = "The requested resource was not found";
}

void BadRequest(TRESTAPIResponse& oResponse, const std::string& iMessage) {
  oResponse.Status = 400;
  oResponse.Reason = "Bad Request";
  oResponse.Body = iMessage;
}

void TextAnswer(TRESTAPIResponse& oResponse, std::string iText) {
  oResponse.Status = 200;
  oResponse.ContentType = kTextPlain;
  oResponse.Body = std::move(iText);
}

// The file iRoot + iRequestPath names, when it lies inside the root (after resolving "..",
// "." and symbolic links) and is a regular file; empty otherwise.
std::string ResolveStaticFile(const std::string& iRoot, const std::string& iRequestPath) {
  namespace fs = std::filesystem;
  if (iRequestPath.find('\0') != std::string::npos) return {};
  std::error_code ec;
  fs::path root = fs::canonical(iRoot, ec);
  if (ec) return {};
  fs::path file = fs::weakly_canonical(root / fs::path(iRequestPath).relative_path(), ec);
  if (ec) return {};
  // Inside as whole components: "/srv/www" must not admit "/srv/www-private".
  auto [rootEnd, fileAt] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (rootEnd != root.end() || fileAt == file.end()) return {};
  if (!fs::is_regular_file(file, ec)) return {};
  return file.string();
}

// A blocking stream over the client's socket for Beast, with a deadline for every read and a
// timeout for writes; another thread ends it with shutdown().
class TClientStream {
 public:
  TClientStream(int iHandle, int iWriteTimeoutMs) : fHandle(iHandle), fWriteTimeoutMs(iWriteTimeoutMs) {}

  void SetDeadline(TClock::time_point iDeadline) { fDeadline = iDeadline; }

  template <class TBuffers>
  size_t read_some(const TBuffers& iBuffers, beast::error_code& oError) {
    oError = {};
    for (auto it = net::buffer_sequence_begin(iBuffers); it != net::buffer_sequence_end(iBuffers); ++it) {
      net::mutable_buffer buffer = *it;
      if (buffer.size() > 0) return ReadInto(static_cast<char*>(buffer.data()), buffer.size(), oError);
    }
    return 0;
  }
  template <class TBuffers>
  size_t read_some(const TBuffers& iBuffers) {
    beast::error_code error;
    size_t n = read_some(iBuffers, error);
    if (error) throw boost::system::system_error(error);
    return n;
  }

  template <class TBuffers>
  size_t write_some(const TBuffers& iBuffers, beast::error_code& oError) {
    oError = {};
    iovec parts[16];
    int count = 0;
    for (auto it = net::buffer_sequence_begin(iBuffers); it != net::buffer_sequence_end(iBuffers) && count < 16; ++it) {
      net::const_buffer buffer = *it;
      if (buffer.size() > 0) parts[count++] = {const_cast<void*>(buffer.data()), buffer.size()};
    }
    if (count == 0) return 0;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
      ssize_t n = ::sendmsg(fHandle, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        oError = beast::error_code(errno, boost::system::system_category());
        return 0;
      }
      pollfd fd{fHandle, POLLOUT, 0};
      int ready = ::poll(&fd, 1, fWriteTimeoutMs);
      if (ready == 0) {
        oError = beast::error::timeout;
        return 0;
      }
    }
  }
  template <class TBuffers>
  size_t write_some(const TBuffers& iBuffers) {
    beast::error_code error;
    size_t n = write_some(iBuffers, error);
    if (error) throw boost::system::system_error(error);
    return n;
  }

 private:
  size_t ReadInto(char* oData, size_t iSize, beast::error_code& oError) {
    for (;;) {
      ssize_t n = ::recv(fHandle, oData, iSize, MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        oError = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        oError = beast::error_code(errno, boost::system::system_category());
        return 0;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(fDeadline - TClock::now()).count();
      pollfd fd{fHandle, POLLIN, 0};
      if (left <= 0 || ::poll(&fd, 1, static_cast<int>(left)) == 0) {
        oError = beast::error::timeout;
        return 0;
      }
    }
  }

  int fHandle;
  int fWriteTimeoutMs;
  TClock::time_point fDeadline = TClock::time_point::max();
};

std::string PeerText(int iHandle) {
  TSimpleWSSocket socket(iHandle);
  return socket.PeerIP() + ":" + std::to_string(socket.PeerPort());
}

// What the handlers need of a parsed request.
void FillRequest(http::request<http::string_body>& ioMessage, TRESTAPIRequest& oRequest) {
  oRequest.Method = std::string(ioMessage.method_string());
  std::string_view target(ioMessage.target().data(), ioMessage.target().size());
  auto question = target.find('?');
  oRequest.Path = DecodeURL(target.substr(0, question), false);
  if (question != std::string_view::npos) oRequest.Query = std::string(target.substr(question + 1));
  oRequest.Accept = std::string(ioMessage[http::field::accept]);
  oRequest.Authorization = std::string(ioMessage[http::field::authorization]);
  oRequest.ContentType = std::string(ioMessage[http::field::content_type]);
  oRequest.WebSocketVersion = std::string(ioMessage[http::field::sec_websocket_version]);
  oRequest.WebSocketKey = std::string(ioMessage[http::field::sec_websocket_key]);
  oRequest.Host = std::string(ioMessage[http::field::host]);
  oRequest.HasOrigin = ioMessage.find(http::field::origin) != ioMessage.end();
  oRequest.Origin = std::string(ioMessage[http::field::origin]);
  oRequest.Body = std::move(ioMessage.body());
}

// An origin or a Host header taken apart; Scheme stays empty for a Host header.
struct TOriginParts {
  std::string Scheme;
  std::string Host;
  int Port = 0;
};

// "host", "host:port", "[v6]" or "[v6]:port" with the port iDefaultPort when absent; false for
// anything else (a path, user info, an empty host, a port out of range).
bool SplitAuthority(std::string_view iText, int iDefaultPort, TOriginParts& oParts) {
  std::string_view host = iText, port;
  if (!iText.empty() && iText.front() == '[') {
    auto close = iText.find(']');
    if (close == std::string_view::npos) return false;
    host = iText.substr(0, close + 1);
    std::string_view rest = iText.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    auto colon = iText.find(':');
    if (colon != std::string_view::npos) {
      host = iText.substr(0, colon);
      port = iText.substr(colon + 1);
    }
  }
  if (host.empty() || host.find_first_of("/?#@ \t") != std::string_view::npos) return false;
  oParts.Host = LowerCaseAscii(host);
  oParts.Port = iDefaultPort;
  if (iText.find(':', host.size()) == std::string_view::npos) return true;
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  oParts.Port = value;
  return true;
}

// "http://host[:port]" or "https://host[:port]" as a browser sends it; false for anything else
// (including the opaque origin "null").
bool SplitOrigin(std::string_view iOrigin, TOriginParts& oParts) {
  std::string lower = LowerCaseAscii(iOrigin);
  int defaultPort;
  size_t at;
  if (lower.rfind("http://", 0) == 0) {
    defaultPort = 80;
    at = 7;
  } else if (lower.rfind("https://", 0) == 0) {
    defaultPort = 443;
    at = 8;
  } else {
    return false;
  }
  oParts.Scheme = lower.substr(0, at - 3);
  return SplitAuthority(iOrigin.substr(at), defaultPort, oParts);
}

bool SameOrigin(std::string_view iOrigin, std::string_view iOther) {
  TOriginParts a, b;
  if (SplitOrigin(iOrigin, a) && SplitOrigin(iOther, b))
    return a.Scheme == b.Scheme && a.Host == b.Host && a.Port == b.Port;
  return iOrigin == iOther;  // "null" and other opaque origins match only themselves
}

}  // namespace

bool IsOriginAllowed(const TRESTAPIRequest& iRequest, const std::vector<std::string>& iAllowed) {
  if (!iRequest.HasOrigin) return true;
  TOriginParts origin, host;
  // The Host header names the port the browser connected to; without one it used its
  // scheme's default, which is the origin's when the page came from here (also behind a proxy
  // that ends TLS and passes the Host on).
  if (SplitOrigin(iRequest.Origin, origin) &&
      SplitAuthority(iRequest.Host, origin.Scheme == "https" ? 443 : 80, host) && origin.Host == host.Host &&
      origin.Port == host.Port)
    return true;
  for (const auto& allowed : iAllowed)
    if (SameOrigin(iRequest.Origin, allowed)) return true;
  return false;
}

bool ParseHTTPRequest(std::string_view iBytes, const TRESTAPILimits& iLimits, TRESTAPIRequest& oRequest) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(iLimits.MaxHeaderBytes));
  parser.body_limit(iLimits.MaxBodyBytes);
  parser.eager(true);
  beast::error_code error;
  size_t used = 0;
  while (!error && !parser.is_done() && used < iBytes.size()) {
    size_t n = parser.put(net::buffer(iBytes.data() + used, iBytes.size() - used), error);
    if (n == 0 && !error) break;
    used += n;
  }
  if (error == http::error::need_more) error = {};
  if (!error && !parser.is_done()) parser.put_eof(error);
  if (error || !parser.is_done()) return false;
  FillRequest(parser.get(), oRequest);
  return true;
}

// --- The HTTP server: one thread per client connection ---

// Threads: constructor, Start and destructor on the owner's thread; the accept loop on
// "HTTPAccept"; each client connection on its own "HTTPClient" thread.
class TRESTAPIHTTPServer {
 public:
  TRESTAPIHTTPServer(TRESTAPIConnection& iOwner, const TRESTAPILimits& iLimits) : fOwner(iOwner), fLimits(iLimits) {}
  ~TRESTAPIHTTPServer() { Stop(); }

  // Raises EConnectionError when it cannot listen.
  void Start(const std::string& iBindIP, int iPort);
  void Stop();
  int GetPort() const { return fPort; }

 private:
  struct TSession {
    int Handle = -1;
    std::thread Thread;
    std::atomic<bool> Done{false};
  };

  void AcceptLoop();
  // False when no thread could be started for the client (it is refused).
  bool StartSession(int iHandle);
  void WaitForStop(int iMs);
  void Reap(bool iAll);
  void ServeClient(int iHandle);
  bool WriteResponse(TClientStream& iStream, TRESTAPIResponse& ioResponse, bool iKeepAlive, bool iHead);
  void RefuseRequest(TClientStream& iStream, int iHandle, const beast::error_code& iError);

  TRESTAPIConnection& fOwner;
  TRESTAPILimits fLimits;
  int fListen = -1;
  int fWake[2] = {-1, -1};
  int fPort = 0;
  std::atomic<bool> fStopping{false};
  bool fFullLogged = false;
  std::mutex fSessionsLock;
  std::list<std::unique_ptr<TSession>> fSessions;
  std::thread fAcceptThread;
};

void TRESTAPIHTTPServer::Start(const std::string& iBindIP, int iPort) {
  sockaddr_storage address{};
  socklen_t length;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (iBindIP.empty()) {
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_any;
    v6->sin6_port = htons(static_cast<uint16_t>(iPort));
    length = sizeof(*v6);
  } else if (::inet_pton(AF_INET, iBindIP.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(iPort));
    length = sizeof(*v4);
  } else if (::inet_pton(AF_INET6, iBindIP.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(iPort));
    length = sizeof(*v6);
  } else {
    throw EConnectionError(Format("Invalid bind address: %s", iBindIP));
  }
  fListen = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fListen < 0 && iBindIP.empty()) {
    // No IPv6 on this host: every IPv4 interface instead.
    address = {};
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = htons(static_cast<uint16_t>(iPort));
    length = sizeof(*v4);
    fListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  int one = 1, zero = 0;
  ::setsockopt(fListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (address.ss_family == AF_INET6 && iBindIP.empty())
    ::setsockopt(fListen, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  if (fListen < 0 || ::bind(fListen, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fListen, 128) != 0) {
    std::string reason = std::strerror(errno);
    if (fListen >= 0) ::close(fListen);
    fListen = -1;
    throw EConnectionError(Format("Cannot listen on port %d: %s", iPort, reason));
  }
  length = sizeof(address);
  ::getsockname(fListen, reinterpret_cast<sockaddr*>(&address), &length);
  fPort = ntohs(address.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  if (::pipe2(fWake, O_CLOEXEC) != 0) throw EConnectionError("Cannot create the server's wake-up pipe");
  fAcceptThread = std::thread([this] {
    pthread_setname_np(pthread_self(), "HTTPAccept");
    AcceptLoop();
  });
}

void TRESTAPIHTTPServer::Stop() {
  fStopping = true;
  if (fWake[1] >= 0) {
    char byte = 1;
    [[maybe_unused]] auto written = ::write(fWake[1], &byte, 1);
  }
  if (fAcceptThread.joinable()) fAcceptThread.join();
  {
    // Ends every client connection, WebSocket links included; their threads finish below.
    std::lock_guard lock(fSessionsLock);
    for (auto& session : fSessions) ::shutdown(session->Handle, SHUT_RDWR);
  }
  Reap(true);
  for (int* fd : {&fListen, &fWake[0], &fWake[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void TRESTAPIHTTPServer::AcceptLoop() {
  while (!fStopping) {
    pollfd fds[2] = {{fListen, POLLIN, 0}, {fWake[0], POLLIN, 0}};
    ::poll(fds, 2, 1000);
    Reap(false);
    if (fStopping) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int handle = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (handle < 0) {
      int error = errno;
      // A client that gave up while waiting, or a signal: nothing is wrong here.
      if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED) continue;
      // Out of descriptors or memory: the client stays in the backlog and the listener stays
      // readable, so retrying at once would only spin.
      fOwner.LogLimited(llWarning, "accept", Format("HTTP server cannot accept a client: %s", std::strerror(error)));
      WaitForStop(fLimits.AcceptBackoffMs);
      continue;
    }
    int one = 1;
    ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (!StartSession(handle)) WaitForStop(fLimits.AcceptBackoffMs);
  }
}

bool TRESTAPIHTTPServer::StartSession(int iHandle) {
  std::lock_guard lock(fSessionsLock);
  if (fSessions.size() >= static_cast<size_t>(fLimits.MaxClients)) {
    if (!fFullLogged)
      fOwner.LogFmt(llWarning, "HTTP server: more than %d client connections; new ones are refused",
                    fLimits.MaxClients);
    fFullLogged = true;
    ::close(iHandle);
    return true;
  }
  fFullLogged = false;
  auto session = std::make_unique<TSession>();
  session->Handle = iHandle;
  auto* raw = session.get();
  std::function<void()> body = [this, raw] {
    pthread_setname_np(pthread_self(), "HTTPClient");
    try {
      ServeClient(raw->Handle);
    } catch (const std::exception& e) {
      fOwner.LogFmt(llError, "HTTP client %s: %s", PeerText(raw->Handle), e.what());
    }
    raw->Done = true;
  };
  try {
    const auto& starter = fOwner.GetThreadStarter();
    session->Thread = starter ? starter(std::move(body)) : std::thread(std::move(body));
  } catch (const std::exception& e) {
    // Out of threads (or memory for one): this client is refused, the server goes on.
    fOwner.LogLimited(llError, "thread",
                      Format("HTTP client %s refused: no thread for it: %s", PeerText(iHandle), e.what()));
    ::close(iHandle);
    return false;
  }
  fSessions.push_back(std::move(session));
  return true;
}

// Sleeps up to iMs, or less when the server is being stopped.
void TRESTAPIHTTPServer::WaitForStop(int iMs) {
  pollfd fd{fWake[0], POLLIN, 0};
  ::poll(&fd, 1, iMs);
}

// Joins finished client threads (all of them with iAll) and closes their sockets; a socket is
// closed only here, so a shutdown() under the lock never hits a reused descriptor.
void TRESTAPIHTTPServer::Reap(bool iAll) {
  std::list<std::unique_ptr<TSession>> finished;
  {
    std::lock_guard lock(fSessionsLock);
    for (auto it = fSessions.begin(); it != fSessions.end();) {
      if (iAll || (*it)->Done) {
        finished.push_back(std::move(*it));
        it = fSessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& session : finished) {
    session->Thread.join();
    ::close(session->Handle);
  }
}

void TRESTAPIHTTPServer::ServeClient(int iHandle) {
  TClientStream stream(iHandle, fLimits.WebSocket.WriteTimeoutMs);
  beast::flat_buffer buffer;
  for (;;) {
    stream.SetDeadline(TClock::now() + std::chrono::milliseconds(fLimits.IdleTimeoutMs));
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(fLimits.MaxHeaderBytes));
    parser.body_limit(fLimits.MaxBodyBytes);
    beast::error_code error;
    http::read(stream, buffer, parser, error);
    if (error) {
      RefuseRequest(stream, iHandle, error);
      break;
    }
    auto& message = parser.get();
    TRESTAPIRequest request;
    FillRequest(message, request);
    request.SocketHandle = iHandle;
    request.Peer = PeerText(iHandle);
    if (request.Path == "/ws") {
      auto pending = buffer.data();
      request.AlreadyRead.assign(static_cast<const char*>(pending.data()), pending.size());
    }

    TRESTAPIResponse response;
    fOwner.HandleRequest(request, response);
    if (response.LinkRan) return;  // the WebSocket link has ended; the socket is done with
    bool keepAlive = message.keep_alive();
    if (!WriteResponse(stream, response, keepAlive, message.method() == http::verb::head) || !keepAlive) break;
  }
  // A lingering close, so unread input does not turn the end of the answer into a reset.
  ::shutdown(iHandle, SHUT_WR);
  char drain[4096];
  pollfd fd{iHandle, POLLIN, 0};
  auto deadline = TClock::now() + std::chrono::seconds(1);
  while (TClock::now() < deadline && ::poll(&fd, 1, 200) > 0 && ::recv(iHandle, drain, sizeof(drain), 0) > 0) {
  }
}

void TRESTAPIHTTPServer::RefuseRequest(TClientStream& iStream, int iHandle, const beast::error_code& iError) {
  TRESTAPIResponse response;
  if (iError == http::error::header_limit) {
    response.Status = 431;
    response.Body = "Request header fields too large";
  } else if (iError == http::error::body_limit) {
    response.Status = 413;
    response.Body = "Request body too large";
  } else if (iError.category() == http::make_error_code(http::error::bad_method).category() &&
             iError != http::error::end_of_stream && iError != http::error::partial_message) {
    response.Status = 400;
    response.Body = "Malformed request";
  } else {
    return;  // the client closed, went silent or the socket failed: nothing to answer
  }
  fOwner.LogFmt(llWarning, "HTTP request from %s refused: %s", PeerText(iHandle), response.Body);
  WriteResponse(iStream, response, false, false);
}

bool TRESTAPIHTTPServer::WriteResponse(TClientStream& iStream, TRESTAPIResponse& ioResponse, bool iKeepAlive,
                                       bool iHead) {
  beast::error_code error;
  if (!ioResponse.FileName.empty()) {
    http::response<http::file_body> response{http::status::ok, 11};
    response.body().open(ioResponse.FileName.c_str(), beast::file_mode::scan, error);
    if (!error) {
      response.set(http::field::content_type, ioResponse.ContentType);
      response.keep_alive(iKeepAlive);
      response.prepare_payload();
      http::write(iStream, response, error);
      return !error;
    }
    ioResponse.FileName.clear();
    NotFound(ioResponse);  // gone between the check and the open
  }
  http::response<http::string_body> response{static_cast<http::status>(ioResponse.Status), 11};
  if (!ioResponse.Reason.empty()) response.reason(ioResponse.Reason);
  if (!ioResponse.ContentType.empty())
    response.set(http::field::content_type, ioResponse.ContentType);
  else if (!ioResponse.Body.empty())
    response.set(http::field::content_type, kTextPlain);
  for (const auto& [name, value] : ioResponse.Headers) response.set(name, value);
  response.keep_alive(iKeepAlive);
  size_t length = ioResponse.Body.size();
  if (!iHead) response.body() = std::move(ioResponse.Body);
  response.content_length(length);
  http::write(iStream, response, error);
  return !error;
}

// --- Configuration ---

const TConnectionClassAttributes& TRESTAPIConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{.Parent = &TBaseConnectionConfigData::Attributes(),
                                                      .ID = "RESTAPI",
                                                      .Category = "Internal",
                                                      .Description = "REST API"};
  return sAttributes;
}

const TConnectionConfigFields& TRESTAPIConnectionConfigData::ConfigFields() {
  using F = TConnectionConfigField<TRESTAPIConnectionConfigData>;
  using Self = TRESTAPIConnectionConfigData;
  static const TConnectionConfigFields sFields = TBaseConnectionConfigData::ConfigFields().With({
      F::Port("Port", &Self::Port, 17011, 0).KeepMemberWhenMissing(),
      F::String("BindIP", &Self::BindIP).KeepMemberWhenMissing(),
      F::String("DocumentRoot", &Self::DocumentRoot),
      F::String("AuthUser", &Self::AuthUser),
      F::String("AuthPassword", &Self::AuthPassword),
      F::String("AuthToken", &Self::AuthToken),
      F::StringList("WebSocketParameters", &Self::WebSocketParameters),
      F::StringList("AllowedOrigins", &Self::AllowedOrigins),
  });
  return sFields;
}

// --- TRESTAPIConnection ---

TRESTAPIConnection::TRESTAPIConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TTypedConnection(iContext, iConfigData), fConfig(TypedConfigData()) {
  for (const auto& pattern : fConfig.WebSocketParameters) {
    try {
      fFilters.push_back(TRegularExpressionCache::Get(pattern, {reoNotEmpty}));
    } catch (const std::exception& e) {
      throw EConnectionError(Format("Invalid parameter filter \"%s\": %s", pattern, e.what()));
    }
  }
  fWebSocketServer = std::make_unique<TSimpleWSServer>();
  fWebSocketServer->OnTextReceived = [this](TSimpleWSServer&, TSimpleWSConnection&, const std::string& iText) {
    HandleWebSocketText(iText);
  };
  fWebSocketServer->OnConnectionClosed = [this](TSimpleWSServer&, TSimpleWSConnection& iConnection) {
    std::string reason = iConnection.GetAbortReason();
    if (!reason.empty())
      LogFmt(llWarning, "WebSocket client %s:%d disconnected: %s", iConnection.IP(), iConnection.Port(), reason);
  };
  fMessageReceiver->SubscribeData<TParameterStateChangeMessage>(
      [this](TSimpleMQReceiver&, const TParameterStateChangeMessage& iMessage) { HandleParameterStateChange(iMessage); });
}

TRESTAPIConnection::~TRESTAPIConnection() {
  BeforeDestruction();
  // Closes every client socket and joins the client threads, so every link has ended.
  fHTTPServer.reset();
  fWebSocketServer.reset();
}

void TRESTAPIConnection::DoStart() {
  TBaseConnection::DoStart();
  CheckPort(fConfig.Port, 0);  // 0: the system picks a free port
  fWebSocketServer->SetLimits(fLimits.WebSocket);
  fHTTPServer = std::make_unique<TRESTAPIHTTPServer>(*this, fLimits);
  fHTTPServer->Start(fConfig.BindIP, fConfig.Port);
}

int TRESTAPIConnection::GetListeningPort() const { return fHTTPServer ? fHTTPServer->GetPort() : 0; }

void TRESTAPIConnection::HandleRequest(TRESTAPIRequest& ioRequest, TRESTAPIResponse& oResponse) {
  if (ioRequest.Method == "GET" || ioRequest.Method == "POST" || ioRequest.Method == "HEAD")
    HandleCommandGet(ioRequest, oResponse);
  else
    HandleCommandOther(ioRequest, oResponse);
}

bool TRESTAPIConnection::CheckAuthentication(const TRESTAPIRequest& iRequest, TRESTAPIResponse& oResponse) const {
  if (fConfig.AuthUser.empty() && fConfig.AuthToken.empty()) return true;
  std::string_view authorization = iRequest.Authorization;
  if (!fConfig.AuthUser.empty() && StartsWithCaseless(authorization, "basic ")) {
    std::string credentials = Base64Decode(authorization.substr(6));
    auto colon = credentials.find(':');
    if (colon != std::string::npos) {
      // Both compared every time, so the answer's timing does not tell which one was wrong.
      bool user = SecretsEqual(credentials.substr(0, colon), fConfig.AuthUser);
      bool password = SecretsEqual(credentials.substr(colon + 1), fConfig.AuthPassword);
      if (user && password) return true;
    }
  }
  if (!fConfig.AuthToken.empty() && StartsWithCaseless(authorization, "bearer ") &&
      SecretsEqual(std::string(authorization.substr(7)), fConfig.AuthToken))
    return true;
  oResponse.Status = 401;
  oResponse.Headers.emplace_back("WWW-Authenticate",
                                 fConfig.AuthUser.empty() ? "Bearer realm=\"REST API\"" : "Basic realm=\"REST API\"");
  return false;
}

void TRESTAPIConnection::HandleCommandOther(const TRESTAPIRequest& iRequest, TRESTAPIResponse& oResponse) {
  if (!CheckAuthentication(iRequest, oResponse)) return;
  NotFound(oResponse);
}

void TRESTAPIConnection::HandleCommandGet(TRESTAPIRequest& ioRequest, TRESTAPIResponse& oResponse) {
  if (!CheckAuthentication(ioRequest, oResponse)) return;
  const std::string& path = ioRequest.Path;
  if (ioRequest.Method == "GET") {
    if (path == "/ws") {
      if (!CheckOrigin(ioRequest, oResponse)) return;
      return UpgradeToWebSocket(ioRequest, oResponse);
    }
    static constexpr std::string_view kParameters = "/parameters/";
    // "/parameters/<connection>/<path>": the connection ID is never empty, the path may be.
    if (path.size() > kParameters.size() && path.compare(0, kParameters.size(), kParameters) == 0) {
      auto slash = path.find('/', kParameters.size() + 1);
      if (slash != std::string::npos)
        return ReadValue(ioRequest, path.substr(kParameters.size(), slash - kParameters.size()),
                         path.substr(slash + 1), oResponse);
    }
    if (!fConfig.DocumentRoot.empty()) return ServeFile(ioRequest, oResponse);
    return NotFound(oResponse);
  }
  if (ioRequest.Method == "POST" && path == "/update") {
    if (!CheckOrigin(ioRequest, oResponse)) return;
    return SetValue(ioRequest, oResponse);
  }
  NotFound(oResponse);
}

// A page of another site that a studio PC's browser opens must not set parameters through it
// (a form post, a WebSocket): browsers name the page's origin on such requests.
bool TRESTAPIConnection::CheckOrigin(const TRESTAPIRequest& iRequest, TRESTAPIResponse& oResponse) {
  if (IsOriginAllowed(iRequest, fConfig.AllowedOrigins)) return true;
  oResponse.Status = 403;
  oResponse.Reason = "Forbidden";
  oResponse.Body = "Origin not allowed";
  std::string origin = iRequest.Origin.substr(0, 200);
  for (char& c : origin)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  LogLimited(llWarning, "origin " + iRequest.Peer.substr(0, iRequest.Peer.rfind(':')),
             Format("Request %s %s from %s refused: origin \"%s\" is not allowed", iRequest.Method, iRequest.Path,
                    iRequest.Peer, origin));
  return false;
}

void TRESTAPIConnection::ReadValue(const TRESTAPIRequest& iRequest, const std::string& iConnection,
                                   const std::string& iParameter, TRESTAPIResponse& oResponse) {
  TParameterState state;
  if (!fContext.ParameterCache || !fContext.ParameterCache->TryGetParameterState(iConnection, iParameter, state))
    return NotFound(oResponse);
  if (!state.ValueKnown) {
    oResponse.Status = 503;
    oResponse.Reason = "State unknown";
    oResponse.Body = "The state of the parameter is currently unknown";
    return;
  }
  if (iRequest.Accept == "application/json") {
    auto json = state.CurrentValue.ToPersistentStorage();
    oResponse.Status = 200;
    oResponse.ContentType = "application/json";
    oResponse.Body = json ? json->AsJSon(false, true) : "null";  // a trigger has no JSON form
    return;
  }
  TextAnswer(oResponse, state.CurrentValue.ToString());
}

void TRESTAPIConnection::SetValue(const TRESTAPIRequest& iRequest, TRESTAPIResponse& oResponse) {
  // Query fields first, then a URL-encoded form body; the first occurrence of a name counts.
  bool isForm = StartsWithCaseless(iRequest.ContentType, "application/x-www-form-urlencoded");
  auto field = [&](const std::string& iName, std::string& oValue) {
    return FindFormField(iRequest.Query, iName, oValue) || (isForm && FindFormField(iRequest.Body, iName, oValue));
  };
  std::string parameter, value, force;
  field("parameter", parameter);
  field("value", value);
  field("force", force);
  if (parameter.empty()) return BadRequest(oResponse, "parameter is missing");
  std::string connection, parameterID;
  if (!SplitParameterPath(parameter, connection, parameterID))
    return BadRequest(oResponse, "parameter has an invalid format");
  if (force != "true") {
    TParameterInfo info;
    if (!fContext.ParameterCache || !fContext.ParameterCache->TryGetParameterInfo(connection, parameterID, info))
      return NotFound(oResponse);
    if (!info.Flags.Contains(tsCanWrite)) return BadRequest(oResponse, "Parameter is not writable");
  }
  PublishData(TSetParameterValueMessage(connection, parameterID, TParameterValue(value), ""));
  TextAnswer(oResponse, "OK");
}

void TRESTAPIConnection::ServeFile(const TRESTAPIRequest& iRequest, TRESTAPIResponse& oResponse) {
  std::string file = ResolveStaticFile(fConfig.DocumentRoot, iRequest.Path);
  if (file.empty()) return NotFound(oResponse);
  oResponse.Status = 200;
  oResponse.FileName = file;
  oResponse.ContentType = TMimeTypes::System().ForFileName(file) + "; charset=UTF-8";
}

void TRESTAPIConnection::UpgradeToWebSocket(TRESTAPIRequest& ioRequest, TRESTAPIResponse& oResponse) {
  TSimpleWSSocket socket(ioRequest.SocketHandle, std::move(ioRequest.AlreadyRead));
  TSimpleWSRefusal refusal;
  if (fWebSocketServer->Upgrade(ioRequest.WebSocketVersion, ioRequest.WebSocketKey, socket, refusal)) {
    oResponse.LinkRan = true;
    return;
  }
  oResponse.Status = refusal.Status;
  oResponse.Reason = refusal.Reason;
  oResponse.Body = refusal.Body;
  oResponse.Headers = refusal.Headers;
}

void TRESTAPIConnection::HandleWebSocketText(const std::string& iText) {
  IPersistentStorage parsed;
  try {
    parsed = ParsePersistentJSON(iText);
  } catch (const std::exception&) {
    return;  // not JSON: ignored
  }
  if (!parsed || parsed->GetType() != ptObject) return;
  auto object = parsed->AsObject();
  IPersistentStorage path, value;
  if (!object->TryGetValue("p", path) || !path || path->GetType() != ptString) return;
  if (!object->TryGetValue("v", value) || !value) return;
  std::string connection, parameter;
  if (!SplitParameterPath(static_cast<const TPersistentString&>(*path).GetValue(), connection, parameter)) return;
  TParameterValue newValue;
  switch (value->GetType()) {
    case ptNull:
      newValue = TParameterValue(std::string());
      break;
    case ptNumber:
      newValue = TParameterValue(static_cast<const TPersistentNumber&>(*value).GetValue());
      break;
    case ptString:
      newValue = TParameterValue(static_cast<const TPersistentString&>(*value).GetValue());
      break;
    case ptBoolean:
      newValue = TParameterValue(static_cast<const TPersistentBoolean&>(*value).GetValue());
      break;
    default:
      newValue = TParameterValue(value->AsJSon(false, false));
      break;
  }
  PublishData(TSetParameterValueMessage(connection, parameter, newValue, ""));
}

bool TRESTAPIConnection::IsPushed(const std::string& iPath) const {
  if (fFilters.empty()) return true;
  for (const auto& filter : fFilters) {
    try {
      if (filter->IsMatch(iPath)) return true;
    } catch (const std::exception&) {
      // The matcher gave up on this path (a match limit): that filter does not admit it.
    }
  }
  return false;
}

void TRESTAPIConnection::HandleParameterStateChange(const TParameterStateChangeMessage& iMessage) {
  if (fWebSocketServer->GetConnectionCount() == 0) return;
  std::string path = iMessage.Connection + "/" + iMessage.Parameter;
  if (!IsPushed(path)) return;
  auto object = NewPersistentObject();
  object->SetString("p", path).SetString("v", iMessage.State.CurrentValue.ToString());
  fWebSocketServer->Broadcast(TSimpleWSPacket::Text(object->AsJSon(false, true)));
}

}  // namespace quintor
