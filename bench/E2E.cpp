#include "E2E.h"

#include <signal.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "Protocols/DHDECP/ECPFrame.h"

namespace quintor::e2e {

namespace {

IPersistentObject Connection(const std::string& iType, const std::string& iID) {
  auto connection = NewPersistentObject();
  connection->SetString("Type", iType).SetString("ID", iID).SetBoolean("Enabled", true);
  connection->CreateObject("MQTT")->SetBoolean("Enabled", false);
  return connection;
}

void AddRule(const IPersistentArray& ioRules, const std::string& iSource, const std::string& iDestination,
             double iScale) {
  auto rule = ioRules->AddObject();
  rule->SetString("Description", iSource + " to " + iDestination).SetString("Source", iSource);
  rule->CreateArray("Destinations")->AddObject()->SetString("Parameter", iDestination);
  auto conversions = rule->CreateArray("Conversions");
  if (iScale != 1)
    conversions->AddObject()->SetString("Type", "Scale").SetNumber("Factor", iScale).SetNumber("Offset", 0);
}

}  // namespace

TGatewayLayout FreePortsLayout(int iBrokerPort, int iLogics, int iTopics) {
  TGatewayLayout layout;
  layout.RestPort = test::FreeTcpPort();
  layout.ECPPortA = test::FreeTcpPort();
  layout.ECPPortB = test::FreeTcpPort();
  layout.BrokerPort = iBrokerPort;
  layout.Logics = iLogics;
  layout.Topics = iTopics;
  return layout;
}

IPersistentObject GatewayConfiguration(const TGatewayLayout& iLayout) {
  auto root = NewPersistentObject();
  auto connections = root->CreateArray("Connections");
  for (auto [id, port] : {std::pair{"corea", iLayout.ECPPortA}, std::pair{"coreb", iLayout.ECPPortB}}) {
    auto core = Connection("VirtualCore", id);
    core->SetBoolean("ECPServerEnabled", true).SetNumber("ECPServerPort", port);
    connections->Add(core);
  }
  auto rest = Connection("RESTAPI", "web");
  rest->SetNumber("Port", iLayout.RestPort).SetString("BindIP", "127.0.0.1");
  rest->CreateArray("WebSocketParameters")->AddString("^coreb/");
  connections->Add(rest);

  auto rules = root->CreateObject("ConverterRules")->CreateArray("Rules");
  for (int n = 1; n <= iLayout.Logics; ++n)
    AddRule(rules, "corea/logic/" + std::to_string(n), "coreb/logic/" + std::to_string(n), 1);

  if (iLayout.BrokerPort > 0) {
    auto in = Connection("MQTT", "mqttin");
    in->SetString("Host", "127.0.0.1").SetNumber("Port", iLayout.BrokerPort).SetString("ClientID", "quintor-in");
    in->CreateArray("SubscribedTopics")->AddString("in/#");
    connections->Add(in);
    auto out = Connection("MQTT", "mqttout");
    out->SetString("Host", "127.0.0.1").SetNumber("Port", iLayout.BrokerPort).SetString("ClientID", "quintor-out");
    out->SetBoolean("AllowAnyPublish", true);
    connections->Add(out);
    for (int n = 0; n < iLayout.Topics; ++n)
      AddRule(rules, "mqttin/in/" + std::to_string(n), "mqttout/out/" + std::to_string(n), 2);
  }
  return root;
}

TGateway::TGateway(const std::string& iRoot, const IPersistentObject& iConfig, int iRestPort) : fRoot(iRoot) {
  std::filesystem::create_directories(fRoot);
  iConfig->Save(fRoot + "/config.json");
  fProcess = std::make_unique<test::TProcess>(
      std::string(QUINTOR_BINARY_DIR) + "/quintor", std::vector<std::string>{"--headless", "-rootfolder", fRoot},
      std::vector<std::string>{"XDG_RUNTIME_DIR=" + fRoot}, fRoot + "/console.txt");
  // Up once the REST API answers.
  std::string body;
  test::WaitFor([&] { return !Running() || HttpGet(iRestPort, "/parameters/x/y", body) != 0; },
                std::chrono::seconds(20));
}

TGateway::~TGateway() {
  if (Running()) Stop();
}

int TGateway::Stop() {
  fProcess->Signal(SIGTERM);
  return fProcess->Wait(std::chrono::seconds(20));
}

size_t TGateway::ResidentBytes() const {
  std::ifstream status("/proc/" + std::to_string(fProcess->Pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

int HttpGet(int iPort, const std::string& iPath, std::string& oBody) {
  return test::HttpExchange(iPort, "GET " + iPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", oBody);
}

TECPClient::TECPClient(int iPort) {
  fSocket.Connect("127.0.0.1", iPort, 5000, [] { return false; });
  fSocket.SetNoDelay();
  fReader = std::thread([this] {
    while (!fStop) {
      try {
        if (fSocket.WaitReadable(100)) fSocket.ReadAvailable();
      } catch (const std::exception&) {
        return;
      }
    }
  });
}

TECPClient::~TECPClient() {
  fStop = true;
  fSocket.Shutdown();
  if (fReader.joinable()) fReader.join();
}

void TECPClient::SetLogic(int iLogic, bool iValue) {
  std::lock_guard<std::mutex> lock(fWriteLock);
  fSocket.Write(EncodeECPLogicState(iLogic, iValue));
}

TWebSocketObserver::TWebSocketObserver(int iPort, TOnChange iOnChange, bool iRead) : fOnChange(std::move(iOnChange)) {
  fSocket.Connect("127.0.0.1", iPort, 5000, [] { return false; });
  fSocket.Write(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  if (!iRead) {
    fOpen = true;
    return;
  }
  fReader = std::thread([this] { ReadLoop(); });
}

TWebSocketObserver::~TWebSocketObserver() {
  fStop = true;
  fSocket.Shutdown();
  if (fReader.joinable()) fReader.join();
}

void TWebSocketObserver::ReadLoop() {
  std::string buffer;
  bool upgraded = false;
  while (!fStop) {
    try {
      if (!fSocket.WaitReadable(100)) continue;
      buffer += fSocket.ReadAvailable();
    } catch (const std::exception&) {
      fOpen = false;
      return;
    }
    if (!upgraded) {
      size_t end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      upgraded = buffer.compare(0, 12, "HTTP/1.1 101") == 0;
      buffer.erase(0, end + 4);
      fOpen = upgraded;
      if (!upgraded) return;
    }
    size_t pos = 0;
    while (buffer.size() - pos >= 2) {
      auto byte = [&](size_t i) { return static_cast<unsigned char>(buffer[pos + i]); };
      int opcode = byte(0) & 0x0F;
      uint64_t length = byte(1) & 0x7F;
      size_t header = 2;
      if (length == 126) {
        if (buffer.size() - pos < 4) break;
        length = static_cast<uint64_t>(byte(2)) << 8 | byte(3);
        header = 4;
      } else if (length == 127) {
        if (buffer.size() - pos < 10) break;
        length = 0;
        for (int i = 0; i < 8; ++i) length = length << 8 | byte(2 + i);
        header = 10;
      }
      if (buffer.size() - pos < header + length) break;
      std::string payload = buffer.substr(pos + header, length);
      pos += header + length;
      if (opcode == 9 && payload.size() < 126) {
        // Answer pings as every real client does, or the server closes the silent link.
        std::string pong;
        pong += static_cast<char>(0x8A);
        pong += static_cast<char>(0x80 | payload.size());
        pong.append(4, '\0');  // a zero mask leaves the payload as it is
        pong += payload;
        try {
          fSocket.Write(pong);
        } catch (const std::exception&) {
        }
        continue;
      }
      if (opcode != 1) continue;
      // {"p":"<path>","v":"<text>"}
      size_t p = payload.find("\"p\":\"");
      size_t v = payload.find("\"v\":\"");
      if (p == std::string::npos || v == std::string::npos) continue;
      std::string path = payload.substr(p + 5, payload.find('"', p + 5) - (p + 5));
      std::string value = payload.substr(v + 5, payload.find('"', v + 5) - (v + 5));
      std::string unescaped;
      for (size_t i = 0; i < path.size(); ++i)
        if (!(path[i] == '\\' && i + 1 < path.size() && path[i + 1] == '/')) unescaped += path[i];
      if (fOnChange) fOnChange(unescaped, value);
    }
    buffer.erase(0, pos);
  }
}

double Percentile(std::vector<double> iValues, double iPercent) {
  if (iValues.empty()) return 0;
  std::sort(iValues.begin(), iValues.end());
  size_t index = static_cast<size_t>(std::lround(iPercent / 100 * static_cast<double>(iValues.size() - 1)));
  return iValues[std::min(index, iValues.size() - 1)];
}

}  // namespace quintor::e2e
