#include "Classes/SimpleTCPClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "BusRecorder.h"
#include "Classes/ParameterCache.h"
#include "Classes/TCPConnection.h"
#include "ScriptedTcpPeer.h"

namespace quintor {
namespace {

using test::TScriptedTcpPeer;
using test::WaitFor;

class TTestTCPConfigData : public TConnectionConfigDataClass<TTestTCPConfigData, TBaseTCPConnectionConfigData> {
 public:
  TTestTCPConfigData() { Port = GetDefaultPort(); }
  static const TConnectionClassAttributes& Attributes() {
    static const TConnectionClassAttributes s{.Parent = &TBaseTCPConnectionConfigData::Attributes(), .ID = "TestTCP"};
    return s;
  }
  int GetDefaultPort() const override { return 4711; }
};

// Reads lines; a connect handler can be made to fail.
class TLineConnection : public TBaseAsyncTCPConnection {
 public:
  using TBaseAsyncTCPConnection::TBaseAsyncTCPConnection;
  ~TLineConnection() override { StopTCPClient(); }
  std::atomic<bool> fFailOnConnect{false};
  std::string fGreeting;                 // sent as the link's start-up line when set
  std::function<void()> fDuringStartUp;  // runs after the greeting, before "more\n" (when set)
  std::vector<std::string> Lines() {
    std::lock_guard lock(fLock);
    return fLines;
  }
  void Write(const std::string& iData) { fAsyncTCPClient->Write(iData); }

 protected:
  void ClientNewConnection(TBaseSimpleTCPClient&) override {
    if (!fGreeting.empty()) Write(fGreeting);
    if (fDuringStartUp) {
      fDuringStartUp();
      Write("more\n");
    }
    if (fFailOnConnect) throw Exception("device said no");
  }
  void ClientReceive(TSimpleAsyncTCPClient& iSender) override {
    std::string line = iSender.IOHandler().ReadLn();
    std::lock_guard lock(fLock);
    fLines.push_back(line);
  }

 private:
  std::mutex fLock;
  std::vector<std::string> fLines;
};

class TChunkConnection : public TBaseBufferedAsyncTCPConnection {
 public:
  using TBaseBufferedAsyncTCPConnection::TBaseBufferedAsyncTCPConnection;
  ~TChunkConnection() override { StopTCPClient(); }
  std::vector<std::string> Chunks() {
    std::lock_guard lock(fLock);
    return fChunks;
  }
  std::vector<std::string> Strings() {
    std::lock_guard lock(fLock);
    return fStrings;
  }

 protected:
  void ClientReceive(TSimpleBufferedAsyncTCPClient&, const std::vector<uint8_t>& iData) override {
    std::lock_guard lock(fLock);
    fChunks.emplace_back(iData.begin(), iData.end());
  }
  void ClientDataString(TSimpleBufferedAsyncTCPClient&, const std::string& iData) override {
    std::lock_guard lock(fLock);
    fStrings.push_back(iData);
  }

 private:
  std::mutex fLock;
  std::vector<std::string> fChunks, fStrings;
};

class TSyncConnection : public TBaseSyncTCPConnection {
 public:
  using TBaseSyncTCPConnection::TBaseSyncTCPConnection;
  TSimpleSyncTCPClient& Client() { return *fSyncTCPClient; }
};

class SimpleTCPClientTest : public ::testing::Test {
 protected:
  SimpleTCPClientTest() : fCache(fBus), fRecorder(fBus) {
    fContext.MessageBus = &fBus;
    fContext.ParameterCache = &fCache;
    fConfig.InitNew();
    fConfig.ID = "dev";
    fConfig.MQTTEnabled = false;
    fConfig.Host = "127.0.0.1";
  }

  template <typename T>
  std::unique_ptr<T, TConnectionDeleter> Make(int iPort) {
    fConfig.Port = iPort;
    return std::unique_ptr<T, TConnectionDeleter>(new T(fContext, fConfig));
  }
  template <typename T>
  std::unique_ptr<T, TConnectionDeleter> Start(int iPort) {
    auto connection = Make<T>(iPort);
    connection->Start();
    return connection;
  }

