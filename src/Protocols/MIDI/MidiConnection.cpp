#include "Protocols/MIDI/MidiConnection.h"

#include <algorithm>
#include <charconv>
#include <chrono>

namespace quintor {

namespace {

constexpr int StatusCount = 256;
constexpr int DataCount = 128;

void AddNumberedParameters(const std::function<void(const TParameterInfo&)>& iAdd, TParameterFlag iFlag) {
  const auto definition = TParameterValueDefinition::NewIntegerWithRange(0, 127);
  const TParameterFlags flags{iFlag};
  for (int status = 0; status < StatusCount; ++status)
    for (int data = 0; data < DataCount; ++data)
      iAdd(TParameterInfo(Format("%d/%d", status, data), Format("Status %d Data %d", status, data), "", definition,
                          flags));
}

// A decimal number of the parameter ID; empty when an int64 cannot hold it.
std::optional<int64_t> DecimalNumber(const std::string& iText) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(iText.data(), iText.data() + iText.size(), value);
  if (error != std::errc() || end != iText.data() + iText.size()) return std::nullopt;
  return value;
}

std::string NumberText(const std::optional<int64_t>& iValue, const std::string& iText) {
  return iValue ? std::to_string(*iValue) : iText;
}

int HexDigit(char iChar) {
  if (iChar >= '0' && iChar <= '9') return iChar - '0';
  if (iChar >= 'A' && iChar <= 'F') return iChar - 'A' + 10;
  if (iChar >= 'a' && iChar <= 'f') return iChar - 'a' + 10;
  return -1;
}

}  // namespace

// --- configuration ---

const TConnectionClassAttributes& TBaseMidiConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{.Parent = &TBaseParameterConnectionConfigData::Attributes(),
                                                      .Category = "MIDI"};
  return sAttributes;
}

const TConnectionConfigFields& TBaseMidiConnectionConfigData::ConfigFields() {
  using F = TConnectionConfigField<TBaseMidiConnectionConfigData>;
  using Self = TBaseMidiConnectionConfigData;
  static const TConnectionConfigFields sFields = TBaseParameterConnectionConfigData::ConfigFields().With({
      F::Integer("DeviceIndex", &Self::DeviceIndex, 0, std::numeric_limits<int32_t>::min(),
                 std::numeric_limits<int32_t>::max(), false)
          .KeepMemberWhenMissing(),
      F::String("DeviceName", &Self::DeviceName),
  });
  return sFields;
}

const TConnectionClassAttributes& TMidiInputConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{
      .Parent = &TBaseMidiConnectionConfigData::Attributes(), .ID = "MidiInput", .Description = "MIDI Input"};
  return sAttributes;
}

void TMidiInputConnectionConfigData::DoEnumerateParameters(const TAddParameter& iAdd) const {
  TBaseMidiConnectionConfigData::DoEnumerateParameters(iAdd);
  AddNumberedParameters(iAdd, tsCanRead);
}

const TConnectionClassAttributes& TMidiOutputConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{
      .Parent = &TBaseMidiConnectionConfigData::Attributes(), .ID = "MidiOutput", .Description = "MIDI Output"};
  return sAttributes;
}

void TMidiOutputConnectionConfigData::DoEnumerateParameters(const TAddParameter& iAdd) const {
  TBaseMidiConnectionConfigData::DoEnumerateParameters(iAdd);
  AddNumberedParameters(iAdd, tsCanWrite);
  iAdd(TParameterInfo("sysex", "SysEx", "", TParameterValueDefinition::NewString(), TParameterFlags{tsCanWrite}));
}

// --- TBaseMidiConnection ---

TBaseMidiConnection::TBaseMidiConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData,
                                         std::shared_ptr<IMidiDriver> iDriver, TMidiDirection iDirection)
    : TTypedConnection(iContext, iConfigData), fDriver(std::move(iDriver)), fDirection(iDirection) {
  if (TypedConfigData().DeviceIndex < 0) throw EConnectionError("Device is not set");
  // No set request, and no port watch, may meet a port that is closing.
  AddStopStep("MIDI port", [this] {
    StopParameterThreads();
    StopPortWatch();
    ClosePort();
  });
}

