/*
 * Encodes Glow messages and keep-alives into S101 frames and decodes a byte stream back into
 * packages. On the way out, a message is cut into packets by escaped size, and each gets a header,
 * a CRC and frame markers. On the way in, Feed unescapes bytes into a frame buffer, FrameComplete
 * checks length and CRC, and DataPacket joins Glow payloads until the last packet arrives. Frame
 * and message state persist between Feed calls, so input may be split at any byte. Problems go
 * through NoteError, which keeps the first for Feed to throw at its end.
 */
#include "lib/emberplus/S101.h"

#include <algorithm>
#include <array>

namespace quintor {

namespace {

// Entry i is what eight shift steps, lowest bit first, make of byte i, so S101Crc needs one lookup
// per byte. For i = 1 the first step gives 0x8408 and the eighth 0x1189.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();
// Running the CRC over a frame's bytes and then its complemented CRC, low byte first, ends at this
// constant when the frame is intact.
constexpr uint16_t kCrcResidue = 0xF0B8;

// Bytes from 0xF8 up are reserved for framing. The XOR moves them to 0xD8..0xDF, so an escaped
// byte can't look like a marker: 0xFE goes out as 0xFD 0xDE.
void AppendEscaped(std::vector<uint8_t>& ioOut, uint8_t iByte) {
  if (iByte >= 0xF8) {
    ioOut.push_back(kS101Escape);
    ioOut.push_back(static_cast<uint8_t>(iByte ^ 0x20));
  } else {
    ioOut.push_back(iByte);
  }
}

// One frame around the unescaped bytes from the slot on: CRC, escaping, BOF and EOF.
void AppendFrame(std::vector<uint8_t>& ioOut, std::span<const uint8_t> iHeader, std::span<const uint8_t> iPayload) {
  // The CRC covers the unescaped bytes and is carried from header to payload, as if both were one
  // buffer.
  uint16_t crc = S101Crc(iHeader);
  crc = static_cast<uint16_t>(~S101Crc(iPayload, crc));
  ioOut.push_back(kS101Bof);
  for (uint8_t b : iHeader) AppendEscaped(ioOut, b);
  // Copies each run of plain bytes in one insert, then escapes the byte that ended it. Every pass
  // consumes at least one byte, so the loop ends.
  for (size_t i = 0; i < iPayload.size();) {
    size_t end = i;
    while (end < iPayload.size() && iPayload[end] < 0xF8) ++end;
    ioOut.insert(ioOut.end(), iPayload.begin() + static_cast<std::ptrdiff_t>(i),
                 iPayload.begin() + static_cast<std::ptrdiff_t>(end));
    if (end < iPayload.size()) AppendEscaped(ioOut, iPayload[end++]);
    i = end;
  }
  // Low byte first, or the receiver's residue check fails. The CRC bytes can themselves be in the
  // reserved range and need escaping.
  AppendEscaped(ioOut, static_cast<uint8_t>(crc & 0xFF));
  AppendEscaped(ioOut, static_cast<uint8_t>(crc >> 8));
  ioOut.push_back(kS101Eof);
}

std::vector<uint8_t> KeepAlive(uint8_t iSlot, uint8_t iCommand) {
  const uint8_t header[] = {iSlot, kS101MessageEmber, iCommand, kS101Version};
  std::vector<uint8_t> frame;
  AppendFrame(frame, header, {});
  return frame;
}

}  // namespace

// Passing an earlier result as iCrc continues that calculation; an empty span returns iCrc
// unchanged.
uint16_t S101Crc(std::span<const uint8_t> iBytes, uint16_t iCrc) {
  uint16_t crc = iCrc;
  for (uint8_t b : iBytes) crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]);
  return crc;
}

std::vector<uint8_t> S101EncodeKeepAliveRequest(uint8_t iSlot) {
  return KeepAlive(iSlot, kS101CommandKeepAliveRequest);
}
std::vector<uint8_t> S101EncodeKeepAliveResponse(uint8_t iSlot) {
  return KeepAlive(iSlot, kS101CommandKeepAliveResponse);
}

