#include "Protocols/Web/RESTAPIConnection.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "Classes/ParameterCache.h"
#include "Classes/Utils.h"
#include "Protocols/Web/MimeTypes.h"

namespace quintor {

namespace {

const bool sRegistered = TConnectionTypeRegistry::RegisterConnectionType(
    TConnectionTypeInfo::Create<TRESTAPIConnection, TRESTAPIConnectionConfigData>());

constexpr const char* kTextPlain = "text/plain; charset=UTF-8";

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

void JSONAnswer(TRESTAPIResponse& oResponse, int iStatus, const IPersistentStorage& iJSON) {
  oResponse.Status = iStatus;
  oResponse.ContentType = "application/json";
  oResponse.Body = iJSON->AsJSon(false, true);
}

// Only what a monitor needs: no configuration beyond type and description, no error texts
// (they may quote a peer's answer).
IPersistentObject ConnectionJSON(const TConnectionStatus& iStatus) {
  auto object = NewPersistentObject();
  object->SetString("id", iStatus.ID)
      .SetString("type", iStatus.Type)
      .SetString("description", iStatus.Description)
      .SetBoolean("enabled", iStatus.Enabled)
      .SetString("state", TEnum<TConnectionState>::ToKey(iStatus.State))
      .SetString("subState", TEnum<TConnectionSubState>::ToKey(iStatus.SubState));
  return object;
}

IPersistentObject ParameterJSON(const TParameterCacheItem& iItem) {
  auto object = NewPersistentObject();
  object->SetString("parameter", iItem.Info.ID).SetString("caption", iItem.Info.Caption);
  const TParameterValue& value = iItem.State.CurrentValue;
  IPersistentStorage json = iItem.State.ValueKnown ? value.ToPersistentStorage() : nullptr;
  object->SetValue("value", json ? json : NewPersistentNull());
  object->SetString("text", iItem.State.ValueKnown ? value.ToString() : std::string());
  object->SetString("type", TEnum<TParameterValueType>::ToKey(
                                iItem.State.ValueKnown ? value.ValueType : iItem.Info.ValueDefinition.ValueType));
  object->SetBoolean("known", iItem.State.ValueKnown);
  object->SetString("updated", DateTimeToISO8601(true, true, iItem.State.StateUpdated));
  return object;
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

// Whether iHost (lower case, an IPv6 address in brackets) names this machine: a loopback name
// or address, its host name, or an address of one of its interfaces (read afresh: addresses
// come and go with the network).
bool NamesThisMachine(const std::string& iHost) {
  if (iHost == "localhost" || iHost == "localhost.localdomain" || iHost == "ip6-localhost" || iHost == "ip6-loopback")
    return true;
  bool bracketed = iHost.size() > 2 && iHost.front() == '[' && iHost.back() == ']';
  std::string literal = bracketed ? iHost.substr(1, iHost.size() - 2) : iHost;
  in_addr v4{};
  in6_addr v6{};
  bool isV4 = !bracketed && inet_pton(AF_INET, literal.c_str(), &v4) == 1;
  bool isV6 = bracketed && inet_pton(AF_INET6, literal.c_str(), &v6) == 1;
  if (isV4 && (ntohl(v4.s_addr) >> 24) == 127) return true;
  if (isV6 && (IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127))) return true;
  if (!isV4 && !isV6) {
    if (bracketed) return false;
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return false;
    std::string own = LowerCaseAscii(name);
    std::string shortName = own.substr(0, own.find('.'));
    return !own.empty() && (iHost == own || iHost == shortName || iHost == shortName + ".local");
  }
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return false;
  bool found = false;
  for (const ifaddrs* entry = interfaces; entry && !found; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    if (isV4 && entry->ifa_addr->sa_family == AF_INET)
      found = std::memcmp(&reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, &v4, sizeof v4) == 0;
    else if (isV6 && entry->ifa_addr->sa_family == AF_INET6)
      found = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, &v6, sizeof v6) == 0;
  }
  freeifaddrs(interfaces);
  return found;
}

}  // namespace

