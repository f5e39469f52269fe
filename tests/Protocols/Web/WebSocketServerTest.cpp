#include "Protocols/Web/SimpleWSServer.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "Classes/Exceptions.h"
#include "Classes/NumberText.h"
#include "WebTestPeers.h"

namespace quintor {
namespace {

using namespace std::chrono_literals;
using test::TRawFrame;
using test::TRawWSClient;
using test::WaitFor;

std::string HeaderValue(const std::string& iHead, const std::string& iName) {
  std::string lower = iHead;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  std::string name = "\r\n" + iName + ":";
  std::transform(name.begin(), name.end(), name.begin(), ::tolower);
  auto pos = lower.find(name);
  if (pos == std::string::npos) return {};
  pos += name.size();
  auto end = iHead.find("\r\n", pos);
  std::string value = iHead.substr(pos, end - pos);
  value.erase(0, value.find_first_not_of(' '));
  return value;
}

// A minimal HTTP front that hands every request to Upgrade, as the REST API's server does, and
// records what the WebSocket server reports. The accepted sockets get a small send buffer so a
// client that does not read fills it quickly.
class WebSocketServerTest : public ::testing::Test {
 protected:
  void StartFront(const TSimpleWSLimits& iLimits = {}) {
    fServer = std::make_unique<TSimpleWSServer>(iLimits);
    fServer->OnNewConnection = [this](TSimpleWSServer&, TSimpleWSConnection&) { ++fOpened; };
    fServer->OnConnectionClosed = [this](TSimpleWSServer&, TSimpleWSConnection& iConnection) {
      std::lock_guard lock(fLock);
      fClosedReasons.push_back(iConnection.GetAbortReason());
    };
    fServer->OnTextReceived = [this](TSimpleWSServer&, TSimpleWSConnection&, const std::string& iText) {
      std::lock_guard lock(fLock);
      fReceived.push_back("text:" + iText);
    };
    fServer->OnBinaryDataReceived = [this](TSimpleWSServer&, TSimpleWSConnection&, const std::string& iData) {
      std::lock_guard lock(fLock);
      fReceived.push_back("binary:" + iData);
    };
    fServer->OnPacketReceived = [this](TSimpleWSServer&, TSimpleWSConnection&, const TSimpleWSPacket&) { ++fPackets; };

    fListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fListen, reinterpret_cast<sockaddr*>(&addr), &len);
    fPort = ntohs(addr.sin_port);
    ASSERT_EQ(::listen(fListen, 64), 0);
    fAcceptThread = std::thread([this] { AcceptLoop(); });
  }

  void TearDown() override {
    fStopping = true;
    if (fAcceptThread.joinable()) fAcceptThread.join();
    if (fListen >= 0) ::close(fListen);
    {
      std::lock_guard lock(fLock);
      for (int fd : fClientHandles) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : fClientThreads) t.join();
    fServer.reset();
  }

