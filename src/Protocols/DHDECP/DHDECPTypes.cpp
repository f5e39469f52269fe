#include "Protocols/DHDECP/DHDECPTypes.h"

#include "Classes/Exceptions.h"

namespace quintor {

bool IsOutputAudioID(TDHDAudioID iID, TDHDECPDeviceType iDeviceType) {
  switch (iDeviceType) {
    case dtSeries52: return (iID & (1u << 15)) != 0;
    case dtRM4200D: return (iID & (1u << 10)) != 0;
  }
  return false;
}

TDHDECPSignalType GetAudioIDSignalType(TDHDAudioID iID, TDHDECPDeviceType iDeviceType) {
  switch (iDeviceType) {
    case dtSeries52: return static_cast<TDHDECPSignalType>((iID >> 22) & 3);
    case dtRM4200D: return (iID & (1u << 12)) ? stStereo : stMono;
  }
  return stUnknown;
}

TDHDAudioID GetBaseAudioID(TDHDAudioID iID, TDHDECPDeviceType iDeviceType) {
  switch (iDeviceType) {
    case dtSeries52: return iID & 0xFF3FFFFFu;
    case dtRM4200D: return iID & ~(1u << 12);
  }
  return iID;
}

int GetMonoChannelCount(TDHDECPSignalType iSignalType) {
  switch (iSignalType) {
    case stMono: return 1;
    case stStereo: return 2;
    case stSurround: return 6;
    case stUnknown: return 0;
  }
  return 0;
}

std::vector<TDHDAudioID> GetMonoAudioIDs(TDHDAudioID iID, TDHDECPDeviceType iDeviceType) {
  std::vector<TDHDAudioID> ids;
  TDHDAudioID base = GetBaseAudioID(iID, iDeviceType);
  int count = GetMonoChannelCount(GetAudioIDSignalType(iID, iDeviceType));
  for (int k = 0; k < count; ++k) ids.push_back(base + static_cast<TDHDAudioID>(k));
  return ids;
}

std::vector<std::string> GetMonoChannelSuffixes(TDHDAudioID iID, TDHDECPDeviceType iDeviceType) {
  switch (GetAudioIDSignalType(iID, iDeviceType)) {
    case stMono: return {""};
    case stStereo: return {" L", " R"};
    // Front left/right, centre, low frequency, rear left/right.
    case stSurround: return {" FL", " FR", " C", " LF", " RL", " RR"};
    case stUnknown: return {};
  }
  return {};
}

std::string AudioIDToString(TDHDAudioID iID) { return Format("%.8x", iID); }

bool TryStringToAudioID(std::string_view iText, TDHDAudioID& oID) {
  if (iText.empty() || iText.size() > 8) return false;
  TDHDAudioID value = 0;
  for (char c : iText) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return false;
    value = value << 4 | static_cast<TDHDAudioID>(digit);
  }
  oID = value;
  return true;
}

TDHDAudioID StringToAudioID(std::string_view iText) {
  TDHDAudioID id = 0;
  return TryStringToAudioID(iText, id) ? id : 0;
}

std::string AudioIDToBytes(TDHDAudioID iID) {
  return std::string{static_cast<char>(iID >> 24), static_cast<char>((iID >> 16) & 0xFF),
                     static_cast<char>((iID >> 8) & 0xFF), static_cast<char>(iID & 0xFF)};
}

std::string TDHDECPRoutingConfig::GetCaption() const {
  if (!Description.empty()) return Description;
  if (!Name.empty()) return Name;
  return AudioIDToString(AudioID);
}

}  // namespace quintor
