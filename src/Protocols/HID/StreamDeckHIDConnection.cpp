#include "Protocols/HID/StreamDeckHIDConnection.h"

#include "Classes/NumberText.h"
#include "Classes/Utils.h"

namespace quintor {

namespace {

std::optional<int> HexDigit(char iChar) {
  if (iChar >= '0' && iChar <= '9') return iChar - '0';
  if (iChar >= 'a' && iChar <= 'f') return iChar - 'a' + 10;
  if (iChar >= 'A' && iChar <= 'F') return iChar - 'A' + 10;
  return std::nullopt;
}

// "#RRGGBB" as 0xRRGGBB; raises for anything else after the "#".
uint32_t ParseColor(const std::string& iText) {
  uint32_t color = 0;
  bool valid = iText.size() == 7;
  for (size_t i = 1; valid && i < iText.size(); ++i) {
    const auto digit = HexDigit(iText[i]);
    valid = digit.has_value();
    if (valid) color = color << 4 | static_cast<uint32_t>(*digit);
  }
  if (!valid) throw Exception(Format("'%s' is not a valid colour", iText));
  return color;
}

}  // namespace

// --- TStreamDeckHIDConnectionConfigData ---

const TConnectionClassAttributes& TStreamDeckHIDConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{.Parent = &TBaseHIDConnectionConfigData::Attributes(),
                                                      .ID = "StreamDeckHID",
                                                      .Description = "Elgato Stream Deck HID"};
  return sAttributes;
}

void TStreamDeckHIDConnectionConfigData::DoEnumerateParameters(const TAddParameter& iAdd) const {
  TBaseHIDConnectionConfigData::DoEnumerateParameters(iAdd);
  const auto model = CreateStreamDeckDevice(IdentifyModel());
  if (!model) return;
  const TParameterFlags r{tsCanRead};
  const TParameterFlags w{tsCanWrite};
  iAdd(TParameterInfo("brightness", "Brightness", "", TParameterValueDefinition::NewInteger(), w));
  for (int n = 1; n <= model->GetKeyCount(); ++n) {
    iAdd(TParameterInfo(Format("key/%d/down", n), Format("Key %d Down", n), "", TParameterValueDefinition::NewBoolean(),
                        r));
    iAdd(TParameterInfo(Format("key/%d/press", n), Format("Key %d Press", n), "",
                        TParameterValueDefinition::NewTrigger(), r));
    for (const auto& state : TEnum<TKeyState>::Info().Items)
      iAdd(TParameterInfo(Format("key/%d/state/%s", n, state.ID), Format("Key %d Set State %s", n, state.Caption), "",
                          TParameterValueDefinition::NewBoolean(), w));
  }
}

// --- TStreamDeckHIDConnection ---

TStreamDeckHIDConnection::TStreamDeckHIDConnection(const TConnectionContext& iContext,
                                                   TBaseConnectionConfigData& iConfigData)
    : TStreamDeckHIDConnection(iContext, iConfigData, nullptr) {}

TStreamDeckHIDConnection::TStreamDeckHIDConnection(const TConnectionContext& iContext,
                                                   TBaseConnectionConfigData& iConfigData, THIDDeviceOpener iOpener)
    : TBaseHIDConnection(iContext, iConfigData, std::move(iOpener)) {
  Init();
}

void TStreamDeckHIDConnection::Init() {
  fStreamDeckHIDConfigData = &ConfigDataAs<TStreamDeckHIDConnectionConfigData>(*fConfigData);
  fModel = fStreamDeckHIDConfigData->IdentifyModel();
  fSDDevice = CreateStreamDeckDevice(fModel);
  fKeyCount = fSDDevice ? fSDDevice->GetKeyCount() : 0;
  TLockGuard lock(fKeyLock);
  fKeyState.assign(static_cast<size_t>(fKeyCount), TKeyInfo{});
  fLastDown.assign(static_cast<size_t>(fKeyCount), false);
}

TStreamDeckHIDConnection::~TStreamDeckHIDConnection() {
  // The threads have stopped: nothing draws after the pad is reset to its own logo.
  auto device = Device();
  if (!device || !fSDDevice) return;
  try {
    fSDDevice->Reset(*device);
  } catch (const std::exception& e) {
    LogFmt(llWarning, "Reset not sent: %s", std::string(e.what()));
  }
}

void TStreamDeckHIDConnection::DoStart() {
  if (!fSDDevice) throw EConnectionError("Unable to determine Stream Deck model from VID/PID");
  TBaseHIDConnection::DoStart();
}

