// The Ember+ consumer connection against the npm provider (EmberServer of emberplus-connection)
// and against a raw socket for keep-alives and broken input.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "BusRecorder.h"
#include "Classes/ParameterCache.h"
#include "Classes/TCPSocket.h"
#include "Process.h"
#include "TestSupport.h"
#include "lib/emberplus/EmberPlusConsumer.h"
#include "lib/emberplus/GlowReader.h"

namespace quintor {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string NodeProgram() {
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/bin:/usr/local/bin";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::filesystem::path candidate = std::filesystem::path(list.substr(start, end - start)) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "/usr/bin/node";
}

class EmberPlusConsumerTest : public ::testing::Test {
 protected:
  EmberPlusConsumerTest() : fCache(fBus), fRecorder(fBus) {
    fContext.MessageBus = &fBus;
    fContext.ParameterCache = &fCache;
  }
  ~EmberPlusConsumerTest() override { fConnection.reset(); }

  void StartPeer() {
    ASSERT_TRUE(std::filesystem::exists(test::SourcePath("tests/peers/node_modules/emberplus-connection")))
        << "npm peer missing: run scripts/setup --peers";
    fPeerPort = test::FreeTcpPort();
    fPeer = std::make_unique<test::TProcess>(
        NodeProgram(),
        std::vector<std::string>{test::SourcePath("tests/peers/emberplus-provider.js"), std::to_string(fPeerPort), fTemp.File("commands")},
        std::vector<std::string>{}, fTemp.File("peer.out"));
    ASSERT_TRUE(test::WaitFor([&] { return PeerSaid(R"({"listening":true})"); })) << PeerOutput();
  }

  void StartConsumer(int iPort, const std::string& iConfig = "{}") {
    fConfig.SetConfig(ParsePersistentJSON(iConfig)->AsObject());
    fConfig.ID = "ember";
    fConfig.Host = "127.0.0.1";
    fConfig.Port = iPort;
    fConnection = TConnectionTypeRegistry::GetConnectionTypeInfo("EmberPlusConsumer").ConnectionClass(fContext, fConfig);
    fConnection->Start();
  }

  std::string PeerOutput() { return test::ReadFileBytes(fTemp.File("peer.out")); }
  bool PeerSaid(const std::string& iLine) { return PeerOutput().find(iLine + "\n") != std::string::npos; }
  void PeerCommand(const std::string& iLine) {
    std::ofstream(fTemp.File("commands"), std::ios::app) << iLine << "\n";
  }

  void Set(const std::string& iParameter, TParameterValue iValue) {
    fBus.PublishData(NullGUID, TSetParameterValueMessage("ember", iParameter, std::move(iValue), ""));
  }

  // The last published state of a parameter, as "type|text".
  std::string StateOf(const std::string& iParameter) {
    std::string result;
    for (const auto& s : fRecorder.States())
      if (s.Connection == "ember" && s.Parameter == iParameter)
        result = std::string(TEnumDeclaration<TParameterValueType>::Names[s.State.CurrentValue.ValueType]) + "|" +
                 s.State.CurrentValue.ToString();
    return result;
  }
  bool WaitForState(const std::string& iParameter, const std::string& iState) {
    return test::WaitFor([&] { return StateOf(iParameter) == iState; }, 20s);
  }

