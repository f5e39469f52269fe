/*
 * Serves a JSON API under /api/v1, a WebSocket and the page's files, through which a running
 * engine is administered. HandleRequest checks the host name and passes API paths to HandleAPI,
 * which authenticates by bearer token or session cookie, checks origin, CSRF token and role, and
 * calls one handler. Work on connections, rules and settings goes through RunEngine, which queues
 * it for the engine's thread and waits; changes are then written to the audit trail. Messages from
 * the engine reach the open links by the constructor's subscriptions. Sessions, links, log lines
 * and the audit file are each guarded by their own lock.
 */
#include "Protocols/Web/WebAdminConnection.h"

#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "Classes/ConverterRule.h"
#include "Classes/DateTime.h"
#include "Classes/Engine.h"
#include "Classes/EngineLua.h"
#include "Classes/LogWriter.h"
#include "Classes/ParameterCache.h"
#include "Classes/Utils.h"
#include "Protocols/Web/MimeTypes.h"
#include "Protocols/Web/RESTAPIConnection.h"
#include "Protocols/Web/TLSTransport.h"

namespace quintor {

using nlohmann::json;

namespace {

// Evaluated while the program's static objects are set up, which puts the type in the registry
// without a call from elsewhere; ListTypes and CheckedConfig look types up there.
const bool sRegistered = TConnectionTypeRegistry::RegisterConnectionType(
    TConnectionTypeInfo::Create<TWebAdminConnection, TWebAdminConnectionConfigData>());

// The name also stands in the securitySchemes part of kOpenAPI, so the two have to change
// together. After a change browsers still send the old cookie, which Authenticate no longer looks
// for, and their users must log in again.
constexpr const char* kCookieName = "quintor_session";
constexpr std::chrono::milliseconds kEngineWait{10000};
// Both the number of log lines kept in fLog and the largest "limit" GetLog accepts, as there are
// no more lines to return.
constexpr size_t kLogLines = 2000;
// Carries the caller's link key from UpgradeToWebSocket to OnNewConnection, whose parameters have
// no place for it. Being one per thread, it cannot mix up two upgrades that run at the same time
// on different threads.
thread_local std::string tUpgradeKey;

// Declared ahead because the handlers use both texts while the definitions stand at the end.
// Without extern, a const here would be a definition and need its value.
extern const char* const kOpenAPI;
extern const char* const kPlaceholderPage;

// The replace handler puts U+FFFD in place of bytes that are not valid UTF-8; the default handler
// would throw on them and the whole answer would be lost. no-store keeps browsers from caching
// states and CSRF tokens.
void Answer(THTTPResponse& oResponse, unsigned iStatus, const json& iBody) {
  oResponse.Status = iStatus;
  oResponse.ContentType = "application/json";
  oResponse.Body = iBody.dump(-1, ' ', false, json::error_handler_t::replace);
  oResponse.Headers.emplace_back("Cache-Control", "no-store");
}

void Error(THTTPResponse& oResponse, unsigned iStatus, const std::string& iMessage) {
  Answer(oResponse, iStatus, json{{"error", iMessage}});
}

// Cuts a path at its slashes and drops empty parts, so "/api/v1//rules/" gives api, v1 and rules
// just as "/api/v1/rules" does. The scan starts at 1 to skip the leading slash. For "/" the end of
// the text is taken as the next slash, nothing lies between, and the result is empty.
std::vector<std::string> SplitPath(const std::string& iPath) {
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= iPath.size()) {
    size_t slash = iPath.find('/', start);
    if (slash == std::string::npos) slash = iPath.size();
    if (slash > start) parts.push_back(iPath.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Finds the first pair whose decoded name matches; a later pair of the same name is ignored. An
// absent name, "level" without "=" and "level=" all give the empty text, so callers take empty as
// not given. In "after=5&level=Info" the search for "level" passes the first pair and returns
// "Info".
std::string QueryField(const std::string& iQuery, const std::string& iName) {
  std::string_view text = iQuery;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    auto eq = pair.find('=');
    if (DecodeURL(pair.substr(0, eq), true) == iName)
      return eq == std::string_view::npos ? std::string() : DecodeURL(pair.substr(eq + 1), true);
  }
  return {};
}

// Reads a count without raising: text that is empty or holds a non-digit, such as "-1", gives
// iDefault, and more than nine digits give iMax, so std::stoul cannot overflow. The result is
// capped as well: a limit of 5000 with an iMax of 2000 becomes 2000.
size_t QueryCount(const std::string& iQuery, const std::string& iName, size_t iDefault, size_t iMax) {
  const std::string text = QueryField(iQuery, iName);
  size_t value = iDefault;
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    value = text.size() > 9 ? iMax : std::stoul(text);
  return std::min(value, iMax);
}

// Keys fSessions by the digest of the cookie's value, so the map holds nothing that could itself
// be sent as a cookie. The 32 digest bytes become 64 hex digits, and the buffer has one more place
// for the terminating zero that sodium_bin2hex writes.
std::string Sha256Hex(const std::string& iText) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(iText.data()), iText.size());
  char hex[sizeof(digest) * 2 + 1];
  sodium_bin2hex(hex, sizeof(hex), digest, sizeof(digest));
  return hex;
}

// Takes the first cookie whose name matches exactly, capitals included. Cookies are separated by
// "; ", so the spaces before a name are dropped: from "a=1; quintor_session=ab" the second pair
// becomes "quintor_session=ab" and "ab" is returned. A pair without "=" is passed over.
std::string CookieValue(const std::string& iHeader, const std::string& iName) {
  std::string_view text = iHeader;
  while (!text.empty()) {
    auto semicolon = text.find(';');
    std::string_view pair = text.substr(0, semicolon);
    text = semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == iName) return std::string(pair.substr(eq + 1));
  }
  return {};
}

// Drops the port, which differs between connections of one client, so that log keys and failed
// logins are counted by address. The last colon is used since an IPv6 address has colons itself; a
// peer without a colon is returned whole.
std::string AddressOf(const std::string& iPeer) { return iPeer.substr(0, iPeer.rfind(':')); }

// Passwords, tokens and other secrets are written, never read back.
bool IsSecretKey(const std::string& iKey) {
  // The words may stand anywhere in the name and in any case, so "BrokerPassword" and "APIToken"
  // both match. The name alone decides: a new field with a secret text needs one of the three
  // words in its key to be masked here and marked in FieldJSON.
  std::string key = LowerCaseAscii(iKey);
  return key.find("password") != std::string::npos || key.find("token") != std::string::npos ||
         key.find("secret") != std::string::npos;
}

// Takes the secret strings out of ioConfig (through nested objects); oSet tells per path
// whether one is set.
void MaskSecrets(json& ioConfig, const std::string& iPrefix, json& oSet) {
  if (!ioConfig.is_object()) return;
  for (auto it = ioConfig.begin(); it != ioConfig.end();) {
    if (it->is_object()) {
      // The prefix keeps the secrets of nested objects apart: {"Broker": {"Password": "x"}} leaves
      // {"Broker": {}} in the configuration and puts "Broker/Password": true into oSet.
      MaskSecrets(*it, iPrefix + it.key() + "/", oSet);
      ++it;
    } else if (IsSecretKey(it.key()) && it->is_string()) {
      oSet[iPrefix + it.key()] = !it->get<std::string>().empty();
      // erase returns the iterator after the removed entry, so this branch must not advance it
      // again.
      it = ioConfig.erase(it);
    } else {
      ++it;
    }
  }
}

// Lists the paths of secrets that are new or differ, without their values, for the audit trail,
// where masked configurations look the same before and after a password change. It walks the keys
// of iNew, so a secret that only iOld has is not listed; without an old object each secret text in
// iNew counts as changed.
void ChangedSecrets(const json& iOld, const json& iNew, const std::string& iPrefix, json& oChanged) {
  if (!iNew.is_object()) return;
  for (auto it = iNew.begin(); it != iNew.end(); ++it) {
    const json* old = iOld.is_object() && iOld.contains(it.key()) ? &iOld.at(it.key()) : nullptr;
    if (it->is_object())
      ChangedSecrets(old ? *old : json(), *it, iPrefix + it.key() + "/", oChanged);
    else if (IsSecretKey(it.key()) && it->is_string() && (!old || *old != *it))
      oChanged.push_back(iPrefix + it.key());
  }
}

// Takes its argument by value, so the secrets are cut from a copy and the caller's configuration
// stays complete for comparing. "secrets" tells a page whether a password is set, which the
// missing field no longer shows.
json Masked(json iConfig) {
  json set = json::object();
  MaskSecrets(iConfig, "", set);
  return json{{"config", iConfig}, {"secrets", set}};
}

json ToJSON(const IPersistentStorage& iStorage) {
  return iStorage ? json::parse(iStorage->AsJSon(false, false)) : json();
}

// Goes by way of text because the engine's objects come from their own JSON parser. Refusing
// anything but an object gives the client a clear message: the exception ends in HandleRequest, or
// in RunEngine when raised inside an engine call, and becomes a 400.
IPersistentObject ToObject(const json& iJSON) {
  if (!iJSON.is_object()) throw EWebAdminUsers("An object was expected");
  return ParsePersistentJSON(iJSON.dump())->AsObject();
}

json ConfigValueJSON(const TConfigValue& iValue) {
  return std::visit([](const auto& value) { return json(value); }, iValue);
}

// Describes one field so that a page can build its input without knowing the connection type.
// Limits are sent for integers and choices for enumerations; an object field lists its children,
// described by this same function at each level.
json FieldJSON(const TConfigField<TBaseConnectionConfigData>& iField, const TBaseConnectionConfigData& iDefaults) {
  json field{{"key", iField.Key}, {"kind", TEnum<TConfigFieldKind>::ToKey(iField.Kind)}};
  if (IsSecretKey(iField.Key)) field["secret"] = true;
  // A secret's default is withheld as its value is, and object and custom fields get no default
  // here. iField.Default may be empty, so it is tested before it is called.
  if (iField.Default && iField.Kind != cfkObject && iField.Kind != cfkCustom && !IsSecretKey(iField.Key))
    field["default"] = ConfigValueJSON(iField.Default(iDefaults));
  if (iField.Kind == cfkInteger) {
    field["min"] = iField.Min;
    field["max"] = iField.Max;
  }
  if (iField.Kind == cfkEnum) {
    field["values"] = iField.EnumKeys;
    field["captions"] = iField.EnumCaptions;
  }
  if (iField.Kind == cfkObject) {
    json children = json::array();
    for (const auto& child : iField.Children) children.push_back(FieldJSON(child, iDefaults));
    field["fields"] = children;
  }
  return field;
}

// While no value is known, "value" is null, "text" is empty and the type comes from the
// parameter's definition. Once one is known, the type is that of the value itself, and "value" and
// "text" show the same value as data and for display.
json ParameterJSON(const TParameterCacheItem& iItem) {
  const TParameterState& state = iItem.State;
  json value;
  if (state.ValueKnown) {
    IPersistentStorage storage = state.CurrentValue.ToPersistentStorage();
    value = ToJSON(storage);
  }
  return json{{"parameter", iItem.Info.ID},
              {"caption", iItem.Info.Caption},
              {"type", TEnum<TParameterValueType>::ToKey(state.ValueKnown ? state.CurrentValue.ValueType
                                                                          : iItem.Info.ValueDefinition.ValueType)},
              {"known", state.ValueKnown},
              {"value", value},
              {"text", state.ValueKnown ? state.CurrentValue.ToString() : std::string()},
              {"writable", iItem.Info.Flags.Contains(tsCanWrite)},
              {"updated", DateTimeToISO8601(true, true, state.StateUpdated)}};
}

// The configuration iConfig gives for a type, read and written back through the type's class so
// that it holds exactly the type's fields; raises with the desktop's texts when it is refused.
IPersistentObject CheckedConfig(const IPersistentObject& iConfig) {
  std::string type = iConfig->FindString("Type", "");
  TConnectionTypeInfo info = TConnectionTypeRegistry::GetConnectionTypeInfo(type);
  std::unique_ptr<TBaseConnectionConfigData> data = info.CreateConfigDataForConfig(iConfig);
  std::string id = data->ID;
  while (!id.empty() && (id.back() == ' ' || id.back() == '\t')) id.pop_back();
  while (!id.empty() && (id.front() == ' ' || id.front() == '\t')) id.erase(0, 1);
  if (id.empty()) throw EWebAdminUsers("ID must not be empty.");
  // A parameter's path is the connection ID, "/" and the parameter ID.
  if (id.find('/') != std::string::npos) throw EWebAdminUsers("ID must not contain \"/\".");
  // The trimmed ID is stored before the range check and the writing back: an ID typed as " A " is
  // kept as "A". Callers read the ID from the result, so they compare this final form with the
  // existing connections and not the text that was typed.
  data->ID = id;
  std::string error = data->FindRangeError();
  if (!error.empty()) throw EWebAdminUsers(error);
  IPersistentObject checked = data->GetConfig();
  checked->SetString("Type", type);
  return checked;
}

