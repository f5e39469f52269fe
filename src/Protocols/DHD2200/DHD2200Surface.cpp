/*
 * Decodes the console's messages into parameter values and publishes them through the callback
 * given at construction. HandleMessage picks the decoder by the type byte and checks the length
 * first, so the decoders can index their bytes without further checks. Buttons, sources and LCD
 * texts are published whenever they arrive; fader LEDs and status flags only when their bit
 * changed since the fader's last message, or on the first message after ClearReceived.
 */
#include "Protocols/DHD2200/DHD2200Surface.h"

#include <algorithm>

#include "Classes/Exceptions.h"

namespace quintor {

// The order is the protocol's: button number b of a main panel message is entry b - 1, so 1 is
// "default" and 32 is "talk2". Moving an entry would publish presses under the wrong name.
const std::array<TParameterIDAndCaption, DHD2200MainButtonCount> DHD2200MainButtons = {{
    {"default", "Default"},
    {"loadset", "Load Set"},
    {"loadch", "Load Ch"},
    {"menu", "Menu"},
    {"f1", "F1"},
    {"f2", "F2"},
    {"f3", "F3"},
    {"f4", "F4"},
    {"esc", "Esc"},
    {"ok", "OK"},
    {"gain", "Gain"},
    {"eqhigh", "EQ High"},
    {"dyn", "Dyn"},
    {"fctsel", "Fct Sel"},
    {"panbal", "Pan/Bal"},
    {"eqmid", "EQ Mid"},
    {"aux1", "Aux 1"},
    {"input", "Input"},
    {"filter", "Filter"},
    {"eqlow", "EQ Low"},
    {"aux2", "Aux 2"},
    {"cfout", "CF Out"},
    {"gp1", "GP 1"},
    {"gp2", "GP 2"},
    {"gp3", "GP 3"},
    {"gp4", "GP 4"},
    {"monext", "Mon Ext"},
    {"monselector", "Mon Selector"},
    {"monpgm2", "Mon Pgm 2"},
    {"monpgm1", "Mon Pgm 1"},
    {"talk1", "Talk 1"},
    {"talk2", "Talk 2"},
}};

// Indexed by the last decimal digit of the button number minus 1, see HandleButton.
const std::array<TParameterIDAndCaption, DHD2200FaderButtonCount> DHD2200FaderButtons = {{
    {"program1", "Program 1"},
    {"program2", "Program 2"},
    {"select", "Select"},
    {"cue", "Cue"},
    {"on", "On"},
}};

// An entry's position is its bit number in the LED word, bit 0 being "inputlevel". kCueLED and
// kChannelOnLED refer to positions in this table and must change with it.
const std::array<TParameterIDAndCaption, DHD2200LEDCount> DHD2200LEDs = {{
    {"inputlevel", "Input Level"},
    {"inputerror", "Input Error"},
    {"cfout", "CF Out"},
    {"gain", "Gain"},
    {"panbal", "Pan/Bal"},
    {"program1", "Program 1"},
    {"program2", "Program 2"},
    {"eq", "EQ"},
    {"dyn", "Dyn"},
    {"aux1", "Aux1"},
    {"aux2", "Aux2"},
    {"select", "Select"},
    {"cue", "Cue"},
    {"onbutton", "On Button"},
    {"channelon", "Channel On Indicator"},
}};

// Position is the bit number in the status word; higher bits are not looked at.
const std::array<TParameterIDAndCaption, DHD2200StatusCount> DHD2200StatusFlags = {{
    {"inputmute", "Input Mute"},
    {"timer", "Timer"},
    {"faderstart", "Faderstart"},
    {"loadsetup", "Enable Load Channel Setup"},
}};

namespace {

// The LEDs that also carry the state of a fader's cue and on parameters: entry 12 is "cue", entry
// 14 "channelon". Entry 13, the light of the On button, does not count as the channel's state.
constexpr int kCueLED = 12;
constexpr int kChannelOnLED = 14;

}  // namespace

// --- TDHD2200SurfaceState ---

TDHD2200SurfaceState::TDHD2200SurfaceState(const TCodePage& iCodePage, TPublish iPublish)
    : fCodePage(iCodePage), fPublish(std::move(iPublish)) {
  for (size_t b = 0; b < DHD2200MainButtons.size(); ++b)
    fMainButtonPaths[b] = std::string("main/button/") + DHD2200MainButtons[b].ID;
  for (int f = 1; f <= DHD2200FaderCount; ++f) {
    auto& paths = fFaderPaths[static_cast<size_t>(f - 1)];
    const std::string prefix = "fader/" + std::to_string(f) + "/";
    paths.Source = prefix + "source";
    paths.On = prefix + "on";
    paths.Cue = prefix + "cue";
    for (size_t i = 0; i < paths.Buttons.size(); ++i) paths.Buttons[i] = prefix + "button/" + DHD2200FaderButtons[i].ID;
    for (size_t i = 0; i < paths.LEDs.size(); ++i) paths.LEDs[i] = prefix + "led/" + DHD2200LEDs[i].ID;
    for (size_t i = 0; i < paths.Status.size(); ++i) paths.Status[i] = prefix + "status/" + DHD2200StatusFlags[i].ID;
  }
}

// Only the flag is cleared. The old LED and status words may stay, as they are not compared while
// Received is false.
void TDHD2200SurfaceState::ClearReceived() {
  for (auto& fader : fLastFaderStatus) fader.Received = false;
}

void TDHD2200SurfaceState::HandleMessage(const uint8_t* iData, size_t iLength) {
  if (iLength == 0) return;
  switch (iData[0]) {
    case DHD2200ButtonType:
      if (iLength == 4) HandleButton(iData);
      break;
    case DHD2200FaderStatusType:
      if (iLength == 6) HandleFaderStatus(iData);
      break;
    case DHD2200SourceType:
      // The fader number is checked because it becomes an index; 0 and 17 are ignored.
      if (iLength == 4 && iData[1] >= 1 && iData[1] <= DHD2200FaderCount)
        fPublish(fFaderPaths[iData[1] - 1].Source, TParameterValue(int32_t{iData[2]} * 256 + iData[3]));
      break;
    case DHD2200LCDType: {
      // The text starts at byte 3, after type, line number and count. A message of exactly three
      // bytes passes and publishes an empty line.
      if (iLength <= 2 || (iData[1] != 1 && iData[1] != 2)) break;
      // A count beyond the bytes that came is taken as what came.
      size_t count = std::min<size_t>(iData[2], iLength - 3);
      fPublish(iData[1] == 1 ? "main/lcd/1" : "main/lcd/2", TParameterValue(fCodePage.Decode(iData + 3, count)));
      break;
    }
    default: break;
  }
}

// Byte 1 selects the panel: 8 is the main panel, 0 to 3 the faders, and other values are ignored.
// Byte 3 means pressed when it is 1 and released for anything else.
void TDHD2200SurfaceState::HandleButton(const uint8_t* iData) {
  const int a = iData[1];
  const int b = iData[2];
  const TParameterValue pressed(iData[3] == 1);
  if (a == 8) {
    if (b >= 1 && b <= DHD2200MainButtonCount) fPublish(fMainButtonPaths[static_cast<size_t>(b - 1)], pressed);
    return;
  }
  // The tens of b give the fader counted from 0, the last digit the button counted from 1. So 12
  // is "program2" of fader 2 and 153 is "select" of fader 16, while 10, 16 and 160 match nothing.
  if (a <= 3 && b / 10 < DHD2200FaderCount && b % 10 >= 1 && b % 10 <= DHD2200FaderButtonCount)
    fPublish(fFaderPaths[static_cast<size_t>(b / 10)].Buttons[static_cast<size_t>(b % 10 - 1)], pressed);
}

void TDHD2200SurfaceState::HandleFaderStatus(const uint8_t* iData) {
  const int fader = iData[1];
  if (fader < 1 || fader > DHD2200FaderCount) return;
  auto& last = fLastFaderStatus[static_cast<size_t>(fader - 1)];
  const auto& paths = fFaderPaths[static_cast<size_t>(fader - 1)];
  const auto leds = static_cast<uint16_t>(iData[2] << 8 | iData[3]);
  const auto status = static_cast<uint16_t>(iData[4] << 8 | iData[5]);
  // The difference must be taken before the new words are stored below, or no change would ever
  // show.
  const uint16_t changedLEDs = leds ^ last.LEDs;
  const uint16_t changedStatus = status ^ last.Status;
  last.LEDs = leds;
  last.Status = status;
  for (int bit = 0; bit < DHD2200LEDCount; ++bit) {
    // With LEDs going from 1000 to 5000 hex, only bit 14 differs, so led/channelon and on are
    // published and the cue LED, still lit, is skipped.
    if (last.Received && !(changedLEDs & (1u << bit))) continue;
    const TParameterValue value((leds & (1u << bit)) != 0);
    fPublish(paths.LEDs[static_cast<size_t>(bit)], value);
    if (bit == kCueLED) fPublish(paths.Cue, value);
    if (bit == kChannelOnLED) fPublish(paths.On, value);
  }
  for (int bit = 0; bit < DHD2200StatusCount; ++bit) {
    if (last.Received && !(changedStatus & (1u << bit))) continue;
    fPublish(paths.Status[static_cast<size_t>(bit)], TParameterValue((status & (1u << bit)) != 0));
  }
  // Set after both loops, since each of them needs the old flag to publish a first message in
  // full.
  last.Received = true;
}

}  // namespace quintor
