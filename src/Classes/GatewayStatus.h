#pragma once

// What the gateway tells about itself while it runs: every configured connection with its
// state, counters kept on the hot path without a lock, and gauges read when someone asks. The
// engine fills it; the REST API reads it for its health, listing and metrics answers.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Classes/SharedRecords.h"
#include "Classes/SimpleMQ.h"
#include "Classes/ThreadSafety.h"

namespace quintor {

// One connection's counters. Each sits on its own cache line: the reader thread of a device
// counts changes while the set-request worker counts requests.
struct TConnectionCounters {
  alignas(64) std::atomic<uint64_t> ParameterChanges{0};  // states the connection published
  alignas(64) std::atomic<uint64_t> SetRequests{0};       // set requests it took for its device
};

struct TConnectionStatus {
  std::string ID;
  std::string Type;
  std::string Description;
  bool Enabled = false;
  TConnectionState State = csStopped;
  TConnectionSubState SubState = cssNotConnected;  // cssNotConnected unless running
};

// Threads: every method on any thread. One lock guards the table of connections and gauges; the
// counters are atomics handed out once per connection and never behind the lock.
class TGatewayStatus {
 public:
  using TGauge = std::function<double()>;

  // The engine's view, replaced whole; a running entry keeps the sub-state last reported for it
  // (SetSubState), any other reads cssNotConnected.
  void SetConnection(const TConnectionStatus& iStatus);
  void RemoveConnection(const std::string& iID);
  // Reads iState under the lock, so that of two racing writers the later one wins with the
  // newest value.
  void SetSubState(const std::string& iID, const std::atomic<TConnectionSubState>& iState);
  // Sorted by ID as the connection list is.
  std::vector<TConnectionStatus> GetConnections() const;
  bool TryGetConnection(const std::string& iID, TConnectionStatus& oStatus) const;

  // The same block for the same ID for the whole run, so counters survive restarts; nullptr
  // while counting is switched off.
  std::shared_ptr<TConnectionCounters> CountersFor(const std::string& iID);
  // Before connections start; switched off, the hot path does not count at all.
  void SetCounting(bool iValue) { fCounting.store(iValue); }
  bool IsCounting() const { return fCounting.load(); }

  // Set once every enabled connection has been started, cleared when the engine closes.
  void SetRunning(bool iValue) { fRunning.store(iValue); }
  bool IsRunning() const { return fRunning.load(); }

  // A gauge "iName{iLabel=\"iLabelValue\"}" read on every metrics request, with the lock held:
  // iRead must be quick and must not wait for anything the owner's stop path holds. iOwner
  // removes all its gauges with RemoveGauges before what they read goes away.
  void AddGauge(const void* iOwner, const std::string& iName, const std::string& iLabel, const std::string& iLabelValue,
                TGauge iRead);
  void RemoveGauges(const void* iOwner);

  // Everything in the Prometheus text exposition format (version 0.0.4).
  std::string MetricsText() const;

  // Redundancy: RedundancyRole is -1 for a gateway that runs alone, 0 standby, 1 active.
  std::atomic<int> RedundancyRole{-1};
  std::atomic<uint64_t> RedundancyTakeovers{0};

  std::atomic<uint64_t> RuleFirings{0};
  std::atomic<uint64_t> RuleErrors{0};

 private:
  struct TGaugeEntry {
    const void* Owner;
    std::string Label;
    std::string LabelValue;
    TGauge Read;
  };

  mutable TMutex fLock;
  std::map<std::string, TConnectionStatus> fConnections GUARDED_BY(fLock);
  std::map<std::string, std::shared_ptr<TConnectionCounters>> fCounters GUARDED_BY(fLock);
  std::map<std::string, std::vector<TGaugeEntry>> fGauges GUARDED_BY(fLock);  // by metric name
  std::atomic<bool> fRunning{false};
  std::atomic<bool> fCounting{true};
};

// The resident memory of this process in bytes; 0 when the system does not tell.
uint64_t ResidentMemoryBytes();

// A bus receiver's queue depth and what its bound merged and dropped, labelled receiver=iName.
void AddReceiverGauges(TGatewayStatus& ioStatus, const void* iOwner, const std::string& iName,
                       const TSimpleMQThreadReceiver& iReceiver);

}  // namespace quintor
