#include "Protocols/Prodys/ProntoNetControlConnection.h"

#include <algorithm>
#include <limits>

#include "Classes/NumberText.h"

namespace quintor {

namespace {

std::string LineIndexData(uint32_t iLineIndex) {
  std::string data;
  AppendCardinal(data, iLineIndex);
  return data;
}

}  // namespace

// --- TProntoNetControlConnectionConfigData ---

const TConnectionClassAttributes& TProntoNetControlConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{.Parent = &TBaseProdysConnectionConfigData::Attributes(),
                                                      .ID = "ProntoNetControl",
                                                      .Category = "Prodys",
                                                      .Description = "ProntoNet Control Protocol"};
  return sAttributes;
}

const TConnectionConfigFields& TProntoNetControlConnectionConfigData::ConfigFields() {
  using F = TConnectionConfigField<TProntoNetControlConnectionConfigData>;
  static const TConnectionConfigFields sFields = TBaseProdysConnectionConfigData::ConfigFields().With({
      F::Integer("LineCount", &TProntoNetControlConnectionConfigData::LineCount, 1, std::numeric_limits<int32_t>::min(),
                 std::numeric_limits<int32_t>::max(), false),
  });
  return sFields;
}

int TProntoNetControlConnectionConfigData::UsedLineCount() const { return std::clamp(LineCount, 0, ProntoNetMaxLines); }

void TProntoNetControlConnectionConfigData::DoEnumerateParameters(const TAddParameter& iAdd) const {
  TBaseProdysConnectionConfigData::DoEnumerateParameters(iAdd);
  auto statusList = TParameterValueDefinition::NewString();
  statusList.StringPickList = ProdysPickList<_eLineStatus>();
  auto callTypeList = TParameterValueDefinition::NewString();
  callTypeList.StringPickList = ProdysPickList<_eIPCallType>();
  const auto text = TParameterValueDefinition::NewString();
  const auto trigger = TParameterValueDefinition::NewTrigger();
  const TParameterFlags r{tsCanRead};
  const TParameterFlags w{tsCanWrite};
  for (int n = 1; n <= UsedLineCount(); ++n) {
    auto add = [&](const char* iPath, const char* iCaption, const TParameterValueDefinition& iDefinition,
                   TParameterFlags iFlags) {
      iAdd(TParameterInfo(Format("line/%d/%s", n, iPath), Format("Line %d %s", n, iCaption), "", iDefinition, iFlags));
    };
    add("status", "Status", statusList, r);
    add("connected", "Connected", TParameterValueDefinition::NewBoolean(), r);
    add("number", "Number", text, r);
    add("disconnectioncode", "Disconnection Code", TParameterValueDefinition::NewInteger(), r);
    add("calltype", "Call Type", callTypeList, r);
    add("outgoing/number", "Outgoing Number", text, w);
    add("outgoing/calltype", "Outgoing Call Type", callTypeList, w);
    add("action/call", "Call", trigger, w);
    add("action/callfrombook", "Call From Phonebook", TParameterValueDefinition::NewInteger(), w);
    add("action/answer", "Answer", trigger, w);
    add("action/hangup", "Hangup", trigger, w);
  }
}

// --- TProntoNetControlConnection ---

TProntoNetControlConnection::TProntoNetControlConnection(const TConnectionContext& iContext,
                                                         TBaseConnectionConfigData& iConfigData)
    : TTypedConnection(iContext, iConfigData),
      fProntoNetConfig(&TypedConfigData()),
      fLineCount(fProntoNetConfig->UsedLineCount()),
      fLineInfo(static_cast<size_t>(fLineCount)) {
  if (fProntoNetConfig->LineCount != fLineCount)
    LogFmt(llWarning, "Line count %d limited to %d", fProntoNetConfig->LineCount, fLineCount);
  for (int n = 1; n <= fLineCount; ++n)
    fLineStates.emplace_back(
        n, [this](const std::string& iParameter, const TParameterValue& iValue) { PublishState(iParameter, iValue); });
}

void TProntoNetControlConnection::Identify() { SendCommand(ProdysIdentifyCode, ProntoNetIdentification(), false); }

void TProntoNetControlConnection::Poll() {
  for (int i = 0; i < fLineCount && !IsStopping(); ++i) {
    auto& line = fLineStates[static_cast<size_t>(i)];
    const std::string index = LineIndexData(static_cast<uint32_t>(i));
    auto status = SendAndReceive(ProntoNetLineStatusCode, index);
    if (!line.HandleStatusReply(status)) IgnoredReply(ProntoNetLineStatusCode, status);
    auto details = SendAndReceive(ProntoNetLineDetailsCode, index);
    if (!line.HandleDetailsReply(details, CodePage())) IgnoredReply(ProntoNetLineDetailsCode, details);
  }
}

bool TProntoNetControlConnection::SetLine(TSetParameterInfo& ioInfo, uint32_t iLineIndex, const std::string& iElement) {
  auto& info = fLineInfo[iLineIndex];
  if (iElement == "outgoing/number") {
    info.OutgoingCallNumber = ioInfo.Value.ToString();
    Handled(ioInfo, true);
  } else if (iElement == "outgoing/calltype") {
    if (!TEnum<_eIPCallType>::TryFromID(ioInfo.Value.ToString(), info.OutgoingCallType)) return false;
    Handled(ioInfo, true);
  } else if (iElement == "action/call") {
    if (info.OutgoingCallNumber.empty()) return false;
    const std::string number = CallText(ioInfo, info.OutgoingCallNumber);
    Handled(ioInfo, SendCommand(ProntoNetCallCode, ProntoNetCallData(iLineIndex, number, info.OutgoingCallType)));
  } else if (iElement == "action/callfrombook") {
    auto entry = PhoneBookEntry(ioInfo);
    if (!entry) return false;
    std::string data = LineIndexData(iLineIndex);
    AppendCardinal(data, static_cast<uint32_t>(*entry));
    Handled(ioInfo, SendCommand(ProntoNetCallFromBookCode, data));
  } else if (iElement == "action/answer") {
    Handled(ioInfo, SendCommand(ProntoNetAnswerCode, LineIndexData(iLineIndex)));
  } else if (iElement == "action/hangup") {
    Handled(ioInfo, SendCommand(ProntoNetHangupCode, LineIndexData(iLineIndex)));
  } else {
    return false;
  }
  return true;
}

void TProntoNetControlConnection::DoSetParameter(TSetParameterInfo& ioInfo) {
  TRegularExpressionMatch match;
  if (!ioInfo.Matches("line/(\\d+)/(.*)", match)) return;
  auto line = TextToInt32(match.Group(1));
  if (!line || *line < 1 || *line > fLineCount) return;
  SetLine(ioInfo, static_cast<uint32_t>(*line - 1), match.Group(2));
}

static const bool sRegistered = TConnectionTypeRegistry::RegisterConnectionType(
    TConnectionTypeInfo::Create<TProntoNetControlConnection, TProntoNetControlConnectionConfigData>());

}  // namespace quintor
