/*
 * Translates between the console library's numbers and the names used in parameters, and turns raw
 * events into parameter changes. HandleEvent picks a reader by event type; switches and modules
 * are compared with the last states held in the object so that only changes are published, while
 * the three status values are passed on with every event. Those states have no lock, so events
 * must come in one at a time.
 */
#include "Protocols/Airlite/AirliteConsole.h"

#include <algorithm>
#include <cstring>

#include "Classes/Exceptions.h"

namespace quintor {

namespace {

// The library's data need not be aligned for us.
template <typename T>
T ReadValue(const void* iData, size_t iIndex) {
  T value;
  // iIndex counts values, not bytes: index 2 of 32-bit values starts at byte 8. The length is not
  // known here, so callers must ask only for what the event type carries.
  std::memcpy(&value, static_cast<const char*>(iData) + iIndex * sizeof(T), sizeof(T));
  return value;
}

}  // namespace

TAirliteLEDCall AirliteLEDCall(TAirliteLEDStatus iStatus) {
  // Colours 0 off, 1 red, 2 green; speeds 0 slow, 1 normal, 2 fast.
  switch (iStatus) {
    case ledOff: return {false, 0, 0, 0};
    case ledRed: return {false, 1, 0, 0};
    case ledGreen: return {false, 2, 0, 0};
    case ledRedOffSlow: return {true, 1, 0, 0};
    case ledGreenOffSlow: return {true, 2, 0, 0};
    case ledRedGreenSlow: return {true, 1, 2, 0};
    case ledRedOffNormal: return {true, 1, 0, 1};
    case ledGreenOffNormal: return {true, 2, 0, 1};
    case ledRedGreenNormal: return {true, 1, 2, 1};
    case ledRedOffFast: return {true, 1, 0, 2};
    case ledGreenOffFast: return {true, 2, 0, 2};
    case ledRedGreenFast: return {true, 1, 2, 2};
  }
  // Reached only with a value outside the enum; gives steady colour 0, the same as off.
  return {};
}

std::string AirliteButtonName(int iIndex) {
  if (iIndex >= 0 && iIndex < 8) return Format("%da", iIndex + 1);
  // Index 8 becomes "1b" and 15 becomes "8b".
  if (iIndex >= 8 && iIndex < AirliteButtonCount) return Format("%db", iIndex - 7);
  if (iIndex == AirliteAllButtons) return "all";
  return "?";
}

std::string AirliteButtonCaption(int iIndex) {
  if (iIndex >= 0 && iIndex < 8) return Format("%dA", iIndex + 1);
  if (iIndex >= 8 && iIndex < AirliteButtonCount) return Format("%dB", iIndex - 7);
  if (iIndex == AirliteAllButtons) return "All Buttons";
  return "?";
}

// Searches the generated names, so the naming rule stays in one place. The match is exact: "1A"
// finds nothing.
std::optional<int> AirliteButtonIndex(const std::string& iName) {
  // Only the named buttons: every other index is called "?", which names no button.
  for (int index = 0; index < AirliteButtonCount; ++index)
    if (AirliteButtonName(index) == iName) return index;
  if (iName == AirliteButtonName(AirliteAllButtons)) return AirliteAllButtons;
  return std::nullopt;
}

bool AirliteButtonExists(int iIndex, int iButtonRowCount) {
  const bool named = (iIndex >= 0 && iIndex < AirliteButtonCount) || iIndex == AirliteAllButtons;
  // The low three bits are the position in the row: 13 gives 5 and exists with six buttons a row,
  // 14 gives 6 and does not. 255 gives 7, so it needs all eight.
  return named && (iIndex & 7) < iButtonRowCount;
}

// --- TAirliteConsoleState ---

TAirliteConsoleState::TAirliteConsoleState(int iFaderCount, int iButtonRowCount, TPublish iPublish)
    : fFaderCount(iFaderCount), fButtonRowCount(iButtonRowCount), fPublish(std::move(iPublish)) {}

void TAirliteConsoleState::HandleEvent(const TAirliteEvent& iEvent) {
  // An event without data says nothing; the states stay as they were.
  if (!iEvent.Data) return;
  switch (iEvent.Type) {
    case aetSwitches: HandleSwitches(ReadValue<uint16_t>(iEvent.Data, 0)); break;
    case aetModuleOn: HandleModules(iEvent.Data, "on", fLastModuleOnStates); break;
    case aetModuleCue: HandleModules(iEvent.Data, "cue", fLastModuleCueStates); break;
    case aetModuleFader: HandleModules(iEvent.Data, "fader", fLastModuleFaderStates); break;
    case aetModuleStart: HandleModules(iEvent.Data, "start", fLastModuleStartStates); break;
    // For these three states any value but 1 counts as false.
    case aetNonStop: fPublish("status/nonstop", ReadValue<int32_t>(iEvent.Data, 0) == 1); break;
    case aetMicOn: fPublish("status/micon", ReadValue<int32_t>(iEvent.Data, 0) == 1); break;
    case aetSilence: fPublish("status/silence", ReadValue<int32_t>(iEvent.Data, 0) == 1); break;
    default: break;
  }
}

void TAirliteConsoleState::HandleSwitches(uint16_t iMask) {
  for (int index = 0; index < AirliteButtonCount; ++index) {
    if (!AirliteButtonExists(index, fButtonRowCount)) continue;
    // Bit n stands for button index n: going from 0x0001 to 0x0101 publishes only
    // "button/1b/press" as true.
    const bool now = (iMask >> index) & 1;
    const bool before = (fLastSwitchStates >> index) & 1;
    if (now != before) fPublish(Format("button/%s/press", AirliteButtonName(index)), now);
  }
  // Stored last: if a publish throws, the old mask stays and the next event is compared with it
  // again.
  fLastSwitchStates = iMask;
}

// Reads eight 32-bit values whatever the fader count, so iData must hold at least 32 bytes. ioLast
// must be the array that belongs to iElement.
void TAirliteConsoleState::HandleModules(const void* iData, const char* iElement, TModuleStates& ioLast) {
  TModuleStates now{};
  for (size_t module = 0; module < now.size(); ++module) now[module] = ReadValue<int32_t>(iData, module) == 1;
  // Modules beyond the console's faders are kept but not published: they have no parameters.
  const size_t channels = std::min(now.size(), static_cast<size_t>(std::max(fFaderCount, 0)));
  // Switching on goes out before switching off: when one event turns channel 2 off and 5 on, 5 is
  // published first, leaving no gap with neither on.
  for (size_t module = 0; module < channels; ++module)
    if (now[module] && !ioLast[module]) fPublish(Format("channel/%d/%s", module + 1, iElement), true);
  for (size_t module = 0; module < channels; ++module)
    if (!now[module] && ioLast[module]) fPublish(Format("channel/%d/%s", module + 1, iElement), false);
  ioLast = now;
}

}  // namespace quintor
