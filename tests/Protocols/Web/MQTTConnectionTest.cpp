#include "Protocols/Web/MQTTConnection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "BusRecorder.h"
#include "Classes/ParameterCache.h"
#include "MQTTObserver.h"
#include "MosquittoBroker.h"
#include "ScriptedTcpPeer.h"

namespace quintor {
namespace {

std::string Describe(const TParameterInfo& iInfo) {
  return iInfo.ID + (iInfo.Flags.Contains(tsCanRead) ? " R" : " -") + (iInfo.Flags.Contains(tsCanWrite) ? "W" : "-");
}

TEST(MQTTConnectionConfigTest, TopicsBecomeParametersAndAreValidated) {
  TMQTTConnectionConfigData config;
  config.SetConfig(ParsePersistentJSON(R"({"ID":"m","Port":1884,
      "SubscribedTopics":["studio/onair","studio/+/level","Studio/OnAir",""],
      "PublishedTopics":["studio/onair","studio/cmd","studio/#"]})")
                       ->AsObject());
  std::vector<std::string> described;
  for (const auto& info : config.GetParameterList()) described.push_back(Describe(info));
  EXPECT_EQ(described, (std::vector<std::string>{"studio/onair RW", "studio/cmd -W"}));
  EXPECT_EQ(config.Port, 1884);
  EXPECT_EQ(config.ValidateTopics(), "\"studio/#\" is not a valid topic");
  config.SubscribedTopics.push_back("a/#/b");
  EXPECT_EQ(config.ValidateTopics(), "\"a/#/b\" is not a valid topic filter");

  TMQTTConnectionConfigData fresh;
  fresh.Port = 1999;
  fresh.SetConfig(ParsePersistentJSON(R"({"ID":"m"})")->AsObject());
  EXPECT_EQ(fresh.Port, 1999);  // a missing port keeps the current one
  fresh.SetConfig(ParsePersistentJSON(R"({"ID":"m","Port":4294968179})")->AsObject());
  EXPECT_EQ(fresh.Port, -1);  // not cast into range (it would read as 883), refused at start
  auto saved = config.GetConfig();
  for (const char* key : {"Host", "Port", "UseSSL", "ClientID", "User", "Password", "SubscribedTopics",
                          "PublishedTopics", "AllowAnyPublish"})
    EXPECT_TRUE(saved->HasName(key)) << key;
  EXPECT_EQ(saved->FindString("Type", ""), "MQTT");
}

class MQTTConnectionTest : public ::testing::Test {
 protected:
  MQTTConnectionTest() : fCache(fBus), fRecorder(fBus) {
    fContext.MessageBus = &fBus;
    fContext.ParameterCache = &fCache;
  }

  TConnectionPtr Start(const std::string& iConfig, const TParameterConnectionLimits& iLimits = {}) {
    fConfig.SetConfig(ParsePersistentJSON(iConfig)->AsObject());
    fConfig.Host = "127.0.0.1";
    fConfig.Port = fBroker.Port();
    fConfig.MQTTEnabled = false;
    TConnectionPtr connection =
        TConnectionTypeRegistry::GetConnectionTypeInfo("MQTT").ConnectionClass(fContext, fConfig);
    dynamic_cast<TBaseParameterConnection&>(*connection).SetLimits(iLimits);
    connection->Start();
    return connection;
  }

  // A second client on the broker that records what it receives, with QoS and retain flag.
  void Observe(const std::string& iFilter) {
    fObserver = std::make_unique<test::TMQTTObserver>(fBroker.Port());
    ASSERT_TRUE(fObserver->Subscribe(iFilter));
  }
  std::vector<std::string> Received() {
    std::vector<std::string> received;
    for (const auto& delivery : fObserver->Deliveries()) received.push_back(delivery.Topic + " " + delivery.Payload);
    std::erase_if(received, [&](const std::string& r) { return fIgnored.contains(r); });
    return received;
  }
  // Publishes iTopic from the observer until the connection reports its state: its
  // subscriptions take effect shortly after it connects.
  bool PublishUntilState(const std::string& iTopic, const std::string& iPayload) {
    return test::WaitFor([&] {
      fObserver->Publish(iTopic, iPayload);
      return test::WaitFor(
          [&] {
            auto states = fRecorder.States();
            return std::any_of(states.begin(), states.end(), [&](const auto& s) { return s.Parameter == iTopic; });
          },
          std::chrono::milliseconds(100));
    });
  }
  size_t CountLogsContaining(const std::string& iPart) {
    auto texts = fRecorder.LogTexts();
    return static_cast<size_t>(std::count_if(texts.begin(), texts.end(),
                                             [&](const std::string& t) { return t.find(iPart) != std::string::npos; }));
  }

