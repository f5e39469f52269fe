#include "Classes/MQTTClient.h"

#include "Classes/Exceptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "MosquittoBroker.h"
#include "ScriptedTcpPeer.h"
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

TMQTTClientSettings LoopbackSettings(int iPort) {
  TMQTTClientSettings settings;
  settings.Host = "127.0.0.1";
  settings.Port = iPort;
  settings.ClientID = "quintor-test";
  return settings;
}

// How long Disconnect() takes; a client that misses the stop request hangs the test here.
std::chrono::milliseconds TimeDisconnect(TMQTTClient& ioClient) {
  auto start = std::chrono::steady_clock::now();
  ioClient.Disconnect();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(MQTTClientTest, FailedAttemptsWaitLongerEachTimeAndAreReportedOnce) {
  // A peer that takes each TCP link and drops it: every attempt fails after connecting.
  test::TScriptedTcpPeer peer;
  TRecorder recorder;
  TMQTTClient client(LoopbackSettings(peer.Port()), recorder.StatusHandler(), recorder.MessageHandler());
  client.Connect();
  std::vector<std::chrono::steady_clock::time_point> attempts;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(peer.Accept());
    attempts.push_back(std::chrono::steady_clock::now());
    peer.Drop();
  }
  // Pauses of 1 s and then 2 s; a retry that skips its pause comes far sooner.
  EXPECT_GE(attempts[1] - attempts[0], std::chrono::milliseconds(900));
  EXPECT_GE(attempts[2] - attempts[1], std::chrono::milliseconds(1900));
  // Two failures are behind us by the third attempt; the log hears of the loss once.
  EXPECT_EQ(recorder.CountOf(mcsConnectionLost), 1u);
  EXPECT_EQ(recorder.CountOf(mcsReconnecting), 1u);
  // Now in the 4 s pause before the fourth attempt.
  EXPECT_LT(TimeDisconnect(client), std::chrono::seconds(3));
  EXPECT_EQ(recorder.CountOf(mcsDisconnected), 0u);
}

TEST(MQTTClientTest, DisconnectEndsTheLinkInEveryState) {
  {
    SCOPED_TRACE("the broker took the link but does not answer");
    test::TScriptedTcpPeer peer;
    TRecorder recorder;
    TMQTTClient client(LoopbackSettings(peer.Port()), recorder.StatusHandler(), recorder.MessageHandler());
    client.Connect();
    ASSERT_TRUE(peer.Accept());
    // The CONNECT packet (type 1) has arrived before we stop.
    ASSERT_EQ(peer.ReadFor(std::chrono::milliseconds(2000), 1), "\x10");
    EXPECT_LT(TimeDisconnect(client), std::chrono::seconds(3));
    // The rest of CONNECT, then DISCONNECT: the client says goodbye before it closes.
    std::string rest = peer.ReadFor(std::chrono::milliseconds(2000));
    EXPECT_TRUE(rest.ends_with(std::string("\xE0\x00", 2))) << test::TScriptedTcpPeer::Hex(rest);
  }
  {
    SCOPED_TRACE("stopped at once, at many points of the first attempts");
    test::TScriptedTcpPeer peer;
    peer.StopListening();
    TRecorder recorder;
    TMQTTClient client(LoopbackSettings(peer.Port()), recorder.StatusHandler(), recorder.MessageHandler());
    for (int i = 0; i < 30; ++i) {
      client.Connect();
      std::this_thread::sleep_for(std::chrono::microseconds(200 * i));
      ASSERT_LT(TimeDisconnect(client), std::chrono::seconds(3)) << "round " << i;
    }
  }
}

// A client that collects its QoS 0 publications: nothing leaves before Flush, then all of them
// in order, more than one write's worth; a bad topic is refused with the library's text.
TEST(MQTTClientTest, CollectedPublicationsGoOutInOrderOnFlush) {
  test::TMosquittoBroker broker;
  TRecorder recorder;
  TMQTTClientSettings listenerSettings = LoopbackSettings(broker.Port());
  listenerSettings.ClientID = "quintor-listener";
  TMQTTClient listener(listenerSettings, recorder.StatusHandler(), recorder.MessageHandler());
  listener.Connect();
  ASSERT_TRUE(test::WaitFor([&] { return listener.IsConnected(); }));
  listener.Subscribe("out/#", 0);

  TRecorder publisherStatus;
  TMQTTClientSettings settings = LoopbackSettings(broker.Port());
  settings.WriteOnPublish = true;
  TMQTTClient publisher(settings, publisherStatus.StatusHandler(), publisherStatus.MessageHandler());
  publisher.Connect();
  ASSERT_TRUE(test::WaitFor([&] { return publisher.IsConnected(); }));
  // The listener's subscription is in place once a probe comes through.
  ASSERT_TRUE(test::WaitFor([&] {
    publisher.Publish("out/probe", "-", 0, false);
    publisher.Flush();
    return test::WaitFor([&] { return recorder.MessageCount() > 0; }, std::chrono::milliseconds(200));
  }));
  {
    std::lock_guard<std::mutex> lock(recorder.fLock);
    recorder.fMessages.clear();
  }

  EXPECT_THROW(publisher.Publish("out/+", "x", 0, false), Exception);
  EXPECT_THROW(publisher.Publish(std::string("out/\xFF"), "x", 0, false), Exception);
  const std::string large(300000, 'v');  // more than the socket takes in one write
  constexpr int kCount = 40;
  for (int i = 0; i < kCount; ++i)
    publisher.Publish("out/" + std::to_string(i % 3), std::to_string(i * 12.5), 0, false);
  publisher.Publish("out/large", large, 0, true);
  publisher.Publish("out/last", "-6.5", 0, false);
  // Still collected: the broker has seen none of it.
  EXPECT_FALSE(test::WaitFor([&] { return recorder.MessageCount() > 0; }, std::chrono::milliseconds(200)));
  publisher.Flush();
  ASSERT_TRUE(test::WaitFor([&] { return recorder.MessageCount() == kCount + 2; }));
  std::lock_guard<std::mutex> lock(recorder.fLock);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(recorder.fMessages[i].first, "out/" + std::to_string(i % 3));
    EXPECT_EQ(recorder.fMessages[i].second, std::to_string(i * 12.5));
  }
  EXPECT_EQ(recorder.fMessages[kCount].first, "out/large");
  EXPECT_EQ(recorder.fMessages[kCount].second, large);
  EXPECT_EQ(recorder.fMessages[kCount + 1], std::make_pair(std::string("out/last"), std::string("-6.5")));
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
  ASSERT_TRUE(test::WaitFor(
      [&] { return recorder.CountOf(mcsRefusedCredentials) + recorder.CountOf(mcsRefusedNotAuthorized) >= 1; }));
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
      {"studio/onair", true, true}, {"studio/+/level", false, true},
      {"studio/#", false, true},    {"#", false, true},
      {"+", false, true},           {"studio/#/x", false, false},
      {"studio/a+", false, false},  {"studio/a#", false, false},
      {"", false, false},           {"/", true, true},
      {"studio//x", true, true},    {"ä/ü", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidMQTTTopicName(c.topic), c.name) << c.topic;
    EXPECT_EQ(IsValidMQTTTopicFilter(c.topic), c.filter) << c.topic;
  }
}

}  // namespace
}  // namespace quintor
