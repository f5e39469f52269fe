#pragma once

// The Ember+ consumer: connects to an Ember+ provider, walks its tree and maps every Ember+
// parameter (and optionally every matrix) to a parameter of its own, named by identifier path.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Classes/SimpleTimer.h"
#include "Classes/TCPConnection.h"
#include "lib/emberplus/EmberPlusBase.h"
#include "lib/emberplus/GlowReader.h"

namespace quintor {

enum TEmberPlusMatrixSupport : uint8_t { msDisabled, msWriteOnly, msSimple, msExpand };

template <>
struct TEnumDeclaration<TEmberPlusMatrixSupport> {
  static constexpr std::string_view Prefix = "ms";
  static constexpr std::array Names = {"msDisabled", "msWriteOnly", "msSimple", "msExpand"};
  static constexpr std::array Captions = {"Disabled", "Write-only (one string parameter)", "Simple (one string parameter)",
                                          "Extended (one parameter per target)"};
};

struct TEmberPlusMatrixConnection {
  int32_t Target = 0;
  std::vector<int32_t> Sources;
  EGlowConnectionOperation Operation = GlowConnectionOperation_Absolute;
};

// The client protocol engine. Every public method takes the tree lock; the events run inside it,
// on the thread that called DataReceived.
class TEmberPlusConsumer : public TEmberPlusBase {
 public:
  using TSendBytesEvent = std::function<void(const std::vector<uint8_t>& iData)>;
  using TElementEvent = std::function<void(TGlowTreeElement& iElement, uint32_t iFields, bool iIsNew)>;
  using TNodeEvent = std::function<void(TGlowTreeNode& iNode, uint32_t iFields, bool iIsNew)>;
  using TParameterEvent = std::function<void(TGlowTreeParameter& iParameter, uint32_t iFields, bool iIsNew)>;
  using TMatrixEvent = std::function<void(TGlowTreeMatrix& iMatrix, bool iIsNew)>;
  using TMatrixConnectionEvent = std::function<void(TGlowTreeMatrix& iMatrix, int32_t iTarget)>;
  using TEnumerateNodeEvent = std::function<void(TGlowTreeNode& iNode, bool& ioEnumerate)>;
  using TEnumerateMatrixEvent = std::function<void(TGlowTreeMatrix& iMatrix, bool& ioEnumerate)>;
  using TStreamEntryEvent = std::function<void(const SGlowStreamEntry& iEntry)>;

  TEmberPlusConsumer();

  // Raises the decoder's errors after decoding what it could.
  void DataReceived(std::span<const uint8_t> iData);
  void EnumerateRoot();
  void SendKeepAliveRequest();
  // Stream parameters send their values only to consumers that subscribed to them.
  void Subscribe(const TGlowTreeParameter& iParameter);
  // Forgets the whole tree (and any half-received frame).
  void ClearTree();
  void SendParameterValue(std::span<const int32_t> iPath, const TGlowTreeValue& iValue);
  void SendMatrixConnections(std::span<const int32_t> iPath, const std::vector<TEmberPlusMatrixConnection>& iConnections);
  void SendParameterValueByIdentifierPath(const std::string& iIdentifierPath, const TGlowTreeValue& iValue);
  void SendMatrixConnectionByIdentifierPath(const std::string& iIdentifierPath,
                                            const std::vector<TEmberPlusMatrixConnection>& iConnections);

  TSendBytesEvent OnSendBytes;
  TElementEvent OnElementReceived;
  TNodeEvent OnNodeReceived;
  TParameterEvent OnParameterReceived;
  TMatrixEvent OnMatrixReceived;
  TMatrixConnectionEvent OnMatrixConnectionChanged;
  TEnumerateNodeEvent OnEnumerateNode;
  TEnumerateMatrixEvent OnEnumerateMatrix;
  TStreamEntryEvent OnStreamEntry;

 private:
  TGlowTreeNode* FindParent(TGlowPath iPath);
  void AskDirectory(const TGlowTreeElement& iElement, EGlowElementType iType);
  void NodeReceived(const SGlowNode& iNode, uint32_t iFields, TGlowPath iPath);
  // Asks for the node's directory once it is online and the filter admits it.
  void WalkNode(TGlowTreeNode& iNode);
  void ParameterReceived(const SGlowParameter& iParameter, uint32_t iFields, TGlowPath iPath);
  void MatrixReceived(const SGlowMatrix& iMatrix, TGlowPath iPath);
  void ConnectionReceived(const SGlowConnection& iConnection, TGlowPath iPath);
  void OtherPackageReceived(std::span<const uint8_t> iPackage);
  void Send(const std::vector<uint8_t>& iBytes);

