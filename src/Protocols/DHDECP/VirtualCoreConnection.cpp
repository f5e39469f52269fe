#include "Protocols/DHDECP/VirtualCoreConnection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>

#include "Classes/NumberText.h"

namespace quintor {

// --- TVirtualCoreConnectionConfigData ---

const TConnectionClassAttributes& TVirtualCoreConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{.Parent = &TBaseParameterConnectionConfigData::Attributes(),
                                                      .ID = "VirtualCore",
                                                      .Category = "Internal",
                                                      .Description = "Virtual Core"};
  return sAttributes;
}

namespace {

// Only logics with a name or sources are written.
void WriteVirtualCoreLogics(const TVirtualCoreConnectionConfigData& iSelf, TPersistentObject& oConfig) {
  auto logics = NewPersistentObject();
  for (int n = 1; n <= VirtualCoreLogicCount; ++n) {
    const auto& logic = iSelf.LogicConfig[static_cast<size_t>(n - 1)];
    if (logic.Name.empty() && logic.Sources.empty()) continue;
    auto item = NewPersistentObject();
    item->SetString("Name", logic.Name)
        .SetBoolean("InitialValue", logic.InitialValue)
        .SetString("Concatenation", TEnum<TLogicConcatenation>::Info().Items[logic.Concatenation].ID);
    if (logic.Interlock > 0) item->SetNumber("Interlock", logic.Interlock);
    auto sources = NewPersistentArray();
    for (const auto& source : logic.Sources) {
      auto entry = sources->AddObject();
      entry->SetNumber("Logic", source.Logic).SetString("Condition", TEnum<TLogicCondition>::ToKey(source.Condition));
    }
    item->SetArray("Sources", sources);
    logics->SetObject(std::to_string(n), item);
  }
  oConfig.SetObject("Logics", logics);
}

// The table is replaced as a whole: a logic not named reads as a plain input.
void ReadVirtualCoreLogics(TVirtualCoreConnectionConfigData& ioSelf, const TPersistentObject& iConfig) {
  ioSelf.LogicConfig.assign(VirtualCoreLogicCount, TLogicConfig{});
  // Named locals: a missing member gives a fresh object that must outlive the loop.
  auto logics = iConfig.FindObjectOrEmpty("Logics");
  for (const auto& [name, value] : logics->Members()) {
    auto number = TextToInt32(name);
    if (!number || *number < 1 || *number > VirtualCoreLogicCount || !value || value->GetType() != ptObject) continue;
    auto object = value->AsObject();
    auto& logic = ioSelf.Logic(*number);
    logic.Name = object->FindString("Name", "");
    logic.InitialValue = object->FindBoolean("InitialValue", false);
    logic.Concatenation = object->FindString("Concatenation", "") == "OR" ? lcOr : lcAnd;
    // Kept out of range rather than cast into it: the connection refuses it.
    logic.Interlock = static_cast<int>(std::clamp<int64_t>(
        object->FindInteger("Interlock", 0), std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    auto sources = object->FindArrayOrEmpty("Sources");
    for (const auto& item : *sources) {
      if (!item || item->GetType() != ptObject) continue;
      auto entry = item->AsObject();
      TLogicSource source;
      source.Logic = static_cast<int>(std::clamp<int64_t>(entry->FindInteger("Logic", 1), 1, VirtualCoreLogicCount));
      source.Condition = TEnum<TLogicCondition>::FromKeyDef(entry->FindString("Condition", ""), lcHigh);
      logic.Sources.push_back(source);
    }
  }
}

}  // namespace

const TConnectionConfigFields& TVirtualCoreConnectionConfigData::ConfigFields() {
  using F = TConnectionConfigField<TVirtualCoreConnectionConfigData>;
  using Self = TVirtualCoreConnectionConfigData;
  static const TConnectionConfigFields sFields = TBaseParameterConnectionConfigData::ConfigFields().With({
      F::Custom("Logics", WriteVirtualCoreLogics, ReadVirtualCoreLogics,
                [](Self& ioSelf) { ioSelf.LogicConfig.assign(VirtualCoreLogicCount, TLogicConfig{}); }),
      F::Boolean("ECPServerEnabled", &Self::ECPServerEnabled),
      F::Port("ECPServerPort", &Self::ECPServerPort, 2008, 0),
      F::String("BindIP", &Self::BindIP),
  });
  return sFields;
}

void TVirtualCoreConnectionConfigData::DoEnumerateParameters(const TAddParameter& iAdd) const {
  TBaseParameterConnectionConfigData::DoEnumerateParameters(iAdd);
  const auto boolean = TParameterValueDefinition::NewBoolean();
  for (int n = 1; n <= VirtualCoreLogicCount; ++n) {
    const auto& logic = LogicConfig[static_cast<size_t>(n - 1)];
    TParameterFlags flags =
        logic.Sources.empty() ? TParameterFlags{tsCanRead, tsCanWrite, tsFeedback} : TParameterFlags{tsCanRead};
    iAdd(TParameterInfo(Format("logic/%d", n), Format("Logic %d", n), logic.Name, boolean, flags));
  }
}

// --- TVirtualCoreConnection ---

TVirtualCoreConnection::TVirtualCoreConnection(const TConnectionContext& iContext,
                                               TBaseConnectionConfigData& iConfigData)
    : TTypedConnection(iContext, iConfigData), fVirtualCoreConfigData(&TypedConfigData()) {
  CheckConfig();
  fECPServer = std::make_unique<TECPServer>(
      fConnectionID, [this](const TECPMessage& iMessage) { ECPServerFrame(iMessage); },
      [this](TLogLevel iLevel, const std::string& iText) { Log(iLevel, iText); });
  fECPServer->SetLimitedLog(
      [this](TLogLevel iLevel, const std::string& iKey, const std::string& iText) { LogLimited(iLevel, iKey, iText); });
  // Its readers may be waiting for fLock, so it is stopped outside it; a set request that
  // runs afterwards finds no server and sends nothing.
  AddStopStep("ECP server", [this] {
    std::unique_ptr<TECPServer> server;
    {
      std::lock_guard lock(fLock);
      server = std::move(fECPServer);
    }
    server.reset();
  });
  fLogicInfo.resize(VirtualCoreLogicCount + 1);
  fPaths.resize(VirtualCoreLogicCount + 1);
  fTouched.assign(VirtualCoreLogicCount + 1, 0);
  fFinal.assign(VirtualCoreLogicCount + 1, 0);
  for (int n = 1; n <= VirtualCoreLogicCount; ++n) {
    fLogicInfo[static_cast<size_t>(n)].IsInput = fVirtualCoreConfigData->Logic(n).Sources.empty();
    fPaths[static_cast<size_t>(n)] = Format("logic/%d", n);
  }
  BuildDependents();
  // One cascade for the whole pass: no edge is true, every logic changes at most once.
  StartCascade();
  for (int n = 1; n <= VirtualCoreLogicCount; ++n)
    if (!fLogicInfo[static_cast<size_t>(n)].IsInput) EvaluateLogic(n, -1);
}

TVirtualCoreConnection::~TVirtualCoreConnection() = default;

void TVirtualCoreConnection::CheckConfig() const {
  const auto& config = *fVirtualCoreConfigData;
  for (int n = 1; n <= VirtualCoreLogicCount; ++n) {
    int bus = config.LogicConfig[static_cast<size_t>(n - 1)].Interlock;
    if (bus < 0 || bus > VirtualCoreMaxInterlockBus)
      throw EConnectionError(
          Format("Logic %d: interlock bus %d is outside 0..%d (0: none)", n, bus, VirtualCoreMaxInterlockBus));
  }
  if (!config.ECPServerEnabled) return;
  CheckPort(config.ECPServerPort, 0);
  if (!config.BindIP.empty()) {
    in6_addr address;
    if (::inet_pton(AF_INET, config.BindIP.c_str(), &address) != 1 &&
        ::inet_pton(AF_INET6, config.BindIP.c_str(), &address) != 1)
      throw EConnectionError(Format("Invalid bind address: %s", config.BindIP));
  }
}

void TVirtualCoreConnection::BuildDependents() {
  const auto& config = fVirtualCoreConfigData->LogicConfig;
  int busCount = 0;
  for (const auto& logic : config) busCount = std::max(busCount, logic.Interlock);
  fInterlockMembers.assign(static_cast<size_t>(busCount) + 1, {});
  for (auto& info : fLogicInfo) info.Dependents.clear();
  for (int n = 1; n <= VirtualCoreLogicCount; ++n) {
    const auto& logic = config[static_cast<size_t>(n - 1)];
    for (const auto& source : logic.Sources)
      if (source.Logic >= 1 && source.Logic <= VirtualCoreLogicCount)
        fLogicInfo[static_cast<size_t>(source.Logic)].Dependents.push_back(n);
    if (logic.Interlock > 0) fInterlockMembers[static_cast<size_t>(logic.Interlock)].push_back(n);
  }
}

void TVirtualCoreConnection::StartCascade() {
  if (++fCascade == 0) {
    std::fill(fTouched.begin(), fTouched.end(), 0);
    std::fill(fFinal.begin(), fFinal.end(), 0);
    fCascade = 1;
  }
}

void TVirtualCoreConnection::EvaluateLogic(int iLogic, int iTrigger) {
  if (Final(iLogic)) return;
  const auto& logic = fVirtualCoreConfigData->Logic(iLogic);
  bool result = logic.Concatenation == lcAnd;
  for (const auto& source : logic.Sources) {
    bool value = fLogicInfo[static_cast<size_t>(source.Logic)].Value;
    bool term = false;
    switch (source.Condition) {
      case lcHigh: term = value; break;
      case lcLow: term = !value; break;
      case lcRisingEdge: term = value && iTrigger == source.Logic; break;
      case lcFallingEdge: term = !value && iTrigger == source.Logic; break;
    }
    result = logic.Concatenation == lcAnd ? result && term : result || term;
  }
  AssignLogic(iLogic, result);
}

void TVirtualCoreConnection::AssignLogic(int iLogic, bool iNewValue) {
  // An unchanged logic stays open: when another of its sources changes later in the cascade,
  // it is evaluated again. It is touched all the same, so the interlock of a logic that changes
  // after it does not clear what its own sources have just confirmed.
  if (Final(iLogic)) return;
  fTouched[static_cast<size_t>(iLogic)] = fCascade;
  if (fLogicInfo[static_cast<size_t>(iLogic)].Value == iNewValue) return;
  ChangeLogic(iLogic, iNewValue);
}

void TVirtualCoreConnection::ChangeLogic(int iLogic, bool iNewValue) {
  auto& info = fLogicInfo[static_cast<size_t>(iLogic)];
  fFinal[static_cast<size_t>(iLogic)] = fCascade;
  info.Value = iNewValue;
  SetParameterState(fPaths[static_cast<size_t>(iLogic)], TParameterValue(iNewValue), false);
  if (fECPServer && fECPServer->IsActive()) fECPServer->Broadcast(EncodeECPLogicState(iLogic, iNewValue));
  // The consequences of the new value first, then those of the logics its interlock clears.
  for (int dependent : info.Dependents) EvaluateLogic(dependent, iLogic);
  int bus = fVirtualCoreConfigData->Logic(iLogic).Interlock;
  if (iNewValue && bus > 0) ResetInterlockGroup(bus);
}

void TVirtualCoreConnection::ResetInterlockGroup(int iBus) {
  for (int member : fInterlockMembers[static_cast<size_t>(iBus)]) {
    if (Touched(member)) continue;
    fTouched[static_cast<size_t>(member)] = fCascade;
    if (!fLogicInfo[static_cast<size_t>(member)].Value) {
      // Cleared already; a later change of one of its sources must not set it again.
      fFinal[static_cast<size_t>(member)] = fCascade;
      continue;
    }
    ChangeLogic(member, false);
  }
}

void TVirtualCoreConnection::SetLogic(int iIndex, bool iValue) {
  if (iIndex < 1 || iIndex > VirtualCoreLogicCount) return;
  std::lock_guard lock(fLock);
  if (!fLogicInfo[static_cast<size_t>(iIndex)].IsInput) return;
  StartCascade();
  AssignLogic(iIndex, iValue);
}

bool TVirtualCoreConnection::GetLogicValue(int iIndex) {
  if (iIndex < 1 || iIndex > VirtualCoreLogicCount) return false;
  std::lock_guard lock(fLock);
  return fLogicInfo[static_cast<size_t>(iIndex)].Value;
}

int TVirtualCoreConnection::GetECPServerPort() const {
  return fECPServer && fECPServer->IsActive() ? fECPServer->GetPort() : 0;
}

void TVirtualCoreConnection::DoStart() {
  TBaseParameterConnection::DoStart();
  if (!fVirtualCoreConfigData->ECPServerEnabled) return;
  int port = fVirtualCoreConfigData->ECPServerPort;
  try {
    fECPServer->Start(port, fVirtualCoreConfigData->BindIP);
  } catch (const std::exception& e) {
    throw EConnectionError(Format("Cannot start the ECP server on port %d: %s", port, e.what()));
  }
  LogFmt(llInfo, "ECP server listening on port %d", fECPServer->GetPort());
}

void TVirtualCoreConnection::DoSetParameter(TSetParameterInfo& ioInfo) {
  TRegularExpressionMatch match;
  if (!ioInfo.Matches("logic/(\\d+)", match)) return;
  auto number = TextToInt32(match.Group(1));
  if (!number || *number < 1 || *number > VirtualCoreLogicCount) return;
  if (!fLogicInfo[static_cast<size_t>(*number)].IsInput) return;
  SetLogic(*number, ioInfo.Value.ToBoolean());
  ioInfo.Handled = true;
}

void TVirtualCoreConnection::ECPServerFrame(const TECPMessage& iMessage) {
  // Only logic sets count; requests are not answered, clients learn states from changes.
  if (iMessage.ID != ECPLogicID || iMessage.Length != 3) return;
  SetLogic(iMessage.Word(0), iMessage.Data[2] == 1);
}

static const bool sRegistered = TConnectionTypeRegistry::RegisterConnectionType(
    TConnectionTypeInfo::Create<TVirtualCoreConnection, TVirtualCoreConnectionConfigData>());

}  // namespace quintor
