#pragma once

// S101 framing of Ember+: frames between BOF and EOF, byte escaping, CRC-16/CCITT, and the
// packets of one message spread over several frames.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/emberplus/EmberPlusError.h"

namespace quintor {

inline constexpr uint8_t kS101Bof = 0xFE;
inline constexpr uint8_t kS101Eof = 0xFF;
inline constexpr uint8_t kS101Escape = 0xFD;
inline constexpr uint8_t kS101MessageEmber = 0x0E;
inline constexpr uint8_t kS101CommandData = 0x00;
inline constexpr uint8_t kS101CommandKeepAliveRequest = 0x01;
inline constexpr uint8_t kS101CommandKeepAliveResponse = 0x02;
inline constexpr uint8_t kS101Version = 0x01;
inline constexpr uint8_t kS101FlagFirst = 0x80;
inline constexpr uint8_t kS101FlagLast = 0x40;
inline constexpr uint8_t kS101FlagEmpty = 0x20;
inline constexpr uint8_t kS101DtdGlow = 0x01;

// CRC-16/CCITT as S101 uses it: reflected polynomial 0x8408, initial value 0xFFFF, no final
// complement here (the frame carries the complement).
uint16_t S101Crc(std::span<const uint8_t> iBytes, uint16_t iCrc = 0xFFFF);

std::vector<uint8_t> S101EncodeKeepAliveRequest(uint8_t iSlot = 0);
std::vector<uint8_t> S101EncodeKeepAliveResponse(uint8_t iSlot = 0);

// Frames one complete Glow message: one packet when it fits, else first, middle ... last
// packets, each frame at most iMaxFrameBytes long as sent (BOF to EOF, escapes included). The
// frames are appended to ioFrames.
void S101EncodeMessage(std::span<const uint8_t> iMessage, uint8_t iSlot, std::vector<uint8_t>& ioFrames,
                       size_t iMaxFrameBytes = kS101MaxFrameBytesSent);

// Turns a byte stream into complete Glow messages and other packages. Bytes may arrive in any
// chunks. A frame with a bad CRC or a broken structure is dropped and decoding resynchronises
// at the next BOF; Feed raises the first such problem as EEmberPlusError after it has decoded
// everything else in the chunk. An exception from a handler ends the Feed call at once.
class TS101Decoder {
 public:
  // A reassembled Glow message (BER bytes).
  std::function<void(std::span<const uint8_t> iMessage)> OnMessage;
  // Any package that is not Glow data, unescaped, from the slot byte up to the CRC (so byte 1
  // is the message type and byte 2 the command: keep-alives among others).
  std::function<void(std::span<const uint8_t> iPackage)> OnOtherPackage;

  void Feed(std::span<const uint8_t> iBytes);
  void Reset();
  // Lets the caller gather problems itself (the Glow reader adds decode errors to the same list).
  void NoteError(const EEmberPlusError& iError);
  // The slot of the message being handed to OnMessage (answers go back on it).
  uint8_t MessageSlot() const { return fMessageSlot; }

 private:
  void FrameComplete();
  void DataPacket(std::span<const uint8_t> iPackage);

  bool fInFrame = false;
  bool fEscaped = false;
  bool fFrameBroken = false;  // the rest of this frame is ignored
  std::optional<EEmberPlusError> fFrameError;
  std::vector<uint8_t> fFrame;
  bool fInMessage = false;
  bool fMessageBroken = false;  // skip packets up to the next first one
  std::vector<uint8_t> fMessage;
  uint8_t fMessageSlot = 0;
  std::optional<EEmberPlusError> fFirstError;
};

}  // namespace quintor