  TGlowReader fGlowReader;
};

class TEmberPlusConsumerConnectionConfigData
    : public TConnectionConfigDataClass<TEmberPlusConsumerConnectionConfigData, TBaseTCPConnectionConfigData> {
 public:
  TEmberPlusMatrixSupport MatrixSupport = msDisabled;
  std::vector<std::string> ParameterFilter;

  TEmberPlusConsumerConnectionConfigData() { Port = GetDefaultPort(); }
  static const TConnectionClassAttributes& Attributes();
  static const TConnectionConfigFields& ConfigFields();
  int GetDefaultPort() const override { return 9000; }
};

enum TEmberParameterType : uint8_t { ecptParameter, ecptMatrix, ecptMatrixTarget };

// What a set request needs of an element, copied out of the tree so that it never points into
// a tree that was cleared.
struct TEmberParameterInfo {
  TEmberParameterType ParameterType = ecptParameter;
  std::vector<int32_t> Path;  // the parameter's, or the matrix's for both matrix kinds
  EGlowParameterType GlowType = GlowParameterType_None;
  int32_t Factor = 1;
  int32_t Target = 0;
};

// Threads: constructor, DoStart and destructor on the engine's thread; ClientNewConnection and
// ClientDisconnect on "ConnectThread <ID>"; ClientReceive and the consumer's events on
// "ReadThread <ID>"; DoSetParameter on "UpdateQueue <ID>".
class TEmberPlusConsumerConnection
    : public TTypedConnection<TBaseBufferedAsyncTCPConnection, TEmberPlusConsumerConnectionConfigData> {
 public:
  TEmberPlusConsumerConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TEmberPlusConsumerConnection() override;

  // Before Start: how often a keep-alive request goes to the provider. After
  // MaxUnansweredKeepAlives of them without a byte in return the link is dropped and made anew.
  void SetKeepaliveIntervalMs(int64_t iValue) { fKeepaliveIntervalMs = iValue; }
  static constexpr int64_t DefaultKeepaliveIntervalMs = 10000;
  static constexpr int MaxUnansweredKeepAlives = 3;

 protected:
  void DoStart() override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;
  void ClientNewConnection(TBaseSimpleTCPClient& iSender) override;
  void ClientDisconnect(TBaseSimpleTCPClient& iSender) override;
  void ClientReceive(TSimpleBufferedAsyncTCPClient& iSender, const std::vector<uint8_t>& iData) override;

 private:
  bool AdmitsNode(const std::string& iIdentifierPath) const;
  void ParameterReceived(TGlowTreeParameter& iParameter, uint32_t iFields, bool iIsNew);
  void MatrixReceived(TGlowTreeMatrix& iMatrix, bool iIsNew);
  void MatrixConnectionChanged(TGlowTreeMatrix& iMatrix, int32_t iTarget);
  bool SetMatrix(const TEmberParameterInfo& iInfo, const std::string& iText);
  bool SetMatrixTarget(const TEmberParameterInfo& iInfo, const std::string& iText);

  void KeepaliveTick();
  void StreamParameterReceived(TGlowTreeParameter& iParameter, bool iIsNew);
  void StreamEntryReceived(const SGlowStreamEntry& iEntry);
  void PublishStreamValue(const std::string& iPath, TParameterValue iValue, int64_t iNowMs);
  void FlushStreamValues();

  TEmberPlusConsumerConnectionConfigData fConfig;
  std::unique_ptr<TEmberPlusConsumer> fConsumer;
  int64_t fKeepaliveIntervalMs = DefaultKeepaliveIntervalMs;
  std::atomic<int> fUnansweredKeepAlives{0};
  // Stopped first in the destructor: its ticks use the client and the consumer.
  std::unique_ptr<TSimpleTimer> fKeepaliveTimer;
  std::mutex fParameterInfoLock;
  std::map<std::string, TEmberParameterInfo> fParameterInfo;

  // Stream parameters by stream identifier, and the rate limit of each: meters may send far more
  // values than the bus and the bridge need.
  struct TStreamTarget {
    std::string Path;
    bool Packed = false;  // the value sits in an octet string at Descriptor
    SGlowStreamDescriptor Descriptor;
    int32_t Factor = 1;
    bool Integer = false;
  };
  struct TStreamState {
    int64_t LastPublishedMs = 0;
    bool HasPending = false;
    TParameterValue Pending;
  };
  std::mutex fStreamLock;
  std::map<int32_t, std::vector<TStreamTarget>> fStreamTargets;
  std::map<std::string, TStreamState> fStreamStates;
  std::unique_ptr<TSimpleTimer> fStreamTimer;

 public:
  // At most this many values a second are published per stream parameter; the latest one wins.
  static constexpr int MaxStreamUpdatesPerSecond = 25;
};

}  // namespace quintor
