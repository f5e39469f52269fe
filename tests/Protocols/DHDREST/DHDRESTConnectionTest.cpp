#include "Protocols/DHDREST/DHDRESTConnection.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "../Web/HTTPTestPeer.h"
#include "BusRecorder.h"
#include "Classes/Engine.h"
#include "Classes/ParameterCache.h"

namespace quintor {
namespace {

TEST(DHDRESTConfigTest, ParametersInOrderAndPortDefault) {
  TDHDRESTConnectionConfigData config;
  config.InitNew();
  EXPECT_EQ(config.Port, 80);
  const auto saved = config.GetConfig();
  EXPECT_EQ(saved->FindString("Type", ""), "DHDREST");
  for (const char* key : {"Host", "Port", "Token"}) EXPECT_TRUE(saved->HasName(key)) << key;

  TDHDRESTConnectionConfigData read;
  read.SetConfig(ParsePersistentJSON(R"({"Host":"core","Token":"t"})")->AsObject());
  EXPECT_EQ(read.Port, 80);  // a missing port keeps the default
  read.SetConfig(ParsePersistentJSON(R"({"Host":"core","Port":8080})")->AsObject());
  EXPECT_EQ(read.Port, 8080);

  const auto list = config.GetParameterList();
  ASSERT_EQ(list.size(), 250u * 2 + 500 + 4);
  struct Case {
    size_t Index;
    std::string ID;
    std::string Caption;
    TParameterValueType Type;
  };
  const Case cases[] = {
      {0, "channel/1/label", "Channel 1 Label", pvtString},
      {1, "channel/1/snapshot", "Channel 1 Load Snapshot", pvtInteger},
      {499, "channel/250/snapshot", "Channel 250 Load Snapshot", pvtInteger},
      {500, "globallabel/1", "Global Label 1", pvtString},
      {999, "globallabel/500", "Global Label 500", pvtString},
      {1000, "mixer/1/snapshot", "Mixer 1 Load Snapshot", pvtInteger},
      {1003, "mixer/4/snapshot", "Mixer 4 Load Snapshot", pvtInteger},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list[c.Index].ID, c.ID);
    EXPECT_EQ(list[c.Index].Caption, c.Caption);
    EXPECT_EQ(list[c.Index].ValueDefinition.ValueType, c.Type) << c.ID;
  }
  for (const auto& info : list) {
    EXPECT_EQ(info.Flags, TParameterFlags{tsCanWrite}) << info.ID;
    EXPECT_EQ(info.Description, "") << info.ID;
  }
}

class DHDRESTConnectionTest : public ::testing::Test {
 protected:
  DHDRESTConnectionTest() : fCache(fBus), fRecorder(fBus) {
    fContext.MessageBus = &fBus;
    fContext.ParameterCache = &fCache;
  }

  TConnectionPtr Create(const std::string& iToken, int iPort = 0) {
    fConfig.SetConfig(ParsePersistentJSON(R"({"ID":"core","Host":"127.0.0.1","MQTT":{"Enabled":false}})")->AsObject());
    fConfig.Port = iPort ? iPort : fPeer.Port();
    fConfig.Token = iToken;
    return TConnectionTypeRegistry::GetConnectionTypeInfo("DHDREST").ConnectionClass(fContext, fConfig);
  }
  TConnectionPtr Start(const std::string& iToken, int iPort = 0) {
    auto connection = Create(iToken, iPort);
    connection->Start();
    return connection;
  }
  static void Set(TConnectionPtr& ioConnection, const std::string& iParameter, const TParameterValue& iValue) {
    ASSERT_TRUE(dynamic_cast<TBaseParameterConnection&>(*ioConnection)
                    .EnqueueSetRequest(TSetParameterInfo(iParameter, iValue)));
  }
  std::vector<std::string> EchoedStates() {
    std::vector<std::string> echoed;
    for (const auto& s : fRecorder.States())
      if (s.Connection == "core") echoed.push_back(s.Parameter + "=" + s.State.CurrentValue.ToString());
    return echoed;
  }

