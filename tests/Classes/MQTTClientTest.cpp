#include "Classes/MQTTClient.h"

#include "Classes/Exceptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "MosquittoBroker.h"
#include "TestSupport.h"

namespace quintor {
namespace {

// Collects what the client reports, from its network thread.
struct TRecorder {
  std::mutex fLock;
  std::vector<TMQTTClientStatus> fStatuses;
  std::vector<std::pair<std::string, std::string>> fMessages;

  TMQTTClient::TStatusHandler StatusHandler() {
    return [this](TMQTTClientStatus iStatus, bool) {
      std::lock_guard<std::mutex> lock(fLock);
      fStatuses.push_back(iStatus);
    };
  }
  TMQTTClient::TMessageHandler MessageHandler() {
    return [this](const std::string& iTopic, const std::string& iPayload) {
      std::lock_guard<std::mutex> lock(fLock);
      fMessages.emplace_back(iTopic, iPayload);
    };
  }
  size_t CountOf(TMQTTClientStatus iStatus) {
    std::lock_guard<std::mutex> lock(fLock);
    return static_cast<size_t>(std::count(fStatuses.begin(), fStatuses.end(), iStatus));
  }
  size_t MessageCount() {
    std::lock_guard<std::mutex> lock(fLock);
    return fMessages.size();
  }
};

TEST(MQTTClientTest, PublishesAndReceivesThroughRealBroker) {
  test::TMosquittoBroker broker;
  TRecorder recorder;
  TMQTTClientSettings settings;
  settings.Host = "127.0.0.1";
  settings.Port = broker.Port();
  settings.ClientID = "quintor-test";
  TMQTTClient client(settings, recorder.StatusHandler(), recorder.MessageHandler());
  EXPECT_THROW(client.Publish("a", "b", 0, false), Exception);
  client.Connect();
  ASSERT_TRUE(test::WaitFor([&] { return client.IsConnected(); }));
  client.Subscribe("loop/#", 0);
  // The subscription is in place once a message of ours comes back.
  ASSERT_TRUE(test::WaitFor([&] {
    client.Publish("loop/x", "\xC3\xA4", 0, false);
    return test::WaitFor([&] { return recorder.MessageCount() > 0; }, std::chrono::milliseconds(200));
  }));
  {
    std::lock_guard<std::mutex> lock(recorder.fLock);
    EXPECT_EQ(recorder.fMessages[0].first, "loop/x");
    EXPECT_EQ(recorder.fMessages[0].second, "\xC3\xA4");
  }
  EXPECT_EQ(recorder.CountOf(mcsConnecting), 1u);
  EXPECT_EQ(recorder.CountOf(mcsConnected), 1u);

  broker.Stop();
  ASSERT_TRUE(test::WaitFor([&] { return recorder.CountOf(mcsConnectionLost) == 1; }));
  EXPECT_FALSE(client.IsConnected());
  broker.Start();
  ASSERT_TRUE(test::WaitFor([&] { return client.IsConnected(); }, std::chrono::seconds(15)));
  client.Disconnect();
  EXPECT_EQ(recorder.CountOf(mcsDisconnected), 1u);
}

TEST(MQTTClientTest, WrongPasswordIsRefusedAsInvalidCredentials) {
  test::TMosquittoBroker broker("studio", "secret");
  TRecorder recorder;
  TMQTTClientSettings settings;
  settings.Host = "127.0.0.1";
  settings.Port = broker.Port();
  settings.User = "studio";
  settings.Password = "wrong";
  TMQTTClient client(settings, recorder.StatusHandler(), recorder.MessageHandler());
  client.Connect();
  ASSERT_TRUE(test::WaitFor([&] { return recorder.CountOf(mcsRefusedCredentials) + recorder.CountOf(mcsRefusedNotAuthorized) >= 1; }));
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(recorder.CountOf(mcsConnectionLost), 0u);
}

TEST(MQTTClientTest, TopicNameAndFilterValidity) {
  struct Case {
    const char* topic;
    bool name;
    bool filter;
  };
  const Case cases[] = {
      {"studio/onair", true, true}, {"studio/+/level", false, true}, {"studio/#", false, true},
      {"#", false, true},           {"+", false, true},              {"studio/#/x", false, false},
      {"studio/a+", false, false},  {"studio/a#", false, false},     {"", false, false},
      {"/", true, true},            {"studio//x", true, true},       {"ä/ü", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidMQTTTopicName(c.topic), c.name) << c.topic;
    EXPECT_EQ(IsValidMQTTTopicFilter(c.topic), c.filter) << c.topic;
  }
}

}  // namespace
}  // namespace quintor
