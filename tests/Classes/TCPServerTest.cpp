/*
 * Runs a real server on a loopback port the system picks and talks to it through client sockets.
 * The fixture builds the server with Make, and a test starts it with Start and connects to the
 * port it reports. Server callbacks append what happened to vectors guarded by one mutex, and the
 * tests poll copies of these with WaitFor, since a client's connect can return before the server
 * has handled it. The echo sessions count themselves alive, which shows when the server frees
 * them. The server has to be stopped while the fixture is whole, because its sessions reach back
 * into it.
 */
#include "Classes/TCPServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "DescriptorFiller.h"
#include "TestSupport.h"

namespace quintor {
namespace {

using test::WaitFor;

// What the server told its protocol, and a session that echoes every byte back through the
// client's queue.
class TServerFixture : public ::testing::Test {
 protected:
  class TEchoSession : public TTCPServerSession {
   public:
    explicit TEchoSession(TServerFixture& iOwner) : fOwner(iOwner) { ++fOwner.fLiveSessions; }
    ~TEchoSession() override { --fOwner.fLiveSessions; }
    void Data(TTCPServerClient& iClient, std::string_view iBytes) override { iClient.Send(iBytes); }
    void Idle(TTCPServerClient&) override { ++fOwner.fIdleCalls; }
    void Ended(TTCPServerClient& iClient) override {
      // The place must be free before the protocol says the client left.
      std::string line = iClient.GetAddress() + " " + std::to_string(fOwner.fServer->GetClientCount());
      std::lock_guard lock(fOwner.fLock);
      fOwner.fEnded.push_back(line);
    }

   private:
    TServerFixture& fOwner;
  };

  void TearDown() override {
    // Null when a test is skipped before it calls Make.
    if (fServer) fServer->Stop();  // while the sessions can still reach it
  }

  // May be called again within a test. The old server is stopped first, because its sessions read
  // fServer in Ended and the assignment below replaces that pointer. The new server is not started
  // here, which leaves room to set a thread starter before Start.
  void Make(TTCPServerOptions iOptions = {}) {
    if (fServer) fServer->Stop();
    TTCPServer::TEvents events;
    events.NewSession = [this](TTCPServerClient&) { return std::make_unique<TEchoSession>(*this); };
    events.Connected = [this](TTCPServerClient& iClient) {
      std::lock_guard lock(fLock);
      fConnected.push_back(iClient.GetAddress());
      EXPECT_GT(iClient.GetPeerPort(), 0);
    };
    events.Overflowed = [this](const TTCPServerClient& iClient) {
      std::lock_guard lock(fLock);
      fOverflowed.push_back(iClient.GetAddress());
    };
    events.Refused = [this](const TTCPServerRefusal& iRefusal) {
      std::lock_guard lock(fLock);
      fRefusals.push_back(iRefusal);
    };
    fServer = std::make_unique<TTCPServer>("test", std::move(iOptions), std::move(events));
  }

  void Connect(TTCPSocket& oSocket) {
    oSocket.Connect("127.0.0.1", fServer->GetPort(), 5000, nullptr);
    // Bounds later reads, so that an answer that never comes fails the test instead of hanging it.
    oSocket.SetReadTimeout(10000);
  }

  // Returns a copy, so a test can walk the list while the server goes on adding to it.
  std::vector<TTCPServerRefusal> Refusals() {
    std::lock_guard lock(fLock);
    return fRefusals;
  }
  // Refusals takes fLock itself and the mutex is not recursive, so a caller must not hold it here.
  size_t CountRefusals(TTCPServerRefusal::TKind iKind) {
    auto list = Refusals();
    return static_cast<size_t>(std::count_if(list.begin(), list.end(), [&](auto& r) { return r.Kind == iKind; }));
  }
  size_t ConnectedCount() {
    std::lock_guard lock(fLock);
    return fConnected.size();
  }
  std::vector<std::string> Ended() {
    std::lock_guard lock(fLock);
    return fEnded;
  }
  std::vector<std::string> Overflowed() {
    std::lock_guard lock(fLock);
    return fOverflowed;
  }

