#include "Protocols/LWRP/LWRPConnection.h"

#include <cmath>
#include <limits>
#include <optional>

#include "Classes/NumberText.h"
#include "Classes/TCPSocket.h"

namespace quintor {

namespace {

constexpr int kRetrieveTimeoutMs = 10000;

// A number of a request's path ("\d+" matched already); nothing when it does not fit an int.
int PathNumber(const std::string& iDigits) {
  auto number = TextToInt32(iDigits);
  return number ? *number : -1;
}

// The request's value as a whole number; nothing for a text that is no number, a float that
// is not finite, or anything outside 32 bits.
std::optional<int> IntegerOf(const TParameterValue& iValue) {
  int64_t value;
  if (iValue.ValueType == pvtString) {
    if (auto integer = TextToInt64(iValue.StringValue)) {
      value = *integer;
    } else if (auto number = TextToFloat(iValue.StringValue); number && std::isfinite(*number)) {
      value = static_cast<int64_t>(std::trunc(std::fmax(std::fmin(*number, 1e18), -1e18)));
    } else {
      return std::nullopt;
    }
  } else if (iValue.ValueType == pvtFloat) {
    if (!std::isfinite(iValue.FloatValue)) return std::nullopt;
    value = static_cast<int64_t>(std::trunc(std::fmax(std::fmin(iValue.FloatValue, 1e18), -1e18)));
  } else {
    value = iValue.ToInteger();
  }
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(value);
}

// Tenths of a dB, halves to even (the default rounding mode); nothing for a gain that is no
// number or does not fit.
std::optional<int> TenthsOf(double iValue) {
  if (!std::isfinite(iValue)) return std::nullopt;
  double tenths = std::nearbyint(iValue * 10.0);
  if (tenths < std::numeric_limits<int>::min() || tenths > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(tenths);
}

std::optional<int> GainTenthsOf(const TParameterValue& iValue) {
  if (iValue.ValueType == pvtString) {
    auto number = TextToFloat(iValue.StringValue);
    return number ? TenthsOf(*number) : std::nullopt;
  }
  return TenthsOf(iValue.ToFloat());
}

// Configured alarm levels as tenths; a level beyond the int range is limited to it.
int LevelTenths(double iLevel) {
  if (auto tenths = TenthsOf(iLevel)) return *tenths;
  return iLevel < 0 ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
}

// --- configuration ---

void WriteLevelDetect(const TLWRPConnectionConfigData& iSelf, TPersistentObject& oConfig) {
  auto levelDetect = NewPersistentObject();
  for (auto type : {ldtInput, ldtOutput}) {
    auto channels = NewPersistentObject();
    for (int n = 1; n <= LWRPLevelChannels; ++n) {
      const auto& level = iSelf.LevelConfig(type, n);
      auto item = NewPersistentObject();
      item->SetBoolean("Enabled", level.Enabled);
      item->SetNumber("SilenceLevel", level.SilenceLevel);
      item->SetNumber("SilenceDuration", level.SilenceDuration);
      item->SetNumber("ClipLevel", level.ClipLevel);
      item->SetNumber("ClipDuration", level.ClipDuration);
      channels->SetObject(std::to_string(n), item);
    }
    levelDetect->SetObject(TEnum<TLevelDetectType>::ToKey(type), channels);
  }
  oConfig.SetObject("LevelDetect", levelDetect);
}

int DurationSetting(const TPersistentObject& iObject, const std::string& iKey, int iDefault) {
  return static_cast<int>(
      ConfigIntegerFromStored(iObject.FindInteger(iKey, iDefault), cirClampToInt, 0, std::numeric_limits<int>::max()));
}

void ReadLevelDetect(TLWRPConnectionConfigData& ioSelf, const TPersistentObject& iConfig) {
  // Named locals: a missing member gives a fresh object that must outlive its use.
  const IPersistentObject levelDetect = iConfig.FindObjectOrEmpty("LevelDetect");
  const TLWRPLevelConfig defaults;
  for (auto type : {ldtInput, ldtOutput}) {
    const IPersistentObject channels = levelDetect->FindObjectOrEmpty(TEnum<TLevelDetectType>::ToKey(type));
    for (int n = 1; n <= LWRPLevelChannels; ++n) {
      const IPersistentObject item = channels->FindObjectOrEmpty(std::to_string(n));
      auto& level = ioSelf.LevelConfig(type, n);
      level.Enabled = item->FindBoolean("Enabled", defaults.Enabled);
      level.SilenceLevel = item->FindNumber("SilenceLevel", defaults.SilenceLevel);
      level.SilenceDuration = DurationSetting(*item, "SilenceDuration", defaults.SilenceDuration);
      level.ClipLevel = item->FindNumber("ClipLevel", defaults.ClipLevel);
      level.ClipDuration = DurationSetting(*item, "ClipDuration", defaults.ClipDuration);
    }
  }
}

}  // namespace

// --- TLWRPConnectionConfigData ---

TLWRPConnectionConfigData::TLWRPConnectionConfigData() { Port = GetDefaultPort(); }

const TConnectionClassAttributes& TLWRPConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{.Parent = &TBaseTCPConnectionConfigData::Attributes(),
                                                      .ID = "LWRP",
                                                      .Category = "Axia",
                                                      .Description = "Livewire Routing Protocol (LWRP)"};
  return sAttributes;
}

const TConnectionConfigFields& TLWRPConnectionConfigData::ConfigFields() {
  using F = TConnectionConfigField<TLWRPConnectionConfigData>;
  using Self = TLWRPConnectionConfigData;
  static const TConnectionConfigFields sFields = TBaseTCPConnectionConfigData::ConfigFields().With({
      F::String("Password", &Self::Password),
      F::Integer("DestinationCount", &Self::DestinationCount, 0, 0, MaxCount, true),
      F::Integer("SourceCount", &Self::SourceCount, 0, 0, MaxCount, true),
      F::Integer("GPICount", &Self::GPICount, 0, 0, MaxCount, true),
      F::Integer("GPOCount", &Self::GPOCount, 0, 0, MaxCount, true),
      F::Integer("MixpointCount", &Self::MixpointCount, 0, 0, MaxMixpointCount, true),
      F::Integer("InputCount", &Self::InputCount, 0, 0, MaxCount, true),
      F::Boolean("InvertLogic", &Self::InvertLogic, true),
      F::Boolean("WriteableGPIs", &Self::WriteableGPIs),
      F::Boolean("FPSTATEnabled", &Self::FPSTATEnabled),
      F::Integer("FPSTATInterval", &Self::FPSTATInterval, 15, std::numeric_limits<int32_t>::min(),
                 std::numeric_limits<int32_t>::max(), false),
      F::Custom("LevelDetect", WriteLevelDetect, ReadLevelDetect,
                [](Self& ioSelf) { ioSelf.LevelDetectConfig.fill(TLWRPLevelConfig{}); }),
  });
  return sFields;
}

TLWRPNodeLayout TLWRPConnectionConfigData::NodeLayout() const {
  TLWRPNodeLayout layout;
  layout.SourceCount = SourceCount;
  layout.DestinationCount = DestinationCount;
  layout.GPICount = GPICount;
  layout.GPOCount = GPOCount;
  layout.MixpointCount = MixpointCount;
  layout.InputCount = InputCount;
  layout.InvertLogic = InvertLogic;
  layout.FPSTATEnabled = FPSTATEnabled;
  for (size_t i = 0; i < LevelDetectConfig.size(); ++i) layout.LevelEnabled[i] = LevelDetectConfig[i].Enabled;
  return layout;
}

void TLWRPConnectionConfigData::DoEnumerateParameters(const TAddParameter& iAdd) const {
  TBaseTCPConnectionConfigData::DoEnumerateParameters(iAdd);
  const auto text = TParameterValueDefinition::NewString();
  const auto boolean = TParameterValueDefinition::NewBoolean();
  const auto integer = TParameterValueDefinition::NewInteger();
  const auto number = TParameterValueDefinition::NewFloat();
  const TParameterFlags r{tsCanRead};
  const TParameterFlags rw{tsCanRead, tsCanWrite};
  auto add = [&](const std::string& iID, const std::string& iCaption, const TParameterValueDefinition& iDefinition,
                 TParameterFlags iFlags) { iAdd(TParameterInfo(iID, iCaption, "", iDefinition, iFlags)); };

  add("device/name", "Device Name", text, r);
  add("device/product", "Device Product", text, r);
  add("device/model", "Device Model", text, r);
  add("device/version", "Device Version", text, r);
  if (FPSTATEnabled) {
    add("status/temperature", "Temperature", number, r);
    add("status/psu", "PSU", boolean, r);
    add("status/poe", "POE", boolean, r);
    add("status/net0", "Net0", boolean, r);
    add("status/net1", "Net1", boolean, r);
  }
  for (int n = 1; n <= SourceCount; ++n) {
    add(Format("source/%d/name", n), Format("Source %d Name", n), text, rw);
    add(Format("source/%d/enabled", n), Format("Source %d enabled", n), boolean, rw);
    add(Format("source/%d/address", n), Format("Source %d Address", n), text, rw);
    add(Format("source/%d/channels", n), Format("Source %d Number of Channels", n), integer, r);
    add(Format("source/%d/gain", n), Format("Source %d Gain", n), number, rw);
    add(Format("source/%d/sendaddress", n), Format("Source %d Send Address", n), text, r);
  }
  for (int n = 1; n <= DestinationCount; ++n) {
    add(Format("destination/%d/name", n), Format("Destination %d Name", n), text, rw);
    add(Format("destination/%d/address", n), Format("Destination %d Address", n), text, rw);
    add(Format("destination/%d/channels", n), Format("Destination %d Number of Channels", n), integer, rw);
    add(Format("destination/%d/gain", n), Format("Destination %d Gain", n), number, rw);
    add(Format("destination/%d/up", n), Format("Destination %d Status", n), boolean, r);
    add(Format("destination/%d/receiveaddress", n), Format("Destination %d Receive Address", n), text, r);
  }
  for (int n = 1; n <= GPICount; ++n) {
    for (int pin = 1; pin <= LWRPGPIOPins; ++pin)
      add(Format("gpi/%d/pin/%d", n, pin), Format("GPI %d Pin %d", n, pin), boolean, WriteableGPIs ? rw : r);
    add(Format("gpi/%d/message", n), Format("GPI %d Message", n), text, rw);
  }
  for (int n = 1; n <= GPOCount; ++n) {
    for (int pin = 1; pin <= LWRPGPIOPins; ++pin)
      add(Format("gpo/%d/pin/%d", n, pin), Format("GPO %d Pin %d", n, pin), boolean, rw);
    add(Format("gpo/%d/message", n), Format("GPO %d Message", n), text, rw);
  }
  for (int output = 1; output <= MixpointCount; ++output)
    for (int input = 1; input <= MixpointCount; ++input)
      add(Format("mixer/%d/%d", output, input), Format("Mixpoint Output %d Input %d", output, input), integer, rw);
  for (int n = 1; n <= InputCount; ++n) add(Format("input/%d/aessync", n), Format("Input %d AES Sync", n), boolean, r);

  static constexpr std::pair<const char*, const char*> kAlarms[] = {
      {"silence/left", "Silence Left Channel"}, {"silence/right", "Silence Right Channel"},
      {"silence/any", "Silence Any Channel"},   {"silence/both", "Silence Both Channels"},
      {"clip/left", "Clipping Left Channel"},   {"clip/right", "Clipping Right Channel"},
      {"clip/any", "Clipping Any Channel"},     {"clip/both", "Clipping Both Channels"}};
  for (auto type : {ldtInput, ldtOutput})
    for (int n = 1; n <= LWRPLevelChannels; ++n) {
      if (!LevelConfig(type, n).Enabled) continue;
      const char* path = type == ldtInput ? "input" : "output";
      const char* caption = type == ldtInput ? "Input" : "Output";
      for (const auto& [element, elementCaption] : kAlarms)
        add(Format("%s/%d/%s", path, n, element), Format("%s %d %s", caption, n, elementCaption), boolean, r);
    }
}

// --- TLWRPConnection ---

TLWRPConnection::TLWRPConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TTypedConnection(iContext, iConfigData),
      fLWRPConfigData(&TypedConfigData()),
      fNodeState(
          fLWRPConfigData->NodeLayout(),
          [this](const std::string& iParameter, const TParameterValue& iValue) {
            SetParameterState(iParameter, iValue, false);
          },
          [this](std::string_view iWhat, int64_t iNumber) {
            LogLimited(llDebug, "range " + std::string(iWhat),
                       Format("%s %d ignored: outside the configured count", std::string(iWhat), iNumber));
          }),
      fLineReader([this](std::string_view iLine) { HandleLine(iLine); },
                  [this](size_t iLength) {
                    LogLimited(llWarning, "overlong line",
                               Format("Received line of %d bytes dropped: longer than %d", iLength, LWRPMaxLineLength));
                  }) {
  // The password goes into the LOGIN line as it is; it must not end that line early.
  if (LWRPHasControlCharacter(fLWRPConfigData->Password))
    throw EConnectionError("Invalid password: it holds a control character");
  if (fLWRPConfigData->FPSTATEnabled && fLWRPConfigData->FPSTATInterval < 1)
    LogFmt(llWarning, "FPSTAT interval of %d s raised to 1 s", fLWRPConfigData->FPSTATInterval);
}

TLWRPConnection::~TLWRPConnection() = default;

int TLWRPConnection::FPSTATIntervalMs() const {
  int seconds = fLWRPConfigData->FPSTATInterval;
  if (seconds < 1) seconds = 1;
  if (seconds > std::numeric_limits<int>::max() / 1000) seconds = std::numeric_limits<int>::max() / 1000;
  return seconds * 1000;
}

void TLWRPConnection::SendLine(const std::string& iLine) { fAsyncTCPClient->Write(iLine + "\r\n"); }

void TLWRPConnection::ClientNewConnection(TBaseSimpleTCPClient& iSender) {
  TBaseAsyncTCPConnection::ClientNewConnection(iSender);
  const auto& config = *fLWRPConfigData;
  SendLine("LOGIN " + LWRPAscii(config.Password));
  SendLine("VER");
  if (config.SourceCount > 0) {
    SendLine("SRC");
    SendLine("STAT SRC");
  }
  if (config.DestinationCount > 0) {
    SendLine("DST");
    SendLine("STAT DST");
  }
  if (config.GPICount > 0) SendLine("ADD GPI");
  if (config.GPOCount > 0) SendLine("ADD GPO");
  if (config.MixpointCount > 0) SendLine("MIX");
  if (config.InputCount > 0) SendLine("STAT ICH");
  for (auto type : {ldtInput, ldtOutput})
    for (int n = 1; n <= LWRPLevelChannels; ++n) {
      const auto& level = config.LevelConfig(type, n);
      if (!level.Enabled) continue;
      SendLine(Format("LVL %s %d CLIP.LEVEL:%d CLIP.TIME:%d LOW.LEVEL:%d LOW.TIME:%d", type == ldtInput ? "ICH" : "OCH",
                      n, LevelTenths(level.ClipLevel), level.ClipDuration, LevelTenths(level.SilenceLevel),
                      level.SilenceDuration));
    }
  if (config.FPSTATEnabled)
    fFPSTATTimer = std::make_unique<TSimpleTimer>(FPSTATIntervalMs(), "FPSTATTimer " + fConnectionID, [this] {
      try {
        SendLine("FPSTAT");
      } catch (const std::exception&) {
      }
    });
}

void TLWRPConnection::ClientDisconnect(TBaseSimpleTCPClient& iSender) {
  TBaseAsyncTCPConnection::ClientDisconnect(iSender);
  fFPSTATTimer.reset();
  // The read thread has ended: a line cut off by the lost link must not prefix the next one.
  fLineReader.Reset();
  fNodeState.LinkLost();
}

void TLWRPConnection::ClientReceive(TSimpleAsyncTCPClient& iSender) {
  auto& io = iSender.IOHandler();
  if (!io.WaitReadable(1000)) return;
  fLineReader.Feed(io.ReadAvailable());
}

void TLWRPConnection::HandleLine(std::string_view iLine) {
  if (ParseLWRPLine(iLine, fLine)) fNodeState.HandleLine(fLine);
}

bool TLWRPConnection::QuotedValue(const TSetParameterInfo& iInfo, std::string& oQuoted) {
  std::string ascii = LWRPAscii(iInfo.Value.ToString());
  auto problem = LWRPQuotedValueProblem(ascii);
  if (!problem.empty()) {
    LogLimited(llWarning, "unsendable " + iInfo.Parameter + " " + problem,
               Format("Set request for %s not sent: %s", iInfo.Parameter, problem));
    return false;
  }
  oQuoted = "\"" + EscapeLWRPString(ascii) + "\"";
  return true;
}

// GPI/GPO pins: the four pins not set stay as they are ("x").
bool TLWRPConnection::SetPin(TSetParameterInfo& ioInfo, int iPort, int iPin, const char* iCommand, int iPortCount) {
  if (iPort < 1 || iPort > iPortCount || iPin < 1 || iPin > LWRPGPIOPins) return false;
  std::string state = "xxxxx";
  state[static_cast<size_t>(iPin - 1)] = ioInfo.Value.ToBoolean() == fLWRPConfigData->InvertLogic ? 'L' : 'H';
  SendLine(Format("%s %d %s", iCommand, iPort, state));
  return true;
}

bool TLWRPConnection::SetMessage(TSetParameterInfo& ioInfo, int iPort, const char* iCommand, int iPortCount) {
  std::string quoted;
  if (iPort < 1 || iPort > iPortCount || !QuotedValue(ioInfo, quoted)) return false;
  SendLine(Format("%s %d CMD:%s", iCommand, iPort, quoted));
  return true;
}

bool TLWRPConnection::SetDestination(TSetParameterInfo& ioInfo, int iNumber, const std::string& iElement) {
  std::string quoted;
  if (iElement == "address" || iElement == "name") {
    if (!QuotedValue(ioInfo, quoted)) return false;
    SendLine(Format("DST %d %s:%s", iNumber, iElement == "address" ? "ADDR" : "NAME", quoted));
    return true;
  }
  if (iElement == "channels") {
    auto channels = IntegerOf(ioInfo.Value);
    if (!channels) return false;
    SendLine(Format("DST %d NCHN:%d", iNumber, *channels));
    return true;
  }
  if (iElement == "gain") {
    auto tenths = GainTenthsOf(ioInfo.Value);
    if (!tenths) return false;
    SendLine(Format("DST %d OUGN:%d", iNumber, *tenths));
    return true;
  }
  return false;
}

bool TLWRPConnection::SetSource(TSetParameterInfo& ioInfo, int iNumber, const std::string& iElement) {
  std::string quoted;
  if (iElement == "address" || iElement == "name") {
    if (!QuotedValue(ioInfo, quoted)) return false;
    SendLine(Format("SRC %d %s:%s", iNumber, iElement == "address" ? "RTPA" : "PSNM", quoted));
    return true;
  }
  if (iElement == "gain") {
    auto tenths = GainTenthsOf(ioInfo.Value);
    if (!tenths) return false;
    SendLine(Format("SRC %d INGN:%d", iNumber, *tenths));
    return true;
  }
  if (iElement == "enabled") {
    SendLine(Format("SRC %d RTPE:%d", iNumber, ioInfo.Value.ToBoolean() ? 1 : 0));
    return true;
  }
  return false;
}

bool TLWRPConnection::SetMixpoint(TSetParameterInfo& ioInfo, int iOutput, int iInput) {
  const int size = fLWRPConfigData->MixpointCount;
  auto value = IntegerOf(ioInfo.Value);
  if (iOutput < 1 || iOutput > size || iInput < 1 || iInput > size || !value) return false;
  if (*value <= LWRPMixpointOff)
    SendLine(Format("MIX %d %d", iOutput, iInput));
  else
    SendLine(Format("MIX %d %d:%d", iOutput, iInput, *value));
  return true;
}

// Nothing is echoed: the node tells every change itself.
void TLWRPConnection::DoSetParameter(TSetParameterInfo& ioInfo) {
  const auto& config = *fLWRPConfigData;
  TRegularExpressionMatch match;
  auto number = [&](int iGroup) { return PathNumber(match.Group(iGroup)); };
  if (ioInfo.Matches("gpo/(\\d+)/pin/(\\d+)", match)) {
    ioInfo.Handled = SetPin(ioInfo, number(1), number(2), "GPO", config.GPOCount);
  } else if (ioInfo.Matches("gpo/(\\d+)/message", match)) {
    ioInfo.Handled = SetMessage(ioInfo, number(1), "GPO", config.GPOCount);
  } else if (ioInfo.Matches("gpi/(\\d+)/pin/(\\d+)", match)) {
    ioInfo.Handled = config.WriteableGPIs && SetPin(ioInfo, number(1), number(2), "GPI", config.GPICount);
  } else if (ioInfo.Matches("gpi/(\\d+)/message", match)) {
    ioInfo.Handled = SetMessage(ioInfo, number(1), "GPI", config.GPICount);
  } else if (ioInfo.Matches("destination/(\\d+)/(\\S+)", match)) {
    // The node has destinations beyond the ones exposed here; it refuses numbers it lacks.
    ioInfo.Handled = number(1) >= 1 && SetDestination(ioInfo, number(1), match.Group(2));
  } else if (ioInfo.Matches("source/(\\d+)/(\\S+)", match)) {
    ioInfo.Handled = number(1) >= 1 && SetSource(ioInfo, number(1), match.Group(2));
  } else if (ioInfo.Matches("mixer/(\\d+)/(\\d+)", match)) {
    ioInfo.Handled = SetMixpoint(ioInfo, number(1), number(2));
  }
}

// --- retrieving the counts ---

TLWRPNodeCounts RetrieveLWRPNodeCounts(const std::string& iHost, int iPort) {
  TTCPSocket socket;
  socket.Connect(iHost, iPort, kRetrieveTimeoutMs, nullptr);
  socket.SetReadTimeout(kRetrieveTimeoutMs);
  socket.SetWriteTimeout(kRetrieveTimeoutMs);
  socket.Write("VER\r\n");
  std::string line;
  LWRPTextFromWire(socket.ReadLn(LWRPMaxLineLength), line);
  socket.Close();
  TLWRPLine parsed;
  if (!ParseLWRPLine(line, parsed) || parsed.Command != "VER") throw Exception(Format("Unexpected reply: %s", line));
  auto count = [&](std::string_view iKey) {
    const auto* value = parsed.Find(iKey);
    auto number = value ? TextToInt32(*value) : std::nullopt;
    return number ? *number : 0;
  };
  TLWRPNodeCounts counts;
  counts.Destinations = count("NDST");
  counts.Sources = count("NSRC");
  counts.GPIs = count("NGPI");
  counts.GPOs = count("NGPO");
  counts.Mixpoints = count("MIX");
  counts.Inputs = count("INP");
  return counts;
}

static const bool sRegistered = TConnectionTypeRegistry::RegisterConnectionType(
    TConnectionTypeInfo::Create<TLWRPConnection, TLWRPConnectionConfigData>());

}  // namespace quintor
