#pragma once

// What the lines of a Livewire node mean: identity, sources, destinations, GPIO pins, mixpoints,
// AES sync, front-panel status and level alarms become parameter states. Only numbers inside
// the configured counts are followed, and every table here is sized by the configuration once,
// never by what a node sends.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Classes/ParameterValue.h"
#include "Protocols/LWRP/LWRPLine.h"

namespace quintor {

inline constexpr int LWRPLevelChannels = 24;
inline constexpr int LWRPGPIOPins = 5;
// The value of a mixpoint that is off (or whose gain the node did not tell).
inline constexpr int LWRPMixpointOff = -1000;

// What the connection was configured to expose.
struct TLWRPNodeLayout {
  int SourceCount = 0;
  int DestinationCount = 0;
  int GPICount = 0;
  int GPOCount = 0;
  int MixpointCount = 0;
  int InputCount = 0;
  bool InvertLogic = true;
  bool FPSTATEnabled = false;
  // Inputs 1-24, then outputs 1-24.
  std::array<bool, 2 * LWRPLevelChannels> LevelEnabled{};
};

// Threads: one thread (the connection's reader) at a time.
class TLWRPNodeState {
 public:
  using TPublish = std::function<void(const std::string& iParameter, const TParameterValue& iValue)>;
  // A line named a number outside the configured counts: iWhat says which ("GPI port").
  using TOutOfRange = std::function<void(std::string_view iWhat, int64_t iNumber)>;

  TLWRPNodeState(const TLWRPNodeLayout& iLayout, TPublish iPublish, TOutOfRange iOutOfRange);

  void HandleLine(const TLWRPLine& iLine);
  // The link is gone: the next link's first pin-state text of each port tells every pin again.
  void LinkLost();

 private:
  struct TLevelSide {
    bool Silence = false;
    bool SilenceKnown = false;
    bool Clip = false;
    bool ClipKnown = false;
  };
  struct TMixpoint {
    bool Known = false;
    int Value = LWRPMixpointOff;
  };

  // The first positional argument as a number 1..iCount; 0 (after reporting) otherwise.
  int Number(const TLWRPLine& iLine, int iCount, std::string_view iWhat);
  void HandleVersion(const TLWRPLine& iLine);
  void HandleSource(const TLWRPLine& iLine);
  void HandleDestination(const TLWRPLine& iLine);
  void HandleGPIO(const TLWRPLine& iLine, bool iGPO);
  void HandleMix(const TLWRPLine& iLine);
  void HandleStat(const TLWRPLine& iLine);
  void HandleFPStat(const TLWRPLine& iLine);
  void HandleLevel(const TLWRPLine& iLine);
  void PublishGain(const std::string& iParameter, const std::string& iValue);

  TLWRPNodeLayout fLayout;
  TPublish fPublish;
  TOutOfRange fOutOfRange;
  // The last pin-state text per port (index 0 unused); empty until the first one.
  std::vector<std::string> fLastGPIState;
  std::vector<std::string> fLastGPOState;
  // The pin states published per port ('H', 'L', '?' for none yet), kept across links.
  std::vector<std::string> fShownGPIPins;
  std::vector<std::string> fShownGPOPins;
  std::vector<TMixpoint> fMixerState;  // output-major, MixpointCount x MixpointCount
  std::vector<int> fMixRow;            // one row being read
  // [input 0 / output 1][channel 0..23][left 0 / right 1]
  std::array<std::array<std::array<TLevelSide, 2>, LWRPLevelChannels>, 2> fLevelState{};
};

}  // namespace quintor
