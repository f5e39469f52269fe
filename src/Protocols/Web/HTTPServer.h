#pragma once

// An HTTP/1.1 server on the shared TCP server: one reader thread per client connection that
// feeds the bytes to a request parser, hands each request to the owner and writes the answer
// (no writer thread: every answer belongs to the request before it). An upgraded link (the
// WebSocket) runs on that same thread until it ends.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Classes/ParameterValue.h"
#include "Classes/TCPServer.h"

namespace quintor {

// What a peer can make the HTTP server hold or wait for.
struct THTTPLimits {
  size_t MaxHeaderBytes = 16 * 1024;
  size_t MaxHeaderCount = 100;
  size_t MaxBodyBytes = 1024 * 1024;
  // A client connection must deliver each complete request within this time after the last
  // answer (or after connecting); otherwise it is closed.
  int IdleTimeoutMs = 60000;
  // The first request of a connection, and every request once its first byte came, must be
  // complete within this time: a silent or dribbling connection does not keep its place.
  int RequestTimeoutMs = 5000;
  // A client that takes no byte of an answer for this long is dropped.
  int WriteTimeoutMs = 10000;
  int MaxClients = 1000;
  // The share of MaxClients one remote address may hold; 0: no share.
  int MaxClientsPerAddress = 250;
  // After a failed accept (out of descriptors, memory) the server waits this long before the next.
  int AcceptBackoffMs = 100;
};

// One HTTP request as the handlers see it; the parser fills it.
struct THTTPRequest {
  std::string Method;
  std::string Path;   // decoded, without the query
  std::string Query;  // raw, without "?"
  std::string Accept;
  std::string Authorization;
  std::string ContentType;
  std::string Body;
  // "Upgrade: websocket" with "Connection: Upgrade", as a WebSocket handshake must carry.
  bool UpgradeWebSocket = false;
  std::string WebSocketVersion;
  std::string WebSocketKey;
  std::string Host;
  bool HasOrigin = false;  // a browser sent the request on behalf of a page
  std::string Origin;
  std::string Cookie;
  std::string CSRFToken;  // "X-CSRF-Token"
  bool KeepAlive = true;
  bool HTTP10 = false;  // the client speaks HTTP/1.0: no chunked answers
  std::string Peer;     // address:port of the client, for log lines
  // The client's socket and what was read past the request, for the WebSocket upgrade.
  int SocketHandle = -1;
  std::string AlreadyRead;
  // Called by a handler that keeps the socket for a link of its own (the WebSocket) once the
  // link begins: it then no longer holds one of the HTTP server's places.
  std::function<void()> CountApart;
};

struct THTTPResponse {
  unsigned Status = 200;
  std::string Reason;  // empty: the standard one
  std::string ContentType;
  std::string Body;
  std::string FileName;  // a file to send as the body instead of Body
  // A body made while it is sent, instead of Body: each call appends the next part to oPart and
  // returns false after the last. Called on the client's thread as the client takes what came
  // before, so a client that does not read holds one part, not the whole answer. Sent with the
  // chunked transfer coding (to an HTTP/1.0 client: up to the end of the connection).
  std::function<bool(std::string& oPart)> BodyProducer;
  std::vector<std::pair<std::string, std::string>> Headers;
  bool LinkRan = false;  // the socket carried a WebSocket link; nothing more may be sent on it
};

// %XX sequences; with iPlusIsSpace (form fields) also "+". Broken escapes stay as they are.
std::string DecodeURL(std::string_view iText, bool iPlusIsSpace);

// The byte-fed request reader: bytes in as they arrive, one request (or the reason for refusing
// it) out. Never reads a socket. Bytes past a complete request stay for the next one.
// Threads: one at a time.
class THTTPRequestParser {
 public:
  enum TState { psNeedMore, psDone, psError };

