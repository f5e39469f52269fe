#include "Protocols/K8055/K8055Connection.h"

#include <algorithm>
#include <functional>

namespace quintor {

namespace {

// Which connection uses each card address: two connections on one board would close it under
// each other.
std::array<std::string, K8055MaxCards>& CardOwners() REQUIRES(K8055Lock()) {
  static std::array<std::string, K8055MaxCards> sOwners;
  return sOwners;
}

using TK8055Call = std::function<bool(IK8055Driver& iDriver)>;

// The driver call a set request asks for; empty when the request is not for an output the
// board has, or its value is out of range.
TK8055Call OutputCall(const TSetParameterInfo& iInfo) {
  const TParameterValue& value = iInfo.Value;
  const bool isBoolean = value.ValueType == pvtBoolean;
  const int64_t number = value.ToInteger();
  const bool inRange = number >= 0 && number <= 255;
  const int analog = static_cast<int>(number);
  if (iInfo.Parameter == "digital/out/all") {
    const bool on = value.ToBoolean();
    return [on](IK8055Driver& iDriver) { return on ? iDriver.SetAllDigital() : iDriver.ClearAllDigital(); };
  }
  TRegularExpressionMatch match;
  if (iInfo.Matches("digital/out/(\\d)", match)) {
    const int channel = match.Group(1)[0] - '0';
    if (channel < 1 || channel > 8) return {};
    const bool on = value.ToBoolean();
    return [on, channel](IK8055Driver& iDriver) {
      return on ? iDriver.SetDigitalChannel(channel) : iDriver.ClearDigitalChannel(channel);
    };
  }
  if (iInfo.Parameter == "analog/out/all") {
    if (isBoolean) {
      const bool on = value.BooleanValue;
      return [on](IK8055Driver& iDriver) { return on ? iDriver.SetAllAnalog() : iDriver.ClearAllAnalog(); };
    }
    if (!inRange) return {};
    return [analog](IK8055Driver& iDriver) { return iDriver.OutputAllAnalog(analog, analog); };
  }
  if (iInfo.Matches("analog/out/(\\d)", match)) {
    const int channel = match.Group(1)[0] - '0';
    if (channel < 1 || channel > 2) return {};
    if (isBoolean) {
      const bool on = value.BooleanValue;
      return [on, channel](IK8055Driver& iDriver) {
        return on ? iDriver.SetAnalogChannel(channel) : iDriver.ClearAnalogChannel(channel);
      };
    }
    if (!inRange) return {};
    return [channel, analog](IK8055Driver& iDriver) { return iDriver.OutputAnalogChannel(channel, analog); };
  }
  return {};
}

}  // namespace

// --- configuration ---

const TConnectionClassAttributes& TK8055ConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{.Parent = &TBaseParameterConnectionConfigData::Attributes(),
                                                      .ID = "K8055",
                                                      .Category = "USB",
                                                      .Description = "Velleman K8055/VM110"};
  return sAttributes;
}

const TConnectionConfigFields& TK8055ConnectionConfigData::ConfigFields() {
  using F = TConnectionConfigField<TK8055ConnectionConfigData>;
  using Self = TK8055ConnectionConfigData;
  static const TConnectionConfigFields sFields = TBaseParameterConnectionConfigData::ConfigFields().With({
      F::Integer("CardAddress", &Self::CardAddress, 0, 0, K8055MaxCards - 1, true),
      F::Integer("PollInterval", &Self::PollInterval, 50, std::numeric_limits<int32_t>::min(),
                 std::numeric_limits<int32_t>::max(), false),
  });
  return sFields;
}

void TK8055ConnectionConfigData::DoEnumerateParameters(const TAddParameter& iAdd) const {
  TBaseParameterConnectionConfigData::DoEnumerateParameters(iAdd);
  const auto boolean = TParameterValueDefinition::NewBoolean();
  const auto integer = TParameterValueDefinition::NewInteger();
  const TParameterFlags r{tsCanRead};
  const TParameterFlags w{tsCanWrite};
  for (int i = 1; i <= 5; ++i)
    iAdd(TParameterInfo(Format("digital/in/%d", i), Format("Digital Input %d", i), "", boolean, r));
  for (int i = 1; i <= 8; ++i)
    iAdd(TParameterInfo(Format("digital/out/%d", i), Format("Digital Out %d", i), "", boolean, w));
  iAdd(TParameterInfo("digital/out/all", "All Digital Out", "", boolean, w));
  for (int i = 1; i <= 2; ++i)
    iAdd(TParameterInfo(Format("analog/in/%d", i), Format("Analog Input %d", i), "", integer, r));
  for (int i = 1; i <= 2; ++i)
    iAdd(TParameterInfo(Format("analog/out/%d", i), Format("Analog Output %d", i), "", integer, w));
  iAdd(TParameterInfo("analog/out/all", "All Analog Out", "", integer, w));
}

// --- TK8055Connection ---

TK8055Connection::TK8055Connection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TK8055Connection(iContext, iConfigData, K8055Driver()) {}

