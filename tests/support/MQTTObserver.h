#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace quintor::test {

// One message as the broker delivered it, with what TMQTTClient does not report.
struct TMQTTDelivery {
  std::string Topic;
  std::string Payload;
  int QoS = 0;
  bool Retain = false;
};

// A plain libmosquitto client on a test broker: it subscribes with QoS 2, so every message
// arrives with the QoS it was published with, and records the retain flag the broker set.
class TMQTTObserver {
 public:
  explicit TMQTTObserver(int iPort, const std::string& iClientID = "observer");
  ~TMQTTObserver();
  TMQTTObserver(const TMQTTObserver&) = delete;
  TMQTTObserver& operator=(const TMQTTObserver&) = delete;

  // Waits for the broker's SUBACK: messages published after that reach this observer.
  bool Subscribe(const std::string& iFilter);
  void Publish(const std::string& iTopic, const std::string& iPayload, int iQoS = 0, bool iRetain = false);
  std::vector<TMQTTDelivery> Deliveries();
  // The deliveries on iTopic, waiting until there are at least iCount of them.
  std::vector<TMQTTDelivery> WaitForTopic(const std::string& iTopic, size_t iCount = 1);

 private:
  static void OnConnect(mosquitto*, void* iSelf, int iResult);
  static void OnSubscribe(mosquitto*, void* iSelf, int iMid, int, const int*);
  static void OnMessage(mosquitto*, void* iSelf, const mosquitto_message* iMessage);

  mosquitto* fHandle = nullptr;
  std::atomic<bool> fConnected{false};
  std::atomic<int> fSubAcks{0};
  std::mutex fLock;
  std::vector<TMQTTDelivery> fDeliveries;
};

}  // namespace quintor::test
