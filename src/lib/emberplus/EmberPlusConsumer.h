#pragma once

// The Ember+ consumer: connects to an Ember+ provider, walks its tree and maps every Ember+
// parameter (and optionally every matrix) to a parameter of its own, named by identifier path.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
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
  static constexpr std::array Captions = {"Disabled", "Write-only (one string parameter)",
                                          "Simple (one string parameter)", "Extended (one parameter per target)"};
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
  using TFunctionEvent = std::function<void(TGlowTreeFunction& iFunction, uint32_t iFields, bool iIsNew)>;
  using TInvocationResultEvent = std::function<void(const SGlowInvocationResult& iResult)>;
  // A label of a matrix's target (iTarget true) or source, from the label parameters under the
  // matrix's label location: at once for those already known, later as they come or change.
  using TMatrixLabelEvent =
      std::function<void(TGlowTreeMatrix& iMatrix, bool iTarget, int32_t iNumber, const std::string& iLabel)>;

  TEmberPlusConsumer();

  // What a provider's tree can make us hold: an endless tree stops the walk at this many nodes
  // (matrices and functions count as nodes) or parameters, with one OnWalkLimit.
  static constexpr size_t DefaultMaxElements = 100000;
  void SetMaxElements(size_t iValue);
  // Directory requests sent and not yet answered; the others wait in order. One that gets no
  // answer for this long stops counting (some providers answer an empty node with nothing).
  static constexpr size_t MaxDirectoriesInFlight = 16;
  static constexpr int64_t DirectoryAnswerTimeoutMs = 3000;
  size_t GetDirectoriesInFlight();

  // Raises the decoder's errors after decoding what it could.
  void DataReceived(std::span<const uint8_t> iData);
  void EnumerateRoot();
  void SendKeepAliveRequest();
  // Stream parameters send their values only to consumers that subscribed to them.
  void Subscribe(const TGlowTreeParameter& iParameter);
  // Forgets the whole tree (and any half-received frame).
  void ClearTree();
  void SendParameterValue(std::span<const int32_t> iPath, const TGlowTreeValue& iValue);
  void SendMatrixConnections(std::span<const int32_t> iPath,
                             const std::vector<TEmberPlusMatrixConnection>& iConnections);
  // An Invoke of the function at iPath; the answer comes as OnInvocationResult.
  void InvokeFunction(std::span<const int32_t> iPath, int32_t iInvocationId, const std::vector<SGlowValue>& iArguments);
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
  TFunctionEvent OnFunctionReceived;
  TInvocationResultEvent OnInvocationResult;
  TMatrixLabelEvent OnMatrixLabel;
  // Once per walk: the walk stopped at a bound (the text says which).
  std::function<void(const std::string& iText)> OnWalkLimit;

 private:
  TGlowTreeNode* FindParent(TGlowPath iPath);
  void AskDirectory(const TGlowTreeElement& iElement, EGlowElementType iType);
  // Sends waiting directory requests while fewer than MaxDirectoriesInFlight are unanswered.
  void SendDirectories();
  // An element at iPath came: it answers a request for its parent's directory, or (an empty
  // node sends itself) for its own.
  void DirectoryAnswered(TGlowPath iPath);
  // False, and the walk stopped, when the tree holds iCount elements of that kind already.
  bool AdmitElement(size_t& ioCount, const char* iKind);
  void NodeReceived(const SGlowNode& iNode, uint32_t iFields, TGlowPath iPath);
  // Asks for the node's directory once it is online and the filter admits it.
  void WalkNode(TGlowTreeNode& iNode);
  void ParameterReceived(const SGlowParameter& iParameter, uint32_t iFields, TGlowPath iPath);
  void MatrixReceived(const SGlowMatrix& iMatrix, TGlowPath iPath);
  void ConnectionReceived(const SGlowConnection& iConnection, TGlowPath iPath);
  void FunctionReceived(const SGlowFunction& iFunction, uint32_t iFields, TGlowPath iPath);
  void OtherPackageReceived(std::span<const uint8_t> iPackage);
  void Send(const std::vector<uint8_t>& iBytes);

  // Labels: a matrix's label location, and the matrices that use each location.
  void SetLabelLocation(TGlowTreeMatrix& iMatrix);
  void LabelParameterReceived(const TGlowTreeParameter& iParameter);
  void ReportLabels(TGlowTreeMatrix& iMatrix, const TGlowTreeElement& iSignals);

  TGlowReader fGlowReader;
  struct TDirectoryRequest {
    std::vector<int32_t> Path;
    EGlowElementType Type;
  };
  std::deque<TDirectoryRequest> fWaitingDirectories;
  std::map<std::vector<int32_t>, int64_t> fDirectoriesInFlight;  // path -> when sent (steady ms)
  size_t fMaxElements = DefaultMaxElements;
  size_t fNodeCount = 0;  // nodes, matrices and functions
  size_t fParameterCount = 0;
  bool fWalkStopped = false;
  std::map<const TGlowTreeMatrix*, std::vector<int32_t>> fLabelLocations;
  std::map<std::vector<int32_t>, std::vector<TGlowTreeMatrix*>> fLabelMatrices;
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