json ConnectionJSON(const TConnectionInfo& iInfo, const TConnectionStateInfo& iState) {
  return json{{"id", iInfo.ID},
              {"type", iInfo.ConnectionType},
              {"description", iInfo.Description},
              {"location", iInfo.Location},
              {"group", iInfo.Group},
              {"enabled", iState.IsEnabled},
              {"state", TEnum<TConnectionState>::ToKey(iState.State)},
              {"subState", TEnum<TConnectionSubState>::ToKey(iState.SubState)},
              {"error", iState.ErrorMessage}};
}

// The JSON type decides the type of the parameter value: 1 becomes an integer, 1.0 a
// floating-point number, "1" a text and true a Boolean. Null, an array or an object raises, which
// HandleRequest answers with 400.
TParameterValue ValueFromJSON(const json& iValue) {
  switch (iValue.type()) {
    case json::value_t::boolean: return TParameterValue(iValue.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return TParameterValue(iValue.get<int64_t>());
    case json::value_t::number_float: return TParameterValue(iValue.get<double>());
    case json::value_t::string: return TParameterValue(iValue.get<std::string>());
    default: throw EWebAdminUsers("\"value\" must be a number, a Boolean or a text");
  }
}

// The page built with the program: beside it in the build tree, under share/ when installed.
std::string InstalledPageFolder() {
  // Worked out at the first call and kept for the life of the process, an empty result included,
  // so page files installed later are seen after a restart. A folder counts when it holds
  // index.html, and the one beside the program is tried first.
  static const std::string sFolder = [] {
    std::error_code ec;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::string();
    for (const auto& candidate :
         {program.parent_path() / "webadmin", program.parent_path().parent_path() / "share" / "quintor" / "webadmin"})
      if (std::filesystem::is_regular_file(candidate / "index.html", ec)) return candidate.string();
    return std::string();
  }();
  return sFolder;
}

}  // namespace

// --- TWebAdminConnectionConfigData ---

const TConnectionClassAttributes& TWebAdminConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{
      &TBaseConnectionConfigData::Attributes(), "WebAdmin", "Internal", "Web Administration", {}};
  return sAttributes;
}

const TConnectionConfigFields& TWebAdminConnectionConfigData::ConfigFields() {
  using F = TConnectionConfigField<TWebAdminConnectionConfigData>;
  using Self = TWebAdminConnectionConfigData;
  // The table drives the range check and the form that ListTypes describes, so a new setting needs
  // an entry here besides its member. The limits are 1 to 1440 minutes (a day) for the idle time
  // and 1 to 168 hours (a week) for a session.
  static const TConnectionConfigFields sFields = TBaseConnectionConfigData::ConfigFields().With({
      F::Port("Port", &Self::Port, 17080, 0),
      F::String("BindIP", &Self::BindIP, "127.0.0.1"),
      F::StringList("AllowedOrigins", &Self::AllowedOrigins),
      F::StringList("AllowedHosts", &Self::AllowedHosts),
      F::Integer("IdleTimeoutMinutes", &Self::IdleTimeoutMinutes, 30, 1, 24 * 60, true),
      F::Integer("SessionHours", &Self::SessionHours, 12, 1, 7 * 24, true),
      F::Boolean("SecureCookie", &Self::SecureCookie),
      F::String("TLSCertificateFile", &Self::TLSCertificateFile),
      F::String("TLSKeyFile", &Self::TLSKeyFile),
      F::String("DocumentRoot", &Self::DocumentRoot),
  });
  return sFields;
}

// --- TWebAdminConnection ---

TWebAdminConnection::TWebAdminConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TTypedConnection(iContext, iConfigData),
      fConfig(TypedConfigData()),
      fClock([] { return std::chrono::steady_clock::now(); }) {
  // Operations can be null here: the constructor accepts that, and DoStart refuses to run without
  // it. Backup and audit paths are made by appending to this text, so it has to end with a slash.
  if (fContext.Operations) fRootFolder = fContext.Operations->GetRootFolder();
  fWebSocketServer = std::make_unique<TSimpleWSServer>();
  fMessageReceiver->SubscribeData<TLogMessage>([this](TSimpleMQReceiver&, const TLogMessage& iMessage) {
    uint64_t sequence = 0;
    {
      // Number and line are stored under one lock, so the sequence rises along fLog and GetLog can
      // stop at the first line that is too old. The lock ends before fLinkLock is taken, so the
      // two are not held together.
      std::lock_guard lock(fLogLock);
      sequence = ++fLogSequence;
      fLog.push_back({sequence, iMessage});
      if (fLog.size() > kLogLines) fLog.pop_front();
    }
    if (fWebSocketServer->GetConnectionCount() == 0) return;
    // Made for the first link that wants the line and then shared: ten interested pages cost one
    // serialisation and one encoding, and none at all cost nothing.
    std::shared_ptr<const std::string> frame;
    std::lock_guard lock(fLinkLock);
    for (const auto& [link, info] : fLinks) {
      if (!info.LogLevel || !LogLevelPasses(iMessage.Level, *info.LogLevel)) continue;
      if (!frame) {
        json line = LogLineJSON(TLogLine{sequence, iMessage});
        line["t"] = "log";
        auto packet = TSimpleWSPacket::Text(line.dump(-1, ' ', false, json::error_handler_t::replace));
        frame =
            std::make_shared<const std::string>(TSimpleWSConnection::EncodeFrame(packet.Opcode, packet.Payload, false));
      }
      link->SendFrame(frame);
    }
  });
  // Upgrade runs the link on the request's thread, which tells the key through tUpgradeKey.
  fWebSocketServer->OnNewConnection = [this](TSimpleWSServer&, TSimpleWSConnection& iConnection) {
    // The key is a session's digest, or "token:" and the token's ID; EndLinks uses it to find the
    // links of a login that has ended.
    std::lock_guard lock(fLinkLock);
    fLinks[&iConnection].Key = tUpgradeKey;
  };
  fWebSocketServer->OnTextReceived = [this](TSimpleWSServer&, TSimpleWSConnection& iConnection,
                                            const std::string& iText) { Subscribe(iConnection, iText); };
  fWebSocketServer->OnConnectionClosed = [this](TSimpleWSServer&, TSimpleWSConnection& iConnection) {
    // Takes the pointer out under the lock that the subscriptions and EndLinks hold while they
    // walk fLinks, so they do not reach a link that is gone.
    std::lock_guard lock(fLinkLock);
    fLinks.erase(&iConnection);
  };
  fMessageReceiver->SubscribeData<TParameterStateChangeMessage>([this](TSimpleMQReceiver&,
                                                                       const TParameterStateChangeMessage& iMessage) {
    if (fWebSocketServer->GetConnectionCount() == 0) return;
    // Called before fLinkLock is taken, because it may go on to EndLinks, which takes that lock
    // itself.
    EndExpiredLinks();
    const TParameterState& state = iMessage.State;
    std::shared_ptr<const std::string> frame;
    // Each link's waiting value of a parameter is replaced by a newer one when the link
    // falls behind, so a page that cannot keep up gets the latest values, not a backlog.
    const std::string key = iMessage.Connection + "/" + iMessage.Parameter;
    std::lock_guard lock(fLinkLock);
    for (const auto& [link, info] : fLinks) {
      if (!info.AllValues && !info.Connections.contains(iMessage.Connection)) continue;
      if (!frame) {
        json message{{"t", "value"},
                     {"c", iMessage.Connection},
                     {"p", iMessage.Parameter},
                     {"v", state.ValueKnown ? ToJSON(state.CurrentValue.ToPersistentStorage()) : json()},
                     {"x", state.ValueKnown ? state.CurrentValue.ToString() : std::string()}};
        auto packet = TSimpleWSPacket::Text(message.dump(-1, ' ', false, json::error_handler_t::replace));
        frame =
            std::make_shared<const std::string>(TSimpleWSConnection::EncodeFrame(packet.Opcode, packet.Payload, false));
      }
      link->SendState(key, frame);
    }
  });
  fMessageReceiver->SubscribeData<TConnectionStateMessage>([this](TSimpleMQReceiver&,
                                                                  const TConnectionStateMessage& iMessage) {
    Push(json{{"t", "state"}, {"c", iMessage.Connection}, {"state", TEnum<TConnectionState>::ToKey(iMessage.State)}});
  });
  fMessageReceiver->SubscribeData<TEngineChange>([this](TSimpleMQReceiver&, const TEngineChange& iChange) {
    // A page reads again what another page, the desktop or a script changed.
    static constexpr const char* kWhat[] = {"connectionAdded",   "connectionRemoved", "connectionChanged",
                                            "connectionStarted", "connectionStopped", "rules",
                                            "settings"};
    // kWhat is indexed by the number of the kind, so its texts stand in the order of the
    // enumeration: a kind added there needs its text at the same place here.
    json message{{"t", "changed"}, {"what", kWhat[iChange.Kind]}};
    if (!iChange.ConnectionID.empty()) message["c"] = iChange.ConnectionID;
    Push(message);
  });
  fMessageReceiver->SubscribeData<TConnectionSubStateMessage>(
      [this](TSimpleMQReceiver&, const TConnectionSubStateMessage& iMessage) {
        Push(json{{"t", "subState"},
                  {"c", iMessage.Connection},
                  {"subState", TEnum<TConnectionSubState>::ToKey(iMessage.State)}});
      });
  // Steps run last first: the waits for the engine end before the HTTP server joins the
  // threads that wait, since the engine's thread may be the one stopping this connection. The
  // HTTP server's threads hand upgraded links to the WebSocket server, which goes after it.
  AddStopStep("WebSocket server", [this] { fWebSocketServer.reset(); });
  AddStopStep("HTTP server", [this] { fHTTPServer.reset(); });
  AddStopStep("engine calls", [this] { fEngineCalls.Cancel(); });
}

TWebAdminConnection::~TWebAdminConnection() = default;

// The order matters: the user store comes first, as Authenticate and Login use fUsers without
// testing it, then TLS, and last the HTTP server, whose threads may call HandleRequest as soon as
// it listens.
void TWebAdminConnection::DoStart() {
  TBaseConnection::DoStart();
  // Every page works through the engine's own operations, queued for its thread (the headless
  // main loop or the desktop's event loop); an engine that serves none cannot be administered.
  if (!fContext.Operations) throw EConnectionError("The web administration needs an engine that serves its calls");
  CheckPort(fConfig.Port, 0);
  try {
    fUsers = std::make_unique<TWebAdminUserStore>(fRootFolder, fHashCost);
    // A start without users goes on, since SessionInfo also tells a page how the first admin is
    // made.
    if (!fUsers->HasUsers())
      LogFmt(llWarning,
             "No user may log in yet; add the first with: quintor --add-user NAME --role admin -rootfolder %s",
             fRootFolder);
  } catch (const std::exception& e) {
    throw EConnectionError(Format("Cannot read the users: %s", e.what()));
  }
  THTTPLimits limits;
  limits.MaxClients = 200;
  // An empty key marks a message that is logged each time. A key, such as "handshake " and the
  // address from the TLS transport, groups messages that may repeat quickly and go through
  // LogLimited.
  auto onLog = [this](TLogLevel iLevel, const std::string& iKey, const std::string& iText) {
    if (iKey.empty())
      Log(iLevel, iText);
    else
      LogLimited(iLevel, iKey, iText);
  };
  // Half a TLS set-up would serve plain HTTP where HTTPS was meant.
  if (fConfig.TLSCertificateFile.empty() != fConfig.TLSKeyFile.empty())
    throw EConnectionError("TLSCertificateFile and TLSKeyFile are set together (both for HTTPS, neither for HTTP)");
  std::shared_ptr<TTLSTransport> tls;
  if (!fConfig.TLSCertificateFile.empty()) {
    try {
      // A relative name is one in the root folder, as for the other files a connection names.
      auto inRoot = [this](const std::string& iFile) { return iFile.front() == '/' ? iFile : fRootFolder + iFile; };
      // inRoot calls front(), which needs a text that is not empty: the two tests above have made
      // sure that both names are set by now.
      tls = std::make_shared<TTLSTransport>(inRoot(fConfig.TLSCertificateFile), inRoot(fConfig.TLSKeyFile), onLog);
    } catch (const std::exception& e) {
      throw EConnectionError(e.what());
    }
  }
  // Set before the server starts, because Login reads it on the request threads to decide whether
  // the cookie gets Secure.
  fTLS = tls != nullptr;
  fHTTPServer = std::make_unique<THTTPServer>(
      fConnectionID, limits,
      [this](THTTPRequest& ioRequest, THTTPResponse& oResponse) { HandleRequest(ioRequest, oResponse); }, onLog);
  // The transport has to be in place before Start; a client accepted without it would be served
  // plain HTTP.
  if (tls) fHTTPServer->SetTransport(tls);
  try {
    fHTTPServer->Start(fConfig.Port, fConfig.BindIP);
  } catch (const std::exception& e) {
    throw EConnectionError(Format("Cannot listen on port %d: %s", fConfig.Port, e.what()));
  }
  LogFmt(llInfo, "Web administration on %s://%s:%d/", fTLS ? "https" : "http",
         fConfig.BindIP.empty() ? "0.0.0.0" : fConfig.BindIP, fHTTPServer->GetPort());
}

