#include "Classes/MQTTClient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fcntl.h>
#include <mosquitto.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Classes/Exceptions.h"

namespace quintor {

namespace {

void InitLibraryOnce() {
  static std::once_flag sOnce;
  std::call_once(sOnce, [] { mosquitto_lib_init(); });
}

constexpr int KeepAliveSeconds = 30;
constexpr int LoopTimeoutMs = 1000;
// Collected packets the broker has not taken yet; beyond this, Publish refuses.
constexpr size_t MaxOwnPacketBytes = size_t{64} << 20;
constexpr size_t MaxMQTTRemainingLength = 268435455;

// A QoS 0 PUBLISH packet of MQTT 3.1.1: fixed header, topic, payload (no packet identifier).
void AppendPublishPacket(std::string& ioOut, const std::string& iTopic, const std::string& iPayload, bool iRetain) {
  size_t remaining = 2 + iTopic.size() + iPayload.size();
  ioOut.push_back(static_cast<char>(0x30 | (iRetain ? 1 : 0)));
  do {
    auto digit = static_cast<unsigned char>(remaining % 128);
    remaining /= 128;
    if (remaining > 0) digit |= 0x80;
    ioOut.push_back(static_cast<char>(digit));
  } while (remaining > 0);
  ioOut.push_back(static_cast<char>((iTopic.size() >> 8) & 0xFF));
  ioOut.push_back(static_cast<char>(iTopic.size() & 0xFF));
  ioOut += iTopic;
  ioOut += iPayload;
}

}  // namespace

TMQTTClient::TMQTTClient(const TMQTTClientSettings& iSettings, TStatusHandler iOnStatus, TMessageHandler iOnMessage)
    : fSettings(iSettings), fOnStatus(std::move(iOnStatus)), fOnMessage(std::move(iOnMessage)) {
  InitLibraryOnce();
  const char* clientID = fSettings.ClientID.empty() ? nullptr : fSettings.ClientID.c_str();
  fHandle = mosquitto_new(clientID, true, this);
  if (!fHandle) throw Exception("MQTT client could not be created");
  // Our own thread runs the loop: the library then queues what other threads send and wakes it.
  mosquitto_threaded_set(fHandle, true);
  fWakeFD = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fWakeFD < 0) {
    mosquitto_destroy(fHandle);
    throw Exception("MQTT client could not be created");
  }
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
      close(fWakeFD);
      throw Exception(Format("MQTT TLS set-up failed: %s", mosquitto_strerror(rc)));
    }
  }
}

TMQTTClient::~TMQTTClient() {
  Disconnect();
  mosquitto_destroy(fHandle);
  close(fWakeFD);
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
  Wake();
  fNetworkThread.join();
  CloseOwnSocket();
  fStarted = false;
  bool wasConnected = fConnected.exchange(false);
  if (wasConnected) Report(mcsDisconnected);
}