  test::THTTPTestPeer fPeer;
  TSimpleMQBus fBus;
  TParameterCache fCache;
  test::TBusRecorder fRecorder;
  TConnectionContext fContext;
  TDHDRESTConnectionConfigData fConfig;
};

TEST_F(DHDRESTConnectionTest, EachActionIsOneGETWithTheTokenFirst) {
  struct Case {
    std::string Token;
    std::string Parameter;
    TParameterValue Value;
    std::string Target;
  };
  const Case cases[] = {
      {"abc123", "channel/12/label", TParameterValue("Mic 1/2"),
       "/action/setchannellabel?Token=abc123&ObjectID=12&Name=Mic+1%2F2"},
      {"abc123", "channel/1/label", TParameterValue("\xC3\x84"),
       "/action/setchannellabel?Token=abc123&ObjectID=1&Name=%C3%84"},
      {"abc123", "channel/250/snapshot", TParameterValue(int64_t{7}),
       "/action/loadch?Token=abc123&ObjectID=250&SnapshotID=7"},
      {"abc123", "channel/3/snapshot", TParameterValue("12"), "/action/loadch?Token=abc123&ObjectID=3&SnapshotID=12"},
      {"abc123", "mixer/1/snapshot", TParameterValue(int64_t{3}),
       "/action/loadmx?Token=abc123&ObjectID=0&SnapshotID=3"},
      {"abc123", "mixer/4/snapshot", TParameterValue(12.5), "/action/loadmx?Token=abc123&ObjectID=3&SnapshotID=12"},
      {"abc123", "globallabel/500", TParameterValue(-6.5),
       "/action/setgloballabel?Token=abc123&ObjectID=500&Name=-6.5"},
      {"", "globallabel/1", TParameterValue("On Air"), "/action/setgloballabel?Token=&ObjectID=1&Name=On+Air"},
      {"a&b c#d", "globallabel/2", TParameterValue("x"), "/action/setgloballabel?Token=a%26b+c%23d&ObjectID=2&Name=x"},
  };
  size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Parameter + " " + c.Target);
    fRecorder.Clear();
    auto connection = Start(c.Token);
    Set(connection, c.Parameter, c.Value);
    ASSERT_TRUE(fPeer.WaitForRequests(index + 1));
    const auto request = fPeer.Requests()[index++];
    EXPECT_EQ(request.Method, "GET");
    EXPECT_EQ(request.URL, c.Target);
    EXPECT_EQ(request.Body, "");
    // Handled and echoed with the value asked for.
    EXPECT_TRUE(fRecorder.WaitForState("core", c.Parameter, c.Value.ToString()));
  }
}

TEST_F(DHDRESTConnectionTest, NumbersOutsideTheirRangesAreNotHandled) {
  auto connection = Start("t");
  for (const char* parameter : {"channel/0/label", "channel/251/label", "channel/0/snapshot", "channel/251/snapshot",
                                "mixer/0/snapshot", "mixer/5/snapshot", "globallabel/0", "globallabel/501",
                                "channel/1/label/x", "channel/01x/label", "channel/99999999999/label", "mixer/1"})
    Set(connection, parameter, TParameterValue(int64_t{1}));
  Set(connection, "mixer/2/snapshot", TParameterValue(int64_t{5}));
  ASSERT_TRUE(fRecorder.WaitForState("core", "mixer/2/snapshot", "5"));
  ASSERT_TRUE(fRecorder.Flush());
  // Requests are taken in order: everything before the last was done by now.
  ASSERT_EQ(fPeer.Requests().size(), 1u);
  EXPECT_EQ(fPeer.Requests()[0].URL, "/action/loadmx?Token=t&ObjectID=1&SnapshotID=5");
  EXPECT_EQ(EchoedStates(), std::vector<std::string>{"mixer/2/snapshot=5"});
}

TEST_F(DHDRESTConnectionTest, ASnapshotThatIsNoWholeNumberIsRefusedWithAWarning) {
  auto connection = Start("t");
  struct Case {
    TParameterValue Value;
    std::string Sent;  // the SnapshotID sent; empty: refused
  };
  const Case cases[] = {
      {TParameterValue("abc"), ""},
      {TParameterValue("3.5"), ""},
      {TParameterValue(""), ""},
      {TParameterValue("7 "), ""},
      {TParameterValue("99999999999"), ""},
      {TParameterValue(std::numeric_limits<double>::quiet_NaN()), ""},
      {TParameterValue(1e300), ""},
      {TParameterValue("-6"), "-6"},
      {TParameterValue("0"), "0"},
      {TParameterValue(-6.5), "-6"},
      {TParameterValue(true), "1"},
  };
  size_t sent = 0;
  int channel = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value.ToString());
    fRecorder.Clear();
    // A channel of its own per case: the warning is limited per parameter.
    const std::string parameter = Format("channel/%d/snapshot", ++channel);
    Set(connection, parameter, c.Value);
    // A request sent afterwards shows that nothing else went out before it.
    Set(connection, "mixer/3/snapshot", TParameterValue(int64_t{4}));
    ASSERT_TRUE(fRecorder.WaitForState("core", "mixer/3/snapshot", "4"));
    ASSERT_TRUE(fRecorder.Flush());
    const auto requests = fPeer.Requests();
    sent += c.Sent.empty() ? 1 : 2;
    ASSERT_EQ(requests.size(), sent);
    EXPECT_EQ(requests.back().URL, "/action/loadmx?Token=t&ObjectID=2&SnapshotID=4");
    if (c.Sent.empty()) {
      EXPECT_TRUE(fRecorder.HasLog(
          Format("Set request for %s not sent: %s is no snapshot number", parameter, c.Value.ToString())))
          << testing::PrintToString(fRecorder.LogTexts());
      EXPECT_EQ(EchoedStates(), std::vector<std::string>{"mixer/3/snapshot=4"});
    } else {
      EXPECT_EQ(requests[requests.size() - 2].URL,
                Format("/action/loadch?Token=t&ObjectID=%d&SnapshotID=%s", channel, c.Sent));
    }
  }
}