// Judges the Host header without its port and in any case: "Gateway:17080" is compared as
// "gateway". Numeric addresses and localhost pass, other names must be in AllowedHosts, and an
// empty one is refused. A foreign host name that merely resolves to this machine is thus turned
// away before a page under that name could count as this server's own origin.
bool TWebAdminConnection::HostAllowed(const THTTPRequest& iRequest) const {
  std::string host = iRequest.Host;
  // Tested before the port is cut off, since rfind would hit a colon inside the brackets when no
  // port follows.
  if (!host.empty() && host.front() == '[') return true;  // an IPv6 address
  auto colon = host.rfind(':');
  if (colon != std::string::npos) host.resize(colon);
  host = LowerCaseAscii(host);
  if (host.empty()) return false;
  if (host == "localhost") return true;
  if (std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) return true;
  return std::any_of(fConfig.AllowedHosts.begin(), fConfig.AllowedHosts.end(),
                     [&](const std::string& i) { return LowerCaseAscii(i) == host; });
}

void TWebAdminConnection::HandleRequest(THTTPRequest& ioRequest, THTTPResponse& oResponse) {
  oResponse.Headers.emplace_back("X-Content-Type-Options", "nosniff");
  oResponse.Headers.emplace_back("X-Frame-Options", "DENY");
  oResponse.Headers.emplace_back("Referrer-Policy", "no-referrer");
  if (!HostAllowed(ioRequest)) {
    LogLimited(llWarning, "host " + AddressOf(ioRequest.Peer),
               Format("Request from %s refused: the host name is not in AllowedHosts", ioRequest.Peer));
    return Error(oResponse, 403, "This host name is not allowed; add it to the connection's AllowedHosts");
  }
  std::vector<std::string> path = SplitPath(ioRequest.Path);
  if (path.size() >= 2 && path[0] == "api" && path[1] == "v1") {
    // Handlers may raise: a text from ToObject, ValueFromJSON or a role check ends here as a 400
    // with that text. A new handler can rely on this, but what it changed before raising stays
    // changed.
    try {
      HandleAPI(ioRequest, oResponse, std::vector<std::string>(path.begin() + 2, path.end()));
    } catch (const std::exception& e) {
      oResponse.Headers.clear();
      Error(oResponse, 400, e.what());
    }
    return;
  }
  if (ioRequest.Method != "GET" && ioRequest.Method != "HEAD") return Error(oResponse, 405, "Method not allowed");
  ServePage(ioRequest, oResponse);
}

// Serves files below one folder, the configured DocumentRoot or else the installed page. Without a
// folder, "/" and "/index.html" get the placeholder; with one, a missing file is a 404, except
// that "/" falls back to the placeholder when there is no index.html.
void TWebAdminConnection::ServePage(const THTTPRequest& iRequest, THTTPResponse& oResponse) {
  oResponse.Headers.emplace_back("Content-Security-Policy",
                                 "default-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'");
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string root = fConfig.DocumentRoot.empty() ? InstalledPageFolder() : fConfig.DocumentRoot;
  if (!root.empty()) {
    fs::path base = fs::canonical(root, ec);
    std::string relative = iRequest.Path == "/" ? "/index.html" : iRequest.Path;
    // relative_path drops the leading slash: joined as it stands, "/index.html" would be an
    // absolute path and replace base. weakly_canonical resolves ".." and links and accepts a file
    // that does not exist. If the folder itself could not be resolved, ec stays set and the test
    // below fails.
    fs::path file = ec ? fs::path() : fs::weakly_canonical(base / fs::path(relative).relative_path(), ec);
    // Compares whole path components, not characters. With the folder /srv/web, "/../web2/a"
    // resolves to /srv/web2/a: "web" and "web2" differ, rootEnd stops before base.end() and the
    // file is not served. A path to the folder itself matches base to its end but leaves nothing
    // after it, so fileAt is file.end() and it is refused too.
    auto [rootEnd, fileAt] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
    if (!ec && rootEnd == base.end() && fileAt != file.end() && fs::is_regular_file(file, ec)) {
      oResponse.Status = 200;
      // The resolved path is handed on, not the requested one, so the name given to the HTTP
      // server is the one that was checked.
      oResponse.FileName = file.string();
      oResponse.ContentType = TMimeTypes::System().ForFileName(file.string()) + "; charset=UTF-8";
      return;
    }
    if (iRequest.Path != "/") return Error(oResponse, 404, "Not found");
  }
  if (iRequest.Path != "/" && iRequest.Path != "/index.html") return Error(oResponse, 404, "Not found");
  oResponse.Status = 200;
  oResponse.ContentType = "text/html; charset=UTF-8";
  oResponse.Body = kPlaceholderPage;
}

// Fills oCaller from a bearer token or else from the session cookie. A request with a bearer
// header is decided by it alone: a wrong token fails even if a valid cookie came along. On false
// the caller writes the answer, as HandleAPI and SessionInfo reply differently.
bool TWebAdminConnection::Authenticate(const THTTPRequest& iRequest, TCaller& oCaller) {
  oCaller.Address = AddressOf(iRequest.Peer);
  std::string_view authorization = iRequest.Authorization;
  if (authorization.size() > 7 && LowerCaseAscii(authorization.substr(0, 7)) == "bearer ") {
    auto token = fUsers->CheckToken(std::string(authorization.substr(7)));
    if (!token) return false;
    oCaller.Name = "token:" + token->Label;
    oCaller.Role = token->Role;
    // The prefix keeps token IDs apart from session digests among the link keys; Tokens builds the
    // same text to end the links of a revoked token.
    oCaller.LinkKey = "token:" + token->ID;
    std::lock_guard lock(fSessionLock);
    fTokenUses[token->ID] = TTokenUse{DateTimeToISO8601(true, true, quintor::Now()), oCaller.Address};
    return true;
  }
  std::string cookie = CookieValue(iRequest.Cookie, kCookieName);
  if (cookie.empty()) return false;
  std::string key = Sha256Hex(cookie);
  std::string user;
  {
    std::lock_guard lock(fSessionLock);
    auto found = fSessions.find(key);
    if (found == fSessions.end()) return false;
    auto now = Now();
    TSession& session = found->second;
    // Two limits apply: the idle time since the last request, and the age since the login, which
    // use does not extend. With 30 minutes and 12 hours, a session used every 10 minutes still
    // ends 12 hours after its login. Reaching a limit exactly is enough to end it.
    if (now - session.LastUsed >= std::chrono::minutes(fConfig.IdleTimeoutMinutes) ||
        now - session.Created >= std::chrono::hours(fConfig.SessionHours)) {
      fSessions.erase(found);
      return false;
    }
    // Requests are what keeps a session alive. Messages on its WebSocket link do not come through
    // here, so a page that only listens runs into the idle limit.
    session.LastUsed = now;
    user = session.User;
    oCaller.CSRFToken = session.CSRFToken;
  }
  // The role as it is now: a user removed or changed meanwhile has no more than that.
  auto stored = fUsers->FindUser(user);
  if (!stored) {
    {
      // The lock was given up while the user was looked up, so the session is erased by its key;
      // the iterator found above may no longer be valid.
      std::lock_guard lock(fSessionLock);
      fSessions.erase(key);
    }
    EndLinks([&](const std::string& iKey) { return iKey == key; });
    return false;
  }
  oCaller.Name = user;
  oCaller.Role = stored->Role;
  oCaller.ByCookie = true;
  oCaller.SessionKey = key;
  oCaller.LinkKey = key;
  return true;
}

// Three cases: a session's cookie needs an allowed Origin and the CSRF token; a bearer token and a
// login pass without an Origin, as a script may send none, but an Origin that is present must be
// allowed. On false the 403 has been written and the caller just returns.
bool TWebAdminConnection::CheckChangeAllowed(const THTTPRequest& iRequest, const TCaller& iCaller,
                                             THTTPResponse& oResponse) {
  // A page of another origin may neither change anything nor log in; a browser always sends
  // the Origin of a page's change requests.
  bool originRequired = iCaller.ByCookie;
  if ((iRequest.HasOrigin || originRequired) &&
      (!iRequest.HasOrigin || !IsOriginAllowed(iRequest, fConfig.AllowedOrigins))) {
    LogLimited(
        llWarning, "origin " + iCaller.Address,
        Format("Request %s %s from %s refused: origin not allowed", iRequest.Method, iRequest.Path, iRequest.Peer));
    Error(oResponse, 403, "Origin not allowed");
    return false;
  }
  // The header must repeat the token that Login and SessionInfo give in the body of their answers.
  // A browser attaches the cookie by itself, but this header can be set only by a script that was
  // able to read such an answer.
  if (iCaller.ByCookie && !WebAdminSecretsEqual(iRequest.CSRFToken, iCaller.CSRFToken)) {
    LogLimited(
        llWarning, "csrf " + iCaller.Address,
        Format("Request %s %s from %s refused: no valid CSRF token", iRequest.Method, iRequest.Path, iRequest.Peer));
    Error(oResponse, 403, "Missing or wrong X-CSRF-Token");
    return false;
  }
  return true;
}

// Relies on TWebAdminRole being ordered by rights, so that an admin passes where warOperator is
// asked; a new role has to be placed by that order. On false the 403 is already in oResponse.
bool TWebAdminConnection::Require(const TCaller& iCaller, TWebAdminRole iRole, THTTPResponse& oResponse) const {
  if (iCaller.Role >= iRole) return true;
  Error(oResponse, 403, Format("This needs the role %s", WebAdminRoleName(iRole)));
  return false;
}