void TBaseMidiConnection::DoStart() {
  TTypedConnection::DoStart();
  // The first look at once, so that a missing port shows when the connection has started.
  WatchPort();
  fWatchTimer = std::make_unique<TSimpleTimer>(fWatchIntervalMs, "PortWatch " + fConnectionID, [this] { WatchPort(); });
}

IMidiDriver::TWarning TBaseMidiConnection::PortWarning() {
  return [this](const std::string& iText) { LogLimited(llWarning, "port warning", "MIDI port: " + iText); };
}

void TBaseMidiConnection::PortLost(const std::string& iText) {
  if (GetSubState() == cssConnected) Log(llWarning, iText);
  SetSubState(cssNotConnected);
}

void TBaseMidiConnection::WatchPort() {
  std::vector<std::string> names;
  try {
    names = fDriver->ListPorts(fDirection);
  } catch (const std::exception& e) {
    if (!fOpenName.empty()) {
      ClosePort();
      fOpenName.clear();
    }
    PortLost(Format("MIDI ports not available: %s", std::string(e.what())));
    return;
  }
  if (!fOpenName.empty()) {
    // Gone, or plugged in again under new numbers between two looks: either way the open port
    // no longer reaches the device.
    if (std::find(names.begin(), names.end(), fOpenName) != names.end()) return;
    ClosePort();
    PortLost(Format("MIDI port %s has gone", fOpenName));
    fOpenName.clear();
  }
  const auto& config = TypedConfigData();
  int index = config.DeviceIndex;
  std::string moved;  // why the port opened is not the one stored, if it is not
  if (!fPortKey.empty()) {
    auto found = std::find_if(names.begin(), names.end(),
                              [this](const std::string& iName) { return MidiPortKey(iName) == fPortKey; });
    index = found == names.end() ? -1 : static_cast<int>(found - names.begin());
  } else if (!config.DeviceName.empty()) {
    // A device plugged in before ours shifts the positions: the stored name wins.
    const std::string key = MidiPortKey(config.DeviceName);
    auto found = std::find_if(names.begin(), names.end(),
                              [&key](const std::string& iName) { return MidiPortKey(iName) == key; });
    if (found != names.end() && found - names.begin() != index) {
      index = static_cast<int>(found - names.begin());
      moved = Format("MIDI port %s is at position %d now, not at %d", config.DeviceName, index, config.DeviceIndex);
    } else if (found == names.end() && index >= 0 && static_cast<size_t>(index) < names.size()) {
      moved =
          Format("MIDI port %d is %s, not %s as chosen", index, names[static_cast<size_t>(index)], config.DeviceName);
    }
  }
  if (index < 0 || static_cast<size_t>(index) >= names.size()) {
    PortLost(fPortKey.empty() ? Format("MIDI port %d is not present", TypedConfigData().DeviceIndex)
                              : Format("MIDI port %s is not present", fPortKey));
    return;
  }
  try {
    OpenPort(index);
  } catch (const std::exception& e) {
    PortLost(Format("Error opening device: %s", std::string(e.what())));
    return;
  }
  fOpenName = names[static_cast<size_t>(index)];
  fPortKey = MidiPortKey(fOpenName);
  if (!moved.empty()) Log(llWarning, moved);
  Log(llInfo, Format("MIDI port %d opened: %s", index, fOpenName));
  SetSubState(cssConnected);
}

// --- TMidiInputConnection ---

TMidiInputConnection::TMidiInputConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TMidiInputConnection(iContext, iConfigData, NewRtMidiDriver()) {}

TMidiInputConnection::TMidiInputConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData,
                                           std::shared_ptr<IMidiDriver> iDriver)
    // Input and output share a base class; each takes only its own type's configuration.
    : TBaseMidiConnection(iContext, ConfigDataAs<TMidiInputConnectionConfigData>(iConfigData), std::move(iDriver),
                          mdInput) {}

void TMidiInputConnection::OpenPort(int iIndex) {
  fPort = Driver().OpenInput(
      iIndex, [this](const uint8_t* iData, size_t iSize) { Received(iData, iSize); }, PortWarning());
}

void TMidiInputConnection::ClosePort() { fPort.reset(); }

