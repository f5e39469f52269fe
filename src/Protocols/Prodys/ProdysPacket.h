#pragma once

// The packets of the Prodys codecs' external control protocol: a command code and a data size
// (both 32-bit little-endian), then the data. Requests are built whole; replies are read by a
// reader that is fed bytes, never a socket, and refuses a size no real reply has.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quintor {

// The largest reply taken (the largest real one has 268 data bytes); a larger announced size
// means the link is out of step or the peer is no codec.
inline constexpr uint32_t ProdysMaxReplyData = 64 * 1024;
inline constexpr size_t ProdysHeaderSize = 8;

struct TReceivedPacket {
  uint32_t Code = 0;
  uint32_t DataSize = 0;
  std::vector<uint8_t> Data;

  TReceivedPacket() = default;
  // Copies iDataSize bytes of iData.
  TReceivedPacket(uint32_t iCode, uint32_t iDataSize, const uint8_t* iData);

  const uint8_t* DataPointer() const { return Data.data(); }
  // The 32-bit little-endian value at iOffset; the caller has checked the size.
  uint32_t Cardinal(size_t iOffset) const;
  // An acknowledgement of iCode: exactly 8 data bytes, iCode and then 1.
  bool IsAckFor(uint32_t iCode) const;
};

void AppendCardinal(std::string& ioBytes, uint32_t iValue);
uint32_t ReadCardinal(const uint8_t* iBytes);
// The whole packet, ready for a single write.
std::string EncodeProdysPacket(uint32_t iCode, std::string_view iData);

// Takes the bytes of one reply at a time. Threads: one feeding thread at a time.
class TProdysReplyReader {
 public:
  // Takes bytes up to the end of the reply and returns how many it took; once the reply is
  // complete (or too large) it takes no more.
  size_t Feed(const uint8_t* iBytes, size_t iSize);
  size_t Feed(std::string_view iBytes) { return Feed(reinterpret_cast<const uint8_t*>(iBytes.data()), iBytes.size()); }
  bool Complete() const { return fComplete; }
  // The header announced more than ProdysMaxReplyData bytes; nothing was allocated for them.
  bool TooLarge() const { return fTooLarge; }
  // Bytes taken so far, header included.
  size_t ReceivedBytes() const { return fHeaderReceived + fData.size(); }
  // 0 until the header is whole.
  uint32_t AnnouncedSize() const { return fHeaderReceived == ProdysHeaderSize ? fSize : 0; }
  // The complete reply; the reader starts over.
  TReceivedPacket TakePacket();
  void Reset();

 private:
  uint8_t fHeader[ProdysHeaderSize] = {};
  size_t fHeaderReceived = 0;
  uint32_t fCode = 0;
  uint32_t fSize = 0;
  std::vector<uint8_t> fData;
  bool fComplete = false;
  bool fTooLarge = false;
};

}  // namespace quintor