TK8055Connection::TK8055Connection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData,
                                   std::shared_ptr<IK8055Driver> iDriver)
    : TTypedConnection(iContext, iConfigData),
      fDriver(std::move(iDriver)),
      fCardAddress(TypedConfigData().CardAddress),
      fPollInterval(std::max(TypedConfigData().PollInterval, MinPollIntervalMs)) {
  if (fPollInterval != TypedConfigData().PollInterval)
    Log(llWarning,
        Format("PollInterval %d ms is too short; polling every %d ms", TypedConfigData().PollInterval, fPollInterval));
  // No poll and no set request may reach the board while it closes.
  AddStopStep("K8055 board", [this] {
    StopParameterThreads();
    fPollTimer.reset();
    Close();
  });
}

void TK8055Connection::DoStart() {
  TTypedConnection::DoStart();
  {
    TLockGuard lock(K8055Lock());
    auto& owner = CardOwners()[static_cast<size_t>(fCardAddress)];
    if (!owner.empty()) throw EConnectionError(Format("K8055 card %d is used by connection %s", fCardAddress, owner));
    owner = fConnectionID;
    fClaimed = true;
    fNextOpen = std::chrono::steady_clock::now();
    EnsureOpen();
  }
  fPollTimer = std::make_unique<TSimpleTimer>(fPollInterval, "PollTimer " + fConnectionID, [this] { Poll(); });
}

void TK8055Connection::Close() {
  TLockGuard lock(K8055Lock());
  // Only a board this connection opened, and only once it is selected: never another's.
  if (fOpen && fDriver->SetCurrentDevice(fCardAddress) == fCardAddress) fDriver->CloseDevice();
  fOpen = false;
  if (fClaimed) CardOwners()[static_cast<size_t>(fCardAddress)].clear();
  fClaimed = false;
}

bool TK8055Connection::EnsureOpen() {
  if (fOpen) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now < fNextOpen) return false;
  fNextOpen = now + fReopenInterval;
  const int result = fDriver->OpenDevice(fCardAddress);
  if (result != fCardAddress) {
    BoardLost(Format("OpenDevice(%d): %d", fCardAddress, result));
    return false;
  }
  fOpen = true;
  Log(llInfo, Format("K8055 card %d opened", fCardAddress));
  SetSubState(cssConnected);
  return true;
}

void TK8055Connection::BoardLost(const std::string& iText) {
  // Said once when the board goes, not at every look for it.
  if (GetSubState() == cssConnected) Log(llWarning, iText);
  fOpen = false;
  SetSubState(cssNotConnected);
}

bool TK8055Connection::SelectBoard() {
  if (!fOpen) return false;
  if (fDriver->SetCurrentDevice(fCardAddress) == fCardAddress) return true;
  BoardLost(Format("K8055 card %d is no longer open", fCardAddress));
  return false;
}

void TK8055Connection::Poll() {
  // Held while publishing too: the states of one poll go out before another connection's.
  TLockGuard lock(K8055Lock());
  if (!EnsureOpen() || !SelectBoard()) return;
  const int bits = fDriver->ReadAllDigital();
  if (bits < 0) {
    BoardLost(Format("K8055 card %d could not be read", fCardAddress));
    return;
  }
  // The connection's own change detection: inputs that are off and analog inputs at 0 are not
  // published until they first change.
  for (int i = 1; i <= 5; ++i) {
    const bool state = (bits >> (i - 1)) & 1;
    auto& last = fLastDigitalIn[static_cast<size_t>(i - 1)];
    if (state == last) continue;
    last = state;
    SetParameterState(Format("digital/in/%d", i), TParameterValue(state), false);
  }
  int analog1 = 0;
  int analog2 = 0;
  if (!fDriver->ReadAllAnalog(analog1, analog2)) {
    BoardLost(Format("K8055 card %d could not be read", fCardAddress));
    return;
  }
  if (analog1 != fLastAnalogIn1) {
    fLastAnalogIn1 = analog1;
    SetParameterState("analog/in/1", TParameterValue(int64_t{analog1}), false);
  }
  if (analog2 != fLastAnalogIn2) {
    fLastAnalogIn2 = analog2;
    SetParameterState("analog/in/2", TParameterValue(int64_t{analog2}), false);
  }
}

void TK8055Connection::DoSetParameter(TSetParameterInfo& ioInfo) {
  TTypedConnection::DoSetParameter(ioInfo);
  // Ignored requests (no such output, value out of range) are not logged.
  const TK8055Call call = OutputCall(ioInfo);
  if (!call) return;
  bool taken = false;
  {
    TLockGuard lock(K8055Lock());
    if (SelectBoard()) {
      taken = call(*fDriver);
      if (!taken) BoardLost(Format("K8055 card %d did not take an output change", fCardAddress));
    }
  }
  if (!taken) {
    LogLimited(llWarning, "not connected " + ioInfo.Parameter,
               Format("Set request for %s not sent: K8055 card %d is not connected", ioInfo.Parameter, fCardAddress));
    return;
  }
  // The echo keeps the request's type: a Boolean set on an analog output is echoed as one.
  ioInfo.Handled = true;
  ioInfo.Echo = true;
}

namespace {

const bool sK8055Registered = TConnectionTypeRegistry::RegisterConnectionType(
    TConnectionTypeInfo::Create<TK8055Connection, TK8055ConnectionConfigData>());

}  // namespace

}  // namespace quintor