  test::TMosquittoBroker fBroker;
  TSimpleMQBus fBus;
  TParameterCache fCache;
  test::TBusRecorder fRecorder;
  TConnectionContext fContext;
  TMQTTConnectionConfigData fConfig;
  std::set<std::string> fIgnored;
  std::unique_ptr<test::TMQTTObserver> fObserver;
};

TEST_F(MQTTConnectionTest, ReceivedTopicsBecomeStatesAndPublishedTopicsAreSet) {
  auto connection = Start(R"({"ID":"m","SubscribedTopics":["studio/onair","studio/+/level"],
      "PublishedTopics":["studio/cmd"],"AllowAnyPublish":true})");
  ASSERT_TRUE(fRecorder.WaitForLog("MQTT client connected"));
  EXPECT_EQ(connection->GetSubState(), cssConnected);
  Observe("studio/#");

  ASSERT_TRUE(PublishUntilState("studio/2/level", "\xC3\xA4"));
  auto state = fRecorder.States().front();
  EXPECT_EQ(state.Connection, "m");
  EXPECT_EQ(state.Parameter, "studio/2/level");
  EXPECT_EQ(state.State.CurrentValue.AsString(), "\xC3\xA4");

  fRecorder.Clear();
  fIgnored.insert("studio/2/level \xC3\xA4");  // copies of the probe may still come
  auto set = [&](const std::string& iParameter, const TParameterValue& iValue) {
    fBus.PublishData(NullGUID, TSetParameterValueMessage("m", iParameter, iValue, ""));
  };
  set("studio/cmd", TParameterValue(5));
  // libmosquitto would refuse a wildcard topic too (an "Error setting" warning): the
  // connection's own check comes first and says so.
  set("studio/#", TParameterValue("refused"));
  set("studio/new", TParameterValue(12.5));
  ASSERT_TRUE(test::WaitFor([&] { return Received().size() >= 2; }));
  ASSERT_TRUE(fRecorder.WaitForStates(2));
  EXPECT_EQ(Received(), (std::vector<std::string>{"studio/cmd 5", "studio/new 12.5"}));
  auto echoed = fRecorder.States();
  ASSERT_EQ(echoed.size(), 2u);
  EXPECT_EQ(echoed[0].Parameter, "studio/cmd");
  EXPECT_EQ(echoed[0].State.CurrentValue.ToString(), "5");
  EXPECT_EQ(echoed[1].Parameter, "studio/new");
  EXPECT_TRUE(fRecorder.HasLog("Publishing to studio/# refused: not a valid topic"));
  EXPECT_EQ(CountLogsContaining("Error setting"), 0u);

  // Published with QoS 0 (the observer's QoS 2 subscription keeps the publisher's QoS).
  auto cmd = fObserver->WaitForTopic("studio/cmd");
  ASSERT_EQ(cmd.size(), 1u);
  EXPECT_EQ(cmd[0].QoS, 0);
  // Not retained: a fresh subscriber gets a retained message right after its SUBACK, before
  // anything published later.
  test::TMQTTObserver late(fBroker.Port(), "late");
  ASSERT_TRUE(late.Subscribe("studio/cmd"));
  late.Publish("studio/cmd", "probe");
  auto first = late.WaitForTopic("studio/cmd");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].Payload, "probe");
  EXPECT_FALSE(first[0].Retain);
}

TEST_F(MQTTConnectionTest, PublishingToATopicNotListedIsRefusedAndLogged) {
  auto connection = Start(R"({"ID":"m","PublishedTopics":["studio/cmd"]})");
  ASSERT_TRUE(fRecorder.WaitForLog("MQTT client connected"));
  Observe("studio/#");
  fBus.PublishData(NullGUID, TSetParameterValueMessage("m", "studio/other", TParameterValue(-6.5), ""));
  fBus.PublishData(NullGUID, TSetParameterValueMessage("m", "studio/+", TParameterValue(-6.5), ""));
  fBus.PublishData(NullGUID, TSetParameterValueMessage("m", "studio/cmd", TParameterValue(0.1), ""));
  ASSERT_TRUE(fRecorder.WaitForStates(1));
  EXPECT_TRUE(fRecorder.HasLog("Publishing to studio/other refused: not a published topic"));
  EXPECT_TRUE(fRecorder.HasLog("Publishing to studio/+ refused: not a valid topic"));
  EXPECT_EQ(fRecorder.States()[0].Parameter, "studio/cmd");
  ASSERT_FALSE(fObserver->WaitForTopic("studio/cmd").empty());
  EXPECT_EQ(Received(), (std::vector<std::string>{"studio/cmd 0.1"}));
}

