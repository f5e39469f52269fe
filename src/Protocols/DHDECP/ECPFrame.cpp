#include "Protocols/DHDECP/ECPFrame.h"

namespace quintor {

std::string EncodeECPMessage(uint32_t iID, std::string_view iData) {
  std::string frame;
  frame.reserve(iData.size() + ECPHeaderSize > ECPFrameSize ? iData.size() + ECPHeaderSize : ECPFrameSize);
  frame += static_cast<char>(iData.size() & 0xFF);
  frame += '\0';
  frame += static_cast<char>((iID >> 24) & 0x1F);
  frame += static_cast<char>((iID >> 16) & 0xFF);
  frame += static_cast<char>((iID >> 8) & 0xFF);
  frame += static_cast<char>(iID & 0xFF);
  frame.append(iData);
  if (frame.size() < ECPFrameSize) frame.resize(ECPFrameSize, '\0');
  return frame;
}

bool DecodeECPFrame(const uint8_t* iFrame, TECPMessage& oMessage) {
  oMessage.Length = iFrame[0];
  oMessage.ID = static_cast<uint32_t>(iFrame[2]) << 24 | static_cast<uint32_t>(iFrame[3]) << 16 |
                static_cast<uint32_t>(iFrame[4]) << 8 | iFrame[5];
  if (oMessage.Length > ECPMaxFrameData) return false;
  for (size_t i = 0; i < ECPMaxFrameData; ++i) oMessage.Data[i] = i < oMessage.Length ? iFrame[ECPHeaderSize + i] : 0;
  return true;
}

std::string ECPWord(uint16_t iValue) {
  return std::string{static_cast<char>(iValue >> 8), static_cast<char>(iValue & 0xFF)};
}

std::string ECPDWord(uint32_t iValue) {
  return ECPWord(static_cast<uint16_t>(iValue >> 16)) + ECPWord(iValue & 0xFFFF);
}

std::string EncodeECPLogicState(int iLogic, bool iState) {
  return EncodeECPMessage(ECPLogicID, ECPWord(static_cast<uint16_t>(iLogic)) + static_cast<char>(iState ? 1 : 0));
}

}  // namespace quintor
