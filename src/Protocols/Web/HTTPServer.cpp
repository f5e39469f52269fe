#include "Protocols/Web/HTTPServer.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>

// Beast's header parser trips GCC's maybe-uninitialized analysis on a boost::optional when
// inlined under the sanitizers; the member is set before every read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "Classes/Utils.h"

namespace quintor {

namespace http = boost::beast::http;
namespace net = boost::asio;

namespace {

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Whether a comma-separated header value holds iToken (lower case), in any case.
bool HasToken(std::string_view iValue, std::string_view iToken) {
  for (size_t from = 0; from <= iValue.size();) {
    size_t comma = iValue.find(',', from);
    std::string_view part =
        iValue.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (LowerCaseAscii(part) == iToken) return true;
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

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

// --- THTTPRequestParser ---

struct THTTPRequestParser::TImpl {
  std::optional<http::request_parser<http::string_body>> Parser;
  size_t HeaderScanned = 0;              // bytes of the pending head already searched for its end
  size_t HeaderEnd = std::string::npos;  // where the blank line after the head starts, once found

  void Reset(const THTTPLimits& iLimits) {
    Parser.emplace();
    Parser->header_limit(static_cast<uint32_t>(std::min<size_t>(iLimits.MaxHeaderBytes, UINT32_MAX)));
    Parser->body_limit(iLimits.MaxBodyBytes);
    Parser->eager(true);
    HeaderScanned = 0;
    HeaderEnd = std::string::npos;
  }
};

THTTPRequestParser::THTTPRequestParser(const THTTPLimits& iLimits)
    : fLimits(iLimits), fImpl(std::make_unique<TImpl>()) {
  fImpl->Reset(fLimits);
}

THTTPRequestParser::~THTTPRequestParser() = default;

void THTTPRequestParser::Fail(unsigned iStatus, std::string iText) {
  fState = psError;
  fErrorStatus = iStatus;
  fErrorText = std::move(iText);
}

THTTPRequestParser::TState THTTPRequestParser::Feed(std::string_view iBytes) {
  if (fState != psNeedMore) return fState;
  fPending.append(iBytes);
  Parse();
  return fState;
}

void THTTPRequestParser::Parse() {
  auto& parser = *fImpl->Parser;
  boost::system::error_code error;
  if (!parser.is_header_done()) {
    // The head goes to the parser whole and alone, so whether a broken one is refused never
    // depends on how its bytes arrived or on what follows it.
    if (fImpl->HeaderEnd == std::string::npos) {
      size_t from = fImpl->HeaderScanned > 3 ? fImpl->HeaderScanned - 3 : 0;
      fImpl->HeaderEnd = fPending.find("\r\n\r\n", from);
      fImpl->HeaderScanned = fPending.size();
    }
    const size_t end = fImpl->HeaderEnd;
    if (end == std::string::npos ? fPending.size() > fLimits.MaxHeaderBytes : end + 4 > fLimits.MaxHeaderBytes)
      return Fail(431, "Request header fields too large");
    if (end == std::string::npos) return;
    fPending.erase(0, parser.put(net::buffer(fPending.data(), end + 4), error));
    if (!error && !parser.is_header_done()) error = http::error::need_more;
    if (error == http::error::need_more) return Fail(400, "Malformed request");  // the whole head is there
    if (!error &&
        std::distance(parser.get().begin(), parser.get().end()) > static_cast<ptrdiff_t>(fLimits.MaxHeaderCount))
      return Fail(431, "Request header fields too large");
    // Only chunked is understood; read as anything else, the body would be taken for the next
    // request.
    if (!error) {
      auto coding = parser.get().find(http::field::transfer_encoding);
      if (coding != parser.get().end() && LowerCaseAscii(std::string(coding->value())) != "chunked")
        return Fail(501, "Transfer coding not implemented");
    }
  }
  size_t used = 0;
  while (!error && !parser.is_done() && used < fPending.size()) {
    size_t n = parser.put(net::buffer(fPending.data() + used, fPending.size() - used), error);
    used += n;
    if (n == 0) break;
  }
  fPending.erase(0, used);
  if (error == http::error::need_more) error = {};
  if (error == http::error::header_limit) return Fail(431, "Request header fields too large");
  if (error == http::error::body_limit) return Fail(413, "Request body too large");
  if (error) return Fail(400, "Malformed request");
  if (parser.is_done()) fState = psDone;
}

THTTPRequestParser::TState THTTPRequestParser::FeedEnd() {
  if (fState != psNeedMore) return fState;
  boost::system::error_code error;
  // Without a whole head there is no request; the parser would take an empty one as complete.
  if (fImpl->Parser->is_header_done()) fImpl->Parser->put_eof(error);
  if (fImpl->Parser->is_header_done() && !error && fImpl->Parser->is_done()) {
    fState = psDone;
    return fState;
  }
  // A request cut short: nobody is left to answer.
  Fail(0, "Connection closed");
  return fState;
}

void THTTPRequestParser::TakeRequest(THTTPRequest& oRequest) {
  auto& message = fImpl->Parser->get();
  oRequest.Method = std::string(message.method_string());
  std::string_view target(message.target().data(), message.target().size());
  auto question = target.find('?');
  oRequest.Path = DecodeURL(target.substr(0, question), false);
  if (question != std::string_view::npos) oRequest.Query = std::string(target.substr(question + 1));
  oRequest.Accept = std::string(message[http::field::accept]);
  oRequest.Authorization = std::string(message[http::field::authorization]);
  oRequest.ContentType = std::string(message[http::field::content_type]);
  oRequest.UpgradeWebSocket = HasToken(std::string(message[http::field::upgrade]), "websocket") &&
                              HasToken(std::string(message[http::field::connection]), "upgrade");
  oRequest.WebSocketVersion = std::string(message[http::field::sec_websocket_version]);
  oRequest.WebSocketKey = std::string(message[http::field::sec_websocket_key]);
  oRequest.Host = std::string(message[http::field::host]);
  oRequest.HasOrigin = message.find(http::field::origin) != message.end();
  oRequest.Origin = std::string(message[http::field::origin]);
  oRequest.Cookie = std::string(message[http::field::cookie]);
  oRequest.CSRFToken = std::string(message["X-CSRF-Token"]);
  oRequest.KeepAlive = message.keep_alive();
  oRequest.HTTP10 = message.version() < 11;
  oRequest.Body = std::move(message.body());
  fImpl->Reset(fLimits);
  fState = psNeedMore;
}

// --- THTTPServer ---

class THTTPServer::TSession : public TTCPServerSession {
 public:
  explicit TSession(THTTPServer& iServer) : fServer(iServer) {}

  void Run(TTCPServerClient& iClient) override {
    const THTTPLimits& limits = fServer.fLimits;
    const std::string peer = iClient.GetAddress() + ":" + std::to_string(iClient.GetPeerPort());
    std::unique_ptr<THTTPTransport::TLink> link;
    if (fServer.fTransport) {
      link = fServer.fTransport->Open(iClient.GetSocket(), peer, limits);
      if (!link) return;
    }
    TTCPSocket& socket = link ? link->GetSocket() : iClient.GetSocket();
    socket.SetWriteTimeout(limits.WriteTimeoutMs);
    THTTPRequestParser parser(limits);
    for (bool first = true;; first = false) {
      // Bytes a client sent ahead of the last answer count for the next request.
      THTTPRequestParser::TState state = parser.Feed({});
      // A connection holds a place: it gets a short time for its first request and for each
      // request once begun, and a longer one to wait between requests.
      bool begun = first || !parser.GetPending().empty();
      int64_t deadline =
          NowMs() + (begun ? std::min(limits.RequestTimeoutMs, limits.IdleTimeoutMs) : limits.IdleTimeoutMs);
      while (state == THTTPRequestParser::psNeedMore) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) break;  // silent too long: closed without an answer
        if (!socket.WaitReadable(static_cast<int>(left))) continue;
        std::string data;
        try {
          data = socket.ReadAvailable();
        } catch (const ESocketError&) {
          state = parser.FeedEnd();
          break;
        }
        if (!begun && !data.empty()) {
          begun = true;
          deadline = std::min(deadline, NowMs() + limits.RequestTimeoutMs);
        }
        state = parser.Feed(data);
      }
      if (state == THTTPRequestParser::psError && parser.GetErrorStatus() != 0) {
        THTTPResponse refusal;
        refusal.Status = parser.GetErrorStatus();
        refusal.Body = parser.GetErrorText();
        // A client can send a bad request as fast as it likes: one line a second per address.
        fServer.fOnLog(llWarning, "refused " + iClient.GetAddress(),
                       Format("HTTP request from %s refused: %s", peer, refusal.Body));
        fServer.WriteResponse(socket, refusal, false, false);
        break;
      }
      if (state != THTTPRequestParser::psDone) break;
      THTTPRequest request;
      parser.TakeRequest(request);
      request.Peer = peer;
      request.SocketHandle = socket.GetDescriptor();
      if (request.Path == "/ws") request.AlreadyRead = parser.GetPending();
      request.CountApart = [&iClient] { iClient.CountApart(); };
      THTTPResponse response;
      fServer.fHandler(request, response);
      if (response.LinkRan) return;  // the WebSocket link has ended; the socket is done with
      // An HTTP/1.0 client learns where a made body ends only from the end of the connection.
      const bool keepAlive = request.KeepAlive && !(response.BodyProducer && request.HTTP10);
      if (!fServer.WriteResponse(socket, response, keepAlive, request.Method == "HEAD", !request.HTTP10) || !keepAlive)
        break;
    }
    LingeringClose(socket);
  }

 private:
  // Unread input would turn the end of the answer into a reset: the client reads the answer
  // before the link ends.
  static void LingeringClose(TTCPSocket& iSocket) {
    iSocket.ShutdownWrite();
    const int64_t deadline = NowMs() + 1000;
    for (int64_t left = 1000; left > 0; left = deadline - NowMs()) {
      if (!iSocket.WaitReadable(static_cast<int>(std::min<int64_t>(left, 200)))) break;
      iSocket.ReadAvailable();
    }
  }

  THTTPServer& fServer;
};

THTTPServer::THTTPServer(std::string iName, const THTTPLimits& iLimits, THandler iHandler, TLogEvent iOnLog)
    : fLimits(iLimits), fHandler(std::move(iHandler)), fOnLog(std::move(iOnLog)) {
  if (!fOnLog) fOnLog = [](TLogLevel, const std::string&, const std::string&) {};
  TTCPServerOptions options;
  options.ThreadPrefix = "HTTP";
  options.MaxClients = static_cast<size_t>(std::max(iLimits.MaxClients, 1));
  options.MaxClientsPerAddress = static_cast<size_t>(std::max(iLimits.MaxClientsPerAddress, 0));
  options.AcceptErrorPauseMs = iLimits.AcceptBackoffMs;
  options.WriterThread = false;
  TTCPServer::TEvents events;
  events.NewSession = [this](TTCPServerClient&) { return std::make_unique<TSession>(*this); };
  events.SessionFailed = [this](const TTCPServerClient& iClient, const std::string& iError) {
    Log(llError, Format("HTTP client %s:%d: %s", iClient.GetAddress(), iClient.GetPeerPort(), iError));
  };
  events.Refused = [this](const TTCPServerRefusal& iRefusal) {
    switch (iRefusal.Kind) {
      case TTCPServerRefusal::AcceptFailed:
        // The client stays in the backlog and the listener stays readable: the server pauses.
        return fOnLog(llWarning, "accept", Format("HTTP server cannot accept a client: %s", iRefusal.Detail));
      case TTCPServerRefusal::Full:
        if (iRefusal.AddressFull)
          return fOnLog(llWarning, "full " + iRefusal.Address,
                        Format("HTTP server: more than %d client connections from %s; new ones are refused",
                               iRefusal.MaxClients, iRefusal.Address));
        return fOnLog(
            llWarning, "full",
            Format("HTTP server: more than %d client connections; new ones are refused", iRefusal.MaxClients));
      case TTCPServerRefusal::NoThread:
        return fOnLog(llError, "thread",
                      Format("HTTP client %s:%d refused: no thread for it: %s", iRefusal.Address, iRefusal.Port,
                             iRefusal.Detail));
    }
  };
  fServer = std::make_unique<TTCPServer>(std::move(iName), std::move(options), std::move(events));
}

THTTPServer::~THTTPServer() { fServer->Stop(); }

void THTTPServer::Start(int iPort, const std::string& iBindAddress) { fServer->Start(iPort, iBindAddress); }

bool THTTPServer::WriteResponse(TTCPSocket& iSocket, THTTPResponse& ioResponse, bool iKeepAlive, bool iHead,
                                bool iChunked) {
  int file = -1;
  off_t fileSize = 0;
  if (!ioResponse.FileName.empty()) {
    file = ::open(ioResponse.FileName.c_str(), O_RDONLY | O_CLOEXEC);
    fileSize = file >= 0 ? ::lseek(file, 0, SEEK_END) : -1;
    if (fileSize < 0 || ::lseek(file, 0, SEEK_SET) != 0) {
      if (file >= 0) ::close(file);
      file = -1;
      // Gone between the check and the open.
      ioResponse = {};
      ioResponse.Status = 404;
      ioResponse.Reason = "Not found";
      ioResponse.Body = "The requested resource was not found";
    }
  }
  std::string reason = ioResponse.Reason;
  if (reason.empty()) reason = std::string(http::obsolete_reason(static_cast<http::status>(ioResponse.Status)));
  std::string head = Format("HTTP/1.1 %d %s\r\n", ioResponse.Status, reason);
  if (!ioResponse.ContentType.empty())
    head += "Content-Type: " + ioResponse.ContentType + "\r\n";
  else if (!ioResponse.Body.empty() && file < 0)
    head += "Content-Type: text/plain; charset=UTF-8\r\n";
  for (const auto& [name, value] : ioResponse.Headers) head.append(name).append(": ").append(value).append("\r\n");
  if (!iKeepAlive) head += "Connection: close\r\n";
  if (ioResponse.BodyProducer) return WriteProduced(iSocket, ioResponse, head, iHead, iChunked);
  const size_t length = file >= 0 ? static_cast<size_t>(fileSize) : ioResponse.Body.size();
  head += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  try {
    if (file < 0) {
      if (!iHead) head += ioResponse.Body;
      iSocket.Write(head);
      return true;
    }
    iSocket.Write(head);
    char chunk[64 * 1024];
    size_t left = iHead ? 0 : length;
    while (left > 0) {
      ssize_t n = ::read(file, chunk, std::min(sizeof(chunk), left));
      if (n <= 0) throw ESocketError("File shrank while it was sent");
      iSocket.Write(chunk, static_cast<size_t>(n));
      left -= static_cast<size_t>(n);
    }
  } catch (const std::exception&) {
    if (file >= 0) ::close(file);
    return false;
  }
  ::close(file);
  return true;
}

bool THTTPServer::WriteProduced(TTCPSocket& iSocket, THTTPResponse& ioResponse, std::string& ioHead, bool iHead,
                                bool iChunked) {
  if (iChunked) ioHead += "Transfer-Encoding: chunked\r\n";
  ioHead += "\r\n";
  try {
    iSocket.Write(ioHead);
    if (iHead) return true;
    std::string part;
    for (bool more = true; more;) {
      part.clear();
      more = ioResponse.BodyProducer(part);
      if (part.empty()) continue;  // an empty chunk would end the body
      if (!iChunked) {
        iSocket.Write(part);
        continue;
      }
      // The size line apart, so the part is not copied behind it.
      iSocket.Write(Format("%x\r\n", static_cast<unsigned long long>(part.size())));
      part.append("\r\n");
      iSocket.Write(part);
    }
    if (iChunked) iSocket.Write("0\r\n\r\n");
  } catch (const std::exception&) {
    // The client went, or the body could not be made: the cut answer tells the client so.
    return false;
  }
  return true;
}

}  // namespace quintor
