#pragma once

// The Ember+ provider: serves the parameters of every connection as the tree
// "Connections/<connection>/<parameter path>" to any number of Ember+ consumers over TCP. Values
// follow the parameter states; a consumer's write becomes a set request on the bus.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "Classes/BaseConnection.h"
#include "Classes/RegularExpression.h"
#include "Classes/ThreadSafety.h"
#include "lib/emberplus/EmberPlusBase.h"
#include "lib/emberplus/EmberPlusValueMapping.h"
#include "lib/emberplus/GlowReader.h"

namespace quintor {

using TEmberPlusClientHandle = uint64_t;
class TEmberPlusProvider;

// One consumer's protocol state. Every method runs under the provider's lock.
class TEmberPlusProviderClient {
 public:
  TEmberPlusProviderClient(TEmberPlusProvider& iProvider, TEmberPlusClientHandle iHandle);
  TEmberPlusProviderClient(const TEmberPlusProviderClient&) = delete;
  TEmberPlusProviderClient& operator=(const TEmberPlusProviderClient&) = delete;

  void DataReceived(std::span<const uint8_t> iData);
  void NoDataReceived();
  bool IsParameterSubscribed(const TGlowTreeParameter* iParameter) const;
  // Whether this client has been told of the element: its parent's directory, or itself.
  bool HasSeen(const TGlowTreeElement* iElement) const;
  size_t GetSubscriptionCount() const { return fSubscribedParameters.size(); }

 private:
  // A parameter, or every parameter child of a node.
  void Subscribe(const TGlowTreeElement& iElement, bool iSubscribe);
  void CommandReceived(const SGlowCommand& iCommand, TGlowPath iPath);
  void ParameterReceived(const SGlowParameter& iParameter, uint32_t iFields, TGlowPath iPath);
  void OtherPackageReceived(std::span<const uint8_t> iPackage);

  TEmberPlusProvider& fProvider;
  TEmberPlusClientHandle fHandle;
  TGlowReader fGlowReader;
  std::unordered_set<const TGlowTreeParameter*> fSubscribedParameters;
  std::unordered_set<const TGlowTreeElement*> fListedNodes;  // nodes whose directory it asked for
  int64_t fLastPacketReceived;
  bool fKeepaliveSent = false;
  bool fTimeoutSent = false;
};

// Every public method takes the provider's lock. The events run inside it: they must not block
// (OnClientSendBytes only queues the bytes).
class TEmberPlusProvider : public TEmberPlusBase {
 public:
  using TClientSendBytesEvent = std::function<void(TEmberPlusClientHandle iHandle, const std::vector<uint8_t>& iData)>;
  using TClientTimeoutEvent = std::function<void(TEmberPlusClientHandle iHandle)>;
  // True when the write is being carried out, false when it is refused.
  using TParameterValueReceivedEvent =
      std::function<bool(const TGlowTreeParameter& iParameter, const TGlowTreeValue& iValue)>;

  TEmberPlusProvider();
  ~TEmberPlusProvider() override;

  void AddClient(TEmberPlusClientHandle iHandle);
  void RemoveClient(TEmberPlusClientHandle iHandle);
  // Raise "Invalid client handle" for a handle that is not there.
  void ClientDataReceived(TEmberPlusClientHandle iHandle, std::span<const uint8_t> iData);
  void ClientNoDataReceived(TEmberPlusClientHandle iHandle);
  size_t GetClientCount();
  size_t GetSubscriptionCount(TEmberPlusClientHandle iHandle);

  void DeclareParameterWithType(const std::string& iIdentifierPath, const std::string& iDescription,
                                EGlowParameterType iType, EGlowAccess iAccess);
  void DeclareParameterWithValue(const std::string& iIdentifierPath, const std::string& iDescription,
                                 const TGlowTreeValue& iValue, EGlowAccess iAccess);
  // Range and enumeration of a declared parameter, as far as iForm knows them.
  void SetParameterForm(const std::string& iIdentifierPath, const TGlowServedForm& iForm);
  // Sets the served value and sends it to every subscribed client; a missing parameter is
  // created when iAutoCreate, else "Unknown parameter: %s" is raised.
  void SetParameterValue(const std::string& iIdentifierPath, const TGlowTreeValue& iValue, bool iAutoCreate,
                         EGlowAccess iAccessWhenCreated = GlowAccess_Read,
                         const std::string& iDescriptionWhenCreated = "");