// libmosquitto's own loop thread can miss a stop request that comes while it reconnects, and its
// reconnect blocks in connect(); this loop connects without blocking and checks our own flag.
void TMQTTClient::NetworkLoop() {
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
        if (fConnected && !fSettings.UseTLS) {
          rc = PollTurn();
          continue;
        }
        // Connecting, or over TLS: the library's loop knows the handshakes.
        rc = LibraryLoopTurn();
      }
      // However the link ended, what was collected for it goes nowhere else.
      CloseOwnSocket();
    } else {
      // Refused at once (no route, unknown host): the same retry as a lost link.
      ReportLoss(rc, errno);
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

int TMQTTClient::PollTurn() {
  const int socket = mosquitto_socket(fHandle);
  if (socket < 0) return MOSQ_ERR_NO_CONN;
  pollfd fds[2] = {{socket, POLLIN, 0}, {fWakeFD, POLLIN, 0}};
  if (mosquitto_want_write(fHandle) || fOwnPacketsWaiting) fds[0].events |= POLLOUT;
  if (poll(fds, 2, LoopTimeoutMs) < 0 && errno != EINTR) return MOSQ_ERR_ERRNO;
  if (fds[1].revents & POLLIN) {
    // Cleared before the work, so a wake-up asked for meanwhile ends the next poll.
    fWakePending = false;
    uint64_t count;
    if (read(fWakeFD, &count, sizeof count) < 0) {
      // Nothing was pending after all (another turn took it).
    }
  }
  int rc = MOSQ_ERR_SUCCESS;
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
    if (fOnReadTurnBegin) fOnReadTurnBegin();
    rc = ReadPending();
    if (fOnReadTurnEnd) fOnReadTurnEnd();
  }
  if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(fHandle) != socket) return rc;
  if (mosquitto_want_write(fHandle)) rc = mosquitto_loop_write(fHandle, 1);
  if (rc != MOSQ_ERR_SUCCESS) return rc;
  if (fOwnPacketsWaiting) {
    std::lock_guard<std::mutex> lock(fWriteLock);
    WriteOwnPacketsLocked();
  }
  return mosquitto_loop_misc(fHandle);
}

int TMQTTClient::LibraryLoopTurn() {
  if (fOnReadTurnBegin) fOnReadTurnBegin();
  int rc = mosquitto_loop(fHandle, LoopTimeoutMs, 1);
  if (rc == MOSQ_ERR_SUCCESS) rc = ReadPending();
  if (fOnReadTurnEnd) fOnReadTurnEnd();
  return rc;
}

void TMQTTClient::Wake() {
  if (fWakePending.exchange(true)) return;
  const uint64_t one = 1;
  if (write(fWakeFD, &one, sizeof one) < 0) {
    // The counter is full only if nobody reads it: then the loop is awake anyway.
  }
}

void TMQTTClient::OpenOwnSocket() {
  std::lock_guard<std::mutex> lock(fWriteLock);
  if (fOwnSocket >= 0) close(fOwnSocket);
  fOwnPackets.clear();
  fOwnPacketsSent = 0;
  fOwnPacketsWaiting = false;
  const int socket = mosquitto_socket(fHandle);
  fOwnSocket = socket >= 0 ? fcntl(socket, F_DUPFD_CLOEXEC, 0) : -1;
}

void TMQTTClient::CloseOwnSocket() {
  std::lock_guard<std::mutex> lock(fWriteLock);
  if (fOwnSocket >= 0) close(fOwnSocket);
  fOwnSocket = -1;
  fOwnPackets.clear();
  fOwnPacketsSent = 0;
  fOwnPacketsWaiting = false;
}

