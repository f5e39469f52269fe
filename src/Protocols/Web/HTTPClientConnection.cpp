#include "Protocols/Web/HTTPClientConnection.h"

#include <algorithm>
#include <limits>
#include <typeinfo>

#include "Classes/TextEncoding.h"

namespace quintor {

namespace {

class TJSONFlattener {
 public:
  explicit TJSONFlattener(const THTTPClientJSONLimits& iLimits) : fLimits(iLimits) {}

  void Add(const TPersistentStorage& iNode, const std::string& iPath, int iDepth) {
    switch (iNode.GetType()) {
      case ptNull: Leaf(iPath, TParameterValue(std::string())); break;
      case ptNumber: Leaf(iPath, TParameterValue(static_cast<const TPersistentNumber&>(iNode).GetValue())); break;
      case ptString: Leaf(iPath, TParameterValue(static_cast<const TPersistentString&>(iNode).GetValue())); break;
      case ptBoolean: Leaf(iPath, TParameterValue(static_cast<const TPersistentBoolean&>(iNode).GetValue())); break;
      case ptDateTime: break;
      case ptArray: {
        Enter(iDepth);
        int index = 0;
        for (const auto& item : static_cast<const TPersistentArray&>(iNode)) {
          if (item) Add(*item, ChildPath(iPath, std::to_string(index)), iDepth + 1);
          ++index;
        }
        break;
      }
      case ptObject:
        Enter(iDepth);
        for (const auto& [name, value] : static_cast<const TPersistentObject&>(iNode).Members())
          if (value) Add(*value, ChildPath(iPath, name), iDepth + 1);
        break;
    }
  }

  std::vector<THTTPClientLeaf> Take() { return std::move(fLeaves); }

 private:
  static std::string ChildPath(const std::string& iPath, const std::string& iName) {
    std::string path;
    path.reserve(iPath.size() + 1 + iName.size());
    path.append(iPath).append(1, '/').append(iName);
    return path;
  }
  void Enter(int iDepth) const {
    if (iDepth >= fLimits.MaxDepth)
      throw Exception(Format("JSON answer nests deeper than %d levels; nothing published", fLimits.MaxDepth));
  }
  void Leaf(const std::string& iPath, TParameterValue iValue) {
    if (fLeaves.size() >= fLimits.MaxLeaves)
      throw Exception(Format("JSON answer holds more than %d values; nothing published", fLimits.MaxLeaves));
    fLeaves.push_back({iPath, std::move(iValue)});
  }

  const THTTPClientJSONLimits& fLimits;
  std::vector<THTTPClientLeaf> fLeaves;
};

// Servers do not always say their character set; what is no UTF-8 is taken as Latin-1, so
// every state is valid text.
std::string BodyText(std::string iBody) { return IsValidUtf8(iBody) ? std::move(iBody) : Latin1ToUtf8(iBody); }

std::string PollErrorKey(const std::exception& iError) {
  if (const auto* status = dynamic_cast<const EHTTPStatusError*>(&iError))
    return Format("poll status %d", status->Status());
  if (const auto* curl = dynamic_cast<const ECurlError*>(&iError))
    return Format("poll curl %d", static_cast<int>(curl->Code()));
  return std::string("poll ") + typeid(iError).name();
}

}  // namespace

std::vector<THTTPClientLeaf> FlattenJSON(const IPersistentStorage& iNode, const std::string& iRoot,
                                         const THTTPClientJSONLimits& iLimits) {
  TJSONFlattener flattener(iLimits);
  if (iNode) flattener.Add(*iNode, iRoot, 0);
  return flattener.Take();
}

// --- THTTPClientConnectionConfigData ---

const TConnectionClassAttributes& THTTPClientConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{.Parent = &TBaseParameterConnectionConfigData::Attributes(),
                                                      .ID = "HTTPClient",
                                                      .Category = "Generic",
                                                      .Description = "HTTP Client"};
  return sAttributes;
}

const TConnectionConfigFields& THTTPClientConnectionConfigData::ConfigFields() {
  using F = TConnectionConfigField<THTTPClientConnectionConfigData>;
  using Self = THTTPClientConnectionConfigData;
  static const TConnectionConfigFields sFields = TBaseParameterConnectionConfigData::ConfigFields().With({
      F::String("URL", &Self::URL),
      F::String("AuthUser", &Self::AuthUser),
      F::String("AuthPassword", &Self::AuthPassword),
      F::String("AuthToken", &Self::AuthToken),
      F::Boolean("PollingEnabled", &Self::PollingEnabled, true),
      F::Integer("PollingInterval", &Self::PollingInterval, 5000, std::numeric_limits<int32_t>::min(),
                 std::numeric_limits<int32_t>::max(), false),
      F::Enum("ParseMode", &Self::ParseMode, pmNone),
      F::String("CAFile", &Self::CAFile),
  });
  return sFields;
}

