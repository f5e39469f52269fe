#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "Classes/DeviceWriteFence.h"
#include "Classes/Engine.h"
#include "Classes/EtcdClient.h"
#include "Classes/Redundancy.h"
#include "RedundancyHarness.h"

namespace quintor {
namespace {

using namespace std::chrono_literals;

constexpr double MsPerDay = 24.0 * 3600 * 1000;

double Milliseconds(TDateTime iFrom, TDateTime iTo) { return (iTo - iFrom) * MsPerDay; }

// A real three-member etcd, the fake device, and the gateways a test starts.
class RedundancyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/etcd")) GTEST_SKIP() << "etcd is not installed (scripts/setup)";
    ASSERT_TRUE(fEtcd.WaitHealthy()) << "etcd did not come up";
  }

  test::TPairGateway& Gateway(const std::string& iName, const std::vector<std::string>& iEndpoints) {
    fGateways.push_back(
        std::make_unique<test::TPairGateway>(fDir, iName, iEndpoints, test::PairConfiguration(fDevice.Port())));
    return *fGateways.back();
  }
  void Start(test::TPairGateway& ioGateway) {
    ioGateway.Start();
    fDevice.AddProcess(ioGateway.Pid());
  }
  // a becomes active, then b starts and finds it.
  void StartPair(test::TPairGateway& a, test::TPairGateway& b) {
    Start(a);
    ASSERT_TRUE(a.WaitForLine("Redundancy: active (group pair)", 15s)) << a.Output();
    Start(b);
    ASSERT_TRUE(b.WaitForLine("Redundancy: standby (active is a)", 15s)) << b.Output();
    // Only the active drives the device.
    ASSERT_TRUE(test::WaitFor([&] { return fDevice.ClientCount() == 1; })) << a.Output();
    // The device's link starts before the virtual core (the configuration's order): a change the
    // device sends earlier has no core to reach yet.
    ASSERT_TRUE(a.WaitForLine("vc: Connection started", 15s)) << a.Output();
  }
  std::string StoredValue(const std::string& iKey) {
    TEtcdClient client(fEtcd.Endpoints(), 1s);
    TEtcdKeyValue value;
    return client.Get(iKey, value) ? value.Value : std::string();
  }

  test::TTempDir fDir;
  test::TEtcdCluster fEtcd;
  test::TFakeECPDevice fDevice;
  std::vector<std::unique_ptr<test::TPairGateway>> fGateways;  // killed first
};

TEST_F(RedundancyTest, KilledActiveIsReplacedAndTheVirtualCoreLogicSurvives) {
  auto& a = Gateway("a", fEtcd.Endpoints());
  auto& b = Gateway("b", fEtcd.Endpoints());
  StartPair(a, b);
  // The device's logic 5 sets the virtual core's logic 1, which lights logic 2 on the device.
  fDevice.SendLogic(5, true);
  ASSERT_TRUE(fDevice.WaitForWrite(2, true, a.Pid(), 10s)) << a.Output();
  ASSERT_TRUE(test::WaitFor([&] {
    return StoredValue("/quintor/pair/values").find(R"("vc/logic/1":"true")") != std::string::npos;
  })) << StoredValue("/quintor/pair/values");

  TDateTime killed = Now();
  a.Process().Signal(SIGKILL);
  ASSERT_TRUE(b.WaitForLine("Redundancy: active (group pair)", 10s)) << b.Output();
  // etcd lets the lease go 2 to 3.5 s after the last renewal; the rest is the poll and the start.
  // The figures are the benchmark's; this only catches a takeover that waits for something else.
  double takeover = Milliseconds(killed, b.LineTime("Redundancy: active (group pair)"));
  EXPECT_LT(takeover, 5000) << b.Output();
  std::printf("takeover after kill -9: %.0f ms\n", takeover);
  // The lamp stays on: the new active restored logic 1 and its rule drove the device again,
  // though the device never repeated logic 5.
  EXPECT_TRUE(fDevice.WaitForWrite(2, true, b.Pid(), 10s)) << b.Output();
  EXPECT_EQ(b.LineCount("Redundancy: lease lost"), 0u);
}

