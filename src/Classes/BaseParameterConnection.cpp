#include "Classes/BaseParameterConnection.h"

#include "Classes/ParameterCache.h"

namespace quintor {

// --- TBaseParameterConnectionConfigData ---

const TConnectionClassAttributes& TBaseParameterConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{.Parent = &TBaseConnectionConfigData::Attributes()};
  return sAttributes;
}

IPersistentObject TBaseParameterConnectionConfigData::GetConfig() const {
  auto config = TBaseConnectionConfigData::GetConfig();
  auto mqtt = NewPersistentObject();
  mqtt->SetBoolean("Enabled", MQTTEnabled).SetString("ClientID", MQTTClientID).SetString("TopicPrefix", MQTTTopicPrefix);
  config->SetObject("MQTT", mqtt);
  return config;
}

void TBaseParameterConnectionConfigData::SetConfig(const IPersistentObject& iConfig) {
  TBaseConnectionConfigData::SetConfig(iConfig);
  auto mqtt = iConfig->FindObjectOrEmpty("MQTT");
  MQTTEnabled = mqtt->FindBoolean("Enabled", true);
  MQTTClientID = mqtt->FindString("ClientID", "");
  MQTTTopicPrefix = mqtt->FindString("TopicPrefix", "");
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
      fParameterConnectionConfigData(dynamic_cast<TBaseParameterConnectionConfigData*>(&iConfigData)) {
  if (!fParameterConnectionConfigData) throw EConnectionError("Invalid configuration data class");
  if (!fParameterConnectionConfigData->MQTTEnabled) return;

  const auto& settings = fContext.MQTTSettings;
  fMQTTEnabled = true;
  fMQTTPrefix = ComputeMQTTPrefix(settings.Prefix, fParameterConnectionConfigData->MQTTTopicPrefix,
                                  fParameterConnectionConfigData->MQTTClientID, fConnectionID);
  fMQTTClientID = !fParameterConnectionConfigData->MQTTClientID.empty()
                      ? fParameterConnectionConfigData->MQTTClientID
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
}

void TBaseParameterConnection::BeforeDestruction() {
  fDeleting = true;
  TBaseConnection::BeforeDestruction();
}

TBaseParameterConnection::~TBaseParameterConnection() {
  BeforeDestruction();
  StopParameterThreads();
  fMQTTBridgeClient.reset();
}

void TBaseParameterConnection::StopParameterThreads() {
  // The connect thread disconnects the bridge when it ends; after that no status event comes.
  fMQTTConnectThread.reset();
  fMQTTConnectWakeup = nullptr;
  fSetParameterQueue.reset();
}

void TBaseParameterConnection::DoAfterStart() {
  TBaseConnection::DoAfterStart();
  fSetParameterQueue = std::make_unique<TAsyncQueue<TSetParameterInfo>>(true, "UpdateQueue " + fConnectionID);
  fSetParameterQueue->SetOnProcessItem(
      [this](TAsyncQueue<TSetParameterInfo>&, const TSetParameterInfo& iItem, bool&) { ProcessSetParameter(iItem); });
  fMessageReceiver->SubscribeData<TSetParameterValueMessage>(
      [this](TSimpleMQReceiver&, const TSetParameterValueMessage& iMessage) {
        if (iMessage.Connection == fConnectionID)
          fSetParameterQueue->Enqueue(TSetParameterInfo::CreateFromMessage(iMessage));
      });
  fSetParameterQueue->Start();
  if (fMQTTEnabled) {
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
  }
  fMQTTBridgeClient->Disconnect();
}

void TBaseParameterConnection::SetParameterState(const std::string& iParameter, const TParameterValue& iValue,
                                                 bool iOnlyIfChanged) {
  if (iOnlyIfChanged) {
    std::lock_guard<std::mutex> lock(fLastValueLock);
    auto [it, inserted] = fLastValueCache.try_emplace(iParameter, iValue);
    if (!inserted) {
      if (it->second.Equals(iValue)) return;
      it->second = iValue;
    }
  }
  TParameterState state;
  state.CurrentValue = iValue;
  state.ValueKnown = true;
  state.UpdateSeq = NextParameterUpdateSeq();
  state.StateUpdated = Now();
  PublishData(TParameterStateChangeMessage(fConnectionID, iParameter, std::move(state)));
  if (fMQTTEnabled) PublishMQTTMessage(TMQTTMessage("status/" + iParameter, iValue.ToString(), qosAtLeastOnce, false));
}

void TBaseParameterConnection::DeclareDynamicParameter(const TParameterInfo& iInfo) {
  if (fContext.ParameterCache) fContext.ParameterCache->DeclareDynamicParameter(fConnectionID, iInfo);
}

void TBaseParameterConnection::DoSetParameter(TSetParameterInfo&) {}

void TBaseParameterConnection::ProcessSetParameter(const TSetParameterInfo& iItem) {
  TSetParameterInfo info = iItem;
  try {
    DoSetParameter(info);
    if (info.Handled && info.Echo) SetParameterState(info.Parameter, info.EchoValue, false);
  } catch (const std::exception& e) {
    LogFmt(llWarning, "Error setting %s: %s", info.Parameter, e.what());
  }
}

size_t TBaseParameterConnection::GetMQTTQueueCount() {
  std::lock_guard<std::mutex> lock(fMQTTPublishLock);
  return fMQTTPublishQueue.size();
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
  if (fDeleting) return;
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
  Log(kTexts[iStatus].first, kTexts[iStatus].second);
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
  if (fDeleting || !fSetParameterQueue) return;
  const std::string setPrefix = fMQTTPrefix + "/set/";
  if (iTopic.compare(0, setPrefix.size(), setPrefix) != 0) return;
  fSetParameterQueue->Enqueue(TSetParameterInfo(iTopic.substr(setPrefix.size()), TParameterValue(iPayload)));
}

}  // namespace quintor