  // The connection's log texts from the first one starting with iFrom on.
  std::vector<std::string> LogsFrom(const std::string& iFrom) {
    std::vector<std::string> texts;
    for (const auto& log : fRecorder.Logs())
      if (!texts.empty() || log.Text.rfind(iFrom, 0) == 0) texts.push_back(log.Text);
    return texts;
  }
  bool LastSubStateIs(TConnectionSubState iState) {
    auto states = fRecorder.SubStates();
    return !states.empty() && states.back().State == iState;
  }

  TSimpleMQBus fBus;
  TParameterCache fCache;
  test::TBusRecorder fRecorder;
  TConnectionContext fContext;
  TTestTCPConfigData fConfig;
};

TEST_F(SimpleTCPClientTest, UnreachableHostLogsEachAttemptAndStaysNotConnected) {
  int port = test::FreeTcpPort();
  auto connection = Start<TLineConnection>(port);
  ASSERT_TRUE(fRecorder.WaitForLog("Unable to connect: Connection refused"));
  auto logs = LogsFrom("Connecting to");
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[0], Format("Connecting to 127.0.0.1:%d", port));
  EXPECT_EQ(logs[1], "Unable to connect: Connection refused");
  EXPECT_EQ(fRecorder.Logs()[1].Level, llError);
  EXPECT_EQ(connection->GetTCPClient().GetState(), TTCPConnectionState::csError);
  EXPECT_EQ(connection->GetSubState(), cssNotConnected);
  for (const auto& s : fRecorder.SubStates()) EXPECT_EQ(s.State, cssNotConnected);
}

TEST_F(SimpleTCPClientTest, LostLinkIsRetriedAndConnectFailureKeepsLinkUp) {
  TScriptedTcpPeer peer;
  auto connection = Make<TLineConnection>(peer.Port());
  connection->fFailOnConnect = true;
  connection->Start();
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(WaitFor([&] { return LastSubStateIs(cssConnected); }));
  ASSERT_TRUE(fRecorder.WaitForLog("DoAfterConnect: device said no"));
  peer.Send("first\r\n");
  ASSERT_TRUE(WaitFor([&] { return connection->Lines().size() == 1; }));
  EXPECT_EQ(connection->Lines()[0], "first");

  connection->fFailOnConnect = false;
  peer.Drop();
  ASSERT_TRUE(peer.Accept());
  std::string established = Format("Connection to 127.0.0.1:%d established", peer.Port());
  ASSERT_TRUE(WaitFor([&] { return fRecorder.CountLog(established) == 2 && fRecorder.SubStates().size() == 3; }));
  auto logs = LogsFrom("Connection lost");
  ASSERT_GE(logs.size(), 3u);
  EXPECT_EQ(logs[1], Format("Connecting to 127.0.0.1:%d", peer.Port()));
  EXPECT_EQ(logs[2], Format("Connection to 127.0.0.1:%d established", peer.Port()));
  EXPECT_EQ(peer.AcceptedCount(), 2);
  std::vector<TConnectionSubState> states;
  for (const auto& s : fRecorder.SubStates()) states.push_back(s.State);
  EXPECT_EQ(states, (std::vector<TConnectionSubState>{cssConnected, cssNotConnected, cssConnected}));

  // The state says connected a moment before the link's start-up has run; writes from other
  // threads are taken from its end on.
  ASSERT_TRUE(WaitFor([&] {
    try {
      connection->Write("bye\n");
      return true;
    } catch (const ENotConnected&) {
      return false;
    }
  }));
  ASSERT_TRUE(peer.Expect("bye\n"));
  connection->GetTCPClient().SetActive(false);
  EXPECT_EQ(connection->GetTCPClient().GetState(), TTCPConnectionState::csDisabled);
  EXPECT_TRUE(fRecorder.WaitForLog("Connection closed"));
  EXPECT_EQ(peer.ReadFor(std::chrono::milliseconds(2000)), "");  // end of the link, nothing more
}

// A device that accepts and closes at once: each further attempt waits longer (1 s, then 2 s),
// instead of thousands of reconnects and log lines a second.
TEST_F(SimpleTCPClientTest, LinksThatDieAtOnceAreRetriedAfterGrowingPauses) {
  TScriptedTcpPeer peer;
  auto connection = Start<TLineConnection>(peer.Port());
  std::vector<std::chrono::steady_clock::time_point> accepted;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(peer.Accept());
    accepted.push_back(std::chrono::steady_clock::now());
    peer.Drop();
  }
  EXPECT_GE(accepted[1] - accepted[0], std::chrono::milliseconds(900));
  EXPECT_GE(accepted[2] - accepted[1], std::chrono::milliseconds(1900));
}