TEST_F(RedundancyTest, FrozenActiveWritesNothingAfterTheOtherTookOver) {
  auto& a = Gateway("a", fEtcd.Endpoints());
  auto& b = Gateway("b", fEtcd.Endpoints());
  StartPair(a, b);

  auto frozen = std::chrono::steady_clock::now();
  a.Process().Signal(SIGSTOP);
  ASSERT_TRUE(b.WaitForLine("Redundancy: active (group pair)", 10s)) << b.Output();
  TDateTime takeover = b.LineTime("Redundancy: active (group pair)");
  ASSERT_TRUE(test::WaitFor([&] { return fDevice.ClientCount() == 2; })) << b.Output();
  // Both gateways get a burst of logic 6 changes: the new active at once, the frozen one when
  // it wakes, with the rule that writes logic 3 ready to fire in it for every one of them.
  for (int i = 0; i < 300; ++i) fDevice.SendLogic(6, i % 2 == 0);
  ASSERT_TRUE(fDevice.WaitForWrite(3, false, b.Pid(), 10s)) << b.Output();

  std::this_thread::sleep_until(frozen + 10s);  // the freeze itself, as long as a stalled VM's
  a.Process().Signal(SIGCONT);
  ASSERT_TRUE(a.WaitForLine("Redundancy: lease lost, stopping active connections", 10s)) << a.Output();
  ASSERT_TRUE(a.WaitForLine("ecp: Connection stopped", 10s)) << a.Output();
  EXPECT_TRUE(a.WaitForLine("Redundancy: standby (active is b)", 10s)) << a.Output();

  for (const auto& write : fDevice.Writes()) {
    if (write.Pid != a.Pid()) continue;
    EXPECT_LT(write.Time, takeover) << "logic " << write.Logic << " from the old active "
                                    << Milliseconds(takeover, write.Time) << " ms after the takeover\n"
                                    << a.Output();
  }
  EXPECT_EQ(b.LineCount("Redundancy: lease lost"), 0u) << b.Output();
}

TEST_F(RedundancyTest, ActiveCutOffFromEtcdStepsDownBeforeTheOtherStepsUp) {
  // a reaches etcd through member 0 only, b through the two others: freezing member 0 cuts a
  // off while the cluster keeps its quorum.
  auto& a = Gateway("a", fEtcd.Endpoints({0}));
  auto& b = Gateway("b", fEtcd.Endpoints({1, 2}));
  StartPair(a, b);

  fEtcd.Freeze(0);
  ASSERT_TRUE(a.WaitForLine("Redundancy: lease lost, stopping active connections", 10s)) << a.Output();
  ASSERT_TRUE(b.WaitForLine("Redundancy: active (group pair)", 15s)) << b.Output();
  TDateTime stepDown = a.LineTime("Redundancy: lease lost");
  TDateTime stepUp = b.LineTime("Redundancy: active (group pair)");
  double overlap = std::max(0.0, Milliseconds(stepUp, stepDown));
  std::printf("cut off: stepped down %.0f ms before the other stepped up; overlap %.0f ms\n",
              Milliseconds(stepDown, stepUp), overlap);
  EXPECT_EQ(overlap, 0);
  EXPECT_LT(stepDown, stepUp);
  // Told plainly, and still standby.
  EXPECT_TRUE(a.WaitForLine("Redundancy: etcd cannot be reached", 5s)) << a.Output();
  EXPECT_EQ(a.LineCount("Redundancy: active"), 1u);
}

TEST_F(RedundancyTest, WithoutQuorumBothStandUntilItReturns) {
  auto& a = Gateway("a", fEtcd.Endpoints());
  auto& b = Gateway("b", fEtcd.Endpoints());
  StartPair(a, b);

  fEtcd.Freeze(1);
  fEtcd.Freeze(2);
  ASSERT_TRUE(a.WaitForLine("Redundancy: lease lost, stopping active connections", 10s)) << a.Output();
  EXPECT_TRUE(a.WaitForLine("Redundancy: etcd cannot be reached", 5s)) << a.Output();
  EXPECT_TRUE(b.WaitForLine("Redundancy: etcd cannot be reached", 5s)) << b.Output();
  ASSERT_TRUE(test::WaitFor([&] { return fDevice.ClientCount() == 0; })) << a.Output();
  // A lease's worth of time without quorum: nobody steps up.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(a.LineCount("Redundancy: active"), 1u) << a.Output();
  EXPECT_EQ(b.LineCount("Redundancy: active"), 0u) << b.Output();

  fEtcd.Thaw(1);
  fEtcd.Thaw(2);
  ASSERT_TRUE(
      test::WaitFor([&] { return a.LineCount("Redundancy: active") + b.LineCount("Redundancy: active") == 2; }, 20s))
      << a.Output() << b.Output();
  // Exactly one drives the device.
  EXPECT_TRUE(test::WaitFor([&] { return fDevice.ClientCount() == 1; })) << a.Output() << b.Output();
  EXPECT_EQ(a.LineCount("Redundancy: lease lost") + b.LineCount("Redundancy: lease lost"), 1u);
}

