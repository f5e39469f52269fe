#include "Classes/MQTTClient.h"

#include "Classes/Exceptions.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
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

using TClock = std::chrono::steady_clock;

// Publications of one topic arrive in order, so each one's latency is measured against the time
// its payload was sent.
struct TArrivals {
  std::mutex fLock;
  std::condition_variable fChanged;
  std::map<std::string, TClock::time_point> fArrived;  // payload -> when
  size_t fCount = 0;

  TMQTTClient::TMessageHandler Handler() {
    return [this](const std::string&, const std::string& iPayload) {
      const auto now = TClock::now();
      std::lock_guard<std::mutex> lock(fLock);
      fArrived.emplace(iPayload, now);
      ++fCount;
      fChanged.notify_all();
    };
  }
  bool WaitFor(const std::string& iPayload, TClock::time_point& oWhen) {
    std::unique_lock<std::mutex> lock(fLock);
    if (!fChanged.wait_for(lock, std::chrono::seconds(5), [&] { return fArrived.contains(iPayload); })) return false;
    oWhen = fArrived[iPayload];
    return true;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(fLock);
    return fCount;
  }
  bool WaitForCount(size_t iCount) {
    std::unique_lock<std::mutex> lock(fLock);
    return fChanged.wait_for(lock, std::chrono::seconds(20), [&] { return fCount >= iCount; });
  }
};

// The network thread must wake for every publication from another thread, also after a burst
// in which wake-ups raced with its reading of them: one lost wake-up used to leave it sleeping
// out its poll timeout for every later publication.
TEST(MQTTClientTest, IsolatedPublicationsAfterABurstFromThreeThreadsArriveAtOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr auto kPrompt = std::chrono::milliseconds(25);  // instrumented code is several times slower
#else
  constexpr auto kPrompt = std::chrono::milliseconds(5);
#endif
  struct Case {
    const char* name;
    bool collects;  // WriteOnPublish with Flush, as the MQTT connection publishes
    int qos;
  };
  const Case cases[] = {
      {"library, QoS 1 (the bridge)", false, 1}, {"library, QoS 0", false, 0}, {"collected and flushed", true, 0}};
  test::TMosquittoBroker broker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TArrivals arrivals;
    TMQTTClientSettings listenerSettings = LoopbackSettings(broker.Port());
    listenerSettings.ClientID = "quintor-listener";
    TMQTTClient listener(listenerSettings, nullptr, arrivals.Handler());
    listener.Connect();
    ASSERT_TRUE(test::WaitFor([&] { return listener.IsConnected(); }));
    listener.Subscribe("burst/#", 0);

    TMQTTClientSettings settings = LoopbackSettings(broker.Port());
    settings.WriteOnPublish = c.collects;
    TMQTTClient publisher(settings, nullptr, nullptr);
    publisher.Connect();
    ASSERT_TRUE(test::WaitFor([&] { return publisher.IsConnected(); }));
    auto publish = [&](const std::string& iTopic, const std::string& iPayload) {
      publisher.Publish(iTopic, iPayload, c.qos, false);
      publisher.Flush();
    };
    ASSERT_TRUE(test::WaitFor([&] {
      publish("burst/probe", "probe");
      return test::WaitFor([&] { return arrivals.Count() > 0; }, std::chrono::milliseconds(200));
    }));

    // The race is narrow: several bursts give it many chances.
    for (int round = 0; round < 8; ++round) {
      const size_t beforeBurst = arrivals.Count();
      constexpr int kPerThread = 3000;
      std::atomic<size_t> accepted{0};
      std::vector<std::thread> threads;
      threads.reserve(3);
      for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
          for (int i = 0; i < kPerThread; ++i) {
            try {
              publish("burst/" + std::to_string(t), std::to_string(t) + ":" + std::to_string(i * 0.5));
              accepted.fetch_add(1);
            } catch (const EMQTTBrokerFull&) {
            }
          }
        });
      for (auto& thread : threads) thread.join();
      ASSERT_TRUE(arrivals.WaitForCount(beforeBurst + accepted.load()));

      // Each one arrives within kPrompt; one late now and then is the shared machine's doing, a
      // lost wake-up makes every later one late (by up to the 1 s poll timeout).
      int lateInARow = 0;
      for (int i = 0; i < 5; ++i) {
        const std::string payload = "isolated " + std::to_string(round) + " " + std::to_string(i * 12.5);
        const auto sent = TClock::now();
        publish("burst/isolated", payload);
        TClock::time_point arrived;
        ASSERT_TRUE(arrivals.WaitFor(payload, arrived)) << payload;
        lateInARow = arrived - sent <= kPrompt ? 0 : lateInARow + 1;
        ASSERT_LT(lateInARow, 2) << payload << " took "
                                 << std::chrono::duration<double, std::milli>(arrived - sent).count() << " ms";
      }
    }
  }
}

