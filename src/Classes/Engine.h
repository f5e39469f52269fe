#pragma once

// The one object that owns everything that runs: the bus, the log writer, the parameter
// cache, the configured connections with their running instances, the converter rules and the
// application settings. It reads the configuration file at construction and writes it back
// after every change.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Classes/BaseConnection.h"
#include "Classes/ConverterRule.h"
#include "Classes/GatewayStatus.h"
#include "Classes/LogWriter.h"
#include "Classes/ParameterCache.h"
#include "Classes/SharedRecords.h"
#include "Classes/SimpleMQ.h"
#include "Classes/SimpleTimer.h"

namespace quintor {

// Sent by the engine's timer to its converter thread; the answer proves that the bus and the
// converter still move.
struct TEngineHeartbeat {
  int64_t Sequence = 0;
};

class TEngineConnectionInfo {
 public:
  TConnectionInfo Info;
  bool Enabled = false;
  TConnectionState State = csStopped;
  std::string ErrorMessage;
  IPersistentObject Config;
  std::unique_ptr<TBaseConnectionConfigData> ActiveConfigData;
  TConnectionPtr ActiveConnection;

  ~TEngineConnectionInfo();
  bool TryGetConnectionTypeInfo(TConnectionTypeInfo& oTypeInfo) const;
};

// The rules as the converter sees them: the tree and, per source path, its enabled rules in
// walk order. Never changed once published; shared by reference.
struct TConverterRuleSet {
  // A destination's path split once: an empty connection marks a path without "/".
  struct TTarget {
    std::string Connection;
    std::string Parameter;
  };
  struct TPreparedRule {
    const TConverterRule* Rule;
    std::vector<TTarget> Targets;  // one per destination, same order
  };

  TConverterRuleFolder Root;
  std::vector<TPreparedRule> Rules;  // every enabled rule, in walk order
  std::unordered_map<std::string, std::vector<const TPreparedRule*>> BySource;
  std::unordered_set<std::string> Conditions;  // the parameters the enabled rules' conditions read

  explicit TConverterRuleSet(TConverterRuleFolder iRoot);
  TConverterRuleSet(const TConverterRuleSet&) = delete;
  TConverterRuleSet& operator=(const TConverterRuleSet&) = delete;
};
using TConverterRulesSnapshot = std::shared_ptr<const TConverterRuleSet>;

// A change of what the engine keeps, told to its observers once it has taken effect.
enum TEngineChangeKind : uint8_t {
  eckConnectionAdded,
  eckConnectionRemoved,
  eckConnectionChanged,  // its stored configuration
  eckConnectionStarted,
  eckConnectionStopped,
  eckRules,
  eckSettings
};
struct TEngineChange {
  TEngineChangeKind Kind = eckRules;
  std::string ConnectionID;  // the connection kinds only
};
using TEngineChangeObserver = std::function<void(const TEngineChange& iChange)>;

// Threads: every public operation on one thread (the program's main thread); the converter
// (ReceiverParameterStateChange) on its own receiver thread; the log operations,
// SendSetParameterValue and SetState publish only, from any thread.
class TEngine {
 public:
  // iRootFolder ends with "/" and exists, as does its "Log" folder. iAttachLogSinks runs once
  // the bus exists and before the configuration is read, so that what reading it logs reaches
  // every sink; what it attaches must be gone before the engine.
  explicit TEngine(const std::string& iRootFolder, const std::function<void(TSimpleMQBus&)>& iAttachLogSinks = {});
  ~TEngine();
  TEngine(const TEngine&) = delete;
  TEngine& operator=(const TEngine&) = delete;

  void Initialize();
  void StartEnabledConnections();
  void Finalize();

  const TQuintorSettings& GetSettings() const { return fSettings; }
  void SetSettings(const TQuintorSettings& iValue);
  TSimpleMQBus& GetMessageBus() { return *fMessageBus; }
  TParameterCache& GetParameterCache() { return *fParameterCache; }
  TGatewayStatus& GetStatus() { return *fStatus; }
  // Before StartEnabledConnections: iPing runs on the converter thread about every iInterval
  // for as long as the bus and the converter move.
  void SetWatchdog(std::chrono::milliseconds iInterval, std::function<void()> iPing);
  const std::string& GetConfigFilename() const { return fConfigFilename; }
  // Before StartEnabledConnections: what connections use to run engine operations.
  void SetOperations(TEngineOperations* iOperations) { fConnectionContext.Operations = iOperations; }