void S101EncodeMessage(std::span<const uint8_t> iMessage, uint8_t iSlot, std::vector<uint8_t>& ioFrames,
                       size_t iMaxFrameBytes) {
  constexpr size_t kHeaderSize = 9;
  // BOF, the header (only the slot can need an escape), CRC at its worst (both bytes escaped), EOF.
  const size_t overhead = 1 + kHeaderSize + (iSlot >= 0xF8 ? 1 : 0) + 4 + 1;
  // With slot 0 the overhead is 15, so the limit must be at least 17. That leaves a budget of 2,
  // room for one escaped byte: each packet then makes progress, and budget / 2 below is not zero.
  QUINTOR_EMBER_ASSERT(iMaxFrameBytes > overhead + 1);
  const size_t budget = iMaxFrameBytes - overhead;  // escaped payload bytes per frame
  // Escaping at most doubles a frame; reserve once instead of growing per byte.
  ioFrames.reserve(ioFrames.size() + iMessage.size() * 2 + (iMessage.size() / (budget / 2) + 1) * overhead);
  size_t offset = 0;
  // The body runs once even for an empty message, giving one frame with both the first and last
  // flags.
  do {
    size_t count = 0;
    for (size_t cost = 0; offset + count < iMessage.size();) {
      const size_t next = iMessage[offset + count] >= 0xF8 ? 2 : 1;
      // An escape pair is never split between frames. With a budget of 10 and nine plain bytes
      // taken, a following 0xFF would make 11 and starts the next packet.
      if (cost + next > budget) break;
      cost += next;
      ++count;
    }
    uint8_t flags = 0;
    if (offset == 0) flags |= kS101FlagFirst;
    if (offset + count == iMessage.size()) flags |= kS101FlagLast;
    const uint8_t header[kHeaderSize] = {
        iSlot, kS101MessageEmber, kS101CommandData, kS101Version, flags, kS101DtdGlow, 0x02, 0x1F,
        0x02};  // application bytes: Glow 2.31
    AppendFrame(ioFrames, header, iMessage.subspan(offset, count));
    offset += count;
  } while (offset < iMessage.size());
}

// Drops any partial frame and message, as for a new stream. The handlers stay set.
void TS101Decoder::Reset() {
  fInFrame = false;
  fEscaped = false;
  fFrameBroken = false;
  fFrameError.reset();
  fFrame.clear();
  fInMessage = false;
  fMessageBroken = false;
  fMessage.clear();
  fFirstError.reset();
}

// Later problems are usually consequences of the first, so they don't replace it. Feed clears the
// slot when it starts, so an error noted between two calls is lost.
void TS101Decoder::NoteError(const EEmberPlusError& iError) {
  if (!fFirstError) fFirstError = iError;
}

void TS101Decoder::Feed(std::span<const uint8_t> iBytes) {
  fFirstError.reset();
  const uint8_t* data = iBytes.data();
  const size_t size = iBytes.size();
  for (size_t i = 0; i < size; ++i) {
    // Plain bytes inside a healthy frame are copied as one run.
    if (fInFrame && !fEscaped && !fFrameBroken && data[i] < 0xF8) {
      size_t end = i + 1;
      while (end < size && data[end] < 0xF8) ++end;
      // A run that would pass the limit falls through to the byte-wise path, which marks the frame
      // as too long.
      if (fFrame.size() + (end - i) <= kS101MaxFrameSize) {
        fFrame.insert(fFrame.end(), data + i, data + end);
        i = end - 1;
        continue;
      }
    }
    const uint8_t b = data[i];
    // BOF is tested before the escape and broken states, so it starts a new frame whatever came
    // before. Repeated BOFs with nothing between them are no error.
    if (b == kS101Bof) {
      if (fInFrame && !fFrame.empty()) NoteError(EEmberPlusError(EEmberPlusErrorCode::BadFrame, "frame without EOF"));
      fInFrame = true;
      fEscaped = false;
      fFrameBroken = false;
      fFrame.clear();
      continue;
    }
    if (!fInFrame) continue;  // between frames: resynchronising
    if (b == kS101Eof) {
      // Cleared before FrameComplete, so a handler that throws leaves the decoder between frames,
      // ready for the next BOF.
      fInFrame = false;
      if (fFrameBroken) {
        NoteError(*fFrameError);
        fFrameError.reset();
        continue;
      }
      if (fEscaped) {
        NoteError(EEmberPlusError(EEmberPlusErrorCode::BadFrame, "escape before EOF"));
        continue;
      }
      FrameComplete();
      continue;
    }
    if (fFrameBroken) continue;
    if (b == kS101Escape) {
      if (fEscaped) {
        fFrameBroken = true;
        fFrameError = EEmberPlusError(EEmberPlusErrorCode::BadFrame, "double escape");
        continue;
      }
      fEscaped = true;
      continue;
    }
    // BOF, EOF and escape are handled above, which leaves 0xF8 to 0xFC.
    if (b >= 0xF8) {
      fFrameBroken = true;
      fFrameError = EEmberPlusError(EEmberPlusErrorCode::BadFrame, "reserved byte inside a frame");
      continue;
    }
    if (fFrame.size() >= kS101MaxFrameSize) {
      fFrameBroken = true;
      fFrameError = EEmberPlusError(EEmberPlusErrorCode::FrameTooLong, "frame longer than the limit");
      fFrame.clear();
      fFrame.shrink_to_fit();
      continue;
    }
    fFrame.push_back(fEscaped ? static_cast<uint8_t>(b ^ 0x20) : b);
    fEscaped = false;
  }
  if (fFirstError) {
    EEmberPlusError error = *fFirstError;
    fFirstError.reset();
    throw error;
  }
}

