#pragma once

// The Ember+ provider: serves the parameters of every connection as the tree
// "Connections/<connection>/<parameter path>" to any number of Ember+ consumers over TCP. Values
// follow the parameter states; a consumer's write becomes a set request on the bus.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "Classes/BaseConnection.h"
#include "Classes/RegularExpression.h"
#include "Classes/ThreadSafety.h"
#include "lib/emberplus/EmberPlusBase.h"
#include "lib/emberplus/EmberPlusValueMapping.h"
#include "lib/emberplus/GlowOutput.h"
#include "lib/emberplus/GlowReader.h"

namespace quintor {

using TEmberPlusClientHandle = uint64_t;
class TEmberPlusProvider;

// One consumer's protocol state and the output waiting for its writer. Every method runs under
// the provider's lock.
class TEmberPlusProviderClient {
 public:
  TEmberPlusProviderClient(TEmberPlusProvider& iProvider, TEmberPlusClientHandle iHandle,
                           std::function<void()> iOutputReady);
  TEmberPlusProviderClient(const TEmberPlusProviderClient&) = delete;
  TEmberPlusProviderClient& operator=(const TEmberPlusProviderClient&) = delete;
  ~TEmberPlusProviderClient();

  void DataReceived(std::span<const uint8_t> iData);
  void NoDataReceived();
  bool IsParameterSubscribed(const TGlowTreeParameter* iParameter) const;
  // Whether this client has been told of the element: its parent's directory, or itself.
  bool HasSeen(const TGlowTreeElement* iElement) const;
  size_t GetSubscriptionCount() const { return fSubscribedParameters.size(); }

  // What the client is to be sent, in the order it was caused. The state of an element (value,
  // online flag) waits as a mark that is encoded from the tree when the writer takes it, so a
  // client that does not read costs one entry per element, never one per change, and never
  // gets a value older than one it already got. Directory answers are built when taken too.
  void QueueElement(const TGlowTreeElement* iElement, uint32_t iFields, uint8_t iSlot);
  // A keep-alive answer right behind another one is the same answer.
  void QueueBytes(std::vector<uint8_t> iBytes, bool iCollapse = false);
  // Appends the next output to ioBytes until about iBudget bytes; true when more waits (a large
  // answer is built in slices, the lock given up between them).
  bool TakeOutput(size_t iBudget, std::vector<uint8_t>& ioBytes);
  size_t GetWaitingCount() const { return fOutput.size(); }

 private:
  struct TPending {
    enum TKind { pkBytes, pkElement, pkDirectory, pkSubscribe, pkUnsubscribe };
    TKind Kind = pkBytes;
    const TGlowTreeElement* Element = nullptr;
    uint32_t Fields = 0;  // Directory: the fields asked for
    uint8_t Slot = 0;
    std::vector<uint8_t> Data{};  // pkBytes
  };
  using TDirectoryKey = std::tuple<const TGlowTreeElement*, uint32_t, uint8_t>;
  // The directory of a node being built, a slice at a time.
  struct TAnswer {
    const TGlowTreeNode* Node = nullptr;
    uint32_t Fields = 0;
    uint8_t Slot = 0;
    int64_t NextNumber = 0;
    size_t Written = 0;
    TGlowOutput Output;
  };

  // A parameter, or every parameter child of a node.
  void Subscribe(const TGlowTreeElement& iElement, bool iSubscribe);
  void CommandReceived(const SGlowCommand& iCommand, TGlowPath iPath);
  void ParameterReceived(const SGlowParameter& iParameter, uint32_t iFields, TGlowPath iPath);
  void OtherPackageReceived(std::span<const uint8_t> iPackage);
  void Queue(TPending iEntry);
  // Drops the client (once) when its output stayed over the bound for too long.
  void CheckBacklog();
  void StartAnswer(const TPending& iRequest, std::vector<uint8_t>& ioBytes);
  // False while children are left.
  bool ContinueAnswer(size_t iBudget, std::vector<uint8_t>& ioBytes);
  void Send(const std::vector<const TGlowTreeElement*>& iElements, uint32_t iFields, uint8_t iSlot,
            std::vector<uint8_t>& ioBytes);

  TEmberPlusProvider& fProvider;
  TEmberPlusClientHandle fHandle;
  std::function<void()> fOutputReady;
  TGlowReader fGlowReader;
  std::unordered_set<const TGlowTreeParameter*> fSubscribedParameters;
  std::unordered_set<const TGlowTreeElement*> fListedNodes;  // nodes whose directory it asked for
  int64_t fLastPacketReceived;
  bool fKeepaliveSent = false;
  bool fTimeoutSent = false;