TEST_F(SimpleTCPClientTest, WritesWithoutALinkFailAtOnceAndNeverGoOutLater) {
  int port = test::FreeTcpPort();
  auto connection = Make<TLineConnection>(port);
  connection->fGreeting = "hello\n";
  auto refused = [&](const std::string& iData) {
    try {
      connection->Write(iData);
    } catch (const ENotConnected& e) {
      return std::string(e.what()) == "Not connected";
    }
    return false;
  };
  EXPECT_TRUE(refused("before start\n"));
  connection->Start();
  ASSERT_TRUE(fRecorder.WaitForLog("Unable to connect: Connection refused"));
  EXPECT_TRUE(refused("while unreachable\n"));

  // A writer on another thread all the while the link comes up: whatever it got in is sent
  // after the start-up line, never before it.
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::thread writer([&] {
    while (!stop) try {
        connection->Write("set\n");
        ++accepted;
      } catch (const ENotConnected&) {
        std::this_thread::yield();
      }
  });
  TScriptedTcpPeer peer(port);
  ASSERT_TRUE(peer.Accept(std::chrono::seconds(15)));
  EXPECT_TRUE(peer.Expect("hello\n"));
  ASSERT_TRUE(WaitFor([&] { return accepted > 0; }));
  stop = true;
  writer.join();
  EXPECT_TRUE(peer.Expect("set\n"));

  // The next link starts with its own start-up line only.
  peer.Drop();
  ASSERT_TRUE(peer.Accept());
  EXPECT_TRUE(peer.Expect("hello\n"));
  EXPECT_EQ(peer.ReadFor(std::chrono::milliseconds(300)), "");
}

