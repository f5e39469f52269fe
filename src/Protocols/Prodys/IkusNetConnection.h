#pragma once

// A Quantum/IkusNet unit over the Prodys control protocol: up to two codecs with up to ten
// lines each. Each line's status, address, disconnection code and call type are polled; each
// codec's outgoing-call settings and call actions are parameters.

#include <array>
#include <string>
#include <vector>

#include "Protocols/Prodys/ProdysConnection.h"

namespace quintor {

class TIkusNetConnectionConfigData
    : public TConnectionConfigDataClass<TIkusNetConnectionConfigData, TBaseProdysConnectionConfigData> {
 public:
  // Kept for the dialog only; the connection never sends them, and no log line shows them.
  std::string User;
  std::string Password;
  int CodecCount = 0;
  int LineCount = 0;

  static const TConnectionClassAttributes& Attributes();
  static const TConnectionConfigFields& ConfigFields();
  // The counts in use: 1..2 codecs, 1..10 lines.
  int UsedCodecCount() const;
  int UsedLineCount() const;

 protected:
  void DoEnumerateParameters(const TAddParameter& iAdd) const override;
};

struct TIkusNetCodecInfo {
  std::string OutgoingCallAddress;
  _eIkusNetCallContent OutgoingCallContent = IkusNetCallContent_Invalid;
  _eIkusNetIPCallType OutgoingCallType = IkusNetIPCallType_Invalid;
};

// Threads as in the base; fLineStates belong to the worker, fCodecInfo to DoSetParameter.
class TIkusNetConnection : public TTypedConnection<TBaseProdysConnection, TIkusNetConnectionConfigData> {
 public:
  TIkusNetConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);

 protected:
  void DoSetParameter(TSetParameterInfo& ioInfo) override;
  void Identify() override;
  void Poll() override;

 private:
  bool SetCodec(TSetParameterInfo& ioInfo, uint32_t iCodecIndex, const std::string& iElement);

  TIkusNetConnectionConfigData* fIkusNetConfigData;
  int fCodecCount;
  int fLineCount;
  std::array<TIkusNetCodecInfo, IkusNetMaxCodecs> fCodecInfo;
  // Codec by codec, line by line.
  std::vector<TIkusNetLineState> fLineStates;
};

}  // namespace quintor
