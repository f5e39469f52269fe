#include "Classes/Redundancy.h"

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

#include "Classes/DeviceWriteFence.h"
#include "Classes/Utils.h"

namespace quintor {

namespace {

constexpr int64_t NsPerMs = 1000000;
// Virtual-core values go to etcd at most this often, whatever their rate of change.
constexpr int64_t ValuesPushIntervalNs = 100 * NsPerMs;
constexpr int64_t ConfigPollIntervalNs = 500 * NsPerMs;
// A task on the engine's thread that takes longer than this is given up on (the engine ends).
constexpr auto EngineTaskTimeout = std::chrono::seconds(30);

std::string JoinEndpoints(const std::vector<std::string>& iEndpoints) {
  std::string text;
  for (const auto& endpoint : iEndpoints) text += (text.empty() ? "" : ", ") + endpoint;
  return text;
}

int64_t Ms(std::chrono::milliseconds iValue) { return static_cast<int64_t>(iValue.count()) * NsPerMs; }

std::string ReadWholeFile(const std::string& iFilename) {
  std::ifstream file(iFilename, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

TRedundancyTiming TRedundancyTiming::ForTTL(int64_t iTTLSeconds) {
  const int64_t ttl = std::max<int64_t>(iTTLSeconds, 1) * 1000;
  TRedundancyTiming timing;
  timing.Renewal = std::chrono::milliseconds(ttl / 3);
  // A sixth of the TTL: at 3 s, half a second to stop writing and to cover clocks that run at
  // different rates (far more than any crystal's error).
  timing.Margin = std::chrono::milliseconds(ttl / 6);
  // A member that does not answer within this is passed over for the next one; three silent
  // members still leave time for a renewal before the margin.
  timing.RequestTimeout = std::chrono::milliseconds(std::clamp<int64_t>(ttl / 10, 200, 2000));
  timing.Poll = std::chrono::milliseconds(100);
  return timing;
}

TRedundancy::TRedundancy(TEngine& iEngine, const TRedundancySettings& iSettings, TEnginePost iPost)
    : fEngine(iEngine),
      fSettings(iSettings),
      fPost(std::move(iPost)),
      fPrefix("/quintor/" + iSettings.Group + "/"),
      fTiming(TRedundancyTiming::ForTTL(iSettings.LeaseTTL)) {
  if (fSettings.NodeName.empty()) fSettings.NodeName = LocalHostName();
  // Nothing reaches a device until etcd says this gateway holds the group.
  SetDeviceWriteDeadline(0);
  fEngine.GetStatus().RedundancyRole = rrStandby;
  fEtcd = std::make_unique<TEtcdClient>(fSettings.Endpoints, fTiming.RequestTimeout);
  UpdateVirtualCores();
  fEngine.SetOnConfigSaved([this](const IPersistentObject& iTree) { ConfigSaved(iTree); });
  fReceiver = std::make_unique<TSimpleMQThreadReceiver>(fEngine.GetMessageBus());
  fReceiver->SubscribeData<TParameterStateChangeMessage>(
      [this](TSimpleMQReceiver&, const TParameterStateChangeMessage& iMessage) { RecordValue(iMessage); });
  fThread = std::make_unique<TSimpleThread>(true, "Redundancy", [this] { Run(); });
  fRunner = fThread.get();
  TLockGuard lock(fLock);
  fWakeup = fRunner;
}

TRedundancy::~TRedundancy() {
  Stop();
  fEngine.SetOnConfigSaved({});
  fReceiver.reset();
}

void TRedundancy::Start() { fThread->Start(); }

void TRedundancy::Stop() {
  if (!fThread) return;
  {
    TLockGuard lock(fLock);
    fWakeup = nullptr;
  }
  fThread.reset();  // joins; the procedure still reaches its thread through fRunner meanwhile
}

void TRedundancy::Release() {
  Stop();
  SetDeviceWriteDeadline(0);
  if (fLease == 0) return;
  try {
    fEtcd->LeaseRevoke(fLease);
  } catch (const std::exception&) {
    // The lease ends by itself within its TTL.
  }
  fLease = 0;
}

std::string TRedundancy::GetActiveNode() const {
  TLockGuard lock(fLock);
  return fActiveNode;
}

void TRedundancy::Log(TLogLevel iLevel, const std::string& iText) { fEngine.Log(iLevel, iText); }

int64_t TRedundancy::Deadline(int64_t iSent, int64_t iTTLSeconds) const {
  // etcd counts the TTL from when it handled the request, which is after iSent.
  return iSent + iTTLSeconds * 1000 * NsPerMs - Ms(fTiming.Margin);
}

void TRedundancy::EtcdFailed(const std::string& iWhat, const std::exception& iError) {
  uint64_t suppressed = 0;
  if (!fEtcdFailing || fLogLimiter.Allow("etcd", suppressed))
    Log(llError, TLogRateLimiter::WithSuppressedCount(
                     Format("Redundancy: etcd cannot be reached to %s (%s): %s; this gateway stays standby", iWhat,
                            JoinEndpoints(fSettings.Endpoints), std::string(iError.what())),
                     suppressed));
  fEtcdFailing = true;
}

void TRedundancy::Run() {
  while (!fRunner->Terminated()) {
    const int64_t now = FenceClockNow();
    if (fRole == rrActive) {
      if (now >= fLeaseDeadline) {
        Demote();
        continue;
      }
      if (now >= fNextRenewal) Renew();
      PushState();
      int64_t wake = std::min(fNextRenewal, fLeaseDeadline);
      {
        TLockGuard lock(fLock);
        if (fValuesDirty) wake = std::min(wake, fNextValuesPush);
      }
      fRunner->WaitForEvent(std::max<int64_t>(1, (wake - FenceClockNow()) / NsPerMs + 1));
      continue;
    }
    Campaign();
    if (fRole == rrActive) continue;
    if (!fEtcdFailing && now >= fNextConfigPoll) {
      PullConfig(false);
      fNextConfigPoll = now + ConfigPollIntervalNs;
    }
    fRunner->WaitForEvent(fTiming.Poll.count());
  }
}

void TRedundancy::Campaign() {
  try {
    TEtcdKeyValue holder;
    if (fEtcd->Get(LeaderKey(), holder) && holder.Lease != fLease) {
      fEtcdFailing = false;
      std::string node = holder.Value;
      bool changed;
      {
        TLockGuard lock(fLock);
        changed = fActiveNode != node;
        fActiveNode = node;
      }
      if (changed) LogFmt(llInfo, "Redundancy: standby (active is %s)", node);
      return;
    }
    // The group is free (or still held by this gateway's own lease): a lease renewed just now,
    // then the key under it.
    int64_t sent = FenceClockNow();
    int64_t ttl = fLease ? fEtcd->LeaseKeepAlive(fLease) : 0;
    if (ttl <= 0) {
      sent = FenceClockNow();
      fLease = fEtcd->LeaseGrant(fSettings.LeaseTTL, ttl);
    }
    fLeaseTTL = ttl;
    int64_t deadline = Deadline(sent, ttl);
    fEtcdFailing = false;
    if (fEtcd->CreateIfAbsent(LeaderKey(), fSettings.NodeName, fLease, holder) || holder.Lease == fLease)
      Promote(deadline, holder.CreateRevision);
  } catch (const std::exception& e) {
    EtcdFailed("campaign", e);
  }
}

void TRedundancy::Renew() {
  int64_t sent = FenceClockNow();
  try {
    int64_t ttl = fEtcd->LeaseKeepAlive(fLease);
    if (ttl <= 0) {
      // etcd let the lease go (it outlived the deadline in a frozen process): at once.
      fLeaseDeadline = 0;
      return;
    }
    fLeaseTTL = ttl;
    fLeaseDeadline = Deadline(sent, ttl);
    SetDeviceWriteDeadline(fLeaseDeadline);
    fNextRenewal = sent + Ms(fTiming.Renewal);
  } catch (const std::exception& e) {
    // Tried again soon; the deadline decides when to give up.
    fNextRenewal = FenceClockNow() + Ms(fTiming.Poll) * 2;
    uint64_t suppressed = 0;
    if (fLogLimiter.Allow("renew", suppressed))
      Log(llWarning, TLogRateLimiter::WithSuppressedCount(
                         Format("Redundancy: the lease could not be renewed: %s", std::string(e.what())), suppressed));
  }
}

void TRedundancy::Promote(int64_t iDeadline, int64_t iLeaderRevision) {
  if (FenceClockNow() >= iDeadline) return;  // too late already: campaign again
  fLeaseDeadline = iDeadline;
  fLeaderRevision = iLeaderRevision;
  fNextRenewal = FenceClockNow() + Ms(fTiming.Renewal);
  SetDeviceWriteDeadline(iDeadline);
  fRole = rrActive;
  fEngine.GetStatus().RedundancyRole = rrActive;
  fEngine.GetStatus().RedundancyTakeovers.fetch_add(1);
  {
    TLockGuard lock(fLock);
    fActiveNode = fSettings.NodeName;
  }
  LogFmt(llInfo, "Redundancy: active (group %s)", fSettings.Group);
  // The group's configuration is the newest any active saved; a group without one takes ours.
  bool groupHasNone = PullConfig(true) == 0 && fAppliedConfigRevision == 0;
  std::string values;
  try {
    TEtcdKeyValue stored;
    if (fEtcd->Get(ValuesKey(), stored)) values = stored.Value;
  } catch (const std::exception& e) {
    LogFmt(llWarning, "Redundancy: the virtual cores' values could not be read: %s", std::string(e.what()));
  }
  {
    TLockGuard lock(fLock);
    if (fPendingConfig.empty() && groupHasNone) fPendingConfig = ReadWholeFile(fEngine.GetConfigFilename());
  }
  // Not waited for: the lease must be renewed while the connections start.
  RunOnEngine(
      [this, values] {
        fEngine.SetActive(true);
        RestoreValues(values);
      },
      false);
}

void TRedundancy::Demote() {
  SetDeviceWriteDeadline(0);
  fRole = rrStandby;
  fEngine.GetStatus().RedundancyRole = rrStandby;
  Log(llWarning, "Redundancy: lease lost, stopping active connections");
  // Only once they are stopped may this gateway campaign again.
  RunOnEngine([this] { fEngine.SetActive(false); }, true);
  {
    TLockGuard lock(fLock);
    fActiveNode.clear();
  }
  fLeaderRevision = 0;
  // Stopped now, so the lease may go: where etcd still answers, the other gateway need not wait
  // for it to run out.
  try {
    if (fLease != 0) fEtcd->LeaseRevoke(fLease);
  } catch (const std::exception&) {
    // Out of reach: it runs out by itself.
  }
  fLease = 0;
}

bool TRedundancy::RunOnEngine(std::function<void()> iTask, bool iWait) {
  if (!iWait) {
    fPost(std::move(iTask));
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  fPost([task = std::move(iTask), done] {
    try {
      task();
    } catch (...) {
    }
    done->set_value();
  });
  auto deadline = std::chrono::steady_clock::now() + EngineTaskTimeout;
  while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    if (fRunner->Terminated() || std::chrono::steady_clock::now() > deadline) return false;
  return true;
}

int TRedundancy::PullConfig(bool iLogErrors) {
  try {
    TEtcdKeyValue stored;
    if (!fEtcd->Get(ConfigKey(), stored, fAppliedConfigRevision + 1)) return 0;
    if (stored.ModRevision <= fAppliedConfigRevision) return 0;
    fAppliedConfigRevision = stored.ModRevision;
    std::string json = stored.Value;
    RunOnEngine([this, json] { ApplyConfiguration(json); }, true);
    return 1;
  } catch (const std::exception& e) {
    if (iLogErrors) LogFmt(llWarning, "Redundancy: the configuration could not be read: %s", std::string(e.what()));
    return -1;
  }
}

void TRedundancy::PushState() {
  std::string config, values;
  const int64_t now = FenceClockNow();
  {
    TLockGuard lock(fLock);
    config.swap(fPendingConfig);
    if (fValuesDirty && now >= fNextValuesPush) {
      auto object = NewPersistentObject();
      for (const auto& [path, value] : fValues) object->SetString(path, value);
      values = object->AsJSon(false, false);
      fValuesDirty = false;
      fNextValuesPush = now + ValuesPushIntervalNs;
    }
  }
  try {
    // Guarded by the leader key: an active that lost the group writes nothing over the new one.
    if (!config.empty()) {
      int64_t revision = fEtcd->PutIfCreated(ConfigKey(), config, LeaderKey(), fLeaderRevision);
      if (revision > 0) fAppliedConfigRevision = revision;
    }
    if (!values.empty()) fEtcd->PutIfCreated(ValuesKey(), values, LeaderKey(), fLeaderRevision);
  } catch (const std::exception& e) {
    TLockGuard lock(fLock);
    if (!config.empty() && fPendingConfig.empty()) fPendingConfig = config;
    if (!values.empty()) fValuesDirty = true;
    uint64_t suppressed = 0;
    if (fLogLimiter.Allow("push", suppressed))
      fEngine.Log(llWarning,
                  TLogRateLimiter::WithSuppressedCount(
                      Format("Redundancy: state could not be written to etcd: %s", std::string(e.what())), suppressed));
  }
}

void TRedundancy::ConfigSaved(const IPersistentObject& iTree) {
  UpdateVirtualCores();
  if (fRole != rrActive) return;
  TLockGuard lock(fLock);
  if (fApplyingConfig) return;
  fPendingConfig = iTree->AsJSon(false, false);
  if (fWakeup) fWakeup->SignalEvent();
}

void TRedundancy::UpdateVirtualCores() {
  std::set<std::string> cores;
  for (const auto& info : fEngine.GetConnections())
    if (info.ConnectionType == "VirtualCore") cores.insert(info.ID);
  TLockGuard lock(fLock);
  fVirtualCores = std::move(cores);
}

void TRedundancy::RecordValue(const TParameterStateChangeMessage& iMessage) {
  if (fRole != rrActive || !iMessage.State.ValueKnown) return;
  TLockGuard lock(fLock);
  if (!fVirtualCores.count(iMessage.Connection)) return;
  auto& stored = fValues[iMessage.Connection + "/" + iMessage.Parameter];
  std::string text = iMessage.State.CurrentValue.ToString();
  if (stored == text) return;
  stored = std::move(text);
  fValuesDirty = true;
  if (fWakeup) fWakeup->SignalEvent();
}

void TRedundancy::RestoreValues(const std::string& iJSON) {
  if (iJSON.empty()) return;
  IPersistentObject values;
  try {
    values = ParsePersistentJSON(iJSON)->AsObject();
  } catch (const std::exception& e) {
    LogFmt(llWarning, "Redundancy: the stored virtual-core values are unreadable: %s", std::string(e.what()));
    return;
  }
  std::set<std::string> cores;
  {
    TLockGuard lock(fLock);
    cores = fVirtualCores;
  }
  std::vector<std::string> paths;
  values->GetNames(paths);
  for (const auto& path : paths) {
    IPersistentStorage value = values->GetValue(path);
    std::string connection, parameter;
    if (!SplitParameterPath(path, connection, parameter) || !cores.count(connection) || !value ||
        value->GetType() != ptString)
      continue;
    // Computed logics refuse the request; their inputs bring them back.
    fEngine.SendSetParameterValue(TSetParameterValueMessage(
        connection, parameter, TParameterValue(static_cast<const TPersistentString&>(*value).GetValue()),
        "Redundancy: restored at takeover"));
  }
}

void TRedundancy::ApplyConfiguration(const std::string& iJSON) {
  IPersistentObject tree;
  try {
    tree = ParsePersistentJSON(iJSON)->AsObject();
  } catch (const std::exception& e) {
    LogFmt(llError, "Redundancy: the group's configuration is unreadable: %s", std::string(e.what()));
    return;
  }
  {
    TLockGuard lock(fLock);
    fApplyingConfig = true;
  }
  try {
    // The redundancy settings stay this machine's own: its node name, its view of etcd.
    TQuintorSettings settings;
    settings.SetConfig(tree->FindObjectOrEmpty("Settings"));
    settings.Redundancy = fEngine.GetSettings().Redundancy;
    fEngine.SetSettings(settings);

    TConverterRuleFolder rules;
    IPersistentObject rulesConfig;
    if (tree->FindObject("ConverterRules", rulesConfig)) rules.LoadFromConfig(rulesConfig);
    fEngine.SetConverterRules(rules);

    std::map<std::string, IPersistentObject> wanted;
    for (const auto& item : *tree->FindArrayOrEmpty("Connections")) {
      if (!item || item->GetType() != ptObject) continue;
      auto object = item->AsObject();
      std::string id = object->FindString("ID", "");
      if (!id.empty()) wanted.emplace(id, object);
    }
    for (const auto& info : fEngine.GetConnections())
      if (!wanted.count(info.ID)) fEngine.RemoveConnection(info.ID);
    for (const auto& [id, config] : wanted) {
      bool enabled = config->FindBoolean("Enabled", true);
      TConnectionInfo existing;
      if (fEngine.TryGetConnectionInfo(id, existing))
        fEngine.SetConnectionConfig(id, config);
      else
        fEngine.AddConnection(config);
      bool isEnabled = fEngine.GetConnectionState(id).IsEnabled;
      if (enabled && !isEnabled) fEngine.StartConnection(id);
      if (!enabled && isEnabled) fEngine.StopConnection(id);
    }
    LogFmt(llInfo, "Redundancy: configuration of the group applied (revision %d)", fAppliedConfigRevision);
  } catch (const std::exception& e) {
    LogFmt(llError, "Redundancy: the group's configuration could not be applied: %s", std::string(e.what()));
  }
  TLockGuard lock(fLock);
  fApplyingConfig = false;
}

}  // namespace quintor