void TS101Decoder::FrameComplete() {
  // Slot, message type, command, version and the two CRC bytes are the least a frame has.
  if (fFrame.size() < 6) {
    NoteError(EEmberPlusError(EEmberPlusErrorCode::BadFrame, "frame too short"));
    return;
  }
  if (S101Crc(fFrame) != kCrcResidue) {
    NoteError(EEmberPlusError(EEmberPlusErrorCode::BadCrc, "frame with a bad CRC"));
    return;
  }
  // The frame buffer is reused by the next frame, which a handler may start by throwing; hand
  // out a copy only where needed (data packets are appended to the message buffer).
  std::span<const uint8_t> package(fFrame.data(), fFrame.size() - 2);
  if (package[1] == kS101MessageEmber && package[2] == kS101CommandData) {
    DataPacket(package);
    return;
  }
  if (OnOtherPackage) {
    const std::vector<uint8_t> copy(package.begin(), package.end());
    fFrame.clear();
    OnOtherPackage(copy);
  }
}

void TS101Decoder::DataPacket(std::span<const uint8_t> iPackage) {
  // slot, type, command, version, flags, DTD, application byte count, application bytes
  if (iPackage.size() < 7) {
    NoteError(EEmberPlusError(EEmberPlusErrorCode::BadFrame, "data packet header too short"));
    return;
  }
  const uint8_t flags = iPackage[4];
  const uint8_t dtd = iPackage[5];
  const size_t appCount = iPackage[6];
  if (iPackage.size() < 7 + appCount) {
    NoteError(EEmberPlusError(EEmberPlusErrorCode::BadFrame, "application bytes beyond the frame"));
    return;
  }
  if (dtd != kS101DtdGlow) {
    if (OnOtherPackage) {
      const std::vector<uint8_t> copy(iPackage.begin(), iPackage.end());
      OnOtherPackage(copy);
    }
    return;
  }
  // Returns before the first and last flags are looked at, so an empty packet doesn't disturb a
  // message in progress.
  if (flags & kS101FlagEmpty) return;
  const std::span<const uint8_t> payload = iPackage.subspan(7 + appCount);

  if (flags & kS101FlagFirst) {
    if (fInMessage)
      NoteError(EEmberPlusError(EEmberPlusErrorCode::BadPacketOrder,
                                "first packet before the last one of the message before"));
    fMessage.clear();
    fInMessage = true;
    fMessageBroken = false;
    fMessageSlot = iPackage[0];
  } else if (!fInMessage) {
    // After a message that was too long, its remaining packets are skipped without another error,
    // until a first packet clears the flag.
    if (!fMessageBroken)
      NoteError(EEmberPlusError(EEmberPlusErrorCode::BadPacketOrder, "packet without a first packet"));
    return;
  }
  if (fMessage.size() + payload.size() > kGlowMaxMessageSize) {
    NoteError(EEmberPlusError(EEmberPlusErrorCode::MessageTooLong, "message longer than the limit"));
    fMessage.clear();
    fMessage.shrink_to_fit();
    fInMessage = false;
    fMessageBroken = true;
    return;
  }
  fMessage.insert(fMessage.end(), payload.begin(), payload.end());
  if ((flags & kS101FlagLast) == 0) return;

  // The state is settled and the bytes moved to a local buffer before the handler runs, so the
  // span stays valid if the handler calls Reset, and a throw leaves no half-open message.
  fInMessage = false;
  std::vector<uint8_t> message;
  message.swap(fMessage);
  if (OnMessage) OnMessage(message);
  if (fMessage.empty()) {
    // Keep the buffer's capacity for the next message unless a handler refilled it.
    message.clear();
    fMessage.swap(message);
  }
}

}  // namespace quintor
