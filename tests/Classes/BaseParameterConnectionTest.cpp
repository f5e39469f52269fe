#include "Classes/BaseParameterConnection.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "BusRecorder.h"
#include "Classes/GatewayStatus.h"
#include "Classes/MQTTClient.h"
#include "Classes/ParameterCache.h"
#include "MQTTObserver.h"
#include "MosquittoBroker.h"
#include "ScriptedTcpPeer.h"

namespace quintor {
namespace {

class TTestConfigData : public TConnectionConfigDataClass<TTestConfigData, TBaseParameterConnectionConfigData> {
 public:
  static const TConnectionClassAttributes& Attributes() {
    static const TConnectionClassAttributes s{.Parent = &TBaseParameterConnectionConfigData::Attributes(),
                                              .ID = "TestParameters"};
    return s;
  }
  // IDs reported as known in advance. They do not count towards the ceiling on dynamic parameters.
  std::vector<std::string> StaticParameters;

 protected:
  void DoEnumerateParameters(const TAddParameter& iAdd) const override {
    for (const auto& id : StaticParameters)
      iAdd(TParameterInfo(id, "", "", TParameterValueDefinition::NewInteger(), {tsCanRead}));
  }
};

// A parameter connection whose DoSetParameter does what the test says, on the set queue's thread.
// fOnSet is given before the start: the worker reads it without a lock.
class TTestConnection : public TBaseParameterConnection {
 public:
  using TBaseParameterConnection::TBaseParameterConnection;
  ~TTestConnection() override {
    // A derived destructor body runs before any base destructor, so this hook marks the moment the
    // object starts to come apart.
    if (fOnDestructor) fOnDestructor();
  }
  std::function<void(TSetParameterInfo&)> fOnSet;
  std::function<void()> fOnDestructor;
  using TBaseParameterConnection::IsStopping;

 protected:
  void DoSetParameter(TSetParameterInfo& ioInfo) override {
    if (fOnSet) fOnSet(ioInfo);
  }
};

using TTestConnectionPtr = std::unique_ptr<TTestConnection, TConnectionDeleter>;

// Holds DoSetParameter until the test lets it go (or the connection stops its workers).
class TLatch {
 public:
  void Wait(const TTestConnection& iConnection) {
    ++fWaiting;
    test::WaitFor([&] { return fOpen.load() || iConnection.IsStopping(); }, std::chrono::seconds(30));
  }
  void Open() { fOpen = true; }
  int Waiting() const { return fWaiting; }

 private:
  std::atomic<bool> fOpen{false};
  std::atomic<int> fWaiting{0};
};

class BaseParameterConnectionTest : public ::testing::Test {
 protected:
  BaseParameterConnectionTest() : fCache(fBus), fRecorder(fBus) {
    fContext.MessageBus = &fBus;
    fContext.ParameterCache = &fCache;
  }

  // Builds, configures and starts a connection in the order that matters: the handler and the
  // limits are set before Start, because the set queue's worker may use them from then on.
  TTestConnectionPtr Make(const std::string& iID, bool iBridge = false,
                          std::function<void(TSetParameterInfo&)> iOnSet = nullptr,
                          const TParameterConnectionLimits& iLimits = {},
                          std::vector<std::string> iStaticParameters = {}) {
    auto config = std::make_unique<TTestConfigData>();
    config->InitNew();
    // Replaces the random ID from InitNew, so that tests can address the connection by a fixed
    // name.
    config->ID = iID;
    config->MQTTEnabled = iBridge;
    config->StaticParameters = std::move(iStaticParameters);
    auto* raw = config.get();
    // The connection works on a reference to its configuration, so the fixture keeps the object.
    // Growing the vector moves the pointers and not the configurations, so raw stays valid.
    fConfigs.push_back(std::move(config));
    TTestConnectionPtr connection(new TTestConnection(fContext, *raw));
    connection->fOnSet = std::move(iOnSet);
    connection->SetLimits(iLimits);
    connection->Start();
    return connection;
  }

  // Compares by text, which hides the type: integer 1 and float 1.0 both give "=1".
  std::vector<std::string> StateValues(const std::string& iConnection) {
    std::vector<std::string> values;
    for (const auto& s : fRecorder.States())
      if (s.Connection == iConnection) values.push_back(s.Parameter + "=" + s.State.CurrentValue.ToString());
    return values;
  }