void TMQTTClient::WriteOwnPacketsLocked() {
  while (fOwnSocket >= 0 && fOwnPacketsSent < fOwnPackets.size()) {
    ssize_t sent = send(fOwnSocket, fOwnPackets.data() + fOwnPacketsSent, fOwnPackets.size() - fOwnPacketsSent,
                        MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      fOwnPacketsSent += static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // A broken link: the network thread's next read finds it too and reports the loss; the
    // packets are lost with the link, as the library's own would be.
    fOwnPackets.clear();
    fOwnPacketsSent = 0;
  }
  if (fOwnPacketsSent == fOwnPackets.size()) {
    fOwnPackets.clear();
    fOwnPacketsSent = 0;
  }
  fOwnPacketsWaiting = !fOwnPackets.empty();
}

void TMQTTClient::Flush() {
  if (!WritesOwnPackets()) return;
  bool waiting;
  {
    std::lock_guard<std::mutex> lock(fWriteLock);
    WriteOwnPacketsLocked();
    waiting = !fOwnPackets.empty();
  }
  // The socket is full: the network thread waits for room and writes the rest.
  if (waiting) Wake();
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
  // Our own poll does not watch the library's wake-up pipe.
  if (std::this_thread::get_id() != fNetworkThreadID.load()) Wake();
}

void TMQTTClient::Publish(const std::string& iTopic, const std::string& iPayload, int iQoS, bool iRetain) {
  if (!fConnected) throw Exception("MQTT client not connected");
  // Every publication of such a client is QoS 0 (the MQTT connection's): a higher one would go
  // through the library's queue and could pass collected packets.
  if (WritesOwnPackets() && iQoS == 0) {
    // The library's checks, with its texts.
    int rc = MOSQ_ERR_SUCCESS;
    if (!IsValidMQTTTopicName(iTopic))
      rc = MOSQ_ERR_INVAL;
    else if (mosquitto_validate_utf8(iTopic.data(), static_cast<int>(iTopic.size())) != MOSQ_ERR_SUCCESS)
      rc = MOSQ_ERR_MALFORMED_UTF8;
    else if (2 + iTopic.size() + iPayload.size() > MaxMQTTRemainingLength)
      rc = MOSQ_ERR_PAYLOAD_SIZE;
    if (rc != MOSQ_ERR_SUCCESS) throw Exception(Format("MQTT publish failed: %s", mosquitto_strerror(rc)));
    std::lock_guard<std::mutex> lock(fWriteLock);
    if (fOwnSocket < 0) throw Exception("MQTT client not connected");
    if (fOwnPackets.size() - fOwnPacketsSent + iTopic.size() + iPayload.size() > MaxOwnPacketBytes)
      throw Exception("MQTT publish failed: the broker takes no more");
    AppendPublishPacket(fOwnPackets, iTopic, iPayload, iRetain);
    fOwnPacketsWaiting = true;
    return;
  }
  int rc = mosquitto_publish(fHandle, nullptr, iTopic.c_str(), static_cast<int>(iPayload.size()), iPayload.data(), iQoS,
                             iRetain);
  if (rc != MOSQ_ERR_SUCCESS) throw Exception(Format("MQTT publish failed: %s", mosquitto_strerror(rc)));
  if (std::this_thread::get_id() != fNetworkThreadID.load()) Wake();
}

void TMQTTClient::Report(TMQTTClientStatus iStatus) {
  if (fOnStatus) fOnStatus(iStatus, iStatus == mcsConnected);
}

namespace {

std::string LossReasonText(int iResult, int iErrno) {
  switch (iResult) {
    case MOSQ_ERR_SUCCESS: return {};
    case MOSQ_ERR_ERRNO: return "unreachable (" + std::error_code(iErrno, std::system_category()).message() + ")";
    case MOSQ_ERR_EAI: return "unreachable (host name not found)";
    case MOSQ_ERR_CONN_LOST: return "closed by the broker";
    case MOSQ_ERR_KEEPALIVE: return "no answer from the broker within the keep-alive time";
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE: return std::string("TLS failure (") + mosquitto_strerror(iResult) + ")";
    default: return mosquitto_strerror(iResult);
  }
}

}  // namespace

std::string TMQTTClient::LossReason() const {
  std::lock_guard<std::mutex> lock(fLossReasonLock);
  return fLossReason;
}

void TMQTTClient::ReportLoss(int iResult, int iErrno) {
  if (fLossReported.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(fLossReasonLock);
    fLossReason = LossReasonText(iResult, iErrno);
  }
  Report(mcsConnectionLost);
  Report(mcsReconnecting);
}

void TMQTTClient::OnConnect(mosquitto*, void* iSelf, int iResult) {
  auto* self = static_cast<TMQTTClient*>(iSelf);
  if (iResult == 0) {
    self->fRefused = false;
    if (self->WritesOwnPackets()) self->OpenOwnSocket();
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
  self->CloseOwnSocket();
  if (self->fStopping || iResult == 0) {
    if (wasConnected) self->Report(mcsDisconnected);
    return;
  }
  const int error = errno;
  if (self->fRefused.exchange(false)) return;
  // The network loop tries again by itself.
  self->ReportLoss(iResult, error);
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