  // Guards the four vectors while a server runs; the two counters are atomic and do without it.
  std::mutex fLock;
  std::vector<std::string> fConnected;
  std::vector<std::string> fOverflowed;
  std::vector<std::string> fEnded;
  std::vector<TTCPServerRefusal> fRefusals;
  std::atomic<int> fLiveSessions{0};
  std::atomic<int> fIdleCalls{0};
  std::unique_ptr<TTCPServer> fServer;  // last: stopped before what its events use
};

TEST_F(TServerFixture, EchoesThroughTheQueueAndReapsClientsThatLeave) {
  TTCPServerOptions options;
  options.IdlePollMs = 50;
  Make(options);
  fServer->Start(0, "127.0.0.1");
  TTCPSocket a, b;
  Connect(a);
  Connect(b);
  // The kernel completes a connection before the server accepts it, so the client count is sure
  // only after this wait.
  ASSERT_TRUE(WaitFor([&] { return ConnectedCount() == 2; }));
  EXPECT_EQ(fServer->GetClientCount(), 2u);
  // Pieces of one message come back whole and in order.
  a.Write("12.5;");
  a.Write("-6.5;0.1\n");
  // The session echoes whatever pieces arrive, so the line is right only if the queue keeps their
  // order and loses nothing.
  EXPECT_EQ(a.ReadLn(), "12.5;-6.5;0.1");
  b.Write("second\n");
  EXPECT_EQ(b.ReadLn(), "second");
  EXPECT_TRUE(WaitFor([&] { return fIdleCalls.load() > 0; }));

  a.Close();
  ASSERT_TRUE(WaitFor([&] { return Ended().size() == 1; }));
  // The 1 is b, still connected: a's place was already free when its session was told.
  EXPECT_EQ(Ended()[0], "127.0.0.1 1");
  // The accept loop frees what the client held without a new connection or a Stop.
  EXPECT_TRUE(WaitFor([&] { return fLiveSessions.load() == 1; }));

  fServer->Stop();
  // Checked without waiting: the sessions must be gone by the time Stop returns.
  EXPECT_EQ(fLiveSessions.load(), 0);
  EXPECT_FALSE(fServer->IsActive());
  EXPECT_THROW(b.ReadExact(1), ESocketError);
}

TEST_F(TServerFixture, RefusesClientsBeyondTheCapUntilOneLeaves) {
  TTCPServerOptions options;
  options.MaxClients = 3;
  Make(options);
  fServer->Start(0, "127.0.0.1");
  std::vector<std::unique_ptr<TTCPSocket>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TTCPSocket>());
    Connect(*clients.back());
  }
  ASSERT_TRUE(WaitFor([&] { return ConnectedCount() == 3; }));

  TTCPSocket refused;
  Connect(refused);
  // Connect succeeds even for the refused client, because the kernel finishes the handshake; the
  // refusal shows only in the event and in the link that ends.
  ASSERT_TRUE(WaitFor([&] { return CountRefusals(TTCPServerRefusal::Full) == 1; }));
  auto refusal = Refusals()[0];
  EXPECT_EQ(refusal.Address, "127.0.0.1");
  EXPECT_EQ(refusal.MaxClients, 3u);
  EXPECT_GT(refusal.Port, 0);
  EXPECT_THROW(refused.ReadExact(1), ESocketError);  // its link ends at once
  EXPECT_EQ(fServer->GetClientCount(), 3u);

  // Destroying the socket closes the link, which gives its place back.
  clients.front().reset();
  ASSERT_TRUE(WaitFor([&] { return fServer->GetClientCount() == 2; }));
  TTCPSocket late;
  Connect(late);
  // This counts connections ever reported, not those still open: the first three plus the late
  // one. The refused client is not among them.
  ASSERT_TRUE(WaitFor([&] { return ConnectedCount() == 4; }));
  late.Write("late\n");
  EXPECT_EQ(late.ReadLn(), "late");
  EXPECT_EQ(CountRefusals(TTCPServerRefusal::Full), 1u);
}

// A socket connected to the loopback listener from another local address.
std::unique_ptr<TTCPSocket> ConnectFrom(const char* iSource, int iPort) {
  int descriptor = test::ConnectFrom(iSource, iPort);
  EXPECT_GE(descriptor, 0) << std::strerror(errno);
  auto socket = std::make_unique<TTCPSocket>(descriptor);
  socket->SetReadTimeout(10000);
  return socket;
}

// One address that takes every place it can get leaves the rest to the others.
TEST_F(TServerFixture, OneAddressHoldsAtMostItsShareAndAnotherIsStillServed) {
  TTCPServerOptions options;
  options.MaxClients = 6;
  options.MaxClientsPerAddress = 4;
  Make(options);
  fServer->Start(0, "127.0.0.1");
  std::vector<std::unique_ptr<TTCPSocket>> greedy;
  greedy.reserve(6);
  // Six tries from one address: four are served and two refused, although two of the six places
  // are still free.
  for (int i = 0; i < 6; ++i) greedy.push_back(ConnectFrom("127.0.0.1", fServer->GetPort()));
  ASSERT_TRUE(WaitFor([&] { return CountRefusals(TTCPServerRefusal::Full) == 2; }));
  EXPECT_EQ(ConnectedCount(), 4U);
  for (const auto& refusal : Refusals()) {
    EXPECT_TRUE(refusal.AddressFull);
    // The refusal reports the limit that was hit, 4 for the address, not the 6 of the whole
    // server.
    EXPECT_EQ(refusal.MaxClients, 4U);
  }
  auto other = ConnectFrom("127.0.0.2", fServer->GetPort());
  other->Write("12.5\n");
  EXPECT_EQ(other->ReadLn(), "12.5");
  EXPECT_EQ(fServer->GetClientCount(), 5U);
}

