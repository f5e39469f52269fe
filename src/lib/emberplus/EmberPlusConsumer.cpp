/*
 * Keeps a copy of an Ember+ provider's tree and connects it to the program's parameters.
 * TEmberPlusConsumer feeds received bytes to a Glow reader whose callbacks update the tree, raise
 * events and queue directory requests for what was found, so the tree is walked step by step.
 * TEmberPlusConsumerConnection runs it over TCP, turns the events into declared parameters and
 * states, and turns set requests into values, matrix connections or function calls. Events raised
 * while decoding run under the consumer's lock and may then take the connection's own locks, so
 * code holding one of those must not ask for the consumer's lock.
 */
#include "lib/emberplus/EmberPlusConsumer.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>

#include "Classes/RegularExpression.h"
#include "lib/emberplus/EmberPlusValueMapping.h"
#include "lib/emberplus/GlowOutput.h"
#include "lib/emberplus/S101.h"

namespace quintor {

namespace {

// Gives "3,4,12" for 3, 4 and 12, and an empty text for no numbers.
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
    // Steps over one character without looking at it; the callers have matched the text against a
    // pattern that allows just a comma there.
    p = next < end ? next + 1 : next;  // past the comma
  }
  return true;
}

// Anything but a plus or minus, the empty text of an unmatched group included, means the sources
// replace the present ones.
EGlowConnectionOperation OperationOfSign(const std::string& iSign) {
  if (iSign == "+") return GlowConnectionOperation_Connect;
  if (iSign == "-") return GlowConnectionOperation_Disconnect;
  return GlowConnectionOperation_Absolute;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TEmberPlusConsumer

TEmberPlusConsumer::TEmberPlusConsumer() {
  // These handlers run inside ReadBytes, hence under fLock and on the caller's stack. An exception
  // raised in one of them can travel back through DataReceived.
  fGlowReader.OnNode = [this](const SGlowNode& iNode, uint32_t iFields, TGlowPath iPath) {
    NodeReceived(iNode, iFields, iPath);
  };
  fGlowReader.OnParameter = [this](const SGlowParameter& iParameter, uint32_t iFields, TGlowPath iPath) {
    ParameterReceived(iParameter, iFields, iPath);
  };
  fGlowReader.OnMatrix = [this](const SGlowMatrix& iMatrix, TGlowPath iPath) { MatrixReceived(iMatrix, iPath); };
  fGlowReader.OnConnection = [this](const SGlowConnection& iConnection, TGlowPath iPath) {
    ConnectionReceived(iConnection, iPath);
  };
  fGlowReader.OnOtherPackage = [this](std::span<const uint8_t> iPackage) { OtherPackageReceived(iPackage); };
  fGlowReader.OnStreamEntry = [this](const SGlowStreamEntry& iEntry) {
    // The event is tested when an entry arrives, not here, so the owner may assign it after
    // construction.
    if (OnStreamEntry) OnStreamEntry(iEntry);
  };
  fGlowReader.OnFunction = [this](const SGlowFunction& iFunction, uint32_t iFields, TGlowPath iPath) {
    FunctionReceived(iFunction, iFields, iPath);
  };
  fGlowReader.OnInvocationResult = [this](const SGlowInvocationResult& iResult) {
    if (OnInvocationResult) OnInvocationResult(iResult);
  };
}

namespace {
// A steady clock, so that setting the system time neither expires requests nor keeps them.
int64_t SteadyNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

// Decodes under the lock; the tree updates and events all happen within this call. Afterwards the
// queue is served, since answers may have freed places.
void TEmberPlusConsumer::DataReceived(std::span<const uint8_t> iData) {
  std::lock_guard lock(fLock);
  try {
    fGlowReader.ReadBytes(iData);
  } catch (...) {
    // Elements decoded before the error may have freed places too. Without this call the walk
    // would wait for more data or another request.
    SendDirectories();
    throw;
  }
  SendDirectories();
}

// Starts the walk. The answers bring the first elements, and their handlers ask for what lies
// below.
void TEmberPlusConsumer::EnumerateRoot() {
  std::lock_guard lock(fLock);
  AskDirectory(*fTree->RootNode(), EGlowElementType::Node);
}

// Returns to the state before the first walk, so that EnumerateRoot can start again on a new link.
void TEmberPlusConsumer::ClearTree() {
  std::lock_guard lock(fLock);
  // Both maps hold plain pointers to matrices owned by the tree, so they must not outlive the
  // elements removed below.
  fLabelLocations.clear();
  fLabelMatrices.clear();
  fTree->RootNode()->Clear();
  fGlowReader.Reset();
  // Requests of the old link will not be answered; left in place they would occupy the new walk's
  // places.
  fWaitingDirectories.clear();
  fDirectoriesInFlight.clear();
  fNodeCount = 0;
  fParameterCount = 0;
  fWalkStopped = false;
}

// The limit applies to two counts separately: parameters in one, and nodes, matrices and functions
// in the other. Raising it does not resume a walk that has stopped; ClearTree does that.
void TEmberPlusConsumer::SetMaxElements(size_t iValue) {
  std::lock_guard lock(fLock);
  fMaxElements = iValue;
}

size_t TEmberPlusConsumer::GetDirectoriesInFlight() {
  std::lock_guard lock(fLock);
  return fDirectoriesInFlight.size();
}

// Counts an element about to be added. The caller must have made its other checks first, or the
// count would rise for an element that is not created.
bool TEmberPlusConsumer::AdmitElement(size_t& ioCount, const char* iKind) {
  if (ioCount < fMaxElements) {
    ++ioCount;
    return true;
  }
  if (!fWalkStopped) {
    // What is known stays and keeps its values; nothing more is asked for.
    fWalkStopped = true;
    // Requests already sent may still be answered, and elements still under their own limit are
    // admitted, but they are not walked further.
    fWaitingDirectories.clear();
    if (OnWalkLimit) OnWalkLimit(Format("Tree walk stopped: more than %d %s", fMaxElements, iKind));
  }
  return false;
}

// An answer to a request for P arrives as P itself or as a child of P, so both paths are released.
// An element at 1,2,5 ends the requests for 1,2,5 and for 1,2. The first element of an answer is
// enough.
void TEmberPlusConsumer::DirectoryAnswered(TGlowPath iPath) {
  // Value updates pass through here as well; this spares them two vector copies when nothing is
  // waiting.
  if (fDirectoriesInFlight.empty()) return;
  fDirectoriesInFlight.erase(std::vector<int32_t>(iPath.begin(), iPath.end()));
  if (!iPath.empty()) fDirectoriesInFlight.erase(std::vector<int32_t>(iPath.begin(), iPath.end() - 1));
}

// Fills the free places from the queue. It runs when a request is queued and after received data,
// and by then silent requests may have timed out.
void TEmberPlusConsumer::SendDirectories() {
  const int64_t now = SteadyNowMs();
  // A request that brings no answer would otherwise hold its place for good.
  std::erase_if(fDirectoriesInFlight,
                [&](const auto& iEntry) { return now - iEntry.second >= DirectoryAnswerTimeoutMs; });
  while (!fWaitingDirectories.empty() && fDirectoriesInFlight.size() < MaxDirectoriesInFlight) {
    // Taken out of the queue before sending, so the queue is consistent whatever the send handler
    // does.
    TDirectoryRequest request = std::move(fWaitingDirectories.front());
    fWaitingDirectories.pop_front();
    SGlowCommand command;
    command.Number = kGlowCommandGetDirectory;
    // Every field, said so explicitly: some providers apply 0 as an empty bit mask.
    command.HasDirFieldMask = true;
    command.DirFieldMask = kGlowDirFieldMaskAll;
    TGlowOutput output(0);
    output.BeginPackage();
    output.WriteQualifiedCommand(command, request.Path, request.Type);
    // Entered before sending, so the request counts at once. The map is keyed by path, so asking
    // twice for one path occupies one place.
    fDirectoriesInFlight[request.Path] = now;
    Send(output.FinishPackage());
  }
}

// Without a handler the bytes are dropped silently.
void TEmberPlusConsumer::Send(const std::vector<uint8_t>& iBytes) {
  if (!iBytes.empty() && OnSendBytes) OnSendBytes(iBytes);
}

// Queued, so that a provider whose every node has a thousand children gets its requests a few
// at a time instead of as fast as its answers can be read.
void TEmberPlusConsumer::AskDirectory(const TGlowTreeElement& iElement, EGlowElementType iType) {
  // Once the limit is reached, nothing may refill the queue that AdmitElement emptied.
  if (fWalkStopped) return;
  if (iElement.Path().size() > kGlowMaxPathLength)
    throw EEmberPlusError(EEmberPlusErrorCode::PathTooLong,
                          Format("path longer than %d numbers", static_cast<int>(kGlowMaxPathLength)));
  fWaitingDirectories.push_back({iElement.Path(), iType});
  // Goes out at once if a place is free; otherwise later answers or timeouts make room.
  SendDirectories();
}

// Returns null when the parent is not known or is not a node; the callers then ignore the element.
// An empty path has no parent and raises.
TGlowTreeNode* TEmberPlusConsumer::FindParent(TGlowPath iPath) {
  if (iPath.empty()) throw Exception("Path is empty");
  TGlowTreeElement* parent;
  if (!fTree->TryFindElementByPath(iPath.first(iPath.size() - 1), parent)) return nullptr;
  return dynamic_cast<TGlowTreeNode*>(parent);
}

// Creates or updates the node named by the last number of the path, tells the listeners and walks
// on. Element events come before the more specific node events.
void TEmberPlusConsumer::NodeReceived(const SGlowNode& iNode, uint32_t iFields, TGlowPath iPath) {
  DirectoryAnswered(iPath);
  TGlowTreeNode* parent = FindParent(iPath);
  if (parent == nullptr) return;
  TGlowTreeElement* existing;
  if (parent->TryFindElementByNumber(iPath.back(), existing)) {
    auto* node = dynamic_cast<TGlowTreeNode*>(existing);
    // The number already belongs to an element of another kind, which is kept.
    if (node == nullptr) return;
    node->ReadGlowNode(iNode, iFields);
    if (OnElementReceived) OnElementReceived(*node, iFields, false);
    if (OnNodeReceived) OnNodeReceived(*node, iFields, false);
    // A node that was offline when first seen gets its walk here. Repeated reports do no harm,
    // since WalkNode asks once.
    if (iFields & GlowFieldFlag_IsOnline) WalkNode(*node);
    return;
  }
  // A node cannot be added without its identifier, so a partial update for an unknown node is
  // ignored. This test stands first to keep such updates out of the count.
  if (!(iFields & GlowFieldFlag_Identifier) || !AdmitElement(fNodeCount, "nodes")) return;
  TGlowTreeNode* node = parent->AddNodeWithNumber(iPath.back(), iNode.Identifier);
  node->ReadGlowNode(iNode, iFields);
  if (OnElementReceived) OnElementReceived(*node, iFields, true);
  if (OnNodeReceived) OnNodeReceived(*node, iFields, true);
  // Last, so the listeners know the node before OnEnumerateNode asks whether to look into it.
  WalkNode(*node);
}

void TEmberPlusConsumer::WalkNode(TGlowTreeNode& iNode) {
  // An offline node has nothing to tell yet; it is walked when it reports itself online.
  if (iNode.DirectoryRequested() || !iNode.IsOnline()) return;
  // Listening code may veto the walk. A refused node is not marked as requested, so the question
  // comes up again with its next online report.
  bool enumerate = true;
  if (OnEnumerateNode) OnEnumerateNode(iNode, enumerate);
  if (!enumerate) return;
  // Marked before asking, so that a later report does not queue the same directory again.
  iNode.SetDirectoryRequested(true);
  AskDirectory(iNode, EGlowElementType::Node);
}

// Same course as for nodes, but a parameter has no directory to ask for. iFields tells the
// listeners which fields this message carried.
void TEmberPlusConsumer::ParameterReceived(const SGlowParameter& iParameter, uint32_t iFields, TGlowPath iPath) {
  DirectoryAnswered(iPath);
  TGlowTreeNode* parent = FindParent(iPath);
  if (parent == nullptr) return;
  TGlowTreeElement* existing;
  const bool isNew = !parent->TryFindElementByNumber(iPath.back(), existing);
  TGlowTreeParameter* parameter;
  if (isNew) {
    // An unknown parameter needs its identifier, and the limit is tested after that so a refused
    // message is not counted.
    if (!(iFields & GlowFieldFlag_Identifier) || !AdmitElement(fParameterCount, "parameters")) return;
    parameter = parent->AddParameterWithNumber(iPath.back(), iParameter.Identifier);
  } else {
    parameter = dynamic_cast<TGlowTreeParameter*>(existing);
    if (parameter == nullptr) return;
  }
  parameter->ReadGlowParameter(iParameter, iFields);
  if (OnElementReceived) OnElementReceived(*parameter, iFields, isNew);
  if (OnParameterReceived) OnParameterReceived(*parameter, iFields, isNew);
  // Any string parameter may turn out to be a signal label. Tested after the value is stored,
  // because the label is read from the tree.
  if (iFields & GlowFieldFlag_Value) LabelParameterReceived(*parameter);
}

// Matrices come without a field mask, so the general event gets 0. Only a new matrix has its
// directory asked for; a repeated report just refreshes it.
void TEmberPlusConsumer::MatrixReceived(const SGlowMatrix& iMatrix, TGlowPath iPath) {
  DirectoryAnswered(iPath);
  TGlowTreeNode* parent = FindParent(iPath);
  if (parent == nullptr) return;
  TGlowTreeElement* existing;
  if (parent->TryFindElementByNumber(iPath.back(), existing)) {
    auto* matrix = dynamic_cast<TGlowTreeMatrix*>(existing);
    if (matrix == nullptr) return;
    matrix->ReadGlowMatrix(iMatrix);
    if (OnElementReceived) OnElementReceived(*matrix, 0, false);
    if (OnMatrixReceived) OnMatrixReceived(*matrix, false);
    // The labels may have been named or moved by this very update.
    SetLabelLocation(*matrix);
    return;
  }
  if (!AdmitElement(fNodeCount, "nodes")) return;
  TGlowTreeMatrix* matrix = parent->AddMatrixWithNumber(iPath.back(), iMatrix.Identifier);
  matrix->ReadGlowMatrix(iMatrix);
  if (OnElementReceived) OnElementReceived(*matrix, 0, true);
  if (OnMatrixReceived) OnMatrixReceived(*matrix, true);
  // After the events, because labels found at the location are reported from within this call and
  // the listener should know the matrix by then.
  SetLabelLocation(*matrix);
  bool enumerate = true;
  if (OnEnumerateMatrix) OnEnumerateMatrix(*matrix, enumerate);
  if (enumerate) AskDirectory(*matrix, EGlowElementType::Matrix);
}

// Updates one target of a known matrix; connections for unknown paths or other kinds of element
// are ignored.
void TEmberPlusConsumer::ConnectionReceived(const SGlowConnection& iConnection, TGlowPath iPath) {
  TGlowTreeElement* element;
  if (!fTree->TryFindElementByPath(iPath, element)) return;
  auto* matrix = dynamic_cast<TGlowTreeMatrix*>(element);
  if (matrix == nullptr) return;
  // The event is raised only if ReadGlowConnection returns true, and it names the target so
  // listeners can limit their work to it.
  if (matrix->ReadGlowConnection(iConnection) && OnMatrixConnectionChanged)
    OnMatrixConnectionChanged(*matrix, iConnection.Target);
}

// Functions follow the parameter's course. They share the node count, so the limit covers both
// kinds together.
void TEmberPlusConsumer::FunctionReceived(const SGlowFunction& iFunction, uint32_t iFields, TGlowPath iPath) {
  DirectoryAnswered(iPath);
  TGlowTreeNode* parent = FindParent(iPath);
  if (parent == nullptr) return;
  TGlowTreeElement* existing;
  const bool isNew = !parent->TryFindElementByNumber(iPath.back(), existing);
  TGlowTreeFunction* function;
  if (isNew) {
    if (!(iFields & GlowFunctionField_Identifier) || !AdmitElement(fNodeCount, "nodes")) return;
    function = parent->AddFunctionWithNumber(iPath.back(), iFunction.Identifier);
  } else {
    function = dynamic_cast<TGlowTreeFunction*>(existing);
    if (function == nullptr) return;
  }
  function->ReadGlowFunction(iFunction, iFields);
  if (OnElementReceived) OnElementReceived(*function, iFields, isNew);
  if (OnFunctionReceived) OnFunctionReceived(*function, iFields, isNew);
}

// Labels live below the location as two nodes, "targets" and "sources", whose string parameters
// are numbered like the signals they name.
void TEmberPlusConsumer::SetLabelLocation(TGlowTreeMatrix& iMatrix) {
  if (iMatrix.Labels().empty()) return;
  // The first label set names the signals; further ones (user labels and the like) are not used.
  const std::vector<int32_t>& location = iMatrix.Labels().front().first;
  // Two maps are kept in step: matrix to location, to notice a change, and location to matrices,
  // to find who is named by an arriving label.
  auto [it, added] = fLabelLocations.try_emplace(&iMatrix, location);
  if (!added) {
    // Nothing moved, so labels already reported are not reported again.
    if (it->second == location) return;
    // The matrix leaves the old location's list, and an emptied list goes too, so
    // LabelParameterReceived can stop early when the map is empty.
    auto& matrices = fLabelMatrices[it->second];
    std::erase(matrices, &iMatrix);
    if (matrices.empty()) fLabelMatrices.erase(it->second);
    it->second = location;
  }
  // A list, because several matrices may take their labels from one place.
  fLabelMatrices[location].push_back(&iMatrix);
  // Labels the walk found before the matrix named their place.
  TGlowTreeElement* element;
  // If the location is not in the tree yet, its labels are reported one by one as their parameters
  // arrive.
  if (!fTree->TryFindElementByPath(location, element)) return;
  if (auto* node = dynamic_cast<TGlowTreeNode*>(element))
    for (const auto& [number, child] : node->Children()) ReportLabels(iMatrix, *child);
}

// Reports what is already known under one of the two signal nodes. The child's number is the
// signal number, and children that are not string parameters are passed over.
void TEmberPlusConsumer::ReportLabels(TGlowTreeMatrix& iMatrix, const TGlowTreeElement& iSignals) {
  const bool target = iSignals.Identifier() == "targets";
  auto* node = dynamic_cast<const TGlowTreeNode*>(&iSignals);
  if (!OnMatrixLabel || node == nullptr || (!target && iSignals.Identifier() != "sources")) return;
  for (const auto& [number, child] : node->Children()) {
    auto* parameter = dynamic_cast<const TGlowTreeParameter*>(child.get());
    if (parameter != nullptr && parameter->Value().ParameterType == GlowParameterType_String)
      OnMatrixLabel(iMatrix, target, number, parameter->Value().StringValue);
  }
}

// Goes from the parameter up to the signal node and on to the location. With labels at 1,5 and
// "targets" at 1,5,1, the string at 1,5,1,7 names target 7.
void TEmberPlusConsumer::LabelParameterReceived(const TGlowTreeParameter& iParameter) {
  // Runs for each parameter message with a value, so the cheap tests come before the path lookup.
  if (!OnMatrixLabel || fLabelMatrices.empty() || iParameter.Value().ParameterType != GlowParameterType_String) return;
  const TGlowTreeNode* signals = iParameter.Parent();
  if (signals == nullptr || signals->Parent() == nullptr) return;
  const bool target = signals->Identifier() == "targets";
  if (!target && signals->Identifier() != "sources") return;
  const auto it = fLabelMatrices.find(signals->Parent()->Path());
  if (it == fLabelMatrices.end()) return;
  for (TGlowTreeMatrix* matrix : it->second)
    OnMatrixLabel(*matrix, target, iParameter.Number(), iParameter.Value().StringValue);
}

// Answers the provider's keep-alive requests, passing the request's first octet to the encoder;
// other packages are ignored.
void TEmberPlusConsumer::OtherPackageReceived(std::span<const uint8_t> iPackage) {
  if (IsKeepAliveRequest(iPackage)) Send(S101EncodeKeepAliveResponse(iPackage[0]));
}

// The lock is recursive, so this may be called from an event handler during decoding, as the
// connection does for new stream parameters.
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

// Works on its arguments alone and does not take fLock. DoSetParameter calls it while holding
// fParameterInfoLock, and the receive path takes that lock while holding fLock; locking here would
// reverse the order and could deadlock. The same goes for InvokeFunction and
// SendMatrixConnections.
void TEmberPlusConsumer::SendParameterValue(std::span<const int32_t> iPath, const TGlowTreeValue& iValue) {
  SGlowParameter parameter;
  iValue.ToGlowValue(parameter.Value);
  TGlowOutput output(0);
  output.BeginPackage();
  // The field flag limits the message to the value, so the defaults in the other fields are not
  // sent.
  output.WriteQualifiedParameter(parameter, GlowFieldFlag_Value, iPath);
  Send(output.FinishPackage());
}

void TEmberPlusConsumer::InvokeFunction(std::span<const int32_t> iPath, int32_t iInvocationId,
                                        const std::vector<SGlowValue>& iArguments) {
  SGlowCommand command;
  command.Number = kGlowCommandInvoke;
  // The id is what lets the caller match the result, which arrives later through
  // OnInvocationResult.
  command.HasInvocationId = true;
  command.InvocationId = iInvocationId;
  command.Arguments = iArguments;
  TGlowOutput output(0);
  output.BeginPackage();
  output.WriteQualifiedCommand(command, iPath, EGlowElementType::Function);
  Send(output.FinishPackage());
}

void TEmberPlusConsumer::SendMatrixConnections(std::span<const int32_t> iPath,
                                               const std::vector<TEmberPlusMatrixConnection>& iConnections) {
  // All connections travel in one package between prefix and suffix. An unlocked call like
  // SendParameterValue, for the same reason.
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

void TEmberPlusConsumer::SendParameterValueByIdentifierPath(const std::string& iIdentifierPath,
                                                            const TGlowTreeValue& iValue) {
  // Held across lookup and sending, so the element cannot be cleared away while its path is in
  // use.
  std::lock_guard lock(fLock);
  TGlowTreeElement* element;
  if (!fTree->TryFindElementByIdentifierPath(iIdentifierPath, element))
    throw Exception(Format("Unknown identifier path: %s", iIdentifierPath));
  if (dynamic_cast<TGlowTreeParameter*>(element) == nullptr)
    throw Exception(Format("Not a parameter: %s", iIdentifierPath));
  SendParameterValue(element->Path(), iValue);
}

void TEmberPlusConsumer::SendMatrixConnectionByIdentifierPath(
    const std::string& iIdentifierPath, const std::vector<TEmberPlusMatrixConnection>& iConnections) {
  std::lock_guard lock(fLock);
  TGlowTreeElement* element;
  if (!fTree->TryFindElementByIdentifierPath(iIdentifierPath, element))
    throw Exception(Format("Unknown identifier path: %s", iIdentifierPath));
  if (dynamic_cast<TGlowTreeMatrix*>(element) == nullptr)
    throw Exception(Format("Not a parameter: %s", iIdentifierPath));
  SendMatrixConnections(element->Path(), iConnections);
}

// ---------------------------------------------------------------------------------------------
// TEmberPlusConsumerConnectionConfigData

const TConnectionClassAttributes& TEmberPlusConsumerConnectionConfigData::Attributes() {
  // Built at the first call and kept, so the returned reference stays valid. Parent links these
  // attributes to those of the base class.
  static const TConnectionClassAttributes sAttributes{.Parent = &TBaseTCPConnectionConfigData::Attributes(),
                                                      .ID = "EmberPlusConsumer",
                                                      .Category = "Ember+",
                                                      .Description = "Ember+ Consumer"};
  return sAttributes;
}

const TConnectionConfigFields& TEmberPlusConsumerConnectionConfigData::ConfigFields() {
  using F = TConnectionConfigField<TEmberPlusConsumerConnectionConfigData>;
  using Self = TEmberPlusConsumerConnectionConfigData;
  // The base class's fields come first, extended by two of this class. Matrices stay off unless
  // configured.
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
  // The handlers capture this, so the consumer must not raise events after the connection is gone;
  // it is owned here. Most of them pass the event on to a method below.
  fConsumer = std::make_unique<TEmberPlusConsumer>();
  fConsumer->OnSendBytes = [this](const std::vector<uint8_t>& iData) { fAsyncTCPClient->Write(iData); };
  fConsumer->OnWalkLimit = [this](const std::string& iText) { Log(llWarning, iText); };
  fConsumer->OnParameterReceived = [this](TGlowTreeParameter& iParameter, uint32_t iFields, bool iIsNew) {
    ParameterReceived(iParameter, iFields, iIsNew);
  };
  fConsumer->OnMatrixReceived = [this](TGlowTreeMatrix& iMatrix, bool iIsNew) { MatrixReceived(iMatrix, iIsNew); };
  fConsumer->OnMatrixConnectionChanged = [this](TGlowTreeMatrix& iMatrix, int32_t iTarget) {
    MatrixConnectionChanged(iMatrix, iTarget);
  };
  // Applies the parameter filter during the walk: the directory of a refused node is not
  // requested, so what lies below it does not get declared from there.
  fConsumer->OnEnumerateNode = [this](TGlowTreeNode& iNode, bool& ioEnumerate) {
    ioEnumerate = AdmitsNode(iNode.IdentifierPath());
  };
  fConsumer->OnStreamEntry = [this](const SGlowStreamEntry& iEntry) { StreamEntryReceived(iEntry); };
  fConsumer->OnFunctionReceived = [this](TGlowTreeFunction& iFunction, uint32_t, bool iIsNew) {
    FunctionReceived(iFunction, iIsNew);
  };
  fConsumer->OnInvocationResult = [this](const SGlowInvocationResult& iResult) { InvocationResultReceived(iResult); };
  fConsumer->OnMatrixLabel = [this](TGlowTreeMatrix& iMatrix, bool iTarget, int32_t iNumber,
                                    const std::string& iLabel) {
    MatrixLabelReceived(iMatrix, iTarget, iNumber, iLabel);
  };
  // Before the TCP client and the set-request worker: the timers write to the link.
  AddStopStep("timers", [this] {
    fKeepaliveTimer.reset();
    fStreamTimer.reset();
    fInvocationTimer.reset();
  });
}

TEmberPlusConsumerConnection::~TEmberPlusConsumerConnection() = default;

void TEmberPlusConsumerConnection::DoStart() {
  // The base class starts first; the timers created after it use the TCP client and the consumer.
  TBaseBufferedAsyncTCPConnection::DoStart();
  fKeepaliveTimer = std::make_unique<TSimpleTimer>(fKeepaliveIntervalMs, "KeepaliveTimer " + fConnectionID,
                                                   [this] { KeepaliveTick(); });
  // Publishes what the rate limit held back once its time has come, also when a meter falls silent.
  fStreamTimer = std::make_unique<TSimpleTimer>(1000 / MaxStreamUpdatesPerSecond, "StreamTimer " + fConnectionID,
                                                [this] { FlushStreamValues(); });
  // A tenth of the timeout, so a result given up is reported close to its time.
  fInvocationTimer = std::make_unique<TSimpleTimer>(std::clamp<int64_t>(fInvocationTimeoutMs / 10, 10, 1000),
                                                    "InvocationTimer " + fConnectionID, [this] { InvocationTick(); });
}

namespace {
int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

// Records where stream values for this parameter must go. The target holds copies of what decoding
// needs, so StreamEntryReceived does not have to look into the tree.
void TEmberPlusConsumerConnection::StreamParameterReceived(TGlowTreeParameter& iParameter, bool iIsNew) {
  TStreamTarget target;
  target.Path = iParameter.IdentifierPath();
  // With a descriptor the value is packed somewhere in a block of octets; without one the stream
  // entry is the value itself.
  target.Packed = (iParameter.Fields() & GlowFieldFlag_StreamDescriptor) != 0;
  target.Descriptor = iParameter.StreamDescriptor();
  target.Factor = iParameter.GetEffectiveFactor();
  target.Integer = EffectiveGlowType(iParameter) == GlowParameterType_Integer;
  {
    std::lock_guard lock(fStreamLock);
    // The stream identifier may have changed, so the path is removed from all lists before it is
    // added again. Otherwise the old stream would go on feeding it, or one entry would set it
    // twice.
    for (auto& [identifier, targets] : fStreamTargets)
      std::erase_if(targets, [&](const TStreamTarget& t) { return t.Path == target.Path; });
    fStreamTargets[iParameter.StreamIdentifier()].push_back(std::move(target));
  }
  // Once per parameter; later changes of factor or descriptor only alter the routing.
  if (iIsNew) fConsumer->Subscribe(iParameter);
}

// Hands one entry to all parameters sharing its stream identifier. Values for unknown identifiers
// are ignored.
void TEmberPlusConsumerConnection::StreamEntryReceived(const SGlowStreamEntry& iEntry) {
  const int64_t now = SteadyMs();
  std::lock_guard lock(fStreamLock);
  const auto it = fStreamTargets.find(iEntry.StreamIdentifier);
  if (it == fStreamTargets.end()) return;
  for (const auto& target : it->second) {
    double number;
    if (target.Packed) {
      // A packed target can be cut out of octets only; any other type is passed over for this
      // target while the rest are still served.
      if (iEntry.Value.Type != GlowParameterType_Octets) continue;
      if (!DecodeStreamValue(iEntry.Value.Octets, target.Descriptor, number)) {
        LogLimited(llWarning, "stream " + target.Path,
                   Format("Stream %d too short for %s", iEntry.StreamIdentifier, target.Path));
        continue;
      }
    } else if (iEntry.Value.Type == GlowParameterType_Integer) {
      number = static_cast<double>(iEntry.Value.Integer);
    } else if (iEntry.Value.Type == GlowParameterType_Real) {
      number = iEntry.Value.Real;
    } else {
      // Not a number, so no factor applies: passed on with factor 1 and subject to the same rate
      // limit.
      PublishStreamValue(target.Path, GlowValueToParameterValue(TGlowTreeValue::FromGlowValue(iEntry.Value), 1), now);
      continue;
    }
    // Integer parameters carry scaled values: 235 with factor 10 is published as 23.5. Factor 0 is
    // left out to avoid a division by zero.
    if (target.Integer && target.Factor != 1 && target.Factor != 0) number /= target.Factor;
    PublishStreamValue(target.Path, TParameterValue(number), now);
  }
}

// Under fStreamLock.
void TEmberPlusConsumerConnection::PublishStreamValue(const std::string& iPath, TParameterValue iValue,
                                                      int64_t iNowMs) {
  TStreamState& state = fStreamStates[iPath];
  // Zero means nothing has been published yet, so the first value goes out at once.
  if (state.LastPublishedMs != 0 && iNowMs - state.LastPublishedMs < 1000 / MaxStreamUpdatesPerSecond) {
    // A newer value replaces the one held back, so just the latest survives until
    // FlushStreamValues or the next due entry.
    state.Pending = std::move(iValue);
    state.HasPending = true;
    return;
  }
  state.LastPublishedMs = iNowMs;
  // Drops an older held value, which would otherwise follow the newer one and overwrite it.
  state.HasPending = false;
  SetParameterState(iPath, iValue, false);
}

// Runs on the stream timer with the same interval test as PublishStreamValue, so the two together
// stay within the limit for a path.
void TEmberPlusConsumerConnection::FlushStreamValues() {
  const int64_t now = SteadyMs();
  std::lock_guard lock(fStreamLock);
  for (auto& [path, state] : fStreamStates) {
    if (!state.HasPending || now - state.LastPublishedMs < 1000 / MaxStreamUpdatesPerSecond) continue;
    // Counts as a publication, so an entry arriving right after is held back in turn.
    state.LastPublishedMs = now;
    state.HasPending = false;
    SetParameterState(path, state.Pending, false);
  }
}

// A provider that died without closing the link (power lost, cable pulled) is noticed here and
// not only when TCP gives up, which may take many minutes.
void TEmberPlusConsumerConnection::KeepaliveTick() {
  // Nothing to watch while the link is down. The counter starts again in ClientNewConnection.
  if (fTCPClient->GetState() != TTCPConnectionState::csConnected) return;
  if (fUnansweredKeepAlives.load() >= MaxUnansweredKeepAlives) {
    // Reset first, so the next link does not inherit the count and get closed at once.
    fUnansweredKeepAlives = 0;
    LogFmt(llError, "No answer to %d keep-alive requests; reconnecting", MaxUnansweredKeepAlives);
    // Switching the client off and on drops the dead link and lets it connect anew.
    fTCPClient->SetActive(false);
    fTCPClient->SetActive(true);
    return;
  }
  // Counted before sending: ClientReceive resets the counter, and an answer that came before a
  // later increment would be counted as missing.
  ++fUnansweredKeepAlives;
  try {
    fConsumer->SendKeepAliveRequest();
  } catch (const std::exception& e) {
    Log(llError, e.what());
  }
}

void TEmberPlusConsumerConnection::SetMaxTreeElements(size_t iValue) { fConsumer->SetMaxElements(iValue); }

void TEmberPlusConsumerConnection::ClientNewConnection(TBaseSimpleTCPClient& iSender) {
  TBaseBufferedAsyncTCPConnection::ClientNewConnection(iSender);
  // A fresh link starts without debts, and the walk begins from the root because the disconnect
  // emptied the tree.
  fUnansweredKeepAlives = 0;
  try {
    fConsumer->EnumerateRoot();
  } catch (const std::exception& e) {
    Log(llError, e.what());
  }
}

// Forgets all that came from the old link: tree, stream routing, waiting invocations and the map
// that set requests use. The locks are taken one after another and not nested.
void TEmberPlusConsumerConnection::ClientDisconnect(TBaseSimpleTCPClient& iSender) {
  TBaseBufferedAsyncTCPConnection::ClientDisconnect(iSender);
  fConsumer->ClearTree();
  {
    std::lock_guard lock(fStreamLock);
    fStreamTargets.clear();
    fStreamStates.clear();
  }
  size_t unanswered;
  {
    std::lock_guard lock(fInvocationLock);
    // Counted under the lock and logged after it is released. These invocations get no result,
    // since ids on the new link continue with other numbers.
    unanswered = fInvocations.size();
    fInvocations.clear();
  }
  if (unanswered > 0) LogFmt(llWarning, "Link lost with %d function invocations unanswered", unanswered);
  // The map goes with the tree: until the walk finds an element again its requests stay unhandled.
  std::lock_guard lock(fParameterInfoLock);
  fParameterInfo.clear();
  fMatrixLabels.clear();
}

void TEmberPlusConsumerConnection::ClientReceive(TSimpleBufferedAsyncTCPClient& iSender,
                                                 const std::vector<uint8_t>& iData) {
  TBaseBufferedAsyncTCPConnection::ClientReceive(iSender, iData);
  fUnansweredKeepAlives = 0;  // any byte shows the provider is alive
  try {
    // The consumer's events run inside this call. Errors end here, so one bad message is logged
    // and the link stays up.
    fConsumer->DataReceived(iData);
  } catch (const EEmberPlusError& e) {
    // A provider repeats its faults with every answer: one line a second is enough.
    LogLimited(llError, "decode", e.what());
  } catch (const std::exception& e) {
    LogLimited(llError, "receive", e.what());
  }
}

// Without a filter all nodes pass. An entry admits the nodes leading down to it and those below
// it: "Dev/Audio" admits "Dev" and "Dev/Audio/Ch1" but not "Dev/Video".
bool TEmberPlusConsumerConnection::AdmitsNode(const std::string& iIdentifierPath) const {
  if (fConfig.ParameterFilter.empty()) return true;
  for (const auto& entry : fConfig.ParameterFilter)
    if (entry.starts_with(iIdentifierPath) || iIdentifierPath.starts_with(entry)) return true;
  return false;
}

// Called from decoding with the consumer's lock held. Keeps the set-request map and stream routing
// up to date, declares the parameter the first time and publishes its value.
void TEmberPlusConsumerConnection::ParameterReceived(TGlowTreeParameter& iParameter, uint32_t iFields, bool iIsNew) {
  const std::string& path = iParameter.IdentifierPath();
  const EGlowParameterType glowType = EffectiveGlowType(iParameter);
  {
    std::lock_guard lock(fParameterInfoLock);
    auto [it, added] = fParameterInfo.try_emplace(path);
    // Starts afresh for a new element or when the path belonged to another kind, so no matrix or
    // function data is left in the entry.
    if (iIsNew || added || it->second.ParameterType != ecptParameter)
      it->second = TEmberParameterInfo{.Path = iParameter.Path()};
    // Type and factor may arrive after the element itself.
    it->second.GlowType = glowType;
    it->second.Factor = iParameter.GetEffectiveFactor();
  }
  const bool stream = iParameter.IsStream();
  // The routing copies these fields, so it is renewed when one of them arrives and left alone on
  // plain value updates.
  if (stream &&
      (iIsNew || (iFields & (GlowFieldFlag_StreamIdentifier | GlowFieldFlag_StreamDescriptor | GlowFieldFlag_Factor))))
    StreamParameterReceived(iParameter, iIsNew);
  // Flags and value definition are fixed at the first report. Without an access field in it, the
  // parameter is declared read-only.
  if (iIsNew) {
    TParameterFlags flags;
    const bool hasAccess = iFields & GlowFieldFlag_Access;
    // Meters (streams) stay read-only: their values come from the stream, writes make no sense.
    const bool writable = !stream && hasAccess;
    if (writable && iParameter.Access() == GlowAccess_Write)
      flags = {tsCanWrite};
    else if (writable && iParameter.Access() == GlowAccess_ReadWrite)
      flags = {tsCanRead, tsCanWrite};
    else
      flags = {tsCanRead};
    DeclareDynamicParameter(TParameterInfo(path, iParameter.Description(), "",
                                           ValueDefinitionOfGlowParameter(iParameter, glowType), flags));
  }
  // After the declaration, so the state refers to a parameter already known. The factor turns the
  // device's number into the published one.
  if (iFields & GlowFieldFlag_Value)
    SetParameterState(path, GlowValueToParameterValue(iParameter.Value(), iParameter.GetEffectiveFactor()), false);
}

void TEmberPlusConsumerConnection::MatrixReceived(TGlowTreeMatrix& iMatrix, bool iIsNew) {
  // Declared once; later reports of the same matrix need nothing here.
  if (!iIsNew || fConfig.MatrixSupport == msDisabled) return;
  const std::string& path = iMatrix.IdentifierPath();
  {
    std::lock_guard lock(fParameterInfoLock);
    fParameterInfo[path] = TEmberParameterInfo{.ParameterType = ecptMatrix, .Path = iMatrix.Path()};
  }
  // In the simple form the matrix parameter also shows the connections as text. Otherwise it just
  // takes commands, and the state is shown by the target parameters.
  const TParameterFlags flags =
      fConfig.MatrixSupport == msSimple ? TParameterFlags{tsCanRead, tsCanWrite} : TParameterFlags{tsCanWrite};
  DeclareDynamicParameter(
      TParameterInfo(path, iMatrix.Description(), "", TParameterValueDefinition::NewString(), flags));
}

void TEmberPlusConsumerConnection::MatrixConnectionChanged(TGlowTreeMatrix& iMatrix, int32_t iTarget) {
  if (fConfig.MatrixSupport == msSimple) {
    // Builds the whole matrix as one text, such as "1:3,4 2:7" for target 1 fed by 3 and 4 and
    // target 2 by 7. SetMatrix reads the same form.
    std::string text;
    for (int32_t target : iMatrix.GetTargets()) {
      const auto sources = iMatrix.GetSourcesOfTarget(target);
      if (sources.empty()) continue;
      if (!text.empty()) text += ' ';
      text += std::to_string(target) + ":" + JoinNumbers(sources);
    }
    SetParameterState(iMatrix.IdentifierPath(), TParameterValue(text), false);
  } else if (fConfig.MatrixSupport == msExpand) {
    // The expanded form has one parameter per target, named by the matrix path and the target
    // number and created at the target's first connection report.
    const std::string path = Format("%s/%d", iMatrix.IdentifierPath(), iTarget);
    bool added;
    std::string caption;  // the target's label, when the provider names it
    {
      std::lock_guard lock(fParameterInfoLock);
      added = fParameterInfo
                  .try_emplace(
                      path,
                      TEmberParameterInfo{.ParameterType = ecptMatrixTarget, .Path = iMatrix.Path(), .Target = iTarget})
                  .second;
      // The label may have arrived before the target parameter existed. In the opposite case
      // MatrixLabelReceived declares it again with the caption.
      if (added) {
        const auto labels = fMatrixLabels.find(iMatrix.Path());
        if (labels != fMatrixLabels.end()) {
          const auto label = labels->second.Targets.find(iTarget);
          if (label != labels->second.Targets.end()) caption = label->second;
        }
      }
    }
    // Declared after fParameterInfoLock is released, and before the state that follows.
    if (added)
      DeclareDynamicParameter(
          TParameterInfo(path, caption, "", TParameterValueDefinition::NewString(), {tsCanRead, tsCanWrite}));
    // The sources as "3,4", or an empty text when the target has none.
    SetParameterState(path, TParameterValue(JoinNumbers(iMatrix.GetSourcesOfTarget(iTarget))), false);
  }
}

// A target parameter of the Expand form is captioned with the target's label; source labels
// name sources in what is set.
void TEmberPlusConsumerConnection::MatrixLabelReceived(TGlowTreeMatrix& iMatrix, bool iTarget, int32_t iNumber,
                                                       const std::string& iLabel) {
  // Captions and source names are used by the expanded form alone.
  if (fConfig.MatrixSupport != msExpand) return;
  const std::string path = Format("%s/%d", iMatrix.IdentifierPath(), iNumber);
  bool full = false;
  bool redeclare = false;
  {
    std::lock_guard lock(fParameterInfoLock);
    TMatrixLabels& labels = fMatrixLabels[iMatrix.Path()];
    auto& names = iTarget ? labels.Targets : labels.Sources;
    const auto it = names.find(iNumber);
    if (it != names.end()) {
      // A repeated value update with the same text must not cause another declaration.
      if (it->second == iLabel) return;
      it->second = iLabel;
    } else if (labels.Targets.size() + labels.Sources.size() >= MaxMatrixLabels) {
      // The limit counts targets and sources together. Labels already stored can still change when
      // it is reached.
      full = true;
    } else {
      names.emplace(iNumber, iLabel);
    }
    const auto info = fParameterInfo.find(path);
    // Only an already declared target parameter needs a new caption. If it does not exist yet,
    // MatrixConnectionChanged picks up the stored label.
    redeclare = !full && iTarget && info != fParameterInfo.end() && info->second.ParameterType == ecptMatrixTarget;
  }
  if (full)
    LogLimited(
        llWarning, "labels " + iMatrix.IdentifierPath(),
        Format("Matrix %s: more than %d labels, the rest are not used", iMatrix.IdentifierPath(), MaxMatrixLabels));
  if (redeclare)
    DeclareDynamicParameter(
        TParameterInfo(path, iLabel, "", TParameterValueDefinition::NewString(), {tsCanRead, tsCanWrite}));
}

bool TEmberPlusConsumerConnection::SetMatrix(const TEmberParameterInfo& iInfo, const std::string& iText) {
  // Reads pieces separated by spaces, such as "+1:3,4 -2:7 5:1": an optional sign, the target, a
  // colon and the sources. The result becomes one message with a connection per valid piece.
  static const auto kPiece = TRegularExpressionCache::Get(R"(([-\+])?(\d+):(\d+(,\d+)*)?)");
  std::vector<TEmberPlusMatrixConnection> connections;
  size_t start = 0;
  while (start < iText.size()) {
    size_t end = iText.find(' ', start);
    if (end == std::string::npos) end = iText.size();
    const std::string piece = iText.substr(start, end - start);
    start = end + 1;
    // Two spaces in a row give an empty piece, which is no error.
    if (piece.empty()) continue;
    const auto match = kPiece->Match(piece);
    if (!match) continue;
    TEmberPlusMatrixConnection connection;
    std::vector<int32_t> target;
    // Fails for a number beyond 32 bits; that piece is skipped and the others are still sent.
    if (!ParseNumbers(match.Group(2), target) || target.size() != 1) continue;
    // "5:" is accepted with an empty source list, which without a sign leaves target 5 without
    // sources.
    if (match.HasGroup(3) && !ParseNumbers(match.Group(3), connection.Sources)) continue;
    connection.Target = target[0];
    connection.Operation = OperationOfSign(match.Group(1));
    connections.push_back(std::move(connection));
  }
  // Returning false leaves the request unhandled, as nothing was sent.
  if (connections.empty()) return false;
  fConsumer->SendMatrixConnections(iInfo.Path, connections);
  return true;
}

bool TEmberPlusConsumerConnection::SetMatrixTarget(const std::string& iParameter, const TEmberParameterInfo& iInfo,
                                                   const std::string& iText) {
  // The target is fixed by the parameter, so the text holds an optional sign and source numbers.
  // Blank text matches too and gives an absolute connection without sources. Whatever does not fit
  // is tried as labels.
  static const auto kText = TRegularExpressionCache::Get(R"(^\s*([-\+])?(\d+(,\d+)*)?\s*$)", {reoAnchored});
  TEmberPlusMatrixConnection connection;
  connection.Target = iInfo.Target;
  if (const auto match = kText->Match(iText)) {
    if (match.HasGroup(2) && !ParseNumbers(match.Group(2), connection.Sources)) return false;
    connection.Operation = OperationOfSign(match.Group(1));
  } else if (!SourcesByLabel(iParameter, iInfo, iText, connection)) {
    return false;
  }
  fConsumer->SendMatrixConnections(iInfo.Path, {connection});
  return true;
}

namespace {
// Returns a view into the given text, so that text must outlive the result. Nothing but blanks
// gives an empty view.
std::string_view Trimmed(std::string_view iText) {
  const size_t first = iText.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return iText.substr(first, iText.find_last_not_of(" \t") - first + 1);
}
}  // namespace

// "+Cam 2" or "Cam 1, 7": sources named by their labels (or numbers), with the same signs as the
// numeric form. Under fParameterInfoLock. A matrix without labels takes numbers only.
bool TEmberPlusConsumerConnection::SourcesByLabel(const std::string& iParameter, const TEmberParameterInfo& iInfo,
                                                  const std::string& iText, TEmberPlusMatrixConnection& ioConnection) {
  const auto labels = fMatrixLabels.find(iInfo.Path);
  if (labels == fMatrixLabels.end() || labels->second.Sources.empty()) return false;
  std::string_view text = Trimmed(iText);
  // The sign applies to the whole list, not to the first name alone.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    ioConnection.Operation = OperationOfSign(std::string(1, text[0]));
    text.remove_prefix(1);
  }
  for (;;) {
    const size_t comma = text.find(',');
    // When no comma is left, comma is npos and substr takes the rest.
    const std::string_view name = Trimmed(text.substr(0, comma));
    int32_t number = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
    // A name counts as a number only if its whole text was consumed, so "7" is source 7 while "7b"
    // is looked up as a label. A number takes precedence over a label.
    bool found = !name.empty() && error == std::errc() && end == name.data() + name.size();
    for (auto it = labels->second.Sources.begin(); !found && it != labels->second.Sources.end(); ++it)
      if (it->second == name) {
        number = it->first;
        found = true;
      }
    if (!found) {
      // One unknown name refuses the entire list; sending the rest would connect something the
      // user did not ask for.
      LogFmt(llError, "Matrix target %s: no source is labelled \"%s\"", iParameter, std::string(name));
      return false;
    }
    ioConnection.Sources.push_back(number);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Functions

namespace {
// "(real a, real b) -> (real sum)": what a user needs to write the arguments.
std::string Signature(const TGlowTreeFunction& iFunction) {
  // Type and optional name per item, so unnamed items show their type alone.
  auto list = [](const std::vector<SGlowTupleItemDescription>& iItems) {
    std::string text;
    for (const auto& item : iItems) {
      if (!text.empty()) text += ", ";
      text += GlowTypeName(item.Type);
      if (!item.Name.empty()) text += " " + item.Name;
    }
    return "(" + text + ")";
  };
  // Unknown arguments give an empty text, which differs from the "()" of a function known to take
  // none.
  if (!iFunction.HasArguments()) return "";
  return list(iFunction.Arguments()) + " -> " + list(iFunction.Result());
}
}  // namespace

void TEmberPlusConsumerConnection::FunctionReceived(TGlowTreeFunction& iFunction, bool iIsNew) {
  const std::string& path = iFunction.IdentifierPath();
  // Rebuilt at each report, so argument types that arrive later are used from then on. Prepared
  // before the lock, which then covers just the assignment.
  TEmberParameterInfo info{
      .ParameterType = ecptFunction, .Path = iFunction.Path(), .HasArgumentTypes = iFunction.HasArguments()};
  for (const auto& argument : iFunction.Arguments()) info.ArgumentTypes.push_back(argument.Type);
  {
    std::lock_guard lock(fParameterInfoLock);
    fParameterInfo[path] = std::move(info);
  }
  // Text in both directions: arguments are written as JSON, and the result appears as the
  // parameter's state.
  if (iIsNew)
    DeclareDynamicParameter(TParameterInfo(path, iFunction.Description(), Signature(iFunction),
                                           TParameterValueDefinition::NewString(), {tsCanRead, tsCanWrite}));
}

// Under fParameterInfoLock (from DoSetParameter).
bool TEmberPlusConsumerConnection::InvokeFunction(const std::string& iParameter, const TEmberParameterInfo& iInfo,
                                                  const std::string& iText) {
  std::vector<SGlowValue> arguments;
  std::string error;
  // The types are checked when the provider described them; otherwise the null pointer leaves the
  // choice to the JSON text. A refused text is logged and no id is used up.
  if (!JsonTextToGlowTuple(iText, iInfo.HasArgumentTypes ? &iInfo.ArgumentTypes : nullptr, arguments, error)) {
    LogFmt(llError, "Function %s not invoked: %s", iParameter, error);
    return false;
  }
  int32_t id;
  std::optional<TInvocation> givenUp;
  {
    std::lock_guard lock(fInvocationLock);
    id = fNextInvocationId;
    // Wraps from the largest value to 1, so ids stay positive and the addition cannot overflow.
    fNextInvocationId = id == std::numeric_limits<int32_t>::max() ? 1 : id + 1;
    if (fInvocations.size() >= MaxWaitingInvocations) {
      // When full, the oldest makes way for the new one. Should its result still come, it will
      // match nothing and be logged as such.
      givenUp = std::move(fInvocations.front());
      fInvocations.pop_front();
    }
    // Entered before sending, so a quick answer finds it.
    fInvocations.push_back(TInvocation{id, iParameter, SteadyMs()});
  }
  // Logged outside fInvocationLock, like the other messages about invocations.
  if (givenUp)
    LogLimited(llWarning, "invocation given up",
               Format("Function %s: invocation %d given up, %d invocations waiting", givenUp->Parameter, givenUp->Id,
                      MaxWaitingInvocations));
  // Sent after fInvocationLock is released, since the result handler needs that lock to find the
  // entry.
  fConsumer->InvokeFunction(iInfo.Path, id, arguments);
  return true;
}

void TEmberPlusConsumerConnection::InvocationResultReceived(const SGlowInvocationResult& iResult) {
  std::optional<TInvocation> invocation;
  {
    std::lock_guard lock(fInvocationLock);
    // Searched by id, as results need not come in the order of the calls.
    const auto it = std::find_if(fInvocations.begin(), fInvocations.end(),
                                 [&](const TInvocation& i) { return i.Id == iResult.InvocationId; });
    if (it != fInvocations.end()) {
      // Moved out and erased in one locked step, so a result and the timeout cannot both claim the
      // invocation.
      invocation = std::move(*it);
      fInvocations.erase(it);
    }
  }
  if (!invocation) {
    LogLimited(llWarning, "invocation result",
               Format("Result of invocation %d matches no waiting invocation", iResult.InvocationId));
    return;
  }
  const std::string text = GlowTupleToJsonText(iResult.Result);
  // Success publishes the result as the function parameter's state. A failure is only logged, and
  // the previous state stays.
  if (iResult.Success)
    SetParameterState(invocation->Parameter, TParameterValue(text), false);
  else
    LogLimited(llWarning, "failed " + invocation->Parameter,
               Format("Function %s failed (invocation %d): %s", invocation->Parameter, invocation->Id, text));
}

// Collects the expired invocations under the lock and logs them after releasing it, so logging
// does not hold up a result or a new call.
void TEmberPlusConsumerConnection::InvocationTick() {
  const int64_t now = SteadyMs();
  std::vector<TInvocation> expired;
  {
    std::lock_guard lock(fInvocationLock);
    // Sent in order, so the oldest come first.
    while (!fInvocations.empty() && now - fInvocations.front().SentMs >= fInvocationTimeoutMs) {
      expired.push_back(std::move(fInvocations.front()));
      fInvocations.pop_front();
    }
  }
  for (const auto& invocation : expired)
    LogLimited(llWarning, "no result " + invocation.Parameter,
               Format("Function %s: no result for invocation %d within %d ms", invocation.Parameter, invocation.Id,
                      fInvocationTimeoutMs));
}

void TEmberPlusConsumerConnection::DoSetParameter(TSetParameterInfo& ioInfo) {
  // Held while sending (the write only queues), so nothing is sent along a cleared map.
  std::lock_guard lock(fParameterInfoLock);
  // A parameter missing from the map leaves Handled as it is; that is the case until the walk has
  // found it on the current link.
  const auto it = fParameterInfo.find(ioInfo.Parameter);
  if (it == fParameterInfo.end()) return;
  // The reference stays valid because the lock is held to the end of the call, which covers the
  // methods called below.
  const TEmberParameterInfo& info = it->second;
  switch (info.ParameterType) {
    case ecptParameter: {
      TGlowTreeValue value;
      // Type and factor come from the latest report, so the value is converted back to the scale
      // the device uses.
      switch (ParameterValueToGlowValueOfType(ioInfo.Value, info.GlowType, info.Factor, value)) {
        case gvcConverted: break;
        case gvcNotWritable: return;
        case gvcNotANumber:
          // Sending 0 instead would make 0 the device's state.
          LogLimited(llWarning, "not a number",
                     Format("Set %s to \"%s\" refused: not a number", ioInfo.Parameter, ioInfo.Value.StringValue));
          return;
      }
      fConsumer->SendParameterValue(info.Path, value);
      // Means the value was handed over for sending, not that the provider took it. The state
      // changes when the provider reports the new value.
      ioInfo.Handled = true;
      return;
    }
    // These three return false when the text could not be used and nothing was sent.
    case ecptMatrix: ioInfo.Handled = SetMatrix(info, ioInfo.Value.ToString()); return;
    case ecptMatrixTarget: ioInfo.Handled = SetMatrixTarget(ioInfo.Parameter, info, ioInfo.Value.ToString()); return;
    case ecptFunction: ioInfo.Handled = InvokeFunction(ioInfo.Parameter, info, ioInfo.Value.ToString()); return;
  }
}

// Registers the connection type during static initialisation, before main can look it up; the
// variable exists just to run the call.
static const bool sRegistered = TConnectionTypeRegistry::RegisterConnectionType(
    TConnectionTypeInfo::Create<TEmberPlusConsumerConnection, TEmberPlusConsumerConnectionConfigData>());

}  // namespace quintor
