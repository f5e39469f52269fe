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
#include <unordered_set>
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
  // The base's, then the object "MQTT" with "Enabled", "ClientID", "TopicPrefix".
  static const TConnectionConfigFields& ConfigFields();
  const TConnectionConfigFields& GetConfigFields() const override { return ConfigFields(); }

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

// What a peer can grow in one parameter connection. A peer picks the parameter IDs (MQTT topics,
// Ember+ paths), the size of a value and how fast set requests come; each has a ceiling, and
// what goes beyond it is refused with a rate-limited log line.
struct TParameterConnectionLimits {
  // Distinct parameter IDs beyond the static list that get states or declarations.
  size_t MaxDynamicParameters = 100000;
  // Text of one state or one set request's value.
  size_t MaxValueBytes = size_t{1} << 20;
  // Set requests waiting for DoSetParameter, and the bytes of their texts.
  size_t MaxSetRequests = 10000;
  size_t MaxSetRequestBytes = size_t{64} << 20;
  // Bridge publications the client holds for a broker that has not taken them yet; beyond
  // either, newer states wait in the bridge's queue, one per topic.
  size_t MaxBridgePendingPublications = 10000;
  size_t MaxBridgePendingBytes = size_t{64} << 20;
};

// Threads: SetParameterState, DeclareDynamicParameter and PublishMQTTMessage on any of the
// connection's threads; set requests arrive where the bus hands out; DoSetParameter and
// DoAfterSetRequests on "UpdateQueue <ID>" (with SetRequestsRunAnywhere, at times on the
// converter's thread instead, never two at once); the bridge's handlers on the MQTT
// client's thread; the connect loop on "MQTTConnectThread <ID>".
class TBaseParameterConnection : public TBaseConnection {
 public:
  TBaseParameterConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TBaseParameterConnection() override;

  void SetParameterState(const std::string& iParameter, const TParameterValue& iValue, bool iOnlyIfChanged);
  void DeclareDynamicParameter(const TParameterInfo& iInfo);
  void PublishMQTTMessage(const TMQTTMessage& iMessage);

  // Before Start; tests use small ceilings.
  void SetLimits(const TParameterConnectionLimits& iLimits) { fLimits = iLimits; }
  const TParameterConnectionLimits& GetLimits() const { return fLimits; }
  // Puts a set request on the queue of DoSetParameter; false (with a warning) when the queue is
  // full, the value too large or the connection not started yet.
  bool EnqueueSetRequest(TSetParameterInfo iInfo) { return EnqueueSetRequest(std::move(iInfo), false); }
  // iTakeOver: queued without waking the worker, for the calling thread's TQueueTakeOver scope.
  bool EnqueueSetRequest(TSetParameterInfo iInfo, bool iTakeOver);
  // Set requests taken and not yet through DoSetParameter.
  size_t GetSetRequestCount() const { return fSetRequestCount.load(); }

  const std::string& GetMQTTPrefix() const { return fMQTTPrefix; }
  const std::string& GetMQTTClientID() const { return fMQTTClientID; }
  bool IsMQTTEnabled() const { return fMQTTEnabled; }
  // The bridge's publications waiting for a broker link (for tests and the status view).
  size_t GetMQTTQueueCount();
  // Those and the ones the client has not yet sent or had acknowledged: what the gauge shows.
  size_t GetMQTTWaitingCount();

  // The prefix of the bridge's topics: settings prefix, then topic prefix, client ID or
  // connection ID; slashes and blanks trimmed from both ends.
  static std::string ComputeMQTTPrefix(const std::string& iSettingsPrefix, const std::string& iTopicPrefix,
                                       const std::string& iClientID, const std::string& iConnectionID);

 protected:
  void DoAfterStart() override;
  // Carries out the request when this connection knows the parameter: sets Handled, and Echo
  // (with EchoValue) when the device will not report the new value itself. Raises on failure.
  virtual void DoSetParameter(TSetParameterInfo& ioInfo);
  // After the set requests the worker found waiting in one turn, on the same thread: a
  // connection can send what DoSetParameter collected in one go.
  virtual void DoAfterSetRequests() {}
  // True for a connection whose DoSetParameter and DoAfterSetRequests never block (they only
  // collect, and send without waiting): a thread that publishes set requests at the end of its
  // turn (the converter) may then carry them out itself, saving the hand-over to the worker.
  virtual bool SetRequestsRunAnywhere() const { return false; }
  // Stops the bridge's connect loop and client and the set-request worker and waits for them:
  // the stop step of this level. Idempotent.
  void StopParameterThreads();

  TBaseParameterConnectionConfigData* fParameterConnectionConfigData;

 private:
  void ProcessSetParameter(const TSetParameterInfo& iItem);
  // Counts a dynamic parameter ID the first time it is seen; false when it would pass the ceiling.
  bool AdmitParameterLocked(const std::string& iParameter);
  bool ValueFits(const std::string& iParameter, const TParameterValue& iValue, const char* iWhat);
  void OnMQTTStatus(TMQTTClientStatus iStatus, bool iConnected);
  void OnMQTTMessage(const std::string& iTopic, const std::string& iPayload);
  void FlushMQTTQueueLocked();
  void QueueMQTTMessageLocked(const TMQTTMessage& iMessage);
  void MQTTConnectLoop();

  TParameterConnectionLimits fLimits;
  // Null where nobody keeps counters (no engine, or counting switched off).
  std::shared_ptr<TConnectionCounters> fCounters;
  std::unique_ptr<TAsyncQueue<TSetParameterInfo>> fSetParameterQueue;
  // With SetRequestsRunAnywhere: how a thread that takes set requests over reaches the queue.
  std::shared_ptr<TQueueTakeOverGate> fTakeOverGate;
  void CloseTakeOverGate();
  // The bus receiver that puts set requests for this connection on fSetParameterQueue.
  TGUID fSetRequestReceiver;
  // Waiting set requests and their bytes, counted from the enqueue to the end of DoSetParameter.
  std::atomic<size_t> fSetRequestCount{0};
  std::atomic<size_t> fSetRequestBytes{0};
  // Guards the last-value cache and the dynamic parameter IDs seen so far.
  std::mutex fLastValueLock;
  std::unordered_map<std::string, TParameterValue> fLastValueCache;
  std::unordered_set<std::string> fDynamicParameters;
  // From the user's configuration; never counted against the ceiling, whatever came first.
  std::unordered_set<std::string> fStaticParameters;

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
