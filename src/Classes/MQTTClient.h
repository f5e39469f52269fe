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
  // Publish writes the packet on the calling thread instead of waking the network thread for
  // it. The write takes the library's callback lock: only for callers that hold no lock a
  // status or message handler of this client waits for (ignored over TLS).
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

  // Starts connecting with a clean session; the network thread then keeps the link up by
  // itself, retrying a lost or refused link after at most 5 s. Raises when the settings are unusable.
  void Connect();
  // Closes the link and stops the network thread, in whatever state the link is (connecting,
  // waiting to retry, connected); returns within about a second.
  void Disconnect();
  bool IsConnected() const { return fConnected; }
  bool IsConnectingOrConnected() const { return fStarted; }

  // Raise an Exception when the client cannot take the request (not connected, bad topic...).
  void Subscribe(const std::string& iFilter, int iQoS);
  void Publish(const std::string& iTopic, const std::string& iPayload, int iQoS, bool iRetain);

 private:
  static void OnConnect(mosquitto*, void* iSelf, int iResult);
  static void OnDisconnect(mosquitto*, void* iSelf, int iResult);
  static void OnMessage(mosquitto*, void* iSelf, const mosquitto_message* iMessage);
  void Report(TMQTTClientStatus iStatus);
  void NetworkLoop();
  int ReadPending();
  // Reports a failed or lost link once until the next successful connect.
  void ReportLoss();

  TMQTTClientSettings fSettings;
  TStatusHandler fOnStatus;
  TMessageHandler fOnMessage;
  mosquitto* fHandle = nullptr;
  std::mutex fLifeLock;  // Connect / Disconnect
  std::atomic<bool> fStarted{false};
  std::atomic<bool> fConnected{false};
  std::atomic<bool> fStopping{false};
  // A refused CONNACK is followed by the broker closing the link: that is no "lost" link.
  std::atomic<bool> fRefused{false};
  std::atomic<bool> fConnectedThisAttempt{false};
  std::atomic<bool> fLossReported{false};
  std::mutex fWaitLock;
  std::condition_variable fWaitChanged;  // ends the pause between attempts when stopping
  std::thread fNetworkThread;
  std::atomic<std::thread::id> fNetworkThreadID{};
};

// MQTT 3.1.1 topic rules: a name is non-empty and has no wildcard; a filter may use "+" as a
// whole level and "#" as the whole last level.
bool IsValidMQTTTopicName(const std::string& iTopic);
bool IsValidMQTTTopicFilter(const std::string& iFilter);

}  // namespace quintor