TKeyImage TStreamDeckHIDConnection::DrawKey(const TBaseStreamDeckHIDDevice& iModel, const TKeyStateColors& iColors,
                                            int iNumber) {
  TKeyImage image = iModel.PrepareImage();
  FillKeyImage(image, iColors.Background);
  DrawKeyText(image, std::to_string(iNumber), iColors.Text);
  return image;
}

void TStreamDeckHIDConnection::Redraw(IHIDDevice& iDevice, int iNumber) {
  const TKeyInfo& key = fKeyState[static_cast<size_t>(iNumber - 1)];
  const auto& colors = fStreamDeckHIDConfigData->StateColorConfig[TEnum<TKeyState>::ToOrd(key.State)];
  fSDDevice->SetImage(iDevice, iNumber - 1, DrawKey(*fSDDevice, colors, iNumber));
}

void TStreamDeckHIDConnection::DoDeviceOpened(IHIDDevice& iDevice) {
  fSDDevice->SetBrightness(iDevice, fBrightness.load());
  TLockGuard lock(fKeyLock);
  for (int n = 1; n <= fKeyCount; ++n) Redraw(iDevice, n);
}

void TStreamDeckHIDConnection::DoReceiveReport(const std::vector<uint8_t>& iData) {
  std::string hex;
  BytesToHexText(iData, 0, static_cast<int>(iData.size()), hex);
  Log(llDebug, hex);
  if (iData.empty() || iData[0] != 1) return;
  std::vector<bool> states;
  if (!fSDDevice->TryParseKeyReport(iData, states)) return;
  for (int k = 0; k < fKeyCount; ++k) {
    const bool pressed = states[static_cast<size_t>(fSDDevice->TranslateKey(k))];
    if (pressed == fLastDown[static_cast<size_t>(k)]) continue;
    fLastDown[static_cast<size_t>(k)] = pressed;
    SetParameterState(Format("key/%d/down", k + 1), pressed, false);
    if (pressed) SetParameterState(Format("key/%d/press", k + 1), true, false);
  }
}

std::optional<int> TStreamDeckHIDConnection::KeyNumber(const std::string& iText) const {
  const auto number = TextToInt32(iText);
  if (!number || *number < 1 || *number > fKeyCount) return std::nullopt;
  return *number;
}

void TStreamDeckHIDConnection::DoSetParameter(TSetParameterInfo& ioInfo) {
  TBaseHIDConnection::DoSetParameter(ioInfo);
  if (ioInfo.Parameter == "brightness") {
    const int percent = static_cast<int>(std::clamp<int64_t>(ioInfo.Value.ToInteger(), 0, 100));
    fBrightness = percent;
    fSDDevice->SetBrightness(*RequireDevice(), percent);
    ioInfo.Handled = true;
    ioInfo.Echo = true;
    ioInfo.EchoValue = TParameterValue(percent);
    return;
  }
  TRegularExpressionMatch match;
  if (ioInfo.Matches("key/(\\d+)/color", match)) {
    const auto number = KeyNumber(match.Group(1));
    const std::string text = ioInfo.Value.ToString();
    if (!number || !text.starts_with("#")) return;
    const uint32_t color = ParseColor(text);
    {
      TLockGuard lock(fKeyLock);
      fKeyState[static_cast<size_t>(*number - 1)].Color = color;
      Redraw(*RequireDevice(), *number);
    }
    ioInfo.Handled = true;
    ioInfo.Echo = true;
    ioInfo.EchoValue = TParameterValue(Format("#%.6X", color));
    return;
  }
  if (ioInfo.Matches("key/(\\d+)/state/(.+)", match)) {
    const auto number = KeyNumber(match.Group(1));
    TKeyState state = ksOff;
    bool known = false;
    const auto& items = TEnum<TKeyState>::Info().Items;
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].ID != match.Group(2)) continue;
      state = TEnum<TKeyState>::FromOrd(static_cast<int>(i));
      known = true;
    }
    if (!number || !known) return;
    {
      TLockGuard lock(fKeyLock);
      fKeyState[static_cast<size_t>(*number - 1)].State = ioInfo.Value.ToBoolean() ? state : ksOff;
      Redraw(*RequireDevice(), *number);
    }
    ioInfo.Handled = true;
    ioInfo.Echo = true;
    ioInfo.EchoValue = ioInfo.Value;
  }
}

namespace {

const bool sRegistered = TConnectionTypeRegistry::RegisterConnectionType(
    TConnectionTypeInfo::Create<TStreamDeckHIDConnection, TStreamDeckHIDConnectionConfigData>());

}  // namespace

}  // namespace quintor
