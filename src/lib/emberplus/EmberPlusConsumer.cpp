#include "lib/emberplus/EmberPlusConsumer.h"

#include <charconv>
#include <chrono>

#include "Classes/RegularExpression.h"
#include "lib/emberplus/EmberPlusValueMapping.h"
#include "lib/emberplus/GlowOutput.h"
#include "lib/emberplus/S101.h"

namespace quintor {

namespace {

std::string JoinNumbers(const std::vector<int32_t>& iNumbers) {
  std::string text;
  for (int32_t number : iNumbers) {
    if (!text.empty()) text += ',';
    text += std::to_string(number);
  }
  return text;
}

// "3,4,12" into numbers; false when one does not fit.
bool ParseNumbers(const std::string& iText, std::vector<int32_t>& oNumbers) {
  oNumbers.clear();
  const char* p = iText.data();
  const char* end = p + iText.size();
  while (p < end) {
    int32_t number = 0;
    auto [next, error] = std::from_chars(p, end, number);
    if (error != std::errc()) return false;
    oNumbers.push_back(number);
    p = next < end ? next + 1 : next;  // past the comma
  }
  return true;
}

EGlowConnectionOperation OperationOfSign(const std::string& iSign) {
  if (iSign == "+") return GlowConnectionOperation_Connect;
  if (iSign == "-") return GlowConnectionOperation_Disconnect;
  return GlowConnectionOperation_Absolute;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TEmberPlusConsumer

TEmberPlusConsumer::TEmberPlusConsumer() {
  fGlowReader.OnNode = [this](const SGlowNode& iNode, uint32_t iFields, TGlowPath iPath) { NodeReceived(iNode, iFields, iPath); };
  fGlowReader.OnParameter = [this](const SGlowParameter& iParameter, uint32_t iFields, TGlowPath iPath) {
    ParameterReceived(iParameter, iFields, iPath);
  };
  fGlowReader.OnMatrix = [this](const SGlowMatrix& iMatrix, TGlowPath iPath) { MatrixReceived(iMatrix, iPath); };
  fGlowReader.OnConnection = [this](const SGlowConnection& iConnection, TGlowPath iPath) {
    ConnectionReceived(iConnection, iPath);
  };
  fGlowReader.OnOtherPackage = [this](std::span<const uint8_t> iPackage) { OtherPackageReceived(iPackage); };
  fGlowReader.OnStreamEntry = [this](const SGlowStreamEntry& iEntry) {
    if (OnStreamEntry) OnStreamEntry(iEntry);
  };
}

void TEmberPlusConsumer::DataReceived(std::span<const uint8_t> iData) {
  std::lock_guard lock(fLock);
  fGlowReader.ReadBytes(iData);
}

void TEmberPlusConsumer::EnumerateRoot() {
  std::lock_guard lock(fLock);
  AskDirectory(*fTree->RootNode(), EGlowElementType::Node);
}

void TEmberPlusConsumer::ClearTree() {
  std::lock_guard lock(fLock);
  fTree->RootNode()->Clear();
  fGlowReader.Reset();
}

void TEmberPlusConsumer::Send(const std::vector<uint8_t>& iBytes) {
  if (!iBytes.empty() && OnSendBytes) OnSendBytes(iBytes);
}

void TEmberPlusConsumer::AskDirectory(const TGlowTreeElement& iElement, EGlowElementType iType) {
  SGlowCommand command;
  command.Number = kGlowCommandGetDirectory;
  // Every field, said so explicitly: some providers apply 0 as an empty bit mask.
  command.HasDirFieldMask = true;
  command.DirFieldMask = kGlowDirFieldMaskAll;
  TGlowOutput output(0);
  output.BeginPackage();
  output.WriteQualifiedCommand(command, iElement.Path(), iType);
  Send(output.FinishPackage());
}

TGlowTreeNode* TEmberPlusConsumer::FindParent(TGlowPath iPath) {
  if (iPath.empty()) throw Exception("Path is empty");
  TGlowTreeElement* parent;
  if (!fTree->TryFindElementByPath(iPath.first(iPath.size() - 1), parent)) return nullptr;
  return dynamic_cast<TGlowTreeNode*>(parent);
}

void TEmberPlusConsumer::NodeReceived(const SGlowNode& iNode, uint32_t iFields, TGlowPath iPath) {
  TGlowTreeNode* parent = FindParent(iPath);
  if (parent == nullptr) return;
  TGlowTreeElement* existing;
  if (parent->TryFindElementByNumber(iPath.back(), existing)) {
    auto* node = dynamic_cast<TGlowTreeNode*>(existing);
    if (node == nullptr) return;
    node->ReadGlowNode(iNode, iFields);
    if (OnElementReceived) OnElementReceived(*node, iFields, false);
    if (OnNodeReceived) OnNodeReceived(*node, iFields, false);
    if (iFields & GlowFieldFlag_IsOnline) WalkNode(*node);
    return;
  }
  if (!(iFields & GlowFieldFlag_Identifier)) return;
  TGlowTreeNode* node = parent->AddNodeWithNumber(iPath.back(), iNode.Identifier);
  node->ReadGlowNode(iNode, iFields);
  if (OnElementReceived) OnElementReceived(*node, iFields, true);
  if (OnNodeReceived) OnNodeReceived(*node, iFields, true);
  WalkNode(*node);
}

void TEmberPlusConsumer::WalkNode(TGlowTreeNode& iNode) {
  // An offline node has nothing to tell yet; it is walked when it reports itself online.
  if (iNode.DirectoryRequested() || !iNode.IsOnline()) return;
  bool enumerate = true;
  if (OnEnumerateNode) OnEnumerateNode(iNode, enumerate);
  if (!enumerate) return;
  iNode.SetDirectoryRequested(true);
  AskDirectory(iNode, EGlowElementType::Node);
}

void TEmberPlusConsumer::ParameterReceived(const SGlowParameter& iParameter, uint32_t iFields, TGlowPath iPath) {
  TGlowTreeNode* parent = FindParent(iPath);
  if (parent == nullptr) return;
  TGlowTreeElement* existing;
  const bool isNew = !parent->TryFindElementByNumber(iPath.back(), existing);
  TGlowTreeParameter* parameter;
  if (isNew) {
    if (!(iFields & GlowFieldFlag_Identifier)) return;
    parameter = parent->AddParameterWithNumber(iPath.back(), iParameter.Identifier);
  } else {
    parameter = dynamic_cast<TGlowTreeParameter*>(existing);
    if (parameter == nullptr) return;
  }
  parameter->ReadGlowParameter(iParameter, iFields);
  if (OnElementReceived) OnElementReceived(*parameter, iFields, isNew);
  if (OnParameterReceived) OnParameterReceived(*parameter, iFields, isNew);
}

void TEmberPlusConsumer::MatrixReceived(const SGlowMatrix& iMatrix, TGlowPath iPath) {
  TGlowTreeNode* parent = FindParent(iPath);
  if (parent == nullptr) return;
  TGlowTreeElement* existing;
  if (parent->TryFindElementByNumber(iPath.back(), existing)) {
    auto* matrix = dynamic_cast<TGlowTreeMatrix*>(existing);
    if (matrix == nullptr) return;
    matrix->ReadGlowMatrix(iMatrix);
    if (OnElementReceived) OnElementReceived(*matrix, 0, false);
    if (OnMatrixReceived) OnMatrixReceived(*matrix, false);
    return;
  }
  TGlowTreeMatrix* matrix = parent->AddMatrixWithNumber(iPath.back(), iMatrix.Identifier);
  matrix->ReadGlowMatrix(iMatrix);
  if (OnElementReceived) OnElementReceived(*matrix, 0, true);
  if (OnMatrixReceived) OnMatrixReceived(*matrix, true);
  bool enumerate = true;
  if (OnEnumerateMatrix) OnEnumerateMatrix(*matrix, enumerate);
  if (enumerate) AskDirectory(*matrix, EGlowElementType::Matrix);
}

void TEmberPlusConsumer::ConnectionReceived(const SGlowConnection& iConnection, TGlowPath iPath) {
  TGlowTreeElement* element;
  if (!fTree->TryFindElementByPath(iPath, element)) return;
  auto* matrix = dynamic_cast<TGlowTreeMatrix*>(element);
  if (matrix == nullptr) return;
  if (matrix->ReadGlowConnection(iConnection) && OnMatrixConnectionChanged) OnMatrixConnectionChanged(*matrix, iConnection.Target);
}

void TEmberPlusConsumer::OtherPackageReceived(std::span<const uint8_t> iPackage) {
  if (IsKeepAliveRequest(iPackage)) Send(S101EncodeKeepAliveResponse(iPackage[0]));
}

void TEmberPlusConsumer::Subscribe(const TGlowTreeParameter& iParameter) {
  std::lock_guard lock(fLock);
  SGlowCommand command;
  command.Number = kGlowCommandSubscribe;
  TGlowOutput output(0);
  output.BeginPackage();
  output.WriteQualifiedCommand(command, iParameter.Path(), EGlowElementType::Parameter);
  Send(output.FinishPackage());
}

void TEmberPlusConsumer::SendKeepAliveRequest() {
  std::lock_guard lock(fLock);
  Send(S101EncodeKeepAliveRequest());
}

void TEmberPlusConsumer::SendParameterValue(std::span<const int32_t> iPath, const TGlowTreeValue& iValue) {
  SGlowParameter parameter;
  iValue.ToGlowValue(parameter.Value);
  TGlowOutput output(0);
  output.BeginPackage();
  output.WriteQualifiedParameter(parameter, GlowFieldFlag_Value, iPath);
  Send(output.FinishPackage());
}

void TEmberPlusConsumer::SendMatrixConnections(std::span<const int32_t> iPath,
                                               const std::vector<TEmberPlusMatrixConnection>& iConnections) {
  TGlowOutput output(0);
  output.BeginPackage();
  output.WriteConnectionsPrefix(iPath);
  for (const auto& connection : iConnections) {
    SGlowConnection glow;
    glow.Target = connection.Target;
    glow.Sources = connection.Sources;
    glow.Operation = connection.Operation;
    output.WriteConnection(glow);
  }
  output.WriteConnectionsSuffix();
  Send(output.FinishPackage());
}

void TEmberPlusConsumer::SendParameterValueByIdentifierPath(const std::string& iIdentifierPath, const TGlowTreeValue& iValue) {
  std::lock_guard lock(fLock);
  TGlowTreeElement* element;
  if (!fTree->TryFindElementByIdentifierPath(iIdentifierPath, element))
    throw Exception(Format("Unknown identifier path: %s", iIdentifierPath));
  if (dynamic_cast<TGlowTreeParameter*>(element) == nullptr) throw Exception(Format("Not a parameter: %s", iIdentifierPath));
  SendParameterValue(element->Path(), iValue);
}

void TEmberPlusConsumer::SendMatrixConnectionByIdentifierPath(const std::string& iIdentifierPath,
                                                              const std::vector<TEmberPlusMatrixConnection>& iConnections) {
  std::lock_guard lock(fLock);
  TGlowTreeElement* element;
  if (!fTree->TryFindElementByIdentifierPath(iIdentifierPath, element))
    throw Exception(Format("Unknown identifier path: %s", iIdentifierPath));
  if (dynamic_cast<TGlowTreeMatrix*>(element) == nullptr) throw Exception(Format("Not a parameter: %s", iIdentifierPath));
  SendMatrixConnections(element->Path(), iConnections);
}

// ---------------------------------------------------------------------------------------------
// TEmberPlusConsumerConnectionConfigData

const TConnectionClassAttributes& TEmberPlusConsumerConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{.Parent = &TBaseTCPConnectionConfigData::Attributes(),
                                                      .ID = "EmberPlusConsumer",
                                                      .Category = "Ember+",
                                                      .Description = "Ember+ Consumer"};
  return sAttributes;
}

const TConnectionConfigFields& TEmberPlusConsumerConnectionConfigData::ConfigFields() {
  using F = TConnectionConfigField<TEmberPlusConsumerConnectionConfigData>;
  using Self = TEmberPlusConsumerConnectionConfigData;
  static const TConnectionConfigFields sFields = TBaseTCPConnectionConfigData::ConfigFields().With({
      F::Enum("MatrixSupport", &Self::MatrixSupport, msDisabled),
      F::StringList("ParameterFilter", &Self::ParameterFilter),
  });
  return sFields;
}

// ---------------------------------------------------------------------------------------------
// TEmberPlusConsumerConnection

TEmberPlusConsumerConnection::TEmberPlusConsumerConnection(const TConnectionContext& iContext,
                                                           TBaseConnectionConfigData& iConfigData)
    : TTypedConnection(iContext, iConfigData), fConfig(TypedConfigData()) {
  fConsumer = std::make_unique<TEmberPlusConsumer>();
  fConsumer->OnSendBytes = [this](const std::vector<uint8_t>& iData) { fAsyncTCPClient->Write(iData); };
  fConsumer->OnParameterReceived = [this](TGlowTreeParameter& iParameter, uint32_t iFields, bool iIsNew) {
    ParameterReceived(iParameter, iFields, iIsNew);
  };
  fConsumer->OnMatrixReceived = [this](TGlowTreeMatrix& iMatrix, bool iIsNew) { MatrixReceived(iMatrix, iIsNew); };
  fConsumer->OnMatrixConnectionChanged = [this](TGlowTreeMatrix& iMatrix, int32_t iTarget) {
    MatrixConnectionChanged(iMatrix, iTarget);
  };
  fConsumer->OnEnumerateNode = [this](TGlowTreeNode& iNode, bool& ioEnumerate) { ioEnumerate = AdmitsNode(iNode.IdentifierPath()); };
  fConsumer->OnStreamEntry = [this](const SGlowStreamEntry& iEntry) { StreamEntryReceived(iEntry); };
}

TEmberPlusConsumerConnection::~TEmberPlusConsumerConnection() {
  fKeepaliveTimer.reset();
  fStreamTimer.reset();
  BeforeDestruction();  // the TCP client and the set-request worker stop before the consumer dies
  fConsumer.reset();
}

void TEmberPlusConsumerConnection::DoStart() {
  TBaseBufferedAsyncTCPConnection::DoStart();
  fKeepaliveTimer = std::make_unique<TSimpleTimer>(fKeepaliveIntervalMs, "KeepaliveTimer " + fConnectionID, [this] { KeepaliveTick(); });
  // Publishes what the rate limit held back once its time has come, also when a meter falls silent.
  fStreamTimer = std::make_unique<TSimpleTimer>(1000 / MaxStreamUpdatesPerSecond, "StreamTimer " + fConnectionID,
                                                [this] { FlushStreamValues(); });
}

namespace {
int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

void TEmberPlusConsumerConnection::StreamParameterReceived(TGlowTreeParameter& iParameter, bool iIsNew) {
  TStreamTarget target;
  target.Path = iParameter.IdentifierPath();
  target.Packed = (iParameter.Fields() & GlowFieldFlag_StreamDescriptor) != 0;
  target.Descriptor = iParameter.StreamDescriptor();
  target.Factor = iParameter.GetEffectiveFactor();
  target.Integer = EffectiveGlowType(iParameter) == GlowParameterType_Integer;
  {
    std::lock_guard lock(fStreamLock);
    for (auto& [identifier, targets] : fStreamTargets) std::erase_if(targets, [&](const TStreamTarget& t) { return t.Path == target.Path; });
    fStreamTargets[iParameter.StreamIdentifier()].push_back(std::move(target));
  }
  if (iIsNew) fConsumer->Subscribe(iParameter);
}

void TEmberPlusConsumerConnection::StreamEntryReceived(const SGlowStreamEntry& iEntry) {
  const int64_t now = SteadyMs();
  std::lock_guard lock(fStreamLock);
  const auto it = fStreamTargets.find(iEntry.StreamIdentifier);
  if (it == fStreamTargets.end()) return;
  for (const auto& target : it->second) {
    double number;
    if (target.Packed) {
      if (iEntry.Value.Type != GlowParameterType_Octets) continue;
      if (!DecodeStreamValue(iEntry.Value.Octets, target.Descriptor, number)) {
        LogLimited(llWarning, "stream " + target.Path, Format("Stream %d too short for %s", iEntry.StreamIdentifier, target.Path));
        continue;
      }
    } else if (iEntry.Value.Type == GlowParameterType_Integer) {
      number = static_cast<double>(iEntry.Value.Integer);
    } else if (iEntry.Value.Type == GlowParameterType_Real) {
      number = iEntry.Value.Real;
    } else {
      PublishStreamValue(target.Path, GlowValueToParameterValue(TGlowTreeValue::FromGlowValue(iEntry.Value), 1), now);
      continue;
    }
    if (target.Integer && target.Factor != 1 && target.Factor != 0) number /= target.Factor;
    PublishStreamValue(target.Path, TParameterValue(number), now);
  }
}

// Under fStreamLock.
void TEmberPlusConsumerConnection::PublishStreamValue(const std::string& iPath, TParameterValue iValue, int64_t iNowMs) {
  TStreamState& state = fStreamStates[iPath];
  if (state.LastPublishedMs != 0 && iNowMs - state.LastPublishedMs < 1000 / MaxStreamUpdatesPerSecond) {
    state.Pending = std::move(iValue);
    state.HasPending = true;
    return;
  }
  state.LastPublishedMs = iNowMs;
  state.HasPending = false;
  SetParameterState(iPath, std::move(iValue), false);
}

void TEmberPlusConsumerConnection::FlushStreamValues() {
  const int64_t now = SteadyMs();
  std::lock_guard lock(fStreamLock);
  for (auto& [path, state] : fStreamStates) {
    if (!state.HasPending || now - state.LastPublishedMs < 1000 / MaxStreamUpdatesPerSecond) continue;
    state.LastPublishedMs = now;
    state.HasPending = false;
    SetParameterState(path, state.Pending, false);
  }
}

// A provider that died without closing the link (power lost, cable pulled) is noticed here and
// not only when TCP gives up, which may take many minutes.
void TEmberPlusConsumerConnection::KeepaliveTick() {
  if (fTCPClient->GetState() != TTCPConnectionState::csConnected) return;
  if (fUnansweredKeepAlives.load() >= MaxUnansweredKeepAlives) {
    fUnansweredKeepAlives = 0;
    LogFmt(llError, "No answer to %d keep-alive requests; reconnecting", MaxUnansweredKeepAlives);
    fTCPClient->SetActive(false);
    fTCPClient->SetActive(true);
    return;
  }
  ++fUnansweredKeepAlives;
  try {
    fConsumer->SendKeepAliveRequest();
  } catch (const std::exception& e) {
    Log(llError, e.what());
  }
}

void TEmberPlusConsumerConnection::ClientNewConnection(TBaseSimpleTCPClient& iSender) {
  TBaseBufferedAsyncTCPConnection::ClientNewConnection(iSender);
  fUnansweredKeepAlives = 0;
  try {
    fConsumer->EnumerateRoot();
  } catch (const std::exception& e) {
    Log(llError, e.what());
  }
}

void TEmberPlusConsumerConnection::ClientDisconnect(TBaseSimpleTCPClient& iSender) {
  TBaseBufferedAsyncTCPConnection::ClientDisconnect(iSender);
  fConsumer->ClearTree();
  {
    std::lock_guard lock(fStreamLock);
    fStreamTargets.clear();
    fStreamStates.clear();
  }
  // The map goes with the tree: until the walk finds an element again its requests stay unhandled.
  std::lock_guard lock(fParameterInfoLock);
  fParameterInfo.clear();
}

void TEmberPlusConsumerConnection::ClientReceive(TSimpleBufferedAsyncTCPClient& iSender, const std::vector<uint8_t>& iData) {
  TBaseBufferedAsyncTCPConnection::ClientReceive(iSender, iData);
  fUnansweredKeepAlives = 0;  // any byte shows the provider is alive
  try {
    fConsumer->DataReceived(iData);
  } catch (const EEmberPlusError& e) {
    // A provider repeats its faults with every answer: one line a second is enough.
    LogLimited(llError, "decode", e.what());
  } catch (const std::exception& e) {
    Log(llError, e.what());
  }
}

bool TEmberPlusConsumerConnection::AdmitsNode(const std::string& iIdentifierPath) const {
  if (fConfig.ParameterFilter.empty()) return true;
  for (const auto& entry : fConfig.ParameterFilter)
    if (entry.starts_with(iIdentifierPath) || iIdentifierPath.starts_with(entry)) return true;
  return false;
}

void TEmberPlusConsumerConnection::ParameterReceived(TGlowTreeParameter& iParameter, uint32_t iFields, bool iIsNew) {
  const std::string& path = iParameter.IdentifierPath();
  const EGlowParameterType glowType = EffectiveGlowType(iParameter);
  {
    std::lock_guard lock(fParameterInfoLock);
    auto [it, added] = fParameterInfo.try_emplace(path);
    if (iIsNew || added || it->second.ParameterType != ecptParameter) it->second = TEmberParameterInfo{.Path = iParameter.Path()};
    // Type and factor may arrive after the element itself.
    it->second.GlowType = glowType;
    it->second.Factor = iParameter.GetEffectiveFactor();
  }
  const bool stream = iParameter.IsStream();
  if (stream && (iIsNew || (iFields & (GlowFieldFlag_StreamIdentifier | GlowFieldFlag_StreamDescriptor | GlowFieldFlag_Factor))))
    StreamParameterReceived(iParameter, iIsNew);
  if (iIsNew) {
    TParameterFlags flags;
    const bool hasAccess = iFields & GlowFieldFlag_Access;
    if (stream)
      flags = {tsCanRead};  // meters: their values come from the stream, writes make no sense
    else if (hasAccess && iParameter.Access() == GlowAccess_Write)
      flags = {tsCanWrite};
    else if (hasAccess && iParameter.Access() == GlowAccess_ReadWrite)
      flags = {tsCanRead, tsCanWrite};
    else
      flags = {tsCanRead};
    DeclareDynamicParameter(TParameterInfo(path, iParameter.Description(), "",
                                           TParameterValueDefinition::Create(ValueTypeOfGlowType(glowType)), flags));
  }
  if (iFields & GlowFieldFlag_Value)
    SetParameterState(path, GlowValueToParameterValue(iParameter.Value(), iParameter.GetEffectiveFactor()), false);
}

void TEmberPlusConsumerConnection::MatrixReceived(TGlowTreeMatrix& iMatrix, bool iIsNew) {
  if (!iIsNew || fConfig.MatrixSupport == msDisabled) return;
  const std::string& path = iMatrix.IdentifierPath();
  {
    std::lock_guard lock(fParameterInfoLock);
    fParameterInfo[path] = TEmberParameterInfo{.ParameterType = ecptMatrix, .Path = iMatrix.Path()};
  }
  const TParameterFlags flags = fConfig.MatrixSupport == msSimple ? TParameterFlags{tsCanRead, tsCanWrite} : TParameterFlags{tsCanWrite};
  DeclareDynamicParameter(TParameterInfo(path, iMatrix.Description(), "", TParameterValueDefinition::NewString(), flags));
}

void TEmberPlusConsumerConnection::MatrixConnectionChanged(TGlowTreeMatrix& iMatrix, int32_t iTarget) {
  if (fConfig.MatrixSupport == msSimple) {
    std::string text;
    for (int32_t target : iMatrix.GetTargets()) {
      const auto sources = iMatrix.GetSourcesOfTarget(target);
      if (sources.empty()) continue;
      if (!text.empty()) text += ' ';
      text += std::to_string(target) + ":" + JoinNumbers(sources);
    }
    SetParameterState(iMatrix.IdentifierPath(), TParameterValue(text), false);
  } else if (fConfig.MatrixSupport == msExpand) {
    const std::string path = Format("%s/%d", iMatrix.IdentifierPath(), iTarget);
    bool added;
    {
      std::lock_guard lock(fParameterInfoLock);
      added = fParameterInfo
                  .try_emplace(path, TEmberParameterInfo{.ParameterType = ecptMatrixTarget, .Path = iMatrix.Path(), .Target = iTarget})
                  .second;
    }
    if (added)
      DeclareDynamicParameter(TParameterInfo(path, "", "", TParameterValueDefinition::NewString(), {tsCanRead, tsCanWrite}));
    SetParameterState(path, TParameterValue(JoinNumbers(iMatrix.GetSourcesOfTarget(iTarget))), false);
  }
}

bool TEmberPlusConsumerConnection::SetMatrix(const TEmberParameterInfo& iInfo, const std::string& iText) {
  static const auto kPiece = TRegularExpressionCache::Get(R"(([-\+])?(\d+):(\d+(,\d+)*)?)");
  std::vector<TEmberPlusMatrixConnection> connections;
  size_t start = 0;
  while (start < iText.size()) {
    size_t end = iText.find(' ', start);
    if (end == std::string::npos) end = iText.size();
    const std::string piece = iText.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const auto match = kPiece->Match(piece);
    if (!match) continue;
    TEmberPlusMatrixConnection connection;
    std::vector<int32_t> target;
    if (!ParseNumbers(match.Group(2), target) || target.size() != 1) continue;
    if (match.HasGroup(3) && !ParseNumbers(match.Group(3), connection.Sources)) continue;
    connection.Target = target[0];
    connection.Operation = OperationOfSign(match.Group(1));
    connections.push_back(std::move(connection));
  }
  if (connections.empty()) return false;
  fConsumer->SendMatrixConnections(iInfo.Path, connections);
  return true;
}

bool TEmberPlusConsumerConnection::SetMatrixTarget(const TEmberParameterInfo& iInfo, const std::string& iText) {
  static const auto kText = TRegularExpressionCache::Get(R"(^\s*([-\+])?(\d+(,\d+)*)?\s*$)", {reoAnchored});
  const auto match = kText->Match(iText);
  if (!match) return false;
  TEmberPlusMatrixConnection connection;
  if (match.HasGroup(2) && !ParseNumbers(match.Group(2), connection.Sources)) return false;
  connection.Target = iInfo.Target;
  connection.Operation = OperationOfSign(match.Group(1));
  fConsumer->SendMatrixConnections(iInfo.Path, {connection});
  return true;
}

void TEmberPlusConsumerConnection::DoSetParameter(TSetParameterInfo& ioInfo) {
  // Held while sending (the write only queues), so nothing is sent along a cleared map.
  std::lock_guard lock(fParameterInfoLock);
  const auto it = fParameterInfo.find(ioInfo.Parameter);
  if (it == fParameterInfo.end()) return;
  const TEmberParameterInfo& info = it->second;
  switch (info.ParameterType) {
    case ecptParameter: {
      TGlowTreeValue value;
      if (!ParameterValueToGlowValueOfType(ioInfo.Value, info.GlowType, info.Factor, value)) return;
      fConsumer->SendParameterValue(info.Path, value);
      ioInfo.Handled = true;
      return;
    }
    case ecptMatrix: ioInfo.Handled = SetMatrix(info, ioInfo.Value.ToString()); return;
    case ecptMatrixTarget: ioInfo.Handled = SetMatrixTarget(info, ioInfo.Value.ToString()); return;
  }
}

static const bool sRegistered = TConnectionTypeRegistry::RegisterConnectionType(
    TConnectionTypeInfo::Create<TEmberPlusConsumerConnection, TEmberPlusConsumerConnectionConfigData>());

}  // namespace quintor
