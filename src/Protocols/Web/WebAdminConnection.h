#pragma once

// The web administration: users log in with a name and a password (or scripts send a bearer
// token) and configure the gateway through a JSON API under /api/v1, which runs the same engine
// operations with the same checks as the desktop, on the engine's own thread. Every change is
// recorded in the audit trail beside the daily logs.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "Classes/BaseConnection.h"
#include "Classes/EngineOperations.h"
#include "Protocols/Web/HTTPServer.h"
#include "Protocols/Web/SimpleWSServer.h"
#include "Protocols/Web/WebAdminUsers.h"

namespace quintor {

class TEngine;

class TWebAdminConnectionConfigData
    : public TConnectionConfigDataClass<TWebAdminConnectionConfigData, TBaseConnectionConfigData> {
 public:
  int Port = 17080;
  // Loopback unless the administrator opens it on purpose.
  std::string BindIP = "127.0.0.1";
  // Origins (scheme://host[:port]) besides the server's own whose pages may make changes.
  std::vector<std::string> AllowedOrigins;
  // Names the page may be reached by besides addresses and "localhost"; any other Host is
  // refused, so a DNS name rebound to this machine reaches nothing.
  std::vector<std::string> AllowedHosts;
  int IdleTimeoutMinutes = 30;
  int SessionHours = 12;
  // The cookie only over HTTPS: for a gateway behind a proxy that ends TLS.
  bool SecureCookie = false;
  // Both set: the port speaks HTTPS and WSS only, and the cookie is Secure (PEM files; the
  // certificate file may hold the chain after the server's certificate).
  std::string TLSCertificateFile;
  std::string TLSKeyFile;
  // The page's files; empty: the page installed with the program.
  std::string DocumentRoot;

  static const TConnectionClassAttributes& Attributes();
  static const TConnectionConfigFields& ConfigFields();
};

// What one client may try before it is made to wait.
struct TWebAdminLoginLimits {
  int FailuresPerUser = 5;
  int FailuresPerAddress = 20;
  std::chrono::seconds Window{15 * 60};
  size_t MaxTracked = 10000;  // names and addresses remembered at once
  size_t MaxSessions = 1000;
};

// Threads: constructor, DoStart and destructor on the engine's thread; requests on the HTTP
// server's client threads; the log collector on the connection's receiver thread.
class TWebAdminConnection : public TTypedConnection<TBaseConnection, TWebAdminConnectionConfigData> {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  TWebAdminConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TWebAdminConnection() override;

  // Before Start (tests).
  void SetClock(TClock iClock) { fClock = std::move(iClock); }
  void SetLoginLimits(const TWebAdminLoginLimits& iLimits) { fLoginLimits = iLimits; }
  void SetPasswordHashCost(TPasswordHashCost iCost) { fHashCost = iCost; }
  int GetListeningPort() const { return fHTTPServer ? fHTTPServer->GetPort() : 0; }

  void HandleRequest(THTTPRequest& ioRequest, THTTPResponse& oResponse);

 protected:
  void DoStart() override;

 private:
  struct TCaller {
    std::string Name;  // user name, or "token:" + label
    TWebAdminRole Role = warViewer;
    bool ByCookie = false;
    std::string SessionKey;
    std::string CSRFToken;
    std::string Address;
    std::string LinkKey;  // what ends its WebSocket links: the session's key or "token:" + ID
  };
  struct TSession {
    std::string User;
    std::string CSRFToken;
    std::chrono::steady_clock::time_point Created, LastUsed;
  };
  struct TFailures {
    std::deque<std::chrono::steady_clock::time_point> Times;
  };
  struct TLogLine {
    uint64_t Sequence;
    TLogMessage Message;
  };

  void HandleAPI(THTTPRequest& ioRequest, THTTPResponse& oResponse, const std::vector<std::string>& iPath);
  void ServePage(const THTTPRequest& iRequest, THTTPResponse& oResponse);
  // "/api/v1/ws": parameter values and connection states pushed as they change.
  void UpgradeToWebSocket(const TCaller& iCaller, THTTPRequest& ioRequest, THTTPResponse& oResponse);
  void Push(const nlohmann::json& iMessage);
  // Closes the WebSocket links opened with a key iEnded accepts: the session or token that
  // authenticated them has ended.
  void EndLinks(const std::function<bool(const std::string& iKey)>& iEnded);
  // Links of sessions that timed out meanwhile (nobody presents their cookie any more).
  void EndExpiredLinks();
  bool HostAllowed(const THTTPRequest& iRequest) const;
  bool Authenticate(const THTTPRequest& iRequest, TCaller& oCaller);
  // Unsafe methods: the Origin of a page and, for a cookie, the session's token.
  bool CheckChangeAllowed(const THTTPRequest& iRequest, const TCaller& iCaller, THTTPResponse& oResponse);
  bool Require(const TCaller& iCaller, TWebAdminRole iRole, THTTPResponse& oResponse) const;

  void Login(const THTTPRequest& iRequest, THTTPResponse& oResponse);
  void Logout(const TCaller& iCaller, THTTPResponse& oResponse);
  void SessionInfo(const THTTPRequest& iRequest, THTTPResponse& oResponse);
  // Seconds until the next attempt is allowed; 0 when it is.
  int64_t LoginWait(const std::string& iUser, const std::string& iAddress);
  void RecordLoginFailure(const std::string& iUser, const std::string& iAddress);