void TMidiInputConnection::Received(const uint8_t* iData, size_t iSize) {
  // Short messages only: a SysEx message that slips through is no parameter.
  if (iSize == 0 || iSize > 3 || iData[0] < 0x80 || iData[0] == 0xF0) return;
  const int status = iData[0];
  const int data1 = iSize > 1 ? iData[1] & 0x7F : 0;
  const int data2 = iSize > 2 ? iData[2] & 0x7F : 0;
  // Every message, also an unchanged value: repeated notes each reach the rules.
  SetParameterState(Format("%d/%d", status, data1), TParameterValue(int64_t{data2}), false);
}

// --- TMidiOutputConnection ---

TMidiOutputConnection::TMidiOutputConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TMidiOutputConnection(iContext, iConfigData, NewRtMidiDriver()) {}

TMidiOutputConnection::TMidiOutputConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData,
                                             std::shared_ptr<IMidiDriver> iDriver)
    // Input and output share a base class; each takes only its own type's configuration.
    : TBaseMidiConnection(iContext, ConfigDataAs<TMidiOutputConnectionConfigData>(iConfigData), std::move(iDriver),
                          mdOutput) {
  fSysExQueue = std::make_unique<TAsyncQueue<std::shared_ptr<const TMidiBytes>>>(true, "SysExQueue");
  fSysExQueue->SetOnProcessItem([this](auto& iSender, const auto& iItem, bool&) {
    ProcessSysEx(iSender, iItem);
    fSysExQueued -= 1;
    fSysExQueuedBytes -= iItem->size();
  });
  // Runs before the base's step: the port closes (and so no completion notice comes) before the
  // SysEx worker goes.
  AddStopStep("SysExQueue", [this] {
    StopParameterThreads();
    StopPortWatch();
    ClosePort();
    fSysExQueue.reset();
  });
}

void TMidiOutputConnection::DoStart() {
  TBaseMidiConnection::DoStart();
  fSysExQueue->Start();
}

void TMidiOutputConnection::OpenPort(int iIndex) {
  std::shared_ptr<IMidiOutputPort> port = Driver().OpenOutput(iIndex, PortWarning());
  TLockGuard lock(fPortLock);
  fPort = std::move(port);
}

void TMidiOutputConnection::ClosePort() {
  std::shared_ptr<IMidiOutputPort> port;
  {
    TLockGuard lock(fPortLock);
    port.swap(fPort);
  }
  // A closed port finishes nothing: the SysEx worker need not wait for it.
  {
    TLockGuard lock(fSysExLock);
    fSysExPending = 0;
  }
  if (fSysExQueue) fSysExQueue->Thread().SignalEvent();
  port.reset();
}

std::shared_ptr<IMidiOutputPort> TMidiOutputConnection::CurrentPort() {
  TLockGuard lock(fPortLock);
  return fPort;
}

void TMidiOutputConnection::Refuse(const TSetParameterInfo& iInfo, const std::string& iKind,
                                   const std::string& iReason) {
  // Limited per parameter and kind of fault: a rule that sends the same wrong value in a loop
  // writes one line a second.
  LogLimited(llWarning, iInfo.Parameter + " " + iKind,
             Format("Set request for %s not sent: %s", iInfo.Parameter, iReason));
}

void TMidiOutputConnection::DoSetParameter(TSetParameterInfo& ioInfo) {
  TBaseMidiConnection::DoSetParameter(ioInfo);
  TRegularExpressionMatch match;
  if (ioInfo.Matches("(\\d+)/(\\d+)", match)) {
    SetShortMessage(ioInfo, match.Group(1), match.Group(2));
    return;
  }
  if (ioInfo.Parameter == "sysex") SetSysEx(ioInfo);
}

void TMidiOutputConnection::SetShortMessage(TSetParameterInfo& ioInfo, const std::string& iStatus,
                                            const std::string& iData1) {
  // Only valid MIDI goes out: a wrong byte would corrupt the receiver's running status.
  const auto status = DecimalNumber(iStatus);
  const auto data1 = DecimalNumber(iData1);
  const int64_t data2 = ioInfo.Value.ToInteger();
  if (!status || *status < 0x80 || *status > 0xFF) {
    Refuse(ioInfo, "status", Format("status byte %s is not 128..255", NumberText(status, iStatus)));
    return;
  }
  const size_t length = MidiShortMessageLength(static_cast<uint8_t>(*status));
  if (length == 0) {
    Refuse(ioInfo, "status", Format("status byte %d starts no short message", static_cast<int>(*status)));
    return;
  }
  if (!data1 || *data1 > 0x7F) {
    Refuse(ioInfo, "data", Format("data byte %s is not 0..127", NumberText(data1, iData1)));
    return;
  }
  if (data2 < 0 || data2 > 0x7F) {
    Refuse(ioInfo, "value", Format("value %d is not 0..127", data2));
    return;
  }
  auto port = CurrentPort();
  if (!port) {
    Refuse(ioInfo, "port", "the MIDI port is not open");
    return;
  }
  TMidiBytes bytes{static_cast<uint8_t>(*status), static_cast<uint8_t>(*data1), static_cast<uint8_t>(data2)};
  bytes.resize(length);
  port->SendShortMessage(bytes);
  ioInfo.Handled = true;
  ioInfo.Echo = true;
  ioInfo.EchoValue = TParameterValue(data2);
}