enum TEmberParameterType : uint8_t { ecptParameter, ecptMatrix, ecptMatrixTarget, ecptFunction };

// What a set request needs of an element, copied out of the tree so that it never points into
// a tree that was cleared.
struct TEmberParameterInfo {
  TEmberParameterType ParameterType = ecptParameter;
  std::vector<int32_t> Path;  // the parameter's, or the matrix's for both matrix kinds
  EGlowParameterType GlowType = GlowParameterType_None;
  int32_t Factor = 1;
  int32_t Target = 0;
  // Functions: the declared argument types, when the provider declared them.
  bool HasArgumentTypes = false;
  std::vector<EGlowParameterType> ArgumentTypes{};
};

// Threads: constructor, DoStart and destructor on the engine's thread; ClientNewConnection and
// ClientDisconnect on "ConnectThread <ID>"; ClientReceive and the consumer's events on
// "ReadThread <ID>"; DoSetParameter on "UpdateQueue <ID>"; InvocationTick on "InvocationTimer <ID>".
//
// A function of the provider is a string parameter at its identifier path: setting it to a JSON
// array of arguments invokes the function, and a successful result becomes the parameter's
// state as a JSON array of the result values; a failure or a missing result is logged.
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
  // Before Start: how long an invocation waits for its result.
  void SetInvocationTimeoutMs(int64_t iValue) { fInvocationTimeoutMs = iValue; }
  static constexpr int64_t DefaultInvocationTimeoutMs = 10000;
  // Invocations waiting for their results; one more gives up the oldest.
  static constexpr size_t MaxWaitingInvocations = 64;
  size_t GetWaitingInvocationCount() {
    std::lock_guard lock(fInvocationLock);
    return fInvocations.size();
  }
  // Labels kept per matrix, targets and sources together.
  static constexpr size_t MaxMatrixLabels = 100000;
  // Before Start: the nodes (and, separately, the parameters) a walk keeps before it stops.
  void SetMaxTreeElements(size_t iValue);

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
  void MatrixLabelReceived(TGlowTreeMatrix& iMatrix, bool iTarget, int32_t iNumber, const std::string& iLabel);
  bool SetMatrix(const TEmberParameterInfo& iInfo, const std::string& iText);
  bool SetMatrixTarget(const std::string& iParameter, const TEmberParameterInfo& iInfo, const std::string& iText);
  bool SourcesByLabel(const std::string& iParameter, const TEmberParameterInfo& iInfo, const std::string& iText,
                      TEmberPlusMatrixConnection& ioConnection);

  void FunctionReceived(TGlowTreeFunction& iFunction, bool iIsNew);
  bool InvokeFunction(const std::string& iParameter, const TEmberParameterInfo& iInfo, const std::string& iText);
  void InvocationResultReceived(const SGlowInvocationResult& iResult);
  void InvocationTick();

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
  // Expand form: the names of targets and sources by matrix path; under fParameterInfoLock.
  struct TMatrixLabels {
    std::map<int32_t, std::string> Targets;
    std::map<int32_t, std::string> Sources;
  };
  std::map<std::vector<int32_t>, TMatrixLabels> fMatrixLabels;

  // Invocations waiting for their results, oldest first.
  struct TInvocation {
    int32_t Id = 0;
    std::string Parameter;
    int64_t SentMs = 0;
  };
  int64_t fInvocationTimeoutMs = DefaultInvocationTimeoutMs;
  std::mutex fInvocationLock;
  std::deque<TInvocation> fInvocations;
  int32_t fNextInvocationId = 1;
  // Stopped first in the destructor: its ticks log through the connection.
  std::unique_ptr<TSimpleTimer> fInvocationTimer;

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