  // Runs iWork on the engine's thread; false (with the answer filled) when it could not run.
  // An exception it raises is answered as a refused request with its message.
  bool RunEngine(THTTPResponse& oResponse, const std::function<void(TEngine&)>& iWork);

  void ListConnections(THTTPResponse& oResponse);
  void ListTypes(THTTPResponse& oResponse);
  void GetConnection(const std::string& iID, THTTPResponse& oResponse);
  void AddConnection(const TCaller& iCaller, const nlohmann::json& iBody, THTTPResponse& oResponse);
  void EditConnection(const TCaller& iCaller, const std::string& iID, const nlohmann::json& iBody,
                      THTTPResponse& oResponse);
  void RemoveConnection(const TCaller& iCaller, const std::string& iID, THTTPResponse& oResponse);
  void ConnectionCommand(const TCaller& iCaller, const std::string& iID, const std::string& iCommand,
                         THTTPResponse& oResponse);
  void ListParameters(const std::string& iID, THTTPResponse& oResponse);
  void SetParameter(const TCaller& iCaller, const std::string& iID, const std::string& iParameter,
                    const nlohmann::json& iBody, THTTPResponse& oResponse);
  void GetRules(THTTPResponse& oResponse);
  void SetRules(const TCaller& iCaller, const nlohmann::json& iBody, THTTPResponse& oResponse);
  void GetSettings(THTTPResponse& oResponse);
  void SetSettings(const TCaller& iCaller, const nlohmann::json& iBody, THTTPResponse& oResponse);
  void GetLog(const THTTPRequest& iRequest, THTTPResponse& oResponse);
  static nlohmann::json LogLineJSON(const TLogLine& iLine);
  // The hourly backups of the configuration: the list, what restoring one would change, the
  // restore itself (through the engine's operations, this connection left as it is).
  void ListBackups(THTTPResponse& oResponse);
  void BackupChanges(const std::string& iName, THTTPResponse& oResponse);
  void RestoreBackup(const TCaller& iCaller, const std::string& iName, THTTPResponse& oResponse);
  void GetAudit(const THTTPRequest& iRequest, THTTPResponse& oResponse);
  void Users(const TCaller& iCaller, const THTTPRequest& iRequest, const std::vector<std::string>& iPath,
             const nlohmann::json& iBody, THTTPResponse& oResponse);
  void Tokens(const TCaller& iCaller, const THTTPRequest& iRequest, const std::vector<std::string>& iPath,
              const nlohmann::json& iBody, THTTPResponse& oResponse);

  // One line of the audit trail: when, who, from where, what, old and new value.
  void Audit(const TCaller& iCaller, const std::string& iWhat, const std::string& iTarget, const nlohmann::json& iOld,
             const nlohmann::json& iNew);
  std::string AuditFolder() const;

  std::chrono::steady_clock::time_point Now() const { return fClock(); }

  TWebAdminConnectionConfigData fConfig;
  TClock fClock;
  TWebAdminLoginLimits fLoginLimits;
  TPasswordHashCost fHashCost = TPasswordHashCost::Interactive();
  std::string fRootFolder;
  bool fTLS = false;  // the port speaks HTTPS; set before the server starts
  std::unique_ptr<TWebAdminUserStore> fUsers;
  TEngineCallGroup fEngineCalls;

  std::mutex fSessionLock;                              // sessions and login failures
  std::unordered_map<std::string, TSession> fSessions;  // by SHA-256 of the cookie's token
  std::map<std::string, TFailures> fUserFailures, fAddressFailures;
  // When and from where each token was last used since the connection started: kept in memory,
  // since writing the users' file on every scripted request would wear it for a hint.
  struct TTokenUse {
    std::string When;  // ISO 8601, UTC
    std::string From;
  };
  std::map<std::string, TTokenUse> fTokenUses;  // by token ID

  std::mutex fLogLock;
  std::deque<TLogLine> fLog;
  uint64_t fLogSequence = 0;

  std::mutex fAuditLock;
  std::string fAuditRetentionDone;      // the day the old audit files were last deleted
  std::atomic<int> fRetentionDays{30};  // the log's retention, as the engine last told it

  std::mutex fLinkLock;
  // An open link: the key that ends it, and the connections whose values it asked for (a page
  // gets what it shows; a link that never asked gets every value, as scripts expect).
  struct TLink {
    std::string Key;
    bool AllValues = true;
    std::set<std::string> Connections;
    std::optional<TLogLevel> LogLevel;  // new log lines from this level up; none without
  };
  static constexpr size_t kMaxSubscribed = 64;
  // A text from a link: {"subscribe": ["ID", ...]} or {"subscribe": null} for every value,
  // "log" with the least level of the new log lines it wants (null: none); what a message
  // leaves out stays as it was, a message with something else in these is passed over.
  void Subscribe(TSimpleWSConnection& iLink, const std::string& iText);
  std::map<TSimpleWSConnection*, TLink> fLinks;          // open links
  std::chrono::steady_clock::time_point fLastLinkSweep;  // receiver thread

  std::unique_ptr<TSimpleWSServer> fWebSocketServer;
  std::unique_ptr<THTTPServer> fHTTPServer;  // after the WebSocket server: stopped first
};

}  // namespace quintor