TEST_F(DHDRESTConnectionTest, FailuresAreWarningsWithoutEchoAndWithoutTheToken) {
  fPeer.Route("/action/setchannellabel", R"({"status":500,"body":"Token s3cretT0ken refused"})");
  fPeer.Route("/action/loadch", R"({"stall":true})");
  auto connection = Create("s3cretT0ken");
  THTTPRequestLimits limits;
  limits.TotalTimeout = std::chrono::milliseconds(500);
  dynamic_cast<TDHDRESTConnection&>(*connection).SetRequestLimits(limits);
  connection->Start();
  Set(connection, "channel/1/label", TParameterValue("x"));
  Set(connection, "channel/2/snapshot", TParameterValue(int64_t{1}));
  Set(connection, "globallabel/3", TParameterValue("fine"));
  ASSERT_TRUE(fRecorder.WaitForState("core", "globallabel/3", "fine"));
  ASSERT_TRUE(fRecorder.Flush());
  const std::string base = Format("http://127.0.0.1:%d", fPeer.Port());
  EXPECT_TRUE(fRecorder.HasLog("Error setting channel/1/label: GET " + base +
                               "/action/setchannellabel: HTTP/1.1 500 Internal Server Error"))
      << testing::PrintToString(fRecorder.LogTexts());
  const auto logs = fRecorder.LogTexts();
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [&](const std::string& l) {
                            return l.starts_with("Warning: Error setting channel/2/snapshot: GET " + base +
                                                 "/action/loadch: Operation timed out after");
                          }),
            1)
      << testing::PrintToString(logs);
  EXPECT_EQ(EchoedStates(), std::vector<std::string>{"globallabel/3=fine"});
  EXPECT_EQ(fPeer.Requests().size(), 3u);  // no retry

  // Nobody listens: libcurl's reason, still without the token.
  auto refused = Start("s3cretT0ken", test::FreeTcpPort());
  Set(refused, "channel/1/label", TParameterValue("y"));
  ASSERT_TRUE(test::WaitFor([&] {
    for (const auto& log : fRecorder.LogTexts())
      if (log.find("Couldn't connect to server") != std::string::npos) return true;
    return false;
  })) << testing::PrintToString(fRecorder.LogTexts());
  for (const auto& log : fRecorder.LogTexts()) EXPECT_EQ(log.find("s3cretT0ken"), std::string::npos) << log;
}

TEST_F(DHDRESTConnectionTest, StartIsRefusedWithoutHostOrWithABadPort) {
  struct Case {
    std::string Config;
    std::string Error;
  };
  const Case cases[] = {
      {R"({"ID":"core","Host":" "})", "No host configured"},
      {R"({"ID":"core","Host":"core","Port":70000})", "Invalid port: 70000"},
      {R"({"ID":"core","Host":"core","Port":0})", "Invalid port: 0"},
  };
  for (const auto& c : cases) {
    TDHDRESTConnectionConfigData config;
    config.SetConfig(ParsePersistentJSON(c.Config)->AsObject());
    config.MQTTEnabled = false;
    auto connection = TConnectionTypeRegistry::GetConnectionTypeInfo("DHDREST").ConnectionClass(fContext, config);
    try {
      connection->Start();
      ADD_FAILURE() << c.Config;
    } catch (const EConnectionError& e) {
      EXPECT_EQ(e.what(), c.Error);
    }
  }
  TDHDRESTConnectionConfigData v6;
  v6.SetConfig(ParsePersistentJSON(R"({"ID":"core","Host":"::1","Port":8080,"Token":"t"})")->AsObject());
  v6.MQTTEnabled = false;
  auto connection = TConnectionTypeRegistry::GetConnectionTypeInfo("DHDREST").ConnectionClass(fContext, v6);
  EXPECT_EQ(dynamic_cast<TDHDRESTConnection&>(*connection).BuildURL("/action/loadmx", {{"ObjectID", "0"}}),
            "http://[::1]:8080/action/loadmx?Token=t&ObjectID=0");
}

TEST(DHDRESTEngineTest, StartsFromAConfigurationFile) {
  test::TTempDir dir;
  test::THTTPTestPeer peer;
  std::filesystem::create_directories(dir.Path() / "Log");
  test::WriteFileBytes(dir.File("config.json"), Format(R"({"Connections":[{"Type":"DHDREST","ID":"core",
      "Enabled":true,"Host":"127.0.0.1","Port":%d,"Token":"abc","MQTT":{"Enabled":false}}]})",
                                                       peer.Port()));
  TEngine engine(dir.Path().string() + "/");
  test::TBusRecorder recorder(engine.GetMessageBus());
  engine.Initialize();
  engine.StartEnabledConnections();
  engine.GetMessageBus().PublishData(
      NullGUID, TSetParameterValueMessage("core", "channel/12/label", TParameterValue("Mic 1/2"), ""));
  ASSERT_TRUE(peer.WaitForRequests(1));
  EXPECT_EQ(peer.Requests()[0].URL, "/action/setchannellabel?Token=abc&ObjectID=12&Name=Mic+1%2F2");
  EXPECT_TRUE(recorder.WaitForState("core", "channel/12/label", "Mic 1/2"));
  engine.Finalize();
}

}  // namespace
}  // namespace quintor
