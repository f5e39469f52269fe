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
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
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

// One consumer's protocol state and the output waiting for its writer. The protocol state (reader,
// subscriptions, answers being built) is touched only under the provider's lock; the waiting
// output has a lock of its own, so the writer takes value changes and ready bytes without the
// provider's lock, and writers never wait for each other. Lock order: provider, then output.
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
  // online flag) waits as one entry per element, so a client that does not read costs one entry
  // per element, never one per change, and never gets a value older than one it already got.
  // A value change carries its message, encoded once for every client (iMessage); a newer one
  // takes the place of the one still waiting. Other marks and directory answers are built from
  // the tree when taken.
  // With iHoldWake, a writer to be woken is only marked (WakeIfHeld wakes it).
  void QueueValue(const TGlowTreeElement* iElement, std::shared_ptr<const std::vector<uint8_t>> iMessage,
                  bool iHoldWake = false);
  void WakeIfHeld();
  void QueueElement(const TGlowTreeElement* iElement, uint32_t iFields, uint8_t iSlot);
  // A keep-alive answer right behind another one is the same answer.
  void QueueBytes(std::vector<uint8_t> iBytes, bool iCollapse = false);

  // Writer thread, without the provider's lock: appends the next output to ioBytes until about
  // iBudget bytes (a large answer is built in slices, the provider's lock given up between
  // them); oMore when more waits. False once the client is gone.
  bool TakeOutput(size_t iBudget, std::vector<uint8_t>& ioBytes, bool& oMore);
  // The provider forgets the client (under its lock): the writer's next take says it is gone.
  void Forget();

 private:
  struct TPending {
    enum TKind { pkBytes, pkValue, pkElement, pkDirectory, pkSubscribe, pkUnsubscribe };
    TKind Kind = pkBytes;
    const TGlowTreeElement* Element = nullptr;
    uint32_t Fields = 0;  // Directory: the fields asked for
    uint8_t Slot = 0;
    std::shared_ptr<const std::vector<uint8_t>> Message{};  // pkValue
    std::vector<uint8_t> Data{};                            // pkBytes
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
  // Under the output lock; true when the output was empty (the writer is to be woken).
  bool Queue(TPending iEntry);
  void WakeWriter();
  // Drops the client (once) when its output stayed over the bound for too long; under the
  // output lock.
  void CheckBacklog();
  // Under the output lock: takes what needs no tree (value messages, ready bytes); false when an
  // entry that needs the tree is next.
  bool TakeReady(size_t iBudget, std::vector<uint8_t>& ioBytes);
  // Under the provider's and the output lock: the entries that need the tree, until a ready one
  // is next.
  void TakeFromTree(size_t iBudget, std::vector<uint8_t>& ioBytes);
  void StartAnswer(const TPending& iRequest, std::vector<uint8_t>& ioBytes);
  // False while children are left.
  bool ContinueAnswer(size_t iBudget, std::vector<uint8_t>& ioBytes);
  void Send(const std::vector<const TGlowTreeElement*>& iElements, uint32_t iFields, uint8_t iSlot,
            std::vector<uint8_t>& ioBytes);
  void PopFront();

  TEmberPlusProvider& fProvider;
  TEmberPlusClientHandle fHandle;
  std::function<void()> fOutputReady;
  TGlowReader fGlowReader;
  std::unordered_set<const TGlowTreeParameter*> fSubscribedParameters;
  std::unordered_set<const TGlowTreeElement*> fListedNodes;  // nodes whose directory it asked for
  int64_t fLastPacketReceived;
  bool fKeepaliveSent = false;
  bool fTimeoutSent = false;
  bool fWakeHeld = false;
  std::set<TDirectoryKey> fPendingDirectories;  // asked for, not begun
  std::unique_ptr<TAnswer> fAnswer;             // the writer's, under the provider's lock

  std::mutex fOutputLock;
  // Under fOutputLock. Entries stay where they are while others are added or taken from the
  // front, so the marks point at them.
  std::deque<TPending> fOutput;
  std::unordered_map<const TGlowTreeElement*, TPending*> fWaitingValues;          // pkValue entries
  std::map<std::pair<const TGlowTreeElement*, uint8_t>, uint32_t> fMarkedFields;  // of the Element entries
  size_t fWaitingBytes = 0;                                                       // of the Bytes entries
  bool fAnswering = false;  // an answer is being built: it goes before the entries behind it
  int64_t fOverBoundSince = -1;
  bool fDropped = false;  // reported as lagging: nothing more is queued
  bool fForgotten = false;
};

