#pragma once

// AudioIDs (routing inputs and outputs of a DHD core), the enumerations of the ECP connection
// and its configuration records.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "EnumHelpers.h"

namespace quintor {

using TDHDAudioID = uint32_t;

enum TDHDECPLevelNotification : uint8_t { lnNone, lnChannel, lnFader };

template <>
struct TEnumDeclaration<TDHDECPLevelNotification> {
  static constexpr std::string_view Prefix = "ln";
  static constexpr std::array Names = {"lnNone", "lnChannel", "lnFader"};
  static constexpr std::array Captions = {"Off", "Channel-based", "Fader-based"};
};

enum TDHDECPDeviceType : uint8_t { dtSeries52, dtRM4200D };

template <>
struct TEnumDeclaration<TDHDECPDeviceType> {
  static constexpr std::string_view Prefix = "dt";
  static constexpr std::array Names = {"dtSeries52", "dtRM4200D"};
};

enum TDHDECPSignalType : uint8_t { stMono, stStereo, stSurround, stUnknown };

template <>
struct TEnumDeclaration<TDHDECPSignalType> {
  static constexpr std::string_view Prefix = "st";
  static constexpr std::array Names = {"stMono", "stStereo", "stSurround", "stUnknown"};
  static constexpr std::array Captions = {"Mono", "Stereo", "Surround", "Unknown"};
};

bool IsOutputAudioID(TDHDAudioID iID, TDHDECPDeviceType iDeviceType);
TDHDECPSignalType GetAudioIDSignalType(TDHDAudioID iID, TDHDECPDeviceType iDeviceType);
// The first mono channel of a multi-channel AudioID.
TDHDAudioID GetBaseAudioID(TDHDAudioID iID, TDHDECPDeviceType iDeviceType);
int GetMonoChannelCount(TDHDECPSignalType iSignalType);
// The run of consecutive mono AudioIDs from the base on.
std::vector<TDHDAudioID> GetMonoAudioIDs(TDHDAudioID iID, TDHDECPDeviceType iDeviceType);
// One caption suffix per mono channel ("" for mono, " L"/" R", " FL" ... " RR").
std::vector<std::string> GetMonoChannelSuffixes(TDHDAudioID iID, TDHDECPDeviceType iDeviceType);
// Eight lower-case hexadecimal digits.
std::string AudioIDToString(TDHDAudioID iID);
// One to eight hexadecimal digits.
bool TryStringToAudioID(std::string_view iText, TDHDAudioID& oID);
TDHDAudioID StringToAudioID(std::string_view iText);
std::string AudioIDToBytes(TDHDAudioID iID);

struct TDHDECPLogicConfig {
  std::string Name;
  std::string Description;
  bool Request = false;  // ask for the state after connecting
  const std::string& GetDescriptionOrName() const { return Description.empty() ? Name : Description; }
};

struct TDHDECPFaderChannelConfig {
  std::string Name;
  std::string Description;
  const std::string& GetDescriptionOrName() const { return Description.empty() ? Name : Description; }
};

using TDHDECPPotentiometerConfig = TDHDECPFaderChannelConfig;

struct TDHDECPRoutingConfig {
  TDHDAudioID AudioID = 0;
  std::string Name;
  std::string Description;
  TDHDAudioID RightChannel = 0;  // kept for the dialog; the connection does not use it
  bool Request = false;          // for an output: ask for its source after connecting
  std::string GetCaption() const;
};

inline constexpr int DHDECPLogicCount = 4095;
inline constexpr int DHDECPChannelCount = 250;
inline constexpr int DHDECPMixerCount = 4;
inline constexpr int DHDECPFadersPerMixer = 48;
inline constexpr int DHDECPPotentiometerCount = 120;

using TDHDECPLogicConfigArray = std::vector<TDHDECPLogicConfig>;                  // logic n at n-1
using TDHDECPChannelConfigArray = std::vector<TDHDECPFaderChannelConfig>;         // channel n at n-1
using TDHDECPFaderConfigArray = std::vector<TDHDECPFaderChannelConfig>;           // (m-1)*48 + (f-1)
using TDHDECPPotentiometerConfigArray = std::vector<TDHDECPPotentiometerConfig>;  // n at n-1
using TDHDECPRoutingConfigArray = std::vector<TDHDECPRoutingConfig>;

}  // namespace quintor
