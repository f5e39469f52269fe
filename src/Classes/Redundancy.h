#pragma once

// Hot standby: the gateways of one group campaign in etcd for one key held by a lease; the
// holder is active and runs every enabled connection, the others are standby and run only the
// connections set to run on both. The active counts its lease from the last renewal etcd
// confirmed and closes the device write fence before etcd can let the lease go, so two
// gateways never drive devices at the same moment. It also keeps what devices cannot give
// back in etcd: the configuration and the virtual cores' logic values.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Classes/Engine.h"
#include "Classes/EtcdClient.h"
#include "Classes/LogRateLimiter.h"
#include "Classes/SharedRecords.h"
#include "Classes/SimpleMQ.h"
#include "Classes/SimpleThread.h"
#include "Classes/ThreadSafety.h"

namespace quintor {

enum TRedundancyRole : uint8_t { rrStandby, rrActive };

// The timing that follows from a lease TTL.
struct TRedundancyTiming {
  std::chrono::milliseconds Renewal;  // a third of the TTL
  std::chrono::milliseconds Margin;   // taken off the lease: stop time and clock-rate error
  std::chrono::milliseconds RequestTimeout;
  std::chrono::milliseconds Poll;  // how often a standby looks for a free group

  static TRedundancyTiming ForTTL(int64_t iTTLSeconds);
};

// Runs a task on the engine's thread, in order with the engine's other work.
using TEnginePost = std::function<void(std::function<void()>)>;

// Threads: constructor, Start, Stop, Release and the destructor on the engine's thread; the
// election on "Redundancy"; the value recorder on its bus receiver's thread; GetRole and
// GetActiveNode on any thread.
class TRedundancy {
 public:
  // The engine must have been told SetActive(false) before its connections start.
  TRedundancy(TEngine& iEngine, const TRedundancySettings& iSettings, TEnginePost iPost);
  ~TRedundancy();
  TRedundancy(const TRedundancy&) = delete;
  TRedundancy& operator=(const TRedundancy&) = delete;

  void Start();
  // Ends the election; the fence stays where it is (closed by the lease's end at the latest).
  void Stop();
  // After the engine stopped its connections: gives the lease back so that a standby takes
  // over at once instead of after the TTL.
  void Release();

  TRedundancyRole GetRole() const { return fRole.load(); }
  std::string GetActiveNode() const;

  // The keys under the group.
  std::string LeaderKey() const { return fPrefix + "leader"; }
  std::string ConfigKey() const { return fPrefix + "config"; }
  std::string ValuesKey() const { return fPrefix + "values"; }

 private:
  void Run();
  void Campaign();
  void Renew();
  void Promote(int64_t iDeadline, int64_t iLeaderRevision);
  void Demote();
  // 1 when a newer configuration was applied, 0 when etcd has none newer, -1 when unreadable.
  int PullConfig(bool iLogErrors);
  void PushState();
  bool RunOnEngine(std::function<void()> iTask, bool iWait);
  void ApplyConfiguration(const std::string& iJSON);
  void RestoreValues(const std::string& iJSON);
  void RecordValue(const TParameterStateChangeMessage& iMessage);
  void UpdateVirtualCores();
  void ConfigSaved(const IPersistentObject& iTree);
  void EtcdFailed(const std::string& iWhat, const std::exception& iError);
  void Log(TLogLevel iLevel, const std::string& iText);
  template <typename... TArgs>
  void LogFmt(TLogLevel iLevel, TFormat<TArgs...> iFormat, const TArgs&... iArgs) {
    Log(iLevel, Format(iFormat, iArgs...));
  }
  int64_t Deadline(int64_t iSent, int64_t iTTLSeconds) const;

  TEngine& fEngine;
  TRedundancySettings fSettings;
  TEnginePost fPost;
  std::string fPrefix;  // "/quintor/<group>/"
  TRedundancyTiming fTiming;
  std::unique_ptr<TEtcdClient> fEtcd;  // election thread only
  std::unique_ptr<TSimpleThread> fThread;
  TSimpleThread* fRunner = nullptr;  // the same thread, for its own procedure while it is joined
  std::unique_ptr<TSimpleMQThreadReceiver> fReceiver;
  TLogRateLimiter fLogLimiter;

  std::atomic<TRedundancyRole> fRole{rrStandby};
  // Election thread only.
  int64_t fLease = 0;
  int64_t fLeaseTTL = 0;
  int64_t fLeaseDeadline = 0;   // fence clock: the lease as this gateway may count on it
  int64_t fNextRenewal = 0;     // fence clock
  int64_t fLeaderRevision = 0;  // create revision of the leader key while this one holds it
  int64_t fAppliedConfigRevision = 0;
  int64_t fNextConfigPoll = 0;
  int64_t fNextValuesPush = 0;
  bool fEtcdFailing = false;

  mutable TMutex fLock;
  std::string fActiveNode GUARDED_BY(fLock);
  std::string fPendingConfig GUARDED_BY(fLock);  // saved on the active, not yet in etcd
  std::set<std::string> fVirtualCores GUARDED_BY(fLock);
  std::map<std::string, std::string> fValues GUARDED_BY(fLock);  // "connection/parameter" -> value text
  bool fValuesDirty GUARDED_BY(fLock) = false;
  bool fApplyingConfig GUARDED_BY(fLock) = false;
  TSimpleThread* fWakeup GUARDED_BY(fLock) = nullptr;  // cleared when the election stops
};

}  // namespace quintor
