#include "Protocols/DHDREST/DHDRESTConnection.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "Classes/NumberText.h"

namespace quintor {

namespace {

constexpr int RequestTimeoutMs = 10000;

// An IPv6 address goes into a URL in brackets.
std::string URLHost(const std::string& iHost) {
  if (iHost.find(':') != std::string::npos && !iHost.starts_with("[")) return "[" + iHost + "]";
  return iHost;
}

// The number of a matched path when it lies in 1..iCount.
std::optional<int> NumberInRange(const TRegularExpressionMatch& iMatch, int iCount) {
  const auto number = TextToInt32(iMatch.Group(1));
  if (!number || *number < 1 || *number > iCount) return std::nullopt;
  return *number;
}

// A snapshot number: a text must be a whole number (a text that is none must not load snapshot
// 0); a float is cut to its whole part as for any integer parameter.
std::optional<int64_t> SnapshotOf(const TParameterValue& iValue) {
  std::optional<int64_t> number;
  switch (iValue.ValueType) {
    case pvtString: number = TextToInt64(iValue.StringValue); break;
    case pvtFloat:
      if (std::isfinite(iValue.FloatValue) && std::fabs(iValue.FloatValue) < 1e18)
        number = static_cast<int64_t>(std::trunc(iValue.FloatValue));
      break;
    default: number = iValue.ToInteger(); break;
  }
  if (number && (*number < std::numeric_limits<int32_t>::min() || *number > std::numeric_limits<int32_t>::max()))
    return std::nullopt;
  return number;
}

}  // namespace

// --- TDHDRESTConnectionConfigData ---

const TConnectionClassAttributes& TDHDRESTConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{.Parent = &TBaseParameterConnectionConfigData::Attributes(),
                                                      .ID = "DHDREST",
                                                      .Category = "DHD",
                                                      .Description = "DHD REST API"};
  return sAttributes;
}

const TConnectionConfigFields& TDHDRESTConnectionConfigData::ConfigFields() {
  using F = TConnectionConfigField<TDHDRESTConnectionConfigData>;
  using Self = TDHDRESTConnectionConfigData;
  static const TConnectionConfigFields sFields = TBaseParameterConnectionConfigData::ConfigFields().With({
      F::String("Host", &Self::Host),
      F::Port("Port", &Self::Port, DefaultPort).KeepMemberWhenMissing(),
      F::String("Token", &Self::Token),
  });
  return sFields;
}

void TDHDRESTConnectionConfigData::DoEnumerateParameters(const TAddParameter& iAdd) const {
  TBaseParameterConnectionConfigData::DoEnumerateParameters(iAdd);
  const auto text = TParameterValueDefinition::NewString();
  const auto integer = TParameterValueDefinition::NewInteger();
  const TParameterFlags w{tsCanWrite};
  for (int n = 1; n <= ChannelCount; ++n) {
    iAdd(TParameterInfo(Format("channel/%d/label", n), Format("Channel %d Label", n), "", text, w));
    iAdd(TParameterInfo(Format("channel/%d/snapshot", n), Format("Channel %d Load Snapshot", n), "", integer, w));
  }
  for (int n = 1; n <= GlobalLabelCount; ++n)
    iAdd(TParameterInfo(Format("globallabel/%d", n), Format("Global Label %d", n), "", text, w));
  // An integer, as the snapshot number is sent.
  for (int n = 1; n <= MixerCount; ++n)
    iAdd(TParameterInfo(Format("mixer/%d/snapshot", n), Format("Mixer %d Load Snapshot", n), "", integer, w));
}

// --- TDHDRESTConnection ---

TDHDRESTConnection::TDHDRESTConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TTypedConnection(iContext, iConfigData),
      fDHDRESTConfigData(TypedConfigData()),
      fHTTP(std::make_unique<TIdHTTPEx>(RequestTimeoutMs, true)) {
  // A request waiting on a core that does not answer gives up as soon as the connection stops.
  fHTTP->SetAbortCheck([this] { return IsStopping(); });
}

TDHDRESTConnection::~TDHDRESTConnection() = default;

void TDHDRESTConnection::DoStart() {
  TTypedConnection::DoStart();
  if (fDHDRESTConfigData.Host.find_first_not_of(" \t") == std::string::npos)
    throw EConnectionError("No host configured");
  CheckPort(fDHDRESTConfigData.Port);
}

std::string TDHDRESTConnection::BuildURL(const std::string& iActionPath, const TDHDRESTQuery& iQuery) const {
  // The token is encoded like every value: one holding "&" or "#" would otherwise cut the query.
  std::string url = Format("http://%s:%d%s?Token=%s", URLHost(fDHDRESTConfigData.Host), fDHDRESTConfigData.Port,
                           iActionPath, EncodeQueryValue(fDHDRESTConfigData.Token));
  for (const auto& [name, value] : iQuery) url += "&" + name + "=" + EncodeQueryValue(value);
  return url;
}

void TDHDRESTConnection::SendDHDRESTRequest(const std::string& iActionPath, const TDHDRESTQuery& iQuery) {
  fHTTP->Get(BuildURL(iActionPath, iQuery));
}

void TDHDRESTConnection::DoSetParameter(TSetParameterInfo& ioInfo) {
  TTypedConnection::DoSetParameter(ioInfo);
  struct TAction {
    const char* Pattern;
    int Count;
    const char* Path;
    int ObjectOffset;  // the mixers count from 0 on the core
    bool Snapshot;
  };
  static const TAction kActions[] = {
      {"channel/(\\d+)/label", TDHDRESTConnectionConfigData::ChannelCount, "/action/setchannellabel", 0, false},
      {"channel/(\\d+)/snapshot", TDHDRESTConnectionConfigData::ChannelCount, "/action/loadch", 0, true},
      {"mixer/(\\d+)/snapshot", TDHDRESTConnectionConfigData::MixerCount, "/action/loadmx", -1, true},
      {"globallabel/(\\d+)", TDHDRESTConnectionConfigData::GlobalLabelCount, "/action/setgloballabel", 0, false},
  };
  for (const auto& action : kActions) {
    TRegularExpressionMatch match;
    if (!ioInfo.Matches(action.Pattern, match)) continue;
    const auto number = NumberInRange(match, action.Count);
    if (!number) return;
    TDHDRESTQuery query{{"ObjectID", std::to_string(*number + action.ObjectOffset)}};
    if (action.Snapshot) {
      const auto snapshot = SnapshotOf(ioInfo.Value);
      if (!snapshot) {
        LogLimited(
            llWarning, "snapshot " + ioInfo.Parameter,
            Format("Set request for %s not sent: %s is no snapshot number", ioInfo.Parameter, ioInfo.Value.ToString()));
        return;
      }
      query.emplace_back("SnapshotID", std::to_string(*snapshot));
    } else {
      query.emplace_back("Name", ioInfo.Value.ToString());
    }
    SendDHDRESTRequest(action.Path, query);
    ioInfo.Handled = true;
    ioInfo.Echo = true;
    return;
  }
}

static const bool sRegistered = TConnectionTypeRegistry::RegisterConnectionType(
    TConnectionTypeInfo::Create<TDHDRESTConnection, TDHDRESTConnectionConfigData>());

}  // namespace quintor
