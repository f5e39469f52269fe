#include "Protocols/Prodys/ProdysPacket.h"

#include <algorithm>

namespace quintor {

TReceivedPacket::TReceivedPacket(uint32_t iCode, uint32_t iDataSize, const uint8_t* iData)
    : Code(iCode), DataSize(iDataSize), Data(iData, iData + iDataSize) {}

uint32_t TReceivedPacket::Cardinal(size_t iOffset) const { return ReadCardinal(Data.data() + iOffset); }

bool TReceivedPacket::IsAckFor(uint32_t iCode) const {
  return DataSize == 8 && Data.size() == 8 && Cardinal(0) == iCode && Cardinal(4) == 1;
}

void AppendCardinal(std::string& ioBytes, uint32_t iValue) {
  for (int shift = 0; shift < 32; shift += 8) ioBytes += static_cast<char>((iValue >> shift) & 0xFF);
}

uint32_t ReadCardinal(const uint8_t* iBytes) {
  return static_cast<uint32_t>(iBytes[0]) | static_cast<uint32_t>(iBytes[1]) << 8 |
         static_cast<uint32_t>(iBytes[2]) << 16 | static_cast<uint32_t>(iBytes[3]) << 24;
}

std::string EncodeProdysPacket(uint32_t iCode, std::string_view iData) {
  std::string packet;
  packet.reserve(ProdysHeaderSize + iData.size());
  AppendCardinal(packet, iCode);
  AppendCardinal(packet, static_cast<uint32_t>(iData.size()));
  packet.append(iData);
  return packet;
}

size_t TProdysReplyReader::Feed(const uint8_t* iBytes, size_t iSize) {
  size_t used = 0;
  if (fComplete || fTooLarge) return 0;
  if (fHeaderReceived < ProdysHeaderSize) {
    size_t take = std::min(iSize, ProdysHeaderSize - fHeaderReceived);
    std::copy(iBytes, iBytes + take, fHeader + fHeaderReceived);
    fHeaderReceived += take;
    used = take;
    if (fHeaderReceived < ProdysHeaderSize) return used;
    fCode = ReadCardinal(fHeader);
    fSize = ReadCardinal(fHeader + 4);
    if (fSize > ProdysMaxReplyData) {
      fTooLarge = true;
      return used;
    }
    fData.reserve(fSize);
  }
  size_t take = std::min(iSize - used, static_cast<size_t>(fSize) - fData.size());
  fData.insert(fData.end(), iBytes + used, iBytes + used + take);
  used += take;
  fComplete = fData.size() == fSize;
  return used;
}

TReceivedPacket TProdysReplyReader::TakePacket() {
  TReceivedPacket packet;
  packet.Code = fCode;
  packet.DataSize = fSize;
  packet.Data = std::move(fData);
  Reset();
  return packet;
}

void TProdysReplyReader::Reset() {
  fHeaderReceived = 0;
  fCode = fSize = 0;
  fData.clear();
  fComplete = fTooLarge = false;
}

}  // namespace quintor
