#pragma once

// Opens the parameters of every connection to web clients: an HTTP server that reads values
// from the parameter cache, sets them through the bus, serves static files, and upgrades
// "/ws" to a WebSocket over which every state change is pushed and set requests arrive.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Classes/BaseConnection.h"
#include "Classes/RegularExpression.h"
#include "Protocols/Web/SimpleWSServer.h"

namespace quintor {

class TRESTAPIConnectionConfigData
    : public TConnectionConfigDataClass<TRESTAPIConnectionConfigData, TBaseConnectionConfigData> {
 public:
  int Port = 17011;
  std::string BindIP;  // empty: every local interface
  std::string DocumentRoot;
  std::string AuthUser;
  std::string AuthPassword;
  std::string AuthToken;
  std::vector<std::string> WebSocketParameters;
  // Origins (scheme://host[:port]) besides the server's own whose pages may set parameters.
  std::vector<std::string> AllowedOrigins;

  static const TConnectionClassAttributes& Attributes();
  // A missing "Port" or "BindIP" keeps the member as it is.
  static const TConnectionConfigFields& ConfigFields();
};

// What a peer can make the HTTP server hold or wait for.
struct TRESTAPILimits {
  size_t MaxHeaderBytes = 16 * 1024;
  size_t MaxBodyBytes = 1024 * 1024;
  // A client connection must deliver each complete request within this time after the last
  // answer (or after connecting); otherwise it is closed.
  int IdleTimeoutMs = 60000;
  int MaxClients = 1000;
  // After a failed accept (out of descriptors, memory) the server waits this long before the next.
  int AcceptBackoffMs = 100;
  TSimpleWSLimits WebSocket;
};

// One HTTP request as the handlers see it; the HTTP layer fills it.
struct TRESTAPIRequest {
  std::string Method;
  std::string Path;   // decoded, without the query
  std::string Query;  // raw, without "?"
  std::string Accept;
  std::string Authorization;
  std::string ContentType;
  std::string Body;
  std::string WebSocketVersion;
  std::string WebSocketKey;
  std::string Host;
  bool HasOrigin = false;  // a browser sent the request on behalf of a page
  std::string Origin;
  std::string Peer;  // address:port of the client, for log lines
  // The client's socket and what was read past the request, for the WebSocket upgrade.
  int SocketHandle = -1;
  std::string AlreadyRead;
};

struct TRESTAPIResponse {
  unsigned Status = 200;
  std::string Reason;  // empty: the standard one
  std::string ContentType;
  std::string Body;
  std::string FileName;  // a file to send as the body instead of Body
  std::vector<std::pair<std::string, std::string>> Headers;
  bool LinkRan = false;  // the socket carried a WebSocket link; nothing more may be sent on it
};

class TRESTAPIHTTPServer;

// One request read from bytes the way the server reads it from a client's socket (head and
// body, within the limits); false when they hold no complete, valid request. For the fuzz target.
bool ParseHTTPRequest(std::string_view iBytes, const TRESTAPILimits& iLimits, TRESTAPIRequest& oRequest);

// Whether a page of the request's Origin may set parameters: always without an Origin (no
// browser involved); with one, when it names this server as the request's Host does (scheme,
// host and port) or matches an entry of iAllowed.
bool IsOriginAllowed(const TRESTAPIRequest& iRequest, const std::vector<std::string>& iAllowed);

// Threads: constructor, DoStart and destructor on the engine's thread; the request handlers
// and whole WebSocket read loops on the HTTP server's client threads ("HTTPClient");
// HandleParameterStateChange on the connection's bus receiver thread.
class TRESTAPIConnection : public TTypedConnection<TBaseConnection, TRESTAPIConnectionConfigData> {
 public:
  TRESTAPIConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TRESTAPIConnection() override;

  // Starts the thread of one client connection; raises std::system_error when the system has
  // no thread to give.
  using TThreadStarter = std::function<std::thread(std::function<void()>)>;

  // Before Start.
  void SetLimits(const TRESTAPILimits& iLimits) { fLimits = iLimits; }
  void SetThreadStarter(TThreadStarter iStarter) { fThreadStarter = std::move(iStarter); }
  // The port the server listens on: the configured one, or the one the system chose for 0.
  int GetListeningPort() const;
  size_t GetWebSocketClientCount() const { return fWebSocketServer->GetConnectionCount(); }

  // One request from the HTTP layer; public so the layer needs no friendship.
  void HandleRequest(TRESTAPIRequest& ioRequest, TRESTAPIResponse& oResponse);
  const TThreadStarter& GetThreadStarter() const { return fThreadStarter; }

 protected:
  void DoStart() override;

 private:
  void HandleCommandGet(TRESTAPIRequest& ioRequest, TRESTAPIResponse& oResponse);
  void HandleCommandOther(const TRESTAPIRequest& iRequest, TRESTAPIResponse& oResponse);
  bool CheckAuthentication(const TRESTAPIRequest& iRequest, TRESTAPIResponse& oResponse) const;
  void ReadValue(const TRESTAPIRequest& iRequest, const std::string& iConnection, const std::string& iParameter,
                 TRESTAPIResponse& oResponse);
  void SetValue(const TRESTAPIRequest& iRequest, TRESTAPIResponse& oResponse);
  void ServeFile(const TRESTAPIRequest& iRequest, TRESTAPIResponse& oResponse);
  void UpgradeToWebSocket(TRESTAPIRequest& ioRequest, TRESTAPIResponse& oResponse);
  void HandleWebSocketText(const std::string& iText);
  void HandleParameterStateChange(const TParameterStateChangeMessage& iMessage);
  bool IsPushed(const std::string& iPath) const;

  bool CheckOrigin(const TRESTAPIRequest& iRequest, TRESTAPIResponse& oResponse);

  TRESTAPIConnectionConfigData fConfig;
  TRESTAPILimits fLimits;
  TThreadStarter fThreadStarter;
  std::vector<IRegularExpression> fFilters;
  std::unique_ptr<TSimpleWSServer> fWebSocketServer;
  std::unique_ptr<TRESTAPIHTTPServer> fHTTPServer;  // after the WebSocket server: stopped first
};

}  // namespace quintor
