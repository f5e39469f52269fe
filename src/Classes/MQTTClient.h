#pragma once

// The MQTT 3.1.1 client under the MQTT bridge and the MQTT connection: libmosquitto driven by a
// network thread of our own, reduced to what those two need.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct mosquitto;
struct mosquitto_message;

namespace quintor {

enum TMQTTClientStatus : uint8_t {
  mcsDisconnected,
  mcsRefusedProtocolVersion,
  mcsRefusedIdentifier,
  mcsRefusedServerUnavailable,
  mcsRefusedCredentials,
  mcsRefusedNotAuthorized,
  mcsConnectionLost,
  mcsConnecting,
  mcsReconnecting,
  mcsConnected,
};

struct TMQTTClientSettings {
  std::string Host = {};
  int Port = 1883;
  bool UseTLS = false;
  std::string User = {};
  std::string Password = {};
  std::string ClientID = {};
  // Certificates the broker's is checked against; the system's store when empty.
  std::string CAPath = "/etc/ssl/certs";
  // Publish collects QoS 0 packets, and Flush writes what was collected on the calling
  // thread, several packets in one write, instead of waking the network thread for each. For
  // callers that call Flush after a run of publications (ignored over TLS).
  bool WriteOnPublish = false;
};

class TMQTTClient {
 public:
  // Both handlers run on the client's network thread; the status handler also on a thread whose
  // Publish found the link broken (it reports the loss then).
  using TStatusHandler = std::function<void(TMQTTClientStatus iStatus, bool iConnected)>;
  using TMessageHandler = std::function<void(const std::string& iTopic, const std::string& iPayload)>;

  TMQTTClient(const TMQTTClientSettings& iSettings, TStatusHandler iOnStatus, TMessageHandler iOnMessage);
  ~TMQTTClient();
  TMQTTClient(const TMQTTClient&) = delete;
  TMQTTClient& operator=(const TMQTTClient&) = delete;

  // Optional, before Connect: called on the network thread before and after the messages of one
  // read turn (all the socket held), so the owner can hand them on together.
  void SetReadTurnHandlers(std::function<void()> iBegin, std::function<void()> iEnd) {
    fOnReadTurnBegin = std::move(iBegin);
    fOnReadTurnEnd = std::move(iEnd);
  }

  // Starts connecting with a clean session; the network thread then keeps the link up by
  // itself, retrying a lost or refused link after at most 5 s. Raises when the settings are unusable.
  void Connect();
  // Closes the link and stops the network thread, in whatever state the link is (connecting,
  // waiting to retry, connected); returns within about a second.
  void Disconnect();
  bool IsConnected() const { return fConnected; }
  bool IsConnectingOrConnected() const { return fStarted; }
  // Why the last link failed or was lost ("unreachable (Connection refused)", "TLS failure
  // (...)"), for the line that reports mcsConnectionLost; empty when nothing said why.
  std::string LossReason() const;

  // Raise an Exception when the client cannot take the request (not connected, bad topic...).
  void Subscribe(const std::string& iFilter, int iQoS);
  void Publish(const std::string& iTopic, const std::string& iPayload, int iQoS, bool iRetain);
  // With WriteOnPublish: writes what Publish collected, as far as the socket takes it (the
  // network thread writes the rest); otherwise nothing to do.
  void Flush();

 private:
  static void OnConnect(mosquitto*, void* iSelf, int iResult);
  static void OnDisconnect(mosquitto*, void* iSelf, int iResult);
  static void OnMessage(mosquitto*, void* iSelf, const mosquitto_message* iMessage);
  void Report(TMQTTClientStatus iStatus);
  void NetworkLoop();
  // One turn of our own poll on a connected plain link (the library's loop wakes for every
  // packet another thread queues, one byte of its wake-up pipe at a time).
  int PollTurn();
  int ReadPending();
  // The library's loop (connecting, or over TLS), with what it reads as one turn.
  int LibraryLoopTurn();
  // Ends the network thread's poll; one wake-up for any number of calls until it has woken.
  void Wake();
  // Collecting QoS 0 packets ourselves (WriteOnPublish on a plain link).
  bool WritesOwnPackets() const { return fSettings.WriteOnPublish && !fSettings.UseTLS; }
  void OpenOwnSocket();
  void CloseOwnSocket();
  void WriteOwnPacketsLocked();
  // Reports a failed or lost link once until the next successful connect; iResult and iErrno
  // (the library's result and errno where it failed) say why.
  void ReportLoss(int iResult, int iErrno);

  TMQTTClientSettings fSettings;
  TStatusHandler fOnStatus;
  TMessageHandler fOnMessage;
  std::function<void()> fOnReadTurnBegin;
  std::function<void()> fOnReadTurnEnd;
  mosquitto* fHandle = nullptr;
  std::mutex fLifeLock;  // Connect / Disconnect
  std::atomic<bool> fStarted{false};
  std::atomic<bool> fConnected{false};
  std::atomic<bool> fStopping{false};
  // A refused CONNACK is followed by the broker closing the link: that is no "lost" link.
  std::atomic<bool> fRefused{false};
  std::atomic<bool> fConnectedThisAttempt{false};
  std::atomic<bool> fLossReported{false};
  mutable std::mutex fLossReasonLock;
  std::string fLossReason;
  std::mutex fWaitLock;
  std::condition_variable fWaitChanged;  // ends the pause between attempts when stopping
  int fWakeFD = -1;                      // eventfd
  std::atomic<bool> fWakePending{false};
  // The packets Publish collected, written on a duplicate of the library's socket: the library
  // may close its own at any time on the network thread, and a descriptor number reused by the
  // next link must never get them. Closed only under fWriteLock, when the link ends.
  std::mutex fWriteLock;
  std::string fOwnPackets;
  size_t fOwnPacketsSent = 0;
  int fOwnSocket = -1;
  std::atomic<bool> fOwnPacketsWaiting{false};
  std::thread fNetworkThread;
  std::atomic<std::thread::id> fNetworkThreadID{};
};

// MQTT 3.1.1 topic rules: a name is non-empty and has no wildcard; a filter may use "+" as a
// whole level and "#" as the whole last level.
bool IsValidMQTTTopicName(const std::string& iTopic);
bool IsValidMQTTTopicFilter(const std::string& iFilter);

}  // namespace quintor
