// A fixed burst through the real engine in this process, for counting instructions under
// valgrind's callgrind (scripts/bench runs it twice with different counts and divides the
// difference by the extra messages, so start-up and teardown cancel).
//   route_count mqtt N   N messages on in/x through an MQTT connection, a scaling rule and back
//                        out on out/a; the broker, publisher and subscriber are other programs
//   route_count ecp N    N logic changes from an ECP client into a virtual core, through a rule
//                        to a second virtual core
// The driver paces itself (a bounded number in flight), so the burst never overruns a queue
// of the broker while the engine runs slowly under the instrumentation.

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Classes/Engine.h"
#include "MosquittoBroker.h"
#include "Protocols/DHDECP/ECPFrame.h"
#include "TestSupport.h"

extern char** environ;

using namespace quintor;
using TClock = std::chrono::steady_clock;

namespace {

constexpr auto kDeadline = std::chrono::minutes(10);

// A child program whose standard input, or standard output, is a pipe to us.
class TChild {
 public:
  TChild(const std::vector<std::string>& iArguments, bool iFeedStdin) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, iFeedStdin ? fds[0] : fds[1], iFeedStdin ? 0 : 1);
    std::vector<char*> argv;
    argv.reserve(iArguments.size() + 1);
    for (const auto& argument : iArguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int error = posix_spawnp(&fPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(iFeedStdin ? fds[0] : fds[1]);
    fFd = iFeedStdin ? fds[1] : fds[0];
    if (error != 0) throw std::runtime_error("cannot start " + iArguments[0]);
  }
  ~TChild() {
    if (fFd >= 0) ::close(fFd);
    ::kill(fPid, SIGTERM);
    ::waitpid(fPid, nullptr, 0);
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  void Write(const std::string& iText) {
    size_t done = 0;
    while (done < iText.size()) {
      ssize_t n = ::write(fFd, iText.data() + done, iText.size() - done);
      if (n <= 0) throw std::runtime_error("child closed its input");
      done += static_cast<size_t>(n);
    }
  }
  // Lines that arrived within iWait, appended to ioLines (a trailing partial line is kept).
  int ReadLines(std::chrono::milliseconds iWait, std::vector<std::string>& ioLines) {
    pollfd p{fFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(iWait.count())) <= 0) return 0;
    char buffer[65536];
    ssize_t n = ::read(fFd, buffer, sizeof(buffer));
    if (n <= 0) return 0;
    fPartial.append(buffer, static_cast<size_t>(n));
    int lines = 0;
    size_t start = 0;
    for (size_t end; (end = fPartial.find('\n', start)) != std::string::npos; start = end + 1, ++lines)
      ioLines.emplace_back(fPartial, start, end - start);
    fPartial.erase(0, start);
    return lines;
  }

 private:
  pid_t fPid = -1;
  int fFd = -1;
  std::string fPartial;
};

void Check(bool iCondition, const char* iWhat) {
  if (!iCondition) throw std::runtime_error(iWhat);
}

std::unique_ptr<TEngine> StartEngine(const std::string& iRoot, const IPersistentObject& iConfig) {
  std::filesystem::create_directories(iRoot + "Log");
  iConfig->Save(iRoot + "config.json");
  auto engine = std::make_unique<TEngine>(iRoot);
  engine->Initialize();
  engine->StartEnabledConnections();
  return engine;
}

IPersistentObject Connection(const IPersistentArray& ioConnections, const std::string& iType, const std::string& iID) {
  auto connection = ioConnections->AddObject();
  connection->SetString("Type", iType).SetString("ID", iID).SetBoolean("Enabled", true);
  connection->CreateObject("MQTT")->SetBoolean("Enabled", false);
  return connection;
}

void AddRule(const IPersistentArray& ioRules, const std::string& iSource, const std::string& iDestination,
             double iScale) {
  auto rule = ioRules->AddObject();
  rule->SetString("Description", iSource).SetString("Source", iSource);
  rule->CreateArray("Destinations")->AddObject()->SetString("Parameter", iDestination);
  if (iScale != 1)
    rule->CreateArray("Conversions")->AddObject()->SetString("Type", "Scale").SetNumber("Factor", iScale);
}

// Values 0.5, 1.5, ... each different from the last, so no change is suppressed as unchanged.
void RunMQTT(const std::string& iRoot, int iCount) {
  test::TMosquittoBroker broker;
  std::string port = std::to_string(broker.Port());
  auto config = NewPersistentObject();
  auto connection = Connection(config->CreateArray("Connections"), "MQTT", "mq");
  connection->SetString("Host", "127.0.0.1").SetNumber("Port", broker.Port());
  connection->CreateArray("SubscribedTopics")->AddString("in/#");
  connection->CreateArray("PublishedTopics")->AddString("out/a");
  AddRule(config->CreateObject("ConverterRules")->CreateArray("Rules"), "mq/in/x", "mq/out/a", 2);

  TChild subscriber({"mosquitto_sub", "-p", port, "-t", "out/a"}, false);
  TChild publisher({"mosquitto_pub", "-p", port, "-t", "in/x", "-l"}, true);
  auto engine = StartEngine(iRoot, config);
  std::vector<std::string> lines;
  auto deadline = TClock::now() + kDeadline;
  // Ready once a probe came through the whole route (the subscriptions of both ends are in place).
  for (int probe = 1; lines.empty(); ++probe) {
    Check(TClock::now() < deadline, "the route did not come up");
    publisher.Write(fmt::format("-{}.25\n", probe));
    subscriber.ReadLines(std::chrono::milliseconds(500), lines);
  }
  // The probes still under way arrive before the first burst message.
  while (subscriber.ReadLines(std::chrono::milliseconds(1000), lines) > 0) {
  }
  lines.clear();
  constexpr int kInFlight = 200;
  constexpr int kBatch = 50;
  int sent = 0;
  while (static_cast<int>(lines.size()) < iCount) {
    Check(TClock::now() < deadline, "the burst did not arrive in time");
    if (sent < iCount && sent - static_cast<int>(lines.size()) < kInFlight) {
      std::string batch;
      for (int end = std::min(iCount, sent + kBatch); sent < end; ++sent) batch += fmt::format("{}.5\n", sent);
      publisher.Write(batch);
    }
    subscriber.ReadLines(std::chrono::milliseconds(sent < iCount ? 1 : 200), lines);
  }
  Check(lines.back() == fmt::format("{}", 2 * (iCount - 1) + 1), "the last message came out wrong");
  engine->Finalize();
}

// Each round sets logics 1..kLogics of the first core to one value, alternating by round.
void RunECP(const std::string& iRoot, int iCount) {
  constexpr int kLogics = 50;
  int port = test::FreeTcpPort();
  auto config = NewPersistentObject();
  auto connections = config->CreateArray("Connections");
  Connection(connections, "VirtualCore", "corea")
      ->SetBoolean("ECPServerEnabled", true)
      .SetNumber("ECPServerPort", port);
  Connection(connections, "VirtualCore", "coreb");
  auto rules = config->CreateObject("ConverterRules")->CreateArray("Rules");
  for (int n = 1; n <= kLogics; ++n)
    AddRule(rules, fmt::format("corea/logic/{}", n), fmt::format("coreb/logic/{}", n), 1);
  auto engine = StartEngine(iRoot, config);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  Check(test::WaitFor([&] { return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0; },
                      std::chrono::seconds(60)),
        "the ECP server did not accept");
  auto drain = [&] {
    char buffer[65536];
    while (::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
    }
  };
  auto arrived = [&](int iLogic, bool iValue) {
    TParameterState state;
    return engine->GetParameterCache().TryGetParameterState("coreb", fmt::format("logic/{}", iLogic), state) &&
           state.ValueKnown && state.CurrentValue.AsBoolean() == iValue;
  };
  auto deadline = TClock::now() + kDeadline;
  for (int sent = 0, round = 0; sent < iCount; ++round) {
    bool value = round % 2 == 0;
    std::string frames;
    for (int n = 1; n <= kLogics && sent < iCount; ++n, ++sent) frames += EncodeECPLogicState(n, value);
    Check(::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frames.size()),
          "the ECP server closed the link");
    int last = (sent - 1) % kLogics + 1;
    while (!arrived(last, value)) {
      Check(TClock::now() < deadline, "the changes did not arrive in time");
      drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ::close(fd);
  engine->Finalize();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "mqtt" && std::string(argv[1]) != "ecp")) {
    fmt::print(stderr, "usage: route_count mqtt|ecp COUNT\n");
    return 2;
  }
  int count = std::stoi(argv[2]);
  test::TTempDir root;
  std::string folder = root.File("");
  try {
    if (std::string(argv[1]) == "mqtt")
      RunMQTT(folder, count);
    else
      RunECP(folder, count);
  } catch (const std::exception& e) {
    fmt::print(stderr, "route_count: {}\n", e.what());
    return 1;
  }
  return 0;
}