// A peer that speaks just enough MQTT for a publisher, reads slowly through a small receive
// buffer, and parses every packet it gets: a packet that starts inside another shows as a bad
// type, a bad length or a payload that is not what was sent.
class TSlowMQTTPeer {
 public:
  explicit TSlowMQTTPeer(size_t iBytesPerSecond) : fBytesPerSecond(iBytesPerSecond) {
    fListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 16384;  // inherited by the accepted socket, so the client feels the slowness at once
    setsockopt(fListener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fListener, 1) != 0 ||
        getsockname(fListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("slow peer cannot listen");
    fPort = ntohs(address.sin_port);
    fThread = std::thread([this] { Run(); });
  }
  ~TSlowMQTTPeer() {
    fStop = true;
    fThread.join();
    close(fListener);
  }
  int Port() const { return fPort; }

  struct TSnapshot {
    std::vector<std::string> Errors;
    std::vector<std::string> Payloads;  // of every PUBLISH, in order
    std::vector<TClock::time_point> Pings;
    bool Disconnected = false;
  };
  TSnapshot Snapshot() {
    std::lock_guard<std::mutex> lock(fLock);
    return fSeen;
  }

 private:
  void Run() {
    pollfd accepting = {fListener, POLLIN, 0};
    while (!fStop && poll(&accepting, 1, 50) <= 0) {
    }
    if (fStop) return;
    const int client = accept4(fListener, nullptr, nullptr, SOCK_CLOEXEC);
    std::string buffer;
    auto start = TClock::now();
    size_t taken = 0;
    while (!fStop) {
      // Reads no more than the allowance so far, in small bites.
      const auto elapsed = std::chrono::duration<double>(TClock::now() - start).count();
      const auto allowance = static_cast<size_t>(elapsed * static_cast<double>(fBytesPerSecond)) + 4096;
      if (taken >= allowance) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      pollfd readable = {client, POLLIN, 0};
      if (poll(&readable, 1, 20) <= 0) continue;
      char bytes[4096];
      const ssize_t got = read(client, bytes, std::min(sizeof bytes, allowance - taken));
      if (got <= 0) break;
      taken += static_cast<size_t>(got);
      buffer.append(bytes, static_cast<size_t>(got));
      if (!Parse(client, buffer)) break;
    }
    close(client);
  }

  // Takes the complete packets off the front of ioBuffer; false once the stream is out of step.
  bool Parse(int iClient, std::string& ioBuffer) {
    size_t position = 0;
    while (true) {
      if (ioBuffer.size() - position < 2) break;
      const auto type = static_cast<unsigned char>(ioBuffer[position]);
      size_t remaining = 0, multiplier = 1, header = 1;
      bool complete = false;
      while (position + header < ioBuffer.size() && header <= 4) {
        const auto digit = static_cast<unsigned char>(ioBuffer[position + header++]);
        remaining += (digit & 0x7F) * multiplier;
        multiplier *= 128;
        if ((digit & 0x80) == 0) {
          complete = true;
          break;
        }
      }
      if (!complete) {
        if (header > 4) return Fail("bad remaining length");
        break;
      }
      if (ioBuffer.size() - position < header + remaining) break;
      const std::string body = ioBuffer.substr(position + header, remaining);
      position += header + remaining;
      if (!Handle(iClient, type, body)) return false;
    }
    ioBuffer.erase(0, position);
    return true;
  }

  bool Handle(int iClient, unsigned char iType, const std::string& iBody) {
    std::lock_guard<std::mutex> lock(fLock);
    switch (iType >> 4) {
      case 1:  // CONNECT
        Send(iClient, std::string("\x20\x02\x00\x00", 4));
        return true;
      case 3: {  // PUBLISH, QoS 0
        if ((iType & 0x06) != 0 || iBody.size() < 2) return FailLocked("PUBLISH with QoS or short body");
        const size_t topicLength = (static_cast<unsigned char>(iBody[0]) << 8) | static_cast<unsigned char>(iBody[1]);
        if (2 + topicLength > iBody.size()) return FailLocked("PUBLISH topic longer than the packet");
        const std::string topic = iBody.substr(2, topicLength);
        if (topic != "slow/x") return FailLocked("PUBLISH to '" + topic + "'");
        fSeen.Payloads.push_back(iBody.substr(2 + topicLength));
        return true;
      }
      case 12:  // PINGREQ
        if (iType != 0xC0 || !iBody.empty()) return FailLocked("bad PINGREQ");
        fSeen.Pings.push_back(TClock::now());
        Send(iClient, std::string("\xD0\x00", 2));
        return true;
      case 14:  // DISCONNECT
        fSeen.Disconnected = true;
        return true;
      default: return FailLocked("packet type " + std::to_string(iType));
    }
  }
  static void Send(int iClient, const std::string& iBytes) {
    if (send(iClient, iBytes.data(), iBytes.size(), MSG_NOSIGNAL) < 0) {
      // The client went away; its test notices.
    }
  }
  bool Fail(const std::string& iWhat) {
    std::lock_guard<std::mutex> lock(fLock);
    return FailLocked(iWhat);
  }
  bool FailLocked(const std::string& iWhat) {
    fSeen.Errors.push_back(iWhat + " after " + std::to_string(fSeen.Payloads.size()) + " publications");
    return false;
  }

  size_t fBytesPerSecond;
  int fListener = -1;
  int fPort = 0;
  std::atomic<bool> fStop{false};
  std::mutex fLock;
  TSnapshot fSeen;
  std::thread fThread;
};

// The payload of publication iNumber: its number, then filler that tells a cut-off or shifted
// payload from the one sent.
std::string SlowPayload(int iNumber) {
  std::string payload = std::to_string(iNumber) + ":";
  payload.resize(3000 + static_cast<size_t>(iNumber % 7) * 211, static_cast<char>('a' + iNumber % 26));
  return payload;
}

// A broker that reads at a fraction of the offered rate for longer than a keep-alive interval:
// every packet it gets parses (the library's pings come between our packets, never inside
// one), it gets every publication that was accepted, in order; the memory held for waiting
// packets stays within the ceiling while the rest is refused; our steady writes count as
// traffic, so no ping is sent while they flow, and one is once they stop.
TEST(MQTTClientTest, ABrokerReadingSlowlyAcrossAKeepAliveGetsWholePacketsAndMemoryStaysBounded) {
  constexpr int kKeepAlive = 5;
  constexpr size_t kCeiling = size_t{1} << 20;
  TSlowMQTTPeer peer(1024 * 1024);
  TRecorder recorder;
  TMQTTClientSettings settings = LoopbackSettings(peer.Port());
  settings.WriteOnPublish = true;
  settings.KeepAliveSeconds = kKeepAlive;
  settings.MaxWaitingBytes = kCeiling;
  TMQTTClient client(settings, recorder.StatusHandler(), recorder.MessageHandler());
  client.Connect();
  ASSERT_TRUE(test::WaitFor([&] { return client.IsConnected(); }));

  std::vector<int> accepted;
  size_t refused = 0, mostHeld = 0;
  const auto start = TClock::now();
  for (int i = 0; TClock::now() - start < std::chrono::seconds(kKeepAlive + 2); ++i) {
    try {
      client.Publish("slow/x", SlowPayload(i), 0, false);
      accepted.push_back(i);
    } catch (const EMQTTBrokerFull&) {
      ++refused;
      std::this_thread::yield();
    }
    client.Flush();
    mostHeld = std::max(mostHeld, client.GetHeldBytes());
  }
  const auto trafficEnded = TClock::now();
  EXPECT_GT(refused, 0u) << "the ceiling was never reached: the test shows nothing";
  EXPECT_LE(mostHeld, kCeiling);

  // Everything accepted arrives (at the peer's pace), then the idle link is kept alive.
  ASSERT_TRUE(
      test::WaitFor([&] { return peer.Snapshot().Payloads.size() >= accepted.size(); }, std::chrono::seconds(30)))
      << peer.Snapshot().Payloads.size() << " of " << accepted.size() << " arrived; "
      << (peer.Snapshot().Errors.empty() ? "no parse error" : peer.Snapshot().Errors.front());
  ASSERT_TRUE(test::WaitFor([&] { return !peer.Snapshot().Pings.empty(); }, std::chrono::seconds(2 * kKeepAlive + 5)));
  const auto seen = peer.Snapshot();
  EXPECT_TRUE(seen.Errors.empty()) << seen.Errors.front();
  ASSERT_EQ(seen.Payloads.size(), accepted.size());
  for (size_t n = 0; n < accepted.size(); ++n)
    if (seen.Payloads[n] != SlowPayload(accepted[n])) {
      ADD_FAILURE() << "publication " << n << " is not number " << accepted[n] << ": "
                    << seen.Payloads[n].substr(0, 12);
      break;
    }
  for (const auto& ping : seen.Pings) EXPECT_GE(ping, trafficEnded) << "a ping while our packets flowed";
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(recorder.CountOf(mcsConnectionLost), 0u);
}

// The packet IDs of the QoS 1 PUBLISH packets in iStream (whole packets only).
std::vector<int> QoS1PacketIDs(const std::string& iStream) {
  std::vector<int> ids;
  size_t position = 0;
  while (position + 2 <= iStream.size()) {
    const auto type = static_cast<unsigned char>(iStream[position]);
    size_t remaining = 0, multiplier = 1, header = 1;
    while (position + header < iStream.size()) {
      const auto digit = static_cast<unsigned char>(iStream[position + header++]);
      remaining += (digit & 0x7F) * multiplier;
      multiplier *= 128;
      if ((digit & 0x80) == 0) break;
    }
    if (position + header + remaining > iStream.size()) break;
    const char* body = iStream.data() + position + header;
    if ((type & 0xF6) == 0x32) {
      const size_t topicLength = (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
      ids.push_back((static_cast<unsigned char>(body[2 + topicLength]) << 8) |
                    static_cast<unsigned char>(body[3 + topicLength]));
    }
    position += header + remaining;
  }
  return ids;
}

// What the client counts as pending must end: QoS 1 publications the broker never acknowledged
// on a lost link are sent again on the next one and leave the count once acknowledged there.
TEST(MQTTClientTest, UnacknowledgedPublicationsAreSentAgainAfterAReconnectAndCountedUntilAcknowledged) {
  test::TScriptedTcpPeer peer;
  TRecorder recorder;
  TMQTTClient client(LoopbackSettings(peer.Port()), recorder.StatusHandler(), recorder.MessageHandler());
  client.Connect();
  ASSERT_TRUE(peer.Accept());
  ASSERT_EQ(peer.ReadFor(std::chrono::milliseconds(2000), 1), "\x10");
  peer.Send(test::TScriptedTcpPeer::Bytes("20 02 00 00"));
  ASSERT_TRUE(test::WaitFor([&] { return client.IsConnected(); }));
  for (int i = 0; i < 5; ++i) client.Publish("q/" + std::to_string(i), std::to_string(i * 12.5), 1, false);
  EXPECT_EQ(client.GetLibraryPendingCount(), 5u);
  peer.ReadFor(std::chrono::milliseconds(300));
  peer.Drop();

  ASSERT_TRUE(peer.Accept(std::chrono::seconds(15)));
  ASSERT_EQ(peer.ReadFor(std::chrono::milliseconds(2000), 1), "\x10");
  peer.Send(test::TScriptedTcpPeer::Bytes("20 02 00 00"));
  ASSERT_TRUE(test::WaitFor([&] { return client.IsConnected(); }));
  std::string stream = "\x10";
  std::vector<int> ids;
  ASSERT_TRUE(test::WaitFor([&] {
    stream += peer.ReadFor(std::chrono::milliseconds(100));
    ids = QoS1PacketIDs(stream);
    return ids.size() >= 5;
  })) << test::TScriptedTcpPeer::Hex(stream);
  EXPECT_EQ(client.GetLibraryPendingCount(), 5u);
  for (int id : ids) {
    std::string ack = "\x40\x02";
    ack.push_back(static_cast<char>(id >> 8));
    ack.push_back(static_cast<char>(id & 0xFF));
    peer.Send(ack);
  }
  EXPECT_TRUE(test::WaitFor([&] { return client.GetLibraryPendingCount() == 0; }));
}

// A PUBLISH packet of QoS 0 (iFirst 0x30, or 0x31 with the retain flag) as a broker sends it.
std::string PublishPacket(const std::string& iTopic, const std::string& iPayload, char iFirst = 0x30) {
  std::string packet(1, iFirst);
  size_t remaining = 2 + iTopic.size() + iPayload.size();
  do {
    auto digit = static_cast<char>(remaining % 128);
    remaining /= 128;
    if (remaining > 0) digit = static_cast<char>(digit | 0x80);
    packet.push_back(digit);
  } while (remaining > 0);
  packet.push_back(static_cast<char>(iTopic.size() >> 8));
  packet.push_back(static_cast<char>(iTopic.size() & 0xFF));
  return packet + iTopic + iPayload;
}

double ProcessCPUSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A client that collects its publications reads the broker's QoS 0 publications itself, many
// per read; whatever way the stream is cut, every message arrives whole and in order, the
// packets of other kinds still reach the library (a QoS 1 publication is acknowledged), a
// malformed one is dropped without ending the link, and a packet waiting for its rest does not
// keep the network thread busy.
TEST(MQTTClientTest, PublicationsReadInBulkArriveWholeAndInOrderHoweverTheStreamIsCut) {
  test::TScriptedTcpPeer peer;
  TRecorder recorder;
  TMQTTClientSettings settings = LoopbackSettings(peer.Port());
  settings.WriteOnPublish = true;
  TMQTTClient client(settings, recorder.StatusHandler(), recorder.MessageHandler());
  client.Connect();
  ASSERT_TRUE(peer.Accept());
  ASSERT_EQ(peer.ReadFor(std::chrono::milliseconds(2000), 1), "\x10");
  peer.Send(test::TScriptedTcpPeer::Bytes("20 02 00 00"));
  ASSERT_TRUE(test::WaitFor([&] { return client.IsConnected(); }));
  peer.ReadFor(std::chrono::milliseconds(100));  // the rest of the CONNECT

  std::string large(200000, ' ');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  const std::string qos1 =
      test::TScriptedTcpPeer::Bytes("32 09 00 04") + "in/q" + test::TScriptedTcpPeer::Bytes("00 07") + "7";
  const std::string pingResponse = test::TScriptedTcpPeer::Bytes("D0 00");
  const std::string noTopic = test::TScriptedTcpPeer::Bytes("30 04 00 00") + "no";
  const std::string badTopic = PublishPacket("in/\xFF", "bad");
  const std::string split = PublishPacket("in/c", "0.1");
  const std::string header = PublishPacket("z", "hi");
  const std::string largePacket = PublishPacket("in/large", large);
  struct TPiece {
    std::string Bytes;
    bool Pause;  // the client sees the stream end here for a while
  };
  const std::vector<TPiece> pieces = {
      {PublishPacket("in/a", "12.5") + PublishPacket("in/b", "-6.5", 0x31) + pingResponse + split.substr(0, 1), true},
      {split.substr(1, 1), true},
      {split.substr(2, 3), true},
      {split.substr(5) + qos1, false},
      {largePacket.substr(0, 70000), true},
      {largePacket.substr(70000, 100000), true},
      {largePacket.substr(170000) + noTopic + badTopic + PublishPacket("in/after", "3") + header.substr(0, 1), true},
      {header.substr(1), false},
  };
  for (const auto& piece : pieces) {
    peer.Send(piece.Bytes);
    if (piece.Pause) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  EXPECT_TRUE(peer.Expect(test::TScriptedTcpPeer::Bytes("40 02 00 07")));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"in/a", "12.5"},    {"in/b", "-6.5"},  {"in/c", "0.1"}, {"in/q", "7"},
      {"in/large", large}, {"in/after", "3"}, {"z", "hi"}};
  ASSERT_TRUE(test::WaitFor([&] { return recorder.MessageCount() >= expected.size(); })) << [&] {
    std::lock_guard<std::mutex> lock(recorder.fLock);
    std::string seen;
    for (const auto& message : recorder.fMessages) seen += message.first + " ";
    for (auto status : recorder.fStatuses) seen += std::to_string(status) + " ";
    seen += client.LossReason();
    return seen;
  }();
  {
    std::lock_guard<std::mutex> lock(recorder.fLock);
    ASSERT_EQ(recorder.fMessages.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(recorder.fMessages[i].first, expected[i].first) << i;
      EXPECT_EQ(recorder.fMessages[i].second.size(), expected[i].second.size()) << i;
      EXPECT_TRUE(recorder.fMessages[i].second == expected[i].second) << i;
    }
  }

  // Half a packet, then silence: the client waits for the rest without spinning.
  const std::string waiting = PublishPacket("in/slow", "42");
  peer.Send(waiting.substr(0, 4));
  const double before = ProcessCPUSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(ProcessCPUSeconds() - before, 0.2);
  peer.Send(waiting.substr(4));
  EXPECT_TRUE(test::WaitFor([&] { return recorder.MessageCount() == expected.size() + 1; }));
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(recorder.CountOf(mcsConnectionLost), 0u);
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
  // The broker's own reason code, for the refusal's log line.
  EXPECT_EQ(client.LossReason(), "refused (5: not authorized)");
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