// The order is part of the access rules: first what works without a login (the API description,
// the session's state, the login), then authentication, then the origin and CSRF check for methods
// other than GET and HEAD, then the routes with their roles. A route placed above Authenticate is
// open without a login.
void TWebAdminConnection::HandleAPI(THTTPRequest& ioRequest, THTTPResponse& oResponse,
                                    const std::vector<std::string>& iPath) {
  const std::string& method = ioRequest.Method;
  const bool change = method != "GET" && method != "HEAD";
  // Stays null for GET, HEAD and an empty body, so the handlers test for an object before they
  // read fields.
  json body;
  if (change && !ioRequest.Body.empty()) {
    body = json::parse(ioRequest.Body, nullptr, false);
    if (body.is_discarded()) return Error(oResponse, 400, "The body is not valid JSON");
  }
  // Matches the whole path part by part, with "*" standing for any single part: {"connections",
  // "*"} fits connections/A but not connections/A/start, because the counts differ.
  auto is = [&](std::initializer_list<const char*> iParts) {
    if (iPath.size() != iParts.size()) return false;
    size_t i = 0;
    for (const char* part : iParts) {
      if (std::string_view(part) != "*" && iPath[i] != part) return false;
      ++i;
    }
    return true;
  };

  if (is({"openapi.json"}) && method == "GET") {
    oResponse.Status = 200;
    oResponse.ContentType = "application/json";
    oResponse.Body = kOpenAPI;
    return;
  }
  if (is({"session"})) {
    if (method == "GET") return SessionInfo(ioRequest, oResponse);
    if (method == "POST") {
      TCaller anonymous;
      anonymous.Address = AddressOf(ioRequest.Peer);
      if (!CheckChangeAllowed(ioRequest, anonymous, oResponse)) return;
      return Login(ioRequest, oResponse);
    }
  }

  TCaller caller;
  if (!Authenticate(ioRequest, caller)) {
    oResponse.Headers.emplace_back("WWW-Authenticate", "Bearer realm=\"Quintor\"");
    return Error(oResponse, 401, "Not logged in");
  }
  if (change && !CheckChangeAllowed(ioRequest, caller, oResponse)) return;
  if (is({"ws"}) && method == "GET") {
    // A browser's link always has an Origin; another page's is refused like its changes.
    if (ioRequest.HasOrigin && !IsOriginAllowed(ioRequest, fConfig.AllowedOrigins))
      return Error(oResponse, 403, "Origin not allowed");
    return UpgradeToWebSocket(caller, ioRequest, oResponse);
  }

  if (is({"session"}) && method == "DELETE") return Logout(caller, oResponse);
  if (is({"connections"})) {
    if (method == "GET") return ListConnections(oResponse);
    if (method == "POST" && Require(caller, warAdmin, oResponse)) return AddConnection(caller, body, oResponse);
    // A POST gets here only when Require has failed and written its 403; the test keeps a 405 from
    // overwriting it, and the plain return below ends that case.
    if (method != "POST") return Error(oResponse, 405, "Method not allowed");
    return;
  }
  if (is({"connection-types"}) && method == "GET") return ListTypes(oResponse);
  if (is({"connections", "*"})) {
    if (method == "GET") return GetConnection(iPath[1], oResponse);
    if (!Require(caller, warAdmin, oResponse)) return;
    if (method == "PUT") return EditConnection(caller, iPath[1], body, oResponse);
    if (method == "DELETE") return RemoveConnection(caller, iPath[1], oResponse);
    return Error(oResponse, 405, "Method not allowed");
  }
  if (is({"connections", "*", "start"}) || is({"connections", "*", "stop"}) || is({"connections", "*", "restart"})) {
    if (method != "POST") return Error(oResponse, 405, "Method not allowed");
    if (!Require(caller, warOperator, oResponse)) return;
    return ConnectionCommand(caller, iPath[1], iPath[2], oResponse);
  }
  if (iPath.size() >= 3 && iPath[0] == "connections" && iPath[2] == "parameters") {
    if (iPath.size() == 3 && method == "GET") return ListParameters(iPath[1], oResponse);
    if (iPath.size() > 3 && method == "PUT") {
      if (!Require(caller, warOperator, oResponse)) return;
      // A parameter ID may contain slashes, where SplitPath has cut it:
      // connections/A/parameters/x/y is put together again as "x/y".
      std::string parameter = iPath[3];
      for (size_t i = 4; i < iPath.size(); ++i) parameter += "/" + iPath[i];
      return SetParameter(caller, iPath[1], parameter, body, oResponse);
    }
    return Error(oResponse, 405, "Method not allowed");
  }
  if (is({"rules", "check-lua"}) && method == "POST") {
    // The script is checked and not stored, so no role beyond the login is asked for. A script
    // with a syntax error is still a 200, with "valid" false and the reason in "error"; the 400 is
    // for a request without a script.
    if (!body.is_object() || !body.contains("script") || !body["script"].is_string())
      return Error(oResponse, 400, "A check needs \"script\"");
    std::optional<std::string> error = CheckLuaSyntax(body["script"]);
    return Answer(oResponse, 200, json{{"valid", !error}, {"error", error.value_or("")}});
  }
  if (is({"rules"})) {
    if (method == "GET") return GetRules(oResponse);
    if (method == "PUT" && Require(caller, warAdmin, oResponse)) return SetRules(caller, body, oResponse);
    if (method != "PUT") return Error(oResponse, 405, "Method not allowed");
    return;
  }
  if (is({"settings"})) {
    if (method == "GET") return GetSettings(oResponse);
    if (method == "PUT" && Require(caller, warAdmin, oResponse)) return SetSettings(caller, body, oResponse);
    if (method != "PUT") return Error(oResponse, 405, "Method not allowed");
    return;
  }
  if (is({"log"}) && method == "GET") return GetLog(ioRequest, oResponse);
  if (is({"backups"}) && method == "GET") return ListBackups(oResponse);
  if (is({"backups", "*"}) && method == "GET") return BackupChanges(iPath[1], oResponse);
  if (is({"backups", "*", "restore"}) && method == "POST") {
    if (!Require(caller, warAdmin, oResponse)) return;
    return RestoreBackup(caller, iPath[1], oResponse);
  }
  if (is({"audit"}) && method == "GET") return GetAudit(ioRequest, oResponse);
  // The role is asked before the method is looked at, so even reading the users, and the tokens
  // below, needs an admin.
  if (!iPath.empty() && iPath[0] == "users") {
    if (!Require(caller, warAdmin, oResponse)) return;
    return Users(caller, ioRequest, iPath, body, oResponse);
  }
  if (!iPath.empty() && iPath[0] == "tokens") {
    if (!Require(caller, warAdmin, oResponse)) return;
    return Tokens(caller, ioRequest, iPath, body, oResponse);
  }
  Error(oResponse, 404, "Not found");
}

// Asks the links whose key iEnded accepts to disconnect. Their entries stay in fLinks until
// OnConnectionClosed takes them out. Callers release fSessionLock first, so the two locks are not
// nested.
void TWebAdminConnection::EndLinks(const std::function<bool(const std::string& iKey)>& iEnded) {
  std::lock_guard lock(fLinkLock);
  for (const auto& [link, info] : fLinks)
    if (iEnded(info.Key)) link->Disconnect();
}

// Handles a message such as {"subscribe": ["A"], "log": "Warning"}. Each key changes its own
// choice and an absent one leaves it as it was: subscribe takes a list of connection IDs, or null
// for all values; log takes the least level, or null for no log lines. Other texts are ignored
// without an answer.
void TWebAdminConnection::Subscribe(TSimpleWSConnection& iLink, const std::string& iText) {
  json message = json::parse(iText, nullptr, false);
  if (!message.is_object() || (!message.contains("subscribe") && !message.contains("log"))) return;
  const bool values = message.contains("subscribe");
  const json wanted = values ? message["subscribe"] : json();
  if (!wanted.is_null() && !wanted.is_array()) return;
  const bool log = message.contains("log");
  std::optional<TLogLevel> level;
  // The level is checked before anything is stored, so a message with an unknown level changes
  // nothing, not even by its subscribe part.
  if (log && !message["log"].is_null()) {
    TLogLevel parsed = llDebug;
    if (!message["log"].is_string() || !TEnum<TLogLevel>::TryFromKey(message["log"].get<std::string>(), parsed)) return;
    level = parsed;
  }
  json answer{{"t", "subscribed"}};
  {
    std::lock_guard lock(fLinkLock);
    auto found = fLinks.find(&iLink);
    if (found == fLinks.end()) return;
    TLink& link = found->second;
    if (log) link.LogLevel = level;
    if (values) {
      // The new list replaces the old one; null means all values and an empty list none. Entries
      // that are no text and IDs beyond kMaxSubscribed are dropped, and the answer's "c" shows
      // what was kept.
      link.Connections.clear();
      link.AllValues = wanted.is_null();
      for (const auto& id : wanted)
        if (id.is_string() && link.Connections.size() < kMaxSubscribed) link.Connections.insert(id.get<std::string>());
    }
    answer["c"] = link.AllValues ? json() : json(link.Connections);
    answer["log"] = link.LogLevel ? json(TEnum<TLogLevel>::ToKey(*link.LogLevel)) : json();
  }
  // Told once the choice holds: what comes after this answer follows it.
  iLink.SendPacket(TSimpleWSPacket::Text(answer.dump(-1, ' ', false, json::error_handler_t::replace)));
}