TEST_F(TServerFixture, SilentClientsAreDisconnectedAfterTheIdleTimeoutAndTalkingOnesStay) {
  TTCPServerOptions options;
  // Polling far more often than the timeout of 300 lets the silence be noticed soon after it is
  // reached.
  options.IdlePollMs = 20;
  options.IdleTimeoutMs = 300;
  Make(options);
  fServer->Start(0, "127.0.0.1");
  TTCPSocket silent, talking;
  Connect(silent);
  Connect(talking);
  ASSERT_TRUE(WaitFor([&] { return ConnectedCount() == 2; }));
  auto start = std::chrono::steady_clock::now();
  // The talking client speaks every 100 ms, three times the silent one's whole allowance.
  while (Ended().empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    talking.Write("-6.5\n");
    ASSERT_EQ(talking.ReadLn(), "-6.5");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Nine rounds of 100 ms last at least 900 ms after the silent client has gone, so a timeout of
  // 300 that data did not reset would strike here.
  for (int i = 0; i < 9; ++i) {
    talking.Write("0.1\n");
    ASSERT_EQ(talking.ReadLn(), "0.1");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_THROW(silent.ReadExact(1), ESocketError);
  EXPECT_EQ(Ended().size(), 1U);
  EXPECT_EQ(fServer->GetClientCount(), 1U);
}

TEST_F(TServerFixture, ClientThatDoesNotReadIsCutOffAndOthersGoOn) {
  TTCPServerOptions options;
  // Room for about four of the chunks of 1000 bytes sent below.
  options.MaxQueuedBytes = 4000;
  Make(options);
  fServer->Start(0, "127.0.0.1");
  TTCPSocket sleeper;
  Connect(sleeper);
  ASSERT_TRUE(WaitFor([&] { return ConnectedCount() == 1; }));
  // The kernel's buffers take some megabytes before the queue fills.
  const std::string chunk(1000, 'x');
  // The bound, 100 MB in all, ends the loop even if no overflow is ever reported.
  for (int i = 0; i < 100000 && Overflowed().empty(); ++i) fServer->Broadcast(chunk);
  ASSERT_EQ(Overflowed(), std::vector<std::string>{"127.0.0.1"});
  ASSERT_TRUE(WaitFor([&] { return fServer->GetClientCount() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return Ended().size() == 1; }));
  // Cut off once, not once per later broadcast.
  fServer->Broadcast(chunk);
  EXPECT_EQ(Overflowed().size(), 1u);

  TTCPSocket reader;
  Connect(reader);
  // A broadcast reaches those connected at that moment, so the reader must be counted first.
  ASSERT_TRUE(WaitFor([&] { return fServer->GetClientCount() == 1; }));
  fServer->Broadcast("after\n");
  // The chunks hold no line end, so any of them left over for the new client would show up in
  // front of "after".
  EXPECT_EQ(reader.ReadLn(), "after");
}

// A thread that cannot be created costs only that client, whichever of its two threads fails;
// the one that did start is ended and its session freed.
TEST_F(TServerFixture, ThreadThatCannotBeCreatedCostsOnlyThatClient) {
  struct Case {
    std::string FailingThread;
  };
  // Each pass has its own server. The lists can be cleared without the lock because no server runs
  // at that point: the pass before ended with Stop.
  for (const auto& c : {Case{"TCPWrite"}, Case{"TCPRead"}}) {
    SCOPED_TRACE(c.FailingThread);
    fRefusals.clear();
    fConnected.clear();
    TTCPServerOptions options;
    options.AcceptErrorPauseMs = 50;
    Make(options);
    std::atomic<bool> fail{false};
    fServer->SetThreadStarter([&](TSimpleThread& iThread) {
      // rfind from position 0 tests for a prefix, since the name goes on with the client's
      // address. The exchange runs only for a matching name and disarms the failure, so one thread
      // fails and the third client gets both of its own.
      if (iThread.GetName().rfind(c.FailingThread, 0) == 0 && fail.exchange(false))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
      iThread.Start();
    });
    fServer->Start(0, "127.0.0.1");
    TTCPSocket first, second, third;
    Connect(first);
    ASSERT_TRUE(WaitFor([&] { return ConnectedCount() == 1; }));

    fail = true;
    Connect(second);
    ASSERT_TRUE(WaitFor([&] { return CountRefusals(TTCPServerRefusal::NoThread) == 1; }));
    // std::system_error puts its own text, "thread", before the message of the error code.
    EXPECT_EQ(Refusals()[0].Detail, "thread: Resource temporarily unavailable");
    EXPECT_EQ(Refusals()[0].Address, "127.0.0.1");
    EXPECT_THROW(second.ReadExact(1), ESocketError);
    // Only the first client's session is left: the one made for the second was freed before its
    // link ended.
    EXPECT_EQ(fLiveSessions.load(), 1);

    Connect(third);
    ASSERT_TRUE(WaitFor([&] { return fServer->GetClientCount() == 2; }));
    fServer->Broadcast("both\n");
    EXPECT_EQ(first.ReadLn(), "both");
    EXPECT_EQ(third.ReadLn(), "both");
    // The first and the third; the client whose thread failed was never reported as connected.
    EXPECT_EQ(ConnectedCount(), 2u);
    fServer->Stop();
    EXPECT_EQ(fLiveSessions.load(), 0);
  }
}

using test::TDescriptorFiller;

TEST_F(TServerFixture, AcceptFailingForWantOfDescriptorsPausesAndRecovers) {
  if (test::kSanitizerNeedsDescriptors) GTEST_SKIP() << "the sanitizer runtime needs free descriptors";
  TTCPServerOptions options;
  options.AcceptErrorPauseMs = 150;
  Make(options);
  fServer->Start(0, "127.0.0.1");
  TTCPSocket client;
  {
    // Client and server share this process and so its descriptor limit. The filler uses it up, and
    // what Spare gives back goes to the client's own socket.
    TDescriptorFiller filler;
    ASSERT_TRUE(filler.Full());
    filler.Spare();
    // Queued by the kernel; the server has no descriptor left to take it.
    client.Connect("127.0.0.1", fServer->GetPort(), 5000, nullptr);
    auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return CountRefusals(TTCPServerRefusal::AcceptFailed) >= 4; }));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    // One try per pause at most; a loop that retries at once makes thousands.
    EXPECT_LE(CountRefusals(TTCPServerRefusal::AcceptFailed), static_cast<size_t>(elapsed.count() / 150 + 2));
    EXPECT_EQ(Refusals()[0].Detail, "Too many open files");
    EXPECT_EQ(fServer->GetClientCount(), 0u);
  }
  // The filler has released its descriptors, and the connection still waiting in the kernel is
  // accepted without the client connecting again.
  ASSERT_TRUE(WaitFor([&] { return fServer->GetClientCount() == 1; }));
  client.SetReadTimeout(10000);
  client.Write("served\n");
  EXPECT_EQ(client.ReadLn(), "served");
}

