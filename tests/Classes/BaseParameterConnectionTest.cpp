#include "Classes/BaseParameterConnection.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>

#include "BusRecorder.h"
#include "Classes/MQTTClient.h"
#include "Classes/ParameterCache.h"
#include "MosquittoBroker.h"

namespace quintor {
namespace {

class TTestConfigData : public TConnectionConfigDataClass<TTestConfigData, TBaseParameterConnectionConfigData> {
 public:
  static const TConnectionClassAttributes& Attributes() {
    static const TConnectionClassAttributes s{.Parent = &TBaseParameterConnectionConfigData::Attributes(),
                                              .ID = "TestParameters"};
    return s;
  }
};

// A parameter connection whose DoSetParameter does what the test says, on the set queue's thread.
class TTestConnection : public TBaseParameterConnection {
 public:
  using TBaseParameterConnection::TBaseParameterConnection;
  std::function<void(TSetParameterInfo&)> fOnSet;

 protected:
  void DoSetParameter(TSetParameterInfo& ioInfo) override {
    if (fOnSet) fOnSet(ioInfo);
  }
};

class BaseParameterConnectionTest : public ::testing::Test {
 protected:
  BaseParameterConnectionTest() : fCache(fBus), fRecorder(fBus) {
    fContext.MessageBus = &fBus;
    fContext.ParameterCache = &fCache;
  }

  std::unique_ptr<TTestConnection, TConnectionDeleter> Make(const std::string& iID, bool iBridge = false) {
    auto config = std::make_unique<TTestConfigData>();
    config->InitNew();
    config->ID = iID;
    config->MQTTEnabled = iBridge;
    auto* raw = config.get();
    fConfigs.push_back(std::move(config));
    std::unique_ptr<TTestConnection, TConnectionDeleter> connection(new TTestConnection(fContext, *raw));
    connection->Start();
    return connection;
  }

  std::vector<std::string> StateValues(const std::string& iConnection) {
    std::vector<std::string> values;
    for (const auto& s : fRecorder.States())
      if (s.Connection == iConnection) values.push_back(s.Parameter + "=" + s.State.CurrentValue.ToString());
    return values;
  }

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
  c.reset();
  EXPECT_EQ(StateValues("sup"), (std::vector<std::string>{"a=1", "a=2", "b=1", "b=1"}));
  auto states = fRecorder.States();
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
  for (size_t i = 1; i < states.size(); ++i) EXPECT_GT(states[i].State.UpdateSeq, states[i - 1].State.UpdateSeq);
}

TEST_F(BaseParameterConnectionTest, SetRequestsAreFilteredQueuedEchoedAndFailuresLogged) {
  auto c = Make("dhd1");
  std::mutex lock;
  std::vector<std::string> seen;
  c->fOnSet = [&](TSetParameterInfo& ioInfo) {
    {
      std::lock_guard<std::mutex> guard(lock);
      seen.push_back(ioInfo.Parameter + "=" + ioInfo.Value.ToString() + " from " + ioInfo.SourceConnection);
    }
    if (ioInfo.Parameter == "logic/3") throw Exception("Device not ready");
    ioInfo.Handled = true;
    ioInfo.Echo = ioInfo.Parameter == "echo";
    ioInfo.EchoValue = TParameterValue("echoed");
  };
  fBus.PublishData(NullGUID, TSetParameterValueMessage("DHD1", "ignored", TParameterValue(1), ""));
  fBus.PublishData(NullGUID, TSetParameterValueMessage("dhd1", "logic/3", TParameterValue(1), ""));
  fBus.PublishData(NullGUID, TSetParameterValueMessage::CreateWithSource("dhd1", "echo", TParameterValue(2), "src",
                                                                          "p", TParameterValue(2), "rule"));
  ASSERT_TRUE(fRecorder.WaitForStates(1));
  ASSERT_TRUE(fRecorder.WaitForLog("Error setting logic/3: Device not ready"));
  EXPECT_EQ(fRecorder.Logs().back().Level, llWarning);
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(seen, (std::vector<std::string>{"logic/3=1 from ", "echo=2 from src"}));
  }
  EXPECT_EQ(StateValues("dhd1"), (std::vector<std::string>{"echo=echoed"}));
}

TEST(SetParameterInfoTest, MatchesWholeIDAndReplacesValues) {
  TSetParameterInfo info("channel/12/level", TParameterValue(1.5));
  TRegularExpressionMatch match;
  ASSERT_TRUE(info.Matches(R"(channel/(\d+)/level)", match));
  EXPECT_EQ(match.Group(1), "12");
  EXPECT_FALSE(info.Matches(R"(channel/(\d+))"));
  EXPECT_FALSE(info.Matches(R"(Channel/(\d+)/level)"));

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
  const Case cases[] = {
      {"studio", "", "", "dhd1", "studio/dhd1"}, {"", "/desk/", "", "dhd1", "desk"},
      {"", "", "cid", "x", "cid"},               {"/a b/ ", "", "", "c", "a b/ /c"},
      {"studio/", "t", "cid", "x", "studio//t"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TBaseParameterConnection::ComputeMQTTPrefix(c.settings, c.topic, c.client, c.connection), c.prefix);
}

// The bridge against a real broker.
class MQTTBridgeBrokerTest : public BaseParameterConnectionTest {
 protected:
  std::unique_ptr<TTestConnection, TConnectionDeleter> MakeBridged(const std::string& iID) {
    fContext.MQTTSettings.Host = "127.0.0.1";
    fContext.MQTTSettings.Port = fBroker.Port();
    fContext.MQTTSettings.Prefix = "studio";
    return Make(iID, true);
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
    observer.Publish("studio/probe", "1", 0, false);
    std::lock_guard<std::mutex> guard(lock);
    return !received.empty();
  }));