  std::deque<TPending> fOutput;
  std::map<std::pair<const TGlowTreeElement*, uint8_t>, uint32_t> fMarkedFields;  // of the Element entries
  std::set<TDirectoryKey> fPendingDirectories;                                    // asked for, not begun
  size_t fWaitingBytes = 0;                                                       // of the Bytes entries
  std::unique_ptr<TAnswer> fAnswer;
  int64_t fOverBoundSince = -1;
  bool fDropped = false;  // reported as lagging: nothing more is queued
};

// Every public method takes the provider's lock. The events run inside it: they must not block.
// Each client's output waits in the provider until that client's writer takes it
// (TakeClientOutput), so no socket is written under the lock.
class TEmberPlusProvider : public TEmberPlusBase {
 public:
  using TClientTimeoutEvent = std::function<void(TEmberPlusClientHandle iHandle)>;
  // The client's output stayed over the bound of waiting entries for iMs (iMs < 0: it kept asking
  // for answers it does not read, beyond the bound of waiting bytes); it is to be disconnected.
  using TClientBehindEvent = std::function<void(TEmberPlusClientHandle iHandle, size_t iWaiting, int64_t iMs)>;
  // True when the write is being carried out, false when it is refused.
  using TParameterValueReceivedEvent =
      std::function<bool(const TGlowTreeParameter& iParameter, const TGlowTreeValue& iValue)>;

  TEmberPlusProvider();
  ~TEmberPlusProvider() override;

  // iOutputReady is called (under the lock) when output starts waiting for the client's writer.
  void AddClient(TEmberPlusClientHandle iHandle, std::function<void()> iOutputReady = {});
  void RemoveClient(TEmberPlusClientHandle iHandle);
  // Raise "Invalid client handle" for a handle that is not there.
  void ClientDataReceived(TEmberPlusClientHandle iHandle, std::span<const uint8_t> iData);
  void ClientNoDataReceived(TEmberPlusClientHandle iHandle);
  size_t GetClientCount();
  size_t GetSubscriptionCount(TEmberPlusClientHandle iHandle);
  // The client's writer thread: the next output, about iBudget bytes (a large answer whole once
  // its last slice is built); oMore when more waits. False when the client is gone.
  bool TakeClientOutput(TEmberPlusClientHandle iHandle, size_t iBudget, std::vector<uint8_t>& oBytes, bool& oMore);
  // Entries a client may have waiting (it is dropped after staying over them for iMs), and bytes
  // of answers it may leave unread (dropped at once beyond them).
  void SetBacklogLimit(size_t iEntries, int64_t iMs, size_t iBytes = DefaultMaxWaitingBytes);
  // Without the lock (gauges): entries waiting over all clients, and changes that found an
  // older one of the same element still waiting and took its place.
  size_t GetWaitingCount() const { return fWaitingCount.load(); }
  uint64_t GetCoalescedCount() const { return fCoalescedCount.load(); }

  static constexpr size_t DefaultMaxWaitingEntries = 1000;
  static constexpr int64_t DefaultMaxLagMs = 20000;
  static constexpr size_t DefaultMaxWaitingBytes = 1024 * 1024;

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

  TClientTimeoutEvent OnClientTimeout;
  TClientBehindEvent OnClientBehind;
  TParameterValueReceivedEvent OnParameterValueReceived;
  // Once: elements too deep for a Glow path were left out of an answer (the text says where).
  std::function<void(const std::string& iText)> OnServeLimit;

 private:
  friend class TEmberPlusProviderClient;
  TEmberPlusProviderClient& GetClient(TEmberPlusClientHandle iHandle);
  TGlowTreeParameter* DeclareParameter(const std::string& iIdentifierPath, const std::string& iDescription,
                                       EGlowAccess iAccess);

  // Whether the element's path fits in a Glow message; the first one that does not is reported.
  bool IsServable(const TGlowTreeElement* iElement);

  std::map<TEmberPlusClientHandle, std::unique_ptr<TEmberPlusProviderClient>> fClients;
  // The value-only message of a subscribed parameter's current value (cleared when its form is
  // declared again): what a waiting value mark sends.
  std::unordered_map<const TGlowTreeElement*, std::vector<uint8_t>> fValueMessages;
  bool fServeLimitReported = false;
  int64_t fKeepaliveIntervalMs = 10000;
  int64_t fReadTimeoutMs = 15000;
  size_t fMaxWaitingEntries = DefaultMaxWaitingEntries;
  int64_t fMaxLagMs = DefaultMaxLagMs;
  size_t fMaxWaitingBytes = DefaultMaxWaitingBytes;
  std::atomic<size_t> fWaitingCount{0};
  std::atomic<uint64_t> fCoalescedCount{0};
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
  // Output entries waiting over all consumers, and changes that took the place of an older one.
  size_t GetWaitingCount() const { return fProvider->GetWaitingCount(); }
  uint64_t GetCoalescedCount() const { return fProvider->GetCoalescedCount(); }
  // Before Start: the silence intervals in milliseconds, how often an idle client is looked at,
  // and how far a client may fall behind (TEmberPlusProvider::SetBacklogLimit; a client whose
  // socket takes no byte for iMaxLagMs is dropped too).
  void SetTiming(int64_t iKeepaliveIntervalMs, int64_t iReadTimeoutMs, int iIdlePollMs);
  void SetBacklogLimit(size_t iEntries, int64_t iMaxLagMs, size_t iBytes = TEmberPlusProvider::DefaultMaxWaitingBytes);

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
  int64_t fMaxLagMs = TEmberPlusProvider::DefaultMaxLagMs;
  TMutex fOfflineLock;
  std::set<std::string> fOfflineConnections GUARDED_BY(fOfflineLock);
  std::unique_ptr<TEmberPlusProvider> fProvider;
  // After the provider: destroyed first, so no client thread reaches a provider that is gone.
  std::unique_ptr<TEmberPlusProviderServer> fServer;
};

}  // namespace quintor
