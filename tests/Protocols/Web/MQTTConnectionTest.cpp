#include "Protocols/Web/MQTTConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "BusRecorder.h"
#include "Classes/ParameterCache.h"
#include "MosquittoBroker.h"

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

  TConnectionPtr Start(const std::string& iConfig) {
    fConfig.SetConfig(ParsePersistentJSON(iConfig)->AsObject());
    fConfig.Host = "127.0.0.1";
    fConfig.Port = fBroker.Port();
    fConfig.MQTTEnabled = false;
    TConnectionPtr connection =
        TConnectionTypeRegistry::GetConnectionTypeInfo("MQTT").ConnectionClass(fContext, fConfig);
    connection->Start();
    return connection;
  }

  // A second client on the broker that records what it receives.
  void Observe(const std::string& iFilter) {
    TMQTTClientSettings settings{.Host = "127.0.0.1", .Port = fBroker.Port(), .ClientID = "observer"};
    fObserver = std::make_unique<TMQTTClient>(settings, nullptr, [this](const std::string& t, const std::string& p) {
      std::lock_guard<std::mutex> lock(fLock);
      fReceived.push_back(t + " " + p);
    });
    fObserver->Connect();
    ASSERT_TRUE(test::WaitFor([&] { return fObserver->IsConnected(); }));
    fObserver->Subscribe(iFilter, 0);
  }
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> lock(fLock);
    return fReceived;
  }

  test::TMosquittoBroker fBroker;
  TSimpleMQBus fBus;
  TParameterCache fCache;
  test::TBusRecorder fRecorder;
  TConnectionContext fContext;
  TMQTTConnectionConfigData fConfig;
  std::mutex fLock;
  std::vector<std::string> fReceived;
  std::unique_ptr<TMQTTClient> fObserver;
};

TEST_F(MQTTConnectionTest, ReceivedTopicsBecomeStatesAndPublishedTopicsAreSet) {
  auto connection = Start(R"({"ID":"m","SubscribedTopics":["studio/onair","studio/+/level"],
      "PublishedTopics":["studio/cmd"],"AllowAnyPublish":true})");
  ASSERT_TRUE(fRecorder.WaitForLog("MQTT client connected"));
  EXPECT_EQ(connection->GetSubState(), cssConnected);
  Observe("studio/#");

  // The connection's subscriptions take effect shortly after connecting; repeat until one lands.
  ASSERT_TRUE(test::WaitFor([&] {
    fObserver->Publish("studio/2/level", "\xC3\xA4", 0, false);
    return fRecorder.WaitForStates(1, std::chrono::milliseconds(100));
  }));
  auto state = fRecorder.States().front();
  EXPECT_EQ(state.Connection, "m");
  EXPECT_EQ(state.Parameter, "studio/2/level");
  EXPECT_EQ(state.State.CurrentValue.AsString(), "\xC3\xA4");

  fRecorder.Clear();
  {
    std::lock_guard<std::mutex> lock(fLock);
    fReceived.clear();
  }
  auto set = [&](const std::string& iParameter, const TParameterValue& iValue) {
    fBus.PublishData(NullGUID, TSetParameterValueMessage("m", iParameter, iValue, ""));
  };
  set("studio/cmd", TParameterValue(5));
  set("studio/new", TParameterValue("x"));
  set("studio/#", TParameterValue("refused"));
  ASSERT_TRUE(test::WaitFor([&] {
    auto received = Received();
    return std::count_if(received.begin(), received.end(),
                         [](const std::string& r) { return r.rfind("studio/2/", 0) != 0; }) >= 2;
  }));
  ASSERT_TRUE(fRecorder.WaitForStates(2));
  auto received = Received();
  received.erase(std::remove_if(received.begin(), received.end(),
                                [](const std::string& r) { return r.rfind("studio/2/", 0) == 0; }),
                 received.end());
  EXPECT_EQ(received, (std::vector<std::string>{"studio/cmd 5", "studio/new x"}));
  auto echoed = fRecorder.States();
  EXPECT_EQ(echoed[0].Parameter, "studio/cmd");
  EXPECT_EQ(echoed[0].State.CurrentValue.ToString(), "5");
}

TEST_F(MQTTConnectionTest, BadCredentialsAreLoggedAndRetried) {
  test::TMosquittoBroker secured("user", "secret");
  fConfig.SetConfig(ParsePersistentJSON(R"({"ID":"m","User":"user","Password":"wrong"})")->AsObject());
  fConfig.Host = "127.0.0.1";
  fConfig.Port = secured.Port();
  fConfig.MQTTEnabled = false;
  TConnectionPtr connection(new TMQTTConnection(fContext, fConfig));
  connection->Start();
  auto refused = [&] {
    return fRecorder.CountLog("MQTT client connection failed: Invalid credentials") +
           fRecorder.CountLog("MQTT client connection failed: Client not authorized");
  };
  ASSERT_TRUE(test::WaitFor([&] { return refused() >= 2; }, std::chrono::seconds(15)));
  EXPECT_EQ(connection->GetSubState(), cssNotConnected);
  for (const auto& text : fRecorder.LogTexts()) EXPECT_EQ(text.find("wrong"), std::string::npos) << text;
}

}  // namespace
}  // namespace quintor