TEST_F(MQTTConnectionTest, BadCredentialsAreLoggedAndRetried) {
  test::TMosquittoBroker secured("user", "secret");
  fConfig.SetConfig(ParsePersistentJSON(R"({"ID":"m","User":"user","Password":"wrong"})")->AsObject());
  fConfig.Host = "127.0.0.1";
  fConfig.Port = secured.Port();
  fConfig.MQTTEnabled = false;
  TConnectionPtr connection(new TMQTTConnection(fContext, fConfig));
  connection->Start();
  // mosquitto refuses a wrong password with "not authorised" (CONNACK 5), not with code 4.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        return fRecorder.CountLog(
                   "MQTT client connection failed: Client not authorized: refused (5: not authorized)") >= 2;
      },
      std::chrono::seconds(15)));
  EXPECT_EQ(CountLogsContaining("Invalid credentials"), 0u);
  EXPECT_EQ(connection->GetSubState(), cssNotConnected);
  for (const auto& text : fRecorder.LogTexts()) EXPECT_EQ(text.find("wrong"), std::string::npos) << text;
}

// A broker that takes the link and then reads nothing: once the waiting publications reach the
// ceiling every set is refused, and the log hears of it once a second with the count of the
// lines held back, not once per set.
TEST_F(MQTTConnectionTest, SetsRefusedByABrokerThatTakesNoMoreAreLoggedOnceASecond) {
  test::TScriptedTcpPeer peer;
  fConfig.SetConfig(ParsePersistentJSON(R"({"ID":"m","AllowAnyPublish":true})")->AsObject());
  fConfig.Host = "127.0.0.1";
  fConfig.Port = peer.Port();
  fConfig.MQTTEnabled = false;
  auto* connection = new TMQTTConnection(fContext, fConfig);
  TConnectionPtr owner(connection);
  connection->SetMaxWaitingBytes(size_t{256} << 10);
  connection->Start();
  ASSERT_TRUE(peer.Accept());
  ASSERT_EQ(peer.ReadFor(std::chrono::milliseconds(2000), 1), "\x10");  // CONNECT
  peer.Send(test::TScriptedTcpPeer::Bytes("20 02 00 00"));
  ASSERT_TRUE(fRecorder.WaitForLog("MQTT client connected"));

  const std::string value(4096, 'v');
  const auto start = std::chrono::steady_clock::now();
  size_t offered = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2500)) {
    if (connection->EnqueueSetRequest(TSetParameterInfo("t/x", TParameterValue(value))))
      ++offered;
    else
      std::this_thread::yield();  // the set queue is full: the worker is behind
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(test::WaitFor([&] { return connection->GetSetRequestCount() == 0; }));
  ASSERT_TRUE(fRecorder.Flush());
  const std::string refusal = "Error setting t/x: MQTT publish failed: the broker takes no more";
  const size_t lines = CountLogsContaining(refusal);
  ASSERT_GE(lines, 2u) << offered << " sets offered";
  EXPECT_LE(static_cast<double>(lines), seconds + 1.5);
  EXPECT_TRUE(fRecorder.HasLog(refusal));
  EXPECT_EQ(CountLogsContaining(refusal + " ("), lines - 1) << "the later lines carry the count of those held back";
  // Far more sets than lines were refused: what was held back is counted, not lost silently.
  EXPECT_GT(offered, 100 * lines);
}

// A loopback port that nothing listens on: bound, then closed again; -1 when none was had.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  return bound ? ntohs(address.sin_port) : -1;
}

// A link that fails says why (here: nobody listens). A TLS handshake that fails says "TLS
// failure (...)"; the test broker has no TLS listener to refuse one with.
TEST_F(MQTTConnectionTest, AnUnreachableBrokerIsReportedAsSuch) {
  fConfig.SetConfig(ParsePersistentJSON(R"({"ID":"m"})")->AsObject());
  fConfig.Host = "127.0.0.1";
  fConfig.Port = ClosedPort();
  ASSERT_GT(fConfig.Port, 0);
  fConfig.MQTTEnabled = false;
  TConnectionPtr connection(new TMQTTConnection(fContext, fConfig));
  connection->Start();
  EXPECT_TRUE(test::WaitFor(
      [&] { return CountLogsContaining("MQTT client connection lost: unreachable (Connection refused)") >= 1; },
      std::chrono::seconds(10)))
      << ::testing::PrintToString(fRecorder.LogTexts());
  EXPECT_EQ(connection->GetSubState(), cssNotConnected);
}

