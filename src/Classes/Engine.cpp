/*
 * Owns the gateway's connections, settings and converter rules, and keeps them in step with the
 * configuration file, the status and the message bus. The constructor builds the bus and its
 * receivers and reads the file; Initialize then publishes the rules and creates the entries, and
 * StartEnabledConnections starts them. A state change arriving on the bus passes ConverterReads,
 * updates the condition states and runs the rules on its source, whose results go back to the bus
 * as set requests. Rules are shared as immutable snapshots with a generation counter, so they can
 * be replaced while the converter runs. Configuration changes are saved, then announced through
 * Notify.
 */
#include "Classes/Engine.h"

#include <algorithm>
#include <filesystem>

#include "Classes/BaseParameterConnection.h"
#include "Classes/EngineLua.h"
#include "Classes/Utils.h"

namespace quintor {

namespace {

// The configuration and its backups hold passwords: owner only.
constexpr unsigned ConfigFileMode = 0600;

// Fixed-width fields from year down to second, so file names sort by time: 2024-03-05 14:07:09
// gives 20240305140709.
std::string TimestampText(TDateTime iTime) {
  TDateTimeParts p = DecodeDateTime(iTime);
  return Format("%.04d%.02d%.02d%.02d%.02d%.02d", p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second);
}

// The error_code overload does not throw for a path that cannot be examined; such a path, like a
// directory, counts as no file.
bool FileExists(const std::string& iPath) {
  std::error_code ec;
  return std::filesystem::is_regular_file(iPath, ec);
}

}  // namespace

// --- TConverterRuleSet ---

TConverterRuleSet::TConverterRuleSet(TConverterRuleFolder iRoot) : Root(std::move(iRoot)) {
  // Prepared rules keep the address of their TConverterRule inside Root, so Root must not change
  // once this walk has begun. Disabled rules are left out here, which spares the indexed path a
  // test for each change.
  Root.ForEachRule([this](const TConverterRule& iRule) {
    if (!iRule.Enabled) return;
    TPreparedRule prepared{&iRule, {}};
    for (const auto& destination : iRule.Destinations) {
      TTarget target;
      SplitParameterPath(destination.Parameter, target.Connection, target.Parameter);
      // A target is added whatever the split returned, so that Targets[i] belongs to
      // Destinations[i]; EvaluateRule relies on the equal index and skips a target without a
      // connection.
      prepared.Targets.push_back(std::move(target));
    }
    Rules.push_back(std::move(prepared));
  });
  // A second pass, because BySource stores addresses of elements of Rules: adding further elements
  // could move those already there. Rules sharing a source keep the order of ForEachRule,
  // sub-folders before the folder's own.
  for (const auto& prepared : Rules) {
    BySource[prepared.Rule->Source].push_back(&prepared);
    if (!prepared.Rule->Condition.empty()) Conditions.insert(prepared.Rule->Condition);
  }
}

// --- TEngineConnectionInfo ---

TEngineConnectionInfo::~TEngineConnectionInfo() {
  // The connection was created with a reference to ActiveConfigData, so it has to end first.
  ActiveConnection.reset();
  ActiveConfigData.reset();
}

bool TEngineConnectionInfo::TryGetConnectionTypeInfo(TConnectionTypeInfo& oTypeInfo) const {
  return TConnectionTypeRegistry::TryGetConnectionTypeInfo(Info.ConnectionType, oTypeInfo);
}

// --- TEngine ---

TEngine::TEngine(const std::string& iRootFolder, const std::function<void(TSimpleMQBus&)>& iAttachLogSinks)
    : fRootFolder(iRootFolder),
      fNow(&Now),
      fConverterRules(std::make_shared<const TConverterRuleSet>(TConverterRuleFolder{})) {
  // Paths are made by appending names to fRootFolder, so it must end in a slash unless it is
  // empty.
  if (!fRootFolder.empty() && fRootFolder.back() != '/') fRootFolder += '/';
  fStatus = std::make_unique<TGatewayStatus>();
  fMessageBus = std::make_unique<TSimpleMQBus>();
  // Attached before the configuration is read, so that a load error logged further down reaches
  // these sinks too.
  if (iAttachLogSinks) iAttachLogSinks(*fMessageBus);
  fLogWriter = std::make_unique<TLogWriter>(*fMessageBus, fRootFolder + "Log");
  // Before the cache: the bus hands out in the order receivers came, so a change wakes the
  // converter, on the way to its set requests, before the cache.
  fConverterMessageReceiver = std::make_unique<TSimpleMQThreadReceiver>(*fMessageBus);
  fParameterCache = std::make_unique<TParameterCache>(*fMessageBus);
  fMessageReceiver = std::make_unique<TSimpleMQThreadReceiver>(*fMessageBus);
  // The set requests and log lines of the changes one turn took go to the bus together.
  fConverterMessageReceiver->PublishTurnsAsRuns();
  // A rule's set requests to a connection that never blocks (MQTT) are carried out here at
  // the end of the turn: a hand-over to the connection's worker would cost a wake-up each.
  fConverterMessageReceiver->TakeOverHandedWork();
  fConverterMessageReceiver->SubscribeData<TParameterStateChangeMessage>(
      [this](TSimpleMQReceiver&, const TParameterStateChangeMessage& iMessage) {
        ReceiverParameterStateChange(iMessage);
      });
  // A change that no rule reads as its source or its condition (a set request's echo, most
  // often) would wake the converter for nothing.
  fConverterMessageReceiver->SetAcceptFilter([this](const TSimpleMQMessage& iMessage) {
    // Payloads other than state changes are let through; without that the heartbeat would be
    // filtered out and the watchdog would get no ping.
    const auto* state = dynamic_cast<const TSimpleMQPayload<TParameterStateChangeMessage>*>(iMessage.GetPayload());
    return !state || ConverterReads(state->Data());
  });
  fConverterMessageReceiver->SubscribeData<TEngineHeartbeat>([this](TSimpleMQReceiver&, const TEngineHeartbeat&) {
    // The ping is made in the converter's handler and not in the timer, so it also stops when the
    // converter no longer gets through its messages.
    if (fWatchdogPing) fWatchdogPing();
  });
  // Engine receivers are named with a "/", which no connection ID holds.
  fStatus->AddGauge(this, "quintor_bus_queue_depth", "receiver", "engine/dispatch",
                    [this] { return static_cast<double>(fMessageBus->GetQueueCount()); });
  AddReceiverGauges(*fStatus, this, "engine/converter", *fConverterMessageReceiver);
  AddReceiverGauges(*fStatus, this, "engine/log", fLogWriter->GetReceiver());

  fConfigFilename = fRootFolder + "config-wumf.json";
  // The name chosen here is also the one WriteConfig saves to; with neither file present that is
  // config.json.
  if (!FileExists(fConfigFilename)) fConfigFilename = fRootFolder + "config.json";
  fConfigBackupFolder = fRootFolder + "backup/";
  fConfigTree = NewPersistentObject();
  if (FileExists(fConfigFilename)) {
    try {
      fConfigTree = LoadPersistentFromFile(fConfigFilename)->AsObject();
    } catch (const std::exception& e) {
      LogFmt(llError, "Error loading configuration from %s: %s", fConfigFilename, e.what());
      fConfigTree = NewPersistentObject();
      // The engine goes on with an empty tree, and the next save would replace the file. The flag
      // makes WriteConfig copy the unreadable file aside before that happens.
      fConfigUnreadable = true;
    }
  }
  fSettings.SetConfig(fConfigTree->FindObjectOrEmpty("Settings"));
  fConnectionContext.MessageBus = fMessageBus.get();
  fConnectionContext.ParameterCache = fParameterCache.get();
  // SetSettings repeats this assignment, the log level and the retention days; a setting that is
  // handed on here and may change at run time has to be handed on there as well.
  fConnectionContext.MQTTSettings = fSettings.MQTTSettings;
  fConnectionContext.Status = fStatus.get();
  fConnectionContext.RootFolder = fRootFolder;
  fLogWriter->SetMinimumLevel(fSettings.LogLevel);
  fLogRetentionDays = fSettings.LogRetentionDays;
  fStatus->SetCounting(fSettings.Metrics);
}

TEngine::~TEngine() {
  // The timer goes first, since its callback uses the message receiver, the log and the
  // converter's handle, which are taken down below.
  fTimer.reset();
  fStatus->SetRunning(false);
  // Connections were given raw pointers to the bus, the cache and the status, so they end while
  // these still exist. The gauges call into this engine's bus and receivers and are removed next,
  // before the receivers go.
  fConnections.clear();
  fStatus->RemoveGauges(this);
  // The converter reads the cache (a rule's condition), so it stops before the cache goes.
  fConverterMessageReceiver.reset();
  fParameterCache.reset();
  fMessageReceiver.reset();
  // The lines on their way through the bus reach the log writer, which writes all it got as it
  // ends.
  fMessageBus->WaitUntilDispatched(std::chrono::seconds(2));
  fLogWriter.reset();
  fMessageBus.reset();
}

void TEngine::Log(TLogLevel iLevel, const std::string& iText) {
  fMessageBus->PublishData(NullGUID, TLogMessage(iLevel, "", iText));
}

void TEngine::LogConnection(TLogLevel iLevel, const std::string& iConnectionID, const std::string& iText) {
  fMessageBus->PublishData(NullGUID, TLogMessage(iLevel, iConnectionID, iText));
}

void TEngine::Initialize() {
  Log(llInfo, "Application starting");
  // Whole days only: the fraction is cut off, so TimerTick sees a new value once per date.
  fLastRetentionDay = static_cast<int64_t>(fNow());
  ApplyLogRetention();
  IPersistentObject rules;
  auto connections = fConfigTree->FindArrayOrEmpty("Connections");
  auto root = std::make_unique<TConverterRuleFolder>();
  // Without a ConverterRules object, the rules come from the connection entries of type Converter.
  // Each becomes a sub-folder named after its ID and description, such as "c1 - Lights".
  if (fConfigTree->FindObject("ConverterRules", rules)) {
    root->LoadFromConfig(rules);
  } else {
    for (const auto& item : *connections) {
      if (!item || item->GetType() != ptObject) continue;
      auto object = item->AsObject();
      if (object->FindString("Type", "") != "Converter") continue;
      TConverterRuleFolder folder;
      folder.LoadFromConfig(object);
      folder.Name = object->FindString("ID", "") + " - " + object->FindString("Description", "");
      root->Folders.push_back(std::move(folder));
    }
  }
  auto snapshot = std::make_shared<const TConverterRuleSet>(std::move(*root));
  {
    std::lock_guard<std::mutex> lock(fLock);
    fConverterRules = std::move(snapshot);
    // The generation is raised under the same lock that guards the pointer, so a reader that sees
    // the new number and then takes the lock finds the new rules.
    fRulesGeneration.fetch_add(1, std::memory_order_release);
  }
  for (const auto& item : *connections) {
    // The try is inside the loop, so an entry that is malformed, lacks an ID or repeats one costs
    // a log line and the remaining connections still load.
    try {
      if (!item || item->GetType() != ptObject) throw Exception("Not a valid JSON object");
      auto object = item->AsObject();
      LoadConnectionInfo(object);
      auto& entry = Entry(object->FindString("ID", ""));
      entry.Enabled = object->FindBoolean("Enabled", true);
      UpdateStaticParameters(entry);
      PublishStatus(entry);
    } catch (const std::exception& e) {
      LogFmt(llError, "Error loading connection: %s", e.what());
    }
  }
}

// The entry works on its own deep copy, so later changes to the caller's object do not reach it.
// Info is built from that copy and has to be rebuilt whenever Config is replaced.
std::unique_ptr<TEngineConnectionInfo> TEngine::NewEntry(const IPersistentObject& iConfig) const {
  auto entry = std::make_unique<TEngineConnectionInfo>();
  entry->Config = DeepCopyPersistentObject(iConfig);
  entry->Info = TConnectionInfo(entry->Config);
  return entry;
}

void TEngine::LoadConnectionInfo(const IPersistentObject& iConfig) {
  std::string id = iConfig->FindString("ID", "");
  if (id.empty()) throw Exception("ID must not be empty");
  // Of two entries with the same ID the first stays; the second ends as an error line in
  // Initialize.
  if (fConnections.count(id)) throw Exception(Format("A connection with ID %s already exists.", id));
  fConnections.emplace(id, NewEntry(iConfig));
}

// For callers that treat an unknown ID as an error. The reference points to the object behind the
// unique_ptr, so it survives other connections being added or removed, but not the removal of its
// own.
TEngineConnectionInfo& TEngine::Entry(const std::string& iID) const {
  auto it = fConnections.find(iID);
  if (it == fConnections.end()) throw Exception(Format("Unknown connection: %s", iID));
  return *it->second;
}

void TEngine::StartEnabledConnections() {
  for (auto& [id, entry] : fConnections)
    if (entry->Enabled) DoStartConnection(*entry);
  fStatus->SetRunning(true);
  if (!fTimer) {
    int64_t interval = 1000;
    // The tick is at most one second and shorter for a faster watchdog: 400 ms gives 400, 5000 ms
    // stays at 1000. The timer is created once, so SetWatchdog has to come before the first start
    // to affect the interval.
    if (fWatchdogPing && fWatchdogInterval.count() > 0)
      interval = std::min<int64_t>(interval, fWatchdogInterval.count());
    fTimer = std::make_unique<TSimpleTimer>(interval, "EngineTimer", [this] { TimerTick(); });
  }
}

void TEngine::SetWatchdog(std::chrono::milliseconds iInterval, std::function<void()> iPing) {
  fWatchdogInterval = iInterval;
  fWatchdogPing = std::move(iPing);
}

void TEngine::TimerTick() {
  if (fWatchdogPing) {
    static std::atomic<int64_t> sSequence{0};
    // Sent through the bus to the converter, whose handler makes the actual ping.
    fMessageReceiver->SendDataTo(fConverterMessageReceiver->GetHandle(), TEngineHeartbeat{++sSequence});
  }
  auto day = static_cast<int64_t>(fNow());
  // Retention runs once when the date changes, not at every tick. The comparison is for
  // inequality, so a clock set back to an earlier date triggers it too.
  if (day == fLastRetentionDay) return;
  fLastRetentionDay = day;
  ApplyLogRetention();
}

void TEngine::ApplyLogRetention() {
  // Deleting is never worth stopping for: each failure is a line in the log, no more.
  for (const auto& error : TLogWriter::DeleteOldFiles(fRootFolder + "Log", fLogRetentionDays.load(), fNow()))
    Log(llError, error);
}

// Builds the status record from the entry as it is now, so callers change Enabled, State or Info
// first and publish afterwards.
void TEngine::PublishStatus(const TEngineConnectionInfo& iEntry) {
  TConnectionStatus status;
  status.ID = iEntry.Info.ID;
  status.Type = iEntry.Info.ConnectionType;
  status.Description = iEntry.Info.Description;
  status.Enabled = iEntry.Enabled;
  status.State = iEntry.State;
  fStatus->SetConnection(status);
  // Read by the status under its lock, so a sub-state reported meanwhile is not overwritten.
  if (iEntry.ActiveConnection) iEntry.ActiveConnection->ReportSubState();
}

// Stops what runs but leaves Enabled set and saves nothing, so the same connections start again at
// the next launch; StopConnection, by contrast, clears the flag and saves it.
void TEngine::Finalize() {
  fStatus->SetRunning(false);
  Log(llInfo, "Application closing");
  for (auto& [id, entry] : fConnections)
    if (entry->State == csRunning) DoStopConnection(*entry);
}

// The new values take effect before the save, and SaveConfig only logs a failure, so they stay in
// force even when the file cannot be written. Connections started from now on receive the new MQTT
// settings in their context.
void TEngine::SetSettings(const TQuintorSettings& iValue) {
  fSettings = iValue;
  fConnectionContext.MQTTSettings = fSettings.MQTTSettings;
  fLogWriter->SetMinimumLevel(fSettings.LogLevel);
  fLogRetentionDays = fSettings.LogRetentionDays;
  SaveConfig();
  Notify(eckSettings);
}

std::vector<TConnectionInfo> TEngine::GetConnections() const {
  std::vector<TConnectionInfo> result;
  for (auto* entry : DoGetSortedConnections()) result.push_back(entry->Info);
  return result;
}

bool TEngine::TryGetConnectionInfo(const std::string& iID, TConnectionInfo& oConnectionInfo) const {
  auto it = fConnections.find(iID);
  if (it == fConnections.end()) return false;
  oConnectionInfo = it->second->Info;
  return true;
}

TConnectionInfo TEngine::GetConnectionInfo(const std::string& iID) const { return Entry(iID).Info; }

TConnectionStateInfo TEngine::GetConnectionState(const std::string& iID) const {
  const auto& entry = Entry(iID);
  TConnectionStateInfo state;
  state.IsEnabled = entry.Enabled;
  state.State = entry.State;
  state.ErrorMessage = entry.ErrorMessage;
  // A stopped or failed connection has no object to ask, so it reports cssNotConnected.
  state.SubState = entry.ActiveConnection ? entry.ActiveConnection->GetSubState() : cssNotConnected;
  return state;
}

IPersistentObject TEngine::GetConnectionConfig(const std::string& iID) const {
  return DeepCopyPersistentObject(Entry(iID).Config);
}

// Null for an unknown ID and for a connection that is not started. The entry keeps ownership, so
// the pointer must not be held across a stop, a restart or a removal.
TBaseConnection* TEngine::GetActiveConnection(const std::string& iID) const {
  auto it = fConnections.find(iID);
  return it == fConnections.end() ? nullptr : it->second->ActiveConnection.get();
}

// The ID is checked before anything is stored, so a refused configuration leaves the engine and
// the file unchanged. The connection is not started here; that takes a call to StartConnection.
TConnectionInfo TEngine::AddConnection(const IPersistentObject& iConfig) {
  auto entry = NewEntry(iConfig);
  std::string id = entry->Info.ID;
  if (id.empty()) throw Exception("ID must not be empty");
  if (fConnections.count(id)) throw Exception(Format("A connection with ID %s already exists.", id));
  auto& added = *fConnections.emplace(id, std::move(entry)).first->second;
  SaveConfig();
  UpdateStaticParameters(added);
  PublishStatus(added);
  Notify(eckConnectionAdded, id);
  return added.Info;
}

void TEngine::RemoveConnection(const std::string& iID) {
  // For an enabled connection this also saves and announces eckConnectionStopped, so observers see
  // the stop before the removal.
  if (Entry(iID).Enabled) StopConnection(iID);
  // Destroys the entry while iID is still needed below, so iID must not refer to text inside that
  // entry.
  fConnections.erase(iID);
  fStatus->RemoveConnection(iID);
  SaveConfig();
  Notify(eckConnectionRemoved, iID);
}

void TEngine::StartConnection(const std::string& iID) {
  auto& entry = Entry(iID);
  if (!entry.Enabled) {
    // The wish to run is saved before the attempt, so it holds even if the start fails or this
    // gateway is on standby and leaves the connection stopped.
    entry.Enabled = true;
    SaveConfig();
  }
  DoStartConnection(entry);
  PublishStatus(entry);
  Notify(eckConnectionStarted, iID);
}

void TEngine::StopConnection(const std::string& iID) {
  auto& entry = Entry(iID);
  if (entry.State == csRunning) {
    DoStopConnection(entry);
  } else {
    // An entry in error has no connection object left to end, so only its state and message are
    // reset. Stopping is thus also the way to clear an error.
    SetState(entry, csStopped);
    entry.ErrorMessage.clear();
  }
  entry.Enabled = false;
  PublishStatus(entry);
  SaveConfig();
  Notify(eckConnectionStopped, iID);
}

void TEngine::SetConnectionConfig(const std::string& iID, const IPersistentObject& iNewConfig) {
  LogFmt(llInfo, "Received new configuration for connection %s", iID);
  auto& entry = Entry(iID);
  if (iNewConfig->FindString("ID", "") != iID)
    throw Exception(Format("The configuration is not the one of connection %s", iID));
  // Both sides are compared without Location and Group, which do not affect operation: moving a
  // connection to another group is saved and announced but does not interrupt it. The values are
  // deleted from copies, so the stored configuration keeps them.
  auto oldCompared = DeepCopyPersistentObject(entry.Config);
  auto newCompared = DeepCopyPersistentObject(iNewConfig);
  for (const auto& object : {oldCompared, newCompared}) {
    object->DeleteValue("Location");
    object->DeleteValue("Group");
  }
  bool changed = !oldCompared->Equals(newCompared);
  bool restart = entry.Enabled && changed;
  // Stopped before Config and Info are replaced, so the old connection ends under its old
  // description. An enabled connection in error skips this step but is started again below with
  // the new configuration.
  if (restart && entry.State == csRunning) DoStopConnection(entry);
  entry.Config = DeepCopyPersistentObject(iNewConfig);
  entry.Info = TConnectionInfo(entry.Config);
  if (restart)
    DoStartConnection(entry);
  else if (changed)
    UpdateStaticParameters(entry);
  PublishStatus(entry);
  SaveConfig();
  Notify(eckConnectionChanged, iID);
}

// Only the exact text "Both" lets a connection run on a standby too; a missing RunOn or another
// value means active only.
bool TEngine::RunsOnActiveOnly(const IPersistentObject& iConfig) {
  return !iConfig || iConfig->FindString("RunOn", "Active") != "Both";
}

void TEngine::SetActive(bool iActive) {
  // Set ahead of the early return, so that a first call that merely confirms the current role
  // still makes later starts of active-only connections use the device write fence.
  fRoleManaged = true;
  if (fActive == iActive) return;
  fActive = iActive;
  for (auto* entry : DoGetSortedConnections()) {
    if (!RunsOnActiveOnly(entry->Config)) continue;
    // Enabled is left alone when the role is lost; it tells the next SetActive(true) which
    // connections to bring back. Those in error are tried again at that point.
    if (!fActive && entry->State == csRunning) DoStopConnection(*entry);
    if (fActive && entry->Enabled && entry->State != csRunning) DoStartConnection(*entry);
    PublishStatus(*entry);
  }
}

// Does not pass on standard exceptions: a failed start ends as csError with the text in
// ErrorMessage, so the loops over several connections carry on with the next one.
void TEngine::DoStartConnection(TEngineConnectionInfo& ioEntry) {
  const std::string id = ioEntry.Info.ID;
  const bool activeOnly = RunsOnActiveOnly(ioEntry.Config);
  // A standby leaves it stopped; it starts when this gateway becomes active.
  if (activeOnly && !fActive) return;
  try {
    TConnectionTypeInfo typeInfo;
    if (!ioEntry.TryGetConnectionTypeInfo(typeInfo))
      throw EConnectionError(Format("Unsupported connection type: %s", ioEntry.Info.ConnectionType));
    ioEntry.ActiveConfigData = typeInfo.CreateConfigDataForConfig(ioEntry.Config);
    UpdateStaticParameters(ioEntry);
    // Changed on a copy, because the fence depends on this connection: it applies when a role has
    // been set and the connection runs on the active gateway only.
    TConnectionContext context = fConnectionContext;
    context.DeviceWriteFence = fRoleManaged && activeOnly;
    ioEntry.ActiveConnection = typeInfo.ConnectionClass(context, *ioEntry.ActiveConfigData);
    ioEntry.ActiveConnection->Start();
    ioEntry.ErrorMessage.clear();
    SetState(ioEntry, csRunning);
    LogConnection(llInfo, id, "Connection started");
  } catch (const std::exception& e) {
    // Stored before SetState announces csError, so a receiver that then asks for the connection's
    // state finds the reason.
    ioEntry.ErrorMessage = e.what();
    SetState(ioEntry, csError);
    ioEntry.ActiveConnection.reset();
    ioEntry.ActiveConfigData.reset();
    LogConnectionFmt(llError, id, "Error starting connection: %s", e.what());
  }
}

void TEngine::DoStopConnection(TEngineConnectionInfo& ioEntry) {
  // The connection still refers to its configuration data, so the order of these two resets
  // matters. Enabled is not touched; whether the stop is lasting is up to the caller.
  ioEntry.ActiveConnection.reset();
  ioEntry.ActiveConfigData.reset();
  ioEntry.ErrorMessage.clear();
  SetState(ioEntry, csStopped);
  LogConnection(llInfo, ioEntry.Info.ID, "Connection stopped");
}

void TEngine::SetState(TEngineConnectionInfo& ioEntry, TConnectionState iNewState) {
  // A repeated state sends no message: a second failed start in a row stays csError and is silent
  // on the bus. Callers whose other fields changed therefore call PublishStatus themselves.
  if (ioEntry.State == iNewState) return;
  ioEntry.State = iNewState;
  PublishStatus(ioEntry);
  fMessageReceiver->PublishData(TConnectionStateMessage(ioEntry.Info.ID, iNewState));
}

std::vector<TEngineConnectionInfo*> TEngine::DoGetSortedConnections() const {
  std::vector<TEngineConnectionInfo*> entries;
  for (const auto& [id, entry] : fConnections) entries.push_back(entry.get());
  std::sort(entries.begin(), entries.end(), [](const TEngineConnectionInfo* a, const TEngineConnectionInfo* b) {
    int order = CompareTextLogical(a->Info.ID, b->Info.ID);
    // CompareTextLogical may find two different IDs equal; the plain comparison then decides, so
    // lists and the saved file have a fixed order.
    return order != 0 ? order < 0 : a->Info.ID < b->Info.ID;
  });
  return entries;
}

void TEngine::UpdateStaticParameters(TEngineConnectionInfo& ioEntry) {
  try {
    // Removed before anything can fail, so an unsupported type or a faulty configuration leaves no
    // parameters of the former configuration behind.
    fParameterCache->RemoveConnection(ioEntry.Info.ID);
    TConnectionTypeInfo typeInfo;
    if (!ioEntry.TryGetConnectionTypeInfo(typeInfo)) return;
    // Temporary data, created just to list the parameters, so this also works for a connection
    // that is not running. Types without a parameter list fail the cast and keep an empty entry.
    auto data = typeInfo.CreateConfigDataForConfig(ioEntry.Config);
    if (auto* parameterData = dynamic_cast<TBaseParameterConnectionConfigData*>(data.get()))
      fParameterCache->SetStaticParameters(ioEntry.Info.ID, parameterData->GetParameterList());
  } catch (const std::exception&) {
    // A configuration whose parameters cannot be listed simply has none yet.
  }
}

void TEngine::KeepUnreadableConfiguration() {
  // Cleared before the attempt, so it is made once. If the copy fails, that is logged and the save
  // goes on, replacing the unreadable file.
  fConfigUnreadable = false;
  std::string target = fConfigBackupFolder + "config." + TimestampText(fNow()) + ".unreadable.json";
  try {
    std::filesystem::create_directories(fConfigBackupFolder);
    std::filesystem::copy_file(fConfigFilename, target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    LogFmt(llError, "The unreadable configuration %s was kept as %s", fConfigFilename, target);
  } catch (const std::exception& e) {
    LogFmt(llError, "The unreadable configuration %s could not be kept as %s: %s", fConfigFilename, target, e.what());
  }
}

// For changes that have already taken effect: a failed write is logged and not passed on.
// SetConverterRules calls WriteConfig directly because it has to know.
void TEngine::SaveConfig() {
  try {
    WriteConfig(GetConverterRulesSnapshot()->Root);
  } catch (const std::exception& e) {
    LogFmt(llError, "Error saving configuration to %s: %s", fConfigFilename, e.what());
  }
}

void TEngine::WriteConfig(const TConverterRuleFolder& iRules) {
  // Has to come before the save below, which replaces the file this copies.
  if (fConfigUnreadable) KeepUnreadableConfiguration();
  // The loaded tree is updated in place, so top-level values other than Settings, Connections and
  // ConverterRules are written back as they were read.
  fConfigTree->SetObject("Settings", fSettings.GetConfig());
  auto connections = fConfigTree->FindOrCreateArray("Connections");
  connections->Clear();
  for (auto* entry : DoGetSortedConnections()) {
    auto config = DeepCopyPersistentObject(entry->Config);
    // The entry's flag is the current one; the Enabled inside its Config may date from before the
    // last start or stop.
    config->SetBoolean("Enabled", entry->Enabled);
    connections->Add(config);
  }
  fConfigTree->SetObject("ConverterRules", iRules.SaveToConfig());

  TDateTime now = fNow();
  // TDateTime counts days, so 1.0 / 24 is one hour: after a backup at 10:00, a save at 10:30 makes
  // none and one at 11:05 does. The backup holds the configuration being saved now, not the one it
  // replaces.
  if (now - fLastConfigBackup >= 1.0 / 24) {
    fLastConfigBackup = now;
    std::filesystem::create_directories(fConfigBackupFolder);
    SavePersistentAtomically(fConfigTree, fConfigBackupFolder + "config." + TimestampText(now) + ".json",
                             ConfigFileMode);
  }
  SavePersistentAtomically(fConfigTree, fConfigFilename, ConfigFileMode);
  // Called once the file is in place, so the callback does not see a configuration that failed to
  // save.
  if (fOnConfigSaved) fOnConfigSaved(fConfigTree);
}

TConverterRulesSnapshot TEngine::GetConverterRulesSnapshot() const {
  // Held just long enough to copy the pointer. The caller's reference then keeps that rule set
  // alive even if SetConverterRules replaces it meanwhile.
  std::lock_guard<std::mutex> lock(fLock);
  return fConverterRules;
}

TConverterRuleFolder TEngine::GetConverterRules() const { return GetConverterRulesSnapshot()->Root; }

void TEngine::SetConverterRules(const TConverterRuleFolder& iValue) {
  auto snapshot = std::make_shared<const TConverterRuleSet>(iValue);
  // Saved before the converter sees them: rules that could not be saved would be lost at the
  // next start while they seemed to work, so they are refused and the old ones stay.
  try {
    WriteConfig(snapshot->Root);
  } catch (const std::exception& e) {
    // WriteConfig has already put the refused rules into the tree, so the ones in force are put
    // back.
    fConfigTree->SetObject("ConverterRules", GetConverterRulesSnapshot()->Root.SaveToConfig());
    std::string text = Format("Error saving configuration to %s: %s", fConfigFilename, e.what());
    Log(llError, text);
    throw Exception(text);
  }
  {
    std::lock_guard<std::mutex> lock(fLock);
    fConverterRules = std::move(snapshot);
    fRulesGeneration.fetch_add(1, std::memory_order_release);
  }
  Notify(eckRules);
}

int TEngine::AddChangeObserver(TEngineChangeObserver iObserver) {
  fChangeObservers.emplace_back(fNextObserverID, std::move(iObserver));
  // Returns the ID just stored and moves on to the next, so an ID is not given out again after its
  // observer has gone.
  return fNextObserverID++;
}

void TEngine::RemoveChangeObserver(int iID) {
  std::erase_if(fChangeObservers, [iID](const auto& iEntry) { return iEntry.first == iID; });
}

// Observers are called in the order they were added, on the caller's thread. One that is removed
// by another during the round is still called this time, because the round works on the copy.
void TEngine::Notify(TEngineChangeKind iKind, const std::string& iConnectionID) {
  // A copy: an observer may remove itself.
  const auto observers = fChangeObservers;
  const TEngineChange change{iKind, iConnectionID};
  // Also on the bus, for views on other threads (the web administration's pages).
  fMessageBus->PublishData(NullGUID, change);
  for (const auto& [id, observer] : observers) {
    try {
      observer(change);
    } catch (const std::exception& e) {
      // The change has been made and saved; a view that fails to follow it must not undo that.
      LogFmt(llError, "A view could not follow a configuration change: %s", std::string(e.what()));
    }
  }
}

void TEngine::SendSetParameterValue(const TSetParameterValueMessage& iMessage) {
  fMessageReceiver->PublishData(iMessage);
}

// Each user keeps a view of its own, the accept filter one and the message handler another, so
// they share no mutable state. The returned reference is valid until the next call with the same
// view.
const TConverterRuleSet& TEngine::CurrentRules(TRulesView& ioView) const {
  // The lock and the reference count only when the rules changed, not for every change.
  const uint64_t generation = fRulesGeneration.load(std::memory_order_acquire);
  if (!ioView.Rules || ioView.Generation != generation) {
    // The generation was read before the snapshot on purpose. If the rules change from 7 to 8 in
    // between, the view holds set 8 labelled 7 and merely fetches once more next time; read the
    // other way round, set 7 could be labelled 8 and stay in use.
    ioView.Rules = GetConverterRulesSnapshot();
    ioView.Generation = generation;
  }
  return *ioView.Rules;
}

bool TEngine::ConverterReads(const TParameterStateChangeMessage& iMessage) {
  const TConverterRuleSet& rules = CurrentRules(fFilterRules);
  if (rules.BySource.empty() && rules.Conditions.empty()) return false;
  // A member reused as a buffer, so that the many changes no rule reads do not each need a new
  // string.
  std::string& path = fFilterPath;
  path.assign(iMessage.Connection);
  path += '/';
  path += iMessage.Parameter;
  return rules.BySource.contains(path) || rules.Conditions.contains(path);
}

void TEngine::ReceiverParameterStateChange(const TParameterStateChangeMessage& iMessage) {
  const TConverterRuleSet& rules = CurrentRules(fConverterRulesView);
  // Comes before the rules run, so a rule whose condition is the very parameter that changed is
  // tested against the new value.
  KeepConditionState(iMessage, rules);
  EvaluateRules(iMessage, rules);
}

void TEngine::KeepConditionState(const TParameterStateChangeMessage& iMessage, const TConverterRuleSet& iRules) {
  // The address identifies the rule set, which is immutable, so the states are pruned once per set
  // and not at every change. States of conditions that are still in use are kept.
  if (fConditionSnapshot != &iRules) {
    // A parameter that was no condition before was not followed: only the cache knows it.
    fConditionSnapshot = &iRules;
    std::erase_if(fConditionStates, [&](const auto& iEntry) { return !iRules.Conditions.count(iEntry.first); });
  }
  if (iRules.Conditions.empty()) return;
  std::string path = iMessage.Connection + "/" + iMessage.Parameter;
  if (iRules.Conditions.count(path)) fConditionStates[std::move(path)] = iMessage.State;
}

void TEngine::EvaluateRules(const TParameterStateChangeMessage& iMessage, const TConverterRuleSet& iRules,
                            bool iUseIndex) {
  // A new rule set starts with no reported rules, so a fault that remains after an edit is logged
  // again.
  if (fReportedSnapshot != &iRules) {
    fReportedSnapshot = &iRules;
    fReportedRules.clear();
  }
  std::string source = iMessage.Connection + "/" + iMessage.Parameter;
  // The set requests of all rules on this change go to the bus in one hand-over, in order.
  auto evaluate = [&](const TConverterRuleSet::TPreparedRule& iRule) {
    try {
      EvaluateRule(iMessage, iRule);
    } catch (const std::exception& e) {
      // One faulty rule must not silence the others; say so once per rule set.
      fStatus->RuleErrors.fetch_add(1, std::memory_order_relaxed);
      // insert reports true just for the first error of this rule, which is when the line is
      // written; RuleErrors above counts each one.
      if (fReportedRules.insert(iRule.Rule).second)
        LogFmt(llError, "Converter: error in rule %s: %s", iRule.Rule->Description, e.what());
    }
  };
  if (iUseIndex) {
    auto found = iRules.BySource.find(source);
    if (found == iRules.BySource.end()) return;
    for (const auto* rule : found->second) evaluate(*rule);
    // Also reached when a rule threw, so requests queued before the error still go out.
    FlushPendingSets();
    return;
  }
  // The walk without the index: every rule of the tree in turn, paths split as a rule fires.
  iRules.Root.ForEachRule([&](const TConverterRule& iRule) {
    // The tree still contains disabled rules and other sources, which the index has already sorted
    // out; both are skipped here to give the same result.
    if (!iRule.Enabled || iRule.Source != source) return;
    TConverterRuleSet::TPreparedRule prepared{&iRule, {}};
    for (const auto& destination : iRule.Destinations) {
      TConverterRuleSet::TTarget target;
      SplitParameterPath(destination.Parameter, target.Connection, target.Parameter);
      prepared.Targets.push_back(std::move(target));
    }
    evaluate(prepared);
  });
  FlushPendingSets();
}

void TEngine::EvaluateRule(const TParameterStateChangeMessage& iMessage,
                           const TConverterRuleSet::TPreparedRule& iPrepared) {
  const TConverterRule& iRule = *iPrepared.Rule;
  if (!iRule.Condition.empty()) {
    std::string connection, parameter;
    // A condition that is not a valid path can never be met, so the rule does not fire.
    if (!SplitParameterPath(iRule.Condition, connection, parameter)) return;
    TParameterState state;
    // The cache says whether the parameter exists at all (a removed connection's do not); of its
    // state and the one seen on the bus, the newer counts.
    if (!fParameterCache->TryGetParameterState(connection, parameter, state)) return;
    auto seen = fConditionStates.find(iRule.Condition);
    // The converter is served before the cache, so the cache may lag behind: with UpdateSeq 41 in
    // the cache and 42 seen on the bus, the seen state is used.
    if (seen != fConditionStates.end() && seen->second.UpdateSeq > state.UpdateSeq) state = seen->second;
    if (!state.ValueKnown) return;
    bool pass = true;
    TParameterValue ignored;
    // The filter serves as a test here: pass decides, and the converted value is dropped.
    iRule.ConditionFilter.Apply(state.CurrentValue, pass, ignored);
    if (!pass) return;
  }

  // The value travels by reference until a conversion makes a new one: most rules have none.
  const TParameterValue* value = &iMessage.State.CurrentValue;
  TParameterValue ruleValue;
  for (const auto& conversion : iRule.Conversions) {
    bool pass = true;
    // A separate result, since from the second conversion on *value is ruleValue itself, and
    // writing into it would change the input while it is being read.
    TParameterValue converted;
    conversion.Apply(*value, pass, converted);
    // A rule that rejects the value skips itself only; other rules on the source still run.
    if (!pass) return;
    ruleValue = std::move(converted);
    value = &ruleValue;
  }
  // Counted once the condition and the rule's own conversions have passed, even if each
  // destination then rejects the value.
  fStatus->RuleFirings.fetch_add(1, std::memory_order_relaxed);

  for (size_t i = 0; i < iRule.Destinations.size(); ++i) {
    const auto& destination = iRule.Destinations[i];
    const auto& path = iPrepared.Targets[i];
    bool pass = true;
    // Each destination starts again from the rule's result, not from what the previous destination
    // made of it.
    const TParameterValue* target = value;
    TParameterValue destinationValue;
    for (const auto& conversion : destination.Conversions) {
      TParameterValue converted;
      conversion.Apply(*target, pass, converted);
      if (!pass) break;
      destinationValue = std::move(converted);
      target = &destinationValue;
    }
    // A rejecting conversion ends the work for this destination alone; the next ones still get
    // their value.
    if (!pass || path.Connection.empty()) continue;
    if (fConverterLogging)
      LogFmt(llInfo, "Converter: %s/%s (%s) -> %s/%s (%s)", iMessage.Connection, iMessage.Parameter,
             iMessage.State.CurrentValue.ToString(), path.Connection, path.Parameter, target->ToString());
    // Built in place inside the message: every text is copied once.
    fPendingSets.push_back(NewSimpleMQDataMessageFrom<TSetParameterValueMessage>(
        fMessageReceiver->GetHandle(), NullGUID, [&](TSetParameterValueMessage& oSet) {
          oSet.Connection = path.Connection;
          oSet.Parameter = path.Parameter;
          oSet.Value = *target;
          // The source fields carry what triggered the rule, with the value as it arrived and
          // before any conversion, so a receiver can tell where the request came from.
          oSet.SourceConnection = iMessage.Connection;
          oSet.SourceParameter = iMessage.Parameter;
          oSet.SourceValue = iMessage.State.CurrentValue;
          oSet.Description = iRule.Description;
        }));
  }

  if (!iRule.LUAScript.empty()) {
    // The script's own requests come after the rule's.
    FlushPendingSets();
    // Reached when the condition and the rule's conversions have passed, also for a rule without
    // destinations. The script is given the state as it arrived, not the converted value.
    RunScript(iMessage, iRule);
  }
}

void TEngine::FlushPendingSets() { fMessageBus->PublishMany(fPendingSets); }

void TEngine::RunScript(const TParameterStateChangeMessage& iMessage, const TConverterRule& iRule) {
  TEngineLuaHost host;
  host.Print = [this](const std::string& iText) { LogFmt(llInfo, "LUA: %s", iText); };
  // Published at once and not collected in fPendingSets, which is why EvaluateRule flushes before
  // it calls the script.
  host.SetParameter = [this](const TSetParameterValueMessage& iSet) { SendSetParameterValue(iSet); };
  try {
    // A new TEngineLua for each run, bound to the connection, parameter and state of this change.
    TEngineLua lua(std::move(host), iMessage.Connection, iMessage.Parameter, iMessage.State);
    int status = lua.DoString(iRule.LUAScript);
    if (status != 0) {
      // Script failures are handled within this method and do not reach the catch in
      // EvaluateRules, so they are logged at each run and not once per rule set.
      fStatus->RuleErrors.fetch_add(1, std::memory_order_relaxed);
      LogFmt(llError, "LUA Script error: %s", Format("Error %d", status));
      // The script's own message, so users can find the fault.
      LogFmt(llError, "LUA: %s", lua.GetLastError());
    }
  } catch (const std::exception& e) {
    fStatus->RuleErrors.fetch_add(1, std::memory_order_relaxed);
    LogFmt(llError, "LUA Script error: %s", e.what());
  }
}

}  // namespace quintor
