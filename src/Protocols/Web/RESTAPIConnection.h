#pragma once

// Opens the parameters of every connection to web clients: an HTTP server that reads values
// from the parameter cache, sets them through the bus, serves static files, and upgrades
// "/ws" to a WebSocket over which every state change is pushed and set requests arrive.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Classes/BaseConnection.h"
#include "Classes/RegularExpression.h"
#include "Protocols/Web/HTTPServer.h"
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
  // Names (host or host:port) besides this machine's own under which browsers reach it, for
  // example a proxy's or an alias in the studio's DNS.
  std::vector<std::string> AllowedHosts;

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
  // The first request, and each request once begun, must be complete within this time.
  int RequestTimeoutMs = 5000;
  int MaxClients = 1000;
  // The share of MaxClients one remote address may hold; 0: no share.
  int MaxClientsPerAddress = 250;
  // After a failed accept (out of descriptors, memory) the server waits this long before the next.
  int AcceptBackoffMs = 100;
  TSimpleWSLimits WebSocket;

  // The HTTP server's share; an answer waits for the client as long as a WebSocket write.
  THTTPLimits HTTP() const {
    THTTPLimits limits;
    limits.MaxHeaderBytes = MaxHeaderBytes;
    limits.MaxBodyBytes = MaxBodyBytes;
    limits.IdleTimeoutMs = IdleTimeoutMs;
    limits.RequestTimeoutMs = RequestTimeoutMs;
    limits.WriteTimeoutMs = WebSocket.WriteTimeoutMs;
    limits.MaxClients = MaxClients;
    limits.MaxClientsPerAddress = MaxClientsPerAddress;
    limits.AcceptBackoffMs = AcceptBackoffMs;
    return limits;
  }
};

using TRESTAPIRequest = THTTPRequest;
using TRESTAPIResponse = THTTPResponse;

// One request read from bytes the way the server reads it from a client's socket (head and
// body, within the limits); false when they hold no complete, valid request. For the fuzz target.
bool ParseHTTPRequest(std::string_view iBytes, const TRESTAPILimits& iLimits, TRESTAPIRequest& oRequest);

// Whether a page of the request's Origin may set parameters: always without an Origin (no
// browser involved); with one, when it names this server as the request's Host does (scheme,
// host and port) or matches an entry of iAllowed.
bool IsOriginAllowed(const TRESTAPIRequest& iRequest, const std::vector<std::string>& iAllowed);
// Whether a browser's request (one with an Origin) names this machine in its Host header (a
// loopback name or address, the host name, an interface's address) or a name of
// iAllowedHosts; always without an Origin.
bool IsHostAllowed(const TRESTAPIRequest& iRequest, const std::vector<std::string>& iAllowedHosts);
// Hands the request's socket to iServer as a WebSocket link; a refusal becomes the answer, and
// one for a bound that links hold up goes to iLogLimited (a key per address, the line).
void UpgradeRequestToWebSocket(TSimpleWSServer& iServer, THTTPRequest& ioRequest, THTTPResponse& oResponse,
                               const std::function<void(const std::string&, const std::string&)>& iLogLimited);

// Threads: constructor, DoStart and destructor on the engine's thread; the request handlers
// and whole WebSocket read loops on the HTTP server's client threads ("HTTPRead <address>");
// HandleParameterStateChange on the connection's bus receiver thread.
class TRESTAPIConnection : public TTypedConnection<TBaseConnection, TRESTAPIConnectionConfigData> {
 public:
  TRESTAPIConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TRESTAPIConnection() override;

  // Starts a thread of one client connection; raises std::system_error when the system has no
  // thread to give.
  using TThreadStarter = TTCPServer::TThreadStarter;

  // Before Start.
  void SetLimits(const TRESTAPILimits& iLimits) { fLimits = iLimits; }
  void SetThreadStarter(TThreadStarter iStarter) { fThreadStarter = std::move(iStarter); }
  // The port the server listens on: the configured one, or the one the system chose for 0.
  int GetListeningPort() const;
  size_t GetWebSocketClientCount() const { return fWebSocketServer->GetConnectionCount(); }

  // One request from the HTTP layer; public so the layer needs no friendship.
  void HandleRequest(TRESTAPIRequest& ioRequest, TRESTAPIResponse& oResponse);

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
  // What the gateway tells about itself: "/health", "/metrics", "/connections" and
  // "/connections/<connection>/parameters"; false for any other path.
  bool ServeStatus(const std::string& iPath, TRESTAPIResponse& oResponse);
  void UpgradeToWebSocket(TRESTAPIRequest& ioRequest, TRESTAPIResponse& oResponse);
  void HandleWebSocketText(const std::string& iText);
  void HandleParameterStateChange(const TParameterStateChangeMessage& iMessage);
  bool IsPushed(const std::string& iPath) const;

  bool CheckOrigin(const TRESTAPIRequest& iRequest, TRESTAPIResponse& oResponse);
  bool CheckHost(const TRESTAPIRequest& iRequest, TRESTAPIResponse& oResponse);
  void RefuseBrowserRequest(const TRESTAPIRequest& iRequest, TRESTAPIResponse& oResponse, const std::string& iWhat,
                            const std::string& iValue, const std::string& iBody, const std::string& iVerdict);

  TRESTAPIConnectionConfigData fConfig;
  TRESTAPILimits fLimits;
  TThreadStarter fThreadStarter;
  std::vector<IRegularExpression> fFilters;
  std::unique_ptr<TSimpleWSServer> fWebSocketServer;
  std::unique_ptr<THTTPServer> fHTTPServer;  // after the WebSocket server: stopped first
};

}  // namespace quintor
