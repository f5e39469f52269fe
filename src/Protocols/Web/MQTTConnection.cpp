#include "Protocols/Web/MQTTConnection.h"

#include <algorithm>

#include "Classes/Utils.h"

namespace quintor {

namespace {

// Valid topic names, sorted and without duplicates, both without regard to case.
std::vector<std::string> SortedTopicNames(const std::vector<std::string>& iTopics) {
  std::vector<std::string> list;
  for (const auto& topic : iTopics)
    if (IsValidMQTTTopicName(topic)) list.push_back(topic);
  auto less = [](const std::string& a, const std::string& b) { return LowerCaseAscii(a) < LowerCaseAscii(b); };
  auto same = [](const std::string& a, const std::string& b) { return LowerCaseAscii(a) == LowerCaseAscii(b); };
  std::stable_sort(list.begin(), list.end(), less);
  list.erase(std::unique(list.begin(), list.end(), same), list.end());
  return list;
}

bool ContainsIgnoreCase(const std::vector<std::string>& iList, const std::string& iText) {
  std::string lower = LowerCaseAscii(iText);
  return std::any_of(iList.begin(), iList.end(), [&](const std::string& s) { return LowerCaseAscii(s) == lower; });
}

}  // namespace

const TConnectionClassAttributes& TMQTTConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{.Parent = &TBaseParameterConnectionConfigData::Attributes(),
                                                      .ID = "MQTT",
                                                      .Category = "Generic",
                                                      .Description = "MQTT Client"};
  return sAttributes;
}

const TConnectionConfigFields& TMQTTConnectionConfigData::ConfigFields() {
  using F = TConnectionConfigField<TMQTTConnectionConfigData>;
  using Self = TMQTTConnectionConfigData;
  static const TConnectionConfigFields sFields = TBaseParameterConnectionConfigData::ConfigFields().With({
      F::String("Host", &Self::Host),
      F::Port("Port", &Self::Port, 1883).KeepMemberWhenMissing(),
      F::Boolean("UseSSL", &Self::UseSSL),
      F::String("ClientID", &Self::ClientID),
      F::String("User", &Self::User),
      F::String("Password", &Self::Password),
      F::StringList("SubscribedTopics", &Self::SubscribedTopics),
      F::StringList("PublishedTopics", &Self::PublishedTopics),
      F::Boolean("AllowAnyPublish", &Self::AllowAnyPublish),
  });
  return sFields;
}

std::string TMQTTConnectionConfigData::ValidateTopics() const {
  for (const auto& topic : SubscribedTopics)
    if (!topic.empty() && !IsValidMQTTTopicFilter(topic)) return Format("\"%s\" is not a valid topic filter", topic);
  for (const auto& topic : PublishedTopics)
    if (!topic.empty() && !IsValidMQTTTopicName(topic)) return Format("\"%s\" is not a valid topic", topic);
  return {};
}

void TMQTTConnectionConfigData::DoEnumerateParameters(const TAddParameter& iAdd) const {
  TBaseParameterConnectionConfigData::DoEnumerateParameters(iAdd);
  auto subscribed = SortedTopicNames(SubscribedTopics);
  auto published = SortedTopicNames(PublishedTopics);
  for (const auto& topic : subscribed) {
    TParameterFlags flags{tsCanRead};
    if (ContainsIgnoreCase(published, topic)) flags.Include(tsCanWrite);
    iAdd(TParameterInfo(topic, "", "", TParameterValueDefinition::NewString(), flags));
  }
  for (const auto& topic : published)
    if (!ContainsIgnoreCase(subscribed, topic))
      iAdd(TParameterInfo(topic, "", "", TParameterValueDefinition::NewString(), {tsCanWrite}));
}

// --- TMQTTConnection ---

TMQTTConnection::TMQTTConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TTypedConnection(iContext, iConfigData), fConfig(TypedConfigData()) {
  for (const auto& topic : fConfig.PublishedTopics)
    if (IsValidMQTTTopicName(topic)) fPublishedTopics.push_back(LowerCaseAscii(topic));

  TMQTTClientSettings settings;
  settings.Host = fConfig.Host;
  settings.Port = fConfig.Port;
  settings.UseTLS = fConfig.UseSSL;
  settings.ClientID = fConfig.ClientID;
  settings.User = fConfig.User;
  settings.Password = fConfig.Password;
  // Publications come from the set-request worker, which sends those of one turn together.
  settings.WriteOnPublish = true;
  fClient = std::make_unique<TMQTTClient>(
      settings, [this](TMQTTClientStatus iStatus, bool iConnected) { OnStatus(iStatus, iConnected); },
      [this](const std::string& iTopic, const std::string& iPayload) { OnMessage(iTopic, iPayload); });
  // The states of one read turn go to the bus as one run, and so do the echoes of one turn of
  // set requests (DoSetParameter only collects packets, it never blocks).
  auto& bus = *fContext.MessageBus;
  fClient->SetReadTurnHandlers([&bus] { bus.BeginRun(); }, [&bus] { bus.EndRun(); });
  fConnectThread = std::make_unique<TSimpleThread>(true, "ConnectThread " + fConnectionID, [this] { ConnectLoop(); });
  fConnectWakeup = fConnectThread.get();
  // The loop disconnects the client as it ends, so no event comes after this step; the
  // set-request worker, stopped next, finds the client disconnected and drops what it sends.
  AddStopStep("broker link", [this] {
    fConnectThread.reset();
    fClient->Disconnect();
  });
}

