#include "Classes/BaseParameterConnection.h"

#include "Classes/DeviceWriteFence.h"
#include "Classes/ParameterCache.h"

namespace quintor {

// --- TBaseParameterConnectionConfigData ---

const TConnectionClassAttributes& TBaseParameterConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{.Parent = &TBaseConnectionConfigData::Attributes()};
  return sAttributes;
}

const TConnectionConfigFields& TBaseParameterConnectionConfigData::ConfigFields() {
  using F = TConnectionConfigField<TBaseParameterConnectionConfigData>;
  static const TConnectionConfigFields sFields = TBaseConnectionConfigData::ConfigFields().With({
      F::Object("MQTT", {F::Boolean("Enabled", &TBaseParameterConnectionConfigData::MQTTEnabled, false).MissingAs(true),
                         F::String("ClientID", &TBaseParameterConnectionConfigData::MQTTClientID),
                         F::String("TopicPrefix", &TBaseParameterConnectionConfigData::MQTTTopicPrefix)}),
  });
  return sFields;
}

void TBaseParameterConnectionConfigData::DoEnumerateParameters(const TAddParameter&) const {}

std::vector<TParameterInfo> TBaseParameterConnectionConfigData::GetParameterList() const {
  std::vector<TParameterInfo> list;
  DoEnumerateParameters([&](const TParameterInfo& iInfo) { list.push_back(iInfo); });
  return list;
}

IPersistentArray TBaseParameterConnectionConfigData::EnumerateParameters() const {
  auto array = NewPersistentArray();
  for (const auto& info : GetParameterList()) array->Add(info.Save());
  return array;
}

// --- TSetParameterInfo ---

TSetParameterInfo::TSetParameterInfo(std::string iParameter, TParameterValue iValue)
    : Parameter(std::move(iParameter)), Value(iValue), EchoValue(std::move(iValue)) {}

TSetParameterInfo TSetParameterInfo::CreateFromMessage(const TSetParameterValueMessage& iMessage) {
  TSetParameterInfo info(iMessage.Parameter, iMessage.Value);
  info.SourceConnection = iMessage.SourceConnection;
  info.SourceParameter = iMessage.SourceParameter;
  info.SourceValue = iMessage.SourceValue;
  info.Description = iMessage.Description;
  return info;
}

bool TSetParameterInfo::Matches(const std::string& iPattern, TRegularExpressionMatch& oMatch) const {
  oMatch = TRegularExpressionCache::Get(iPattern, {reoAnchored})->Match(Parameter);
  return oMatch.Matched;
}

bool TSetParameterInfo::Matches(const std::string& iPattern) const {
  return TRegularExpressionCache::Get(iPattern, {reoAnchored})->IsMatch(Parameter);
}

std::string TSetParameterInfo::ReplaceValues(const std::string& iString) const {
  auto replaceAll = [](std::string iText, const std::string& iFrom, const std::string& iTo) {
    size_t pos = 0;
    while ((pos = iText.find(iFrom, pos)) != std::string::npos) {
      iText.replace(pos, iFrom.size(), iTo);
      pos += iTo.size();
    }
    return iText;
  };
  std::string text = replaceAll(iString, "$PARAMETER", Parameter);
  text = replaceAll(text, "$VALUE", Value.ToString());
  text = replaceAll(text, "$SOURCECONNECTION", SourceConnection);
  text = replaceAll(text, "$SOURCEPARAMETER", SourceParameter);
  text = replaceAll(text, "$SOURCEVALUE", SourceValue.ToString());
  return replaceAll(text, "$DESCRIPTION", Description);
}