  test::TTempDir fTemp;
  TSimpleMQBus fBus;
  TParameterCache fCache;
  test::TBusRecorder fRecorder;
  TConnectionContext fContext;
  TEmberPlusConsumerConnectionConfigData fConfig;
  std::unique_ptr<test::TProcess> fPeer;
  int fPeerPort = 0;
  TConnectionPtr fConnection;
};

TEST(EmberPlusConsumerConfigTest, KeysDefaultsAndRegistration) {
  TEmberPlusConsumerConnectionConfigData config;
  EXPECT_EQ(config.Port, 9000);
  config.SetConfig(ParsePersistentJSON(R"({"ID":"c","Host":"h","MatrixSupport":"Expand","ParameterFilter":["A/B",1]})")->AsObject());
  EXPECT_EQ(config.Port, 9000);
  EXPECT_EQ(config.MatrixSupport, msExpand);
  EXPECT_EQ(config.ParameterFilter, std::vector<std::string>{"A/B"});
  config.SetConfig(ParsePersistentJSON(R"({"ID":"c","MatrixSupport":"Bogus"})")->AsObject());
  EXPECT_EQ(config.MatrixSupport, msDisabled);
  config.MatrixSupport = msSimple;
  const std::string json = config.GetConfig()->AsJSon();
  EXPECT_NE(json.find(R"("MatrixSupport":"Simple","ParameterFilter":[])"), std::string::npos) << json;
  EXPECT_EQ(TEnum<TEmberPlusMatrixSupport>::ToCaption(msExpand), "Extended (one parameter per target)");
  auto info = TConnectionTypeRegistry::GetConnectionTypeInfo("EmberPlusConsumer");
  EXPECT_EQ(info.Category, "Ember+");
  EXPECT_EQ(info.Description, "Ember+ Consumer");
}

TEST_F(EmberPlusConsumerTest, ParametersMapWithAccessTypeAndFactor) {
  StartPeer();
  StartConsumer(fPeerPort);
  ASSERT_TRUE(WaitForState("Mixer/Gain", "pvtFloat|12.5")) << PeerOutput();
  TParameterInfo info;
  ASSERT_TRUE(fCache.TryGetParameterInfo("ember", "Mixer/Gain", info));
  EXPECT_EQ(info.Caption, "Gain");
  EXPECT_TRUE(info.Flags.Contains(tsCanRead) && info.Flags.Contains(tsCanWrite));
  EXPECT_EQ(info.ValueDefinition.ValueType, pvtInteger);
  EXPECT_TRUE(WaitForState("Mixer/Label", "pvtString|Mic"));
  EXPECT_TRUE(WaitForState("Mixer/Blob", "pvtString|0A FF"));

  struct Case {
    std::string Parameter;
    TParameterValue Value;
    std::string PeerLine;
  };
  const Case cases[] = {
      {"Mixer/Gain", 7.29, R"({"set":"1.3","value":72})"},
      {"Mixer/Ratio", 0.57, R"({"set":"1.7","value":57})"},  // 56.99999999999999 is 57
      {"Mixer/Gain", -7.29, R"({"set":"1.3","value":-72})"},
      {"Mixer/Label", TParameterValue(int64_t{5}), R"({"set":"1.8","value":"5"})"},
  };
  for (const auto& c : cases) {
    Set(c.Parameter, c.Value);
    EXPECT_TRUE(test::WaitFor([&] { return PeerSaid(c.PeerLine); })) << c.PeerLine << "\n" << PeerOutput();
  }
  // Octets are not written, and unknown paths are not ours.
  Set("Mixer/Blob", std::string("00"));
  Set("Mixer/Nothing", 1.0);
  Set("Mixer/Gain", 1.0);
  EXPECT_TRUE(test::WaitFor([&] { return PeerSaid(R"({"set":"1.3","value":10})"); }));
  EXPECT_EQ(PeerOutput().find(R"("set":"1.9")"), std::string::npos);
}

TEST_F(EmberPlusConsumerTest, FilterIsAPlainPrefixInBothDirections) {
  StartPeer();
  StartConsumer(fPeerPort, R"({"ParameterFilter":["Mixer/Ch1"]})");
  EXPECT_TRUE(WaitForState("Mixer/Ch1/Level", "pvtFloat|5"));
  EXPECT_TRUE(WaitForState("Mixer/Ch10/Level", "pvtFloat|6"));
  EXPECT_TRUE(WaitForState("Mixer/Gain", "pvtFloat|12.5"));
  // Ch2 sits beside Ch10 in the same directory: had it been walked, its level would be here too.
  EXPECT_EQ(StateOf("Mixer/Ch2/Level"), "");
  EXPECT_EQ(StateOf("Monitor/Volume"), "");
}

TEST_F(EmberPlusConsumerTest, MatrixSimpleFormReadsAndWritesAllConnections) {
  StartPeer();
  StartConsumer(fPeerPort, R"({"MatrixSupport":"Simple"})");
  ASSERT_TRUE(WaitForState("Router", "pvtString|1:3,4")) << PeerOutput();
  // The peer keys connections by target, so each piece names its own.
  Set("Router", std::string("2:5 +1:6  -4:3 junk"));
  EXPECT_TRUE(test::WaitFor([&] {
    return PeerSaid(R"({"matrix":"3","connections":[{"target":1,"sources":[6],"operation":"CONNECT"},)"
                    R"({"target":2,"sources":[5],"operation":"ABSOLUTE"},{"target":4,"sources":[3],"operation":"DISCONNECT"}]})");
  })) << PeerOutput();
}

TEST_F(EmberPlusConsumerTest, MatrixExpandFormHasOneParameterPerTarget) {
  StartPeer();
  StartConsumer(fPeerPort, R"({"MatrixSupport":"Expand"})");
  ASSERT_TRUE(WaitForState("Router/1", "pvtString|3,4")) << PeerOutput();
  PeerCommand("connect 4 2,3");
  ASSERT_TRUE(WaitForState("Router/4", "pvtString|2,3"));
  TParameterInfo info;
  ASSERT_TRUE(fCache.TryGetParameterInfo("ember", "Router/4", info));
  EXPECT_TRUE(info.Flags.Contains(tsCanRead) && info.Flags.Contains(tsCanWrite));
  ASSERT_TRUE(fCache.TryGetParameterInfo("ember", "Router", info));
  EXPECT_FALSE(info.Flags.Contains(tsCanRead));

  Set("Router/4", std::string(""));
  EXPECT_TRUE(test::WaitFor([&] {
    return PeerSaid(R"({"matrix":"3","connections":[{"target":4,"sources":[],"operation":"ABSOLUTE"}]})");
  })) << PeerOutput();
  Set("Router/4", std::string(" +7 "));
  EXPECT_TRUE(test::WaitFor([&] {
    return PeerSaid(R"({"matrix":"3","connections":[{"target":4,"sources":[7],"operation":"CONNECT"}]})");
  })) << PeerOutput();
}

TEST_F(EmberPlusConsumerTest, ReconnectWalksAgainAndRestoresValues) {
  StartPeer();
  StartConsumer(fPeerPort);
  ASSERT_TRUE(WaitForState("Mixer/Gain", "pvtFloat|12.5"));
  PeerCommand("drop");
  ASSERT_TRUE(test::WaitFor([&] {
    for (const auto& s : fRecorder.SubStates())
      if (s.Connection == "ember" && s.State == cssNotConnected) return true;
    return false;
  })) << PeerOutput();
  PeerCommand("update 1.3 130");
  ASSERT_TRUE(WaitForState("Mixer/Gain", "pvtFloat|13")) << PeerOutput();
  Set("Mixer/Gain", 2.0);
  EXPECT_TRUE(test::WaitFor([&] { return PeerSaid(R"({"set":"1.3","value":20})"); })) << PeerOutput();
}

// A raw provider: the first thing asked is the root's directory; a keep-alive request is
// answered at once with the exact bytes; broken frames are logged and the link stays.
TEST_F(EmberPlusConsumerTest, AnswersKeepAliveAndSurvivesBrokenInput) {
  TTCPListener listener;
  listener.Listen(0, "127.0.0.1");
  StartConsumer(listener.GetPort());
  int descriptor = -1;
  ASSERT_TRUE(test::WaitFor([&] { return (descriptor = listener.Accept(100)) >= 0; }));
  TTCPSocket provider(descriptor);
  provider.SetReadTimeout(5000);
  TGlowReader reader;
  std::vector<std::string> commands;
  reader.OnCommand = [&](const SGlowCommand& iCommand, TGlowPath iPath) {
    commands.push_back(std::to_string(iCommand.Number) + "@" + std::to_string(iPath.size()));
  };
  ASSERT_TRUE(test::WaitFor([&] {
    if (provider.WaitReadable(50)) {
      const std::string data = provider.ReadAvailable();
      reader.ReadBytes(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    }
    return !commands.empty();
  }));
  EXPECT_EQ(commands, std::vector<std::string>{"32@0"});
  provider.Write(std::string("\xFE\x00\x0E\x01\x01\x94\xE4\xFF", 8));
  provider.Write(std::string("\xFE\x00\x0E\x00\x01\xC0\x01\x02\x1F\x02\x60\x03\x00\x00\xFF", 15));  // bad CRC
  provider.Write(std::string("\xFE\x00\x0E\x01\x01\x94\xE4\xFF", 8));
  const std::string response("\xFE\x00\x0E\x02\x01\xFD\xDC\xCE\xFF", 9);
  EXPECT_EQ(provider.ReadExact(response.size() * 2), response + response);
  EXPECT_TRUE(test::WaitFor([&] {
    for (const auto& log : fRecorder.Logs())
      if (log.Level == llError && log.Text.starts_with("EmberPlus error")) return true;
    return false;
  }));
  EXPECT_EQ(fConnection->GetSubState(), cssConnected);
}

}  // namespace
}  // namespace quintor