TMQTTConnection::~TMQTTConnection() { fClient.reset(); }

void TMQTTConnection::SetMaxWaitingBytes(size_t iBytes) {
  fClient->SetLimits(iBytes, TMQTTClientSettings().MaxPendingPublications);
}

void TMQTTConnection::DoStart() {
  // An empty host would quietly reach the broker on this machine.
  if (fConfig.Host.find_first_not_of(" \t") == std::string::npos) throw EConnectionError("No host configured");
  CheckPort(fConfig.Port);
  SetSubState(cssNotConnected);
  fConnectThread->Start();
}

void TMQTTConnection::ConnectLoop() {
  auto& thread = *fConnectWakeup;
  while (!thread.Terminated()) {
    if (!fClient->IsConnectingOrConnected()) {
      try {
        fClient->Connect();
      } catch (const std::exception& e) {
        LogFmt(llError, "MQTT client connection failed: %s", e.what());
      }
    }
    if (!thread.Terminated()) thread.WaitForEvent(5000);
  }
  fClient->Disconnect();
}

void TMQTTConnection::OnStatus(TMQTTClientStatus iStatus, bool iConnected) {
  static const std::pair<TLogLevel, const char*> kTexts[] = {
      {llError, "MQTT client disconnected"},
      {llError, "MQTT client connection failed: Invalid protocol version"},
      {llError, "MQTT client connection failed: Invalid identifier"},
      {llError, "MQTT client connection failed: Server unavailable"},
      {llError, "MQTT client connection failed: Invalid credentials"},
      {llError, "MQTT client connection failed: Client not authorized"},
      {llError, "MQTT client connection lost"},
      {llInfo, "MQTT client connecting"},
      {llInfo, "MQTT client reconnecting"},
      {llInfo, "MQTT client connected"},
  };
  std::string text = kTexts[iStatus].second;
  // A lost link says why: unreachable, a TLS failure, what the library saw; a refusal gives
  // the broker's reason code.
  const bool refused = iStatus >= mcsRefusedProtocolVersion && iStatus <= mcsRefusedNotAuthorized;
  if ((iStatus == mcsConnectionLost || refused) && fClient) {
    const std::string reason = fClient->LossReason();
    if (!reason.empty()) text += ": " + reason;
  }
  Log(kTexts[iStatus].first, text);
  if (!iConnected) {
    SetSubState(cssNotConnected);
    return;
  }
  SetSubState(cssConnected);
  for (const auto& topic : fConfig.SubscribedTopics) {
    if (topic.empty()) continue;
    try {
      fClient->Subscribe(topic, 0);
    } catch (const std::exception& e) {
      LogFmt(llError, "MQTT client cannot subscribe to %s: %s", topic, e.what());
    }
  }
}

void TMQTTConnection::OnMessage(const std::string& iTopic, const std::string& iPayload) {
  SetParameterState(iTopic, TParameterValue(iPayload), false);
}

bool TMQTTConnection::MayPublish(const std::string& iTopic) const {
  std::string lower = LowerCaseAscii(iTopic);
  if (std::find(fPublishedTopics.begin(), fPublishedTopics.end(), lower) != fPublishedTopics.end()) return true;
  return fConfig.AllowAnyPublish && IsValidMQTTTopicName(iTopic);
}

void TMQTTConnection::DoSetParameter(TSetParameterInfo& ioInfo) {
  if (!fSetRunOpen) {
    fSetRunOpen = true;
    fContext.MessageBus->BeginRun();
  }
  if (!MayPublish(ioInfo.Parameter)) {
    // Left unhandled; said once a second at most, as a rule or a web page may repeat it.
    const char* reason = IsValidMQTTTopicName(ioInfo.Parameter) ? "not a published topic" : "not a valid topic";
    LogLimited(llWarning, std::string("publish refused: ") + reason,
               Format("Publishing to %s refused: %s", ioInfo.Parameter, reason));
    return;
  }
  try {
    fClient->Publish(ioInfo.Parameter, ioInfo.Value.ToString(), 0, false);
  } catch (const EMQTTBrokerFull& e) {
    // A broker that lags refuses every set in a loop: once a second, with the count left out.
    LogLimited(llWarning, "broker takes no more", Format("Error setting %s: %s", ioInfo.Parameter, e.what()));
    return;
  }
  ioInfo.Handled = true;
  ioInfo.Echo = true;
}

void TMQTTConnection::DoAfterSetRequests() {
  fClient->Flush();
  if (fSetRunOpen) {
    fSetRunOpen = false;
    fContext.MessageBus->EndRun();
  }
}

static const bool sRegistered = TConnectionTypeRegistry::RegisterConnectionType(
    TConnectionTypeInfo::Create<TMQTTConnection, TMQTTConnectionConfigData>());

}  // namespace quintor