  // Declared first, since the cache and the recorder are attached to it and must be destroyed
  // before it.
  TSimpleMQBus fBus;
  TParameterCache fCache;
  test::TBusRecorder fRecorder;
  TConnectionContext fContext;
  std::vector<std::unique_ptr<TTestConfigData>> fConfigs;
};

TEST_F(BaseParameterConnectionTest, ConfigurationBridgeDefaults) {
  TTestConfigData fresh;
  fresh.InitNew();
  EXPECT_FALSE(fresh.MQTTEnabled);
  TTestConfigData stored;
  // A stored configuration without an MQTT section has the bridge on, while a new one from InitNew
  // has it off. An explicit "Enabled" decides in either direction.
  stored.SetConfig(ParsePersistentJSON(R"({"ID":"x"})")->AsObject());
  EXPECT_TRUE(stored.MQTTEnabled);
  stored.SetConfig(ParsePersistentJSON(R"({"ID":"x","MQTT":{"Enabled":false,"ClientID":"c"}})")->AsObject());
  EXPECT_FALSE(stored.MQTTEnabled);
  EXPECT_EQ(stored.GetConfig()->FindObjectOrEmpty("MQTT")->AsJSon(),
            R"({"Enabled":false,"ClientID":"c","TopicPrefix":""})");
}

TEST_F(BaseParameterConnectionTest, SuppressionComparesTypeAndValue) {
  auto c = Make("sup");
  c->SetParameterState("a", TParameterValue(1), true);
  c->SetParameterState("a", TParameterValue(1), true);   // equal: nothing
  c->SetParameterState("a", TParameterValue(2), false);  // without suppression: published, cache untouched
  c->SetParameterState("a", TParameterValue(1), true);   // still equal to the cached 1: nothing
  c->SetParameterState("b", TParameterValue(1), true);
  c->SetParameterState("b", TParameterValue(1.0), true);  // other type: published
  c->SetParameterState("b", TParameterValue(1.0), true);
  ASSERT_TRUE(fRecorder.WaitForStates(4));
  // Ends the connection before the comparison, so no further state can slip in.
  c.reset();
  EXPECT_EQ(StateValues("sup"), (std::vector<std::string>{"a=1", "a=2", "b=1", "b=1"}));
  auto states = fRecorder.States();
  // Both entries for b print as 1, so only the type shows that the second one was published for
  // being a float.
  EXPECT_EQ(states[3].State.CurrentValue.ValueType, pvtFloat);
  EXPECT_TRUE(states[0].State.ValueKnown);
}

TEST_F(BaseParameterConnectionTest, UpdateSequenceGrowsAcrossConnections) {
  auto a = Make("a");
  auto b = Make("b");
  for (int i = 0; i < 50; ++i) {
    a->SetParameterState("p", TParameterValue(i), false);
    b->SetParameterState("p", TParameterValue(i), false);
  }
  ASSERT_TRUE(fRecorder.WaitForStates(100));
  auto states = fRecorder.States();
  // The two connections publish in turn, so strictly growing numbers over the merged list need one
  // counter common to both. A counter per connection would give equal neighbours.
  for (size_t i = 1; i < states.size(); ++i) EXPECT_GT(states[i].State.UpdateSeq, states[i - 1].State.UpdateSeq);
}

TEST_F(BaseParameterConnectionTest, SetRequestsAreFilteredQueuedEchoedAndFailuresLogged) {
  // Declared before the connection, as is the list below, so both still exist while its worker
  // finishes.
  std::mutex lock;
  std::vector<std::string> seen;
  auto c = Make("dhd1", false, [&](TSetParameterInfo& ioInfo) {
    {
      std::lock_guard<std::mutex> guard(lock);
      seen.push_back(ioInfo.Parameter + "=" + ioInfo.Value.ToString() + " from " + ioInfo.SourceConnection);
    }
    // The failure costs only this request: it is logged as a warning and the worker goes on to
    // "echo".
    if (ioInfo.Parameter == "logic/3") throw Exception("Device not ready");
    ioInfo.Handled = true;
    // EchoValue is filled for each handled request but published only when Echo is set. The state
    // then carries "echoed" and not the requested 2.
    ioInfo.Echo = ioInfo.Parameter == "echo";
    ioInfo.EchoValue = TParameterValue("echoed");
  });
  fBus.PublishData(NullGUID, TSetParameterValueMessage("DHD1", "ignored", TParameterValue(1), ""));
  fBus.PublishData(NullGUID, TSetParameterValueMessage("dhd1", "logic/3", TParameterValue(1), ""));
  fBus.PublishData(NullGUID, TSetParameterValueMessage::CreateWithSource("dhd1", "echo", TParameterValue(2), "src", "p",
                                                                         TParameterValue(2), "rule"));
  ASSERT_TRUE(fRecorder.WaitForStates(1));
  ASSERT_TRUE(fRecorder.WaitForLog("Error setting logic/3: Device not ready"));
  EXPECT_EQ(fRecorder.Logs().back().Level, llWarning);
  {
    std::lock_guard<std::mutex> guard(lock);
    // "DHD1" is missing because connection IDs are compared with case. The first entry ends in a
    // blank because that request names no source.
    EXPECT_EQ(seen, (std::vector<std::string>{"logic/3=1 from ", "echo=2 from src"}));
  }
  EXPECT_EQ(StateValues("dhd1"), (std::vector<std::string>{"echo=echoed"}));
}

// Lines of the recorder that contain iPart.
size_t CountLogsContaining(test::TBusRecorder& iRecorder, const std::string& iPart) {
  auto texts = iRecorder.LogTexts();
  return static_cast<size_t>(std::count_if(texts.begin(), texts.end(),
                                           [&](const std::string& t) { return t.find(iPart) != std::string::npos; }));
}

TEST_F(BaseParameterConnectionTest, WorkersStopBeforeAnyDestructorOfTheConnectionRuns) {
  // DoSetParameter is busy when the connection goes: it must have returned before the type's
  // destructor starts, or it would call into a half-destroyed object.
  std::atomic<bool> inside{false};
  std::atomic<bool> destructorRan{false};
  std::atomic<bool> ranIntoDestructor{false};
  TTestConnection* raw = nullptr;
  auto c = Make("stop", false, [&](TSetParameterInfo&) {
    inside = true;
    // Stays inside DoSetParameter until one of two things happens: the stop is announced, as it
    // should be, or the destructor has already run. The next line records which of them it was.
    test::WaitFor([&] { return raw->IsStopping() || destructorRan.load(); }, std::chrono::seconds(30));
    ranIntoDestructor = destructorRan.load();
  });
  // Set only after Make returns. That is early enough, because the handler reads it only once the
  // request below has been queued.
  raw = c.get();
  c->fOnDestructor = [&] { destructorRan = true; };
  EXPECT_TRUE(c->EnqueueSetRequest(TSetParameterInfo("logic/1", TParameterValue(true))));
  ASSERT_TRUE(test::WaitFor([&] { return inside.load(); }));
  c.reset();
  EXPECT_TRUE(destructorRan);
  EXPECT_FALSE(ranIntoDestructor);
}

// Each case parks the worker in the first request, fills the queue up to its limit, and then
// checks what was refused, what was done and that room is given back.
TEST_F(BaseParameterConnectionTest, SetQueueHoldsAtMostItsCeilingOfRequestsAndBytes) {
  struct Case {
    const char* What;
    TParameterConnectionLimits Limits;
    std::vector<size_t> ValueSizes;  // of the requests after the first, which holds the worker
    std::vector<bool> Accepted;
    const char* Warning;
  };
  const size_t mib = size_t{1} << 20;
  // In "count" the held r/1 uses one of three places, so r/2 and r/3 fit and r/4 and r/5 do not.
  // In "bytes" the three texts make only 4 + 2000 + 2000 = 4004 bytes, yet r/3 is refused at 5000,
  // so a request is charged more than its text. In "value size" exactly 1048576 bytes pass, one
  // more does not, and the small r/4 after it is accepted.
  const Case cases[] = {
      {"count",
       {.MaxSetRequests = 3},
       {1, 1, 1, 1},
       {true, true, false, false},
       "Set request for r/4 refused: 3 requests waiting"},
      {"bytes",
       {.MaxSetRequestBytes = 5000},
       {2000, 2000},
       {true, false},
       "Set request for r/3 refused: 2 requests waiting"},
      {"value size",
       {},
       {mib, mib + 1, 2},
       {true, false, true},
       "Set request for r/3 refused: value of 1048577 bytes, more than 1048576"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // Gives each case a log of its own; otherwise the refusals of the case before would spoil the
    // count at the end.
    fRecorder.Clear();
    std::atomic<bool> open{false};
    std::mutex lock;
    std::vector<std::string> done;
    TTestConnection* raw = nullptr;
    auto connection = Make(
        std::string("queue-") + c.What, false,
        [&](TSetParameterInfo& ioInfo) {
          // Also ends when the connection stops, so a failed assertion above does not leave the
          // destructor waiting for the full 30 seconds.
          test::WaitFor([&] { return open.load() || raw->IsStopping(); }, std::chrono::seconds(30));
          std::lock_guard<std::mutex> guard(lock);
          done.push_back(ioInfo.Parameter);
        },
        c.Limits);
    raw = connection.get();
    ASSERT_TRUE(connection->EnqueueSetRequest(TSetParameterInfo("r/1", TParameterValue("held"))));
    std::vector<std::string> expected{"r/1"};
    for (size_t i = 0; i < c.ValueSizes.size(); ++i) {
      // r/1 is the held request, so index 0 stands for r/2.
      std::string id = "r/" + std::to_string(i + 2);
      EXPECT_EQ(
          connection->EnqueueSetRequest(TSetParameterInfo(id, TParameterValue(std::string(c.ValueSizes[i], 'v')))),
          c.Accepted[i])
          << id;
      if (c.Accepted[i]) expected.push_back(id);
    }
    ASSERT_TRUE(fRecorder.WaitForLog(c.Warning));
    open = true;
    ASSERT_TRUE(test::WaitFor([&] {
      std::lock_guard<std::mutex> guard(lock);
      return done.size() == expected.size();
    }));
    // The room comes back as requests are done.
    EXPECT_TRUE(connection->EnqueueSetRequest(TSetParameterInfo("r/again", TParameterValue(-6.5))));
    expected.push_back("r/again");
    ASSERT_TRUE(test::WaitFor([&] {
      std::lock_guard<std::mutex> guard(lock);
      return done.size() == expected.size();
    }));
    // Once the connection is gone no worker writes to done, so it can be read without the lock.
    connection.reset();
    EXPECT_EQ(done, expected);
    // Refusals in a burst give one line: the rest are held back for the next.
    EXPECT_EQ(CountLogsContaining(fRecorder, "refused"), 1u);
  }
}

// A converter turn sends hundreds of set requests as one run; a full set queue refuses them on
// the bus's hand-out and logs, which publishes while the run is being handed out.
TEST_F(BaseParameterConnectionTest, SetRequestsRefusedDuringALongRunCostNothingElse) {
  std::atomic<bool> open{false};
  std::atomic<int> done{0};
  TTestConnection* raw = nullptr;
  auto connection = Make("run-target", false,
                         [&](TSetParameterInfo&) {
                           test::WaitFor([&] { return open.load() || raw->IsStopping(); }, std::chrono::seconds(30));
                           ++done;
                         },
                         {.MaxSetRequests = 2});
  raw = connection.get();
  ASSERT_TRUE(connection->EnqueueSetRequest(TSetParameterInfo("held", TParameterValue(0.1))));
  fBus.BeginRun();
  for (int i = 0; i < 300; ++i)
    fBus.PublishData(NullGUID,
                     TSetParameterValueMessage("run-target", "r/" + std::to_string(i), TParameterValue(12.5 + i), ""));
  fBus.PublishData(NullGUID, TLogMessage(llInfo, "", "after the run"));
  fBus.EndRun();
  ASSERT_TRUE(fRecorder.WaitForLog("Set request for r/1 refused: 2 requests waiting"));
  ASSERT_TRUE(fRecorder.WaitForLog("after the run"));
  open = true;
  EXPECT_TRUE(test::WaitFor([&] { return done.load() == 2; }));
  ASSERT_TRUE(fRecorder.Flush());
  EXPECT_EQ(done.load(), 2);
}

// With a ceiling of 3, d/1 to d/3 take the places. d/4 and d/5 are refused as states and d/6 as a
// declaration, while s/1 and s/2 pass because the configuration lists them.
TEST_F(BaseParameterConnectionTest, DynamicParametersBeyondTheCeilingAreRefused) {
  TParameterConnectionLimits limits;
  limits.MaxDynamicParameters = 3;
  auto c = Make("dyn", false, nullptr, limits, {"s/1", "s/2"});
  // The static ones come last: a flood of dynamic ones must not lock them out.
  for (const char* id : {"d/1", "d/2", "d/3", "d/4", "s/1", "d/5", "s/2"})
    c->SetParameterState(id, TParameterValue(12.5), false);
  c->DeclareDynamicParameter(TParameterInfo::CreateForDynamic("d/6"));
  c->SetParameterState("d/1", TParameterValue(-6.5), true);  // known already: still published
  ASSERT_TRUE(fRecorder.WaitForLog("Parameter d/4 refused: more than 3 dynamic parameters"));
  ASSERT_TRUE(fRecorder.Flush());
  EXPECT_EQ(StateValues("dyn"),
            (std::vector<std::string>{"d/1=12.5", "d/2=12.5", "d/3=12.5", "s/1=12.5", "s/2=12.5", "d/1=-6.5"}));
  // Three refusals, one line: it names d/4, the first to be turned away.
  EXPECT_EQ(CountLogsContaining(fRecorder, "refused"), 1u);
  // The cache gets states in publication order: once it has the last one, it has seen them all.
  ASSERT_TRUE(test::WaitFor([&] {
    TParameterState state;
    return fCache.TryGetParameterState("dyn", "d/1", state) && state.CurrentValue.ToString() == "-6.5";
  }));
  TParameterInfo info;
  // A refused parameter must not reach the cache either, whether it came with a state (d/4) or
  // only as a declaration (d/6).
  EXPECT_TRUE(fCache.TryGetParameterInfo("dyn", "d/3", info));
  EXPECT_FALSE(fCache.TryGetParameterInfo("dyn", "d/4", info));
  EXPECT_FALSE(fCache.TryGetParameterInfo("dyn", "d/6", info));
}

// Runs with default limits. The 100000 parameters fill the ceiling exactly, the next new one is
// refused, and p/77 still publishes because it is known. That makes 100001 states with p/77 last.
TEST_F(BaseParameterConnectionTest, TheDefaultCeilingIsOneHundredThousandDynamicParameters) {
  auto c = Make("many");
  for (int i = 1; i <= 100000; ++i) c->SetParameterState("p/" + std::to_string(i), TParameterValue(i), false);
  c->SetParameterState("p/100001", TParameterValue(1), false);
  c->SetParameterState("p/77", TParameterValue(0.1), false);
  ASSERT_TRUE(fRecorder.WaitForLog("Parameter p/100001 refused: more than 100000 dynamic parameters"));
  ASSERT_TRUE(fRecorder.WaitForStates(100001));
  ASSERT_TRUE(fRecorder.Flush());
  auto states = fRecorder.States();
  EXPECT_EQ(states.size(), 100001u);
  EXPECT_EQ(states.back().Parameter, "p/77");
}

TEST_F(BaseParameterConnectionTest, StatesOfMoreThanOneMebibyteAreRefused) {
  auto c = Make("big");
  // Exactly 1048576 bytes, the largest value that still passes.
  const std::string mib(size_t{1} << 20, 'x');
  c->SetParameterState("fits", TParameterValue(mib), true);
  c->SetParameterState("big", TParameterValue(mib + "y"), true);
  // Sent without suppression, unlike the one before, to show that the size limit holds on both
  // paths. The log names only the first of the two, with 1048577 bytes.
  c->SetParameterState("big", TParameterValue(mib + "yz"), false);
  c->SetParameterState("after", TParameterValue(0.1), false);
  ASSERT_TRUE(fRecorder.WaitForLog("State of big refused: value of 1048577 bytes, more than 1048576"));
  ASSERT_TRUE(fRecorder.Flush());
  auto states = fRecorder.States();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].Parameter, "fits");
  // The value at the limit arrives whole and is not cut.
  EXPECT_EQ(states[0].State.CurrentValue.AsString().size(), mib.size());
  EXPECT_EQ(states[1].Parameter, "after");
  EXPECT_EQ(CountLogsContaining(fRecorder, "refused"), 1u);
}

TEST_F(BaseParameterConnectionTest, UnusableBrokerSettingsCostTheBridgeNotTheConnection) {
  struct Case {
    const char* Host;
    int Port;
    const char* Error;
  };
  const Case cases[] = {
      {"", 1883, "MQTT bridge not started: No host configured"},
      {"127.0.0.1", 70000, "MQTT bridge not started: Invalid port: 70000"},
      {"127.0.0.1", 0, "MQTT bridge not started: Invalid port: 0"},
      {"127.0.0.1", -1, "MQTT bridge not started: Invalid port: -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Error);
    fRecorder.Clear();
    // The settings must be in the context before Make, which starts the connection and with it the
    // bridge.
    fContext.MQTTSettings.Host = c.Host;
    fContext.MQTTSettings.Port = c.Port;
    auto connection = Make("bridged", true);
    ASSERT_TRUE(fRecorder.WaitForLog(c.Error));
    EXPECT_EQ(CountLogsContaining(fRecorder, "Error: MQTT bridge not started"), 1u);
    // The connection has to keep publishing on the bus although its bridge never came up.
    connection->SetParameterState("logic/1", TParameterValue(true), false);
    ASSERT_TRUE(fRecorder.WaitForStates(1));
    ASSERT_TRUE(fRecorder.Flush());
    // Bad settings are caught before any attempt to connect, so this line must not appear.
    EXPECT_EQ(CountLogsContaining(fRecorder, "MQTT bridge connecting"), 0u);
  }
}

// A connection type that refuses to run from its constructor, after the base has set up the
// bridge and the bridge has queued three states (no broker yet).
class TRefusingConnection : public TBaseParameterConnection {
 public:
  TRefusingConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData,
                      const std::function<void()>& iBeforeRaising)
      : TBaseParameterConnection(iContext, iConfigData) {
    for (const char* parameter : {"logic/1", "logic/2", "level"})
      SetParameterState(parameter, TParameterValue(-6.5), false);
    iBeforeRaising();
    throw EConnectionError("Device not found");
  }
};

// The metrics are read while the constructor unwinds: the bridge gauge must be read with the
// bridge whole or not at all, never after its members are gone (the base class removes the
// gauges only in its own destructor, which comes last).
TEST_F(BaseParameterConnectionTest, ABridgeGaugeIsNeverReadAfterAConstructorThatRaisedDestroyedItsMembers) {
  TGatewayStatus status;
  fContext.Status = &status;
  fContext.MQTTSettings.Host = "127.0.0.1";
  fContext.MQTTSettings.Port = test::FreeTcpPort();
  std::atomic<bool> read{false}, reading{false}, raising{false};
  // Sorted before the connection's gauges, it holds the metrics lock while the constructor
  // unwinds; the wait gives the unwinding the time to reach whatever point waits for the lock.
  status.AddGauge(&status, "quintor_a_hold", "", "", [&] {
    reading = true;
    test::WaitFor([&] { return raising.load(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 0.0;
  });
  std::string metrics;
  std::thread reader([&] {
    test::WaitFor([&] { return read.load(); });
    metrics = status.MetricsText();
  });
  TTestConfigData config;
  config.InitNew();
  config.ID = "gx";
  config.MQTTEnabled = true;
  EXPECT_THROW(
      {
        TRefusingConnection connection(fContext, config, [&] {
          read = true;
          test::WaitFor([&] { return reading.load(); });
          raising = true;
        });
      },
      EConnectionError);
  reader.join();
  EXPECT_NE(metrics.find("quintor_mqtt_bridge_waiting{connection=\"gx\"} 3\n"), std::string::npos) << metrics;
  // And once the constructor has raised, no gauge of the connection is read any more.
  const std::string after = status.MetricsText();
  EXPECT_EQ(after.find("quintor_mqtt_bridge_waiting{connection=\"gx\"}"), std::string::npos) << after;
  EXPECT_EQ(after.find("quintor_bus_queue_depth{receiver=\"gx\"}"), std::string::npos) << after;
}

// A broker that takes the link and then neither reads nor acknowledges: the client holds no
// more than its ceiling of publications, newer states wait in the bridge's queue one per
// topic, and the gauge counts both.
TEST_F(BaseParameterConnectionTest, TheBridgeBacklogForABrokerThatNeverAcknowledgesIsBounded) {
  test::TScriptedTcpPeer peer;
  TGatewayStatus status;
  fContext.Status = &status;
  fContext.MQTTSettings.Host = "127.0.0.1";
  fContext.MQTTSettings.Port = peer.Port();
  TParameterConnectionLimits limits;
  limits.MaxBridgePendingPublications = 50;
  auto connection = Make("dhd1", true, nullptr, limits);
  ASSERT_TRUE(peer.Accept());
  ASSERT_EQ(peer.ReadFor(std::chrono::milliseconds(2000), 1), "\x10");  // CONNECT
  peer.Send(test::TScriptedTcpPeer::Bytes("20 02 00 00"));
  ASSERT_TRUE(fRecorder.WaitForLog("MQTT bridge connected"));

  constexpr size_t kParameters = 20;
  size_t mostWaiting = 0, mostQueued = 0;
  for (int round = 0; round < 200; ++round)
    for (size_t p = 0; p < kParameters; ++p) {
      std::string value = std::to_string(round * 0.5) + ":";
      value.resize(4096, 'v');
      connection->SetParameterState("level/" + std::to_string(p), TParameterValue(value), false);
      mostWaiting = std::max(mostWaiting, connection->GetMQTTWaitingCount());
      mostQueued = std::max(mostQueued, connection->GetMQTTQueueCount());
    }
  EXPECT_LE(mostWaiting, limits.MaxBridgePendingPublications + kParameters);
  EXPECT_LE(mostQueued, kParameters);
  // The backlog is there (the test reached the ceiling) and the gauge shows all of it.
  const size_t waiting = connection->GetMQTTWaitingCount();
  EXPECT_GT(waiting, limits.MaxBridgePendingPublications);
  EXPECT_NE(status.MetricsText().find("quintor_mqtt_bridge_waiting{connection=\"dhd1\"} " + std::to_string(waiting)),
            std::string::npos);
}

TEST(SetParameterInfoTest, MatchesWholeIDAndReplacesValues) {
  TSetParameterInfo info("channel/12/level", TParameterValue(1.5));
  TRegularExpressionMatch match;
  ASSERT_TRUE(info.Matches(R"(channel/(\d+)/level)", match));
  EXPECT_EQ(match.Group(1), "12");
  // Without the trailing "/level" the pattern covers only part of the ID, which is not a match.
  // The next one fails on the capital C.
  EXPECT_FALSE(info.Matches(R"(channel/(\d+))"));
  EXPECT_FALSE(info.Matches(R"(Channel/(\d+)/level)"));

  // A placeholder inside an inserted value is itself replaced: $SOURCECONNECTION becomes
  // $DESCRIPTION, which becomes "rule". The source parameter is unset and leaves nothing before
  // the full stop.
  info.SourceConnection = "$DESCRIPTION";
  info.Description = "rule";
  info.SourceValue = TParameterValue(true);
  EXPECT_EQ(info.ReplaceValues("$PARAMETER $VALUE $SOURCECONNECTION $SOURCEPARAMETER. $SOURCEVALUE"),
            "channel/12/level 1.5 rule . true");
}

TEST(MQTTBridgeTest, PrefixAndClientIDRules) {
  struct Case {
    const char* settings;
    const char* topic;
    const char* client;
    const char* connection;
    const char* prefix;
  };
  // The last part is the topic prefix if given, else the client ID, else the connection ID. The
  // results are as if the parts were joined by a slash and outer slashes then stripped: "" and
  // "/desk/" give "desk". Slashes inside stay, so "studio/" and "t" give "studio//t", and the
  // blank in "/a b/ " protects the slash before it.
  const Case cases[] = {
      {"studio", "", "", "dhd1", "studio/dhd1"}, {"", "/desk/", "", "dhd1", "desk"},        {"", "", "cid", "x", "cid"},
      {"/a b/ ", "", "", "c", "a b/ /c"},        {"studio/", "t", "cid", "x", "studio//t"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TBaseParameterConnection::ComputeMQTTPrefix(c.settings, c.topic, c.client, c.connection), c.prefix);
}

// The bridge against a real broker.
class MQTTBridgeBrokerTest : public BaseParameterConnectionTest {
 protected:
  // Points the shared context at this test's broker before the connection starts; the ID and the
  // prefix then give topics such as studio/dhd1/status/...
  TTestConnectionPtr MakeBridged(const std::string& iID, std::function<void(TSetParameterInfo&)> iOnSet = nullptr,
                                 const TParameterConnectionLimits& iLimits = {}) {
    fContext.MQTTSettings.Host = "127.0.0.1";
    fContext.MQTTSettings.Port = fBroker.Port();
    fContext.MQTTSettings.Prefix = "studio";
    return Make(iID, true, std::move(iOnSet), iLimits);
  }

  test::TMosquittoBroker fBroker;
};

TEST_F(MQTTBridgeBrokerTest, QueuedStatesCoalesceAndFlushInOrderAtConnect) {
  // A subscriber that sees everything under the prefix; its subscription is proven by a probe.
  std::mutex lock;
  std::vector<std::string> received;
  TMQTTClientSettings settings{.Host = "127.0.0.1", .Port = fBroker.Port(), .ClientID = "observer"};
  TMQTTClient observer(settings, nullptr, [&](const std::string& iTopic, const std::string& iPayload) {
    std::lock_guard<std::mutex> guard(lock);
    received.push_back(iTopic + " " + iPayload);
  });
  observer.Connect();
  ASSERT_TRUE(test::WaitFor([&] { return observer.IsConnected(); }));
  observer.Subscribe("studio/#", 0);
  ASSERT_TRUE(test::WaitFor([&] {
    // Repeated on each poll, because a message sent before the subscription has taken effect is
    // not delivered.
    observer.Publish("studio/probe", "1", 0, false);
    std::lock_guard<std::mutex> guard(lock);
    return !received.empty();
  }));

  // A broker that accepts the connection but does not answer: the bridge waits, states queue up.
  ::kill(fBroker.Pid(), SIGSTOP);
  // The kernel still completes TCP connections for a stopped process, so the bridge gets through
  // to the port but receives no MQTT answer.
  auto c = MakeBridged("dhd1");
  ASSERT_TRUE(fRecorder.WaitForLog("MQTT bridge connecting"));
  c->SetParameterState("logic/1", TParameterValue(true), false);
  c->SetParameterState("logic/2", TParameterValue(5), false);
  c->SetParameterState("logic/1", TParameterValue(false), false);  // replaces the waiting logic/1
  // Two entries for three states, as the queue holds one entry per parameter with its latest
  // value.
  EXPECT_EQ(c->GetMQTTQueueCount(), 2u);
  {
    std::lock_guard<std::mutex> guard(lock);
    received.clear();
  }
  ::kill(fBroker.Pid(), SIGCONT);
  ASSERT_TRUE(fRecorder.WaitForLog("MQTT bridge connected"));
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard<std::mutex> guard(lock);
    return std::count_if(received.begin(), received.end(),
                         [](const std::string& r) { return r.rfind("studio/dhd1/", 0) == 0; }) >= 2;
  }));
  EXPECT_EQ(c->GetMQTTQueueCount(), 0u);
  std::lock_guard<std::mutex> guard(lock);
  // Late copies of the probe may still arrive; only the bridge's messages count.
  std::erase_if(received, [](const std::string& r) { return r.rfind("studio/probe", 0) == 0; });
  // The new value of logic/1 took over the place of the old one, so it still comes before logic/2.
  // Its earlier "true" is never sent.
  EXPECT_EQ(received, (std::vector<std::string>{"studio/dhd1/status/logic/1 false", "studio/dhd1/status/logic/2 5"}));
}

TEST_F(MQTTBridgeBrokerTest, SetTopicReachesDoSetParameterAndReconnectsAfterBrokerRestart) {
  // Declared before the connection, so they outlive its worker; the handler is in place before
  // the worker starts.
  std::mutex lock;
  std::vector<std::string> seen;
  auto c = MakeBridged("dhd1", [&](TSetParameterInfo& ioInfo) {
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(ioInfo.Parameter + "=" + ioInfo.Value.ToString() + ":" +
                   TEnum<TParameterValueType>::ToKey(ioInfo.Value.ValueType));
  });
  ASSERT_TRUE(fRecorder.WaitForLog("MQTT bridge connected"));
  TMQTTClientSettings settings{.Host = "127.0.0.1", .Port = fBroker.Port(), .ClientID = "sender"};
  TMQTTClient sender(settings, nullptr, nullptr);
  sender.Connect();
  ASSERT_TRUE(test::WaitFor([&] { return sender.IsConnected(); }));
  // The bridge subscribes right after connecting; repeat until it has taken effect.
  ASSERT_TRUE(test::WaitFor([&] {
    sender.Publish("studio/dhd1/Set/logic/9", "1", 0, false);
    sender.Publish("studio/dhd1/set/logic/3", "1", 0, false);
    std::lock_guard<std::mutex> guard(lock);
    return !seen.empty();
  }));
  {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& s : seen) EXPECT_EQ(s, "logic/3=1:String");
  }

  fBroker.Stop();
  // The line says why the link went.
  ASSERT_TRUE(fRecorder.WaitForLog("MQTT bridge connection lost: closed by the broker"))
      << ::testing::PrintToString(fRecorder.LogTexts());
  c->SetParameterState("logic/4", TParameterValue(1), false);
  EXPECT_EQ(c->GetMQTTQueueCount(), 1u);
  fBroker.Start();
  ASSERT_TRUE(
      test::WaitFor([&] { return fRecorder.CountLog("MQTT bridge connected") == 2; }, std::chrono::seconds(20)));
  ASSERT_TRUE(test::WaitFor([&] { return c->GetMQTTQueueCount() == 0; }));
}

TEST_F(MQTTBridgeBrokerTest, WrongPasswordIsLoggedNeverShown) {
  test::TMosquittoBroker secured("studio", "right-password");
  fContext.MQTTSettings.Host = "127.0.0.1";
  fContext.MQTTSettings.Port = secured.Port();
  fContext.MQTTSettings.User = "studio";
  fContext.MQTTSettings.Password = "wrong-password";
  auto c = Make("dhd1", true);
  // mosquitto answers a wrong password with "not authorised" (CONNACK 5), never with code 4.
  ASSERT_TRUE(
      fRecorder.WaitForLog("MQTT bridge connection failed: client not authorized: refused (5: not authorized)"));
  EXPECT_EQ(CountLogsContaining(fRecorder, "invalid credentials"), 0u);
  for (const auto& text : fRecorder.LogTexts()) EXPECT_EQ(text.find("password"), std::string::npos) << text;
}

// States beyond the client's ceiling wait in the bridge's queue and go out as soon as the
// broker has taken the ones before: the last state of every parameter arrives, soon.
TEST_F(MQTTBridgeBrokerTest, StatesBeyondTheClientsCeilingFollowAsSoonAsTheBrokerTakesTheRest) {
  TParameterConnectionLimits limits;
  limits.MaxBridgePendingPublications = 4;
  auto c = MakeBridged("dhd1", nullptr, limits);
  ASSERT_TRUE(fRecorder.WaitForLog("MQTT bridge connected"));
  test::TMQTTObserver observer(fBroker.Port());
  ASSERT_TRUE(observer.Subscribe("studio/dhd1/status/#"));
  constexpr int kParameters = 10, kRounds = 300;
  for (int round = 0; round < kRounds; ++round)
    for (int p = 0; p < kParameters; ++p)
      c->SetParameterState("level/" + std::to_string(p), TParameterValue(round * 0.1 - 6.5), false);
  const std::string last = TParameterValue((kRounds - 1) * 0.1 - 6.5).ToString();
  // Well within the connect loop's own 5 s round: what ends the wait is the client's report.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        std::set<std::string> done;
        for (const auto& d : observer.Deliveries())
          if (d.Payload == last) done.insert(d.Topic);
        return done.size() == kParameters;
      },
      std::chrono::seconds(3)));
  EXPECT_TRUE(test::WaitFor([&] { return c->GetMQTTWaitingCount() == 0; }));
}