  // A broker that accepts the connection but does not answer: the bridge waits, states queue up.
  ::kill(fBroker.Pid(), SIGSTOP);
  auto c = MakeBridged("dhd1");
  ASSERT_TRUE(fRecorder.WaitForLog("MQTT bridge connecting"));
  c->SetParameterState("logic/1", TParameterValue(true), false);
  c->SetParameterState("logic/2", TParameterValue(5), false);
  c->SetParameterState("logic/1", TParameterValue(false), false);  // replaces the waiting logic/1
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
  EXPECT_EQ(received, (std::vector<std::string>{"studio/dhd1/status/logic/1 false", "studio/dhd1/status/logic/2 5"}));
}

TEST_F(MQTTBridgeBrokerTest, SetTopicReachesDoSetParameterAndReconnectsAfterBrokerRestart) {
  auto c = MakeBridged("dhd1");
  std::mutex lock;
  std::vector<std::string> seen;
  c->fOnSet = [&](TSetParameterInfo& ioInfo) {
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(ioInfo.Parameter + "=" + ioInfo.Value.ToString() + ":" +
                   TEnum<TParameterValueType>::ToKey(ioInfo.Value.ValueType));
  };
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
  ASSERT_TRUE(fRecorder.WaitForLog("MQTT bridge connection lost"));
  c->SetParameterState("logic/4", TParameterValue(1), false);
  EXPECT_EQ(c->GetMQTTQueueCount(), 1u);
  fBroker.Start();
  ASSERT_TRUE(test::WaitFor([&] { return fRecorder.CountLog("MQTT bridge connected") == 2; },
                            std::chrono::seconds(20)));
  ASSERT_TRUE(test::WaitFor([&] { return c->GetMQTTQueueCount() == 0; }));
}

TEST_F(MQTTBridgeBrokerTest, WrongPasswordIsLoggedNeverShown) {
  test::TMosquittoBroker secured("studio", "right-password");
  fContext.MQTTSettings.Host = "127.0.0.1";
  fContext.MQTTSettings.Port = secured.Port();
  fContext.MQTTSettings.User = "studio";
  fContext.MQTTSettings.Password = "wrong-password";
  auto c = Make("dhd1", true);
  ASSERT_TRUE(test::WaitFor([&] {
    return fRecorder.HasLog("MQTT bridge connection failed: invalid credentials") ||
           fRecorder.HasLog("MQTT bridge connection failed: client not authorized");
  }));
  for (const auto& text : fRecorder.LogTexts()) EXPECT_EQ(text.find("password"), std::string::npos) << text;
}

}  // namespace
}  // namespace quintor
