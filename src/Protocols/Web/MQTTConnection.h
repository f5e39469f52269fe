#pragma once

// A connection to an MQTT broker of the user's choice: received topics become parameter
// states, and setting a published topic publishes its value.

#include <memory>
#include <string>
#include <vector>

#include "Classes/BaseParameterConnection.h"
#include "Classes/MQTTClient.h"
#include "Classes/SimpleThread.h"

namespace quintor {

class TMQTTConnectionConfigData
    : public TConnectionConfigDataClass<TMQTTConnectionConfigData, TBaseParameterConnectionConfigData> {
 public:
  std::string Host;
  int Port = 1883;
  bool UseSSL = false;
  std::string ClientID;
  std::string User;
  std::string Password;
  std::vector<std::string> SubscribedTopics;
  std::vector<std::string> PublishedTopics;
  bool AllowAnyPublish = false;

  static const TConnectionClassAttributes& Attributes();
  // A missing "Port" keeps the port as it is (1883 for a new configuration).
  static const TConnectionConfigFields& ConfigFields();

  // The configuration dialog's check: the first subscribed line that is no topic filter, then
  // the first published line that is no topic name; empty when all are valid.
  std::string ValidateTopics() const;

 protected:
  void DoEnumerateParameters(const TAddParameter& iAdd) const override;
};

// Threads: the connect loop on "ConnectThread <ID>"; status and message events on the MQTT
// client's thread; DoSetParameter on "UpdateQueue <ID>".
class TMQTTConnection : public TTypedConnection<TBaseParameterConnection, TMQTTConnectionConfigData> {
 public:
  TMQTTConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TMQTTConnection() override;
  // The memory held for publications the broker has not taken yet (tests use a small one).
  void SetMaxWaitingBytes(size_t iBytes);

 protected:
  void DoStart() override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;
  void DoAfterSetRequests() override;
  // Publications are collected and written without waiting.
  bool SetRequestsRunAnywhere() const override { return true; }

 private:
  void ConnectLoop();
  void OnStatus(TMQTTClientStatus iStatus, bool iConnected);
  void OnMessage(const std::string& iTopic, const std::string& iPayload);
  bool MayPublish(const std::string& iTopic) const;

  TMQTTConnectionConfigData fConfig;
  std::vector<std::string> fPublishedTopics;  // lower-case, valid names only
  std::unique_ptr<TMQTTClient> fClient;
  std::unique_ptr<TSimpleThread> fConnectThread;
  TSimpleThread* fConnectWakeup = nullptr;
  bool fSetRunOpen = false;  // set-request worker only
};

}  // namespace quintor
