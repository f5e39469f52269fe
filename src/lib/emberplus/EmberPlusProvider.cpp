#include "lib/emberplus/EmberPlusProvider.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "Classes/GatewayStatus.h"
#include "Classes/ParameterCache.h"
#include "Classes/TCPServer.h"
#include "Classes/Utils.h"
#include "lib/emberplus/EmberPlusValueMapping.h"
#include "lib/emberplus/GlowOutput.h"
#include "lib/emberplus/S101.h"

namespace quintor {

namespace {

const std::string kConnectionsNode = "Connections";
const std::string kConnectionsPrefix = kConnectionsNode + "/";

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// GetDirectory's mask counts fields the standard's way; consumers mostly send none, 0 or -1, and
// all three mean every field.
uint32_t FieldsOfDirFieldMask(const SGlowCommand& iCommand) {
  if (!iCommand.HasDirFieldMask) return GlowFieldFlag_All;
  switch (iCommand.DirFieldMask) {
    case 1: return GlowFieldFlag_Identifier;
    case 2: return GlowFieldFlag_Description;
    case 3: return GlowFieldFlag_Identifier | GlowFieldFlag_IsRoot;  // the tree's structure
    case 4: return GlowFieldFlag_Value;
    case 5: return 0;  // connections: nothing of nodes and parameters
    default: return GlowFieldFlag_All;
  }
}

// Whether a written value is the one served already, by number where both are numbers (a consumer
// may write 5 to a REAL that holds 5.0). A trigger never is: every write fires it.
bool IsServedValue(const TGlowTreeParameter& iParameter, const TGlowTreeValue& iValue) {
  if (!(iParameter.Fields() & GlowFieldFlag_Value) || iParameter.ParameterType() == GlowParameterType_Trigger)
    return false;
  const TGlowTreeValue& served = iParameter.Value();
  auto number = [](const TGlowTreeValue& iOf, double& oValue) {
    switch (iOf.ParameterType) {
      case GlowParameterType_Integer: oValue = static_cast<double>(iOf.IntegerValue); return true;
      case GlowParameterType_Enum: oValue = static_cast<double>(iOf.EnumValue); return true;
      case GlowParameterType_Real: oValue = iOf.RealValue; return true;
      default: return false;
    }
  };
  double a, b;
  if (number(served, a) && number(iValue, b)) return a == b;
  return served == iValue;
}

EGlowAccess AccessOfFlags(const TParameterFlags& iFlags) {
  if (iFlags.Contains(tsCanWrite)) return iFlags.Contains(tsCanRead) ? GlowAccess_ReadWrite : GlowAccess_Write;
  return GlowAccess_Read;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TEmberPlusProviderClient

TEmberPlusProviderClient::TEmberPlusProviderClient(TEmberPlusProvider& iProvider, TEmberPlusClientHandle iHandle,
                                                   std::function<void()> iOutputReady)
    : fProvider(iProvider), fHandle(iHandle), fOutputReady(std::move(iOutputReady)), fLastPacketReceived(NowMs()) {
  fGlowReader.OnCommand = [this](const SGlowCommand& iCommand, TGlowPath iPath) { CommandReceived(iCommand, iPath); };
  fGlowReader.OnParameter = [this](const SGlowParameter& iParameter, uint32_t iFields, TGlowPath iPath) {
    ParameterReceived(iParameter, iFields, iPath);
  };
  fGlowReader.OnOtherPackage = [this](std::span<const uint8_t> iPackage) { OtherPackageReceived(iPackage); };
}

TEmberPlusProviderClient::~TEmberPlusProviderClient() { fProvider.fWaitingCount -= fOutput.size(); }

void TEmberPlusProviderClient::DataReceived(std::span<const uint8_t> iData) {
  if (iData.empty()) return;
  fLastPacketReceived = NowMs();
  fKeepaliveSent = false;
  fTimeoutSent = false;
  {
    std::lock_guard lock(fOutputLock);
    CheckBacklog();
  }
  fGlowReader.ReadBytes(iData);
}

void TEmberPlusProviderClient::NoDataReceived() {
  {
    std::lock_guard lock(fOutputLock);
    CheckBacklog();
  }
  const int64_t elapsed = NowMs() - fLastPacketReceived;
  if (!fTimeoutSent && elapsed > fProvider.fReadTimeoutMs) {
    fTimeoutSent = true;
    if (fProvider.OnClientTimeout) fProvider.OnClientTimeout(fHandle);
    return;
  }
  if (!fKeepaliveSent && elapsed >= fProvider.fKeepaliveIntervalMs) {
    fKeepaliveSent = true;
    QueueBytes(S101EncodeKeepAliveRequest());
  }
}

bool TEmberPlusProviderClient::IsParameterSubscribed(const TGlowTreeParameter* iParameter) const {
  return fSubscribedParameters.contains(iParameter);
}

bool TEmberPlusProviderClient::HasSeen(const TGlowTreeElement* iElement) const {
  if (fListedNodes.contains(iElement->Parent())) return true;
  auto* parameter = dynamic_cast<const TGlowTreeParameter*>(iElement);
  return parameter != nullptr && fSubscribedParameters.contains(parameter);
}

void TEmberPlusProviderClient::Subscribe(const TGlowTreeElement& iElement, bool iSubscribe) {
  auto change = [&](const TGlowTreeElement* iChild) {
    auto* parameter = dynamic_cast<const TGlowTreeParameter*>(iChild);
    if (parameter == nullptr) return;
    if (iSubscribe)
      fSubscribedParameters.insert(parameter);
    else
      fSubscribedParameters.erase(parameter);
  };
  if (auto* node = dynamic_cast<const TGlowTreeNode*>(&iElement)) {
    for (const auto& [number, child] : node->Children()) change(child.get());
  } else {
    change(&iElement);
  }
}

void TEmberPlusProviderClient::CommandReceived(const SGlowCommand& iCommand, TGlowPath iPath) {
  const uint8_t slot = fGlowReader.Slot();
  if (iCommand.Number == kGlowCommandInvoke) {
    // We declare no functions; a consumer that invokes one anyway gets a failure, not silence.
    TGlowOutput output(slot);
    QueueBytes(output.InvocationResultPackage(iCommand.HasInvocationId ? iCommand.InvocationId : -1, false));
    return;
  }
  TGlowTreeElement* element;
  if (!fProvider.fTree->TryFindElementByPath(iPath, element)) return;
  // In the order asked: a directory subscribes what it lists when it is built, and an
  // unsubscribe sent after it must come after that.
  TPending entry{.Element = element};
  switch (iCommand.Number) {
    case kGlowCommandSubscribe: entry.Kind = TPending::pkSubscribe; break;
    case kGlowCommandUnsubscribe: entry.Kind = TPending::pkUnsubscribe; break;
    case kGlowCommandGetDirectory: {
      const uint32_t fields = FieldsOfDirFieldMask(iCommand);
      // The same question while its answer has not begun gets that answer: a consumer that
      // asks again and again costs one answer per read, not one per request.
      if (!fPendingDirectories.emplace(element, fields, slot).second) {
        ++fProvider.fCoalescedCount;
        return;
      }
      entry = {.Kind = TPending::pkDirectory, .Element = element, .Fields = fields, .Slot = slot};
      break;
    }
    default: return;
  }
  bool wake;
  {
    std::lock_guard lock(fOutputLock);
    if (fDropped) return;
    wake = Queue(std::move(entry));
  }
  if (wake) WakeWriter();
}

void TEmberPlusProviderClient::ParameterReceived(const SGlowParameter& iParameter, uint32_t iFields, TGlowPath iPath) {
  if (!(iFields & GlowFieldFlag_Value)) return;
  const uint8_t slot = fGlowReader.Slot();
  TGlowTreeElement* element;
  if (!fProvider.fTree->TryFindElementByPath(iPath, element)) return;
  auto* parameter = dynamic_cast<TGlowTreeParameter*>(element);
  if (parameter == nullptr) return;
  // The served value stays: it changes when the system reports the parameter's new state.
  const TGlowTreeValue value = TGlowTreeValue::FromGlowValue(iParameter.Value);
  const bool carriedOut = fProvider.OnParameterValueReceived && fProvider.OnParameterValueReceived(*parameter, value);
  if (carriedOut && !IsServedValue(*parameter, value)) {
    // Consumers read an answer holding the current value as "write refused": the device's own
    // new state is the answer, and the subscription brings it.
    fSubscribedParameters.insert(parameter);
    return;
  }
  // Refused, or nothing to change: the current value says so at once.
  QueueElement(parameter, GlowFieldFlag_Value, slot);
}

void TEmberPlusProviderClient::OtherPackageReceived(std::span<const uint8_t> iPackage) {
  if (IsKeepAliveRequest(iPackage)) QueueBytes(S101EncodeKeepAliveResponse(iPackage[0]), true);
}

bool TEmberPlusProviderClient::Queue(TPending iEntry) {
  const bool wasEmpty = fOutput.empty() && !fAnswering;
  fOutput.push_back(std::move(iEntry));
  ++fProvider.fWaitingCount;
  CheckBacklog();
  return wasEmpty;
}

// Only from empty to waiting: a writer that is busy finds the new entries on its next take.
void TEmberPlusProviderClient::WakeWriter() {
  if (fOutputReady) fOutputReady();
}

void TEmberPlusProviderClient::WakeIfHeld() {
  if (!fWakeHeld) return;
  fWakeHeld = false;
  WakeWriter();
}

void TEmberPlusProviderClient::QueueValue(const TGlowTreeElement* iElement,
                                          std::shared_ptr<const std::vector<uint8_t>> iMessage, bool iHoldWake) {
  bool wake;
  {
    std::lock_guard lock(fOutputLock);
    if (fDropped) return;
    auto [waiting, isNew] = fWaitingValues.try_emplace(iElement, nullptr);
    if (!isNew) {
      // Still waiting: the newest value goes in its place.
      waiting->second->Message = std::move(iMessage);
      ++fProvider.fCoalescedCount;
      return;
    }
    wake = Queue({.Kind = TPending::pkValue, .Element = iElement, .Message = std::move(iMessage)});
    waiting->second = &fOutput.back();
  }
  if (!wake) return;
  if (iHoldWake)
    fWakeHeld = true;
  else
    WakeWriter();
}

void TEmberPlusProviderClient::QueueElement(const TGlowTreeElement* iElement, uint32_t iFields, uint8_t iSlot) {
  bool wake;
  {
    std::lock_guard lock(fOutputLock);
    if (fDropped) return;
    auto [marked, isNew] = fMarkedFields.try_emplace({iElement, iSlot}, iFields);
    if (!isNew) {
      // Still waiting: it goes out with the newest state when taken.
      marked->second |= iFields;
      ++fProvider.fCoalescedCount;
      return;
    }
    wake = Queue({.Kind = TPending::pkElement, .Element = iElement, .Slot = iSlot});
  }
  if (wake) WakeWriter();
}

void TEmberPlusProviderClient::QueueBytes(std::vector<uint8_t> iBytes, bool iCollapse) {
  bool wake;
  {
    std::lock_guard lock(fOutputLock);
    if (fDropped || iBytes.empty()) return;
    if (iCollapse && !fOutput.empty() && fOutput.back().Kind == TPending::pkBytes && fOutput.back().Data == iBytes) {
      ++fProvider.fCoalescedCount;
      return;
    }
    fWaitingBytes += iBytes.size();
    if (fWaitingBytes > fProvider.fMaxWaitingBytes) {
      fDropped = true;
      if (fProvider.OnClientBehind) fProvider.OnClientBehind(fHandle, fOutput.size(), -1);
      return;
    }
    wake = Queue({.Kind = TPending::pkBytes, .Data = std::move(iBytes)});
  }
  if (wake) WakeWriter();
}

void TEmberPlusProviderClient::CheckBacklog() {
  if (fDropped) return;
  if (fOutput.size() <= fProvider.fMaxWaitingEntries) {
    fOverBoundSince = -1;
    return;
  }
  const int64_t now = NowMs();
  if (fOverBoundSince < 0) fOverBoundSince = now;
  if (now - fOverBoundSince < fProvider.fMaxLagMs) return;
  fDropped = true;
  if (fProvider.OnClientBehind) fProvider.OnClientBehind(fHandle, fOutput.size(), now - fOverBoundSince);
}

void TEmberPlusProviderClient::Forget() {
  std::lock_guard lock(fOutputLock);
  fForgotten = true;
}

void TEmberPlusProviderClient::PopFront() {
  fOutput.pop_front();
  --fProvider.fWaitingCount;
}

void TEmberPlusProviderClient::Send(const std::vector<const TGlowTreeElement*>& iElements, uint32_t iFields,
                                    uint8_t iSlot, std::vector<uint8_t>& ioBytes) {
  TGlowOutput output(iSlot);
  output.BeginPackage();
  for (const auto* element : iElements)
    if (element->Path().size() <= kGlowMaxPathLength) element->WriteGlowOutput(output, iFields);
  const std::vector<uint8_t> frames = output.FinishPackage();
  ioBytes.insert(ioBytes.end(), frames.begin(), frames.end());
}

// Value changes and ready bytes are most of the traffic: the writer takes them under the output
// lock alone, as many as fit in one write, and the provider's lock only for the rest.
bool TEmberPlusProviderClient::TakeOutput(size_t iBudget, std::vector<uint8_t>& ioBytes, bool& oMore) {
  for (;;) {
    {
      std::lock_guard lock(fOutputLock);
      if (fForgotten) return false;
      if (TakeReady(iBudget, ioBytes)) {
        oMore = !fOutput.empty();
        return true;
      }
    }
    std::lock_guard tree(fProvider.fLock);
    std::lock_guard lock(fOutputLock);
    if (fForgotten) return false;
    TakeFromTree(iBudget, ioBytes);
    if (fAnswering || ioBytes.size() >= iBudget) {
      // A slice of a large answer was built, or the write is full: the others get the locks first.
      oMore = fAnswering || !fOutput.empty();
      return true;
    }
  }
}

bool TEmberPlusProviderClient::TakeReady(size_t iBudget, std::vector<uint8_t>& ioBytes) {
  if (fAnswering) return false;
  bool ready = true;
  while (ioBytes.size() < iBudget && !fOutput.empty()) {
    TPending& entry = fOutput.front();
    if (entry.Kind == TPending::pkValue) {
      ioBytes.insert(ioBytes.end(), entry.Message->begin(), entry.Message->end());
      fWaitingValues.erase(entry.Element);
    } else if (entry.Kind == TPending::pkBytes) {
      fWaitingBytes -= entry.Data.size();
      ioBytes.insert(ioBytes.end(), entry.Data.begin(), entry.Data.end());
    } else {
      ready = false;
      break;
    }
    PopFront();
  }
  if (fOutput.size() <= fProvider.fMaxWaitingEntries) fOverBoundSince = -1;
  return ready;
}

void TEmberPlusProviderClient::TakeFromTree(size_t iBudget, std::vector<uint8_t>& ioBytes) {
  while (ioBytes.size() < iBudget) {
    if (fAnswer) {
      if (!ContinueAnswer(iBudget, ioBytes)) return;  // a slice at a time
      continue;
    }
    if (fOutput.empty()) break;
    if (fOutput.front().Kind == TPending::pkValue || fOutput.front().Kind == TPending::pkBytes) break;
    TPending entry = std::move(fOutput.front());
    PopFront();
    switch (entry.Kind) {
      case TPending::pkElement: {
        auto marked = fMarkedFields.find({entry.Element, entry.Slot});
        const uint32_t fields = marked->second;
        fMarkedFields.erase(marked);
        std::vector<const TGlowTreeElement*> elements = {entry.Element};
        // The online changes of a subtree go in one message, as they were caused together.
        while (fields == GlowFieldFlag_IsOnline && !fOutput.empty() && elements.size() < 1000) {
          const TPending& next = fOutput.front();
          if (next.Kind != TPending::pkElement || next.Slot != entry.Slot) break;
          auto nextMarked = fMarkedFields.find({next.Element, next.Slot});
          if (nextMarked->second != fields) break;
          elements.push_back(next.Element);
          fMarkedFields.erase(nextMarked);
          PopFront();
        }
        Send(elements, fields, entry.Slot, ioBytes);
        break;
      }
      case TPending::pkDirectory:
        fPendingDirectories.erase({entry.Element, entry.Fields, entry.Slot});
        StartAnswer(entry, ioBytes);
        break;
      case TPending::pkSubscribe: Subscribe(*entry.Element, true); break;
      case TPending::pkUnsubscribe: Subscribe(*entry.Element, false); break;
      case TPending::pkBytes:
      case TPending::pkValue: break;  // taken above
    }
  }
  if (fOutput.size() <= fProvider.fMaxWaitingEntries) fOverBoundSince = -1;
}

void TEmberPlusProviderClient::StartAnswer(const TPending& iRequest, std::vector<uint8_t>& ioBytes) {
  auto* node = dynamic_cast<const TGlowTreeNode*>(iRequest.Element);
  if (node == nullptr) {
    // A parameter asked for directly is listed alone, and subscribed.
    Subscribe(*iRequest.Element, true);
    Send({iRequest.Element}, iRequest.Fields, iRequest.Slot, ioBytes);
    return;
  }
  if (node->Children().empty()) {
    // An empty node answers with itself (path only); the root, which has no qualified form, with
    // an empty collection. Either way the consumer learns that there is nothing below.
    Send(node->Path().empty() ? std::vector<const TGlowTreeElement*>{} : std::vector<const TGlowTreeElement*>{node}, 0,
         iRequest.Slot, ioBytes);
    return;
  }
  fListedNodes.insert(node);
  fAnswer = std::make_unique<TAnswer>();
  fAnswer->Node = node;
  fAnswer->Fields = iRequest.Fields;
  fAnswer->Slot = iRequest.Slot;
  fAnswer->Output = TGlowOutput(iRequest.Slot);
  fAnswer->Output.BeginPackage();
  fAnswer->NextNumber = std::numeric_limits<int32_t>::min();
  fAnswering = true;
}

// All children go in one message, as consumers take a directory as complete when its first
// element arrives; it is built a slice at a time, and children added meanwhile join it. Each
// child is subscribed as its value is written, so a later change reaches the consumer after it.
bool TEmberPlusProviderClient::ContinueAnswer(size_t iBudget, std::vector<uint8_t>& ioBytes) {
  TAnswer& answer = *fAnswer;
  const auto& children = answer.Node->Children();
  const size_t sliceEnd = answer.Output.Message().size() + iBudget;
  auto it = children.lower_bound(static_cast<int32_t>(answer.NextNumber));
  if (answer.NextNumber > std::numeric_limits<int32_t>::max()) it = children.end();
  for (; it != children.end() && answer.Output.Message().size() < sliceEnd; ++it) {
    answer.NextNumber = int64_t{it->first} + 1;
    const TGlowTreeElement* child = it->second.get();
    if (!fProvider.IsServable(child)) continue;
    if (auto* parameter = dynamic_cast<const TGlowTreeParameter*>(child)) fSubscribedParameters.insert(parameter);
    child->WriteGlowOutput(answer.Output, answer.Fields);
    ++answer.Written;
  }
  if (it != children.end()) return false;
  if (answer.Written == 0) {
    // Nothing below it can be addressed: answered like an empty node, so the consumer does not wait.
    Send({answer.Node}, 0, answer.Slot, ioBytes);
  } else {
    const std::vector<uint8_t> frames = answer.Output.FinishPackage();
    ioBytes.insert(ioBytes.end(), frames.begin(), frames.end());
  }
  fAnswer.reset();
  fAnswering = false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// TEmberPlusProvider

TEmberPlusProvider::TEmberPlusProvider() = default;

TEmberPlusProvider::~TEmberPlusProvider() {
  std::lock_guard lock(fLock);
  fClients.clear();
}

void TEmberPlusProvider::AddClient(TEmberPlusClientHandle iHandle, std::function<void()> iOutputReady) {
  std::lock_guard lock(fLock);
  fClients[iHandle] = std::make_shared<TEmberPlusProviderClient>(*this, iHandle, std::move(iOutputReady));
}

void TEmberPlusProvider::RemoveClient(TEmberPlusClientHandle iHandle) {
  std::lock_guard lock(fLock);
  auto it = fClients.find(iHandle);
  if (it == fClients.end()) return;
  it->second->Forget();
  fClients.erase(it);
}

TEmberPlusProviderClient& TEmberPlusProvider::GetClient(TEmberPlusClientHandle iHandle) {
  auto it = fClients.find(iHandle);
  if (it == fClients.end()) throw Exception("Invalid client handle");
  return *it->second;
}

void TEmberPlusProvider::ClientDataReceived(TEmberPlusClientHandle iHandle, std::span<const uint8_t> iData) {
  std::lock_guard lock(fLock);
  GetClient(iHandle).DataReceived(iData);
}

void TEmberPlusProvider::ClientNoDataReceived(TEmberPlusClientHandle iHandle) {
  std::lock_guard lock(fLock);
  GetClient(iHandle).NoDataReceived();
}

size_t TEmberPlusProvider::GetClientCount() {
  std::lock_guard lock(fLock);
  return fClients.size();
}

size_t TEmberPlusProvider::GetSubscriptionCount(TEmberPlusClientHandle iHandle) {
  std::lock_guard lock(fLock);
  return GetClient(iHandle).GetSubscriptionCount();
}

std::shared_ptr<TEmberPlusProviderClient> TEmberPlusProvider::ClientOfWriter(TEmberPlusClientHandle iHandle) {
  std::lock_guard lock(fLock);
  auto it = fClients.find(iHandle);
  return it == fClients.end() ? nullptr : it->second;
}

void TEmberPlusProvider::SetBacklogLimit(size_t iEntries, int64_t iMs, size_t iBytes) {
  std::lock_guard lock(fLock);
  fMaxWaitingEntries = iEntries;
  fMaxLagMs = iMs;
  fMaxWaitingBytes = iBytes;
}

bool TEmberPlusProvider::IsServable(const TGlowTreeElement* iElement) {
  if (iElement->Path().size() <= kGlowMaxPathLength) return true;
  if (fServeLimitReported) return false;
  fServeLimitReported = true;
  if (OnServeLimit)
    OnServeLimit(Format("Elements deeper than %d levels are not served (first: %s)",
                        static_cast<int>(kGlowMaxPathLength), iElement->IdentifierPath()));
  return false;
}

TGlowTreeParameter* TEmberPlusProvider::DeclareParameter(const std::string& iIdentifierPath,
                                                         const std::string& iDescription, EGlowAccess iAccess) {
  TGlowTreeParameter* parameter = fTree->FindOrCreateParameter(iIdentifierPath);
  if (!iDescription.empty()) parameter->SetDescription(iDescription);
  parameter->SetAccess(iAccess);
  return parameter;
}

void TEmberPlusProvider::DeclareParameterWithType(const std::string& iIdentifierPath, const std::string& iDescription,
                                                  EGlowParameterType iType, EGlowAccess iAccess) {
  std::lock_guard lock(fLock);
  TGlowTreeParameter* parameter = DeclareParameter(iIdentifierPath, iDescription, iAccess);
  // Declared again (a device walked after a reconnect): a value already served keeps its type.
  if (!(parameter->Fields() & GlowFieldFlag_Value)) parameter->SetParameterType(iType);
}

void TEmberPlusProvider::DeclareParameterWithValue(const std::string& iIdentifierPath, const std::string& iDescription,
                                                   const TGlowTreeValue& iValue, EGlowAccess iAccess) {
  std::lock_guard lock(fLock);
  DeclareParameter(iIdentifierPath, iDescription, iAccess)->SetValue(iValue);
}

void TEmberPlusProvider::SetParameterForm(const std::string& iIdentifierPath, const TGlowServedForm& iForm) {
  std::lock_guard lock(fLock);
  TGlowTreeElement* element;
  if (!fTree->TryFindElementByIdentifierPath(iIdentifierPath, element)) return;
  auto* parameter = dynamic_cast<TGlowTreeParameter*>(element);
  if (parameter == nullptr) return;
  if (iForm.Minimum.Type != GlowParameterType_None) parameter->SetMinimum(iForm.Minimum);
  if (iForm.Maximum.Type != GlowParameterType_None) parameter->SetMaximum(iForm.Maximum);
  if (!iForm.Enumeration.empty()) parameter->SetEnumeration(iForm.Enumeration);
}

void TEmberPlusProvider::SetParameterValue(const std::string& iIdentifierPath, const TGlowTreeValue& iValue,
                                           bool iAutoCreate, EGlowAccess iAccessWhenCreated,
                                           const std::string& iDescriptionWhenCreated) {
  std::lock_guard lock(fLock);
  TGlowTreeParameter*& parameter = fParametersByPath[iIdentifierPath];
  if (parameter == nullptr) {
    TGlowTreeElement* element;
    if (fTree->TryFindElementByIdentifierPath(iIdentifierPath, element)) {
      parameter = dynamic_cast<TGlowTreeParameter*>(element);
    } else if (iAutoCreate) {
      parameter = DeclareParameter(iIdentifierPath, iDescriptionWhenCreated, iAccessWhenCreated);
    } else {
      fParametersByPath.erase(iIdentifierPath);
      throw Exception(Format("Unknown parameter: %s", iIdentifierPath));
    }
    if (parameter == nullptr) {
      fParametersByPath.erase(iIdentifierPath);
      throw Exception(Format("Not a parameter: %s", iIdentifierPath));
    }
  }
  parameter->SetValue(iValue);
  std::shared_ptr<const std::vector<uint8_t>> message;
  for (const auto& [handle, client] : fClients) {
    if (!client->IsParameterSubscribed(parameter)) continue;
    if (!message) {
      // Once for every client, however many there are.
      TGlowOutput output(0);
      output.BeginPackage();
      parameter->WriteGlowOutput(output, GlowFieldFlag_Value);
      message = std::make_shared<const std::vector<uint8_t>>(output.FinishPackage());
    }
    client->QueueValue(parameter, message, fHoldWakes);
  }
  if (fHoldWakes && message) fWakesHeld = true;
}

void TEmberPlusProvider::HoldWriterWakes(bool iHold) {
  {
    std::lock_guard lock(fLock);
    fHoldWakes = iHold;
  }
  if (!iHold) WakeHeldWriters();
}

void TEmberPlusProvider::WakeHeldWriters() {
  if (!fWakesHeld.exchange(false)) return;
  std::lock_guard lock(fLock);
  for (const auto& [handle, client] : fClients) client->WakeIfHeld();
}

void TEmberPlusProvider::SetSubtreeOnline(const std::string& iIdentifierPath, bool iOnline) {
  std::lock_guard lock(fLock);
  TGlowTreeElement* top;
  if (!fTree->TryFindElementByIdentifierPath(iIdentifierPath, top)) return;
  std::vector<const TGlowTreeElement*> changed;
  std::vector<TGlowTreeElement*> pending = {top};
  while (!pending.empty()) {
    TGlowTreeElement* element = pending.back();
    pending.pop_back();
    if (element->IsOnline() != iOnline) {
      element->SetIsOnline(iOnline);
      changed.push_back(element);
    }
    if (auto* node = dynamic_cast<TGlowTreeNode*>(element))
      for (const auto& [number, child] : node->Children()) pending.push_back(child.get());
  }
  if (changed.empty()) return;
  for (const auto& [handle, client] : fClients)
    for (const auto* element : changed)
      if (client->HasSeen(element)) client->QueueElement(element, GlowFieldFlag_IsOnline, 0);
}

void TEmberPlusProvider::SetKeepaliveIntervalMs(int64_t iValue) {
  std::lock_guard lock(fLock);
  fKeepaliveIntervalMs = iValue;
}

void TEmberPlusProvider::SetReadTimeoutMs(int64_t iValue) {
  std::lock_guard lock(fLock);
  fReadTimeoutMs = iValue;
}

int64_t TEmberPlusProvider::GetKeepaliveIntervalMs() {
  std::lock_guard lock(fLock);
  return fKeepaliveIntervalMs;
}

int64_t TEmberPlusProvider::GetReadTimeoutMs() {
  std::lock_guard lock(fLock);
  return fReadTimeoutMs;
}

// ---------------------------------------------------------------------------------------------
// TEmberPlusProviderServer: the shared TCP server gives each consumer a reader that feeds the
// provider; the session adds a writer that takes the consumer's output from the provider a
// slice at a time and writes it with the provider unlocked, so a consumer that reads slowly,
// or asks for large answers again and again, holds up nobody but itself.

class TEmberPlusProviderServer {
 public:
  struct TEvents {
    // Accept thread, before the consumer's reader runs; iOutputReady wakes its writer. Released
    // follows when the consumer goes (also when its threads could not be started).
    std::function<void(TEmberPlusClientHandle, std::function<void()> iOutputReady)> Opened;
    std::function<void(TEmberPlusClientHandle)> Released;
    std::function<void(TEmberPlusClientHandle, const std::string& iAddress)> Connected;
    std::function<void(TEmberPlusClientHandle, std::span<const uint8_t>)> Data;
    std::function<void(TEmberPlusClientHandle)> Idle;
    // Writer thread, once: the record it takes its output from (TEmberPlusProvider::ClientOfWriter).
    std::function<std::shared_ptr<TEmberPlusProviderClient>(TEmberPlusClientHandle)> ClientOfWriter;
    // Writer thread: the consumer's socket took no byte for the write time-out.
    std::function<void(TEmberPlusClientHandle, const std::string& iAddress)> Stalled;
    std::function<void(TEmberPlusClientHandle, const std::string& iAddress)> Disconnected;
    std::function<void(TLogLevel, const std::string&)> Log;
    std::function<void(TLogLevel, const std::string& iKey, const std::string&)> LogLimited;
  };

  static constexpr size_t DefaultMaxClients = 64;
  // One address (a viewer, a control system) never takes every place.
  static constexpr size_t DefaultMaxClientsPerAddress = 16;
  // What the writer takes at a time: large answers are built in slices of this size.
  static constexpr size_t SliceBytes = 32 * 1024;

  TEmberPlusProviderServer(std::string iName, TEvents iEvents) : fEvents(std::move(iEvents)) {
    TTCPServerOptions options;
    options.ThreadPrefix = "Ember";
    options.MaxClients = DefaultMaxClients;
    options.MaxClientsPerAddress = DefaultMaxClientsPerAddress;
    options.WriterThread = false;  // the session's own writer drains the provider
    TTCPServer::TEvents events;
    events.NewSession = [this](TTCPServerClient& iClient) {
      return std::make_unique<TSession>(*this, iClient.GetHandle(), iClient.GetAddress());
    };
    events.Connected = [this](TTCPServerClient& iClient) {
      fEvents.Connected(iClient.GetHandle(), iClient.GetAddress());
    };
    events.SessionFailed = [this](const TTCPServerClient& iClient, const std::string& iError) {
      fEvents.Log(llError, Format("Ember+ consumer %s: %s", iClient.GetAddress(), iError));
    };
    events.Refused = [this](const TTCPServerRefusal& iRefusal) {
      switch (iRefusal.Kind) {
        case TTCPServerRefusal::AcceptFailed:
          return fEvents.LogLimited(llError, "Ember+ accept", Format("Ember+ server: %s", iRefusal.Detail));
        case TTCPServerRefusal::Full:
          if (iRefusal.AddressFull)
            return fEvents.LogLimited(
                llWarning, "Ember+ refused " + iRefusal.Address,
                Format("Ember+ connection from %s refused: %d clients connected from that address", iRefusal.Address,
                       iRefusal.MaxClients));
          return fEvents.LogLimited(
              llWarning, "Ember+ refused",
              Format("Ember+ connection from %s refused: %d clients connected", iRefusal.Address, iRefusal.MaxClients));
        case TTCPServerRefusal::NoThread:
          return fEvents.LogLimited(llError, "Ember+ thread",
                                    Format("Ember+ connection from %s refused: %s", iRefusal.Address, iRefusal.Detail));
      }
    };
    fServer = std::make_unique<TTCPServer>(std::move(iName), std::move(options), std::move(events));
  }
  ~TEmberPlusProviderServer() { Stop(); }

  // Before Start.
  void SetIdlePollMs(int iValue) { fServer->SetIdlePollMs(iValue); }
  void SetWriteTimeoutMs(int64_t iValue) { fWriteTimeoutMs = iValue; }

  void Start(const std::string& iBindIP, int iPort) { fServer->Start(iPort, iBindIP); }
  void Stop() { fServer->Stop(); }
  int GetPort() const { return fServer->GetPort(); }
  size_t GetClientCount() { return fServer->GetClientCount(); }
  void Close(TEmberPlusClientHandle iHandle) { fServer->Disconnect(iHandle); }
  std::string GetAddress(TEmberPlusClientHandle iHandle) { return fServer->GetAddress(iHandle); }

 private:
  // Threads: constructed and destroyed by the server; Run on the consumer's reader thread, which
  // starts and joins the writer "EmberWrite <address>".
  class TSession : public TTCPServerSession {
   public:
    TSession(TEmberPlusProviderServer& iServer, TEmberPlusClientHandle iHandle, const std::string& iAddress)
        : fServer(iServer),
          fHandle(iHandle),
          fWriter(std::make_unique<TSimpleThread>(true, "EmberWrite " + iAddress, [this] { WriteLoop(); })),
          fWriterThread(fWriter.get()) {
      fServer.fEvents.Opened(fHandle, [writer = fWriterThread] { writer->SignalEvent(); });
    }
    // Also when Run never ran (its threads could not be started).
    ~TSession() override { fServer.fEvents.Released(fHandle); }

    void Run(TTCPServerClient& iClient) override {
      fClient = &iClient;
      iClient.GetSocket().SetWriteTimeout(static_cast<int>(fServer.fWriteTimeoutMs));
      fWriter->Start();
      // However the read side ends: a writer blocked on a consumer that does not read is freed
      // by the shutdown; the provider forgets the consumer, so nothing wakes the writer any
      // more; then it is joined.
      struct TStopWriter {
        TSession& Session;
        ~TStopWriter() {
          Session.fClient->GetSocket().Shutdown();
          Session.fServer.fEvents.Released(Session.fHandle);
          Session.fWriter->Terminate();
          Session.fWriter.reset();
        }
      } stop{*this};
      TTCPServerSession::Run(iClient);
    }
    void Data(TTCPServerClient&, std::string_view iBytes) override {
      fServer.fEvents.Data(fHandle, std::span(reinterpret_cast<const uint8_t*>(iBytes.data()), iBytes.size()));
    }
    void Idle(TTCPServerClient&) override { fServer.fEvents.Idle(fHandle); }
    void Ended(TTCPServerClient& iClient) override { fServer.fEvents.Disconnected(fHandle, iClient.GetAddress()); }

   private:
    void WriteLoop() {
      TSimpleThread& thread = *fWriterThread;
      const std::shared_ptr<TEmberPlusProviderClient> client = fServer.fEvents.ClientOfWriter(fHandle);
      if (!client) return;
      std::vector<uint8_t> bytes;
      while (!thread.Terminated()) {
        bytes.clear();
        bool more = false;
        // Everything that waits, up to a slice: one write for many changes.
        if (!client->TakeOutput(SliceBytes, bytes, more)) return;
        if (bytes.empty()) {
          // A slice of a large answer was built: the others get the lock before the next one.
          if (more)
            std::this_thread::yield();
          else
            thread.WaitForEvent(1000);
          continue;
        }
        try {
          fClient->GetSocket().Write(bytes.data(), bytes.size());
        } catch (const ESocketError& e) {
          if (std::string_view(e.what()) == "Write timed out") fServer.fEvents.Stalled(fHandle, fClient->GetAddress());
          fClient->GetSocket().Shutdown();  // the reader notices and ends the consumer
          return;
        }
      }
    }

    TEmberPlusProviderServer& fServer;
    TEmberPlusClientHandle fHandle;
    TTCPServerClient* fClient = nullptr;
    std::unique_ptr<TSimpleThread> fWriter;
    // Fixed before the writer starts; the writer uses this, as reset() clears fWriter before it
    // joins.
    TSimpleThread* fWriterThread;
  };

  TEvents fEvents;
  int64_t fWriteTimeoutMs = TEmberPlusProvider::DefaultMaxLagMs;
  std::unique_ptr<TTCPServer> fServer;  // last: stopped before the events die
};

// ---------------------------------------------------------------------------------------------
// TEmberPlusProviderConnectionConfigData

const TConnectionClassAttributes& TEmberPlusProviderConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{.Parent = &TBaseConnectionConfigData::Attributes(),
                                                      .ID = "EmberPlusProvider",
                                                      .Category = "Ember+",
                                                      .Description = "Ember+ Provider"};
  return sAttributes;
}

const TConnectionConfigFields& TEmberPlusProviderConnectionConfigData::ConfigFields() {
  using F = TConnectionConfigField<TEmberPlusProviderConnectionConfigData>;
  using Self = TEmberPlusProviderConnectionConfigData;
  constexpr int kMaxSeconds = std::numeric_limits<int>::max();
  // Seconds of silence: zero or less would poll a client without pause or drop it at once.
  static const TConnectionConfigFields sFields = TBaseConnectionConfigData::ConfigFields().With({
      F::Port("Port", &Self::Port, 9000, 0).KeepMemberWhenMissing(),
      F::String("BindIP", &Self::BindIP).KeepMemberWhenMissing(),
      F::Integer("KeepaliveInterval", &Self::KeepaliveInterval, 10, 1, kMaxSeconds, true).KeepMemberWhenMissing(),
      F::Integer("ReadTimeout", &Self::ReadTimeout, 20, 1, kMaxSeconds, true).KeepMemberWhenMissing(),
      F::StringList("ParameterFilter", &Self::ParameterFilter),
  });
  return sFields;
}

// ---------------------------------------------------------------------------------------------
// TEmberPlusProviderConnection

TEmberPlusProviderConnection::TEmberPlusProviderConnection(const TConnectionContext& iContext,
                                                           TBaseConnectionConfigData& iConfigData)
    : TTypedConnection(iContext, iConfigData), fConfig(TypedConfigData()) {
  for (const auto& pattern : fConfig.ParameterFilter) {
    if (pattern.empty()) continue;
    try {
      fFilters.push_back(TRegularExpressionCache::Get(pattern, {reoNotEmpty}));
    } catch (const std::exception& e) {
      throw EConnectionError(Format("Invalid parameter filter \"%s\": %s", pattern, e.what()));
    }
  }

  fProvider = std::make_unique<TEmberPlusProvider>();
  fProvider->SetKeepaliveIntervalMs(int64_t{fConfig.KeepaliveInterval} * 1000);
  fProvider->SetReadTimeoutMs(int64_t{fConfig.ReadTimeout} * 1000);
  fProvider->OnClientTimeout = [this](TEmberPlusClientHandle iHandle) {
    LogFmt(llError, "Read timeout from %s", fServer->GetAddress(iHandle));
    fServer->Close(iHandle);
  };
  fProvider->OnParameterValueReceived = [this](const TGlowTreeParameter& iParameter, const TGlowTreeValue& iValue) {
    return HandleParameterValueReceived(iParameter, iValue);
  };
  fProvider->OnClientBehind = [this](TEmberPlusClientHandle iHandle, size_t iWaiting, int64_t iMs) {
    if (iMs < 0)
      LogFmt(llWarning, "Ember+ consumer %s does not read; disconnected", fServer->GetAddress(iHandle));
    else
      LogFmt(llWarning, "Ember+ consumer %s fell behind by %d updates for %d s; disconnected",
             fServer->GetAddress(iHandle), iWaiting, static_cast<int>(iMs / 1000));
    fServer->Close(iHandle);
  };
  fProvider->OnServeLimit = [this](const std::string& iText) { Log(llWarning, iText); };
  TEmberPlusProviderServer::TEvents events;
  events.Opened = [this](TEmberPlusClientHandle iHandle, std::function<void()> iOutputReady) {
    fProvider->AddClient(iHandle, std::move(iOutputReady));
  };
  events.Released = [this](TEmberPlusClientHandle iHandle) { fProvider->RemoveClient(iHandle); };
  events.Connected = [this](TEmberPlusClientHandle, const std::string& iAddress) {
    LogFmt(llInfo, "Connect from %s", iAddress);
  };
  events.Data = [this](TEmberPlusClientHandle iHandle, std::span<const uint8_t> iData) {
    try {
      fProvider->ClientDataReceived(iHandle, iData);
    } catch (const EEmberPlusError& e) {
      // What could be read was served; the link stays for the consumer's next request.
      LogLimited(llError, "decode " + fServer->GetAddress(iHandle),
                 Format("Ember+ consumer %s: %s", fServer->GetAddress(iHandle), e.what()));
    }
  };
  events.Idle = [this](TEmberPlusClientHandle iHandle) { fProvider->ClientNoDataReceived(iHandle); };
  events.ClientOfWriter = [this](TEmberPlusClientHandle iHandle) { return fProvider->ClientOfWriter(iHandle); };
  events.Stalled = [this](TEmberPlusClientHandle, const std::string& iAddress) {
    LogFmt(llWarning, "Ember+ consumer %s has read nothing for %d s; disconnected", iAddress,
           static_cast<int>(fMaxLagMs / 1000));
  };
  events.Disconnected = [this](TEmberPlusClientHandle iHandle, const std::string& iAddress) {
    LogFmt(llInfo, "Disconnect from %s", iAddress);
    fProvider->RemoveClient(iHandle);
  };
  events.Log = [this](TLogLevel iLevel, const std::string& iText) { Log(iLevel, iText); };
  events.LogLimited = [this](TLogLevel iLevel, const std::string& iKey, const std::string& iText) {
    LogLimited(iLevel, iKey, iText);
  };
  fServer = std::make_unique<TEmberPlusProviderServer>(fConnectionID, std::move(events));
  fProvider->HoldWriterWakes(true);
  BuildTree();
  fMessageReceiver->SubscribeData<TParameterStateChangeMessage>(
      [this](TSimpleMQReceiver& iReceiver, const TParameterStateChangeMessage& iMessage) {
        HandleParameterStateChange(iMessage);
        WakeWritersAfterRun(iReceiver);
      });
  fMessageReceiver->SubscribeData<TDeclareParameterMessage>(
      [this](TSimpleMQReceiver& iReceiver, const TDeclareParameterMessage& iMessage) {
        HandleDeclareParameter(iMessage);
        WakeWritersAfterRun(iReceiver);
      });
  fMessageReceiver->SubscribeData<TConnectionSubStateMessage>(
      [this](TSimpleMQReceiver& iReceiver, const TConnectionSubStateMessage& iMessage) {
        SetConnectionOnline(iMessage.Connection, iMessage.State == cssConnected);
        WakeWritersAfterRun(iReceiver);
      });
  // Stopped, not destroyed: client threads send through fServer until they are joined.
  AddStopStep("Ember+ server", [this] { fServer->Stop(); });
  AddGauge("quintor_emberplus_clients", [this] { return static_cast<double>(GetClientCount()); });
  AddGauge("quintor_emberplus_waiting", [this] { return static_cast<double>(fProvider->GetWaitingCount()); });
  AddGauge("quintor_emberplus_coalesced", [this] { return static_cast<double>(fProvider->GetCoalescedCount()); });
}

TEmberPlusProviderConnection::~TEmberPlusProviderConnection() = default;

void TEmberPlusProviderConnection::SetTiming(int64_t iKeepaliveIntervalMs, int64_t iReadTimeoutMs, int iIdlePollMs) {
  fProvider->SetKeepaliveIntervalMs(iKeepaliveIntervalMs);
  fProvider->SetReadTimeoutMs(iReadTimeoutMs);
  fServer->SetIdlePollMs(iIdlePollMs);
}

void TEmberPlusProviderConnection::SetBacklogLimit(size_t iEntries, int64_t iMaxLagMs, size_t iBytes) {
  fMaxLagMs = iMaxLagMs;
  fProvider->SetBacklogLimit(iEntries, iMaxLagMs, iBytes);
  fServer->SetWriteTimeoutMs(iMaxLagMs);
}

void TEmberPlusProviderConnection::DoStart() {
  CheckPort(fConfig.Port, 0);  // 0: the system picks a free port
  TBaseConnection::DoStart();
  try {
    fServer->Start(fConfig.BindIP, fConfig.Port);
  } catch (const std::exception& e) {
    throw EConnectionError(e.what());
  }
}

int TEmberPlusProviderConnection::GetListeningPort() const { return fServer->GetPort(); }

size_t TEmberPlusProviderConnection::GetClientCount() { return fServer->GetClientCount(); }

bool TEmberPlusProviderConnection::IsServed(const std::string& iFullPath) const {
  if (fFilters.empty()) return true;
  for (const auto& filter : fFilters) {
    try {
      if (filter->IsMatch(iFullPath)) return true;
    } catch (const std::exception&) {
      // The matcher gave up on this path (a match limit): that filter does not admit it.
    }
  }
  return false;
}

void TEmberPlusProviderConnection::SetConnectionOnline(const std::string& iConnection, bool iOnline) {
  {
    TLockGuard lock(fOfflineLock);
    if (iOnline)
      fOfflineConnections.erase(iConnection);
    else
      fOfflineConnections.insert(iConnection);
  }
  fProvider->SetSubtreeOnline(kConnectionsPrefix + iConnection, iOnline);
}

// Elements created below a connection whose link is down are offline too.
void TEmberPlusProviderConnection::KeepOfflineIfDown(const std::string& iConnection) {
  {
    TLockGuard lock(fOfflineLock);
    if (!fOfflineConnections.contains(iConnection)) return;
  }
  fProvider->SetSubtreeOnline(kConnectionsPrefix + iConnection, false);
}

void TEmberPlusProviderConnection::BuildTree() {
  if (!fContext.ParameterCache) return;
  for (const auto& connection : fContext.ParameterCache->GetConnections()) {
    // A running connection whose link is down; any other reports its link when it has one.
    TConnectionStatus status;
    if (fContext.Status && fContext.Status->TryGetConnection(connection, status) && status.State == csRunning &&
        status.SubState != cssConnected) {
      TLockGuard lock(fOfflineLock);
      fOfflineConnections.insert(connection);
    }
    for (const auto& item : fContext.ParameterCache->GetParameterCache(connection)) {
      const std::string fullPath = connection + "/" + item.Info.ID;
      if (!IsServed(fullPath)) continue;
      const EGlowAccess access = AccessOfFlags(item.Info.Flags);
      const TGlowServedForm form = GlowServedFormOf(item.Info.ValueDefinition);
      try {
        if (item.State.ValueKnown)
          fProvider->DeclareParameterWithValue(kConnectionsPrefix + fullPath, item.Info.Caption,
                                               GlowValueOfForm(item.State.CurrentValue, form), access);
        else
          fProvider->DeclareParameterWithType(kConnectionsPrefix + fullPath, item.Info.Caption, form.Type, access);
        fProvider->SetParameterForm(kConnectionsPrefix + fullPath, form);
      } catch (const std::exception& e) {
        // One path that clashes with another (a parameter below a parameter) is left out.
        LogFmt(llError, "Cannot serve %s: %s", fullPath, e.what());
      }
    }
    KeepOfflineIfDown(connection);
  }
}

// Parameters declared while we run (the walk of a consumed device) are served from their
// declaration with type, caption and access, so a trigger is there before it first fires.
void TEmberPlusProviderConnection::HandleDeclareParameter(const TDeclareParameterMessage& iMessage) {
  const std::string fullPath = iMessage.Connection + "/" + iMessage.Info.ID;
  // The declaration itself is the newest word on the parameter (the cache may not have stored it yet).
  auto served = fServedParameters.find(fullPath);
  if (served != fServedParameters.end()) {
    served->second.Declared = true;
    served->second.Access = AccessOfFlags(iMessage.Info.Flags);
    served->second.Description = iMessage.Info.Caption;
    served->second.Form = GlowServedFormOf(iMessage.Info.ValueDefinition);
    served->second.LookedUpMs = NowMs();
  }
  if (!IsServed(fullPath)) return;
  try {
    const TGlowServedForm form = GlowServedFormOf(iMessage.Info.ValueDefinition);
    fProvider->DeclareParameterWithType(kConnectionsPrefix + fullPath, iMessage.Info.Caption, form.Type,
                                        AccessOfFlags(iMessage.Info.Flags));
    fProvider->SetParameterForm(kConnectionsPrefix + fullPath, form);
    KeepOfflineIfDown(iMessage.Connection);
  } catch (const std::exception& e) {
    LogFmt(llDebug, "Cannot serve %s: %s", fullPath, e.what());
  }
}

void TEmberPlusProviderConnection::HandleParameterStateChange(const TParameterStateChangeMessage& iMessage) {
  std::string fullPath = iMessage.Connection + "/" + iMessage.Parameter;
  const int64_t now = NowMs();
  auto [found, isNew] = fServedParameters.try_emplace(fullPath);
  TServedParameter& served = found->second;
  if (isNew) {
    served.Served = IsServed(fullPath);
    served.IdentifierPath = kConnectionsPrefix + fullPath;
  }
  if (!served.Served) return;
  if (isNew || now - served.LookedUpMs >= kDeclarationRecheckMs) {
    // A parameter the cache declared joins with its caption and access; an undeclared one as
    // read-only without description.
    served.LookedUpMs = now;
    served.Access = GlowAccess_Read;
    served.Description.clear();
    served.Declared = false;
    TParameterInfo info;
    if (fContext.ParameterCache &&
        fContext.ParameterCache->TryGetParameterInfo(iMessage.Connection, iMessage.Parameter, info)) {
      served.Declared = true;
      served.Access = AccessOfFlags(info.Flags);
      served.Description = info.Caption;
      served.Form = GlowServedFormOf(info.ValueDefinition);
    }
  }
  // As declared: a trigger reported as true stays a trigger, an index reported as a float an index.
  const TGlowTreeValue value = served.Declared ? GlowValueOfForm(iMessage.State.CurrentValue, served.Form)
                                               : ParameterValueToGlowValue(iMessage.State.CurrentValue);
  try {
    fProvider->SetParameterValue(served.IdentifierPath, value, true, served.Access, served.Description);
    KeepOfflineIfDown(iMessage.Connection);
  } catch (const std::exception& e) {
    LogFmt(llDebug, "Cannot serve %s: %s", fullPath, e.what());
  }
}

// A writer woken for every change costs the receiver a wake-up and the writer a sleep and a
// write per change; woken after a run of changes, it writes them all at once. A run ends when no
// message waits behind this one (the count includes the one being handled), and at the latest
// after kChangesPerWake, so a steady stream is not held up either.
void TEmberPlusProviderConnection::WakeWritersAfterRun(TSimpleMQReceiver& iReceiver) {
  constexpr int kChangesPerWake = 32;
  if (++fChangesSinceWake<kChangesPerWake&& static_cast<TSimpleMQThreadReceiver&>(iReceiver).GetQueueCount()> 1) return;
  fChangesSinceWake = 0;
  fProvider->WakeHeldWriters();
}

bool TEmberPlusProviderConnection::HandleParameterValueReceived(const TGlowTreeParameter& iParameter,
                                                                const TGlowTreeValue& iValue) {
  const std::string& path = iParameter.IdentifierPath();
  if (!path.starts_with(kConnectionsPrefix)) return false;
  if (iParameter.Access() != GlowAccess_Write && iParameter.Access() != GlowAccess_ReadWrite) {
    // A consumer sets the rate of these: one line a second, with the count held back.
    LogLimited(llDebug, "read-only write",
               Format("Write to read-only parameter %s refused", path.substr(kConnectionsPrefix.size())));
    return false;
  }
  std::string connection, parameter;
  if (!SplitParameterPath(path.substr(kConnectionsPrefix.size()), connection, parameter) || connection.empty())
    return false;
  // A trigger fires once for any write: consumers send NULL, a BOOLEAN or an INTEGER alike.
  const bool trigger = iParameter.ParameterType() == GlowParameterType_Trigger;
  PublishData(TSetParameterValueMessage(
      connection, parameter,
      trigger ? TParameterValue(true) : GlowValueToParameterValue(iValue, iParameter.GetEffectiveFactor()), ""));
  return true;
}

static const bool sRegistered = TConnectionTypeRegistry::RegisterConnectionType(
    TConnectionTypeInfo::Create<TEmberPlusProviderConnection, TEmberPlusProviderConnectionConfigData>());

}  // namespace quintor