  // Marks the element at iIdentifierPath and everything below it online or offline, and tells
  // each client of the changes among the elements it has seen. Nothing when there is no element.
  void SetSubtreeOnline(const std::string& iIdentifierPath, bool iOnline);

  // Silence before a keep-alive request and before the client is dropped, in milliseconds.
  void SetKeepaliveIntervalMs(int64_t iValue);
  void SetReadTimeoutMs(int64_t iValue);
  int64_t GetKeepaliveIntervalMs();
  int64_t GetReadTimeoutMs();

  TClientSendBytesEvent OnClientSendBytes;
  TClientTimeoutEvent OnClientTimeout;
  TParameterValueReceivedEvent OnParameterValueReceived;
  // Once: elements too deep for a Glow path were left out of an answer (the text says where).
  std::function<void(const std::string& iText)> OnServeLimit;

 private:
  friend class TEmberPlusProviderClient;
  TEmberPlusProviderClient& GetClient(TEmberPlusClientHandle iHandle);
  void SendBytes(TEmberPlusClientHandle iHandle, const std::vector<uint8_t>& iData);
  // One message holding iElements, each with iFieldMask, on the S101 slot iSlot.
  void SendElements(TEmberPlusClientHandle iHandle, const std::vector<const TGlowTreeElement*>& iElements,
                    uint32_t iFieldMask, uint8_t iSlot);
  TGlowTreeParameter* DeclareParameter(const std::string& iIdentifierPath, const std::string& iDescription,
                                       EGlowAccess iAccess);

  // The elements of iElements whose paths fit in a Glow message, reporting the first cut.
  std::vector<const TGlowTreeElement*> Servable(const std::vector<const TGlowTreeElement*>& iElements);

  std::map<TEmberPlusClientHandle, std::unique_ptr<TEmberPlusProviderClient>> fClients;
  bool fServeLimitReported = false;
  int64_t fKeepaliveIntervalMs = 10000;
  int64_t fReadTimeoutMs = 15000;
};

class TEmberPlusProviderConnectionConfigData
    : public TConnectionConfigDataClass<TEmberPlusProviderConnectionConfigData, TBaseConnectionConfigData> {
 public:
  int Port = 9000;
  std::string BindIP;
  int KeepaliveInterval = 10;
  int ReadTimeout = 20;
  std::vector<std::string> ParameterFilter;

  static const TConnectionClassAttributes& Attributes();
  // A missing key keeps the member as it is, except for "ParameterFilter" (empty).
  static const TConnectionConfigFields& ConfigFields();
};

class TEmberPlusProviderServer;

// Threads: constructor, DoStart and destructor on the engine's thread; the state-change handler
// on the connection's receiver thread; the provider's events on the client threads of the
// server (accept loop "EmberServer <ID>", per client "EmberRead <address>" and "EmberWrite
// <address>").
class TEmberPlusProviderConnection : public TTypedConnection<TBaseConnection, TEmberPlusProviderConnectionConfigData> {
 public:
  TEmberPlusProviderConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TEmberPlusProviderConnection() override;

  int GetListeningPort() const;
  size_t GetClientCount();
  // Before Start: the silence intervals in milliseconds, how often an idle client is looked at,
  // and how many bytes a client may leave unread before it is dropped.
  void SetTiming(int64_t iKeepaliveIntervalMs, int64_t iReadTimeoutMs, int iIdlePollMs);
  void SetMaxQueuedBytes(size_t iValue);

  static constexpr size_t DefaultMaxQueuedBytes = 8 * 1024 * 1024;

 protected:
  void DoStart() override;

 private:
  bool IsServed(const std::string& iFullPath) const;
  // A connection's parameters are served as offline while its link is down.
  void SetConnectionOnline(const std::string& iConnection, bool iOnline);
  void KeepOfflineIfDown(const std::string& iConnection);
  void BuildTree();
  void HandleParameterStateChange(const TParameterStateChangeMessage& iMessage);
  void HandleDeclareParameter(const TDeclareParameterMessage& iMessage);
  bool HandleParameterValueReceived(const TGlowTreeParameter& iParameter, const TGlowTreeValue& iValue);

  TEmberPlusProviderConnectionConfigData fConfig;
  std::vector<IRegularExpression> fFilters;
  TMutex fOfflineLock;
  std::set<std::string> fOfflineConnections GUARDED_BY(fOfflineLock);
  std::unique_ptr<TEmberPlusProvider> fProvider;
  // After the provider: destroyed first, so no client thread reaches a provider that is gone.
  std::unique_ptr<TEmberPlusProviderServer> fServer;
};

}  // namespace quintor