  std::vector<TConnectionInfo> GetConnections() const;
  bool TryGetConnectionInfo(const std::string& iID, TConnectionInfo& oConnectionInfo) const;
  TConnectionInfo GetConnectionInfo(const std::string& iID) const;
  TConnectionStateInfo GetConnectionState(const std::string& iID) const;
  IPersistentObject GetConnectionConfig(const std::string& iID) const;
  TConnectionInfo AddConnection(const IPersistentObject& iConfig);
  void RemoveConnection(const std::string& iID);
  void StartConnection(const std::string& iID);
  void StopConnection(const std::string& iID);
  void SetConnectionConfig(const std::string& iID, const IPersistentObject& iNewConfig);
  // The running connection instance, or nullptr.
  TBaseConnection* GetActiveConnection(const std::string& iID) const;

  // Redundancy: a standby runs only the connections whose "RunOn" is "Both"; the others stay
  // enabled, stopped, until the gateway is made active again. An engine nobody makes standby is
  // active and runs everything. Once called, the active-only connections follow the device
  // write fence (DeviceWriteFence.h).
  void SetActive(bool iActive);
  bool IsActive() const { return fActive; }
  // "RunOn" of a stored connection is "Active" (also when absent or unknown), not "Both".
  static bool RunsOnActiveOnly(const IPersistentObject& iConfig);
  // Runs after every successful save with the tree just written (engine thread).
  void SetOnConfigSaved(std::function<void(const IPersistentObject&)> iHandler) {
    fOnConfigSaved = std::move(iHandler);
  }

  // Every view of the configuration (the window, a web page) follows the changes it did not
  // make itself through these; they run on the engine's thread, after the change, and must
  // not change the engine. The id removes the observer again.
  int AddChangeObserver(TEngineChangeObserver iObserver);
  void RemoveChangeObserver(int iID);
  // Counts every change of the rules; a page that read them at one count may tell whether its
  // copy is still the engine's.
  uint64_t GetRulesRevision() const { return fRulesGeneration.load(std::memory_order_acquire); }

  TConverterRuleFolder GetConverterRules() const;
  TConverterRulesSnapshot GetConverterRulesSnapshot() const;
  // Raises when the rules cannot be saved; the engine then keeps the rules it had.
  void SetConverterRules(const TConverterRuleFolder& iValue);

  void SendSetParameterValue(const TSetParameterValueMessage& iMessage);
  // A log line with the engine as origin; any thread.
  void Log(TLogLevel iLevel, const std::string& iText);

  // The converter's work for one parameter change (runs on the converter thread; public for
  // benchmarks). iUseIndex false walks every rule as a plain comparison would.
  void KeepConditionState(const TParameterStateChangeMessage& iMessage, const TConverterRuleSet& iRules);
  void EvaluateRules(const TParameterStateChangeMessage& iMessage, const TConverterRuleSet& iRules,
                     bool iUseIndex = true);
  // Converter log lines can be switched off to measure the evaluation alone.
  void SetConverterLogging(bool iEnabled) { fConverterLogging = iEnabled; }

  // The clock of the hourly backups; tests replace it.
  void SetClock(std::function<TDateTime()> iNow) { fNow = std::move(iNow); }

