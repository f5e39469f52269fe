#include "Protocols/DHDECP/VirtualCoreConnection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <system_error>
#include <thread>

#include "BusRecorder.h"
#include "Classes/ParameterCache.h"
#include "DescriptorFiller.h"
#include "Protocols/DHDECP/DHDECPConnection.h"
#include "ScriptedTcpPeer.h"
#include "TestSupport.h"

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
    config->SetConfig(
        ParsePersistentJSON(R"({"ID":"vc","MQTT":{"Enabled":false},"Logics":)" + iLogics + "}")->AsObject());
    config->ECPServerEnabled = iServer;
    config->ECPServerPort = iPort;
    auto* raw = config.get();
    fConfigs.push_back(std::move(config));
    return std::unique_ptr<TVirtualCoreConnection, TConnectionDeleter>(new TVirtualCoreConnection(fContext, *raw));
  }
  // A connection from the members that follow the common ones (",\"Logics\":{...}" and so on).
  std::unique_ptr<TVirtualCoreConnection, TConnectionDeleter> MakeWith(const std::string& iMembers) {
    auto config = std::make_unique<TVirtualCoreConnectionConfigData>();
    config->SetConfig(ParsePersistentJSON(R"({"ID":"vc","MQTT":{"Enabled":false})" + iMembers + "}")->AsObject());
    auto* raw = config.get();
    fConfigs.push_back(std::move(config));
    return std::unique_ptr<TVirtualCoreConnection, TConnectionDeleter>(new TVirtualCoreConnection(fContext, *raw));
  }
  // Everything published before this call has reached the recorder afterwards.
  void Flush() { ASSERT_TRUE(fRecorder.Flush()); }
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
      {"low is true at creation",
       R"({"6":{"Sources":[{"Logic":1,"Condition":"Low"}]}})",
       {{6, true}},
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
      {"the same at creation",
       R"({"2":{"Sources":[{"Logic":3}]},"3":{"Sources":[{"Logic":1,"Condition":"Low"}]}})",
       {{2, true}, {3, true}},
       {{1, true, {{2, false}, {3, false}}}}},
      {"a cycle ends",
       R"({"1":{"Concatenation":"OR","Sources":[{"Logic":2},{"Logic":3}]},"2":{"Sources":[{"Logic":1}]}})",
       {{1, false}, {2, false}},
       {{3, true, {{1, true}, {2, true}}}, {3, false, {{1, true}, {2, true}}}, {1, false, {{1, true}}}}},
      // Interlocks with computed logics.
      {"a computed logic its sources hold true is not cleared by a source on its bus",
       R"({"20":{"Concatenation":"OR","Interlock":5,"Sources":[{"Logic":21},{"Logic":1}]},"21":{"Interlock":5}})",
       {{20, false}},
       {{1, true, {{20, true}, {21, false}}},
        {21, true, {{1, true}, {20, true}, {21, true}}},
        {1, false, {{20, true}, {21, true}}},
        {21, false, {{20, false}, {21, false}}}}},
      {"an input of the bus clears a computed logic whose sources did not change",
       R"({"20":{"Interlock":5,"Sources":[{"Logic":1}]},"21":{"Interlock":5}})",
       {},
       {{1, true, {{20, true}}},
        {21, true, {{1, true}, {20, false}, {21, true}}},
        {1, false, {{20, false}, {21, true}}},
        {1, true, {{20, true}, {21, false}}}}},
      {"a computed logic turning true clears its bus and the cleared logic's dependents follow",
       R"({"30":{"Interlock":7,"Sources":[{"Logic":2}]},"31":{"Interlock":7},"32":{"Sources":[{"Logic":31}]}})",
       {},
       {{31, true, {{31, true}, {32, true}}}, {2, true, {{30, true}, {31, false}, {32, false}}}}},
      {"a dependent evaluated before the interlock sees the cleared logic",
       R"({"40":{"Interlock":9},"41":{"Interlock":9},
           "42":{"Sources":[{"Logic":40},{"Logic":41,"Condition":"Low"}]}})",
       {},
       {{41, true, {{42, false}}}, {40, true, {{40, true}, {41, false}, {42, true}}}}},
      {"at creation the first computed logic of a bus clears the later ones",
       R"({"50":{"Interlock":11,"Sources":[{"Logic":3,"Condition":"Low"}]},
           "51":{"Interlock":11,"Sources":[{"Logic":4,"Condition":"Low"}]}})",
       {{50, true}, {51, false}},
       {{3, true, {{50, false}, {51, false}}},
        {4, true, {{51, false}}},
        {4, false, {{50, false}, {51, true}}},
        {3, false, {{50, true}, {51, false}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto core = Make(c.Logics);
    for (auto [logic, value] : c.AtCreation) EXPECT_EQ(core->GetLogicValue(logic), value) << "logic " << logic;
    for (const auto& step : c.Steps) {
      core->SetLogic(step.Logic, step.Value);
      for (auto [logic, value] : step.Expected)
        EXPECT_EQ(core->GetLogicValue(logic), value)
            << "after " << step.Logic << "=" << step.Value << ", logic " << logic;
    }
  }
}

TEST_F(VirtualCoreTest, EachChangePublishedOnceAndSetRequestsOnlyForInputs) {
  // 4094 follows the last input, so a number beyond the range that slipped through to 4095
  // (or below it to logic 0) would show.
  auto core = Make(R"({"2":{"Sources":[{"Logic":1},{"Logic":3}]},"3":{"Sources":[{"Logic":1}]},
                       "4":{"Sources":[{"Logic":1,"Condition":"Low"}]},
                       "4094":{"Sources":[{"Logic":4095,"Condition":"Low"}]}})");
  core->Start();
  auto set = [&](const std::string& iParameter, const TParameterValue& iValue) {
    fBus.PublishData(NullGUID, TSetParameterValueMessage("vc", iParameter, iValue, ""));
  };
  set("logic/4", false);  // computed: not handled, keeps its value
  set("logic/1", "true");
  set("logic/1", true);  // unchanged: nothing
  set("logic/4096", true);
  set("logic/0", true);
  set("logic/07x", true);
  // Set requests are taken in order: once 7 has changed, every request before it is done.
  set("logic/7", true);
  ASSERT_TRUE(WaitForState("vc", "logic/7=true"));
  core->SetLogic(4096, true);
  core->SetLogic(0, true);
  Flush();
  // Dependents in ascending order: 2 (unchanged yet), 3, then 2 again through 3, then 4.
  EXPECT_EQ(States(), (std::vector<std::string>{"logic/4=true", "logic/4094=true", "logic/1=true", "logic/3=true",
                                                "logic/2=true", "logic/4=false", "logic/7=true"}));
  EXPECT_FALSE(core->GetLogicValue(4095));
  EXPECT_TRUE(core->GetLogicValue(4094));
  EXPECT_FALSE(core->GetLogicValue(4096));
  for (const auto& log : fRecorder.Logs()) EXPECT_NE(log.Origin, "vc") << log.Text;
  auto info = fConfigs.back()->GetParameterList();
  ASSERT_EQ(info.size(), 4095u);
  EXPECT_TRUE(info[0].Flags.Contains(tsCanWrite));
  EXPECT_FALSE(info[1].Flags.Contains(tsCanWrite));
}

