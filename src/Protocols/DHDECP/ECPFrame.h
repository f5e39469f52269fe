#pragma once

// The 16-byte message of the DHD External Control Protocol, shared by the console connection
// and the virtual core's server: length byte, zero, 32-bit command ID (most significant byte
// first), data, zero padding.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quintor {

inline constexpr size_t ECPFrameSize = 16;
inline constexpr size_t ECPHeaderSize = 6;
inline constexpr size_t ECPMaxFrameData = ECPFrameSize - ECPHeaderSize;

inline constexpr uint32_t ECPLogicID = 0x110E0000;
inline constexpr uint32_t ECPStartID = 0x11020000;
inline constexpr uint32_t ECPPFLID = 0x11160000;
inline constexpr uint32_t ECPLevelID = 0x11030000;
inline constexpr uint32_t ECPPotentiometerID = 0x11100000;
inline constexpr uint32_t ECPCrosspointID = 0x01F50000;

// A core reports crosspoints under every ID that has the crosspoint bits set.
inline bool IsECPCrosspointID(uint32_t iID) { return (iID & ECPCrosspointID) == ECPCrosspointID; }

struct TECPMessage {
  uint32_t ID = 0;
  uint8_t Length = 0;  // the data bytes that count, at most ECPMaxFrameData
  std::array<uint8_t, ECPMaxFrameData> Data{};

  uint16_t Word(size_t iOffset) const { return static_cast<uint16_t>(Data[iOffset] << 8 | Data[iOffset + 1]); }
  uint32_t DWord(size_t iOffset) const {
    return static_cast<uint32_t>(Data[iOffset]) << 24 | static_cast<uint32_t>(Data[iOffset + 1]) << 16 |
           static_cast<uint32_t>(Data[iOffset + 2]) << 8 | Data[iOffset + 3];
  }
};

// Pads to 16 bytes; longer data gives a longer message. The top three bits of the ID are
// cleared, as the core reserves them.
std::string EncodeECPMessage(uint32_t iID, std::string_view iData);
// False when the length byte claims more data than one frame holds; such a message is dropped.
bool DecodeECPFrame(const uint8_t* iFrame, TECPMessage& oMessage);

// Data helpers, most significant byte first.
std::string ECPWord(uint16_t iValue);
std::string ECPDWord(uint32_t iValue);
// The logic state message a core sends on every change.
std::string EncodeECPLogicState(int iLogic, bool iState);

}  // namespace quintor