  void AcceptLoop() {
    while (!fStopping) {
      pollfd p{fListen, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(fListen, nullptr, nullptr);
      if (fd < 0) continue;
      int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
      std::lock_guard lock(fLock);
      fClientHandles.push_back(fd);
      fClientThreads.emplace_back([this, fd] { ServeClient(fd); });
    }
  }

  void ServeClient(int iHandle) {
    std::string request;
    char chunk[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(iHandle, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      request.append(chunk, static_cast<size_t>(n));
    }
    auto end = request.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = request.substr(0, end + 2);
      TSimpleWSSocket socket(iHandle, request.substr(end + 4));
      TSimpleWSRefusal refusal;
      if (!fServer->Upgrade(HeaderValue(head, "Sec-WebSocket-Version"), HeaderValue(head, "Sec-WebSocket-Key"), socket,
                            refusal)) {
        std::string answer = "HTTP/1.1 " + std::to_string(refusal.Status) + " " + refusal.Reason + "\r\n";
        for (const auto& [name, value] : refusal.Headers) answer.append(name).append(": ").append(value).append("\r\n");
        answer += "Content-Length: " + std::to_string(refusal.Body.size()) + "\r\n\r\n" + refusal.Body;
        ::send(iHandle, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
    // A lingering close: unread input would make the kernel answer with a reset, which can
    // take the last frames with it.
    ::shutdown(iHandle, SHUT_WR);
    pollfd p{iHandle, POLLIN, 0};
    while (::poll(&p, 1, 1000) > 0 && ::recv(iHandle, chunk, sizeof(chunk), 0) > 0) {
    }
    std::lock_guard lock(fLock);
    fClientHandles.erase(std::find(fClientHandles.begin(), fClientHandles.end(), iHandle));
    ::close(iHandle);
  }

  std::unique_ptr<TRawWSClient> Connect(int iReceiveBuffer = 0) {
    auto client = std::make_unique<TRawWSClient>(fPort, iReceiveBuffer);
    std::string head = client->Handshake();
    EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
    return client;
  }
  bool WaitForLinks(size_t iCount) {
    return WaitFor([&] { return fServer->GetConnectionCount() == iCount; });
  }
  std::vector<std::string> Received() {
    std::lock_guard lock(fLock);
    return fReceived;
  }
  std::vector<std::string> ClosedReasons() {
    std::lock_guard lock(fLock);
    return fClosedReasons;
  }

  std::unique_ptr<TSimpleWSServer> fServer;
  int fListen = -1;
  int fPort = 0;
  std::atomic<bool> fStopping{false};
  std::thread fAcceptThread;
  std::mutex fLock;
  std::vector<int> fClientHandles;
  std::vector<std::thread> fClientThreads;
  std::vector<std::string> fReceived;
  std::vector<std::string> fClosedReasons;
  std::atomic<int> fOpened{0};
  std::atomic<int> fPackets{0};
};

TEST(WebSocketFrameTest, AcceptValueAndServerFrameLengthCodes) {
  EXPECT_EQ(TSimpleWSServer::AcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

  struct Case {
    size_t Size;
    uint8_t Code;
    size_t HeaderSize;
  };
  for (const auto& c : {Case{0, 0, 2}, Case{125, 125, 2}, Case{126, 126, 4}, Case{300, 126, 4}, Case{65535, 126, 4},
                        Case{65536, 127, 10}, Case{70000, 127, 10}}) {
    std::string payload(c.Size, 'x');
    std::string frame = TSimpleWSConnection::EncodeFrame(1, payload, false);
    ASSERT_EQ(frame.size(), c.HeaderSize + c.Size) << c.Size;
    EXPECT_EQ(static_cast<uint8_t>(frame[0]), 0x81) << c.Size;
    EXPECT_EQ(static_cast<uint8_t>(frame[1]), c.Code) << c.Size;
    uint64_t length = c.Size <= 125 ? static_cast<uint8_t>(frame[1]) : 0;
    for (size_t i = 2; i < c.HeaderSize; ++i) length = (length << 8) | static_cast<uint8_t>(frame[i]);
    EXPECT_EQ(length, c.Size);
  }
  // A masked frame carries a key and the XORed payload.
  std::string masked = TSimpleWSConnection::EncodeFrame(2, "abcdef", true);
  ASSERT_EQ(masked.size(), 2u + 4 + 6);
  EXPECT_EQ(static_cast<uint8_t>(masked[1]), 0x80 | 6);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(masked[6 + i] ^ masked[2 + i % 4], "abcdef"[i]);
}

TEST_F(WebSocketServerTest, HandshakeAnswers) {
  StartFront();
  struct Case {
    std::string Headers;
    std::string Status;
    std::string VersionHeader;
    std::string Body;
  };
  const Case cases[] = {
      {"Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "426 Upgrade Required", "13", ""},
      {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "426 Upgrade Required", "13", ""},
      {"Sec-WebSocket-Version: 13\r\n", "400 Bad Request", "", "Sec-WebSocket-Key header missing"},
      {"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: \r\n", "400 Bad Request", "",
       "Sec-WebSocket-Key header missing"},
  };
  for (const auto& c : cases) {
    TRawWSClient client(fPort);
    std::string head = client.Handshake(c.Headers);
    EXPECT_EQ(head.rfind("HTTP/1.1 " + c.Status + "\r\n", 0), 0u) << head;
    EXPECT_EQ(HeaderValue(head, "Sec-WebSocket-Version"), c.VersionHeader) << head;
    EXPECT_TRUE(client.WaitForEOF());
  }
  EXPECT_EQ(fOpened, 0);

  TRawWSClient client(fPort);
  std::string head = client.Handshake();
  EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
  EXPECT_EQ(HeaderValue(head, "Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(HeaderValue(head, "Upgrade"), "websocket");
  EXPECT_EQ(HeaderValue(head, "Connection"), "Upgrade");
  EXPECT_TRUE(WaitForLinks(1));
  // Nothing is sent on connect.
  TRawFrame frame;
  EXPECT_FALSE(client.ReadFrame(frame, 200ms));
}

TEST_F(WebSocketServerTest, FramesOfEveryLengthFormAreUnmaskedAcrossChunks) {
  StartFront();
  auto client = Connect();
  std::string big(70000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 8192) % 26);
  std::string medium = big.substr(1, 300);
  client->SendFrame(true, 1, "");  // empty message
  client->SendFrame(true, 1, medium);
  client->SendFrame(true, 1, big);
  client->SendFrame(true, 2, "masked binary");
  ASSERT_TRUE(WaitFor([&] { return Received().size() == 4; }));
  auto received = Received();
  EXPECT_EQ(received[0], "text:");
  EXPECT_EQ(received[1], "text:" + medium);
  EXPECT_EQ(received[2], "text:" + big);
  EXPECT_EQ(received[3], "binary:masked binary");
  EXPECT_EQ(fPackets, 4);
}

TEST_F(WebSocketServerTest, FragmentsWithPingBetweenAreDeliveredOnceWhole) {
  StartFront();
  auto client = Connect();
  client->SendFrame(false, 1, "one ");
  client->SendFrame(false, 0, "two ");
  client->SendFrame(true, 9, "abc");
  client->SendFrame(true, 0, "three");
  TRawFrame frame;
  ASSERT_TRUE(client->ReadFrame(frame));
  EXPECT_EQ(frame.Opcode, 10);
  EXPECT_EQ(frame.Payload, "abc");
  ASSERT_TRUE(WaitFor([&] { return !Received().empty(); }));
  EXPECT_EQ(Received(), (std::vector<std::string>{"text:one two three"}));
  EXPECT_EQ(fPackets, 1);
}

TEST_F(WebSocketServerTest, PongGoesAheadOfQueuedPackets) {
  StartFront();
  auto client = Connect(4096);  // small windows: the writer stays inside the big frame below
  ASSERT_TRUE(WaitForLinks(1));
  std::string big(1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  fServer->Broadcast(TSimpleWSPacket::Text(big));
  // Its first bytes are here: the writer has taken it, and whatever is broadcast from now on
  // waits in the queue until the client reads.
  ASSERT_TRUE(WaitFor([&] {
    int pending = 0;
    return ::ioctl(client->Handle(), FIONREAD, &pending) == 0 && pending > 0;
  }));
  const int count = 100;
  for (int i = 0; i < count; ++i) fServer->Broadcast(TSimpleWSPacket::Text("queued " + std::to_string(i)));
  client->SendFrame(true, 9, "abc");
  // The link reads in order: once the text behind the ping is in, the pong is pending.
  client->SendText("after");
  ASSERT_TRUE(WaitFor([&] { return Received() == std::vector<std::string>{"text:after"}; }));
  std::vector<std::string> order;
  TRawFrame frame;
  while (order.size() < count + 2 && client->ReadFrame(frame))
    order.push_back(frame.Opcode == 10 ? "pong " + frame.Payload : frame.Payload == big ? "big" : frame.Payload);
  std::vector<std::string> expected{"big", "pong abc"};
  for (int i = 0; i < count; ++i) expected.push_back("queued " + std::to_string(i));
  EXPECT_EQ(order, expected);
}

// Links end, by a close frame or by a socket the client just drops, while another thread
// broadcasts without pause: a broadcast that still finds a link in the set must find all it
// touches alive (this crashed the gateway when a page reloaded during pushes).
TEST_F(WebSocketServerTest, BroadcastWhileLinksEndByCloseFrameOrDroppedSocket) {
  StartFront();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> pushed{0};
  std::thread pusher([&] {
    while (!stop) {
      fServer->Broadcast(TSimpleWSPacket::Text("change " + std::to_string(pushed++)));
      std::this_thread::sleep_for(20us);  // paced, so no client falls behind and is cut for it
    }
  });
  const int links = 200;
  for (int i = 0; i < links; ++i) {
    auto client = Connect();
    TRawFrame frame;
    ASSERT_TRUE(client->ReadFrame(frame)) << i;
    ASSERT_EQ(frame.Payload.rfind("change ", 0), 0u) << i;
    if (i % 2 == 0) {
      client->SendFrame(true, 8, "");
      EXPECT_TRUE(client->WaitForEOF()) << i;
    } else {
      client.reset();  // dropped with unread pushes: the server sees a reset
    }
  }
  EXPECT_TRUE(WaitForLinks(0));
  auto staying = Connect();
  ASSERT_TRUE(WaitForLinks(1));
  stop = true;
  pusher.join();
  fServer->Broadcast(TSimpleWSPacket::Text("after"));
  TRawFrame frame;
  while (staying->ReadFrame(frame) && frame.Payload != "after") {
  }
  EXPECT_EQ(frame.Payload, "after");
  auto reasons = ClosedReasons();
  EXPECT_EQ(reasons.size(), static_cast<size_t>(links));
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), ""), links) << "a client was cut by the server";
}

TEST_F(WebSocketServerTest, SingleFrameOverTheQueueBudgetReachesAReadingClient) {
  StartFront({.MaxQueuedBytes = 64 * 1024});
  auto client = Connect();
  ASSERT_TRUE(WaitForLinks(1));
  std::string big(200 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 19);
  fServer->Broadcast(TSimpleWSPacket::Text(big));
  TRawFrame frame;
  ASSERT_TRUE(client->ReadFrame(frame));
  EXPECT_EQ(frame.Payload.size(), big.size());
  EXPECT_TRUE(frame.Payload == big);
  fServer->Broadcast(TSimpleWSPacket::Text("next"));
  ASSERT_TRUE(client->ReadFrame(frame));
  EXPECT_EQ(frame.Payload, "next");
  EXPECT_EQ(fServer->GetConnectionCount(), 1u);
  EXPECT_TRUE(ClosedReasons().empty());
}

TEST_F(WebSocketServerTest, OversizeMessageIsDroppedAndTheLinkGoesOn) {
  StartFront();
  auto client = Connect();
  client->SendFrame(false, 1, std::string(1024 * 1024, 'a'));
  client->SendFrame(true, 0, std::string(1024 * 1024, 'b'));  // 2 MiB in all
  client->SendFrame(true, 1, std::string(1048576, 'c'));      // exactly the limit
  client->SendText("next");
  ASSERT_TRUE(WaitFor([&] { return Received().size() == 2; }));
  auto received = Received();
  EXPECT_EQ(received[0].size(), 5u + 1048576);
  EXPECT_EQ(received[1], "text:next");
  EXPECT_EQ(fServer->GetConnectionCount(), 1u);
}

TEST_F(WebSocketServerTest, ControlFrameSizesAndProtocolViolations) {
  StartFront();
  {
    auto client = Connect();
    client->SendFrame(true, 9, std::string(126, 'q'));
    TRawFrame frame;
    ASSERT_TRUE(client->ReadFrame(frame));
    EXPECT_EQ(frame.Opcode, 10);
    EXPECT_EQ(frame.Payload, std::string(126, 'q'));
  }
  ASSERT_TRUE(WaitForLinks(0));  // so its close is not taken for a case's below
  struct Case {
    std::string Name;
    std::vector<std::string> Frames;
    std::string CloseCode;  // the status code of the close frame, as its two bytes
  };
  std::string reserved = TRawWSClient::EncodeFrame(true, 1, "12.5");
  reserved[0] = static_cast<char>(reserved[0] | 0x40);
  const std::string protocolError = "\x03\xEA", invalidData = "\x03\xEF";  // 1002, 1007
  const Case cases[] = {
      {"control frame of 8193 bytes", {TRawWSClient::EncodeFrame(true, 9, std::string(8193, 'x'))}, protocolError},
      {"fragmented control frame", {TRawWSClient::EncodeFrame(false, 9, "x")}, protocolError},
      {"a new message started inside a fragmented one",
       {TRawWSClient::EncodeFrame(false, 1, "a"), TRawWSClient::EncodeFrame(true, 1, "b")},
       protocolError},
      {"reserved bits set", {reserved}, protocolError},
      {"an unmasked frame from the client", {TRawWSClient::EncodeFrame(true, 1, "-6.5", false)}, protocolError},
      {"a continuation without a message", {TRawWSClient::EncodeFrame(true, 0, "0.1")}, protocolError},
      {"unknown opcode 3", {TRawWSClient::EncodeFrame(true, 3, "x")}, protocolError},
      {"invalid UTF-8 in a text message",
       {TRawWSClient::EncodeFrame(false, 1, "caf\xC3"), TRawWSClient::EncodeFrame(true, 0, "(")},
       invalidData},
  };
  for (const auto& c : cases) {
    auto client = Connect();
    ASSERT_TRUE(WaitForLinks(1));
    for (const auto& f : c.Frames) client->SendBytes(f);
    TRawFrame frame;
    ASSERT_TRUE(client->ReadFrame(frame)) << c.Name;
    EXPECT_EQ(frame.Opcode, 8) << c.Name;
    EXPECT_EQ(frame.Payload, c.CloseCode) << c.Name;
    EXPECT_TRUE(client->WaitForEOF()) << c.Name;
    EXPECT_TRUE(WaitForLinks(0)) << c.Name;
    EXPECT_EQ(ClosedReasons().back(), c.Name);
  }
  EXPECT_TRUE(Received().empty());
}

TEST_F(WebSocketServerTest, CloseIsAnsweredAndBroadcastGoesOnToTheOthers) {
  StartFront();
  auto leaving = Connect();
  auto staying = Connect();
  ASSERT_TRUE(WaitForLinks(2));
  leaving->SendFrame(true, 8, "");
  TRawFrame frame;
  ASSERT_TRUE(leaving->ReadFrame(frame));
  EXPECT_EQ(frame.Opcode, 8);
  EXPECT_EQ(frame.Payload, "");
  EXPECT_TRUE(leaving->WaitForEOF());
  ASSERT_TRUE(WaitForLinks(1));
  EXPECT_EQ(ClosedReasons(), (std::vector<std::string>{""}));

  fServer->Broadcast(TSimpleWSPacket::Text("after"));
  ASSERT_TRUE(staying->ReadFrame(frame));
  EXPECT_EQ(frame.Opcode, 1);
  EXPECT_EQ(frame.Payload, "after");
}

TEST_F(WebSocketServerTest, ClientThatNeverReadsIsDroppedWithoutSlowingTheOthers) {
  StartFront({.MaxQueuedBytes = 1024 * 1024, .MaxQueuedPackets = 500});
  auto stuck = Connect(4096);
  auto reader = Connect();
  ASSERT_TRUE(WaitForLinks(2));
  const int count = 5000;
  std::atomic<int> got{0};
  std::thread readThread([&] {
    TRawFrame frame;
    while (got < count && reader->ReadFrame(frame))
      if (frame.Payload == "change " + std::to_string(got.load())) ++got;
  });
  for (int i = 0; i < count; ++i) {
    fServer->Broadcast(TSimpleWSPacket::Text("change " + std::to_string(i)));
    // Paced to the reader, so only the stuck client's queue can overflow.
    while (i - got > 200) std::this_thread::yield();
  }
  readThread.join();
  EXPECT_EQ(got, count);
  EXPECT_TRUE(WaitForLinks(1));
  EXPECT_EQ(ClosedReasons(), (std::vector<std::string>{"the client does not read what is sent to it"}));
}

// One writer thread serves both links: a client that takes nothing must not hold it up, and is
// dropped only once its socket took no byte for the write time-out.
TEST_F(WebSocketServerTest, StalledClientKeepsNoWriterAndIsDroppedAfterTheWriteTimeout) {
  StartFront({.WriteTimeoutMs = 4000, .WriterThreads = 1});
  auto stuck = Connect(4096);
  auto reader = Connect();
  ASSERT_TRUE(WaitForLinks(2));
  const int count = 1000;
  const std::string filler(1000, 'x');
  std::atomic<int> got{0};
  std::thread readThread([&] {
    TRawFrame frame;
    while (got < count && reader->ReadFrame(frame))
      if (frame.Payload == "change " + std::to_string(got.load()) + filler) ++got;
  });
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    fServer->Broadcast(TSimpleWSPacket::Text("change " + std::to_string(i) + filler));
    while (i - got > 100) std::this_thread::yield();
  }
  readThread.join();
  EXPECT_EQ(got, count);
  // About 1 MB: more than the stuck client's buffers hold, less than its queue's bound. All of
  // it reached the reader while the stuck link still waited for its time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(fServer->GetConnectionCount(), 2u);
  EXPECT_TRUE(WaitForLinks(1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(ClosedReasons(), (std::vector<std::string>{"the client accepts no data"}));
  fServer->Broadcast(TSimpleWSPacket::Text("after"));
  TRawFrame frame;
  ASSERT_TRUE(reader->ReadFrame(frame));
  EXPECT_EQ(frame.Payload, "after");
}

// States pushed faster than clients read: each client ends with every key's last state, never
// an older one after a newer; one that does not read at all costs a frame per key, not one per
// change, and is not dropped for it.
TEST_F(WebSocketServerTest, StatesForSlowClientsAreMergedPerKeyAndEveryReaderEndsCurrent) {
  StartFront({.MaxQueuedPackets = 500, .CoalesceAfterPackets = 64});
  constexpr int kKeys = 25;
  constexpr int kRounds = 800;
  constexpr int kReaders = 6;
  auto stuck = Connect(4096);
  std::vector<std::unique_ptr<TRawWSClient>> readers;
  readers.reserve(kReaders);
  for (int i = 0; i < kReaders; ++i) readers.push_back(Connect());
  ASSERT_TRUE(WaitForLinks(kReaders + 1));
  // Value i of key k reads "k=<i * 0.5 - 6.5>": a reader checks the order by i.
  auto text = [](int iKey, int iRound) { return Format("%d=%s", iKey, FloatToText(iRound * 0.5 - 6.5)); };
  std::vector<std::thread> threads;
  threads.reserve(kReaders);
  std::vector<std::vector<int>> last(kReaders, std::vector<int>(kKeys, -1));
  std::atomic<int> wentBack{0};
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      TRawFrame frame;
      int done = 0;
      while (done < kKeys && readers[r]->ReadFrame(frame)) {
        int key = std::stoi(frame.Payload);
        int round =
            static_cast<int>(std::lround((std::stod(frame.Payload.substr(frame.Payload.find('=') + 1)) + 6.5) / 0.5));
        if (round <= last[r][key]) ++wentBack;
        last[r][key] = round;
        if (round == kRounds - 1) ++done;
        // The first readers are slow: they fall behind and get merged states.
        if (r < 2) std::this_thread::sleep_for(20us);
      }
    });
  }
  size_t largest = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int key = 0; key < kKeys; ++key)
      fServer->BroadcastState("key " + std::to_string(key), TSimpleWSPacket::Text(text(key, round)));
    largest = std::max(largest, fServer->GetLargestQueue());
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wentBack.load(), 0);
  for (int r = 0; r < kReaders; ++r)
    for (int key = 0; key < kKeys; ++key) EXPECT_EQ(last[r][key], kRounds - 1) << "reader " << r << " key " << key;
  // Up to the point where merging starts, then one frame per key.
  EXPECT_LE(largest, 64U + kKeys);
  EXPECT_EQ(fServer->GetConnectionCount(), size_t{kReaders} + 1);
  EXPECT_TRUE(ClosedReasons().empty());
}

TEST_F(WebSocketServerTest, SilentClientIsPingedThenClosed) {
  StartFront({.IdleTimeoutMs = 600});
  auto client = Connect();
  TRawFrame frame;
  ASSERT_TRUE(client->ReadFrame(frame));
  EXPECT_EQ(frame.Opcode, 9);
  client->SendFrame(true, 10, frame.Payload);  // an answer keeps the link alive
  ASSERT_TRUE(client->ReadFrame(frame));
  EXPECT_EQ(frame.Opcode, 9);
  ASSERT_TRUE(client->ReadFrame(frame));  // no answer this time
  EXPECT_EQ(frame.Opcode, 8);
  EXPECT_TRUE(client->WaitForEOF());
  ASSERT_TRUE(WaitForLinks(0));
  EXPECT_EQ(ClosedReasons().at(0).rfind("nothing received for", 0), 0u);
}

TEST_F(WebSocketServerTest, DisconnectAllEndsEveryLink) {
  StartFront();
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(WaitForLinks(2));
  fServer->DisconnectAll();
  EXPECT_TRUE(a->WaitForEOF());
  EXPECT_TRUE(b->WaitForEOF());
  EXPECT_TRUE(WaitForLinks(0));
  EXPECT_EQ(fOpened, 2);
}

TEST_F(WebSocketServerTest, NodeWsClientExchangesMessagesAndClosesCleanly) {
  StartFront();
  test::TNodePeer peer("ws-client.js", {"ws://127.0.0.1:" + std::to_string(fPort) + "/ws"});
  ASSERT_TRUE(peer.WaitForLine("open"));
  ASSERT_TRUE(WaitForLinks(1));
  fServer->Broadcast(TSimpleWSPacket::Text("{\"p\":\"a/b\",\"v\":\"1\"}"));
  fServer->Broadcast(TSimpleWSPacket::Text(std::string(70000, 'z')));
  EXPECT_TRUE(peer.WaitForLine("message {\"p\":\"a/b\",\"v\":\"1\"}"));
  EXPECT_TRUE(peer.WaitForLine("message " + std::string(70000, 'z')));
  peer.WriteLine("send hello");
  peer.WriteLine("binary bytes");
  peer.WriteLine("ping xyz");
  EXPECT_TRUE(peer.WaitForLine("pong xyz"));
  ASSERT_TRUE(WaitFor([&] { return Received().size() == 2; }));
  EXPECT_EQ(Received(), (std::vector<std::string>{"text:hello", "binary:bytes"}));
  peer.WriteLine("close");
  EXPECT_TRUE(peer.WaitForLine("close 1005"));  // our close frame carries no status code
  EXPECT_TRUE(WaitForLinks(0));
}

}  // namespace
}  // namespace quintor
