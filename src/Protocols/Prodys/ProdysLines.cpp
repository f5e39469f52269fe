#include "Protocols/Prodys/ProdysLines.h"

#include <algorithm>
#include <cstring>

namespace quintor {

namespace {

bool ProntoNetConnected(uint32_t iStatus) {
  return iStatus == LineStatus_Connected_Called || iStatus == LineStatus_Connected_Received;
}

bool IkusNetConnected(uint32_t iStatus) {
  switch (iStatus) {
    case IkusNetLineStatus_Connected_Called:
    case IkusNetLineStatus_Connected_Received:
    case IkusNetLineStatus_Connected_TestingLine:
    case IkusNetLineStatus_Connected_UploadingFile:
    case IkusNetLineStatus_Connected_DownloadingFile: return true;
    default: return false;
  }
}

std::string Identification(std::string_view iName) {
  std::string data(iName);
  data.resize(20, '\0');
  return data;
}

}  // namespace

std::string ProdysText(const TCodePage& iCodePage, const uint8_t* iData, size_t iSize) {
  const auto* end = std::find(iData, iData + iSize, uint8_t{0});
  return iCodePage.Decode(iData, static_cast<size_t>(end - iData));
}

std::string ProdysTextField(const TCodePage& iCodePage, std::string_view iText, size_t iMaxChars, size_t iSize) {
  std::string field = iCodePage.Encode(iText);
  field.resize(std::min(field.size(), iMaxChars));
  field.resize(iSize, '\0');
  return field;
}

std::string ProntoNetIdentification() { return Identification("ProntoNet External"); }

std::string IkusNetIdentification() { return Identification("IkusNet External"); }

uint32_t IkusNetLineSelector(int iCodecIndex, int iLine) {
  return static_cast<uint32_t>(iCodecIndex == 0 ? iLine : 99 + iLine);
}

std::string ProntoNetCallData(uint32_t iLineIndex, std::string_view iNumber, uint32_t iCallType) {
  std::string data;
  AppendCardinal(data, iLineIndex);
  data.append(iNumber.substr(0, ProdysMaxCallNumber));
  data.resize(4 + ProdysMaxCallNumber, '\0');
  AppendCardinal(data, iCallType);
  return data;
}

std::string IkusNetCallData(uint32_t iCodecIndex, uint32_t iContent, uint32_t iCallType, std::string_view iAddress) {
  std::string data;
  AppendCardinal(data, iCodecIndex);
  AppendCardinal(data, iContent);
  AppendCardinal(data, iCallType);
  data.resize(268, '\0');
  data.append(iAddress.substr(0, ProdysMaxCallNumber));
  data.resize(524, '\0');
  return data;
}

// --- TProntoNetLineState ---

TProntoNetLineState::TProntoNetLineState(int iLine, TProdysPublish iPublish)
    : fPublish(std::move(iPublish)), fPrefix("line/" + std::to_string(iLine) + "/") {}

bool TProntoNetLineState::HandleStatusReply(const TReceivedPacket& iReply) {
  if (iReply.Code != ProntoNetLineStatusCode || iReply.DataSize != ProntoNetLineStatusSize) return false;
  const uint32_t status = iReply.Cardinal(0);
  if (fStatusKnown && status == LastStatus) return true;
  fStatusKnown = true;
  LastStatus = status;
  fPublish(fPrefix + "status", ProdysEnumText<_eLineStatus>(status));
  fPublish(fPrefix + "connected", ProntoNetConnected(status));
  return true;
}

bool TProntoNetLineState::HandleDetailsReply(const TReceivedPacket& iReply, const TCodePage& iCodePage) {
  if (iReply.Code != ProntoNetLineDetailsCode || iReply.DataSize != ProntoNetLineDetailsSize) return false;
  std::string number = ProdysText(iCodePage, iReply.DataPointer(), 32);
  const auto disconnection = static_cast<int32_t>(iReply.Cardinal(32));
  const uint32_t callType = iReply.Cardinal(36);
  const bool first = !fDetailsKnown;
  fDetailsKnown = true;
  if (first || number != LastNumber) {
    LastNumber = std::move(number);
    fPublish(fPrefix + "number", LastNumber);
  }
  if (first || disconnection != LastDisconnectionCode) {
    LastDisconnectionCode = disconnection;
    fPublish(fPrefix + "disconnectioncode", disconnection);
  }
  if (first || callType != LastCallType) {
    LastCallType = callType;
    fPublish(fPrefix + "calltype", ProdysEnumText<_eIPCallType>(callType));
  }
  return true;
}

// --- TIkusNetLineState ---

TIkusNetLineState::TIkusNetLineState(int iCodec, int iLine, TProdysPublish iPublish)
    : fPublish(std::move(iPublish)),
      fPrefix("codec/" + std::to_string(iCodec) + "/line/" + std::to_string(iLine) + "/") {}

bool TIkusNetLineState::HandleStateReply(const TReceivedPacket& iReply, const TCodePage& iCodePage) {
  if (iReply.Code != IkusNetLineStateCode || iReply.DataSize != IkusNetLineStateSize) return false;
  std::string address = ProdysText(iCodePage, iReply.DataPointer(), 256);
  const uint32_t status = iReply.Cardinal(256);
  const uint32_t disconnection = iReply.Cardinal(260);
  const uint32_t callType = iReply.Cardinal(264);
  const bool first = !fKnown;
  fKnown = true;
  if (first || status != LastStatus) {
    LastStatus = status;
    fPublish(fPrefix + "status", ProdysEnumText<_eIkusNetLineStatus>(status));
    fPublish(fPrefix + "connected", IkusNetConnected(status));
  }
  if (first || address != LastAddress) {
    LastAddress = std::move(address);
    fPublish(fPrefix + "address", LastAddress);
  }
  if (first || disconnection != LastDisconnectionCode) {
    LastDisconnectionCode = disconnection;
    // Users know the codes by their low 16 bits (0x00010005 is code 5).
    fPublish(fPrefix + "disconnectioncode", static_cast<int32_t>(disconnection & 0xFFFF));
  }
  if (first || callType != LastCallType) {
    LastCallType = callType;
    fPublish(fPrefix + "calltype", ProdysEnumText<_eIkusNetIPCallType>(callType));
  }
  return true;
}

}  // namespace quintor