TEST_F(MQTTConnectionTest, MissingHostAndPortsOutsideTheRangeAreRefusedAtStart) {
  struct Case {
    const char* Config;
    const char* Error;
  };
  const Case cases[] = {
      {R"({"ID":"m","Host":"","Port":1883})", "No host configured"},
      {R"({"ID":"m","Host":" ","Port":1883})", "No host configured"},
      {R"({"ID":"m","Host":"127.0.0.1","Port":0})", "Invalid port: 0"},
      {R"({"ID":"m","Host":"127.0.0.1","Port":65536})", "Invalid port: 65536"},
      {R"({"ID":"m","Host":"127.0.0.1","Port":-1883})", "Invalid port: -1883"},
      {R"({"ID":"m","Host":"127.0.0.1","Port":4294968179})", "Invalid port: -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Config);
    TMQTTConnectionConfigData config;
    config.SetConfig(ParsePersistentJSON(c.Config)->AsObject());
    config.MQTTEnabled = false;
    TConnectionPtr connection =
        TConnectionTypeRegistry::GetConnectionTypeInfo("MQTT").ConnectionClass(fContext, config);
    try {
      connection->Start();
      ADD_FAILURE() << "started";
    } catch (const EConnectionError& e) {
      EXPECT_STREQ(e.what(), c.Error);
    }
    connection.reset();
  }
  ASSERT_TRUE(fRecorder.Flush());
  EXPECT_EQ(CountLogsContaining("MQTT client connecting"), 0u);
}

TEST_F(MQTTConnectionTest, TopicsUnderAWildcardStopBecomingParametersAtTheCeiling) {
  TParameterConnectionLimits limits;
  limits.MaxDynamicParameters = 5;
  auto connection = Start(R"({"ID":"m","SubscribedTopics":["dyn/#"]})", limits);
  ASSERT_TRUE(fRecorder.WaitForLog("MQTT client connected"));
  Observe("nothing/here");
  ASSERT_TRUE(PublishUntilState("dyn/1", "12.5"));
  for (int i = 2; i <= 8; ++i) fObserver->Publish("dyn/" + std::to_string(i), "12.5");
  // One publisher's messages arrive in order: the last one shows that all were taken.
  fObserver->Publish("dyn/1", "last");
  ASSERT_TRUE(test::WaitFor([&] {
    auto states = fRecorder.States();
    return !states.empty() && states.back().State.CurrentValue.ToString() == "last";
  }));
  EXPECT_TRUE(fRecorder.HasLog("Parameter dyn/6 refused: more than 5 dynamic parameters"));
  EXPECT_EQ(CountLogsContaining("refused"), 1u);
  std::set<std::string> parameters;
  for (const auto& s : fRecorder.States()) parameters.insert(s.Parameter);
  EXPECT_EQ(parameters, (std::set<std::string>{"dyn/1", "dyn/2", "dyn/3", "dyn/4", "dyn/5"}));
  ASSERT_TRUE(test::WaitFor([&] {
    TParameterState state;
    return fCache.TryGetParameterState("m", "dyn/1", state) && state.CurrentValue.ToString() == "last";
  }));
  EXPECT_EQ(fCache.GetParameterCache("m").size(), 5u);
}

TEST_F(MQTTConnectionTest, PayloadsOfMoreThanOneMebibyteDoNotBecomeStates) {
  auto connection = Start(R"({"ID":"m","SubscribedTopics":["big/#"]})");
  ASSERT_TRUE(fRecorder.WaitForLog("MQTT client connected"));
  Observe("nothing/here");
  ASSERT_TRUE(PublishUntilState("big/probe", "1"));
  const std::string mib(size_t{1} << 20, 'x');
  fObserver->Publish("big/over", mib + "y");
  fObserver->Publish("big/fits", mib);
  ASSERT_TRUE(fRecorder.WaitForLog("State of big/over refused: value of 1048577 bytes, more than 1048576"));
  auto of = [&](const std::string& iParameter) {
    std::vector<TParameterStateChangeMessage> found;
    for (auto& state : fRecorder.States())
      if (state.Parameter == iParameter) found.push_back(state);
    return found;
  };
  ASSERT_TRUE(test::WaitFor([&] { return !of("big/fits").empty(); }));
  EXPECT_EQ(of("big/fits")[0].State.CurrentValue.AsString().size(), mib.size());
  EXPECT_TRUE(of("big/over").empty());
}

}  // namespace
}  // namespace quintor
