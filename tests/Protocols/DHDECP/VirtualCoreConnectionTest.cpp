#include "Protocols/DHDECP/VirtualCoreConnection.h"

#include <gtest/gtest.h>

#include <map>

#include "BusRecorder.h"
#include "Classes/ParameterCache.h"
#include "Protocols/DHDECP/DHDECPConnection.h"
#include "ScriptedTcpPeer.h"

namespace quintor {
namespace {

using test::TScriptedTcpPeer;
using test::WaitFor;

std::string Frame(const std::string& iHex) {
  std::string bytes = TScriptedTcpPeer::Bytes(iHex);
  bytes.resize(ECPFrameSize, '\0');
  return bytes;
}

class VirtualCoreTest : public ::testing::Test {
 protected:
  VirtualCoreTest() : fCache(fBus), fRecorder(fBus) {
    fContext.MessageBus = &fBus;
    fContext.ParameterCache = &fCache;
  }

  std::unique_ptr<TVirtualCoreConnection, TConnectionDeleter> Make(const std::string& iLogics, bool iServer = false,
                                                                    int iPort = 0) {
    auto config = std::make_unique<TVirtualCoreConnectionConfigData>();
    config->SetConfig(ParsePersistentJSON(R"({"ID":"vc","MQTT":{"Enabled":false},"Logics":)" + iLogics + "}")
                          ->AsObject());
    config->ECPServerEnabled = iServer;
    config->ECPServerPort = iPort;
    auto* raw = config.get();
    fConfigs.push_back(std::move(config));
    return std::unique_ptr<TVirtualCoreConnection, TConnectionDeleter>(new TVirtualCoreConnection(fContext, *raw));
  }
  // Everything published before this call has reached the recorder afterwards.
  void Flush() {
    ASSERT_TRUE(fRecorder.Flush());
  }
  std::vector<std::string> States(const std::string& iConnection = "vc") {
    std::vector<std::string> states;
    for (const auto& s : fRecorder.States())
      if (s.Connection == iConnection) states.push_back(s.Parameter + "=" + s.State.CurrentValue.ToString());
    return states;
  }
  bool WaitForState(const std::string& iConnection, const std::string& iState) {
    return WaitFor([&] {
      auto states = States(iConnection);
      return std::find(states.begin(), states.end(), iState) != states.end();
    });
  }