  explicit THTTPRequestParser(const THTTPLimits& iLimits = {});
  ~THTTPRequestParser();
  THTTPRequestParser(const THTTPRequestParser&) = delete;
  THTTPRequestParser& operator=(const THTTPRequestParser&) = delete;

  // Takes the bytes and parses as far as they go.
  TState Feed(std::string_view iBytes);
  // The peer ended the link: a request without a length that reaches to the end completes.
  TState FeedEnd();
  TState GetState() const { return fState; }
  // After psDone: the request; the parser then waits for the next one, starting with the bytes
  // that came after this one.
  void TakeRequest(THTTPRequest& oRequest);
  // After psError: the answer that refuses the request (400, 413 or 431).
  unsigned GetErrorStatus() const { return fErrorStatus; }
  const std::string& GetErrorText() const { return fErrorText; }
  // Bytes read past the last complete request.
  const std::string& GetPending() const { return fPending; }

 private:
  struct TImpl;
  void Parse();
  void Fail(unsigned iStatus, std::string iText);

  THTTPLimits fLimits;
  std::unique_ptr<TImpl> fImpl;
  std::string fPending;
  TState fState = psNeedMore;
  unsigned fErrorStatus = 0;
  std::string fErrorText;
};

// An optional layer between a client's socket and the HTTP spoken over it (TLS). Without one
// the server speaks HTTP on the accepted socket itself.
// Threads: Open on the client's thread; the link it gives lives on that thread.
class THTTPTransport {
 public:
  class TLink {
   public:
    virtual ~TLink() = default;
    // Where the plain bytes of this client are read and written, upgraded links included.
    virtual TTCPSocket& GetSocket() = 0;
  };
  virtual ~THTTPTransport() = default;
  // Before the first request; nullptr drops the client (the layer has answered or logged why).
  virtual std::unique_ptr<TLink> Open(TTCPSocket& iClient, const std::string& iPeer, const THTTPLimits& iLimits) = 0;
};

// Threads: the constructor, Start, Stop and the destructor on the owner's thread; the accept
// loop on "HTTPServer <name>"; each client connection on its own "HTTPRead <address>" thread,
// where the handler runs.
class THTTPServer {
 public:
  using THandler = std::function<void(THTTPRequest& ioRequest, THTTPResponse& oResponse)>;
  using TLogEvent = std::function<void(TLogLevel iLevel, const std::string& iKey, const std::string& iText)>;

  THTTPServer(std::string iName, const THTTPLimits& iLimits, THandler iHandler, TLogEvent iOnLog);
  ~THTTPServer();
  THTTPServer(const THTTPServer&) = delete;
  THTTPServer& operator=(const THTTPServer&) = delete;

  // Before Start.
  void SetThreadStarter(TTCPServer::TThreadStarter iStarter) { fServer->SetThreadStarter(std::move(iStarter)); }
  void SetTransport(std::shared_ptr<THTTPTransport> iTransport) { fTransport = std::move(iTransport); }
  // Raises ESocketError when it cannot listen.
  void Start(int iPort, const std::string& iBindAddress);
  // Ends every client connection, upgraded links included, and joins their threads.
  void Stop() { fServer->Stop(); }
  int GetPort() const { return fServer->GetPort(); }

 private:
  class TSession;
  // False when the answer could not be written.
  bool WriteResponse(TTCPSocket& iSocket, THTTPResponse& ioResponse, bool iKeepAlive, bool iHead, bool iChunked = true);
  static bool WriteProduced(TTCPSocket& iSocket, THTTPResponse& ioResponse, std::string& ioHead, bool iHead,
                            bool iChunked);
  void Log(TLogLevel iLevel, const std::string& iText) { fOnLog(iLevel, "", iText); }

  THTTPLimits fLimits;
  THandler fHandler;
  TLogEvent fOnLog;
  std::shared_ptr<THTTPTransport> fTransport;
  std::unique_ptr<TTCPServer> fServer;  // last: stopped before the rest dies
};

}  // namespace quintor
