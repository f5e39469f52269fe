#include "Classes/GatewayStatus.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "Classes/NumberText.h"
#include "Classes/Utils.h"

namespace quintor {

namespace {

// A label value as the exposition format quotes it.
std::string QuoteLabel(const std::string& iValue) {
  std::string quoted = "\"";
  for (char c : iValue) {
    if (c == '\\')
      quoted += "\\\\";
    else if (c == '"')
      quoted += "\\\"";
    else if (c == '\n')
      quoted += "\\n";
    else
      quoted += c;
  }
  return quoted + "\"";
}

void Header(std::string& ioText, const char* iName, const char* iType, const char* iHelp) {
  ioText += "# HELP ";
  ioText += iName;
  ioText += ' ';
  ioText += iHelp;
  ioText += "\n# TYPE ";
  ioText += iName;
  ioText += ' ';
  ioText += iType;
  ioText += '\n';
}

void Sample(std::string& ioText, const std::string& iName, const std::string& iLabel, const std::string& iLabelValue,
            const std::string& iValue) {
  ioText += iName;
  if (!iLabel.empty()) ioText += "{" + iLabel + "=" + QuoteLabel(iLabelValue) + "}";
  ioText += ' ';
  ioText += iValue;
  ioText += '\n';
}

const char* GaugeHelp(const std::string& iName) {
  static const std::map<std::string, const char*> sHelp = {
      {"quintor_bus_queue_depth", "Messages waiting in a bus receiver's queue."},
      {"quintor_mqtt_bridge_waiting", "Publications waiting in a connection's MQTT bridge."},
      {"quintor_websocket_clients", "WebSocket clients of a REST API connection."},
      {"quintor_emberplus_clients", "Consumers connected to an Ember+ provider connection."},
      {"quintor_bus_coalesced_total", "States a lagging bus receiver merged into a newer state of the same parameter."},
      {"quintor_bus_log_lines_dropped_total", "Log messages a lagging bus receiver dropped."},
      {"quintor_emberplus_waiting", "Updates and answers waiting for an Ember+ provider's consumers."},
      {"quintor_emberplus_coalesced", "Ember+ updates and requests that took the place of a waiting one."},
  };
  auto found = sHelp.find(iName);
  return found == sHelp.end() ? "Gauge." : found->second;
}

}  // namespace

uint64_t ResidentMemoryBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  long page = ::sysconf(_SC_PAGESIZE);
  return resident * static_cast<uint64_t>(page > 0 ? page : 4096);
}

void TGatewayStatus::SetConnection(const TConnectionStatus& iStatus) {
  TLockGuard lock(fLock);
  auto& entry = fConnections[iStatus.ID];
  TConnectionSubState subState = entry.SubState;
  entry = iStatus;
  entry.SubState = iStatus.State == csRunning ? subState : cssNotConnected;
}

void TGatewayStatus::RemoveConnection(const std::string& iID) {
  TLockGuard lock(fLock);
  fConnections.erase(iID);
}

void TGatewayStatus::SetSubState(const std::string& iID, const std::atomic<TConnectionSubState>& iState) {
  TLockGuard lock(fLock);
  auto found = fConnections.find(iID);
  if (found != fConnections.end() && found->second.State == csRunning) found->second.SubState = iState.load();
}

std::vector<TConnectionStatus> TGatewayStatus::GetConnections() const {
  std::vector<TConnectionStatus> result;
  {
    TLockGuard lock(fLock);
    result.reserve(fConnections.size());
    for (const auto& [id, status] : fConnections) result.push_back(status);
  }
  std::sort(result.begin(), result.end(), [](const TConnectionStatus& a, const TConnectionStatus& b) {
    int order = CompareTextLogical(a.ID, b.ID);
    return order != 0 ? order < 0 : a.ID < b.ID;
  });
  return result;
}

bool TGatewayStatus::TryGetConnection(const std::string& iID, TConnectionStatus& oStatus) const {
  TLockGuard lock(fLock);
  auto found = fConnections.find(iID);
  if (found == fConnections.end()) return false;
  oStatus = found->second;
  return true;
}

std::shared_ptr<TConnectionCounters> TGatewayStatus::CountersFor(const std::string& iID) {
  if (!fCounting.load()) return nullptr;
  TLockGuard lock(fLock);
  auto& counters = fCounters[iID];
  if (!counters) counters = std::make_shared<TConnectionCounters>();
  return counters;
}