// An engine of this process as the active: the test is its thread and changes its
// configuration as the desktop would.
class InProcessGateway {
 public:
  InProcessGateway(const test::TTempDir& iDir, const std::string& iConfig) : fRoot(iDir.File("local/")) {
    std::filesystem::create_directories(fRoot + "Log");
    test::WriteFileBytes(fRoot + "config.json", iConfig);
    fEngine = std::make_unique<TEngine>(fRoot);
    fEngine->Initialize();
    fEngine->SetActive(false);
    fRedundancy = std::make_unique<TRedundancy>(*fEngine, fEngine->GetSettings().Redundancy,
                                                [this](std::function<void()> iTask) { Post(std::move(iTask)); });
    fEngine->StartEnabledConnections();
    fRedundancy->Start();
  }
  ~InProcessGateway() { Close(); }

  TEngine& Engine() { return *fEngine; }
  const std::string& Root() const { return fRoot; }
  TRedundancy& Redundancy() { return *fRedundancy; }
  // Runs what the election posted to the engine's thread while waiting.
  bool WaitFor(const std::function<bool()>& iCondition, std::chrono::milliseconds iTimeout = 10s) {
    return test::WaitFor(
        [&] {
          Pump();
          return iCondition();
        },
        iTimeout);
  }
  // As the program ends: connections stopped, then the lease given back.
  void Close() {
    if (!fRedundancy) return;
    fRedundancy->Stop();
    fEngine->Finalize();
    fRedundancy->Release();
    fRedundancy.reset();
    fEngine.reset();
    SetDeviceWriteDeadline(DeviceWritesAlways);
  }

 private:
  void Post(std::function<void()> iTask) {
    std::lock_guard lock(fLock);
    fTasks.push_back(std::move(iTask));
  }
  void Pump() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(fLock);
      tasks.swap(fTasks);
    }
    for (auto& task : tasks) task();
  }

  std::string fRoot;
  std::mutex fLock;
  std::deque<std::function<void()>> fTasks;
  std::unique_ptr<TEngine> fEngine;
  std::unique_ptr<TRedundancy> fRedundancy;
};

// The log lines of an engine of this process.
class LogRecorder {
 public:
  explicit LogRecorder(TSimpleMQBus& iBus) : fReceiver(iBus) {
    fReceiver.SubscribeData<TLogMessage>([this](TSimpleMQReceiver&, const TLogMessage& iMessage) {
      std::lock_guard lock(fLock);
      fText += iMessage.Origin + ": " + iMessage.Text + "\n";
    });
  }
  std::string Text() {
    std::lock_guard lock(fLock);
    return fText;
  }
  bool Contains(const std::string& iText) { return Text().find(iText) != std::string::npos; }

 private:
  std::mutex fLock;
  std::string fText;
  TSimpleMQThreadReceiver fReceiver;  // last: stops before the text goes
};

std::string PairSettings(const std::string& iName, const std::vector<std::string>& iEndpoints) {
  std::string endpoints;
  for (const auto& endpoint : iEndpoints) endpoints += (endpoints.empty() ? "\"" : ",\"") + endpoint + "\"";
  return R"("Settings":{"Redundancy":{"Enabled":true,"Group":"pair","NodeName":")" + iName +
         R"(","LeaseTTL":3,"Endpoints":[)" + endpoints + "]}}";
}

TEST_F(RedundancyTest, ConfigurationSavedOnTheActiveReachesTheStandbyAndItsFile) {
  InProcessGateway a(fDir,
                     "{" + PairSettings("a", fEtcd.Endpoints()) + "," + test::PairConfiguration(fDevice.Port()) + "}");
  ASSERT_TRUE(a.WaitFor([&] { return a.Engine().IsActive(); })) << "the in-process gateway did not become active";
  auto& b = Gateway("b", fEtcd.Endpoints());
  Start(b);
  ASSERT_TRUE(b.WaitForLine("Redundancy: standby (active is a)", 15s)) << b.Output();

  // A changed description and a new virtual core that runs on both.
  auto config = a.Engine().GetConnectionConfig("ecp");
  config->SetString("Description", "Studio 2 console");
  a.Engine().SetConnectionConfig("ecp", config);
  auto both = ParsePersistentJSON(R"({"Type":"VirtualCore","ID":"vc2","Port":0,"RunOn":"Both",)"
                                  R"("MQTT":{"Enabled":false}})")
                  ->AsObject();
  a.Engine().AddConnection(both);
  a.Engine().StartConnection("vc2");

  std::string file;
  ASSERT_TRUE(a.WaitFor(
      [&] {
        file = test::ReadFileBytes(b.Root() + "config.json");
        return file.find("Studio 2 console") != std::string::npos && file.find("vc2") != std::string::npos;
      },
      10s))
      << file << b.Output();
  // The standby keeps its own name and etcd view; it runs what runs on both, and only that.
  auto saved = ParsePersistentJSON(file)->AsObject();
  EXPECT_EQ(saved->FindObjectOrEmpty("Settings")->FindObjectOrEmpty("Redundancy")->FindString("NodeName", ""), "b");
  EXPECT_TRUE(b.WaitForLine("vc2: Connection started", 10s)) << b.Output();
  EXPECT_EQ(b.LineCount("ecp: Connection started"), 0u) << b.Output();
  EXPECT_EQ(b.LineCount("vc: Connection started"), 0u) << b.Output();

  // A logic set on the active survives a hand-over: the active ends, the lease goes back, the
  // standby takes over at once and lights the device's logic 2 through the restored logic.
  a.Engine().SendSetParameterValue(TSetParameterValueMessage("vc", "logic/1", TParameterValue(true), "test"));
  ASSERT_TRUE(a.WaitFor([&] {
    return StoredValue("/quintor/pair/values").find(R"("vc/logic/1":"true")") != std::string::npos;
  })) << StoredValue("/quintor/pair/values");
  a.Close();
  ASSERT_TRUE(b.WaitForLine("Redundancy: active (group pair)", 5s)) << b.Output();
  fDevice.AddProcess(b.Pid());
  EXPECT_TRUE(fDevice.WaitForWrite(2, true, b.Pid(), 10s)) << b.Output();
}

