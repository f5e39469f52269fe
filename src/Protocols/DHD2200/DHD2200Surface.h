#pragma once

// What the messages of an RM2200D surface mean: LCD lines, main and fader buttons, fader LEDs
// and status flags, sources. The names of buttons and LEDs, the parameter paths, and the 8-bit
// code page of the LCD texts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Classes/ParameterValue.h"
#include "Classes/TextEncoding.h"

namespace quintor {

inline constexpr int DHD2200FaderCount = 16;
inline constexpr int DHD2200MainButtonCount = 32;
inline constexpr int DHD2200FaderButtonCount = 5;
inline constexpr int DHD2200LEDCount = 15;
inline constexpr int DHD2200StatusCount = 4;

inline constexpr uint8_t DHD2200ButtonType = 0x47;
inline constexpr uint8_t DHD2200FaderStatusType = 0xC9;
inline constexpr uint8_t DHD2200SourceType = 0xCB;
inline constexpr uint8_t DHD2200ChannelOnType = 0x4A;
inline constexpr uint8_t DHD2200CueType = 0x49;
inline constexpr uint8_t DHD2200LCDType = 0x4B;

struct TParameterIDAndCaption {
  const char* ID;
  const char* Caption;
};

extern const std::array<TParameterIDAndCaption, DHD2200MainButtonCount> DHD2200MainButtons;
extern const std::array<TParameterIDAndCaption, DHD2200FaderButtonCount> DHD2200FaderButtons;
extern const std::array<TParameterIDAndCaption, DHD2200LEDCount> DHD2200LEDs;
extern const std::array<TParameterIDAndCaption, DHD2200StatusCount> DHD2200StatusFlags;

// Threads: HandleMessage and ClearReceived on one thread at a time (the connection's reader,
// and its connect thread while no reader runs).
class TDHD2200SurfaceState {
 public:
  using TPublish = std::function<void(const std::string& iParameter, const TParameterValue& iValue)>;

  TDHD2200SurfaceState(const TCodePage& iCodePage, TPublish iPublish);

  // iData[0] is the type; unknown types and wrong lengths are ignored.
  void HandleMessage(const uint8_t* iData, size_t iLength);
  // The next LED and status message of every fader publishes every bit again.
  void ClearReceived();

 private:
  struct TFaderStatus {
    bool Received = false;
    uint16_t LEDs = 0;
    uint16_t Status = 0;
  };
  // Every path, built once: the read thread publishes without formatting.
  struct TFaderPaths {
    std::string Source, On, Cue;
    std::array<std::string, DHD2200FaderButtonCount> Buttons;
    std::array<std::string, DHD2200LEDCount> LEDs;
    std::array<std::string, DHD2200StatusCount> Status;
  };

  void HandleButton(const uint8_t* iData);
  void HandleFaderStatus(const uint8_t* iData);

  const TCodePage& fCodePage;
  TPublish fPublish;
  std::array<TFaderStatus, DHD2200FaderCount> fLastFaderStatus{};
  std::array<std::string, DHD2200MainButtonCount> fMainButtonPaths;
  std::array<TFaderPaths, DHD2200FaderCount> fFaderPaths;
};

}  // namespace quintor