void THTTPClientConnectionConfigData::DoEnumerateParameters(const TAddParameter& iAdd) const {
  TBaseParameterConnectionConfigData::DoEnumerateParameters(iAdd);
  iAdd(TParameterInfo("poll", "", "", TParameterValueDefinition::NewTrigger(), {tsCanWrite}));
  if (ParseMode == pmNone)
    iAdd(TParameterInfo("data", "data", "", TParameterValueDefinition::NewString(), {tsCanRead}));
}

// --- THTTPClientConnection ---

THTTPClientConnection::THTTPClientConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TTypedConnection(iContext, iConfigData),
      fConfig(TypedConfigData()),
      fPollingIntervalMs(std::max(fConfig.PollingInterval, MinPollingIntervalMs)),
      fHTTP(std::make_unique<TIdHTTPEx>(10000, true)) {
  if (fConfig.PollingEnabled && fConfig.PollingInterval < MinPollingIntervalMs)
    LogFmt(llWarning, "Polling interval of %d ms raised to %d ms", fConfig.PollingInterval, MinPollingIntervalMs);
  fHTTP->SetCAFile(fConfig.CAFile);
  fHTTP->SetCredentials(fConfig.AuthUser, fConfig.AuthPassword);
  fHTTP->SetBearerToken(fConfig.AuthToken);
  // A fetch that waits on a slow server gives up as soon as the connection stops.
  fHTTP->SetAbortCheck([this] { return IsStopping(); });
  AddStopStep("poll timer", [this] { fPollTimer.reset(); });
}

THTTPClientConnection::~THTTPClientConnection() = default;

void THTTPClientConnection::DoStart() {
  TTypedConnection::DoStart();
  if (!fConfig.PollingEnabled) return;
  fPollTimer = std::make_unique<TSimpleTimer>(fPollingIntervalMs, "PollTimer " + fConnectionID, [this] {
    try {
      Fetch();
    } catch (const std::exception& e) {
      // A server that stays away fails every tick: each kind of failure is said once a
      // second at most.
      LogLimited(llError, PollErrorKey(e), e.what());
    }
  });
}

void THTTPClientConnection::Fetch() {
  std::lock_guard lock(fPollLock);
  fHTTP->SetLimits(fRequestLimits);
  // Each fetch is a request of its own: the last one tells whether the server is reached and
  // gives usable answers.
  try {
    std::string body = fHTTP->Get(fConfig.URL).Body;
    try {
      PublishBodyLocked(std::move(body));
    } catch (const Exception& e) {
      // Said with the URL it came from (without credentials and query, as every URL we log).
      throw Exception(RedactURL(fConfig.URL) + ": " + e.what());
    }
  } catch (...) {
    SetSubState(cssNotConnected);
    throw;
  }
  SetSubState(cssConnected);
}

void THTTPClientConnection::PublishBody(std::string iBody) {
  std::lock_guard lock(fPollLock);
  PublishBodyLocked(std::move(iBody));
}

void THTTPClientConnection::PublishBodyLocked(std::string iBody) {
  if (fConfig.ParseMode != pmJSON) {
    SetParameterState("data", TParameterValue(BodyText(std::move(iBody))), true);
    return;
  }
  // Every leaf is known good before the first is published: a refused answer changes nothing.
  for (auto& leaf : FlattenJSON(ParsePersistentJSON(BodyText(std::move(iBody))), "data", fJSONLimits))
    SetParameterState(leaf.Path, leaf.Value, true);
}

void THTTPClientConnection::DoSetParameter(TSetParameterInfo& ioInfo) {
  TTypedConnection::DoSetParameter(ioInfo);
  if (ioInfo.Parameter != "poll") return;
  Fetch();
  ioInfo.Handled = true;
  ioInfo.Echo = true;
}

static const bool sRegistered = TConnectionTypeRegistry::RegisterConnectionType(
    TConnectionTypeInfo::Create<THTTPClientConnection, THTTPClientConnectionConfigData>());

}  // namespace quintor