  TSimpleMQBus fBus;
  TParameterCache fCache;
  test::TBusRecorder fRecorder;
  TConnectionContext fContext;
  std::vector<std::unique_ptr<TVirtualCoreConnectionConfigData>> fConfigs;
};

TEST_F(VirtualCoreTest, LogicCases) {
  struct Step {
    int Logic;
    bool Value;
    std::map<int, bool> Expected;  // values after the step
  };
  struct Case {
    std::string Name;
    std::string Logics;
    std::map<int, bool> AtCreation;
    std::vector<Step> Steps;
  };
  const Case cases[] = {
      {"AND of high and low",
       R"({"5":{"Sources":[{"Logic":1,"Condition":"High"},{"Logic":2,"Condition":"Low"}]}})",
       {{5, false}},
       {{1, true, {{5, true}}}, {2, true, {{5, false}}}, {2, false, {{5, true}}}}},
      {"OR of two highs",
       R"({"5":{"Concatenation":"OR","Sources":[{"Logic":1},{"Logic":2}]}})",
       {{5, false}},
       {{1, true, {{5, true}}}, {2, true, {{5, true}}}, {1, false, {{5, true}}}, {2, false, {{5, false}}}}},
      {"rising edge holds only for the change of its own source",
       R"({"5":{"Concatenation":"OR","Sources":[{"Logic":1,"Condition":"RisingEdge"},{"Logic":2}]}})",
       {{5, false}},
       {{1, true, {{5, true}}}, {2, true, {{5, true}}}, {2, false, {{5, false}}}, {1, false, {{5, false}}}}},
      {"falling edge",
       R"({"5":{"Sources":[{"Logic":1,"Condition":"FallingEdge"}]}})",
       {{5, false}},
       {{1, true, {{5, false}}}, {1, false, {{5, true}}}, {1, true, {{5, false}}}}},
      {"low is true at creation", R"({"6":{"Sources":[{"Logic":1,"Condition":"Low"}]}})", {{6, true}},
       {{1, true, {{6, false}}}}},
      {"interlock clears the others of the bus",
       R"({"10":{"Interlock":3},"11":{"Interlock":3},"12":{"Interlock":3},"13":{"Interlock":4}})",
       {},
       {{10, true, {{10, true}}},
        {13, true, {{13, true}}},
        {11, true, {{10, false}, {11, true}, {12, false}, {13, true}}},
        {11, false, {{10, false}, {11, false}, {12, false}}}}},
      {"a logic sees a source that changes later in the cascade",
       R"({"2":{"Sources":[{"Logic":1},{"Logic":3}]},"3":{"Sources":[{"Logic":1}]}})",
       {{2, false}, {3, false}},
       {{1, true, {{2, true}, {3, true}}}, {1, false, {{2, false}, {3, false}}}}},
      {"the same at creation", R"({"2":{"Sources":[{"Logic":3}]},"3":{"Sources":[{"Logic":1,"Condition":"Low"}]}})",
       {{2, true}, {3, true}},
       {{1, true, {{2, false}, {3, false}}}}},
      {"a cycle ends",
       R"({"1":{"Concatenation":"OR","Sources":[{"Logic":2},{"Logic":3}]},"2":{"Sources":[{"Logic":1}]}})",
       {{1, false}, {2, false}},
       {{3, true, {{1, true}, {2, true}}}, {3, false, {{1, true}, {2, true}}}, {1, false, {{1, true}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto core = Make(c.Logics);
    for (auto [logic, value] : c.AtCreation) EXPECT_EQ(core->GetLogicValue(logic), value) << "logic " << logic;
    for (const auto& step : c.Steps) {
      core->SetLogic(step.Logic, step.Value);
      for (auto [logic, value] : step.Expected)
        EXPECT_EQ(core->GetLogicValue(logic), value) << "after " << step.Logic << "=" << step.Value << ", logic "
                                                     << logic;
    }
  }
}

TEST_F(VirtualCoreTest, EachChangePublishedOnceAndSetRequestsOnlyForInputs) {
  auto core = Make(R"({"2":{"Sources":[{"Logic":1},{"Logic":3}]},"3":{"Sources":[{"Logic":1}]},
                       "4":{"Sources":[{"Logic":1,"Condition":"Low"}]}})");
  core->Start();
  auto set = [&](const std::string& iParameter, const TParameterValue& iValue) {
    fBus.PublishData(NullGUID, TSetParameterValueMessage("vc", iParameter, iValue, ""));
  };
  set("logic/4", false);  // computed: not handled, keeps its value
  set("logic/1", "true");
  set("logic/1", true);  // unchanged: nothing
  set("logic/4096", true);
  ASSERT_TRUE(WaitForState("vc", "logic/2=true"));
  Flush();
  // Dependents in ascending order: 2 (unchanged yet), 3, then 2 again through 3, then 4.
  EXPECT_EQ(States(), (std::vector<std::string>{"logic/4=true", "logic/1=true", "logic/3=true", "logic/2=true",
                                                "logic/4=false"}));
  auto info = fConfigs.back()->GetParameterList();
  ASSERT_EQ(info.size(), 4095u);
  EXPECT_TRUE(info[0].Flags.Contains(tsCanWrite));
  EXPECT_FALSE(info[1].Flags.Contains(tsCanWrite));
}

TEST_F(VirtualCoreTest, ConfigurationRoundTrips) {
  TVirtualCoreConnectionConfigData config;
  config.SetConfig(ParsePersistentJSON(R"({"ECPServerEnabled":true,"Logics":{
      "7":{"Name":"On Air","Concatenation":"OR","Interlock":2,
           "Sources":[{"Logic":9999,"Condition":"FallingEdge"},{"Condition":"odd"}]},
      "8":{"Name":"","InitialValue":true}}})")
                       ->AsObject());
  EXPECT_TRUE(config.ECPServerEnabled);
  EXPECT_EQ(config.ECPServerPort, 2008);
  const auto& logic = config.Logic(7);
  EXPECT_EQ(logic.Concatenation, lcOr);
  ASSERT_EQ(logic.Sources.size(), 2u);
  EXPECT_EQ(logic.Sources[0].Logic, 4095);
  EXPECT_EQ(logic.Sources[1].Logic, 1);
  EXPECT_EQ(logic.Sources[1].Condition, lcHigh);
  EXPECT_EQ(config.GetConfig()->FindObjectOrEmpty("Logics")->AsJSon(),
            R"({"7":{"Name":"On Air","InitialValue":false,"Concatenation":"OR","Interlock":2,)"
            R"("Sources":[{"Logic":4095,"Condition":"FallingEdge"},{"Logic":1,"Condition":"High"}]}})");
}

// A plain ECP client of the core's server.
class TECPTestClient {
 public:
  explicit TECPTestClient(int iPort) {
    fSocket.Connect("127.0.0.1", iPort, 5000, nullptr);
    fSocket.SetReadTimeout(10000);
  }
  void Send(const std::string& iHex) { fSocket.Write(Frame(iHex)); }
  std::string Next() { return TScriptedTcpPeer::Hex(fSocket.ReadExact(ECPFrameSize)); }

 private:
  TTCPSocket fSocket;
};

TEST_F(VirtualCoreTest, ServerTakesLogicSetsAndSendsEveryChangeToEveryClient) {
  auto core = Make(R"({"6":{"Sources":[{"Logic":5}]}})", true);
  core->Start();
  ASSERT_GT(core->GetECPServerPort(), 0);
  TECPTestClient a(core->GetECPServerPort()), b(core->GetECPServerPort());
  ASSERT_TRUE(WaitFor([&] { return fRecorder.CountLog("ECP Connect from 127.0.0.1") == 2; }));

  a.Send("02 00 11 0E 00 00 00 05");     // a request: never answered
  a.Send("03 00 11 0E 00 00 00 06 01");  // a computed logic: ignored
  a.Send("03 00 11 0E 00 00 00 05 01");
  for (auto* client : {&a, &b}) {
    EXPECT_EQ(client->Next(), TScriptedTcpPeer::Hex(Frame("03 00 11 0E 00 00 00 05 01")));
    EXPECT_EQ(client->Next(), TScriptedTcpPeer::Hex(Frame("03 00 11 0E 00 00 00 06 01")));
  }
  core->SetLogic(5, true);  // unchanged: nothing goes out
  core->SetLogic(7, true);
  EXPECT_EQ(b.Next(), TScriptedTcpPeer::Hex(Frame("03 00 11 0E 00 00 00 07 01")));
  EXPECT_TRUE(WaitForState("vc", "logic/6=true"));
}

TEST_F(VirtualCoreTest, PortInUseMakesStartFail) {
  auto first = Make("{}", true);
  first->Start();
  auto second = Make("{}", true, first->GetECPServerPort());
  try {
    second->Start();
    FAIL() << "started on a port in use";
  } catch (const EConnectionError& e) {
    EXPECT_EQ(std::string(e.what()),
              Format("Cannot start the ECP server on port %d: Address already in use", first->GetECPServerPort()));
  }
}

TEST(ECPServerTest, ClientThatStopsReadingIsDisconnectedAndOthersGoOn) {
  std::mutex lock;
  std::vector<std::string> logs;
  TECPServer server("test", nullptr, [&](TLogLevel, const std::string& iText) {
    std::lock_guard guard(lock);
    logs.push_back(iText);
  }, 4096);
  server.Start(0);
  TTCPSocket sleeper;
  sleeper.Connect("127.0.0.1", server.GetPort(), 5000, nullptr);
  ASSERT_TRUE(WaitFor([&] { return server.GetClientCount() == 1; }));
  auto hasLog = [&](const std::string& iText) {
    std::lock_guard guard(lock);
    return std::find(logs.begin(), logs.end(), iText) != logs.end();
  };
  // The kernel's buffers take some megabytes before the queue fills.
  std::string frame = EncodeECPLogicState(1, true);
  for (int i = 0; i < 4000000 && !hasLog("ECP client 127.0.0.1 does not read; disconnected"); ++i)
    server.Broadcast(frame);
  EXPECT_TRUE(hasLog("ECP client 127.0.0.1 does not read; disconnected"));
  ASSERT_TRUE(WaitFor([&] { return server.GetClientCount() == 0; }));
  EXPECT_TRUE(hasLog("ECP Disconnect from 127.0.0.1"));

  TTCPSocket reader;
  reader.Connect("127.0.0.1", server.GetPort(), 5000, nullptr);
  reader.SetReadTimeout(10000);
  ASSERT_TRUE(WaitFor([&] { return server.GetClientCount() == 1; }));
  server.Broadcast(frame);
  EXPECT_EQ(reader.ReadExact(ECPFrameSize), frame);
}

TEST_F(VirtualCoreTest, ECPConnectionDrivesTheCoreThroughItsServer) {
  auto core = Make(R"({"6":{"Sources":[{"Logic":5}]}})", true);
  core->Start();
  TDHDECPConnectionConfigData config;
  config.SetConfig(ParsePersistentJSON(R"({"ID":"ecp","MQTT":{"Enabled":false},"LevelNotification":"None"})")
                       ->AsObject());
  config.Host = "localhost";
  config.Port = core->GetECPServerPort();
  auto ecp = TConnectionTypeRegistry::GetConnectionTypeInfo("DHDECP").ConnectionClass(fContext, config);
  ecp->Start();
  ASSERT_TRUE(WaitFor([&] { return ecp->GetSubState() == cssConnected; }));
  ASSERT_TRUE(fRecorder.WaitForLog("ECP Connect from 127.0.0.1") || fRecorder.WaitForLog("ECP Connect from ::1"));
  fBus.PublishData(NullGUID, TSetParameterValueMessage("ecp", "logic/5", true, ""));
  EXPECT_TRUE(WaitForState("vc", "logic/5=true"));
  EXPECT_TRUE(WaitForState("ecp", "logic/5=true"));
  EXPECT_TRUE(WaitForState("ecp", "logic/6=true"));
  ecp.reset();
}

}  // namespace
}  // namespace quintor
