#include "Protocols/Prodys/IkusNetConnection.h"

#include <algorithm>
#include <limits>

#include "Classes/NumberText.h"

namespace quintor {

namespace {

std::string CardinalData(uint32_t iValue) {
  std::string data;
  AppendCardinal(data, iValue);
  return data;
}

}  // namespace

// --- TIkusNetConnectionConfigData ---

const TConnectionClassAttributes& TIkusNetConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{.Parent = &TBaseProdysConnectionConfigData::Attributes(),
                                                      .ID = "IkusNet",
                                                      .Category = "Prodys",
                                                      .Description = "Quantum/IkusNet"};
  return sAttributes;
}

const TConnectionConfigFields& TIkusNetConnectionConfigData::ConfigFields() {
  using F = TConnectionConfigField<TIkusNetConnectionConfigData>;
  using Self = TIkusNetConnectionConfigData;
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  // A new configuration starts with no codec and no line; a stored one without the counts has
  // two codecs of one line.
  static const TConnectionConfigFields sFields = TBaseProdysConnectionConfigData::ConfigFields().With({
      F::String("User", &Self::User),
      F::String("Password", &Self::Password),
      F::Integer("CodecCount", &Self::CodecCount, 0, kMin, kMax, false).MissingAs(int64_t{2}),
      F::Integer("LineCount", &Self::LineCount, 0, kMin, kMax, false).MissingAs(int64_t{1}),
  });
  return sFields;
}

int TIkusNetConnectionConfigData::UsedCodecCount() const { return std::clamp(CodecCount, 1, IkusNetMaxCodecs); }

int TIkusNetConnectionConfigData::UsedLineCount() const { return std::clamp(LineCount, 1, IkusNetMaxLines); }

void TIkusNetConnectionConfigData::DoEnumerateParameters(const TAddParameter& iAdd) const {
  TBaseProdysConnectionConfigData::DoEnumerateParameters(iAdd);
  auto statusList = TParameterValueDefinition::NewString();
  statusList.StringPickList = ProdysPickList<_eIkusNetLineStatus>();
  auto callTypeList = TParameterValueDefinition::NewString();
  callTypeList.StringPickList = ProdysPickList<_eIkusNetIPCallType>();
  auto contentList = TParameterValueDefinition::NewString();
  contentList.StringPickList = ProdysPickList<_eIkusNetCallContent>();
  const auto text = TParameterValueDefinition::NewString();
  const auto trigger = TParameterValueDefinition::NewTrigger();
  const TParameterFlags r{tsCanRead};
  const TParameterFlags w{tsCanWrite};
  for (int c = 1; c <= UsedCodecCount(); ++c) {
    auto add = [&](const char* iPath, const char* iCaption, const TParameterValueDefinition& iDefinition,
                   TParameterFlags iFlags) {
      iAdd(
          TParameterInfo(Format("codec/%d/%s", c, iPath), Format("Codec %d %s", c, iCaption), "", iDefinition, iFlags));
    };
    add("outgoing/address", "Outgoing Address", text, w);
    add("outgoing/calltype", "Outgoing Call Type", callTypeList, w);
    add("outgoing/callcontent", "Outgoing Call Content", contentList, w);
    add("action/call", "Call", trigger, w);
    add("action/callfrombook", "Call From Phonebook", TParameterValueDefinition::NewInteger(), w);
    add("action/answer", "Answer", trigger, w);
    add("action/hangup", "Hangup", trigger, w);
    for (int l = 1; l <= UsedLineCount(); ++l) {
      auto addLine = [&](const char* iPath, const char* iCaption, const TParameterValueDefinition& iDefinition) {
        iAdd(TParameterInfo(Format("codec/%d/line/%d/%s", c, l, iPath), Format("Codec %d Line %d %s", c, l, iCaption),
                            "", iDefinition, r));
      };
      addLine("status", "Status", statusList);
      addLine("connected", "connected", TParameterValueDefinition::NewBoolean());
      addLine("address", "Address", text);
      addLine("disconnectioncode", "Disconnection Code", TParameterValueDefinition::NewInteger());
      addLine("calltype", "Call Type", callTypeList);
    }
  }
}