void UpgradeRequestToWebSocket(TSimpleWSServer& iServer, THTTPRequest& ioRequest, THTTPResponse& oResponse,
                               const std::function<void(const std::string&, const std::string&)>& iLogLimited) {
  TSimpleWSSocket socket(ioRequest.SocketHandle, std::move(ioRequest.AlreadyRead));
  TSimpleWSRefusal refusal;
  if (iServer.Upgrade(ioRequest.WebSocketVersion, ioRequest.WebSocketKey, socket, refusal, ioRequest.CountApart)) {
    oResponse.LinkRan = true;
    return;
  }
  // Links held up to the bound are a peer's doing: one line a second per address.
  if (refusal.Status == 503)
    iLogLimited("links " + socket.PeerIP(), Format("WebSocket link from %s refused: %s", ioRequest.Peer, refusal.Body));
  oResponse.Status = refusal.Status;
  oResponse.Reason = refusal.Reason;
  oResponse.Body = refusal.Body;
  oResponse.Headers = refusal.Headers;
}

bool IsHostAllowed(const TRESTAPIRequest& iRequest, const std::vector<std::string>& iAllowedHosts) {
  if (!iRequest.HasOrigin) return true;
  TOriginParts host;
  if (!SplitAuthority(iRequest.Host, 0, host)) return false;
  if (NamesThisMachine(host.Host)) return true;
  for (const auto& allowed : iAllowedHosts) {
    TOriginParts entry;
    // An entry without a port admits the name on any port.
    if (SplitAuthority(allowed, 0, entry) && entry.Host == host.Host && (entry.Port == 0 || entry.Port == host.Port))
      return true;
  }
  return false;
}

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
  THTTPRequestParser parser(iLimits.HTTP());
  if (parser.Feed(iBytes) == THTTPRequestParser::psNeedMore) parser.FeedEnd();
  if (parser.GetState() != THTTPRequestParser::psDone) return false;
  parser.TakeRequest(oRequest);
  return true;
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
      F::StringList("AllowedHosts", &Self::AllowedHosts),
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
    // A client can break the protocol as often as it reconnects: one line a second per address.
    if (!reason.empty())
      LogLimited(llWarning, "WebSocket " + iConnection.IP(),
                 Format("WebSocket client %s:%d disconnected: %s", iConnection.IP(), iConnection.Port(), reason));
  };
  fMessageReceiver->SubscribeData<TParameterStateChangeMessage>(
      [this](TSimpleMQReceiver&, const TParameterStateChangeMessage& iMessage) {
        HandleParameterStateChange(iMessage);
      });
  AddGauge("quintor_websocket_clients", [this] { return static_cast<double>(fWebSocketServer->GetConnectionCount()); });
  // Each closes every client socket and joins the client threads. HTTP goes first: its client
  // threads hand upgraded links to the WebSocket server.
  AddStopStep("WebSocket server", [this] { fWebSocketServer.reset(); });
  AddStopStep("HTTP server", [this] { fHTTPServer.reset(); });
}

TRESTAPIConnection::~TRESTAPIConnection() = default;

void TRESTAPIConnection::DoStart() {
  TBaseConnection::DoStart();
  CheckPort(fConfig.Port, 0);  // 0: the system picks a free port
  fWebSocketServer->SetLimits(fLimits.WebSocket);
  fHTTPServer = std::make_unique<THTTPServer>(
      fConnectionID, fLimits.HTTP(),
      [this](THTTPRequest& ioRequest, THTTPResponse& oResponse) { HandleRequest(ioRequest, oResponse); },
      [this](TLogLevel iLevel, const std::string& iKey, const std::string& iText) {
        if (iKey.empty())
          Log(iLevel, iText);
        else
          LogLimited(iLevel, iKey, iText);
      });
  if (fThreadStarter) fHTTPServer->SetThreadStarter(fThreadStarter);
  try {
    fHTTPServer->Start(fConfig.Port, fConfig.BindIP);
  } catch (const std::exception& e) {
    throw EConnectionError(Format("Cannot listen on port %d: %s", fConfig.Port, e.what()));
  }
}