// The engine's thread may be busy (a dialog, a slow reconfiguration) when the lease ends, so
// that the active connections stop late: the fence alone keeps the device untouched meanwhile.
TEST_F(RedundancyTest, NothingReachesTheDeviceOnceTheLeaseIsOverEvenBeforeTheConnectionsStop) {
  InProcessGateway a(fDir,
                     "{" + PairSettings("a", fEtcd.Endpoints()) + "," + test::PairConfiguration(fDevice.Port()) + "}");
  fDevice.AddProcess(::getpid());
  LogRecorder log(a.Engine().GetMessageBus());
  ASSERT_TRUE(a.WaitFor([&] { return a.Engine().IsActive() && fDevice.ClientCount() == 1; }));
  fDevice.SendLogic(6, true);
  ASSERT_TRUE(fDevice.WaitForWrite(3, true, ::getpid(), 10s));

  for (int member = 0; member < 3; ++member) fEtcd.Freeze(member);
  // Not pumped from here on: the engine's thread does not get to stop anything.
  ASSERT_TRUE(test::WaitFor([&] { return a.Redundancy().GetRole() == rrStandby; }, 10s));
  ASSERT_TRUE(a.Engine().GetActiveConnection("ecp")) << "the connection was stopped; the fence went untested";
  fDevice.SendLogic(6, false);
  ASSERT_TRUE(test::WaitFor([&] {
    TParameterState state;
    return a.Engine().GetParameterCache().TryGetParameterState("ecp", "logic/6", state) &&
           state.CurrentValue.ToString() == "false";
  }));
  // The rule fired and its request met the fence.
  EXPECT_TRUE(test::WaitFor([&] { return log.Contains("Set request for logic/3 dropped"); })) << log.Text();
  EXPECT_FALSE(fDevice.WaitForWrite(3, false, ::getpid(), 500ms));
  for (int member = 0; member < 3; ++member) fEtcd.Thaw(member);
}

// Where etcd answers, the gateway is active; where it does not, it says so and stays standby,
// healthy either way.
TEST_F(RedundancyTest, HealthAndMetricsShowTheRole) {
  struct Case {
    const char* Name;
    bool Reachable;
    const char* Role;
    const char* Gauge;
  };
  for (const auto& c : {Case{"reachable", true, "active", "quintor_redundancy_role 1"},
                        Case{"unreachable", false, "standby", "quintor_redundancy_role 0"}}) {
    SCOPED_TRACE(c.Name);
    test::TTempDir dir;
    int restPort = test::FreeTcpPort();
    std::vector<std::string> endpoints =
        c.Reachable ? fEtcd.Endpoints()
                    : std::vector<std::string>{"http://127.0.0.1:" + std::to_string(test::FreeTcpPort())};
    InProcessGateway gateway(dir, "{" + PairSettings(c.Name, endpoints) +
                                      R"(,"Connections":[{"Type":"RESTAPI","ID":"web","RunOn":"Both","Port":)" +
                                      std::to_string(restPort) + R"(,"BindIP":"127.0.0.1"}]})");
    std::string health, metrics;
    EXPECT_TRUE(gateway.WaitFor(
        [&] {
          return test::HttpExchange(restPort, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", health) ==
                     200 &&
                 health.find(std::string(R"("role":")") + c.Role + "\"") != std::string::npos;
        },
        5s))
        << health;
    EXPECT_NE(health.find(R"("status":"running")"), std::string::npos) << health;
    test::HttpExchange(restPort, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", metrics);
    EXPECT_NE(metrics.find(c.Gauge), std::string::npos) << metrics;
    EXPECT_NE(
        metrics.find(c.Reachable ? "quintor_redundancy_takeovers_total 1" : "quintor_redundancy_takeovers_total 0"),
        std::string::npos)
        << metrics;
  }
}

}  // namespace
}  // namespace quintor
