#pragma once

// What the codecs' line replies mean: the enumerations of line states, call types and call
// contents, the last known state of each line and what of it changed, and the data of the
// requests that place calls. Fed replies, never a socket.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Classes/ParameterValue.h"
#include "Classes/TextEncoding.h"
#include "EnumHelpers.h"
#include "Protocols/Prodys/ProdysPacket.h"

namespace quintor {

// Wire number = position.
enum _eLineStatus : uint32_t {
  LineStatus_NoPhysicalLine,
  LineStatus_Disconnected,
  LineStatus_Disconnecting,
  LineStatus_Calling,
  LineStatus_ReceivingCall,
  LineStatus_Connected_Called,
  LineStatus_Connected_Received,
  LineStatus_CallRejected,
  LineStatus_NotAvailable
};

template <>
struct TEnumDeclaration<_eLineStatus> {
  static constexpr std::string_view Prefix = "LineStatus_";
  static constexpr std::array Names = {"LineStatus_NoPhysicalLine",     "LineStatus_Disconnected",
                                       "LineStatus_Disconnecting",      "LineStatus_Calling",
                                       "LineStatus_ReceivingCall",      "LineStatus_Connected_Called",
                                       "LineStatus_Connected_Received", "LineStatus_CallRejected",
                                       "LineStatus_NotAvailable"};
};

enum _eIPCallType : uint32_t {
  IPCallType_UnicastBidirectional,
  IPCallType_UnicastUnidirectional_Tx,
  IPCallType_Multicast_Tx,
  IPCallType_Multicast_Rx,
  IPCallType_UnicastUnidirectional_Rx
};

template <>
struct TEnumDeclaration<_eIPCallType> {
  static constexpr std::string_view Prefix = "IPCallType_";
  static constexpr std::array Names = {"IPCallType_UnicastBidirectional", "IPCallType_UnicastUnidirectional_Tx",
                                       "IPCallType_Multicast_Tx", "IPCallType_Multicast_Rx",
                                       "IPCallType_UnicastUnidirectional_Rx"};
};

enum _eIkusNetLineStatus : uint32_t {
  IkusNetLineStatus_NoPhysicalLine,
  IkusNetLineStatus_Disconnected,
  IkusNetLineStatus_Disconnecting,
  IkusNetLineStatus_Calling,
  IkusNetLineStatus_ReceivingCall,
  IkusNetLineStatus_Connected_Called,
  IkusNetLineStatus_Connected_Received,
  IkusNetLineStatus_NotAvailable,
  IkusNetLineStatus_NegotiatingDhcp,
  IkusNetLineStatus_Reconnecting,
  IkusNetLineStatus_Connected_TestingLine,
  IkusNetLineStatus_Connected_UploadingFile,
  IkusNetLineStatus_Connected_DownloadingFile,
  IkusNetLineStatus_Initializing
};

template <>
struct TEnumDeclaration<_eIkusNetLineStatus> {
  static constexpr std::string_view Prefix = "IkusNetLineStatus_";
  static constexpr std::array Names = {"IkusNetLineStatus_NoPhysicalLine",
                                       "IkusNetLineStatus_Disconnected",
                                       "IkusNetLineStatus_Disconnecting",
                                       "IkusNetLineStatus_Calling",
                                       "IkusNetLineStatus_ReceivingCall",
                                       "IkusNetLineStatus_Connected_Called",
                                       "IkusNetLineStatus_Connected_Received",
                                       "IkusNetLineStatus_NotAvailable",
                                       "IkusNetLineStatus_NegotiatingDhcp",
                                       "IkusNetLineStatus_Reconnecting",
                                       "IkusNetLineStatus_Connected_TestingLine",
                                       "IkusNetLineStatus_Connected_UploadingFile",
                                       "IkusNetLineStatus_Connected_DownloadingFile",
                                       "IkusNetLineStatus_Initializing"};
};

enum _eIkusNetIPCallType : uint32_t {
  IkusNetIPCallType_Invalid,
  IkusNetIPCallType_UnicastBidirectional,
  IkusNetIPCallType_UnicastUnidirectional_Tx,
  IkusNetIPCallType_UnicastUnidirectional_Rx,
  IkusNetIPCallType_Multicast_Tx,
  IkusNetIPCallType_Multicast_Rx,
  IkusNetIPCallType_UnicastBidirectionalAsymmetrical
};

template <>
struct TEnumDeclaration<_eIkusNetIPCallType> {
  static constexpr std::string_view Prefix = "IkusNetIPCallType_";
  static constexpr std::array Names = {"IkusNetIPCallType_Invalid",
                                       "IkusNetIPCallType_UnicastBidirectional",
                                       "IkusNetIPCallType_UnicastUnidirectional_Tx",
                                       "IkusNetIPCallType_UnicastUnidirectional_Rx",
                                       "IkusNetIPCallType_Multicast_Tx",
                                       "IkusNetIPCallType_Multicast_Rx",
                                       "IkusNetIPCallType_UnicastBidirectionalAsymmetrical"};
};

enum _eIkusNetCallContent : uint32_t {
  IkusNetCallContent_Invalid,
  IkusNetCallContent_Audio,
  IkusNetCallContent_Video,
  IkusNetCallContent_AudioVideo
};

template <>
struct TEnumDeclaration<_eIkusNetCallContent> {
  static constexpr std::string_view Prefix = "IkusNetCallContent_";
  static constexpr std::array Names = {"IkusNetCallContent_Invalid", "IkusNetCallContent_Audio",
                                       "IkusNetCallContent_Video", "IkusNetCallContent_AudioVideo"};
};

// Command codes.
inline constexpr uint32_t ProdysIdentifyCode = 1;
inline constexpr uint32_t ProntoNetLineStatusCode = 104;
inline constexpr uint32_t ProntoNetLineDetailsCode = 117;
inline constexpr uint32_t ProntoNetCallCode = 102;
inline constexpr uint32_t ProntoNetCallFromBookCode = 126;
inline constexpr uint32_t ProntoNetAnswerCode = 118;
inline constexpr uint32_t ProntoNetHangupCode = 103;
inline constexpr uint32_t IkusNetLineStateCode = 115;
inline constexpr uint32_t IkusNetCallCode = 110;
inline constexpr uint32_t IkusNetCallFromBookCode = 158;
inline constexpr uint32_t IkusNetAnswerCode = 152;
inline constexpr uint32_t IkusNetHangupCode = 111;

inline constexpr uint32_t ProntoNetLineStatusSize = 4;
inline constexpr uint32_t ProntoNetLineDetailsSize = 40;
inline constexpr uint32_t IkusNetLineStateSize = 268;
// Characters of a number or address that go into a call request.
inline constexpr size_t ProdysMaxCallNumber = 32;

inline constexpr int ProntoNetMaxLines = 2;
inline constexpr int IkusNetMaxCodecs = 2;
inline constexpr int IkusNetMaxLines = 10;

// The enumeration ID of a wire number, or the number itself when the enumeration has none.
template <typename T>
std::string ProdysEnumText(uint32_t iValue) {
  if (iValue < static_cast<uint32_t>(TEnum<T>::Count())) return TEnum<T>::ToID(static_cast<T>(iValue));
  return std::to_string(iValue);
}

// One ID per line, as pick lists hold them.
template <typename T>
std::string ProdysPickList() {
  std::string list;
  for (const auto& item : TEnum<T>::Info().Items) list += item.ID + "\r\n";
  return list;
}

// The text of a zero-ended field of iSize bytes at iData.
std::string ProdysText(const TCodePage& iCodePage, const uint8_t* iData, size_t iSize);
// iText in the code page, cut to iMaxChars and zero-padded to iSize bytes.
std::string ProdysTextField(const TCodePage& iCodePage, std::string_view iText, size_t iMaxChars, size_t iSize);

// The identification data of each type (20 bytes).
std::string ProntoNetIdentification();
std::string IkusNetIdentification();
// The line selector of IkusNet's line request: 1-10 for the first codec, 100-109 for the second.
uint32_t IkusNetLineSelector(int iCodecIndex, int iLine);
// The data of a call request; iNumber/iAddress already in the code page and cut to 32 bytes.
std::string ProntoNetCallData(uint32_t iLineIndex, std::string_view iNumber, uint32_t iCallType);
std::string IkusNetCallData(uint32_t iCodecIndex, uint32_t iContent, uint32_t iCallType, std::string_view iAddress);

using TProdysPublish = std::function<void(const std::string& iParameter, const TParameterValue& iValue)>;

// One ProntoNet line as last told: each value is published the first time it arrives and
// whenever it changes. Threads: one thread at a time (the poll worker).
class TProntoNetLineState {
 public:
  // iLine is 1-based.
  TProntoNetLineState(int iLine, TProdysPublish iPublish);

  // The reply to the status request; false (nothing published) when it is of another code or size.
  bool HandleStatusReply(const TReceivedPacket& iReply);
  bool HandleDetailsReply(const TReceivedPacket& iReply, const TCodePage& iCodePage);

  uint32_t LastStatus = 0;
  std::string LastNumber;
  int32_t LastDisconnectionCode = 0;
  uint32_t LastCallType = 0;

 private:
  TProdysPublish fPublish;
  std::string fPrefix;
  bool fStatusKnown = false;
  bool fDetailsKnown = false;
};

// One IkusNet line as last told, like TProntoNetLineState.
class TIkusNetLineState {
 public:
  TIkusNetLineState(int iCodec, int iLine, TProdysPublish iPublish);

  bool HandleStateReply(const TReceivedPacket& iReply, const TCodePage& iCodePage);

  uint32_t LastStatus = 0;
  std::string LastAddress;
  uint32_t LastDisconnectionCode = 0;
  uint32_t LastCallType = 0;

 private:
  TProdysPublish fPublish;
  std::string fPrefix;
  bool fKnown = false;
};

}  // namespace quintor