// Ends links whose session has run out, as an open WebSocket makes no requests that would meet the
// check in Authenticate. It runs when there is something to send, and at most once in 5 seconds,
// so a quick stream of values does not walk the sessions each time. Links opened with a token have
// no session and are left alone.
void TWebAdminConnection::EndExpiredLinks() {
  auto now = Now();
  if (now - fLastLinkSweep < std::chrono::seconds(5)) return;
  fLastLinkSweep = now;
  std::vector<std::string> expired;
  {
    std::lock_guard lock(fSessionLock);
    for (auto it = fSessions.begin(); it != fSessions.end();) {
      if (now - it->second.LastUsed >= std::chrono::minutes(fConfig.IdleTimeoutMinutes) ||
          now - it->second.Created >= std::chrono::hours(fConfig.SessionHours)) {
        expired.push_back(it->first);
        it = fSessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!expired.empty())
    EndLinks([&](const std::string& iKey) { return std::find(expired.begin(), expired.end(), iKey) != expired.end(); });
}

void TWebAdminConnection::UpgradeToWebSocket(const TCaller& iCaller, THTTPRequest& ioRequest,
                                             THTTPResponse& oResponse) {
  // Has to be set before the upgrade, which leads to OnNewConnection on this same thread.
  tUpgradeKey = iCaller.LinkKey;
  UpgradeRequestToWebSocket(
      *fWebSocketServer, ioRequest, oResponse,
      [this](const std::string& iKey, const std::string& iText) { LogLimited(llWarning, iKey, iText); });
}

// Goes out by Broadcast, so states and change notices are not held back by a link's choice in
// Subscribe, which covers values and log lines. With no link open it returns before the JSON is
// turned into text.
void TWebAdminConnection::Push(const json& iMessage) {
  if (!fWebSocketServer || fWebSocketServer->GetConnectionCount() == 0) return;
  EndExpiredLinks();
  fWebSocketServer->Broadcast(TSimpleWSPacket::Text(iMessage.dump(-1, ' ', false, json::error_handler_t::replace)));
}

// --- sessions ---

int64_t TWebAdminConnection::LoginWait(const std::string& iUser, const std::string& iAddress) {
  // Gives the seconds until another login may be tried, 0 when one may be tried now. User and
  // address are counted apart and the longer wait holds, so failures spread over many names still
  // add up for their address.
  std::lock_guard lock(fSessionLock);
  auto now = Now();
  int64_t wait = 0;
  auto check = [&](std::map<std::string, TFailures>& ioMap, const std::string& iKey, int iLimit) {
    auto found = ioMap.find(iKey);
    if (found == ioMap.end()) return;
    // Failures that have left the window are dropped from the front, where the oldest stand. An
    // entry left empty is removed, because RecordLoginFailure reads back() of the entries and
    // needs at least one time in each.
    auto& times = found->second.Times;
    while (!times.empty() && now - times.front() >= fLoginLimits.Window) times.pop_front();
    if (times.empty()) {
      ioMap.erase(found);
      return;
    }
    // The wait lasts until the oldest counted failure leaves the window. If the window were 60 s
    // and that failure 50.5 s old, 9.5 s would remain and ceil makes it 10. Rounding down would
    // turn the last half second into 0, which Login takes for no wait.
    if (static_cast<int>(times.size()) >= iLimit)
      wait = std::max<int64_t>(
          wait, std::chrono::ceil<std::chrono::seconds>(times.front() + fLoginLimits.Window - now).count());
  };
  check(fUserFailures, iUser, fLoginLimits.FailuresPerUser);
  check(fAddressFailures, iAddress, fLoginLimits.FailuresPerAddress);
  return wait;
}

// Called after a wrong password with the name as it was sent, whether or not such a user exists.
// Hence the limit on the entries in each map: made-up names would otherwise make it grow without
// end.
void TWebAdminConnection::RecordLoginFailure(const std::string& iUser, const std::string& iAddress) {
  std::lock_guard lock(fSessionLock);
  auto now = Now();
  auto record = [&](std::map<std::string, TFailures>& ioMap, const std::string& iKey) {
    if (ioMap.size() >= fLoginLimits.MaxTracked && !ioMap.contains(iKey)) {
      // Full: the entries whose window has passed go; when none has, the one with the oldest
      // last failure.
      std::erase_if(ioMap, [&](const auto& i) { return now - i.second.Times.back() >= fLoginLimits.Window; });
      if (ioMap.size() >= fLoginLimits.MaxTracked)
        ioMap.erase(std::min_element(ioMap.begin(), ioMap.end(), [](const auto& a, const auto& b) {
          return a.second.Times.back() < b.second.Times.back();
        }));
    }
    auto& times = ioMap[iKey].Times;
    // New times go to the back, so front() is the oldest, as LoginWait expects. At most 1000 are
    // kept for one key.
    times.push_back(now);
    while (times.size() > 1000) times.pop_front();
  };
  record(fUserFailures, iUser);
  record(fAddressFailures, iAddress);
}

// Checks the password and opens a session. Two values go out: the session's token in the cookie,
// which HttpOnly hides from scripts, and the CSRF token in the body, which the page sends back as
// a header with its changes. fSessions keeps the digest of the first and the second as it is.
void TWebAdminConnection::Login(const THTTPRequest& iRequest, THTTPResponse& oResponse) {
  json body = json::parse(iRequest.Body, nullptr, false);
  if (!body.is_object() || !body.contains("user") || !body["user"].is_string() || !body.contains("password") ||
      !body["password"].is_string())
    return Error(oResponse, 400, "A login needs \"user\" and \"password\"");
  const std::string user = body["user"].get<std::string>().substr(0, 200);
  const std::string address = AddressOf(iRequest.Peer);
  // Asked before the password is looked at, so a blocked client costs no password check, and even
  // the right password is refused until the wait is over.
  if (int64_t wait = LoginWait(user, address); wait > 0) {
    oResponse.Headers.emplace_back("Retry-After", std::to_string(wait));
    return Error(oResponse, 429, Format("Too many failed logins; try again in %d s", static_cast<int>(wait)));
  }
  auto role = fUsers->CheckPassword(user, body["password"].get<std::string>());
  if (!role) {
    RecordLoginFailure(user, address);
    LogLimited(llWarning, "login " + address, Format("Failed login from %s", iRequest.Peer));
    return Error(oResponse, 401, "Wrong user name or password");
  }
  std::string token = WebAdminRandomHex(32);
  TSession session{user, WebAdminRandomHex(32), Now(), Now()};
  {
    std::lock_guard lock(fSessionLock);
    // A success clears the failures of the user but not those of the address, so one working login
    // does not wipe out the failures counted there for other names.
    fUserFailures.erase(user);
    // When the map is full, the session that has gone unused for longest gives way, and its user
    // has to log in again.
    if (fSessions.size() >= fLoginLimits.MaxSessions)
      fSessions.erase(std::min_element(fSessions.begin(), fSessions.end(), [](const auto& a, const auto& b) {
        return a.second.LastUsed < b.second.LastUsed;
      }));
    fSessions[Sha256Hex(token)] = session;
  }
  // Max-Age is the full length of a session, 12 hours giving 43200 seconds. The idle limit is not
  // in the cookie; Authenticate applies it, so a browser may still send a cookie whose session has
  // ended.
  std::string cookie =
      Format("%s=%s; Path=/; HttpOnly; SameSite=Strict; Max-Age=%d", kCookieName, token, fConfig.SessionHours * 3600);
  // With TLS on this port Secure is added by itself. SecureCookie asks for it where fTLS is false
  // but browsers still come by HTTPS, as behind a proxy that ends TLS.
  if (fConfig.SecureCookie || fTLS) cookie += "; Secure";
  oResponse.Headers.emplace_back("Set-Cookie", cookie);
  TCaller caller{user, *role, true, "", "", address, ""};
  Audit(caller, "login", user, nullptr, nullptr);
  Answer(oResponse, 200,
         json{{"user", user},
              {"role", WebAdminRoleName(*role)},
              {"csrfToken", session.CSRFToken},
              {"idleTimeoutSeconds", fConfig.IdleTimeoutMinutes * 60}});
}

// Erases the session before ending its links, so a page that reconnects at once is refused. A
// bearer token has no session to end: it stays valid after this call, until it is revoked under
// /tokens.
void TWebAdminConnection::Logout(const TCaller& iCaller, THTTPResponse& oResponse) {
  if (iCaller.ByCookie) {
    {
      std::lock_guard lock(fSessionLock);
      fSessions.erase(iCaller.SessionKey);
    }
    EndLinks([&](const std::string& iKey) { return iKey == iCaller.SessionKey; });
  }
  // Browsers replace a cookie by its name and path, so Path has to be the one Login used;
  // Max-Age=0 then deletes it.
  oResponse.Headers.emplace_back("Set-Cookie",
                                 Format("%s=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0", kCookieName));
  Audit(iCaller, "logout", iCaller.Name, nullptr, nullptr);
  Answer(oResponse, 200, json{{"loggedOut", true}});
}

// Lets a page learn on loading whether it is logged in, and gives it the CSRF token again, which a
// reload has lost. Without a login the 401 also tells whether users exist and, if there are none,
// the command that makes the first admin.
void TWebAdminConnection::SessionInfo(const THTTPRequest& iRequest, THTTPResponse& oResponse) {
  TCaller caller;
  if (Authenticate(iRequest, caller))
    return Answer(
        oResponse, 200,
        json{{"user", caller.Name}, {"role", WebAdminRoleName(caller.Role)}, {"csrfToken", caller.CSRFToken}});
  json answer{{"error", "Not logged in"}, {"usersExist", fUsers->HasUsers()}};
  if (!answer["usersExist"])
    answer["firstAdmin"] = Format("quintor --add-user NAME --role admin -rootfolder %s", fRootFolder);
  Answer(oResponse, 401, answer);
}

// --- engine operations ---

bool TWebAdminConnection::RunEngine(THTTPResponse& oResponse, const std::function<void(TEngine&)>& iWork) {
  // True means that iWork ran without raising and the caller writes the answer; false means that
  // an error is already in oResponse. Handlers therefore collect results in their own variables
  // inside the call and answer outside it.
  std::string refusal;
  TEngineOperations::TCallResult result = TEngineOperations::crClosed;
  try {
    result = fContext.Operations->Call(
        [&](TEngine& iEngine) {
          // Caught inside the call, so that a refused change does not leave the work as an
          // exception on the engine's thread. An empty text is replaced, since an empty refusal
          // stands for success below.
          try {
            iWork(iEngine);
            // Taken along with each call that succeeds, so Audit knows how long to keep its files
            // without asking the engine again; after SetSettings it is already the new value.
            fRetentionDays = iEngine.GetSettings().LogRetentionDays;
          } catch (const std::exception& e) {
            refusal = e.what();
            if (refusal.empty()) refusal = "Refused";
          }
        },
        kEngineWait, &fEngineCalls);
  } catch (const std::exception& e) {
    refusal = e.what();
  }
  if (result == TEngineOperations::crTimedOut) {
    Error(oResponse, 503, "The gateway is busy; try again");
    return false;
  }
  if (result == TEngineOperations::crClosed) {
    Error(oResponse, 503, "The gateway is stopping");
    return false;
  }
  if (!refusal.empty()) {
    Error(oResponse, 400, refusal);
    return false;
  }
  return true;
}

void TWebAdminConnection::ListConnections(THTTPResponse& oResponse) {
  json list = json::array();
  if (!RunEngine(oResponse, [&](TEngine& iEngine) {
        for (const auto& info : iEngine.GetConnections())
          list.push_back(ConnectionJSON(info, iEngine.GetConnectionState(info.ID)));
      }))
    return;
  Answer(oResponse, 200, list);
}

// Needs no engine call: the types come from the registry, and a new configuration object of each
// type supplies the field table and the defaults that FieldJSON reads.
void TWebAdminConnection::ListTypes(THTTPResponse& oResponse) {
  json list = json::array();
  for (const auto& type : TConnectionTypeRegistry::GetConnectionTypes()) {
    std::unique_ptr<TBaseConnectionConfigData> defaults = type.ConfigDataClass();
    json fields = json::array();
    for (const auto& field : defaults->GetConfigFields().Fields()) fields.push_back(FieldJSON(field, *defaults));
    list.push_back(
        json{{"id", type.ID}, {"category", type.Category}, {"description", type.Description}, {"fields", fields}});
  }
  Answer(oResponse, 200, list);
}

void TWebAdminConnection::GetConnection(const std::string& iID, THTTPResponse& oResponse) {
  json answer;
  bool found = false;
  if (!RunEngine(oResponse, [&](TEngine& iEngine) {
        TConnectionInfo info;
        // An unknown ID is only noted here and answered after the call; raising would make
        // RunEngine answer 400 where a 404 is meant.
        if (!(found = iEngine.TryGetConnectionInfo(iID, info))) return;
        answer = Masked(ToJSON(iEngine.GetConnectionConfig(iID)));
        answer["connection"] = ConnectionJSON(info, iEngine.GetConnectionState(iID));
      }))
    return;
  if (!found) return Error(oResponse, 404, Format("No connection with ID %s", iID));
  Answer(oResponse, 200, answer);
}

void TWebAdminConnection::AddConnection(const TCaller& iCaller, const json& iBody, THTTPResponse& oResponse) {
  if (!iBody.is_object() || !iBody.contains("Type") || !iBody["Type"].is_string())
    return Error(oResponse, 400, "A new connection needs its \"Type\"");
  json config;
  json added;
  if (!RunEngine(oResponse, [&](TEngine& iEngine) {
        TConnectionTypeInfo type = TConnectionTypeRegistry::GetConnectionTypeInfo(iBody["Type"].get<std::string>());
        // The body is laid over the type's defaults, so a client sends just the fields that should
        // differ. A merge patch goes into nested objects field by field, and a null in the body
        // removes the field it names.
        json merged = ToJSON(type.ConfigDataClass()->GetConfig());
        merged.merge_patch(iBody);
        merged["Type"] = type.ID;
        IPersistentObject checked = CheckedConfig(ToObject(merged));
        std::string id = checked->FindString("ID", "");
        TConnectionInfo existing;
        // Looked up by the checked ID and within the same engine call as the adding, so no other
        // queued call can take the ID in between.
        if (iEngine.TryGetConnectionInfo(id, existing))
          throw EWebAdminUsers(Format("A connection with ID %s already exists.", id));
        TConnectionInfo info = iEngine.AddConnection(checked);
        config = ToJSON(checked);
        added = ConnectionJSON(info, iEngine.GetConnectionState(info.ID));
      }))
    return;
  json masked = Masked(config);
  // config holds the secrets in clear; the audit trail and the answer get the masked copy.
  Audit(iCaller, "connection.add", added["id"], nullptr, masked["config"]);
  masked["connection"] = added;
  Answer(oResponse, 201, masked);
}

// Changes a connection by a merge patch and renames it when the patch brings a new ID. Secrets
// were not sent to the client, so they are missing from its body and keep their values:
// {"Description": "x"} merged over {"Description": "", "Password": "p"} changes the description
// alone.
void TWebAdminConnection::EditConnection(const TCaller& iCaller, const std::string& iID, const json& iBody,
                                         THTTPResponse& oResponse) {
  if (!iBody.is_object()) return Error(oResponse, 400, "The body must be an object of settings");
  // A change may stop the connection, and with it the HTTP server whose thread is handling this
  // request.
  if (iID == fConnectionID)
    return Error(oResponse, 409,
                 "This connection serves this page; change it from the desktop or another web administration");
  json oldConfig, newConfig, changedSecrets = json::array();
  bool found = false;
  std::string newID;
  if (!RunEngine(oResponse, [&](TEngine& iEngine) {
        TConnectionInfo info;
        if (!(found = iEngine.TryGetConnectionInfo(iID, info))) return;
        oldConfig = ToJSON(iEngine.GetConnectionConfig(iID));
        json merged = oldConfig;
        merged.merge_patch(iBody);
        // Compared after merging, so a body that repeats the present type is accepted and only a
        // different one is refused.
        if (merged.value("Type", "") != oldConfig.value("Type", ""))
          throw EWebAdminUsers("The type of a connection cannot change");
        IPersistentObject checked = CheckedConfig(ToObject(merged));
        newConfig = ToJSON(checked);
        newID = checked->FindString("ID", "");
        if (newID == iID) {
          iEngine.SetConnectionConfig(iID, checked);
          return;
        }
        // Renamed as the desktop does it: the new one first, the rules follow, then the old
        // one goes; a failure puts the old one back.
        TConnectionInfo existing;
        if (iEngine.TryGetConnectionInfo(newID, existing))
          throw EWebAdminUsers(Format("A connection with ID %s already exists.", newID));
        bool wasEnabled = iEngine.GetConnectionState(iID).IsEnabled;
        // Stopped before the new one is added, so that the two do not claim the same port or
        // device at the same time.
        if (wasEnabled) iEngine.StopConnection(iID);
        try {
          iEngine.AddConnection(checked);
        } catch (...) {
          if (wasEnabled) iEngine.StartConnection(iID);
          throw;
        }
        try {
          // Works on a copy that is set as a whole, so a failure while renaming leaves the
          // engine's own rules as they were.
          TConverterRuleFolder rules = iEngine.GetConverterRules();
          rules.ForEachRule([&](TConverterRule& ioRule) { ioRule.RenameConnection(iID, newID); });
          iEngine.SetConverterRules(rules);
        } catch (...) {
          iEngine.RemoveConnection(newID);
          if (wasEnabled) iEngine.StartConnection(iID);
          throw;
        }
        iEngine.RemoveConnection(iID);
        if (wasEnabled) iEngine.StartConnection(newID);
      }))
    return;
  if (!found) return Error(oResponse, 404, Format("No connection with ID %s", iID));
  // Works on the unmasked configurations: when a password alone was changed, the masked old and
  // new records are equal, and "secretsChanged" is what shows the change in the trail.
  ChangedSecrets(oldConfig, newConfig, "", changedSecrets);
  json oldMasked = Masked(oldConfig), newMasked = Masked(newConfig);
  json record = newMasked["config"];
  if (!changedSecrets.empty()) record["secretsChanged"] = changedSecrets;
  Audit(iCaller, newID == iID ? "connection.edit" : "connection.rename", iID, oldMasked["config"], record);
  // Reads the connection again under its new ID, so the client sees what the engine now holds,
  // masked as for a GET.
  GetConnection(newID, oResponse);
}

void TWebAdminConnection::RemoveConnection(const TCaller& iCaller, const std::string& iID, THTTPResponse& oResponse) {
  if (iID == fConnectionID)
    return Error(oResponse, 409,
                 "This connection serves this page; remove it from the desktop or another web administration");
  json oldConfig;
  bool found = false;
  if (!RunEngine(oResponse, [&](TEngine& iEngine) {
        TConnectionInfo info;
        if (!(found = iEngine.TryGetConnectionInfo(iID, info))) return;
        // Read before the removal, because the audit trail keeps the removed configuration,
        // masked, as the old value.
        oldConfig = ToJSON(iEngine.GetConnectionConfig(iID));
        iEngine.RemoveConnection(iID);
      }))
    return;
  if (!found) return Error(oResponse, 404, Format("No connection with ID %s", iID));
  Audit(iCaller, "connection.remove", iID, Masked(oldConfig)["config"], nullptr);
  Answer(oResponse, 200, json{{"removed", iID}});
}

void TWebAdminConnection::ConnectionCommand(const TCaller& iCaller, const std::string& iID, const std::string& iCommand,
                                            THTTPResponse& oResponse) {
  // A start is let through for the serving connection: it is found running, and nothing is done.
  if (iID == fConnectionID && iCommand != "start")
    return Error(oResponse, 409,
                 "This connection serves this page; stop it from the desktop or another web administration");
  json before, after;
  bool found = false;
  if (!RunEngine(oResponse, [&](TEngine& iEngine) {
        TConnectionInfo info;
        if (!(found = iEngine.TryGetConnectionInfo(iID, info))) return;
        before = ConnectionJSON(info, iEngine.GetConnectionState(iID));
        // A restart takes both branches: once it is stopped, the state is no longer csRunning and
        // the connection is started. HandleAPI lets no other commands than start, stop and restart
        // come here.
        if (iCommand == "stop" || iCommand == "restart") iEngine.StopConnection(iID);
        if (iCommand == "start" || iCommand == "restart") {
          // Only a stopped connection starts (as the desktop offers Start only then).
          if (iEngine.GetConnectionState(iID).State != csRunning) iEngine.StartConnection(iID);
        }
        after = ConnectionJSON(info, iEngine.GetConnectionState(iID));
      }))
    return;
  if (!found) return Error(oResponse, 404, Format("No connection with ID %s", iID));
  Audit(iCaller, "connection." + iCommand, iID, before["state"], after["state"]);
  Answer(oResponse, 200, after);
}

void TWebAdminConnection::ListParameters(const std::string& iID, THTTPResponse& oResponse) {
  json list = json::array();
  for (const auto& item : fContext.ParameterCache->GetParameterCache(iID)) list.push_back(ParameterJSON(item));
  Answer(oResponse, 200, list);
}

// Checks the parameter against the cache and publishes the value as a message. Whether the
// connection takes it is not known when this answers, hence 202 and not 200. The trail likewise
// records the value asked for as the new one, and the cached value, or null when none was known,
// as the old one.
void TWebAdminConnection::SetParameter(const TCaller& iCaller, const std::string& iID, const std::string& iParameter,
                                       const json& iBody, THTTPResponse& oResponse) {
  if (!iBody.is_object() || !iBody.contains("value")) return Error(oResponse, 400, "A set needs \"value\"");
  TParameterCacheItem item;
  if (!fContext.ParameterCache->TryGetParameterCacheItem(iID, iParameter, item))
    return Error(oResponse, 404, Format("No parameter %s/%s", iID, iParameter));
  if (!item.Info.Flags.Contains(tsCanWrite)) return Error(oResponse, 400, "Parameter is not writable");
  TParameterValue value = ValueFromJSON(iBody["value"]);
  json old = item.State.ValueKnown ? json(item.State.CurrentValue.ToString()) : json();
  PublishData(TSetParameterValueMessage(iID, iParameter, value, ""));
  Audit(iCaller, "parameter.set", iID + "/" + iParameter, old, value.ToString());
  Answer(oResponse, 202, json{{"parameter", iID + "/" + iParameter}, {"value", value.ToString()}});
}

void TWebAdminConnection::GetRules(THTTPResponse& oResponse) {
  json rules;
  if (!RunEngine(oResponse, [&](TEngine& iEngine) {
        rules = ToJSON(iEngine.GetConverterRules().SaveToConfig());
        // Sent back with a change, it tells whether the rules were changed meanwhile.
        rules["Revision"] = iEngine.GetRulesRevision();
      }))
    return;
  Answer(oResponse, 200, rules);
}

void TWebAdminConnection::SetRules(const TCaller& iCaller, const json& iBody, THTTPResponse& oResponse) {
  if (!iBody.is_object()) return Error(oResponse, 400, "The rules must be an object");
  json before, after;
  bool stale = false;
  uint64_t revision = 0;
  if (!RunEngine(oResponse, [&](TEngine& iEngine) {
        // The tree is replaced whole: one read before another change (the desktop's, another
        // page's) would silently undo that change, so a tree that names its revision must name
        // the current one. A script that names none replaces the rules as they are.
        if (iBody.contains("Revision") && (!iBody["Revision"].is_number_unsigned() ||
                                           iBody["Revision"].get<uint64_t>() != iEngine.GetRulesRevision())) {
          // A Revision that is a text or a negative number counts as stale too. The comparison and
          // the setting share one engine call, so no other queued call can change the rules
          // between them.
          stale = true;
          return;
        }
        before = ToJSON(iEngine.GetConverterRules().SaveToConfig());
        TConverterRuleFolder rules;
        rules.LoadFromConfig(ToObject(iBody));
        // As the rule editor: a script that is not valid Lua is not kept.
        rules.ForEachRule([](const TConverterRule& iRule) {
          if (iRule.LUAScript.empty()) return;
          if (std::optional<std::string> error = CheckLuaSyntax(iRule.LUAScript))
            throw EWebAdminUsers(Format("Rule %s: %s", iRule.Source, *error));
        });
        iEngine.SetConverterRules(rules);
        // Read back from the engine instead of repeating the body, so the answer and the trail
        // show the tree as the engine took it.
        after = ToJSON(iEngine.GetConverterRules().SaveToConfig());
        revision = iEngine.GetRulesRevision();
      }))
    return;
  if (stale)
    return Error(oResponse, 409,
                 "The rules were changed elsewhere (the desktop or another page) since they were read; this change "
                 "was not saved. Read them again");
  Audit(iCaller, "rules.set", "", before, after);
  // Added after the audit entry, which holds the rule tree alone. With the new revision a client
  // can send its next change without reading the rules again.
  after["Revision"] = revision;
  Answer(oResponse, 200, after);
}

void TWebAdminConnection::GetSettings(THTTPResponse& oResponse) {
  json settings;
  if (!RunEngine(oResponse, [&](TEngine& iEngine) { settings = ToJSON(iEngine.GetSettings().GetConfig()); })) return;
  json masked = Masked(settings);
  Answer(oResponse, 200, json{{"settings", masked["config"]}, {"secrets", masked["secrets"]}});
}

void TWebAdminConnection::SetSettings(const TCaller& iCaller, const json& iBody, THTTPResponse& oResponse) {
  if (!iBody.is_object()) return Error(oResponse, 400, "The settings must be an object");
  json before, after, changedSecrets = json::array();
  if (!RunEngine(oResponse, [&](TEngine& iEngine) {
        before = ToJSON(iEngine.GetSettings().GetConfig());
        json merged = before;
        // A field that the body does not name keeps its present value, which is how masked secrets
        // survive when a page sends the settings back.
        merged.merge_patch(iBody);
        TQuintorSettings settings;
        settings.SetConfig(ToObject(merged));
        // The merged result is checked as a whole before SetSettings, so a value out of range
        // changes nothing.
        std::string error = TQuintorSettings::ConfigFields().FindRangeError(settings);
        if (!error.empty()) throw EWebAdminUsers(error);
        iEngine.SetSettings(settings);
        after = ToJSON(iEngine.GetSettings().GetConfig());
      }))
    return;
  ChangedSecrets(before, after, "", changedSecrets);
  json record = Masked(after)["config"];
  if (!changedSecrets.empty()) record["secretsChanged"] = changedSecrets;
  Audit(iCaller, "settings.set", "", Masked(before)["config"], record);
  json masked = Masked(after);
  Answer(oResponse, 200, json{{"settings", masked["config"]}, {"secrets", masked["secrets"]}});
}

// Used by GetLog and by the live lines on the links, so a page can join the two and recognise
// repeated lines by their sequence.
json TWebAdminConnection::LogLineJSON(const TLogLine& iLine) {
  return json{{"sequence", iLine.Sequence},
              {"time", DateTimeToISO8601(false, true, iLine.Message.Timestamp)},
              {"level", TEnum<TLogLevel>::ToKey(iLine.Message.Level)},
              {"origin", iLine.Message.Origin},
              {"text", iLine.Message.Text}};
}

void TWebAdminConnection::GetLog(const THTTPRequest& iRequest, THTTPResponse& oResponse) {
  const uint64_t after = QueryCount(iRequest.Query, "after", 0, SIZE_MAX);
  const size_t limit = QueryCount(iRequest.Query, "limit", 200, kLogLines);
  TLogLevel minimum = llDebug;
  std::string level = QueryField(iRequest.Query, "level");
  if (!level.empty() && !TEnum<TLogLevel>::TryFromKey(level, minimum))
    return Error(oResponse, 400, "level is one of Debug, Info, Warning, Error");
  json lines = json::array();
  uint64_t last = 0;
  {
    std::lock_guard lock(fLogLock);
    last = fLogSequence;
    // These point into fLog, so the lock is held until the lines have been turned into JSON; a new
    // log line could otherwise drop the oldest one meanwhile.
    std::vector<const TLogLine*> picked;
    for (auto it = fLog.rbegin(); it != fLog.rend() && picked.size() < limit && it->Sequence > after; ++it)
      if (LogLevelPasses(it->Message.Level, minimum)) picked.push_back(&*it);
    for (auto it = picked.rbegin(); it != picked.rend(); ++it) lines.push_back(LogLineJSON(**it));
  }
  Answer(oResponse, 200, json{{"lines", lines}, {"last", last}});
}

// --- backups ---

namespace {

// "config.yyyymmddhhnnss.json", nothing else: the name comes from the request.
bool IsBackupName(const std::string& iName) {
  static constexpr std::string_view kPrefix = "config.", kSuffix = ".json";
  // A name has 7 + 14 + 5 = 26 characters. With the length tested first, prefix and suffix cannot
  // overlap and the range below is valid. Digits alone in the middle leave no place for a slash or
  // "..", so the name cannot lead out of the backup folder.
  if (iName.size() != kPrefix.size() + 14 + kSuffix.size() || !iName.starts_with(kPrefix) || !iName.ends_with(kSuffix))
    return false;
  return std::all_of(iName.begin() + kPrefix.size(), iName.end() - kSuffix.size(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The connections of a configuration by ID, each with "Enabled" as the engine reads it.
std::map<std::string, json> ConnectionsOf(const json& iConfig) {
  // Keyed by ID, so two configurations can be compared whatever the order of their lists. Of two
  // entries with the same ID the first stays, as emplace does not replace, and entries without a
  // text ID are passed over.
  std::map<std::string, json> connections;
  if (!iConfig.is_object() || !iConfig.contains("Connections") || !iConfig["Connections"].is_array())
    return connections;
  for (json connection : iConfig["Connections"]) {
    if (!connection.is_object() || !connection.contains("ID") || !connection["ID"].is_string()) continue;
    // Filled in for both sides of a comparison, so a file that leaves "Enabled" out does not
    // differ from a current configuration that has it as true.
    if (!connection.contains("Enabled") || !connection["Enabled"].is_boolean()) connection["Enabled"] = true;
    connections.emplace(connection["ID"].get<std::string>(), std::move(connection));
  }
  return connections;
}

// The configuration as the engine holds it now, in the form of the file.
json CurrentConfiguration(TEngine& iEngine) {
  // Asks the engine directly, so it has to run inside an engine call, as its two callers do.
  // "Enabled" is taken from the connection's state and added to the configuration.
  json connections = json::array();
  for (const auto& info : iEngine.GetConnections()) {
    json connection = ToJSON(iEngine.GetConnectionConfig(info.ID));
    connection["Enabled"] = iEngine.GetConnectionState(info.ID).IsEnabled;
    connections.push_back(std::move(connection));
  }
  return json{{"Settings", ToJSON(iEngine.GetSettings().GetConfig())},
              {"Connections", connections},
              {"ConverterRules", ToJSON(iEngine.GetConverterRules().SaveToConfig())}};
}

// What restoring iBackup over iCurrent changes, secrets masked; iKeep is left out.
json BackupDiff(const json& iCurrent, const json& iBackup, const std::string& iKeep) {
  // Compares first and masks afterwards: a connection whose password alone differs is listed as
  // changed, although its old and new forms look the same. iCurrent must hold Settings and
  // ConverterRules, as CurrentConfiguration makes them, because [] on a const object needs an
  // existing key; iBackup may lack them and then counts as having empty ones.
  json connections = json::array();
  auto current = ConnectionsOf(iCurrent), backup = ConnectionsOf(iBackup);
  for (const auto& [id, config] : current)
    if (id != iKeep && !backup.contains(id))
      connections.push_back(json{{"id", id}, {"change", "removed"}, {"old", Masked(config)["config"]}});
  for (const auto& [id, config] : backup) {
    if (id == iKeep) continue;
    auto found = current.find(id);
    if (found == current.end())
      connections.push_back(json{{"id", id}, {"change", "added"}, {"new", Masked(config)["config"]}});
    else if (found->second != config)
      connections.push_back(json{{"id", id},
                                 {"change", "changed"},
                                 {"old", Masked(found->second)["config"]},
                                 {"new", Masked(config)["config"]}});
  }
  json settings = iBackup.value("Settings", json::object());
  json rules = iBackup.value("ConverterRules", json::object());
  return json{{"connections", connections},
              {"settingsChanged", settings != iCurrent["Settings"]},
              {"rulesChanged", rules != iCurrent["ConverterRules"]}};
}

}  // namespace

void TWebAdminConnection::ListBackups(THTTPResponse& oResponse) {
  json list = json::array();
  std::vector<std::string> names;
  std::error_code ec;
  // If the folder does not exist, ec is set, the loop has nothing to visit and the answer is an
  // empty list.
  for (const auto& entry : std::filesystem::directory_iterator(fRootFolder + "backup", ec)) {
    std::string name = entry.path().filename().string();
    if (IsBackupName(name) && entry.is_regular_file(ec)) names.push_back(name);
  }
  std::sort(names.rbegin(), names.rend());  // newest first
  for (const auto& name : names) {
    // The 14 digits follow the 7 characters of "config." and are cut into pieces of 4, 2, 2, 2, 2
    // and 2. As they run from year to second at fixed widths, sorting the names as text has sorted
    // them by time.
    std::string stamp = name.substr(7, 14);
    list.push_back(json{{"name", name},
                        {"time", Format("%s-%s-%sT%s:%s:%s", stamp.substr(0, 4), stamp.substr(4, 2), stamp.substr(6, 2),
                                        stamp.substr(8, 2), stamp.substr(10, 2), stamp.substr(12, 2))},
                        {"size", std::filesystem::file_size(fRootFolder + "backup/" + name, ec)}});
  }
  Answer(oResponse, 200, list);
}

// Shows what RestoreBackup would do, using the same BackupDiff against the running configuration,
// and changes nothing itself.
void TWebAdminConnection::BackupChanges(const std::string& iName, THTTPResponse& oResponse) {
  if (!IsBackupName(iName)) return Error(oResponse, 404, "No such backup");
  std::ifstream file(fRootFolder + "backup/" + iName, std::ios::binary);
  if (!file) return Error(oResponse, 404, "No such backup");
  json backup = json::parse(file, nullptr, false);
  if (!backup.is_object()) return Error(oResponse, 400, "The backup is not a readable configuration");
  json diff;
  if (!RunEngine(oResponse,
                 [&](TEngine& iEngine) { diff = BackupDiff(CurrentConfiguration(iEngine), backup, fConnectionID); }))
    return;
  diff["name"] = iName;
  Answer(oResponse, 200, diff);
}

// Brings the engine to the state of the backup within one engine call. The serving connection is
// left out of each step, because this request depends on it. The difference is worked out before
// the first change, as afterwards there would be little left to report.
void TWebAdminConnection::RestoreBackup(const TCaller& iCaller, const std::string& iName, THTTPResponse& oResponse) {
  if (!IsBackupName(iName)) return Error(oResponse, 404, "No such backup");
  std::ifstream file(fRootFolder + "backup/" + iName, std::ios::binary);
  if (!file) return Error(oResponse, 404, "No such backup");
  json backup = json::parse(file, nullptr, false);
  if (!backup.is_object()) return Error(oResponse, 400, "The backup is not a readable configuration");
  json diff;
  if (!RunEngine(oResponse, [&](TEngine& iEngine) {
        json current = CurrentConfiguration(iEngine);
        diff = BackupDiff(current, backup, fConnectionID);
        // Everything is read and checked before the first change, so a bad backup changes
        // nothing.
        TConverterRuleFolder rules;
        rules.LoadFromConfig(ToObject(backup.value("ConverterRules", json::object())));
        TQuintorSettings settings;
        settings.SetConfig(ToObject(backup.value("Settings", json::object())));
        auto wanted = ConnectionsOf(backup);
        std::map<std::string, IPersistentObject> checked;
        for (const auto& [id, config] : wanted) {
          if (id == fConnectionID) continue;
          json stored = config;
          // ConnectionsOf has put "Enabled" into each entry. It is applied by the start and stop
          // below and taken out here, so that the configuration can be compared with the one the
          // engine returns.
          stored.erase("Enabled");
          checked[id] = CheckedConfig(ToObject(stored));
        }
        // Removed before others are added, so that a port or device they held is free for the
        // connections of the backup.
        for (const auto& [id, config] : ConnectionsOf(current))
          if (id != fConnectionID && !wanted.contains(id)) iEngine.RemoveConnection(id);
        for (const auto& [id, config] : checked) {
          TConnectionInfo info;
          bool enabled = wanted[id].value("Enabled", true);
          if (!iEngine.TryGetConnectionInfo(id, info)) {
            iEngine.AddConnection(config);
          } else if (!ToJSON(iEngine.GetConnectionConfig(id)).is_null() &&
                     ToJSON(iEngine.GetConnectionConfig(id)) != ToJSON(config)) {
            // Skipped when the configurations are equal, so a running connection that the backup
            // does not change is not disturbed.
            iEngine.SetConnectionConfig(id, config);
          }
          // Read after the adding or changing, which may have altered it. An enabled connection is
          // started unless it runs, which includes one in an error state; a disabled one is
          // stopped if the engine still has it enabled.
          TConnectionStateInfo state = iEngine.GetConnectionState(id);
          if (enabled && state.State != csRunning) iEngine.StartConnection(id);
          if (!enabled && state.IsEnabled) iEngine.StopConnection(id);
        }
        iEngine.SetConverterRules(rules);
        iEngine.SetSettings(settings);
      }))
    return;
  Audit(iCaller, "backup.restore", iName, nullptr, diff);
  diff["restored"] = iName;
  Answer(oResponse, 200, diff);
}

// --- users and tokens ---

void TWebAdminConnection::Users(const TCaller& iCaller, const THTTPRequest& iRequest,
                                const std::vector<std::string>& iPath, const json& iBody, THTTPResponse& oResponse) {
  const std::string& method = iRequest.Method;
  auto list = [&] {
    json users = json::array();
    for (const auto& user : fUsers->GetUsers())
      users.push_back(json{{"name", user.Name}, {"role", WebAdminRoleName(user.Role)}, {"created", user.Created}});
    return users;
  };
  // Raises when the role is missing or unknown, which HandleRequest turns into a 400. Adding a
  // user needs a role, while a PUT calls this only if the body has one.
  auto role = [&](TWebAdminRole& oRole) {
    if (!iBody.contains("role") || !iBody["role"].is_string() || !ParseWebAdminRole(iBody["role"], oRole))
      throw EWebAdminUsers("\"role\" is one of admin, operator, viewer");
  };
  if (iPath.size() == 1 && method == "GET") return Answer(oResponse, 200, list());
  if (iPath.size() == 1 && method == "POST") {
    if (!iBody.is_object() || !iBody.contains("name") || !iBody["name"].is_string() || !iBody.contains("password") ||
        !iBody["password"].is_string())
      return Error(oResponse, 400, "A new user needs \"name\", \"role\" and \"password\"");
    TWebAdminRole newRole;
    role(newRole);
    fUsers->AddUser(iBody["name"], newRole, iBody["password"]);
    Audit(iCaller, "user.add", iBody["name"], nullptr, json{{"role", WebAdminRoleName(newRole)}});
    return Answer(oResponse, 201, list());
  }
  if (iPath.size() != 2) return Error(oResponse, 404, "Not found");
  const std::string& name = iPath[1];
  auto existing = fUsers->FindUser(name);
  if (!existing) return Error(oResponse, 404, Format("No user named %s", name));
  if (method == "PUT") {
    if (!iBody.is_object()) return Error(oResponse, 400, "The body must be an object");
    json before{{"role", WebAdminRoleName(existing->Role)}}, after = before;
    if (iBody.contains("role")) {
      TWebAdminRole newRole;
      role(newRole);
      fUsers->SetRole(name, newRole);
      after["role"] = WebAdminRoleName(newRole);
    }
    if (iBody.contains("password")) {
      if (!iBody["password"].is_string()) return Error(oResponse, 400, "\"password\" must be a text");
      fUsers->SetPassword(name, iBody["password"]);
      // The trail records that a new password was set, not what it is.
      after["passwordChanged"] = true;
    }
    Audit(iCaller, "user.edit", name, before, after);
    return Answer(oResponse, 200, list());
  }
  if (method == "DELETE") {
    // The user goes first: a session opened meanwhile is refused by Authenticate, which looks the
    // user up at each request. The keys are collected in "ended" because EndLinks needs them after
    // the sessions are gone.
    fUsers->RemoveUser(name);
    std::vector<std::string> ended;
    {
      std::lock_guard lock(fSessionLock);
      for (const auto& [key, session] : fSessions)
        if (session.User == name) ended.push_back(key);
      for (const auto& key : ended) fSessions.erase(key);
    }
    EndLinks([&](const std::string& iKey) { return std::find(ended.begin(), ended.end(), iKey) != ended.end(); });
    Audit(iCaller, "user.remove", name, json{{"role", WebAdminRoleName(existing->Role)}}, nullptr);
    return Answer(oResponse, 200, list());
  }
  Error(oResponse, 405, "Method not allowed");
}

void TWebAdminConnection::Tokens(const TCaller& iCaller, const THTTPRequest& iRequest,
                                 const std::vector<std::string>& iPath, const json& iBody, THTTPResponse& oResponse) {
  const std::string& method = iRequest.Method;
  // Joins the stored token with its last use, which Authenticate keeps in memory alone; both
  // fields stay null until the token is used again after a restart.
  auto tokenJSON = [this](const TWebAdminToken& iToken) {
    json answer{{"id", iToken.ID},
                {"label", iToken.Label},
                {"role", WebAdminRoleName(iToken.Role)},
                {"createdBy", iToken.CreatedBy},
                {"created", iToken.Created},
                {"lastUsed", nullptr},
                {"lastUsedFrom", nullptr}};
    std::lock_guard lock(fSessionLock);
    if (auto use = fTokenUses.find(iToken.ID); use != fTokenUses.end()) {
      answer["lastUsed"] = use->second.When;
      answer["lastUsedFrom"] = use->second.From;
    }
    return answer;
  };
  if (iPath.size() == 1 && method == "GET") {
    json list = json::array();
    for (const auto& token : fUsers->GetTokens()) list.push_back(tokenJSON(token));
    return Answer(oResponse, 200, list);
  }
  if (iPath.size() == 1 && method == "POST") {
    TWebAdminRole role;
    if (!iBody.is_object() || !iBody.contains("label") || !iBody["label"].is_string() || !iBody.contains("role") ||
        !iBody["role"].is_string() || !ParseWebAdminRole(iBody["role"], role))
      return Error(oResponse, 400, "A new token needs \"label\" and \"role\" (admin, operator, viewer)");
    TWebAdminToken token;
    // Returns the token's text and fills in its record. The audit entry is made from the record,
    // so the text itself does not get into the trail.
    std::string text = fUsers->CreateToken(iBody["label"], role, iCaller.Name, token);
    Audit(iCaller, "token.create", token.ID, nullptr, tokenJSON(token));
    json answer = tokenJSON(token);
    answer["token"] = text;  // the only time it is shown
    return Answer(oResponse, 201, answer);
  }
  if (iPath.size() == 2 && method == "DELETE") {
    auto tokens = fUsers->GetTokens();
    if (std::none_of(tokens.begin(), tokens.end(), [&](const TWebAdminToken& iToken) { return iToken.ID == iPath[1]; }))
      return Error(oResponse, 404, Format("No token with ID %s", iPath[1]));
    // Revoked before its links are ended, so a client that reconnects at once is refused.
    fUsers->RevokeToken(iPath[1]);
    {
      std::lock_guard lock(fSessionLock);
      fTokenUses.erase(iPath[1]);
    }
    EndLinks([&](const std::string& iKey) { return iKey == "token:" + iPath[1]; });
    Audit(iCaller, "token.revoke", iPath[1], nullptr, nullptr);
    return Answer(oResponse, 200, json{{"revoked", iPath[1]}});
  }
  Error(oResponse, 404, "Not found");
}

// --- audit trail ---

std::string TWebAdminConnection::AuditFolder() const { return fRootFolder + "Log/"; }

// Appends one JSON object as one line to the day's file. Nothing is masked here: handlers whose
// configurations hold secrets pass them through Masked first. A failed write is logged and does
// not undo the change, which has been made by then.
void TWebAdminConnection::Audit(const TCaller& iCaller, const std::string& iWhat, const std::string& iTarget,
                                const json& iOld, const json& iNew) {
  TDateTime now = quintor::Now();
  json line{{"when", DateTimeToISO8601(false, true, now)},
            {"who", iCaller.Name},
            {"from", iCaller.Address},
            {"via", fConnectionID},
            {"what", iWhat},
            {"target", iTarget},
            {"old", iOld},
            {"new", iNew}};
  // The log's file name ends in a dot and three letters, which are replaced: D.ext becomes
  // audit-D.jsonl.
  std::string file = AuditFolder() + "audit-" + TLogWriter::FileNameOf(now);
  file.replace(file.size() - 4, 4, ".jsonl");
  // Held to the end: it guards fAuditRetentionDone and keeps the lines of two requests from
  // mixing. GetAudit takes it as well, so it does not read half a line.
  std::lock_guard lock(fAuditLock);
  // The trail is kept as long as the daily logs: once a day, older files go.
  const int keepDays = fRetentionDays.load();
  // A new file name means a new day, and the first entry after a start cleans up too. With zero or
  // fewer days nothing is removed.
  if (keepDays > 0 && fAuditRetentionDone != file) {
    fAuditRetentionDone = file;
    // Today is one of the days kept: with 30 days, the oldest name that stays is that of 29 days
    // ago.
    const std::string oldestKept = "audit-" + TLogWriter::FileNameOf(now - (keepDays - 1));
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(AuditFolder(), ec)) {
      std::string name = entry.path().filename().string();
      // The extensions are cut off before comparing, 6 characters for ".jsonl" and 4 for the
      // log's. Names are compared as text, which works as long as FileNameOf puts the year first
      // and uses fixed widths.
      if (name.starts_with("audit-") && name.ends_with(".jsonl") &&
          name.substr(0, name.size() - 6) < oldestKept.substr(0, oldestKept.size() - 4))
        std::filesystem::remove(entry.path(), ec);
    }
  }
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
  // Flushed before the test, since a full disk may show only when the buffered line is really
  // written.
  out.flush();
  if (!out) LogLimited(llError, "audit", Format("Cannot write the audit trail %s", file));
}

void TWebAdminConnection::GetAudit(const THTTPRequest& iRequest, THTTPResponse& oResponse) {
  const size_t limit = QueryCount(iRequest.Query, "limit", 200, 5000);
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(AuditFolder(), ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("audit-") && name.ends_with(".jsonl")) files.push_back(entry.path().string());
  }
  std::sort(files.rbegin(), files.rend());  // newest day first
  std::vector<json> lines;
  std::lock_guard lock(fAuditLock);
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    // A file has its oldest line first, so a day is read in full and then walked backwards. Older
    // files are opened only while the limit is not reached. A line that does not parse, such as
    // one cut short by a power failure, is left out instead of failing the whole answer.
    std::vector<json> day;
    std::string text;
    while (std::getline(in, text)) {
      json parsed = json::parse(text, nullptr, false);
      if (!parsed.is_discarded()) day.push_back(std::move(parsed));
    }
    for (auto it = day.rbegin(); it != day.rend() && lines.size() < limit; ++it) lines.push_back(std::move(*it));
    if (lines.size() >= limit) break;
  }
  Answer(oResponse, 200, json(lines));  // newest first
}

namespace {

// ServePage sends this when no folder holds the page's index.html. It loads no other file and
// names the API and the command for the first admin.
const char* const kPlaceholderPage = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Quintor Web Administration</title></head>
<body><h1>Quintor Web Administration</h1>
<p>The page's files are not installed here. The JSON API is at <a href="/api/v1/openapi.json">/api/v1/openapi.json</a>.</p>
<p>The first admin is made on the gateway's command line:
<code>quintor --add-user NAME --role admin -rootfolder DIR</code></p></body></html>
)";

// Nothing derives this text from the code: a route, role or field changed in HandleAPI or its
// handlers has to be changed here too. x-role names the least role the route asks for, "viewer"
// standing for a login of any role. The delimiter JSON is needed because the text contains a
// closing parenthesis followed by a quote, which would end a plain raw string.
const char* const kOpenAPI = R"JSON({
"openapi": "3.0.3",
"info": {"title": "Quintor Web Administration API", "version": "1"},
"servers": [{"url": "/api/v1"}],
"components": {
  "securitySchemes": {
    "session": {"type": "apiKey", "in": "cookie", "name": "quintor_session",
                "description": "From POST /session; changes also need the header X-CSRF-Token and the page's Origin"},
    "token": {"type": "http", "scheme": "bearer", "description": "Created by an admin under /tokens"}
  },
  "schemas": {
    "Error": {"type": "object", "properties": {"error": {"type": "string"}}},
    "Connection": {"type": "object", "properties": {
      "id": {"type": "string"}, "type": {"type": "string"}, "description": {"type": "string"},
      "location": {"type": "string"}, "group": {"type": "string"}, "enabled": {"type": "boolean"},
      "state": {"type": "string", "enum": ["Stopped", "Running", "Error"]},
      "subState": {"type": "string"}, "error": {"type": "string"}}},
    "Masked": {"type": "object", "description": "Secrets are never returned: each secret's path is listed under secrets with whether one is set",
      "properties": {"config": {"type": "object"}, "secrets": {"type": "object", "additionalProperties": {"type": "boolean"}},
                     "connection": {"$ref": "#/components/schemas/Connection"}}}
  }
},
"security": [{"session": []}, {"token": []}],
"paths": {
  "/session": {
    "get": {"summary": "The current session, or 401 with usersExist and how to make the first admin", "security": [], "x-role": "none"},
    "post": {"summary": "Log in with user and password; sets the session cookie and returns csrfToken", "security": [], "x-role": "none",
             "requestBody": {"content": {"application/json": {"schema": {"type": "object", "required": ["user", "password"],
               "properties": {"user": {"type": "string"}, "password": {"type": "string"}}}}}},
             "responses": {"200": {"description": "Logged in"}, "401": {"description": "Wrong user name or password"},
                           "429": {"description": "Too many failed logins (per user and per address); see Retry-After"}}},
    "delete": {"summary": "Log out", "x-role": "viewer"}
  },
  "/connections": {
    "get": {"summary": "Every connection with its state", "x-role": "viewer"},
    "post": {"summary": "Add a connection: Type and any fields of the type; checked as the desktop dialog checks them", "x-role": "admin"}
  },
  "/connection-types": {"get": {"summary": "The connection types with category, description and field table", "x-role": "viewer"}},
  "/connections/{id}": {
    "parameters": [{"name": "id", "in": "path", "required": true, "schema": {"type": "string"}}],
    "get": {"summary": "A connection's configuration (secrets masked) and state", "x-role": "viewer",
            "responses": {"200": {"content": {"application/json": {"schema": {"$ref": "#/components/schemas/Masked"}}}}}},
    "put": {"summary": "Change fields (a JSON merge patch); a new ID renames the connection and its rules; absent secrets are kept", "x-role": "admin"},
    "delete": {"summary": "Remove the connection", "x-role": "admin"}
  },
  "/connections/{id}/start": {"post": {"summary": "Start (and enable)", "x-role": "operator"}},
  "/connections/{id}/stop": {"post": {"summary": "Stop (and disable)", "x-role": "operator"}},
  "/connections/{id}/restart": {"post": {"summary": "Stop and start", "x-role": "operator"}},
  "/connections/{id}/parameters": {"get": {"summary": "The connection's parameters with their values", "x-role": "viewer"}},
  "/connections/{id}/parameters/{parameter}": {"put": {"summary": "Set a value: {\"value\": number, Boolean or text}", "x-role": "operator"}},
  "/rules/check-lua": {"post": {"summary": "Check a Lua script's syntax: {script} -> {valid, error}", "x-role": "viewer"}},
  "/rules": {"get": {"summary": "The rule tree, with its Revision", "x-role": "viewer"}, "put": {"summary": "Replace the rule tree; one that names a Revision other than the current one is refused (409)", "x-role": "admin"}},
  "/settings": {"get": {"summary": "The application settings (secrets masked)", "x-role": "viewer"},
                "put": {"summary": "Change settings (a JSON merge patch)", "x-role": "admin"}},
  "/backups": {"get": {"summary": "The hourly backups of the configuration, newest first", "x-role": "viewer"}},
  "/backups/{name}": {"get": {"summary": "What restoring the backup would change (connections added, removed, changed; settings; rules), secrets masked", "x-role": "viewer"}},
  "/backups/{name}/restore": {"post": {"summary": "Restore the backup through the engine's operations; the serving connection is left as it is", "x-role": "admin"}},
  "/ws": {"get": {"summary": "WebSocket: {t: value, c, p, v, x} for every value change, {t: state|subState, c, ...} for connection states; send {subscribe: [connection IDs], log: least level} for only their values and {t: log, sequence, time, level, origin, text} for new log lines (answered {t: subscribed, c, log}), {subscribe: null} for all values", "x-role": "viewer"}},
  "/log": {"get": {"summary": "Recent log lines; query after (sequence), limit, level", "x-role": "viewer"}},
  "/audit": {"get": {"summary": "The audit trail, newest first; query limit", "x-role": "viewer"}},
  "/users": {"get": {"summary": "Users and roles", "x-role": "admin"}, "post": {"summary": "Add a user: name, role, password", "x-role": "admin"}},
  "/users/{name}": {"put": {"summary": "Change role or password", "x-role": "admin"}, "delete": {"summary": "Remove a user", "x-role": "admin"}},
  "/tokens": {"get": {"summary": "API tokens (never their secret): id, label, role, createdBy, created, lastUsed and lastUsedFrom (since the connection started; null when not used)", "x-role": "admin"},
              "post": {"summary": "Create a token: label, role; the answer holds the token, shown only this once", "x-role": "admin"}},
  "/tokens/{id}": {"delete": {"summary": "Revoke a token; it is refused from the next request on and its WebSocket links end", "x-role": "admin"}}
}
})JSON";

}  // namespace

}  // namespace quintor
