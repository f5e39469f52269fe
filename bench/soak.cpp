// Runs the gateway for minutes under steady load on the ECP and MQTT paths while injecting
// faults: the broker is killed and restarted, the ECP client drops and reconnects, one
// WebSocket client never reads, and every second two WebSocket clients join, take a push and
// leave (one by a close frame, one by dropping its socket) while changes are pushed. Beside
// them one misbehaving peer of each kind: a console that sends garbage and floods of changes
// at full speed or accepts and closes at once, another address that holds hundreds of silent
// connections to the REST API, a WebSocket client that breaks the protocol and a client that
// sends broken HTTP requests in a loop. Then checks that the process lived, its memory stayed
// flat, every final value is right, the log stayed small and holds the reconnections and no
// unexpected errors.
//   soak --minutes N

#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include "Classes/MQTTClient.h"
#include "E2E.h"
#include "MosquittoBroker.h"
#include "Protocols/DHDECP/ECPFrame.h"

using namespace quintor;
using namespace quintor::e2e;

namespace {

struct TCheck {
  bool Ok = true;
  void Expect(bool iCondition, const std::string& iText) {
    fmt::print("{} {}\n", iCondition ? "ok  " : "FAIL", iText);
    Ok = Ok && iCondition;
  }
};

std::string ReadLogs(const std::string& iRoot) {
  std::string text;
  for (const auto& file : std::filesystem::directory_iterator(iRoot + "/Log"))
    text += test::ReadFileBytes(file.path().string());
  return text;
}

// Error lines the faults are expected to cause.
bool ExpectedError(const std::string& iLine) {
  static const std::regex kExpected(
      R"(MQTT client connection lost|MQTT client disconnected|MQTT client connection failed|Error setting out/.*MQTT client not connected|Error setting out/.*MQTT publish failed)");
  // The broken console's link ends again and again.
  static const std::regex kConsole(R"re("Message":"(Connection lost|Unable to connect[^"]*)","Origin":"console")re");
  return std::regex_search(iLine, kExpected) || std::regex_search(iLine, kConsole);
}

// The logics the broken console reports; the last round of each flood leaves logic n at
// (n % 2 == 1).
constexpr int kConsoleLogics = 20;

// One misbehaving peer of each kind, each on its own thread, until destroyed.
class TMisbehavingPeers {
 public:
  // Listens first, so the free ports picked for the gateway afterwards cannot be the console's.
  TMisbehavingPeers() { fConsole.Listen(0, "127.0.0.1"); }
  void Start(int iRestPort) {
    fRestPort = iRestPort;
    fThreads.emplace_back([this] { BrokenConsole(); });
    fThreads.emplace_back([this] { SlotHog(); });
    fThreads.emplace_back([this] { BadWebSocketClient(); });
    fThreads.emplace_back([this] { BadHTTPClient(); });
  }
  ~TMisbehavingPeers() {
    fStop = true;
    for (auto& thread : fThreads) thread.join();
  }
  int ConsolePort() const { return fConsole.GetPort(); }
  int64_t GarbageFrames() const { return fGarbageFrames.load(); }
  int64_t Floods() const { return fFloods.load(); }
  int64_t ClosedAtOnce() const { return fClosedAtOnce.load(); }
  int64_t HeldSlots() const { return fHeldSlots.load(); }

 private:
  // Turns of five seconds: garbage and floods of changes on one link (4,096 refused frames and
  // 4,000 changes in one burst, ten bursts a second), then every link accepted and closed at
  // once.
  void BrokenConsole() {
    std::mt19937 random(11);
    std::string frames;
    for (int i = 0; i < 4096; ++i) {
      std::string frame(ECPFrameSize, '\0');
      for (auto& byte : frame) byte = static_cast<char>(random() & 0xFF);
      frame[0] = static_cast<char>(11 + i % 200);  // a length beyond the frame: refused
      frames += frame;
    }
    std::string flood;
    for (int round = 0; round < 200; ++round)
      for (int logic = 1; logic <= kConsoleLogics; ++logic)
        flood += EncodeECPMessage(ECPLogicID, std::string{static_cast<char>(0), static_cast<char>(logic),
                                                          static_cast<char>((logic + round + 1) % 2)});
    for (bool garbage = true; !fStop; garbage = !garbage) {
      auto until = TClock::now() + std::chrono::seconds(5);
      while (!fStop && TClock::now() < until) {
        int descriptor = -1;
        try {
          descriptor = fConsole.Accept(100);
        } catch (const std::exception&) {
        }
        if (descriptor < 0) continue;
        TTCPSocket link(descriptor);
        if (!garbage) {
          ++fClosedAtOnce;
          continue;  // closed at once
        }
        try {
          while (!fStop && TClock::now() < until) {
            link.Write(frames);
            fGarbageFrames += 4096;
            link.Write(flood);
            ++fFloods;
            while (link.WaitReadable(0)) link.ReadAvailable();  // what the gateway asks
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        } catch (const std::exception&) {
        }
      }
    }
  }

  // Another address keeps 300 connections to the REST API open and sends nothing on them;
  // whatever the gateway closes is opened again.
  void SlotHog() {
    std::vector<std::unique_ptr<TTCPSocket>> held;
    while (!fStop) {
      std::erase_if(held, [](const auto& iSocket) {
        try {
          if (iSocket->WaitReadable(0)) iSocket->ReadAvailable();
          return false;
        } catch (const std::exception&) {
          return true;  // closed by the gateway
        }
      });
      while (held.size() < 300) {
        int descriptor = test::ConnectFrom("127.0.0.3", fRestPort);
        if (descriptor < 0) break;
        held.push_back(std::make_unique<TTCPSocket>(descriptor));
      }
      fHeldSlots = static_cast<int64_t>(held.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Upgrades, then sends an unmasked frame, which ends the link; again and again.
  void BadWebSocketClient() {
    while (!fStop) {
      try {
        TTCPSocket socket;
        socket.Connect("127.0.0.1", fRestPort, 5000, [] { return false; });
        socket.Write(
            "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        socket.Write(std::string("\x81\x04-6.5", 6));
        for (auto until = TClock::now() + std::chrono::seconds(2); TClock::now() < until;)
          if (socket.WaitReadable(100)) socket.ReadAvailable();
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Fifty broken requests a second.
  void BadHTTPClient() {
    while (!fStop) {
      try {
        TTCPSocket socket;
        socket.Connect("127.0.0.1", fRestPort, 5000, [] { return false; });
        socket.Write("NOT A REQUEST\r\n\r\n");
        for (auto until = TClock::now() + std::chrono::seconds(2); TClock::now() < until;)
          if (socket.WaitReadable(100)) socket.ReadAvailable();
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  int fRestPort = 0;
  TTCPListener fConsole;
  std::atomic<bool> fStop{false};
  std::atomic<int64_t> fGarbageFrames{0}, fFloods{0}, fClosedAtOnce{0}, fHeldSlots{0};
  std::vector<std::thread> fThreads;
};

// A WebSocket client that joins, waits for its first pushed change and leaves: with a close
// frame (and waits for the server to end the link) or by dropping the socket with the pushes
// it has not read. True when a change reached it.
bool JoinTakeAPushAndLeave(int iPort, bool iCloseFrame) {
  TTCPSocket socket;
  auto deadline = TClock::now() + std::chrono::seconds(5);
  bool pushed = false;
  try {
    socket.Connect("127.0.0.1", iPort, 5000, [] { return false; });
    socket.Write(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string buffer;
    while (!pushed && TClock::now() < deadline) {
      if (!socket.WaitReadable(100)) continue;
      buffer += socket.ReadAvailable();
      size_t end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (buffer.compare(0, 12, "HTTP/1.1 101") != 0) return false;
      // A text frame after the head: 0x81.
      pushed = buffer.find('\x81', end + 4) != std::string::npos;
    }
    if (!iCloseFrame) return pushed;                   // the socket closes with unread pushes: a reset
    socket.Write(std::string("\x88\x80\0\0\0\0", 6));  // close, masked with a zero key
    while (TClock::now() < deadline)
      if (socket.WaitReadable(100)) socket.ReadAvailable();
  } catch (const std::exception&) {
    // The server ended the link (after a close frame, as it should) or the connect failed.
  }
  return pushed;
}

}  // namespace

int Soak(int argc, char** argv) {
  double minutes = 2;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--minutes") minutes = std::stod(argv[i + 1]);
  const auto duration = std::chrono::milliseconds(static_cast<int64_t>(minutes * 60000));
  // Broker restarts about four times per run (at least every two minutes), ECP drops about six.
  const auto brokerInterval = std::min<std::chrono::milliseconds>(duration / 4, std::chrono::minutes(2));
  const auto ecpInterval = std::min<std::chrono::milliseconds>(duration / 6, std::chrono::seconds(40));
  signal(SIGPIPE, SIG_IGN);

  test::TTempDir dir;
  test::TMosquittoBroker broker;
  TMisbehavingPeers peers;
  TGatewayLayout layout = FreePortsLayout(broker.Port(), 200, 200);
  peers.Start(layout.RestPort);
  auto configuration = GatewayConfiguration(layout);
  auto console = configuration->FindArrayOrEmpty("Connections")->AddObject();
  console->SetString("Type", "DHDECP").SetString("ID", "console").SetBoolean("Enabled", true);
  console->SetString("Host", "127.0.0.1").SetNumber("Port", peers.ConsolePort());
  console->CreateObject("MQTT")->SetBoolean("Enabled", false);
  TGateway gateway(dir.File("root"), configuration, layout.RestPort);
  TCheck check;
  if (!gateway.Running()) {
    fmt::print("FAIL the gateway did not start\n");
    return 1;
  }

  std::atomic<int64_t> observed{0};
  TWebSocketObserver observer(layout.RestPort, [&](const std::string&, const std::string&) { ++observed; });
  TWebSocketObserver stuck(layout.RestPort, nullptr, false);
  TMQTTClientSettings settings;
  settings.Host = "127.0.0.1";
  settings.Port = broker.Port();
  settings.ClientID = "soak-driver";
  // The driver offers faster than one link writes; it leaves the backlog to the library
  // rather than have its publications refused.
  settings.MaxPendingPublications = std::numeric_limits<size_t>::max();
  settings.MaxWaitingBytes = std::numeric_limits<size_t>::max();
  TMQTTClient driver(settings, nullptr, nullptr);
  driver.Connect();

  // WebSocket churn beside the load: every second one client leaves by a close frame and one
  // by dropping its socket.
  std::atomic<bool> churnStop{false};
  std::atomic<int> churnJoined{0}, churnPushed{0};
  std::thread churn([&] {
    while (!churnStop) {
      auto next = TClock::now() + std::chrono::seconds(1);
      for (bool closeFrame : {true, false}) {
        ++churnJoined;
        if (JoinTakeAPushAndLeave(layout.RestPort, closeFrame)) ++churnPushed;
      }
      while (!churnStop && TClock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Whatever ends the soak early (a failed connect) stops the churn first, so the failure is
  // reported instead of std::terminate on a joinable thread.
  struct TJoinChurn {
    std::atomic<bool>& Stop;
    std::thread& Thread;
    ~TJoinChurn() {
      Stop = true;
      if (Thread.joinable()) Thread.join();
    }
  } joinChurn{churnStop, churn};

  std::vector<bool> logicValues(layout.Logics + 1, false);
  std::vector<int> topicValues(layout.Topics, -1);
  auto ecp = std::make_unique<TECPClient>(layout.ECPPortA);
  int64_t ecpSent = 0, mqttSent = 0, mqttRefused = 0;
  int brokerRestarts = 0, ecpReconnects = 0;
  size_t warmRss = 0, peakRss = 0;
  bool died = false;

  auto start = TClock::now();
  auto nextBroker = start + brokerInterval, nextEcp = start + ecpInterval;
  // Warm-up ends once every fault has happened once and the gateway recovered from it, so the
  // first use of each reconnect path counts as warm-up and not as growth.
  auto warm = start + std::min<std::chrono::milliseconds>(
                          duration / 3, std::max<std::chrono::milliseconds>(std::chrono::seconds(90),
                                                                            brokerInterval + std::chrono::seconds(30)));
  auto nextSample = start;
  auto nextReport = start + std::chrono::minutes(1);
  std::mt19937 random(7);
  // About 400 changes per second on each path.
  for (int64_t tick = 0; TClock::now() - start < duration; ++tick) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(2500 * tick));
    auto now = TClock::now();
    int logic = static_cast<int>(random() % layout.Logics) + 1;
    try {
      if (!ecp) throw std::runtime_error("not connected");
      ecp->SetLogic(logic, !logicValues[logic]);
      logicValues[logic] = !logicValues[logic];
      ++ecpSent;
    } catch (const std::exception&) {
    }
    int topic = static_cast<int>(random() % layout.Topics);
    try {
      driver.Publish("in/" + std::to_string(topic), std::to_string(tick), 0, false);
      ++mqttSent;
    } catch (const std::exception&) {
      ++mqttRefused;  // the broker is down: this one never left
    }
    if (now >= nextBroker) {
      broker.Stop();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      broker.Start();
      ++brokerRestarts;
      nextBroker = now + brokerInterval;
    }
    if (now >= nextEcp) {
      ecp.reset();
      // A loaded machine may take longer than the client's connect time-out: that costs this
      // change, not the soak; it tries again a second later.
      try {
        ecp = std::make_unique<TECPClient>(layout.ECPPortA);
        ++ecpReconnects;
        nextEcp = now + ecpInterval;
      } catch (const std::exception& e) {
        fmt::print("ECP reconnect failed ({}), trying again\n", e.what());
        nextEcp = now + std::chrono::seconds(1);
      }
    }
    if (now >= nextSample) {
      nextSample = now + std::chrono::seconds(1);
      if (!gateway.Running()) {
        died = true;
        break;
      }
      size_t rss = gateway.ResidentBytes();
      // A line a minute shows whether memory creeps or steps.
      if (now >= nextReport) {
        fmt::print("after {} min: resident {:.1f} MiB\n", (now - start) / std::chrono::minutes(1), rss / 1048576.0);
        nextReport += std::chrono::minutes(1);
        std::fflush(stdout);
      }
      if (now >= warm && warmRss == 0) warmRss = rss;
      if (warmRss) peakRss = std::max(peakRss, rss);
    }
  }
  churnStop = true;
  churn.join();
  fmt::print(
      "sent {} ECP and {} MQTT changes ({} refused while the broker was down), {} broker restarts, "
      "{} ECP reconnects, {} pushes observed, {} WebSocket clients joined and left\n",
      ecpSent, mqttSent, mqttRefused, brokerRestarts, ecpReconnects, observed.load(), churnJoined.load());
  check.Expect(!died && gateway.Running(), "the gateway process never died");
  if (!check.Ok) {
    fmt::print("soak FAILED\n");
    return 1;  // nothing after this would tell more
  }
  // Pushes pause only while the ECP client reconnects; a client that joins then may see none.
  check.Expect(churnJoined >= duration / std::chrono::seconds(1) * 16 / 10 && churnPushed >= churnJoined * 9 / 10,
               fmt::format("{} of {} WebSocket clients that joined and left during pushes took a push first",
                           churnPushed.load(), churnJoined.load()));
  check.Expect(observed.load() >= ecpSent * 99 / 100,
               fmt::format("{} of {} routed changes pushed to the WebSocket observer", observed.load(), ecpSent));
  double growth = warmRss ? (static_cast<double>(peakRss) - warmRss) / warmRss * 100 : 0;
  check.Expect(warmRss > 0 && growth < 10,
               fmt::format("resident memory after warm-up {:.1f} MiB, peak {:.1f} MiB ({:+.1f}%)", warmRss / 1048576.0,
                           peakRss / 1048576.0, growth));

  // Final values: one last change per logic and topic once everything is up again, then every
  // parameter read back through the REST API.
  test::WaitFor([&] { return driver.IsConnected(); }, std::chrono::seconds(20));
  std::this_thread::sleep_for(std::chrono::seconds(6));  // the gateway's own reconnect
  if (!ecp) ecp = std::make_unique<TECPClient>(layout.ECPPortA);
  for (int logic = 1; logic <= layout.Logics; ++logic) {
    logicValues[logic] = !logicValues[logic];
    ecp->SetLogic(logic, logicValues[logic]);
  }
  for (int topic = 0; topic < layout.Topics; ++topic) {
    topicValues[topic] = 1000000 + topic;
    driver.Publish("in/" + std::to_string(topic), std::to_string(topicValues[topic]), 0, false);
  }
  auto wrongValues = [&] {
    int wrong = 0;
    std::string body;
    for (int logic = 1; logic <= layout.Logics; ++logic) {
      std::string expected = logicValues[logic] ? "true" : "false";
      for (const char* core : {"corea", "coreb"})
        if (HttpGet(layout.RestPort, fmt::format("/parameters/{}/logic/{}", core, logic), body) != 200 ||
            body != expected)
          ++wrong;
    }
    for (int topic = 0; topic < layout.Topics; ++topic)
      if (HttpGet(layout.RestPort, fmt::format("/parameters/mqttout/out/{}", topic), body) != 200 ||
          body != std::to_string(2 * topicValues[topic]))
        ++wrong;
    return wrong;
  };
  int wrong = 0;
  test::WaitFor([&] { return (wrong = wrongValues()) == 0; }, std::chrono::seconds(15));
  check.Expect(wrong == 0, fmt::format("final values read back through the REST API ({} wrong of {})", wrong,
                                       2 * layout.Logics + layout.Topics));
  // The console's floods end with logic n at (n % 2 == 1); a lagging receiver may merge the
  // states before, never lose the last.
  int consoleWrong = 0;
  test::WaitFor(
      [&] {
        consoleWrong = 0;
        std::string body;
        for (int logic = 1; logic <= kConsoleLogics; ++logic)
          if (HttpGet(layout.RestPort, fmt::format("/parameters/console/logic/{}", logic), body) != 200 ||
              body != (logic % 2 == 1 ? "true" : "false"))
            ++consoleWrong;
        return consoleWrong == 0;
      },
      std::chrono::seconds(15));
  check.Expect(consoleWrong == 0 && peers.Floods() > 0,
               fmt::format("the broken console's last states after {} floods and {} garbage frames ({} wrong of {})",
                           peers.Floods(), peers.GarbageFrames(), consoleWrong, kConsoleLogics));
  check.Expect(peers.ClosedAtOnce() <= duration / std::chrono::seconds(1),
               fmt::format("{} links to the console that closes at once (at most one a second)", peers.ClosedAtOnce()));

  int stopCode = gateway.Stop();
  check.Expect(stopCode == 0, fmt::format("the gateway ended on SIGTERM with exit code {}", stopCode));
  std::string logs = ReadLogs(gateway.Root());
  auto count = [&](const std::string& iText) {
    size_t n = 0;
    for (size_t pos = logs.find(iText); pos != std::string::npos; pos = logs.find(iText, pos + 1)) ++n;
    return static_cast<int>(n);
  };
  check.Expect(count("MQTT client connection lost") >= brokerRestarts,
               fmt::format("{} \"MQTT client connection lost\" lines for {} broker restarts",
                           count("MQTT client connection lost"), brokerRestarts));
  check.Expect(count("MQTT client connected") >= 2 * (brokerRestarts + 1),
               fmt::format("{} \"MQTT client connected\" lines", count("MQTT client connected")));
  std::vector<std::string> unexpected;
  std::istringstream lines(logs);
  for (std::string line; std::getline(lines, line);)
    if (line.find("\"Level\":\"Error\"") != std::string::npos && !ExpectedError(line)) unexpected.push_back(line);
  for (size_t i = 0; i < std::min<size_t>(unexpected.size(), 5); ++i) fmt::print("  unexpected: {}\n", unexpected[i]);
  check.Expect(unexpected.empty(), fmt::format("{} unexpected error lines in the log", unexpected.size()));
  // Each kind of complaint at most once a second with its count, whatever the peers' rate.
  const int seconds = static_cast<int>(duration / std::chrono::seconds(1)) + 30;
  for (const char* complaint : {"exceeds the frame", "HTTP request from 127.0.0.1", "more than 250 client connections",
                                "an unmasked frame from the client"}) {
    int complaints = count(complaint);
    check.Expect(complaints >= 1 && complaints <= 2 * seconds,
                 fmt::format("{} lines with \"{}\" for {} s", complaints, complaint, seconds - 30));
  }

  fmt::print("soak {}\n", check.Ok ? "passed" : "FAILED");
  return check.Ok ? 0 : 1;
}

int main(int argc, char** argv) {
  // A peer or the gateway failing in a way no check foresaw is a failed soak, not a crash.
  try {
    return Soak(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stdout, "FAIL %s\nsoak FAILED\n", e.what());
  } catch (...) {
    std::fprintf(stdout, "soak FAILED\n");
  }
  return 1;
}
