#include "MQTTObserver.h"

#include <mosquitto.h>

#include <stdexcept>

#include "TestSupport.h"

namespace quintor::test {

TMQTTObserver::TMQTTObserver(int iPort, const std::string& iClientID) {
  mosquitto_lib_init();
  fHandle = mosquitto_new(iClientID.c_str(), true, this);
  if (!fHandle) throw std::runtime_error("mosquitto_new failed");
  // Set before connecting, so the broker's first answer finds its callback in place.
  mosquitto_connect_callback_set(fHandle, &TMQTTObserver::OnConnect);
  mosquitto_subscribe_callback_set(fHandle, &TMQTTObserver::OnSubscribe);
  mosquitto_message_callback_set(fHandle, &TMQTTObserver::OnMessage);
  if (mosquitto_connect(fHandle, "127.0.0.1", iPort, 30) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(fHandle) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(fHandle);
    throw std::runtime_error("observer cannot connect");
  }
  // A successful mosquitto_connect doesn't yet mean that the broker has accepted the client; that
  // answer comes through OnConnect.
  if (!WaitFor([&] { return fConnected.load(); })) throw std::runtime_error("observer not connected");
}

TMQTTObserver::~TMQTTObserver() {
  mosquitto_disconnect(fHandle);
  // Without force this waits for the loop thread to end, which the disconnect before it brings
  // about. The handle may be destroyed only after that.
  mosquitto_loop_stop(fHandle, false);
  mosquitto_destroy(fHandle);
}

bool TMQTTObserver::Subscribe(const std::string& iFilter) {
  // Read before subscribing, because the acknowledgement can arrive before mosquitto_subscribe
  // returns.
  int before = fSubAcks;
  if (mosquitto_subscribe(fHandle, nullptr, iFilter.c_str(), 2) != MOSQ_ERR_SUCCESS) return false;
  return WaitFor([&] { return fSubAcks > before; });
}

void TMQTTObserver::Publish(const std::string& iTopic, const std::string& iPayload, int iQoS, bool iRetain) {
  mosquitto_publish(fHandle, nullptr, iTopic.c_str(), static_cast<int>(iPayload.size()), iPayload.data(), iQoS,
                    iRetain);
}

std::vector<TMQTTDelivery> TMQTTObserver::Deliveries() {
  std::lock_guard<std::mutex> lock(fLock);
  return fDeliveries;
}

std::vector<TMQTTDelivery> TMQTTObserver::WaitForTopic(const std::string& iTopic, size_t iCount) {
  std::vector<TMQTTDelivery> found;
  WaitFor([&] {
    // Each check goes through the full list again, so earlier finds would be counted twice. After
    // a timeout the result can hold fewer than iCount.
    found.clear();
    for (auto& delivery : Deliveries())
      if (delivery.Topic == iTopic) found.push_back(delivery);
    return found.size() >= iCount;
  });
  return found;
}

void TMQTTObserver::OnConnect(mosquitto*, void* iSelf, int iResult) {
  // Another result is a refusal and leaves fConnected false, so the constructor throws.
  if (iResult == 0) static_cast<TMQTTObserver*>(iSelf)->fConnected = true;
}

void TMQTTObserver::OnSubscribe(mosquitto*, void* iSelf, int, int, const int*) {
  ++static_cast<TMQTTObserver*>(iSelf)->fSubAcks;
}

void TMQTTObserver::OnMessage(mosquitto*, void* iSelf, const mosquitto_message* iMessage) {
  auto* self = static_cast<TMQTTObserver*>(iSelf);
  // Copied because the library frees the message after the callback. The explicit length keeps
  // zero bytes in the payload.
  TMQTTDelivery delivery{
      iMessage->topic,
      std::string(static_cast<const char*>(iMessage->payload), static_cast<size_t>(iMessage->payloadlen)),
      iMessage->qos, iMessage->retain};
  std::lock_guard<std::mutex> lock(self->fLock);
  self->fDeliveries.push_back(std::move(delivery));
}

}  // namespace quintor::test