// Every public method takes the provider's lock. The events run inside it: they must not block.
// Each client's output waits in its record until that client's writer takes it (ClientOfWriter,
// then TEmberPlusProviderClient::TakeOutput), so no socket is written under the lock.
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
  // For the client's writer thread, which takes its output from the record it is handed (kept
  // alive while the writer holds it; empty when the client is gone).
  std::shared_ptr<TEmberPlusProviderClient> ClientOfWriter(TEmberPlusClientHandle iHandle);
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

  // While held, the writers that value changes are for are woken by WakeHeldWriters, once for a
  // run of changes rather than once for each.
  void HoldWriterWakes(bool iHold);
  void WakeHeldWriters();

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

  std::map<TEmberPlusClientHandle, std::shared_ptr<TEmberPlusProviderClient>> fClients;
  // The parameters whose values were set, by identifier path (the tree never drops an element):
  // a change finds its parameter without walking the tree.
  std::unordered_map<std::string, TGlowTreeParameter*> fParametersByPath;
  bool fServeLimitReported = false;
  bool fHoldWakes = false;
  std::atomic<bool> fWakesHeld{false};
  int64_t fKeepaliveIntervalMs = 10000;
  int64_t fReadTimeoutMs = 15000;
  // Read by writers without the provider's lock.
  std::atomic<size_t> fMaxWaitingEntries{DefaultMaxWaitingEntries};
  std::atomic<int64_t> fMaxLagMs{DefaultMaxLagMs};
  std::atomic<size_t> fMaxWaitingBytes{DefaultMaxWaitingBytes};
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
  // Receiver thread, after each message: wakes the writers of the changes so far once no more
  // messages wait, or every so many changes. The receiver as handed to the handler (the
  // connection's member is being cleared while its last handler runs).
  void WakeWritersAfterRun(TSimpleMQReceiver& iReceiver);

  TEmberPlusProviderConnectionConfigData fConfig;
  std::vector<IRegularExpression> fFilters;
  int64_t fMaxLagMs = TEmberPlusProvider::DefaultMaxLagMs;
  TMutex fOfflineLock;
  std::set<std::string> fOfflineConnections GUARDED_BY(fOfflineLock);
  int fChangesSinceWake = 0;  // receiver thread
  // What a state change needs of its parameter, by full path, so a change costs neither a filter
  // match nor a look into the cache (whose lock the cache's own writer holds for every change).
  // A declaration on the bus renews it; one made in the cache alone is seen within
  // kDeclarationRecheckMs. Receiver thread; one entry per parameter of the system.
  struct TServedParameter {
    bool Served = false;
    bool Declared = false;
    EGlowAccess Access = GlowAccess_Read;
    std::string Description;
    TGlowServedForm Form;
    int64_t LookedUpMs = 0;
    std::string IdentifierPath;
  };
  static constexpr int64_t kDeclarationRecheckMs = 1000;
  std::unordered_map<std::string, TServedParameter> fServedParameters;
  std::unique_ptr<TEmberPlusProvider> fProvider;
  // After the provider: destroyed first, so no client thread reaches a provider that is gone.
  std::unique_ptr<TEmberPlusProviderServer> fServer;
};

}  // namespace quintor