 private:
  TEngineConnectionInfo& Entry(const std::string& iID) const;
  void LoadConnectionInfo(const IPersistentObject& iConfig);
  std::unique_ptr<TEngineConnectionInfo> NewEntry(const IPersistentObject& iConfig) const;
  void DoStartConnection(TEngineConnectionInfo& ioEntry);
  void DoStopConnection(TEngineConnectionInfo& ioEntry);
  void SetState(TEngineConnectionInfo& ioEntry, TConnectionState iNewState);
  void Notify(TEngineChangeKind iKind, const std::string& iConnectionID = {});
  std::vector<TEngineConnectionInfo*> DoGetSortedConnections() const;
  // Logs a failure; WriteConfig raises it.
  void SaveConfig();
  void WriteConfig(const TConverterRuleFolder& iRules);
  void KeepUnreadableConfiguration();
  void UpdateStaticParameters(TEngineConnectionInfo& ioEntry);
  void ReceiverParameterStateChange(const TParameterStateChangeMessage& iMessage);
  // Whether a rule reads the changed parameter, as its source or its condition; where the bus
  // hands out, under its receiver lock (so one call at a time).
  bool ConverterReads(const TParameterStateChangeMessage& iMessage);
  // A thread's hold on the current rules, renewed when they change.
  struct TRulesView {
    TConverterRulesSnapshot Rules;
    uint64_t Generation = 0;
  };
  const TConverterRuleSet& CurrentRules(TRulesView& ioView) const;
  void PublishStatus(const TEngineConnectionInfo& iEntry);
  // The engine's timer: log retention after midnight, the watchdog's heartbeat.
  void TimerTick();
  void ApplyLogRetention();
  void EvaluateRule(const TParameterStateChangeMessage& iMessage, const TConverterRuleSet::TPreparedRule& iRule);
  void RunScript(const TParameterStateChangeMessage& iMessage, const TConverterRule& iRule);
  void LogConnection(TLogLevel iLevel, const std::string& iConnectionID, const std::string& iText);
  template <typename... TArgs>
  void LogFmt(TLogLevel iLevel, TFormat<TArgs...> iFormat, const TArgs&... iArgs) {
    Log(iLevel, Format(iFormat, iArgs...));
  }
  template <typename... TArgs>
  void LogConnectionFmt(TLogLevel iLevel, const std::string& iConnectionID, TFormat<TArgs...> iFormat,
                        const TArgs&... iArgs) {
    LogConnection(iLevel, iConnectionID, Format(iFormat, iArgs...));
  }

  std::string fRootFolder;
  std::string fConfigFilename;
  std::string fConfigBackupFolder;
  IPersistentObject fConfigTree;
  TDateTime fLastConfigBackup = 0;
  // Set when the file exists but could not be read: it is kept aside before the first save.
  bool fConfigUnreadable = false;
  std::function<TDateTime()> fNow;

  std::unique_ptr<TGatewayStatus> fStatus;
  std::unique_ptr<TSimpleMQBus> fMessageBus;
  std::unique_ptr<TLogWriter> fLogWriter;
  std::unique_ptr<TParameterCache> fParameterCache;
  std::unique_ptr<TSimpleMQThreadReceiver> fMessageReceiver;
  std::unique_ptr<TSimpleMQThreadReceiver> fConverterMessageReceiver;
  TConnectionContext fConnectionContext;

  mutable std::mutex fLock;  // guards fConverterRules
  TConverterRulesSnapshot fConverterRules;
  std::atomic<uint64_t> fRulesGeneration{0};  // counts the changes of fConverterRules
  TRulesView fConverterRulesView;             // converter thread only
  // The converter's accept filter only (under the bus's receiver lock).
  TRulesView fFilterRules;
  std::string fFilterPath;
  // Converter thread only: rules whose error was logged for the current snapshot.
  const TConverterRuleSet* fReportedSnapshot = nullptr;
  std::unordered_set<const TConverterRule*> fReportedRules;
  // The newest state of each parameter a condition reads, as the converter saw it in bus order.
  // The cache takes the same messages on a thread of its own and may not have stored a change
  // yet that was published before the one a rule is firing on.
  const TConverterRuleSet* fConditionSnapshot = nullptr;
  std::unordered_map<std::string, TParameterState> fConditionStates;
  std::atomic<bool> fConverterLogging{true};
  // Set requests of the change being evaluated, published together (converter thread only).
  std::vector<ISimpleMQMessage> fPendingSets;
  void FlushPendingSets();
  std::map<std::string, std::unique_ptr<TEngineConnectionInfo>> fConnections;
  TQuintorSettings fSettings;
  std::atomic<int> fLogRetentionDays{30};  // read by the timer thread
  std::chrono::milliseconds fWatchdogInterval{0};
  std::function<void()> fWatchdogPing;   // converter thread
  int64_t fLastRetentionDay = 0;         // timer thread, after Initialize
  std::unique_ptr<TSimpleTimer> fTimer;  // stopped first
  bool fActive = true;
  bool fRoleManaged = false;
  std::function<void(const IPersistentObject&)> fOnConfigSaved;
  std::vector<std::pair<int, TEngineChangeObserver>> fChangeObservers;
  int fNextObserverID = 1;
};

}  // namespace quintor
