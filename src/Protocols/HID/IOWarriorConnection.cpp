#include "Protocols/HID/IOWarriorConnection.h"

#include "Classes/NumberText.h"
#include "Classes/Utils.h"

namespace quintor {

namespace {

int PinNumber(const std::string& iText) {
  const auto number = TextToInt32(iText);
  if (!number) throw Exception(Format("'%s' is not a valid integer value", iText));
  return *number;
}

}  // namespace

int IOWarriorPinCount(int iProductID) {
  switch (iProductID) {
    case 0x1500: return 32;
    case 0x1501: return 16;
    case 0x1503: return 50;
    default: return 0;
  }
}

// --- TIOWarriorConnectionConfigData ---

const TConnectionClassAttributes& TIOWarriorConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{
      .Parent = &TBaseHIDConnectionConfigData::Attributes(), .ID = "IOWarrior", .Description = "IOWarrior"};
  return sAttributes;
}

void TIOWarriorConnectionConfigData::DoEnumerateParameters(const TAddParameter& iAdd) const {
  TBaseHIDConnectionConfigData::DoEnumerateParameters(iAdd);
  const TParameterFlags rw{tsCanRead, tsCanWrite};
  for (int pin = 0; pin < GetPinCount(); ++pin)
    iAdd(TParameterInfo(Format("pin/%d/%d", pin / 8, pin % 8), Format("Port %d Pin %d", pin / 8, pin % 8), "",
                        TParameterValueDefinition::NewBoolean(), rw));
}

// --- TIOWarriorConnection ---

TIOWarriorConnection::TIOWarriorConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TIOWarriorConnection(iContext, iConfigData, nullptr) {}

TIOWarriorConnection::TIOWarriorConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData,
                                           THIDDeviceOpener iOpener)
    : TBaseHIDConnection(iContext, iConfigData, std::move(iOpener)),
      fIOWarriorConfigData(&ConfigDataAs<TIOWarriorConnectionConfigData>(iConfigData)),
      fPinCount(fIOWarriorConfigData->GetPinCount()),
      fPortCount((fPinCount + 7) / 8),
      fPinState(static_cast<size_t>(fPortCount)) {}

std::vector<uint8_t> TIOWarriorConnection::OutputImage() const {
  std::vector<uint8_t> image;
  image.reserve(fPinState.size());
  for (const auto& port : fPinState) image.push_back(static_cast<uint8_t>(~port.Latch));
  return image;
}

void TIOWarriorConnection::DoDeviceOpened(IHIDDevice& iDevice) {
  std::vector<uint8_t> image;
  {
    TLockGuard lock(fPinLock);
    if (!fImageWanted) return;
    image = OutputImage();
  }
  iDevice.WriteReport(0, image);
}

void TIOWarriorConnection::DoReceiveReport(const std::vector<uint8_t>& iData) {
  std::string hex;
  BytesToHexText(iData, 0, static_cast<int>(iData.size()), hex);
  Log(llDebug, hex);
  if (iData.size() != static_cast<size_t>(fPortCount)) {
    LogLimited(llWarning, "report length", Format("Invalid report length: %s", hex));
    return;
  }
  std::vector<std::pair<std::string, bool>> changes;
  {
    TLockGuard lock(fPinLock);
    for (int pin = 0; pin < fPinCount; ++pin) {
      auto& port = fPinState[static_cast<size_t>(pin / 8)];
      const uint8_t bit = static_cast<uint8_t>(1U << (pin % 8));
      // A pin the program holds at 0 is not an input.
      if ((port.Latch & bit) != 0) continue;
      const bool state = (iData[static_cast<size_t>(pin / 8)] & bit) == 0;
      if (state == ((port.Input & bit) != 0)) continue;
      port.Input = static_cast<uint8_t>(state ? port.Input | bit : port.Input & ~bit);
      changes.emplace_back(Format("pin/%d/%d", pin / 8, pin % 8), state);
    }
  }
  for (const auto& [parameter, state] : changes) SetParameterState(parameter, state, false);
}

void TIOWarriorConnection::DoSetParameter(TSetParameterInfo& ioInfo) {
  TBaseHIDConnection::DoSetParameter(ioInfo);
  TRegularExpressionMatch match;
  if (!ioInfo.Matches("pin/(\\d+)/(\\d+)", match)) return;
  const int port = PinNumber(match.Group(1));
  const int bit = PinNumber(match.Group(2));
  if (port < 0 || port >= fPortCount || bit < 0 || bit > 7 || port * 8 + bit >= fPinCount) return;
  std::vector<uint8_t> image;
  {
    TLockGuard lock(fPinLock);
    auto& state = fPinState[static_cast<size_t>(port)];
    const uint8_t mask = static_cast<uint8_t>(1U << bit);
    state.Latch = static_cast<uint8_t>(ioInfo.Value.ToBoolean() ? state.Latch | mask : state.Latch & ~mask);
    fImageWanted = true;
    image = OutputImage();
  }
  // The whole image every time: the board takes all its ports in one report.
  RequireDevice()->WriteReport(0, image);
  ioInfo.Handled = true;
  ioInfo.Echo = true;
  ioInfo.EchoValue = ioInfo.Value;
}

namespace {

const bool sRegistered = TConnectionTypeRegistry::RegisterConnectionType(
    TConnectionTypeInfo::Create<TIOWarriorConnection, TIOWarriorConnectionConfigData>());

}  // namespace

}  // namespace quintor
