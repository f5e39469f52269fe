#pragma once

// What an Airlite or Webstation console is made of, as its library reports it: programmable
// buttons in two rows with a LED each, channel modules, and three console states. The names of
// buttons and LED states, and the console state that turns the library's events into parameter
// changes.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "EnumHelpers.h"
#include "Protocols/Airlite/AirliteLibrary.h"

namespace quintor {

enum TAirliteLEDStatus : uint8_t {
  ledOff,
  ledRed,
  ledGreen,
  ledRedOffSlow,
  ledGreenOffSlow,
  ledRedGreenSlow,
  ledRedOffNormal,
  ledGreenOffNormal,
  ledRedGreenNormal,
  ledRedOffFast,
  ledGreenOffFast,
  ledRedGreenFast
};

template <>
struct TEnumDeclaration<TAirliteLEDStatus> {
  static constexpr std::string_view Prefix = "led";
  static constexpr std::array Names = {
      "ledOff",          "ledRed",          "ledGreen",          "ledRedOffSlow",     "ledGreenOffSlow",
      "ledRedGreenSlow", "ledRedOffNormal", "ledGreenOffNormal", "ledRedGreenNormal", "ledRedOffFast",
      "ledGreenOffFast", "ledRedGreenFast"};
  static constexpr std::array IDs = {"off",
                                     "red",
                                     "green",
                                     "red/off/slow",
                                     "green/off/slow",
                                     "red/green/slow",
                                     "red/off/normal",
                                     "green/off/normal",
                                     "red/green/normal",
                                     "red/off/fast",
                                     "green/off/fast",
                                     "red/green/fast"};
  static constexpr std::array Captions = {"off",
                                          "red",
                                          "green",
                                          "flash red/off (slow)",
                                          "flash green/off (slow)",
                                          "flash red/green (slow)",
                                          "flash red/off (normal)",
                                          "flash green/off (normal)",
                                          "flash red/green (normal)",
                                          "flash red/off (fast)",
                                          "flash green/off (fast)",
                                          "flash red/green (fast)"};
};

// How the library shows a LED state: one colour, or two alternating at a speed.
struct TAirliteLEDCall {
  bool Blink = false;
  int Colour1 = 0;
  int Colour2 = 0;
  int Speed = 0;
};
TAirliteLEDCall AirliteLEDCall(TAirliteLEDStatus iStatus);

// Button indices: 0 to 7 the first row ("1a" to "8a"), 8 to 15 the second ("1b" to "8b"), 255
// every button ("all"). Every other index is named "?".
inline constexpr int AirliteButtonCount = 16;
inline constexpr int AirliteAllButtons = 255;
std::string AirliteButtonName(int iIndex);
// "1A", "8B", "All Buttons".
std::string AirliteButtonCaption(int iIndex);
// The index of a button name: 0 to 15 or 255, nothing for any other name ("?" included).
std::optional<int> AirliteButtonIndex(const std::string& iName);
// Whether a console with iButtonRowCount buttons in each row has the button (255 only when the
// rows are full).
bool AirliteButtonExists(int iIndex, int iButtonRowCount);

// Event types the console state knows; the library sends others too.
enum TAirliteEventType : int32_t {
  aetSwitches = 34,      // 16-bit button mask
  aetModuleOn = 96,      // module states
  aetModuleCue = 97,     // module states and three values not used
  aetModuleFader = 98,   // module states
  aetNonStop = 101,      // 32-bit value
  aetMicOn = 102,        // 32-bit value
  aetSilence = 105,      // 32-bit value
  aetModuleStart = 106,  // module states
};
// Module states: one 32-bit value per module, 1 for on.
inline constexpr int AirliteModuleCount = 8;

// Threads: HandleEvent on the library's event thread, one event at a time.
class TAirliteConsoleState {
 public:
  using TPublish = std::function<void(const std::string& iParameter, bool iValue)>;

  TAirliteConsoleState(int iFaderCount, int iButtonRowCount, TPublish iPublish);

  // Publishes what the event changes; an event without data, or of a type not known, changes
  // nothing.
  void HandleEvent(const TAirliteEvent& iEvent);

 private:
  using TModuleStates = std::array<bool, AirliteModuleCount>;

  void HandleSwitches(uint16_t iMask);
  void HandleModules(const void* iData, const char* iElement, TModuleStates& ioLast);

  int fFaderCount;
  int fButtonRowCount;
  TPublish fPublish;
  uint16_t fLastSwitchStates = 0;
  TModuleStates fLastModuleOnStates{};
  TModuleStates fLastModuleFaderStates{};
  TModuleStates fLastModuleStartStates{};
  TModuleStates fLastModuleCueStates{};
};

}  // namespace quintor