// --- TIkusNetConnection ---

TIkusNetConnection::TIkusNetConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TTypedConnection(iContext, iConfigData),
      fIkusNetConfigData(&TypedConfigData()),
      fCodecCount(fIkusNetConfigData->UsedCodecCount()),
      fLineCount(fIkusNetConfigData->UsedLineCount()) {
  for (int c = 1; c <= fCodecCount; ++c)
    for (int l = 1; l <= fLineCount; ++l)
      fLineStates.emplace_back(c, l, [this](const std::string& iParameter, const TParameterValue& iValue) {
        PublishState(iParameter, iValue);
      });
}

// The reply says nothing we use.
void TIkusNetConnection::Identify() { SendAndReceive(ProdysIdentifyCode, IkusNetIdentification(), false); }

void TIkusNetConnection::Poll() {
  for (int ci = 0; ci < fCodecCount; ++ci)
    for (int k = 1; k <= fLineCount && !IsStopping(); ++k) {
      auto& line = fLineStates[static_cast<size_t>(ci * fLineCount + k - 1)];
      auto reply = SendAndReceive(IkusNetLineStateCode, CardinalData(IkusNetLineSelector(ci, k)));
      if (!line.HandleStateReply(reply, CodePage())) IgnoredReply(IkusNetLineStateCode, reply);
    }
}

bool TIkusNetConnection::SetCodec(TSetParameterInfo& ioInfo, uint32_t iCodecIndex, const std::string& iElement) {
  auto& info = fCodecInfo[iCodecIndex];
  if (iElement == "outgoing/address") {
    info.OutgoingCallAddress = ioInfo.Value.ToString();
    Handled(ioInfo, true);
  } else if (iElement == "outgoing/calltype") {
    if (!TEnum<_eIkusNetIPCallType>::TryFromID(ioInfo.Value.ToString(), info.OutgoingCallType)) return false;
    Handled(ioInfo, true);
  } else if (iElement == "outgoing/callcontent") {
    if (!TEnum<_eIkusNetCallContent>::TryFromID(ioInfo.Value.ToString(), info.OutgoingCallContent)) return false;
    Handled(ioInfo, true);
  } else if (iElement == "action/call") {
    if (info.OutgoingCallAddress.empty()) return false;
    const std::string address = CallText(ioInfo, info.OutgoingCallAddress);
    Handled(ioInfo, SendCommand(IkusNetCallCode, IkusNetCallData(iCodecIndex, info.OutgoingCallContent,
                                                                 info.OutgoingCallType, address)));
  } else if (iElement == "action/callfrombook") {
    auto entry = PhoneBookEntry(ioInfo);
    if (!entry) return false;
    std::string data = CardinalData(iCodecIndex);
    AppendCardinal(data, static_cast<uint32_t>(*entry));
    Handled(ioInfo, SendCommand(IkusNetCallFromBookCode, data));
  } else if (iElement == "action/answer") {
    Handled(ioInfo, SendCommand(IkusNetAnswerCode, CardinalData(iCodecIndex)));
  } else if (iElement == "action/hangup") {
    Handled(ioInfo, SendCommand(IkusNetHangupCode, CardinalData(iCodecIndex)));
  } else {
    return false;
  }
  return true;
}

void TIkusNetConnection::DoSetParameter(TSetParameterInfo& ioInfo) {
  TRegularExpressionMatch match;
  if (!ioInfo.Matches("codec/(\\d+)/(.*)", match)) return;
  auto codec = TextToInt32(match.Group(1));
  if (!codec || *codec < 1 || *codec > fCodecCount) return;
  SetCodec(ioInfo, static_cast<uint32_t>(*codec - 1), match.Group(2));
}

static const bool sRegistered = TConnectionTypeRegistry::RegisterConnectionType(
    TConnectionTypeInfo::Create<TIkusNetConnection, TIkusNetConnectionConfigData>());

}  // namespace quintor
