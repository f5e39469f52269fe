#include "Classes/MQTTClient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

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

TMQTTClient::TMQTTClient(const TMQTTClientSettings& iSettings, TStatusHandler iOnStatus, TMessageHandler iOnMessage)
    : fSettings(iSettings), fOnStatus(std::move(iOnStatus)), fOnMessage(std::move(iOnMessage)) {
  InitLibraryOnce();
  const char* clientID = fSettings.ClientID.empty() ? nullptr : fSettings.ClientID.c_str();
  fHandle = mosquitto_new(clientID, true, this);
  if (!fHandle) throw Exception("MQTT client could not be created");
  // Our own thread runs the loop: the library then queues what other threads send and wakes it.
  mosquitto_threaded_set(fHandle, true);
  // Small packets go out at once: with Nagle's algorithm a publication waits for the broker's
  // acknowledgement of the one before, which costs a round of the peer's delayed ACK at low rates.
  mosquitto_int_option(fHandle, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(fHandle, &TMQTTClient::OnConnect);
  mosquitto_disconnect_callback_set(fHandle, &TMQTTClient::OnDisconnect);
  mosquitto_message_callback_set(fHandle, &TMQTTClient::OnMessage);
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
  {
    std::lock_guard<std::mutex> wait(fWaitLock);
    fStopping = false;
  }
  fRefused = false;
  fLossReported = false;
  Report(mcsConnecting);
  fNetworkThread = std::thread([this] { NetworkLoop(); });
  fNetworkThreadID = fNetworkThread.get_id();
  fStarted = true;
}

void TMQTTClient::Disconnect() {
  std::lock_guard<std::mutex> lock(fLifeLock);
  if (!fStarted) return;
  {
    std::lock_guard<std::mutex> wait(fWaitLock);
    fStopping = true;
  }
  fWaitChanged.notify_all();
  // Queues DISCONNECT on a live link and wakes the loop; the loop sends it before it ends.
  mosquitto_disconnect(fHandle);
  fNetworkThread.join();
  fStarted = false;
  bool wasConnected = fConnected.exchange(false);
  if (wasConnected) Report(mcsDisconnected);
}

// libmosquitto's own loop thread can miss a stop request that comes while it reconnects, and its
// reconnect blocks in connect(); this loop connects without blocking and checks our own flag.
void TMQTTClient::NetworkLoop() {
  constexpr int kLoopTimeoutMs = 1000;
  constexpr int kFirstRetrySeconds = 1;
  constexpr int kLastRetrySeconds = 5;
  int retrySeconds = kFirstRetrySeconds;
  bool first = true;
  while (!fStopping) {
    int rc = first ? mosquitto_connect_async(fHandle, fSettings.Host.c_str(), fSettings.Port, KeepAliveSeconds)
                   : mosquitto_reconnect_async(fHandle);
    first = false;
    if (rc == MOSQ_ERR_SUCCESS) {
      while (!fStopping && rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_loop(fHandle, kLoopTimeoutMs, 1);
        if (rc == MOSQ_ERR_SUCCESS) rc = ReadPending();
      }
    } else {
      // Refused at once (no route, unknown host): the same retry as a lost link.
      ReportLoss();
    }
    if (fStopping) break;
    if (fConnectedThisAttempt.exchange(false)) retrySeconds = kFirstRetrySeconds;
    std::unique_lock<std::mutex> wait(fWaitLock);
    fWaitChanged.wait_for(wait, std::chrono::seconds(retrySeconds), [&] { return fStopping.load(); });
    retrySeconds = std::min(retrySeconds * 2, kLastRetrySeconds);
  }
  // Lets the DISCONNECT queued by Disconnect() go out; the library closes the socket after it.
  for (int i = 0; i < 10 && mosquitto_socket(fHandle) >= 0; ++i)
    if (mosquitto_loop(fHandle, 100, 1) != MOSQ_ERR_SUCCESS) break;
}

// One turn of mosquitto_loop reads one packet; under a burst the rest would each cost another
// select. What already waits in the socket is read at once instead, until a read finds the
// socket empty (a bounded number, so the loop still gets to its writes and keep-alive). Over
// TLS the library already reads on while its session holds decrypted data.
int TMQTTClient::ReadPending() {
  constexpr int kMaxPacketsPerTurn = 256;
  const int socket = mosquitto_socket(fHandle);
  if (socket < 0 || !fConnected || fSettings.UseTLS) return MOSQ_ERR_SUCCESS;
  int rc = MOSQ_ERR_SUCCESS;
  for (int i = 0; i < kMaxPacketsPerTurn && !fStopping; ++i) {
    // The library reports a read that found nothing as success, with errno telling why it stopped.
    errno = 0;
    rc = mosquitto_loop_read(fHandle, 1);
    if (rc != MOSQ_ERR_SUCCESS || errno == EAGAIN || errno == EWOULDBLOCK || mosquitto_socket(fHandle) != socket) break;
  }
  return rc;
}

void TMQTTClient::Subscribe(const std::string& iFilter, int iQoS) {
  int rc = mosquitto_subscribe(fHandle, nullptr, iFilter.c_str(), iQoS);
  if (rc != MOSQ_ERR_SUCCESS) throw Exception(Format("MQTT subscribe failed: %s", mosquitto_strerror(rc)));
}

void TMQTTClient::Publish(const std::string& iTopic, const std::string& iPayload, int iQoS, bool iRetain) {
  if (!fConnected) throw Exception("MQTT client not connected");
  int rc = mosquitto_publish(fHandle, nullptr, iTopic.c_str(), static_cast<int>(iPayload.size()), iPayload.data(), iQoS,
                             iRetain);
  if (rc != MOSQ_ERR_SUCCESS) throw Exception(Format("MQTT publish failed: %s", mosquitto_strerror(rc)));
  // The packet goes out from here rather than waiting for the network thread to wake and write
  // it. Not on the network thread itself (its callbacks hold the lock the write takes, and it
  // writes after the callback anyway), and not over TLS (one TLS session must not read and
  // write on two threads at once). A write that finds the link broken reports the loss.
  if (fSettings.WriteOnPublish && !fSettings.UseTLS && std::this_thread::get_id() != fNetworkThreadID.load())
    mosquitto_loop_write(fHandle, 1);
}

void TMQTTClient::Report(TMQTTClientStatus iStatus) {
  if (fOnStatus) fOnStatus(iStatus, iStatus == mcsConnected);
}

void TMQTTClient::ReportLoss() {
  if (fLossReported.exchange(true)) return;
  Report(mcsConnectionLost);
  Report(mcsReconnecting);
}

void TMQTTClient::OnConnect(mosquitto*, void* iSelf, int iResult) {
  auto* self = static_cast<TMQTTClient*>(iSelf);
  if (iResult == 0) {
    self->fRefused = false;
    self->fConnected = true;
    self->fConnectedThisAttempt = true;
    self->fLossReported = false;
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
  // The network loop tries again by itself.
  self->ReportLoss();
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