// A request and answer protocol writes on its reader thread: no writer, no queue.
TEST_F(TServerFixture, WithoutAWriterTheSessionAnswersItself) {
  class TDirectSession : public TTCPServerSession {
   public:
    void Data(TTCPServerClient& iClient, std::string_view iBytes) override {
      // Send returns false when there is no queue and must write nothing itself, or the client
      // would read "xdirect".
      std::string answer = iClient.Send(iBytes) ? "queued\n" : "direct\n";
      iClient.GetSocket().Write(answer);
    }
  };
  TTCPServer::TEvents events;
  events.NewSession = [](TTCPServerClient&) { return std::make_unique<TDirectSession>(); };
  std::vector<std::string> threads;
  std::mutex lock;
  TTCPServerOptions options;
  options.WriterThread = false;
  options.ThreadPrefix = "HTTP";
  // Built without Make, so the fixture's lists stay empty; kept in fServer so that TearDown still
  // stops it.
  fServer = std::make_unique<TTCPServer>("test", options, std::move(events));
  fServer->SetThreadStarter([&](TSimpleThread& iThread) {
    {
      std::lock_guard guard(lock);
      threads.push_back(iThread.GetName());
    }
    iThread.Start();
  });
  fServer->Start(0, "127.0.0.1");
  TTCPSocket client;
  Connect(client);
  client.Write("x");
  EXPECT_EQ(client.ReadLn(), "direct");
  std::lock_guard guard(lock);
  // One thread for the client, and no writer. Its name was noted before it started, so it is in
  // the list once the answer has been read.
  EXPECT_EQ(threads, std::vector<std::string>{"HTTPRead 127.0.0.1"});
}

TEST(TCPServerStartTest, PortInUseAndForeignAddressAreRefusedAtStart) {
  TTCPServer::TEvents events;
  events.NewSession = [](TTCPServerClient&) { return std::make_unique<TTCPServerSession>(); };
  // Both servers get the same events, so they are passed as they are and not moved.
  TTCPServer first("first", {}, events), second("second", {}, events);
  first.Start(0, "127.0.0.1");
  EXPECT_THROW(second.Start(first.GetPort(), "127.0.0.1"), ESocketError);
  EXPECT_FALSE(second.IsActive());
  EXPECT_THROW(second.Start(0, "192.0.2.1"), ESocketError);
  EXPECT_TRUE(first.IsActive());
}

}  // namespace
}  // namespace quintor
