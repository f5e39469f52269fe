#include "Protocols/LWRP/LWRPNode.h"

#include <algorithm>
#include <cctype>

#include "Classes/NumberText.h"

namespace quintor {

namespace {

std::string Path(std::string_view iPrefix, int iNumber, std::string_view iSuffix) {
  std::string path;
  path.reserve(iPrefix.size() + iSuffix.size() + 6);
  path.append(iPrefix);
  path.append(std::to_string(iNumber));
  path.append(iSuffix);
  return path;
}

bool AllDigits(std::string_view iText) {
  if (iText.empty()) return false;
  for (char c : iText)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// "12.L" -> 12 and 'L'; 0 when the text is not a channel 1..24 with a side.
int LevelChannel(std::string_view iText, char& oSide) {
  size_t dot = iText.find('.');
  if (dot == std::string_view::npos || dot + 2 != iText.size()) return 0;
  oSide = iText[dot + 1];
  std::string_view digits = iText.substr(0, dot);
  if ((oSide != 'L' && oSide != 'R') || !AllDigits(digits) || digits.size() > 4) return 0;
  int channel = 0;
  for (char c : digits) channel = channel * 10 + (c - '0');
  return channel >= 1 && channel <= LWRPLevelChannels ? channel : 0;
}

}  // namespace

TLWRPNodeState::TLWRPNodeState(const TLWRPNodeLayout& iLayout, TPublish iPublish, TOutOfRange iOutOfRange)
    : fLayout(iLayout),
      fPublish(std::move(iPublish)),
      fOutOfRange(std::move(iOutOfRange)),
      fLastGPIState(static_cast<size_t>(iLayout.GPICount) + 1),
      fLastGPOState(static_cast<size_t>(iLayout.GPOCount) + 1),
      fShownGPIPins(static_cast<size_t>(iLayout.GPICount) + 1, std::string(LWRPGPIOPins, '?')),
      fShownGPOPins(static_cast<size_t>(iLayout.GPOCount) + 1, std::string(LWRPGPIOPins, '?')),
      fMixerState(static_cast<size_t>(iLayout.MixpointCount) * static_cast<size_t>(iLayout.MixpointCount)),
      fMixRow(static_cast<size_t>(iLayout.MixpointCount) + 1, LWRPMixpointOff) {}

int TLWRPNodeState::Number(const TLWRPLine& iLine, int iCount, std::string_view iWhat) {
  if (iLine.Args.empty()) return 0;
  auto number = TextToInt32(iLine.Args[0]);
  if (!number) return 0;
  if (*number < 1 || *number > iCount) {
    if (fOutOfRange) fOutOfRange(iWhat, *number);
    return 0;
  }
  return *number;
}

void TLWRPNodeState::HandleLine(const TLWRPLine& iLine) {
  const std::string& command = iLine.Command;
  if (command == "GPI") return HandleGPIO(iLine, false);
  if (command == "GPO") return HandleGPIO(iLine, true);
  if (command == "SRC") return HandleSource(iLine);
  if (command == "DST") return HandleDestination(iLine);
  if (command == "MIX") return HandleMix(iLine);
  if (command == "STAT") return HandleStat(iLine);
  if (command == "LVL") return HandleLevel(iLine);
  if (command == "FPSTAT") return HandleFPStat(iLine);
  if (command == "VER") return HandleVersion(iLine);
}

void TLWRPNodeState::HandleVersion(const TLWRPLine& iLine) {
  static constexpr std::pair<std::string_view, const char*> kKeys[] = {
      {"DEVN", "device/name"}, {"PRODUCT", "device/product"}, {"MODEL", "device/model"}, {"SVER", "device/version"}};
  for (const auto& [key, parameter] : kKeys)
    if (const auto* value = iLine.Find(key)) fPublish(parameter, TParameterValue(*value));
}

// A gain that is not a whole number of tenths is left alone: publishing 0 dB for it would
// tell a rule the opposite of what the node has.
void TLWRPNodeState::PublishGain(const std::string& iParameter, const std::string& iValue) {
  if (auto tenths = TextToInt32(iValue)) fPublish(iParameter, TParameterValue(*tenths / 10.0));
}

void TLWRPNodeState::HandleSource(const TLWRPLine& iLine) {
  int n = Number(iLine, fLayout.SourceCount, "source");
  if (n == 0) return;
  std::string prefix = Path("source/", n, "/");
  if (const auto* value = iLine.Find("PSNM")) fPublish(prefix + "name", TParameterValue(*value));
  if (const auto* value = iLine.Find("RTPE")) fPublish(prefix + "enabled", TParameterValue(*value == "1"));
  if (const auto* value = iLine.Find("RTPA")) fPublish(prefix + "address", TParameterValue(*value));
  if (const auto* value = iLine.Find("NCHN"))
    if (auto channels = TextToInt32(*value)) fPublish(prefix + "channels", TParameterValue(*channels));
  if (const auto* value = iLine.Find("INGN")) PublishGain(prefix + "gain", *value);
}

void TLWRPNodeState::HandleDestination(const TLWRPLine& iLine) {
  int n = Number(iLine, fLayout.DestinationCount, "destination");
  if (n == 0) return;
  std::string prefix = Path("destination/", n, "/");
  if (const auto* value = iLine.Find("NAME")) fPublish(prefix + "name", TParameterValue(*value));
  if (const auto* value = iLine.Find("ADDR")) fPublish(prefix + "address", TParameterValue(*value));
  if (const auto* value = iLine.Find("NCHN"))
    if (auto channels = TextToInt32(*value)) fPublish(prefix + "channels", TParameterValue(*channels));
  if (const auto* value = iLine.Find("OUGN")) PublishGain(prefix + "gain", *value);
}

void TLWRPNodeState::HandleGPIO(const TLWRPLine& iLine, bool iGPO) {
  int n = Number(iLine, iGPO ? fLayout.GPOCount : fLayout.GPICount, iGPO ? "GPO port" : "GPI port");
  if (n == 0) return;
  const char* prefix = iGPO ? "gpo/" : "gpi/";
  if (const auto* message = iLine.Find("CMD")) {
    fPublish(Path(prefix, n, "/message"), TParameterValue(*message));
    return;
  }
  if (iLine.Args.size() != 2 || iLine.Args[1].size() != LWRPGPIOPins) return;
  const auto port = static_cast<size_t>(n);
  std::string& last = (iGPO ? fLastGPOState : fLastGPIState)[port];
  std::string& shown = (iGPO ? fShownGPOPins : fShownGPIPins)[port];
  // The first text after the link came up tells every pin; later ones mark unchanged pins in
  // lower case. Of the first one, only pins that differ from what was shown are published: the
  // node's dump after an outage must correct pins that changed meanwhile, and only those.
  const bool first = last.empty();
  last = iLine.Args[1];
  if (first)
    for (char& c : last) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string pinPrefix = Path(prefix, n, "/pin/");
  for (size_t pin = 0; pin < LWRPGPIOPins; ++pin) {
    const char c = last[pin];
    if (c != 'H' && c != 'L') continue;
    if (first && shown[pin] == c) continue;
    shown[pin] = c;
    fPublish(pinPrefix + static_cast<char>('1' + pin), TParameterValue((c == 'H') != fLayout.InvertLogic));
  }
}

void TLWRPNodeState::LinkLost() {
  for (auto* states : {&fLastGPIState, &fLastGPOState})
    for (auto& state : *states) state.clear();
}

void TLWRPNodeState::HandleMix(const TLWRPLine& iLine) {
  const int size = fLayout.MixpointCount;
  int output = Number(iLine, size, "mixer output");
  if (output == 0) return;
  std::fill(fMixRow.begin(), fMixRow.end(), LWRPMixpointOff);
  // One pass over the named values instead of one search per input; later names win as usual.
  for (const auto& param : iLine.Params) {
    const auto& name = param.Name;
    if (!AllDigits(name) || name[0] == '0' || name.size() > 6) continue;
    int input = std::stoi(name);
    if (input > size) continue;
    auto value = TextToInt32(param.Value);
    fMixRow[static_cast<size_t>(input)] = value ? *value : LWRPMixpointOff;
  }
  std::string rowPrefix = Path("mixer/", output, "/");
  for (int input = 1; input <= size; ++input) {
    auto& state = fMixerState[static_cast<size_t>(output - 1) * static_cast<size_t>(size) + (input - 1)];
    int value = fMixRow[static_cast<size_t>(input)];
    if (state.Known && state.Value == value) continue;
    state.Known = true;
    state.Value = value;
    fPublish(rowPrefix + std::to_string(input), TParameterValue(value));
  }
}

void TLWRPNodeState::HandleStat(const TLWRPLine& iLine) {
  if (iLine.Args.size() != 2) return;
  auto m = TextToInt32(iLine.Args[1]);
  if (!m) return;
  const std::string& kind = iLine.Args[0];
  auto inRange = [&](int iCount, std::string_view iWhat) {
    if (*m >= 1 && *m <= iCount) return true;
    if (fOutOfRange) fOutOfRange(iWhat, *m);
    return false;
  };
  if (kind == "DST") {
    if (!inRange(fLayout.DestinationCount, "destination")) return;
    if (const auto* value = iLine.Find("STREAM"))
      fPublish(Path("destination/", *m, "/up"), TParameterValue(*value == "UP"));
    if (const auto* value = iLine.Find("RADDR"))
      fPublish(Path("destination/", *m, "/receiveaddress"), TParameterValue(*value));
  } else if (kind == "SRC") {
    if (!inRange(fLayout.SourceCount, "source")) return;
    if (const auto* value = iLine.Find("ADDR")) fPublish(Path("source/", *m, "/sendaddress"), TParameterValue(*value));
  } else if (kind == "ICH") {
    if (!inRange(fLayout.InputCount, "input")) return;
    if (const auto* value = iLine.Find("AESSYNC"))
      fPublish(Path("input/", *m, "/aessync"), TParameterValue(*value == "OK"));
  }
}

void TLWRPNodeState::HandleFPStat(const TLWRPLine& iLine) {
  if (!fLayout.FPSTATEnabled) return;  // nothing of it is declared
  static constexpr std::pair<std::string_view, const char*> kFlags[] = {
      {"PSU", "status/psu"}, {"POE", "status/poe"}, {"NET0", "status/net0"}, {"NET1", "status/net1"}};
  for (const auto& [key, parameter] : kFlags)
    if (const auto* value = iLine.Find(key)) fPublish(parameter, TParameterValue(*value == "1"));
  if (const auto* value = iLine.Find("TEMP"))
    if (auto temperature = TextToFloat(*value)) fPublish("status/temperature", TParameterValue(*temperature));
}

void TLWRPNodeState::HandleLevel(const TLWRPLine& iLine) {
  if (iLine.Args.size() != 3) return;
  const std::string& kind = iLine.Args[0];
  if (kind != "ICH" && kind != "OCH") return;
  const int direction = kind == "ICH" ? 0 : 1;
  char side = 0;
  int channel = LevelChannel(iLine.Args[1], side);
  if (channel == 0) return;
  const std::string& event = iLine.Args[2];
  bool clip;
  bool active;
  if (event == "LOW" || event == "NO-LOW") {
    clip = false;
    active = event == "LOW";
  } else if (event == "CLIP" || event == "NO-CLIP") {
    clip = true;
    active = event == "CLIP";
  } else {
    return;
  }
  // Only channels whose detection we set up have parameters.
  if (!fLayout.LevelEnabled[static_cast<size_t>(direction * LWRPLevelChannels + channel - 1)]) return;

  auto& sides = fLevelState[static_cast<size_t>(direction)][static_cast<size_t>(channel - 1)];
  TLevelSide& self = sides[side == 'L' ? 0 : 1];
  const TLevelSide& other = sides[side == 'L' ? 1 : 0];
  bool& value = clip ? self.Clip : self.Silence;
  bool& known = clip ? self.ClipKnown : self.SilenceKnown;
  value = active;
  known = true;
  const bool otherActive = clip ? other.ClipKnown && other.Clip : other.SilenceKnown && other.Silence;

  std::string prefix = Path(direction == 0 ? "input/" : "output/", channel, clip ? "/clip/" : "/silence/");
  fPublish(prefix + (side == 'L' ? "left" : "right"), TParameterValue(active));
  fPublish(prefix + (otherActive ? "both" : "any"), TParameterValue(active));
}

}  // namespace quintor
