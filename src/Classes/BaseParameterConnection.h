#pragma once

// Connections with parameters: static and dynamic declarations, state publication with
// optional suppression, the set-request queue, and the MQTT bridge that mirrors every state to
// the broker and takes set requests from it.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Classes/AsyncQueue.h"
#include "Classes/BaseConnection.h"
#include "Classes/MQTTClient.h"
#include "Classes/RegularExpression.h"
#include "Classes/SimpleThread.h"

namespace quintor {

class TBaseParameterConnectionConfigData : public TBaseConnectionConfigData {
 public:
  // A new configuration starts with the bridge off; a stored one without "MQTT" reads as on.
  bool MQTTEnabled = false;
  std::string MQTTClientID;
  std::string MQTTTopicPrefix;

  static const TConnectionClassAttributes& Attributes();
  const TConnectionClassAttributes& GetClassAttributes() const override { return Attributes(); }

  IPersistentObject GetConfig() const override;
  void SetConfig(const IPersistentObject& iConfig) override;
  // The static parameters of the configured connection, in the order declared.
  IPersistentArray EnumerateParameters() const;
  std::vector<TParameterInfo> GetParameterList() const;

 protected:
  using TAddParameter = std::function<void(const TParameterInfo& iInfo)>;
  virtual void DoEnumerateParameters(const TAddParameter& iAdd) const;
};

struct TSetParameterInfo {
  std::string Parameter;
  TParameterValue Value;
  std::string SourceConnection;
  std::string SourceParameter;
  TParameterValue SourceValue;
  std::string Description;
  bool Handled = false;
  bool Echo = false;
  TParameterValue EchoValue;

  TSetParameterInfo() = default;
  TSetParameterInfo(std::string iParameter, TParameterValue iValue);
  static TSetParameterInfo CreateFromMessage(const TSetParameterValueMessage& iMessage);

  // Whole, case-sensitive match of Parameter against iPattern; oMatch holds the groups.
  bool Matches(const std::string& iPattern, TRegularExpressionMatch& oMatch) const;
  bool Matches(const std::string& iPattern) const;
  // $PARAMETER, $VALUE, $SOURCECONNECTION, $SOURCEPARAMETER, $SOURCEVALUE, $DESCRIPTION.
  std::string ReplaceValues(const std::string& iString) const;
};

// The next number of the process-wide publication counter (first 1).
int64_t NextParameterUpdateSeq();

// Threads: SetParameterState, DeclareDynamicParameter and PublishMQTTMessage on any of the
// connection's threads; DoSetParameter on "UpdateQueue <ID>"; the bridge's handlers on the MQTT
// client's thread; the connect loop on "MQTTConnectThread <ID>".
class TBaseParameterConnection : public TBaseConnection {
 public:
  TBaseParameterConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TBaseParameterConnection() override;
  void BeforeDestruction() override;

  void SetParameterState(const std::string& iParameter, const TParameterValue& iValue, bool iOnlyIfChanged);
  void DeclareDynamicParameter(const TParameterInfo& iInfo);
  void PublishMQTTMessage(const TMQTTMessage& iMessage);

  const std::string& GetMQTTPrefix() const { return fMQTTPrefix; }
  const std::string& GetMQTTClientID() const { return fMQTTClientID; }
  bool IsMQTTEnabled() const { return fMQTTEnabled; }
  // The bridge's waiting publications (for tests and the status view).
  size_t GetMQTTQueueCount();

  // The prefix of the bridge's topics: settings prefix, then topic prefix, client ID or
  // connection ID; slashes and blanks trimmed from both ends.
  static std::string ComputeMQTTPrefix(const std::string& iSettingsPrefix, const std::string& iTopicPrefix,
                                       const std::string& iClientID, const std::string& iConnectionID);

 protected:
  void DoAfterStart() override;
  // Carries out the request when this connection knows the parameter: sets Handled, and Echo
  // (with EchoValue) when the device will not report the new value itself. Raises on failure.
  virtual void DoSetParameter(TSetParameterInfo& ioInfo);
  // Stops the bridge's connect loop and the set-request worker and waits for them; a subclass
  // whose DoSetParameter uses its own members calls it (after BeforeDestruction stopped the bus
  // handlers) before those members die. Idempotent.
  void StopParameterThreads();

  TBaseParameterConnectionConfigData* fParameterConnectionConfigData;

 private:
  void ProcessSetParameter(const TSetParameterInfo& iItem);
  void OnMQTTStatus(TMQTTClientStatus iStatus, bool iConnected);
  void OnMQTTMessage(const std::string& iTopic, const std::string& iPayload);
  void FlushMQTTQueueLocked();
  void QueueMQTTMessageLocked(const TMQTTMessage& iMessage);
  void MQTTConnectLoop();

  std::atomic<bool> fDeleting{false};
  std::unique_ptr<TAsyncQueue<TSetParameterInfo>> fSetParameterQueue;
  std::mutex fLastValueLock;
  std::unordered_map<std::string, TParameterValue> fLastValueCache;

  bool fMQTTEnabled = false;
  std::string fMQTTPrefix;
  std::string fMQTTClientID;
  std::unique_ptr<TMQTTClient> fMQTTBridgeClient;
  // Waiting publications, one per topic: a newer state replaces the waiting one in place, so
  // the queue is bounded by the number of parameters and keeps the order of first appearance.
  std::mutex fMQTTPublishLock;
  std::list<TMQTTMessage> fMQTTPublishQueue;
  std::unordered_map<std::string, std::list<TMQTTMessage>::iterator> fMQTTQueuedTopics;
  std::unique_ptr<TSimpleThread> fMQTTConnectThread;
  // The same thread for the client's handlers; stays valid until the client has stopped.
  TSimpleThread* fMQTTConnectWakeup = nullptr;
};

}  // namespace quintor