void TMidiOutputConnection::SetSysEx(TSetParameterInfo& ioInfo) {
  std::string text = ioInfo.Value.ToString();
  std::erase(text, ' ');
  auto bytes = std::make_shared<TMidiBytes>();
  bytes->reserve(text.size() / 2);
  bool whole = text.size() % 2 == 0;
  for (size_t i = 0; whole && i < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    whole = high >= 0 && low >= 0;
    if (whole) bytes->push_back(static_cast<uint8_t>(high * 16 + low));
  }
  if (!whole || bytes->empty()) {
    Refuse(ioInfo, "hex", Format("'%s' is not whole hex bytes", ioInfo.Value.ToString()));
    return;
  }
  // Inside, data bytes only: any status byte would end the message early on the receiver.
  const bool framed = bytes->size() >= 2 && bytes->front() == 0xF0 && bytes->back() == 0xF7 &&
                      std::all_of(bytes->begin() + 1, bytes->end() - 1, [](uint8_t iByte) { return iByte < 0x80; });
  if (!framed) {
    Refuse(ioInfo, "frame", "a SysEx message starts with F0, ends with F7 and holds data bytes only");
    return;
  }
  if (fSysExQueued.load() >= MaxSysExQueued || fSysExQueuedBytes.load() + bytes->size() > MaxSysExQueuedBytes) {
    Refuse(ioInfo, "full", "too many SysEx messages waiting for the port");
    return;
  }
  fSysExQueued += 1;
  fSysExQueuedBytes += bytes->size();
  fSysExQueue->Enqueue(std::move(bytes));
  ioInfo.Handled = true;
  ioInfo.Echo = true;
}

void TMidiOutputConnection::ProcessSysEx(TAsyncQueue<std::shared_ptr<const TMidiBytes>>& iSender,
                                         const std::shared_ptr<const TMidiBytes>& iItem) {
  auto port = CurrentPort();
  if (!port) {
    LogLimited(llWarning, "sysex", "SysEx message not sent: the MIDI port is not open");
    return;
  }
  const uint64_t number = ++fSysExNumber;
  {
    TLockGuard lock(fSysExLock);
    fSysExPending = number;
  }
  auto& thread = iSender.Thread();
  try {
    port->SendSysEx(iItem, [this, number, &thread] {
      {
        TLockGuard lock(fSysExLock);
        if (fSysExPending == number) fSysExPending = 0;
      }
      thread.SignalEvent();
    });
  } catch (const std::exception& e) {
    TLockGuard lock(fSysExLock);
    fSysExPending = 0;
    LogLimited(llWarning, "sysex", Format("SysEx message not sent: %s", std::string(e.what())));
    return;
  }
  port.reset();  // a port closed meanwhile goes now, not when the port has finished
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SysExDoneTimeoutMs);
  while (!thread.Terminated()) {
    {
      TLockGuard lock(fSysExLock);
      if (fSysExPending != number) return;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      LogLimited(llWarning, "sysex", "The MIDI port did not finish a SysEx message in time; sending the next one");
      return;
    }
    thread.WaitForEvent(left);
  }
}

namespace {

const bool sMidiInputRegistered = TConnectionTypeRegistry::RegisterConnectionType(
    TConnectionTypeInfo::Create<TMidiInputConnection, TMidiInputConnectionConfigData>());
const bool sMidiOutputRegistered = TConnectionTypeRegistry::RegisterConnectionType(
    TConnectionTypeInfo::Create<TMidiOutputConnection, TMidiOutputConnectionConfigData>());

}  // namespace

}  // namespace quintor