// A set request that comes while the link's start-up lines are being written (the device's
// login, its status requests) goes out after all of them.
TEST_F(SimpleTCPClientTest, AWriteDuringTheStartUpGoesOutAfterItsLines) {
  TScriptedTcpPeer peer;
  auto connection = Make<TLineConnection>(peer.Port());
  connection->fGreeting = "hello\n";
  std::promise<void> written;
  auto wrote = written.get_future();
  std::thread writer;
  connection->fDuringStartUp = [&] {
    writer = std::thread([&] {
      try {
        connection->Write("set\n");
      } catch (const ENotConnected&) {
        ADD_FAILURE() << "refused";
      }
      written.set_value();
    });
    // The write is taken at once, and held: it does not wait for the start-up to end.
    EXPECT_EQ(wrote.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  };
  connection->Start();
  ASSERT_TRUE(peer.Accept());
  EXPECT_TRUE(peer.Expect("hello\nmore\nset\n"));
  if (writer.joinable()) writer.join();
}

// A connection of the active gateway of a pair sends only while its lease lasts; one that runs
// on both gateways, or on a gateway alone, is never held back.
TEST_F(SimpleTCPClientTest, FencedConnectionSendsOnlyWhileTheLeaseLasts) {
  struct Case {
    const char* Name;
    bool Fenced;
    int64_t DeadlineFromNowMs;
    bool Sent;
  };
  for (const auto& c : {Case{"fenced, lease running", true, 60000, true}, Case{"fenced, lease over", true, -1, false},
                        Case{"runs on both, lease over", false, -1, true}}) {
    SCOPED_TRACE(c.Name);
    fContext.DeviceWriteFence = c.Fenced;
    SetDeviceWriteDeadline(FenceClockNow() + c.DeadlineFromNowMs * 1000000);
    TScriptedTcpPeer peer;
    auto connection = Start<TLineConnection>(peer.Port());
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(WaitFor([&] { return connection->GetTCPClient().GetState() == TTCPConnectionState::csConnected; }));
    connection->Write("set 12.5\n");
    if (c.Sent)
      EXPECT_TRUE(peer.Expect("set 12.5\n"));
    else
      EXPECT_EQ(peer.ReadFor(std::chrono::milliseconds(500)), "");

    TScriptedTcpPeer syncPeer;
    auto sync = Start<TSyncConnection>(syncPeer.Port());
    ASSERT_TRUE(syncPeer.Accept());
    ASSERT_TRUE(WaitFor([&] { return sync->Client().GetState() == TTCPConnectionState::csConnected; }));
    bool locked = false;
    try {
      sync->Client().LockConnection();
      sync->Client().UnlockConnection();
      locked = true;
    } catch (const ENotConnected&) {
    }
    EXPECT_EQ(locked, c.Sent);
  }
  SetDeviceWriteDeadline(DeviceWritesAlways);
  fContext.DeviceWriteFence = false;
}

TEST_F(SimpleTCPClientTest, BufferedConnectionGetsChunksAsTheyArrive) {
  TScriptedTcpPeer peer;
  auto connection = Start<TChunkConnection>(peer.Port());
  ASSERT_TRUE(peer.Accept());
  peer.Send("hello ");
  ASSERT_TRUE(WaitFor([&] { return connection->Chunks().size() == 1; }));
  peer.Send(std::string("wor\0ld\n", 7));
  ASSERT_TRUE(WaitFor([&] { return connection->Strings().size() == 2; }));
  std::vector<std::string> expected{"hello ", std::string("wor\0ld\n", 7)};
  EXPECT_EQ(connection->Chunks(), expected);
  EXPECT_EQ(connection->Strings(), expected);
}

TEST_F(SimpleTCPClientTest, SyncClientLocksOnlyALiveLink) {
  int port = test::FreeTcpPort();
  auto connection = Start<TSyncConnection>(port);
  auto& client = connection->Client();
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Run on another thread: a lock left taken would hang the second call, not the test.
    auto result = std::async(std::launch::async, [&] {
      try {
        client.LockConnection();
        client.UnlockConnection();
        return std::string("locked");
      } catch (const ENotConnected& e) {
        return std::string(e.what());
      }
    });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), "Not connected");
  }

  TScriptedTcpPeer peer(port);
  ASSERT_TRUE(peer.Accept(std::chrono::seconds(15)));
  ASSERT_TRUE(WaitFor([&] { return client.GetState() == TTCPConnectionState::csConnected; }));
  auto& io = client.LockConnection();
  io.Write("PING\r\n");
  EXPECT_TRUE(peer.Expect("PING\r\n"));
  peer.Send("PONG\r\n");
  EXPECT_EQ(io.ReadLn(), "PONG");
  client.UnlockConnection();
}

TEST_F(SimpleTCPClientTest, ReadsKeepPartialMessagesAcrossTimeouts) {
  TScriptedTcpPeer peer;
  TSimpleAsyncTCPClient client;
  std::mutex lock;
  std::vector<std::string> frames;
  std::atomic<int> timeouts{0};
  client.fOnReceive = [&](TSimpleAsyncTCPClient& iSender) {
    try {
      std::string frame = iSender.IOHandler().ReadExact(4);
      std::lock_guard guard(lock);
      frames.push_back(frame);
    } catch (const EReadTimeout&) {
      ++timeouts;
      throw;
    }
  };
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.SetReadTimeout(100);
  client.SetActive(true);
  ASSERT_TRUE(peer.Accept());
  peer.Send("ab");
  ASSERT_TRUE(WaitFor([&] { return timeouts.load() >= 2; }));
  peer.Send("cdef");
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard guard(lock);
    return !frames.empty();
  }));
  std::lock_guard guard(lock);
  EXPECT_EQ(frames, std::vector<std::string>{"abcd"});
}