void TGatewayStatus::AddGauge(const void* iOwner, const std::string& iName, const std::string& iLabel,
                              const std::string& iLabelValue, TGauge iRead) {
  TLockGuard lock(fLock);
  fGauges[iName].push_back(TGaugeEntry{iOwner, iLabel, iLabelValue, std::move(iRead)});
}

void TGatewayStatus::RemoveGauges(const void* iOwner) {
  TLockGuard lock(fLock);
  for (auto it = fGauges.begin(); it != fGauges.end();) {
    auto& entries = it->second;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [iOwner](const TGaugeEntry& iEntry) { return iEntry.Owner == iOwner; }),
                  entries.end());
    it = entries.empty() ? fGauges.erase(it) : std::next(it);
  }
}

std::string TGatewayStatus::MetricsText() const {
  std::string text;
  TLockGuard lock(fLock);

  Header(text, "quintor_connections", "gauge", "Configured connections by state.");
  size_t byState[3] = {0, 0, 0};
  for (const auto& [id, status] : fConnections) ++byState[std::min<size_t>(status.State, 2)];
  static const char* const kStates[3] = {"stopped", "running", "error"};
  for (size_t i = 0; i < 3; ++i) Sample(text, "quintor_connections", "state", kStates[i], std::to_string(byState[i]));

  Header(text, "quintor_connection_connected", "gauge", "1 while a running connection reaches its device or service.");
  for (const auto& [id, status] : fConnections)
    Sample(text, "quintor_connection_connected", "connection", id,
           status.State == csRunning && status.SubState == cssConnected ? "1" : "0");

  Header(text, "quintor_parameter_changes_total", "counter", "Parameter states published by a connection.");
  for (const auto& [id, counters] : fCounters)
    Sample(text, "quintor_parameter_changes_total", "connection", id,
           std::to_string(counters->ParameterChanges.load()));
  Header(text, "quintor_set_requests_total", "counter", "Set requests a connection took for its device.");
  for (const auto& [id, counters] : fCounters)
    Sample(text, "quintor_set_requests_total", "connection", id, std::to_string(counters->SetRequests.load()));

  Header(text, "quintor_rule_firings_total", "counter", "Rules whose destinations were set.");
  Sample(text, "quintor_rule_firings_total", "", "", std::to_string(RuleFirings.load()));
  Header(text, "quintor_rule_errors_total", "counter", "Rule evaluations and rule scripts that failed.");
  Sample(text, "quintor_rule_errors_total", "", "", std::to_string(RuleErrors.load()));

  if (int role = RedundancyRole.load(); role >= 0) {
    Header(text, "quintor_redundancy_role", "gauge", "1 while this gateway is the active one of its group, 0 standby.");
    Sample(text, "quintor_redundancy_role", "", "", std::to_string(role));
    Header(text, "quintor_redundancy_takeovers_total", "counter", "Times this gateway became the active one.");
    Sample(text, "quintor_redundancy_takeovers_total", "", "", std::to_string(RedundancyTakeovers.load()));
  }

  for (const auto& [name, entries] : fGauges) {
    // A read-out that only grows is a counter, named as such.
    bool counter = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
    Header(text, name.c_str(), counter ? "counter" : "gauge", GaugeHelp(name));
    for (const auto& entry : entries) Sample(text, name, entry.Label, entry.LabelValue, FloatToText(entry.Read()));
  }

  Header(text, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  Sample(text, "process_resident_memory_bytes", "", "", std::to_string(ResidentMemoryBytes()));
  return text;
}

void AddReceiverGauges(TGatewayStatus& ioStatus, const void* iOwner, const std::string& iName,
                       const TSimpleMQThreadReceiver& iReceiver) {
  const auto* receiver = &iReceiver;
  ioStatus.AddGauge(iOwner, "quintor_bus_queue_depth", "receiver", iName,
                    [receiver] { return static_cast<double>(receiver->GetQueueCount()); });
  ioStatus.AddGauge(iOwner, "quintor_bus_coalesced_total", "receiver", iName,
                    [receiver] { return static_cast<double>(receiver->GetCoalescedCount()); });
  ioStatus.AddGauge(iOwner, "quintor_bus_log_lines_dropped_total", "receiver", iName,
                    [receiver] { return static_cast<double>(receiver->GetDroppedLogCount()); });
}

}  // namespace quintor