int64_t NextParameterUpdateSeq() {
  static std::atomic<int64_t> sCounter{0};
  return sCounter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// --- TBaseParameterConnection ---

std::string TBaseParameterConnection::ComputeMQTTPrefix(const std::string& iSettingsPrefix,
                                                        const std::string& iTopicPrefix, const std::string& iClientID,
                                                        const std::string& iConnectionID) {
  std::string prefix = iSettingsPrefix;
  if (!prefix.empty()) prefix += "/";
  prefix += !iTopicPrefix.empty() ? iTopicPrefix : !iClientID.empty() ? iClientID : iConnectionID;
  size_t first = prefix.find_first_not_of("/ ");
  if (first == std::string::npos) return {};
  size_t last = prefix.find_last_not_of("/ ");
  return prefix.substr(first, last - first + 1);
}

TBaseParameterConnection::TBaseParameterConnection(const TConnectionContext& iContext,
                                                   TBaseConnectionConfigData& iConfigData)
    : TBaseConnection(iContext, iConfigData),
      fParameterConnectionConfigData(&ConfigDataAs<TBaseParameterConnectionConfigData>(iConfigData)) {
  for (auto& info : fParameterConnectionConfigData->GetParameterList()) fStaticParameters.insert(std::move(info.ID));
  if (fContext.Status) fCounters = fContext.Status->CountersFor(fConnectionID);
  AddStopStep("parameter workers", [this] { StopParameterThreads(); });
  if (!fParameterConnectionConfigData->MQTTEnabled) return;

  const auto& settings = fContext.MQTTSettings;
  fMQTTEnabled = true;
  fMQTTPrefix = ComputeMQTTPrefix(settings.Prefix, fParameterConnectionConfigData->MQTTTopicPrefix,
                                  fParameterConnectionConfigData->MQTTClientID, fConnectionID);
  fMQTTClientID = !fParameterConnectionConfigData->MQTTClientID.empty() ? fParameterConnectionConfigData->MQTTClientID
                                                                        : fConnectionID;
  TMQTTClientSettings client;
  client.Host = settings.Host;
  client.Port = settings.Port;
  client.UseTLS = settings.UseTLS;
  client.User = settings.User;
  client.Password = settings.Password;
  client.ClientID = fMQTTClientID;
  fMQTTBridgeClient = std::make_unique<TMQTTClient>(
      client, [this](TMQTTClientStatus iStatus, bool iConnected) { OnMQTTStatus(iStatus, iConnected); },
      [this](const std::string& iTopic, const std::string& iPayload) { OnMQTTMessage(iTopic, iPayload); });
  // The connect loop sends what waited while the client was full.
  fMQTTBridgeClient->SetDrainedHandler([this] {
    if (fMQTTConnectWakeup) fMQTTConnectWakeup->SignalEvent();
  });
  AddGauge("quintor_mqtt_bridge_waiting", [this] { return static_cast<double>(GetMQTTWaitingCount()); });
}

TBaseParameterConnection::~TBaseParameterConnection() {
  // A derived constructor that raised skips the stop phase, and the base's destructor, which
  // removes the gauges then, comes only after our members are gone: the bridge gauge reads them.
  if (fContext.Status) fContext.Status->RemoveGauges(static_cast<const TBaseConnection*>(this));
  // Without the stop phase (a start that failed half-way), the bus must still let go of us.
  if (!fSetRequestReceiver.IsEmpty()) fContext.MessageBus->RemoveReceiver(fSetRequestReceiver);
  CloseTakeOverGate();
  fMQTTBridgeClient.reset();
}

void TBaseParameterConnection::StopParameterThreads() {
  // The connect thread disconnects the bridge when it ends; the client's own thread is stopped
  // here too, in case the loop never ran. After that no bridge event comes, so the set queue,
  // which the bridge feeds, can go.
  fMQTTConnectThread.reset();
  if (fMQTTBridgeClient) fMQTTBridgeClient->Disconnect();
  fMQTTConnectWakeup = nullptr;
  // Waits for a hand-out in progress: no set request comes after this.
  if (!fSetRequestReceiver.IsEmpty()) {
    fContext.MessageBus->RemoveReceiver(fSetRequestReceiver);
    fSetRequestReceiver = NullGUID;
  }
  // Waits for a thread that carries out our set requests right now.
  CloseTakeOverGate();
  fSetParameterQueue.reset();
}

void TBaseParameterConnection::CloseTakeOverGate() {
  if (!fTakeOverGate) return;
  std::lock_guard lock(fTakeOverGate->Lock);
  fTakeOverGate->Run = nullptr;
}

void TBaseParameterConnection::DoAfterStart() {
  TBaseConnection::DoAfterStart();
  fSetParameterQueue = std::make_unique<TAsyncQueue<TSetParameterInfo>>(true, "UpdateQueue " + fConnectionID);
  fSetParameterQueue->SetOnProcessItem(
      [this](TAsyncQueue<TSetParameterInfo>&, const TSetParameterInfo& iItem, bool&) { ProcessSetParameter(iItem); });
  fSetParameterQueue->SetOnTurnEnd([this](TAsyncQueue<TSetParameterInfo>&) {
    try {
      DoAfterSetRequests();
    } catch (const std::exception& e) {
      LogFmt(llWarning, "Error sending set requests: %s", e.what());
    }
  });
  fSetParameterQueue->Start();
  if (SetRequestsRunAnywhere()) {
    fTakeOverGate = std::make_shared<TQueueTakeOverGate>();
    fTakeOverGate->Run = [queue = fSetParameterQueue.get()] { queue->ProcessHereOrWake(); };
  }
  // Taken straight from the bus's hand-out onto the queue (which only enqueues): a trip through
  // the connection's receiver thread would cost a thread hop on the way to the device.
  using TSetPayload = TSimpleMQPayload<TSetParameterValueMessage>;
  auto& bus = *fContext.MessageBus;
  bus.AddReceiver(fSetRequestReceiver, [this](TSimpleMQBus&, const ISimpleMQMessage& iMessage) {
    const auto* payload = dynamic_cast<const TSetPayload*>(iMessage->GetPayload());
    if (payload && payload->Data().Connection == fConnectionID)
      EnqueueSetRequest(TSetParameterInfo::CreateFromMessage(payload->Data()),
                        fTakeOverGate && TQueueTakeOver::Active());
  });
  bus.SetReceiverPayloads(fSetRequestReceiver, false, {std::type_index(typeid(TSetPayload))});
  if (fMQTTEnabled) {
    // A broken broker setting costs the bridge, never the connection's own work.
    const auto& settings = fContext.MQTTSettings;
    if (settings.Host.empty()) {
      Log(llError, "MQTT bridge not started: No host configured");
      return;
    }
    if (settings.Port < 1 || settings.Port > 65535) {
      LogFmt(llError, "MQTT bridge not started: Invalid port: %d", settings.Port);
      return;
    }
    fMQTTBridgeClient->SetLimits(fLimits.MaxBridgePendingBytes, fLimits.MaxBridgePendingPublications);
    fMQTTConnectThread =
        std::make_unique<TSimpleThread>(true, "MQTTConnectThread " + fConfigData->ID, [this] { MQTTConnectLoop(); });
    fMQTTConnectWakeup = fMQTTConnectThread.get();
    fMQTTConnectThread->Start();
  }
}

void TBaseParameterConnection::MQTTConnectLoop() {
  auto& thread = *fMQTTConnectWakeup;
  while (!thread.Terminated()) {
    if (!fMQTTBridgeClient->IsConnectingOrConnected()) {
      try {
        fMQTTBridgeClient->Connect();
      } catch (const std::exception& e) {
        LogFmt(llError, "MQTT bridge connection failed: %s", e.what());
      }
    }
    if (!thread.Terminated()) thread.WaitForEvent(5000);
    if (fMQTTBridgeClient->IsConnected()) {
      std::lock_guard<std::mutex> lock(fMQTTPublishLock);
      FlushMQTTQueueLocked();
    }
  }
  fMQTTBridgeClient->Disconnect();
}

bool TBaseParameterConnection::AdmitParameterLocked(const std::string& iParameter) {
  if (fStaticParameters.contains(iParameter) || fDynamicParameters.contains(iParameter)) return true;
  if (fDynamicParameters.size() >= fLimits.MaxDynamicParameters) {
    LogLimited(
        llWarning, "dynamic parameter limit",
        Format("Parameter %s refused: more than %d dynamic parameters", iParameter, fLimits.MaxDynamicParameters));
    return false;
  }
  fDynamicParameters.insert(iParameter);
  return true;
}

bool TBaseParameterConnection::ValueFits(const std::string& iParameter, const TParameterValue& iValue,
                                         const char* iWhat) {
  // Only a text can be large; every other type has a fixed size.
  if (iValue.StringValue.size() <= fLimits.MaxValueBytes) return true;
  LogLimited(llWarning, std::string(iWhat) + " value limit",
             Format("%s %s refused: value of %d bytes, more than %d", iWhat, iParameter, iValue.StringValue.size(),
                    fLimits.MaxValueBytes));
  return false;
}

void TBaseParameterConnection::SetParameterState(const std::string& iParameter, const TParameterValue& iValue,
                                                 bool iOnlyIfChanged) {
  if (!ValueFits(iParameter, iValue, "State of")) return;
  {
    std::lock_guard<std::mutex> lock(fLastValueLock);
    if (!AdmitParameterLocked(iParameter)) return;
    if (iOnlyIfChanged) {
      auto [it, inserted] = fLastValueCache.try_emplace(iParameter, iValue);
      if (!inserted) {
        if (it->second.Equals(iValue)) return;
        it->second = iValue;
      }
    }
  }
  TParameterState state;
  state.CurrentValue = iValue;
  state.ValueKnown = true;
  state.UpdateSeq = NextParameterUpdateSeq();
  state.StateUpdated = Now();
  PublishData(TParameterStateChangeMessage(fConnectionID, iParameter, std::move(state)));
  if (fCounters) fCounters->ParameterChanges.fetch_add(1, std::memory_order_relaxed);
  if (fMQTTEnabled) PublishMQTTMessage(TMQTTMessage("status/" + iParameter, iValue.ToString(), qosAtLeastOnce, false));
}

void TBaseParameterConnection::DeclareDynamicParameter(const TParameterInfo& iInfo) {
  {
    std::lock_guard<std::mutex> lock(fLastValueLock);
    if (!AdmitParameterLocked(iInfo.ID)) return;
  }
  if (fContext.ParameterCache) fContext.ParameterCache->DeclareDynamicParameter(fConnectionID, iInfo);
}

void TBaseParameterConnection::DoSetParameter(TSetParameterInfo&) {}

namespace {

size_t SetRequestBytes(const TSetParameterInfo& iInfo) {
  return sizeof(TSetParameterInfo) + iInfo.Parameter.size() + iInfo.Value.StringValue.size() +
         iInfo.SourceConnection.size() + iInfo.SourceParameter.size() + iInfo.SourceValue.StringValue.size() +
         iInfo.Description.size() + iInfo.EchoValue.StringValue.size();
}

}  // namespace

bool TBaseParameterConnection::EnqueueSetRequest(TSetParameterInfo iInfo, bool iTakeOver) {
  if (IsStopping() || !fSetParameterQueue) return false;
  if (!ValueFits(iInfo.Parameter, iInfo.Value, "Set request for")) return false;
  const size_t bytes = SetRequestBytes(iInfo);
  // Taken first and given back when over: two producers (the bus and the bridge) can never
  // pass the ceiling together.
  const size_t count = fSetRequestCount.fetch_add(1) + 1;
  const size_t queuedBytes = fSetRequestBytes.fetch_add(bytes) + bytes;
  if (count > fLimits.MaxSetRequests || queuedBytes > fLimits.MaxSetRequestBytes) {
    fSetRequestCount.fetch_sub(1);
    fSetRequestBytes.fetch_sub(bytes);
    LogLimited(llWarning, "set queue full",
               Format("Set request for %s refused: %d requests waiting", iInfo.Parameter, count - 1));
    return false;
  }
  if (iTakeOver) {
    fSetParameterQueue->EnqueueQuietly(std::move(iInfo));
    TQueueTakeOver::Add(fTakeOverGate);
  } else {
    fSetParameterQueue->Enqueue(std::move(iInfo));
  }
  if (fCounters) fCounters->SetRequests.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void TBaseParameterConnection::ProcessSetParameter(const TSetParameterInfo& iItem) {
  TSetParameterInfo info = iItem;
  try {
    // Once the workers stop, what is still queued is dropped; so is what a gateway that lost
    // its lease would send, since the other one may be driving the device by now.
    bool drop = IsStopping();
    if (!drop && fContext.DeviceWriteFence && !DeviceWritesAllowed()) {
      LogLimited(llWarning, "fenced", Format("Set request for %s dropped: this gateway is not active", info.Parameter));
      drop = true;
    }
    if (!drop) DoSetParameter(info);
    if (info.Handled && info.Echo) SetParameterState(info.Parameter, info.EchoValue, false);
  } catch (const std::exception& e) {
    LogFmt(llWarning, "Error setting %s: %s", info.Parameter, e.what());
  }
  // Counted out only now: a slow device holds its requests against the ceiling until done.
  fSetRequestBytes.fetch_sub(SetRequestBytes(iItem));
  fSetRequestCount.fetch_sub(1);
}

size_t TBaseParameterConnection::GetMQTTQueueCount() {
  std::lock_guard<std::mutex> lock(fMQTTPublishLock);
  return fMQTTPublishQueue.size();
}

size_t TBaseParameterConnection::GetMQTTWaitingCount() {
  if (!fMQTTBridgeClient) return 0;
  return GetMQTTQueueCount() + fMQTTBridgeClient->GetLibraryPendingCount();
}

void TBaseParameterConnection::QueueMQTTMessageLocked(const TMQTTMessage& iMessage) {
  auto found = fMQTTQueuedTopics.find(iMessage.Topic);
  if (found != fMQTTQueuedTopics.end()) {
    *found->second = iMessage;
    return;
  }
  fMQTTPublishQueue.push_back(iMessage);
  fMQTTQueuedTopics.emplace(iMessage.Topic, std::prev(fMQTTPublishQueue.end()));
}

void TBaseParameterConnection::PublishMQTTMessage(const TMQTTMessage& iMessage) {
  if (!fMQTTEnabled) return;
  std::lock_guard<std::mutex> lock(fMQTTPublishLock);
  if (fMQTTBridgeClient->IsConnected()) {
    // Waiting messages go first, so a newer state never overtakes an older one.
    FlushMQTTQueueLocked();
  }
  if (fMQTTBridgeClient->IsConnected() && fMQTTPublishQueue.empty()) {
    try {
      fMQTTBridgeClient->Publish(fMQTTPrefix + "/" + iMessage.Topic, iMessage.Payload, iMessage.QoS, iMessage.Retain);
      return;
    } catch (const std::exception&) {
      // Kept for the next connection.
    }
  }
  QueueMQTTMessageLocked(iMessage);
}

void TBaseParameterConnection::FlushMQTTQueueLocked() {
  while (!fMQTTPublishQueue.empty()) {
    const TMQTTMessage& head = fMQTTPublishQueue.front();
    try {
      fMQTTBridgeClient->Publish(fMQTTPrefix + "/" + head.Topic, head.Payload, qosAtMostOnce, head.Retain);
    } catch (const std::exception&) {
      return;
    }
    fMQTTQueuedTopics.erase(head.Topic);
    fMQTTPublishQueue.pop_front();
  }
}

void TBaseParameterConnection::OnMQTTStatus(TMQTTClientStatus iStatus, bool iConnected) {
  if (IsStopping()) return;
  static const std::pair<TLogLevel, const char*> kTexts[] = {
      {llInfo, "MQTT bridge disconnected"},
      {llError, "MQTT bridge connection failed: invalid protocol version"},
      {llError, "MQTT bridge connection failed: invalid identifier"},
      {llError, "MQTT bridge connection failed: server unavailable"},
      {llError, "MQTT bridge connection failed: invalid credentials"},
      {llError, "MQTT bridge connection failed: client not authorized"},
      {llError, "MQTT bridge connection lost"},
      {llInfo, "MQTT bridge connecting"},
      {llInfo, "MQTT bridge reconnecting"},
      {llInfo, "MQTT bridge connected"},
  };
  std::string text = kTexts[iStatus].second;
  // A lost link says why: unreachable, a TLS failure, what the library saw; a refusal gives
  // the broker's reason code.
  const bool refused = iStatus >= mcsRefusedProtocolVersion && iStatus <= mcsRefusedNotAuthorized;
  if ((iStatus == mcsConnectionLost || refused) && fMQTTBridgeClient) {
    const std::string reason = fMQTTBridgeClient->LossReason();
    if (!reason.empty()) text += ": " + reason;
  }
  Log(kTexts[iStatus].first, text);
  if (iConnected) {
    try {
      fMQTTBridgeClient->Subscribe(fMQTTPrefix + "/set/#", qosAtMostOnce);
    } catch (const std::exception& e) {
      LogFmt(llError, "MQTT bridge subscription failed: %s", e.what());
    }
    std::lock_guard<std::mutex> lock(fMQTTPublishLock);
    FlushMQTTQueueLocked();
  }
  if (fMQTTConnectWakeup) fMQTTConnectWakeup->SignalEvent();
}

void TBaseParameterConnection::OnMQTTMessage(const std::string& iTopic, const std::string& iPayload) {
  if (IsStopping()) return;
  const std::string setPrefix = fMQTTPrefix + "/set/";
  if (iTopic.compare(0, setPrefix.size(), setPrefix) != 0) return;
  EnqueueSetRequest(TSetParameterInfo(iTopic.substr(setPrefix.size()), TParameterValue(iPayload)));
}

}  // namespace quintor