TEST_F(VirtualCoreTest, ConfigurationRoundTrips) {
  TVirtualCoreConnectionConfigData config;
  config.SetConfig(ParsePersistentJSON(R"({"ECPServerEnabled":true,"BindIP":"192.168.17.5","Logics":{
      "7":{"Name":"On Air","Concatenation":"OR","Interlock":2,
           "Sources":[{"Logic":9999,"Condition":"FallingEdge"},{"Condition":"odd"}]},
      "8":{"Name":"","InitialValue":true}}})")
                       ->AsObject());
  EXPECT_TRUE(config.ECPServerEnabled);
  EXPECT_EQ(config.ECPServerPort, 2008);
  EXPECT_EQ(config.BindIP, "192.168.17.5");
  EXPECT_EQ(config.GetConfig()->FindString("BindIP", ""), "192.168.17.5");
  TVirtualCoreConnectionConfigData fresh;
  fresh.SetConfig(ParsePersistentJSON("{}")->AsObject());
  EXPECT_EQ(fresh.BindIP, "");  // every interface, as before the setting existed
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

TEST_F(VirtualCoreTest, OutOfRangeInterlocksPortsAndBindAddressesAreRefused) {
  struct Case {
    std::string Members;
    std::string Error;  // empty: accepted
  };
  const Case cases[] = {
      {R"(,"Logics":{"7":{"Interlock":0}})", ""},
      {R"(,"Logics":{"7":{"Interlock":256,"Sources":[{"Logic":1}]}})", ""},
      {R"(,"Logics":{"7":{"Interlock":257}})", "Logic 7: interlock bus 257 is outside 0..256 (0: none)"},
      {R"(,"Logics":{"4095":{"Interlock":-3}})", "Logic 4095: interlock bus -3 is outside 0..256 (0: none)"},
      // Once sized an array of a billion buses.
      {R"(,"Logics":{"9":{"Interlock":1e9,"Sources":[{"Logic":1}]}})",
       "Logic 9: interlock bus 1000000000 is outside 0..256 (0: none)"},
      {R"(,"Logics":{"9":{"Interlock":4294967301}})", "Logic 9: interlock bus 2147483647 is outside 0..256 (0: none)"},
      {R"(,"ECPServerEnabled":true,"ECPServerPort":65536)", "Invalid port: 65536"},
      {R"(,"ECPServerEnabled":true,"ECPServerPort":-1)", "Invalid port: -1"},
      // 2^32 + 2008: a cast would have made it 2008.
      {R"(,"ECPServerEnabled":true,"ECPServerPort":4294969304)", "Invalid port: -1"},
      {R"(,"ECPServerEnabled":true,"ECPServerPort":0)", ""},
      {R"(,"ECPServerEnabled":true,"ECPServerPort":65535)", ""},
      {R"(,"ECPServerEnabled":false,"ECPServerPort":70000)", ""},  // no server: the port is not used
      {R"(,"ECPServerEnabled":true,"ECPServerPort":0,"BindIP":"studio-pc")", "Invalid bind address: studio-pc"},
      {R"(,"ECPServerEnabled":true,"ECPServerPort":0,"BindIP":"127.0.0.1")", ""},
      {R"(,"ECPServerEnabled":true,"ECPServerPort":0,"BindIP":"::1")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Members);
    std::string error;
    try {
      MakeWith(c.Members);
    } catch (const EConnectionError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.Error);
  }
}

TEST_F(VirtualCoreTest, ServerListensOnItsBindAddressOnly) {
  auto elsewhere = MakeWith(R"(,"ECPServerEnabled":true,"ECPServerPort":0,"BindIP":"192.0.2.1")");
  try {
    elsewhere->Start();
    FAIL() << "listens on an address of another machine";
  } catch (const EConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot start the ECP server on port 0: Cannot assign requested address");
  }

  auto core = MakeWith(R"(,"ECPServerEnabled":true,"ECPServerPort":0,"BindIP":"127.0.0.1")");
  core->Start();
  TTCPSocket four;
  four.Connect("127.0.0.1", core->GetECPServerPort(), 5000, nullptr);
  ASSERT_TRUE(fRecorder.WaitForLog("ECP Connect from 127.0.0.1"));
  TTCPListener probe;
  try {
    probe.Listen(0, "::1");
  } catch (const ESocketError&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  // Without a bind address the server takes IPv6 and IPv4 alike.
  TTCPSocket six;
  EXPECT_THROW(six.Connect("::1", core->GetECPServerPort(), 5000, nullptr), ESocketError);
  auto everywhere = MakeWith(R"(,"ECPServerEnabled":true,"ECPServerPort":0)");
  everywhere->Start();
  six.Connect("::1", everywhere->GetECPServerPort(), 5000, nullptr);
  EXPECT_TRUE(fRecorder.WaitForLog("ECP Connect from ::1"));
}

// A plain ECP client of the core's server.
class TECPTestClient {
 public:
  explicit TECPTestClient(int iPort) {
    fSocket.Connect("127.0.0.1", iPort, 5000, nullptr);
    fSocket.SetReadTimeout(10000);
  }
  // From another local address.
  TECPTestClient(const std::string& iSource, int iPort) : fSocket(test::ConnectFrom(iSource, iPort)) {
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

TEST_F(VirtualCoreTest, ServerRefusesClientsBeyondItsCapAndALeavingClientFreesAPlace) {
  auto core = Make("{}", true);
  core->Start();
  const int port = core->GetECPServerPort();
  const std::string connect = "ECP Connect from 127.0.0.1";
  const std::string refusal = "ECP connection from 127.0.0.1 refused: 64 clients connected";
  // One address takes its share; the others fill the server from several addresses.
  const size_t share = TECPServer::DefaultMaxClientsPerAddress;
  std::vector<std::unique_ptr<TECPTestClient>> clients;
  for (size_t i = 0; i < share; ++i) clients.push_back(std::make_unique<TECPTestClient>(port));
  ASSERT_TRUE(WaitFor([&] { return fRecorder.CountLog(connect) == share; }));
  TECPTestClient beyondShare(port);
  ASSERT_TRUE(fRecorder.WaitForLog(
      Format("ECP connection from 127.0.0.1 refused: %d clients connected from that address", share)));
  EXPECT_THROW(beyondShare.Next(), ESocketError);
  std::vector<std::unique_ptr<TECPTestClient>> others;
  for (size_t i = share; i < TECPServer::DefaultMaxClients; ++i)
    others.push_back(std::make_unique<TECPTestClient>(Format("127.0.0.%d", 2 + i / share), port));
  auto connected = [&] {
    size_t count = 0;
    for (const auto& log : fRecorder.Logs()) count += log.Text.rfind("ECP Connect from ", 0) == 0;
    return count;
  };
  ASSERT_TRUE(WaitFor([&] { return connected() == TECPServer::DefaultMaxClients; }));

  TECPTestClient refused(port);
  ASSERT_TRUE(fRecorder.WaitForLog(refusal));
  EXPECT_THROW(refused.Next(), ESocketError);  // the link ends at once
  core->SetLogic(5, true);
  for (auto& client : clients) EXPECT_EQ(client->Next(), TScriptedTcpPeer::Hex(Frame("03 00 11 0E 00 00 00 05 01")));
  for (auto& client : others) EXPECT_EQ(client->Next(), TScriptedTcpPeer::Hex(Frame("03 00 11 0E 00 00 00 05 01")));

  clients.front().reset();
  ASSERT_TRUE(fRecorder.WaitForLog("ECP Disconnect from 127.0.0.1"));
  TECPTestClient late(port);
  ASSERT_TRUE(WaitFor([&] { return connected() == TECPServer::DefaultMaxClients + 1; }));
  core->SetLogic(5, false);
  EXPECT_EQ(late.Next(), TScriptedTcpPeer::Hex(Frame("03 00 11 0E 00 00 00 05 00")));
  EXPECT_EQ(clients.back()->Next(), TScriptedTcpPeer::Hex(Frame("03 00 11 0E 00 00 00 05 00")));
  EXPECT_EQ(fRecorder.CountLog(refusal), 1u);
  for (const auto& log : fRecorder.Logs()) {
    if (log.Text == refusal) {
      EXPECT_EQ(log.Level, llWarning);
    }
  }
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
  TECPServer server(
      "test", nullptr,
      [&](TLogLevel, const std::string& iText) {
        std::lock_guard guard(lock);
        logs.push_back(iText);
      },
      4096);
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
  // The place is freed just before the line is written.
  EXPECT_TRUE(WaitFor([&] { return hasLog("ECP Disconnect from 127.0.0.1"); }));

  TTCPSocket reader;
  reader.Connect("127.0.0.1", server.GetPort(), 5000, nullptr);
  reader.SetReadTimeout(10000);
  ASSERT_TRUE(WaitFor([&] { return server.GetClientCount() == 1; }));
  server.Broadcast(frame);
  EXPECT_EQ(reader.ReadExact(ECPFrameSize), frame);
}

// The server's log lines, for tests that run it on its own.
class TLogList {
 public:
  TECPServer::TLogEvent Event() {
    return [this](TLogLevel, const std::string& iText) {
      std::lock_guard guard(fLock);
      fLines.push_back(iText);
    };
  }
  bool Has(const std::string& iText) {
    std::lock_guard guard(fLock);
    return std::find(fLines.begin(), fLines.end(), iText) != fLines.end();
  }

 private:
  std::mutex fLock;
  std::vector<std::string> fLines;
};

TEST(ECPServerTest, ThreadThatCannotBeCreatedCostsOnlyThatClient) {
  TLogList logs;
  TECPServer server("test", nullptr, logs.Event());
  std::atomic<bool> failReader{false};
  server.SetThreadStarter([&](TSimpleThread& iThread) {
    // The reader starts after the writer, so the writer that did start must be ended too.
    if (iThread.GetName().rfind("ECPRead", 0) == 0 && failReader.exchange(false))
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    iThread.Start();
  });
  server.Start(0);
  TTCPSocket first, second, third;
  first.Connect("127.0.0.1", server.GetPort(), 5000, nullptr);
  ASSERT_TRUE(WaitFor([&] { return server.GetClientCount() == 1; }));

  failReader = true;
  second.Connect("127.0.0.1", server.GetPort(), 5000, nullptr);
  second.SetReadTimeout(10000);
  ASSERT_TRUE(WaitFor(
      [&] { return logs.Has("ECP connection from 127.0.0.1 refused: thread: Resource temporarily unavailable"); }));
  EXPECT_THROW(second.ReadExact(1), ESocketError);

  third.Connect("127.0.0.1", server.GetPort(), 5000, nullptr);
  ASSERT_TRUE(WaitFor([&] { return server.GetClientCount() == 2; }));
  std::string frame = EncodeECPLogicState(12, true);
  server.Broadcast(frame);
  for (auto* client : {&first, &third}) {
    client->SetReadTimeout(10000);
    EXPECT_EQ(client->ReadExact(ECPFrameSize), frame);
  }
}

using test::TDescriptorFiller;

double ProcessCPUSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(ECPServerTest, AcceptFailingForWantOfDescriptorsPausesTheLoopAndRecovers) {
  if (test::kSanitizerNeedsDescriptors) GTEST_SKIP() << "the sanitizer runtime needs free descriptors";
  TLogList logs;
  TECPServer server("test", nullptr, logs.Event());
  server.Start(0);
  TTCPSocket client;
  {
    TDescriptorFiller filler;
    ASSERT_TRUE(filler.Full());
    filler.Spare();
    // Queued by the kernel; the server has no descriptor left to take it.
    client.Connect("127.0.0.1", server.GetPort(), 5000, nullptr);
    // A loop that retries at once burns a whole core here.
    double before = ProcessCPUSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    double used = ProcessCPUSeconds() - before;
    EXPECT_LT(used, 0.375) << "CPU seconds while accept failed";
    EXPECT_TRUE(logs.Has("ECP server: Too many open files"));
    EXPECT_EQ(server.GetClientCount(), 0u);
  }
  ASSERT_TRUE(WaitFor([&] { return server.GetClientCount() == 1; }));
  std::string frame = EncodeECPLogicState(3, true);
  server.Broadcast(frame);
  client.SetReadTimeout(10000);
  EXPECT_EQ(client.ReadExact(ECPFrameSize), frame);
}

TEST_F(VirtualCoreTest, ECPConnectionDrivesTheCoreThroughItsServer) {
  auto core = Make(R"({"6":{"Sources":[{"Logic":5}]}})", true);
  core->Start();
  TDHDECPConnectionConfigData config;
  config.SetConfig(
      ParsePersistentJSON(R"({"ID":"ecp","MQTT":{"Enabled":false},"LevelNotification":"None"})")->AsObject());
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