TEST_F(MQTTBridgeBrokerTest, SetTopicsFromTheBrokerFillABoundedQueue) {
  // The worker holds the first request until the connection goes; one more fits beside it.
  std::mutex lock;
  std::vector<std::string> done;
  TTestConnection* raw = nullptr;
  TParameterConnectionLimits limits;
  // One request held by the worker and one waiting make two, so a third is refused.
  limits.MaxSetRequests = 2;
  auto c = MakeBridged(
      "dhd1",
      [&](TSetParameterInfo& ioInfo) {
        // Returns only once the connection stops, so at most one request is ever handled.
        test::WaitFor([&] { return raw->IsStopping(); }, std::chrono::seconds(30));
        std::lock_guard<std::mutex> guard(lock);
        done.push_back(ioInfo.Parameter + "=" + ioInfo.Value.ToString());
      },
      limits);
  raw = c.get();
  ASSERT_TRUE(fRecorder.WaitForLog("MQTT bridge connected"));
  test::TMQTTObserver sender(fBroker.Port(), "sender");
  // Until the bridge's subscription has taken effect, and then beyond the ceiling.
  ASSERT_TRUE(test::WaitFor([&] {
    // The subscription may take effect in the middle of a round, so any of the five can arrive
    // first. The check at the end therefore accepts any number after "logic/".
    for (int i = 1; i <= 5; ++i) sender.Publish("studio/dhd1/set/logic/" + std::to_string(i), "12.5");
    return CountLogsContaining(fRecorder, "refused: 2 requests waiting") > 0;
  }));
  c.reset();
  // The queued request was dropped with the connection, unprocessed.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].starts_with("logic/") && done[0].ends_with("=12.5")) << done[0];
}

}  // namespace
}  // namespace quintor
