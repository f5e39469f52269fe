// Takeover of a hot-standby pair: two real gateways on a real three-member etcd, the active one
// killed with SIGKILL again and again while the fake device's logic 6 toggles every 50 ms and
// the active's rule answers on logic 3. Prints how long the standby took to become active and
// how long the device heard from both at once.
//
//   bench_redundancy [--cycles N] [--ttl SECONDS]

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RedundancyHarness.h"

using namespace quintor;
using namespace std::chrono_literals;

namespace {

constexpr double MsPerDay = 24.0 * 3600 * 1000;

double Percentile(std::vector<double> iValues, double iFraction) {
  std::sort(iValues.begin(), iValues.end());
  size_t index = static_cast<size_t>(std::lround(iFraction * static_cast<double>(iValues.size() - 1)));
  return iValues[std::min(index, iValues.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = 20;
  int ttl = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--cycles")) cycles = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--ttl")) ttl = std::max(2, std::atoi(argv[i + 1]));
  }

  test::TTempDir dir;
  test::TEtcdCluster etcd;
  if (!etcd.WaitHealthy()) {
    std::fprintf(stderr, "etcd did not come up\n");
    return 1;
  }
  test::TFakeECPDevice device;
  std::string configuration = test::PairConfiguration(device.Port());
  auto gateway = [&](const std::string& iName) {
    auto result = std::make_unique<test::TPairGateway>(dir, iName, etcd.Endpoints(), configuration);
    // The lease TTL of the run, in place of the harness's.
    std::string file = result->Root() + "config.json";
    std::string text = test::ReadFileBytes(file);
    text.replace(text.find("\"LeaseTTL\":3"), 12, "\"LeaseTTL\":" + std::to_string(ttl));
    test::WriteFileBytes(file, text);
    return result;
  };
  std::unique_ptr<test::TPairGateway> pair[2] = {gateway("a"), gateway("b")};
  auto start = [&](test::TPairGateway& ioGateway) {
    ioGateway.Start();
    device.AddProcess(ioGateway.Pid());
  };
  start(*pair[0]);
  if (!pair[0]->WaitForLine("Redundancy: active (group pair)", 15s)) {
    std::fprintf(stderr, "no gateway became active\n%s", pair[0]->Output().c_str());
    return 1;
  }
  start(*pair[1]);
  if (!pair[1]->WaitForLine("Redundancy: standby (active is a)", 15s)) {
    std::fprintf(stderr, "the second gateway did not stand by\n%s", pair[1]->Output().c_str());
    return 1;
  }

  // Events on the device all along, so that the device hears whichever gateway is active.
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    for (int i = 0; !stop; ++i) {
      device.SendLogic(6, i % 2 == 0);
      std::this_thread::sleep_for(50ms);
    }
  });

  std::mt19937 random(44);
  std::uniform_int_distribution<int> phase(0, ttl * 1000 * 2 / 3);
  std::vector<double> takeovers, answered;
  double overlapTotal = 0, overlapMax = 0;
  int active = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    // A machine dies at any moment of its renewal round, not just after the last one.
    std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
    auto& old = *pair[active];
    auto& next = *pair[1 - active];
    pid_t oldPid = old.Pid();
    size_t activeLines = next.LineCount("Redundancy: active (group pair)");
    TDateTime killed = Now();
    old.Process().Signal(SIGKILL);
    old.Process().Wait(5s);
    if (!next.WaitForLine("Redundancy: active (group pair)", 15s, activeLines)) {
      std::fprintf(stderr, "cycle %d: %s did not take over from %s (%zu lines before)\n", cycle, next.Name().c_str(),
                   old.Name().c_str(), activeLines);
      stop = true;
      toggler.join();
      return 1;
    }
    TDateTime promoted = next.LineTime("Redundancy: active (group pair)", activeLines);
    // The device hears the new active answer one of its events.
    bool heard = test::WaitFor(
        [&] {
          for (const auto& write : device.Writes())
            if (write.Pid == next.Pid() && write.Time > promoted) return true;
          return false;
        },
        10s);
    TDateTime firstNew = 0, lastOld = 0;
    for (const auto& write : device.Writes()) {
      if (write.Pid == oldPid) lastOld = std::max(lastOld, write.Time);
      if (write.Pid == next.Pid() && write.Time > killed && (firstNew == 0 || write.Time < firstNew))
        firstNew = write.Time;
    }
    double takeover = (promoted - killed) * MsPerDay;
    double overlap = firstNew > 0 && lastOld > firstNew ? (lastOld - firstNew) * MsPerDay : 0;
    takeovers.push_back(takeover);
    if (heard) answered.push_back((firstNew - killed) * MsPerDay);
    overlapTotal += overlap;
    overlapMax = std::max(overlapMax, overlap);
    std::printf("cycle %2d: %s -> %s takeover %.0f ms, device answered after %.0f ms, overlap %.0f ms\n", cycle,
                old.Name().c_str(), next.Name().c_str(), takeover, heard ? (firstNew - killed) * MsPerDay : -1.0,
                overlap);
    std::fflush(stdout);

    // The killed one comes back as the standby.
    start(old);
    if (!old.WaitForLine("Redundancy: standby (active is " + next.Name() + ")", 15s)) {
      std::fprintf(stderr, "cycle %d: %s did not stand by again\n", cycle, old.Name().c_str());
      stop = true;
      toggler.join();
      return 1;
    }
    active = 1 - active;
  }
  stop = true;
  toggler.join();

  std::printf("metric redundancy_lease_ttl %d s\n", ttl);
  std::printf("metric redundancy_takeover_p50 %.0f ms\n", Percentile(takeovers, 0.5));
  std::printf("metric redundancy_takeover_p99 %.0f ms\n", Percentile(takeovers, 0.99));
  std::printf("metric redundancy_takeover_max %.0f ms\n", *std::max_element(takeovers.begin(), takeovers.end()));
  if (!answered.empty()) {
    std::printf("metric redundancy_device_answered_p50 %.0f ms\n", Percentile(answered, 0.5));
    std::printf("metric redundancy_device_answered_max %.0f ms\n", *std::max_element(answered.begin(), answered.end()));
  }
  std::printf("metric redundancy_overlap_total %.0f ms\n", overlapTotal);
  std::printf("metric redundancy_overlap_max %.0f ms\n", overlapMax);
  return 0;
}
