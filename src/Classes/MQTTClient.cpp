#include "Classes/MQTTClient.h"

#include <mosquitto.h>
#include <openssl/ssl.h>

#include "Classes/Exceptions.h"

namespace quintor {

namespace {

void InitLibraryOnce() {
  static std::once_flag sOnce;
  std::call_once(sOnce, [] { mosquitto_lib_init(); });
}

constexpr int KeepAliveSeconds = 30;

}  // namespace

TMQTTClient::TMQTTClient(const TMQTTClientSettings& iSettings, TStatusHandler iOnStatus,
                         TMessageHandler iOnMessage)
    : fSettings(iSettings), fOnStatus(std::move(iOnStatus)), fOnMessage(std::move(iOnMessage)) {
  InitLibraryOnce();
  const char* clientID = fSettings.ClientID.empty() ? nullptr : fSettings.ClientID.c_str();
  fHandle = mosquitto_new(clientID, true, this);
  if (!fHandle) throw Exception("MQTT client could not be created");
  mosquitto_connect_callback_set(fHandle, &TMQTTClient::OnConnect);
  mosquitto_disconnect_callback_set(fHandle, &TMQTTClient::OnDisconnect);
  mosquitto_message_callback_set(fHandle, &TMQTTClient::OnMessage);
  // The first retry comes after one second, later ones every five.
  mosquitto_reconnect_delay_set(fHandle, 1, 5, true);
  if (!fSettings.User.empty() || !fSettings.Password.empty())
    mosquitto_username_pw_set(fHandle, fSettings.User.c_str(),
                              fSettings.Password.empty() ? nullptr : fSettings.Password.c_str());
  if (fSettings.UseTLS) {
    int rc = mosquitto_tls_set(fHandle, nullptr, fSettings.CAPath.c_str(), nullptr, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(fHandle, SSL_VERIFY_PEER, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      mosquitto_destroy(fHandle);
      throw Exception(Format("MQTT TLS set-up failed: %s", mosquitto_strerror(rc)));
    }
  }
}

TMQTTClient::~TMQTTClient() {
  Disconnect();
  mosquitto_destroy(fHandle);
}

void TMQTTClient::Connect() {
  std::lock_guard<std::mutex> lock(fLifeLock);
  if (fStarted) return;
  fStopping = false;
  fRefused = false;
  fEverConnected = false;
  Report(mcsConnecting);
  // An immediate failure (no route, refused) is retried by the network thread like a lost link.
  mosquitto_connect_async(fHandle, fSettings.Host.c_str(), fSettings.Port, KeepAliveSeconds);
  int rc = mosquitto_loop_start(fHandle);
  if (rc != MOSQ_ERR_SUCCESS) throw Exception(Format("MQTT client could not start: %s", mosquitto_strerror(rc)));
  fStarted = true;
}

void TMQTTClient::Disconnect() {
  std::lock_guard<std::mutex> lock(fLifeLock);
  if (!fStarted) return;
  fStopping = true;
  mosquitto_disconnect(fHandle);
  // Not forced: cancelling the thread could leave its locks held. The library wakes the thread
  // from its reconnect wait itself.
  mosquitto_loop_stop(fHandle, false);
  fStarted = false;
  bool wasConnected = fConnected.exchange(false);
  if (wasConnected) Report(mcsDisconnected);
}

void TMQTTClient::Subscribe(const std::string& iFilter, int iQoS) {
  int rc = mosquitto_subscribe(fHandle, nullptr, iFilter.c_str(), iQoS);
  if (rc != MOSQ_ERR_SUCCESS) throw Exception(Format("MQTT subscribe failed: %s", mosquitto_strerror(rc)));
}

void TMQTTClient::Publish(const std::string& iTopic, const std::string& iPayload, int iQoS, bool iRetain) {
  if (!fConnected) throw Exception("MQTT client not connected");
  int rc = mosquitto_publish(fHandle, nullptr, iTopic.c_str(), static_cast<int>(iPayload.size()), iPayload.data(),
                             iQoS, iRetain);
  if (rc != MOSQ_ERR_SUCCESS) throw Exception(Format("MQTT publish failed: %s", mosquitto_strerror(rc)));
}

void TMQTTClient::Report(TMQTTClientStatus iStatus) {
  if (fOnStatus) fOnStatus(iStatus, iStatus == mcsConnected);
}

void TMQTTClient::OnConnect(mosquitto*, void* iSelf, int iResult) {
  auto* self = static_cast<TMQTTClient*>(iSelf);
  if (iResult == 0) {
    self->fRefused = false;
    self->fConnected = true;
    self->fEverConnected = true;
    self->Report(mcsConnected);
    return;
  }
  self->fRefused = true;
  switch (iResult) {
    case 1: self->Report(mcsRefusedProtocolVersion); break;
    case 2: self->Report(mcsRefusedIdentifier); break;
    case 3: self->Report(mcsRefusedServerUnavailable); break;
    case 4: self->Report(mcsRefusedCredentials); break;
    default: self->Report(mcsRefusedNotAuthorized); break;
  }
}

void TMQTTClient::OnDisconnect(mosquitto*, void* iSelf, int iResult) {
  auto* self = static_cast<TMQTTClient*>(iSelf);
  bool wasConnected = self->fConnected.exchange(false);
  if (self->fStopping || iResult == 0) {
    if (wasConnected) self->Report(mcsDisconnected);
    return;
  }
  if (self->fRefused.exchange(false)) return;
  self->Report(mcsConnectionLost);
  // The network thread tries again by itself.
  self->Report(mcsReconnecting);
}

void TMQTTClient::OnMessage(mosquitto*, void* iSelf, const mosquitto_message* iMessage) {
  auto* self = static_cast<TMQTTClient*>(iSelf);
  if (!self->fOnMessage || !iMessage || !iMessage->topic) return;
  std::string payload(static_cast<const char*>(iMessage->payload), static_cast<size_t>(iMessage->payloadlen));
  self->fOnMessage(iMessage->topic, payload);
}

bool IsValidMQTTTopicName(const std::string& iTopic) {
  if (iTopic.empty() || iTopic.size() > 65535) return false;
  return iTopic.find_first_of("+#") == std::string::npos && iTopic.find('\0') == std::string::npos;
}

bool IsValidMQTTTopicFilter(const std::string& iFilter) {
  if (iFilter.empty() || iFilter.size() > 65535 || iFilter.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (true) {
    size_t end = iFilter.find('/', start);
    std::string level = iFilter.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (level.find_first_of("+#") != std::string::npos) {
      if (level == "#" && end != std::string::npos) return false;
      if (level != "+" && level != "#") return false;
    }
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

}  // namespace quintor