TEST(TCPSocketTest, LineLengthIsBoundedAndHostNamesResolveForBothFamilies) {
  TScriptedTcpPeer peer;
  TTCPSocket socket;
  socket.Connect("localhost", peer.Port(), 5000, nullptr);
  ASSERT_TRUE(peer.Accept());
  peer.Send(std::string(100, 'x') + "\n");
  EXPECT_THROW(socket.ReadLn(50), ESocketError);

  TTCPListener listener;
  try {
    listener.Listen(0, "::1");
  } catch (const ESocketError&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  TTCPSocket six;
  six.Connect("::1", listener.GetPort(), 5000, nullptr);
  int accepted = listener.Accept(5000);
  ASSERT_GE(accepted, 0);
  TTCPSocket server(accepted);
  six.Write("six");
  EXPECT_EQ(server.ReadExact(3), "six");
  EXPECT_EQ(server.GetPeerAddress(), "::1");
}

TEST_F(SimpleTCPClientTest, PortsOutsideTheRangeAreRefusedAtCreation) {
  struct Case {
    std::string Config;
    std::string Error;  // empty: created
    int Port;
  };
  const Case cases[] = {
      {R"({"Host":"desk"})", "", 4711},
      {R"({"Host":"desk","Port":1})", "", 1},
      {R"({"Host":"desk","Port":65535})", "", 65535},
      {R"({"Host":"desk","Port":0})", "Invalid port: 0", 0},
      {R"({"Host":"desk","Port":-2008})", "Invalid port: -2008", -2008},
      {R"({"Host":"desk","Port":65536})", "Invalid port: 65536", 65536},
      // 2^32 + 2008: a cast would have made it 2008.
      {R"({"Host":"desk","Port":4294969304})", "Invalid port: -1", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Config);
    TTestTCPConfigData config;
    config.SetConfig(ParsePersistentJSON(c.Config)->AsObject());
    config.MQTTEnabled = false;
    EXPECT_EQ(config.Port, c.Port);
    std::string error;
    try {
      std::unique_ptr<TLineConnection, TConnectionDeleter> connection(new TLineConnection(fContext, config));
      EXPECT_EQ(connection->GetTCPClient().GetPort(), c.Port);
    } catch (const EConnectionError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.Error);
  }
}

TEST_F(SimpleTCPClientTest, EmptyHostIsAnErrorAndNoConnectionToThisMachine) {
  // Listening here, where an empty host name would lead.
  TScriptedTcpPeer peer;
  fConfig.Host = "";
  auto connection = Start<TLineConnection>(peer.Port());
  ASSERT_TRUE(fRecorder.Flush());
  auto logs = fRecorder.Logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0].Text, "No host configured");
  EXPECT_EQ(logs[0].Level, llError);
  EXPECT_TRUE(LogsFrom("Connecting to").empty());
  EXPECT_FALSE(connection->GetTCPClient().GetActive());
  EXPECT_EQ(connection->GetSubState(), cssNotConnected);

  // The client on its own tries and says why it cannot.
  TSimpleBufferedAsyncTCPClient client;
  std::mutex lock;
  std::vector<std::string> lines;
  client.fOnLog = [&](TBaseSimpleTCPClient&, TTCPLogLevel, const std::string& iText) {
    std::lock_guard guard(lock);
    lines.push_back(iText);
  };
  client.SetPort(peer.Port());
  client.SetActive(true);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard guard(lock);
    return lines.size() >= 2;
  }));
  client.SetActive(false);
  std::lock_guard guard(lock);
  EXPECT_EQ(lines[1], "Unable to connect: No host configured");
}

TEST(TCPConnectionConfigTest, HostAndPortWithTheTypeDefault) {
  TTestTCPConfigData config;
  EXPECT_EQ(config.Port, 4711);
  config.SetConfig(ParsePersistentJSON(R"({"ID":"x","Host":"desk"})")->AsObject());
  EXPECT_EQ(config.Host, "desk");
  EXPECT_EQ(config.Port, 4711);
  config.Port = 2008;
  auto saved = config.GetConfig();
  EXPECT_EQ(saved->FindString("Host", ""), "desk");
  EXPECT_EQ(saved->FindInteger("Port", 0), 2008);
}

}  // namespace
}  // namespace quintor