int TRESTAPIConnection::GetListeningPort() const { return fHTTPServer ? fHTTPServer->GetPort() : 0; }

void TRESTAPIConnection::HandleRequest(TRESTAPIRequest& ioRequest, TRESTAPIResponse& oResponse) {
  if (!CheckHost(ioRequest, oResponse)) return;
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
  // HEAD is answered as GET is; the server leaves out the body.
  if (ioRequest.Method == "GET" || ioRequest.Method == "HEAD") {
    if (path == "/ws") {
      if (!CheckOrigin(ioRequest, oResponse)) return;
      if (ioRequest.Method == "GET" && ioRequest.UpgradeWebSocket) return UpgradeToWebSocket(ioRequest, oResponse);
      oResponse.Status = 400;
      oResponse.Body = "WebSocket upgrade expected";
      return;
    }
    static constexpr std::string_view kParameters = "/parameters/";
    // "/parameters/<connection>/<path>": the connection ID is never empty, the path may be.
    if (path.size() > kParameters.size() && path.compare(0, kParameters.size(), kParameters) == 0) {
      auto slash = path.find('/', kParameters.size() + 1);
      if (slash != std::string::npos)
        return ReadValue(ioRequest, path.substr(kParameters.size(), slash - kParameters.size()), path.substr(slash + 1),
                         oResponse);
    }
    if (ServeStatus(path, oResponse)) return;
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
  RefuseBrowserRequest(iRequest, oResponse, "origin", iRequest.Origin, "Origin not allowed", "is not allowed");
  return false;
}

// A browser sends what a page asks under the name the page came from. A name its owner makes
// resolve to this machine (DNS rebinding) turns the page into one of our own, Origin and Host
// alike: a browser's request must name this machine, or a name configured for it.
bool TRESTAPIConnection::CheckHost(const TRESTAPIRequest& iRequest, TRESTAPIResponse& oResponse) {
  if (IsHostAllowed(iRequest, fConfig.AllowedHosts)) return true;
  RefuseBrowserRequest(iRequest, oResponse, "host", iRequest.Host, "Host not allowed", "does not name this machine");
  return false;
}

// A 403 with a line that names what was refused; the peer chooses the header, so it is cut and
// shown printable, and the line comes once a second per address at most.
void TRESTAPIConnection::RefuseBrowserRequest(const TRESTAPIRequest& iRequest, TRESTAPIResponse& oResponse,
                                              const std::string& iWhat, const std::string& iValue,
                                              const std::string& iBody, const std::string& iVerdict) {
  oResponse.Status = 403;
  oResponse.Reason = "Forbidden";
  oResponse.Body = iBody;
  std::string shown = iValue.substr(0, 200);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  LogLimited(llWarning, iWhat + " " + iRequest.Peer.substr(0, iRequest.Peer.rfind(':')),
             Format("Request %s %s from %s refused: %s \"%s\" %s", iRequest.Method, iRequest.Path, iRequest.Peer, iWhat,
                    shown, iVerdict));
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

bool TRESTAPIConnection::ServeStatus(const std::string& iPath, TRESTAPIResponse& oResponse) {
  static constexpr std::string_view kConnections = "/connections/", kParameters = "/parameters";
  TGatewayStatus* status = fContext.Status;
  if (iPath == "/health") {
    auto object = NewPersistentObject();
    bool running = status && status->IsRunning();
    object->SetString("status", running ? "running" : "not running");
    // A standby is healthy: it is ready to take over.
    if (int role = status ? status->RedundancyRole.load() : -1; role >= 0)
      object->SetString("role", role == 1 ? "active" : "standby");
    auto connections = NewPersistentObject();
    if (status)
      for (const auto& connection : status->GetConnections()) {
        auto entry = NewPersistentObject();
        entry->SetString("state", TEnum<TConnectionState>::ToKey(connection.State))
            .SetString("subState", TEnum<TConnectionSubState>::ToKey(connection.SubState));
        connections->SetValue(connection.ID, entry);
      }
    object->SetValue("connections", connections);
    JSONAnswer(oResponse, running ? 200 : 503, object);
    return true;
  }
  if (iPath == "/metrics") {
    if (!status) return false;
    oResponse.Status = 200;
    oResponse.ContentType = "text/plain; version=0.0.4; charset=utf-8";
    oResponse.Body = status->MetricsText();
    return true;
  }
  if (iPath == "/connections") {
    auto list = NewPersistentArray();
    if (status)
      for (const auto& connection : status->GetConnections()) list->Add(ConnectionJSON(connection));
    JSONAnswer(oResponse, 200, list);
    return true;
  }
  // "/connections/<connection>/parameters": the ID is the text between, which holds no "/".
  if (iPath.size() <= kConnections.size() + kParameters.size() || iPath.compare(0, kConnections.size(), kConnections) ||
      iPath.compare(iPath.size() - kParameters.size(), kParameters.size(), kParameters))
    return false;
  std::string id = iPath.substr(kConnections.size(), iPath.size() - kConnections.size() - kParameters.size());
  TConnectionStatus connection;
  if (id.find('/') != std::string::npos || !status || !status->TryGetConnection(id, connection) ||
      !fContext.ParameterCache) {
    NotFound(oResponse);
    return true;
  }
  // A connection may have 100,000 parameters (12 MB of JSON): the answer is made a page at a
  // time as the client takes it, so a client that does not read holds one page.
  oResponse.Status = 200;
  oResponse.ContentType = "application/json";
  struct TListing {
    TParameterCache* Cache;
    std::string Connection;
    bool Started = false;
    bool Empty = true;
    std::string Last;  // ID of the last item sent
  };
  oResponse.BodyProducer = [listing =
                                TListing{fContext.ParameterCache, id, false, true, {}}](std::string& oPart) mutable {
    static constexpr size_t kPageItems = 2000;
    auto page = listing.Cache->GetParameterCachePage(listing.Connection, !listing.Started, listing.Last, kPageItems);
    if (!listing.Started) oPart += '[';
    listing.Started = true;
    for (const auto& item : page) {
      if (!listing.Empty) oPart += ',';
      listing.Empty = false;
      oPart += ParameterJSON(item)->AsJSon(false, true);
    }
    if (!page.empty()) listing.Last = page.back().Info.ID;
    if (page.size() == kPageItems) return true;
    oPart += ']';
    return false;
  };
  return true;
}

void TRESTAPIConnection::ServeFile(const TRESTAPIRequest& iRequest, TRESTAPIResponse& oResponse) {
  std::string file = ResolveStaticFile(fConfig.DocumentRoot, iRequest.Path);
  if (file.empty()) return NotFound(oResponse);
  oResponse.Status = 200;
  oResponse.FileName = file;
  oResponse.ContentType = TMimeTypes::System().ForFileName(file) + "; charset=UTF-8";
}

void TRESTAPIConnection::UpgradeToWebSocket(TRESTAPIRequest& ioRequest, TRESTAPIResponse& oResponse) {
  UpgradeRequestToWebSocket(
      *fWebSocketServer, ioRequest, oResponse,
      [this](const std::string& iKey, const std::string& iText) { LogLimited(llWarning, iKey, iText); });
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
    case ptNull: newValue = TParameterValue(std::string()); break;
    case ptNumber: newValue = TParameterValue(static_cast<const TPersistentNumber&>(*value).GetValue()); break;
    case ptString: newValue = TParameterValue(static_cast<const TPersistentString&>(*value).GetValue()); break;
    case ptBoolean: newValue = TParameterValue(static_cast<const TPersistentBoolean&>(*value).GetValue()); break;
    default: newValue = TParameterValue(value->AsJSon(false, false)); break;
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
  // A client that falls behind gets the newest value of each parameter, not every one.
  fWebSocketServer->BroadcastState(path, TSimpleWSPacket::Text(object->AsJSon(false, true)));
}

}  // namespace quintor
