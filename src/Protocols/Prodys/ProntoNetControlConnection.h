#pragma once

// A ProntoNet codec's lines over the Prodys control protocol: each line's status, number,
// disconnection code and call type are polled; outgoing-call settings and the call actions
// (call, call from phone book, answer, hang up) are parameters.

#include <string>
#include <vector>

#include "Protocols/Prodys/ProdysConnection.h"

namespace quintor {

class TProntoNetControlConnectionConfigData
    : public TConnectionConfigDataClass<TProntoNetControlConnectionConfigData, TBaseProdysConnectionConfigData> {
 public:
  int LineCount = 1;

  static const TConnectionClassAttributes& Attributes();
  static const TConnectionConfigFields& ConfigFields();
  // The lines polled, declared and settable: the configured count within 0..2.
  int UsedLineCount() const;

 protected:
  void DoEnumerateParameters(const TAddParameter& iAdd) const override;
};

struct TProntoNetControlLineInfo {
  std::string OutgoingCallNumber;
  _eIPCallType OutgoingCallType = IPCallType_UnicastBidirectional;
};

// Threads as in the base; fLineStates belong to the worker, fLineInfo to DoSetParameter.
class TProntoNetControlConnection
    : public TTypedConnection<TBaseProdysConnection, TProntoNetControlConnectionConfigData> {
 public:
  TProntoNetControlConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);

 protected:
  void DoSetParameter(TSetParameterInfo& ioInfo) override;
  void Identify() override;
  void Poll() override;

 private:
  bool SetLine(TSetParameterInfo& ioInfo, uint32_t iLineIndex, const std::string& iElement);

  TProntoNetControlConnectionConfigData* fProntoNetConfig;
  int fLineCount;
  std::vector<TProntoNetControlLineInfo> fLineInfo;
  std::vector<TProntoNetLineState> fLineStates;
};

}  // namespace quintor
