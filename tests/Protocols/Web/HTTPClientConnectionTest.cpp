#include "Protocols/Web/HTTPClientConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include "BusRecorder.h"
#include "Classes/Engine.h"
#include "Classes/ParameterCache.h"
#include "HTTPTestPeer.h"

namespace quintor {
namespace {

TEST(HTTPClientConfigTest, KeysDefaultsAndParameters) {
  THTTPClientConnectionConfigData config;
  config.InitNew();
  EXPECT_TRUE(config.PollingEnabled);
  EXPECT_EQ(config.PollingInterval, 5000);
  EXPECT_EQ(config.ParseMode, pmNone);
  auto saved = config.GetConfig();
  EXPECT_EQ(saved->FindString("Type", ""), "HTTPClient");
  for (const char* key :
       {"URL", "AuthUser", "AuthPassword", "AuthToken", "PollingEnabled", "PollingInterval", "ParseMode", "CAFile"})
    EXPECT_TRUE(saved->HasName(key)) << key;
  EXPECT_EQ(saved->FindString("ParseMode", ""), "None");

  struct Case {
    std::string Stored;
    THTTPClientParseMode Mode;
    std::vector<std::string> Parameters;
  };
  const Case cases[] = {
      {R"({"ParseMode":"JSON","PollingInterval":250})", pmJSON, {"poll"}},
      {R"({"ParseMode":"XML"})", pmNone, {"poll", "data"}},
      {R"({})", pmNone, {"poll", "data"}},
  };
  for (const auto& c : cases) {
    THTTPClientConnectionConfigData read;
    read.SetConfig(ParsePersistentJSON(c.Stored)->AsObject());
    EXPECT_EQ(read.ParseMode, c.Mode) << c.Stored;
    std::vector<std::string> ids;
    for (const auto& info : read.GetParameterList()) ids.push_back(info.ID);
    EXPECT_EQ(ids, c.Parameters) << c.Stored;
  }
  const auto list = config.GetParameterList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ValueDefinition.ValueType, pvtTrigger);
  EXPECT_EQ(list[0].Flags, TParameterFlags{tsCanWrite});
  EXPECT_EQ(list[1].Caption, "data");
  EXPECT_EQ(list[1].Flags, TParameterFlags{tsCanRead});
}

TEST(HTTPClientFlattenTest, LeavesOfNestedObjectsAndArraysInDocumentOrder) {
  const auto leaves =
      FlattenJSON(ParsePersistentJSON(
                      R"({"studio":{"onair":true,"level":-12.5},"list":[1,"x",null],"a/b":{"":0.1},"e":{},"f":[]})"),
                  "data", {});
  std::vector<std::string> described;
  described.reserve(leaves.size());
  for (const auto& leaf : leaves)
    described.push_back(leaf.Path + " " + TEnum<TParameterValueType>::ToKey(leaf.Value.ValueType) + " " +
                        leaf.Value.ToString());
  EXPECT_EQ(described, (std::vector<std::string>{"data/studio/onair Boolean true", "data/studio/level Float -12.5",
                                                 "data/list/0 Float 1", "data/list/1 String x", "data/list/2 String ",
                                                 "data/a/b/ Float 0.1"}));
}

TEST(HTTPClientFlattenTest, DepthAndLeafCountAreBounded) {
  auto nested = [](int iDepth) {
    return std::string(static_cast<size_t>(iDepth), '[') + "1" + std::string(static_cast<size_t>(iDepth), ']');
  };
  auto many = [](int iCount) {
    std::string text = "[";
    for (int i = 0; i < iCount; ++i) text += (i ? ",-6.5" : "-6.5");
    return text + "]";
  };
  struct Case {
    std::string Body;
    size_t Leaves;      // when accepted
    std::string Error;  // empty: accepted
  };
  const Case cases[] = {
      {nested(64), 1, ""},
      {nested(65), 0, "JSON answer nests deeper than 64 levels; nothing published"},
      {many(10000), 10000, ""},
      {many(10001), 0, "JSON answer holds more than 10000 values; nothing published"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body.substr(0, 70));
    try {
      EXPECT_EQ(FlattenJSON(ParsePersistentJSON(c.Body), "data", {}).size(), c.Leaves);
      EXPECT_TRUE(c.Error.empty());
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), c.Error);
    }
  }
}

class HTTPClientConnectionTest : public ::testing::Test {
 protected:
  HTTPClientConnectionTest() : fCache(fBus), fRecorder(fBus) {
    fContext.MessageBus = &fBus;
    fContext.ParameterCache = &fCache;
    fLimits.TotalTimeout = std::chrono::milliseconds(500);
  }

  TConnectionPtr Start(const std::string& iConfig) {
    fConfig.SetConfig(ParsePersistentJSON(iConfig)->AsObject());
    fConfig.ID = "web";
    fConfig.MQTTEnabled = false;
    TConnectionPtr connection =
        TConnectionTypeRegistry::GetConnectionTypeInfo("HTTPClient").ConnectionClass(fContext, fConfig);
    dynamic_cast<THTTPClientConnection&>(*connection).SetRequestLimits(fLimits);
    connection->Start();
    return connection;
  }
  std::string Config(const std::string& iPath, const std::string& iMore) {
    return Format(R"({"URL":"%s"%s})", fPeer.URL(iPath), iMore.empty() ? "" : "," + iMore);
  }

  std::vector<TParameterStateChangeMessage> StatesOf(const std::string& iParameter) {
    auto states = fRecorder.States();
    std::erase_if(states, [&](const auto& s) { return s.Connection != "web" || s.Parameter != iParameter; });
    return states;
  }
  // Every state the connection published, as "path type value", in order.
  std::vector<std::string> DescribedStates() {
    std::vector<std::string> described;
    for (const auto& s : fRecorder.States())
      if (s.Connection == "web")
        described.push_back(s.Parameter + " " + TEnum<TParameterValueType>::ToKey(s.State.CurrentValue.ValueType) +
                            " " + s.State.CurrentValue.ToString());
    return described;
  }
  bool WaitForLogContaining(const std::string& iPart, std::chrono::milliseconds iTimeout = std::chrono::seconds(10)) {
    return test::WaitFor([&] { return !LogsContaining(iPart).empty(); }, iTimeout);
  }
  std::vector<std::string> LogsContaining(const std::string& iPart) {
    auto texts = fRecorder.LogTexts();
    std::erase_if(texts, [&](const std::string& t) { return t.find(iPart) == std::string::npos; });
    return texts;
  }
  void Poll(TConnectionPtr& ioConnection) {
    ASSERT_TRUE(dynamic_cast<TBaseParameterConnection&>(*ioConnection)
                    .EnqueueSetRequest(TSetParameterInfo("poll", TParameterValue::NewTrigger())));
  }

  test::THTTPTestPeer fPeer;
  TSimpleMQBus fBus;
  TParameterCache fCache;
  test::TBusRecorder fRecorder;
  TConnectionContext fContext;
  THTTPClientConnectionConfigData fConfig;
  THTTPRequestLimits fLimits;
};

TEST_F(HTTPClientConnectionTest, BodyIsPublishedAsDataOnlyWhenItChanges) {
  fPeer.Route("/status", R"({"body":"on air"})");
  auto connection = Start(Config("/status", R"("PollingInterval":100)"));
  ASSERT_TRUE(fPeer.WaitForRequests(3));
  ASSERT_TRUE(fRecorder.Flush());
  auto states = StatesOf("data");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].State.CurrentValue.ValueType, pvtString);
  EXPECT_EQ(states[0].State.CurrentValue.AsString(), "on air");

  fPeer.Route("/status", R"({"body":"off \u00e4ir"})");
  ASSERT_TRUE(fRecorder.WaitForState("web", "data", "off \xC3\xA4ir"));
  const size_t seen = fPeer.Requests().size();
  ASSERT_TRUE(fPeer.WaitForRequests(seen + 2));
  ASSERT_TRUE(fRecorder.Flush());
  EXPECT_EQ(StatesOf("data").size(), 2u);
  EXPECT_EQ(connection->GetSubState(), cssConnected);
}

TEST_F(HTTPClientConnectionTest, JSONBodiesBecomeOneStatePerLeaf) {
  struct Case {
    std::string Body;
    std::vector<std::string> States;
  };
  const Case cases[] = {
      {R"({"studio":{"onair":true,"level":-12.5},"list":[1,"x",null]})",
       {"data/studio/onair Boolean true", "data/studio/level Float -12.5", "data/list/0 Float 1",
        "data/list/1 String x", "data/list/2 String "}},
      {"3", {"data Float 3"}},
      {R"([[0.1,2],[{"k":"\u00c4"}]])", {"data/0/0 Float 0.1", "data/0/1 Float 2", "data/1/0/k String \xC3\x84"}},
      {R"("text")", {"data String text"}},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body);
    const std::string path = "/json" + std::to_string(index++);
    fPeer.Route(path, Format(R"({"body":%s})", NewPersistentString(c.Body)->AsJSon(false, true)));
    fRecorder.Clear();
    auto connection = Start(Config(path, R"("ParseMode":"JSON","PollingEnabled":false)"));
    Poll(connection);
    ASSERT_TRUE(fRecorder.WaitForState("web", "poll", "(Trigger)"));
    ASSERT_TRUE(fRecorder.Flush());
    auto described = DescribedStates();
    std::erase(described, "poll Trigger (Trigger)");
    EXPECT_EQ(described, c.States);
  }
}

TEST_F(HTTPClientConnectionTest, PollFetchesOnceWhilePollingIsDisabledAndRepeatsNothingUnchanged) {
  fPeer.Route("/value", R"({"body":"{\"level\":-6.5}"})");
  auto connection = Start(Config("/value", R"("ParseMode":"JSON","PollingEnabled":false)"));
  ASSERT_TRUE(fRecorder.Flush());
  EXPECT_TRUE(fPeer.Requests().empty());
  Poll(connection);
  Poll(connection);
  ASSERT_TRUE(fPeer.WaitForRequests(2));
  ASSERT_TRUE(test::WaitFor([&] { return StatesOf("poll").size() == 2; }));
  ASSERT_TRUE(fRecorder.Flush());
  EXPECT_EQ(fPeer.Requests().size(), 2u);
  ASSERT_EQ(StatesOf("data/level").size(), 1u);
  EXPECT_EQ(StatesOf("data/level")[0].State.CurrentValue.AsFloat(), -6.5);
}

TEST_F(HTTPClientConnectionTest, CredentialsFromTheConfiguration) {
  struct Case {
    std::string Settings;
    std::string Authorization;
  };
  const Case cases[] = {
      {R"("AuthUser":"user","AuthPassword":"pw")", "Basic dXNlcjpwdw=="},
      {R"("AuthUser":"","AuthPassword":"pw")", ""},
      {R"("AuthToken":"t0k3n")", "Bearer t0k3n"},
  };
  size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Settings);
    auto connection = Start(Config("/auth", c.Settings + R"(,"PollingEnabled":false)"));
    Poll(connection);
    ASSERT_TRUE(fPeer.WaitForRequests(index + 1));
    const auto request = fPeer.Requests()[index++];
    EXPECT_EQ(request.Header("authorization"), c.Authorization);
    EXPECT_EQ(request.Header("user-agent"), TIdHTTPEx::UserAgent());
  }
}

TEST_F(HTTPClientConnectionTest, FailuresAreLoggedAndRetriedWithoutTouchingPublishedStates) {
  fPeer.Route("/status", R"({"body":"{\"level\":0.1}"})");
  auto connection = Start(Config("/status", R"("ParseMode":"JSON","PollingInterval":100)"));
  ASSERT_TRUE(fRecorder.WaitForState("web", "data/level", "0.1"));

  struct Case {
    std::string Answer;
    std::string Log;
  };
  const Case cases[] = {
      {R"({"status":404,"body":"{\"level\":2}"})", "Error: GET " + fPeer.URL("/status") + ": HTTP/1.1 404 Not Found"},
      {R"({"stall":true})", "Error: GET " + fPeer.URL("/status") + ": Operation timed out after"},
      {R"({"body":"{\"level\":"})", "Error: " + fPeer.URL("/status") + ": Not a valid JSON object"},
      {Format(R"({"bodyBytes":%d})", (size_t{16} << 20) + 1),
       "Error: GET " + fPeer.URL("/status") + Format(": answer larger than %d bytes", size_t{16} << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Answer);
    fPeer.Route("/status", c.Answer);
    const size_t seen = fPeer.Requests().size();
    // Logged, then tried again at the next tick.
    ASSERT_TRUE(WaitForLogContaining(c.Log)) << testing::PrintToString(fRecorder.LogTexts());
    ASSERT_TRUE(fPeer.WaitForRequests(seen + 2));
    EXPECT_EQ(LogsContaining(c.Log)[0].find(c.Log), 0u);
  }
  ASSERT_TRUE(fRecorder.Flush());
  EXPECT_EQ(StatesOf("data/level").size(), 1u);
  // While every poll fails the connection does not say it is connected; the next good answer
  // says so again.
  EXPECT_EQ(connection->GetSubState(), cssNotConnected);
  ASSERT_FALSE(fRecorder.SubStates().empty());
  EXPECT_EQ(fRecorder.SubStates()[0].State, cssNotConnected);

  fPeer.Route("/status", R"({"body":"{\"level\":-12.5}"})");
  EXPECT_TRUE(fRecorder.WaitForState("web", "data/level", "-12.5"));
  EXPECT_TRUE(test::WaitFor([&] { return connection->GetSubState() == cssConnected; }));
  EXPECT_EQ(fRecorder.SubStates().back().State, cssConnected);
}

TEST_F(HTTPClientConnectionTest, AFailedPollRequestIsReportedAndNotEchoed) {
  fPeer.Route("/broken", R"({"status":500})");
  auto connection = Start(Config("/broken", R"("PollingEnabled":false)"));
  Poll(connection);
  ASSERT_TRUE(
      fRecorder.WaitForLog("Error setting poll: GET " + fPeer.URL("/broken") + ": HTTP/1.1 500 Internal Server Error"));
  ASSERT_TRUE(fRecorder.Flush());
  EXPECT_TRUE(StatesOf("poll").empty());
  EXPECT_TRUE(StatesOf("data").empty());
}

TEST_F(HTTPClientConnectionTest, PollsNeverOverlap) {
  // Slow answers, a short interval and poll requests on top: the timer and the set-request
  // worker both fetch, but always one after the other.
  fPeer.Route("/slow", R"({"delayMs":150})");
  auto connection = Start(Config("/slow", R"("PollingInterval":100)"));
  for (int i = 0; i < 4; ++i) Poll(connection);
  ASSERT_TRUE(test::WaitFor([&] { return StatesOf("poll").size() == 4; }));
  ASSERT_TRUE(fPeer.WaitForRequests(6));
  for (const auto& request : fPeer.Requests()) EXPECT_EQ(request.InFlight, 1);
  // One handle, kept open: all on the same connection.
  for (const auto& request : fPeer.Requests()) EXPECT_EQ(request.Connection, fPeer.Requests()[0].Connection);
}

TEST_F(HTTPClientConnectionTest, PollingIntervalIsAtLeastATenthOfASecond) {
  struct Case {
    int Configured;
    int Used;
    bool Warned;
  };
  const Case cases[] = {{10, 100, true}, {0, 100, true}, {-5, 100, true}, {100, 100, false}, {250, 250, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Configured);
    fRecorder.Clear();
    const size_t before = fPeer.Requests().size();
    const auto started = std::chrono::steady_clock::now();
    auto connection = Start(Config("/tick", Format(R"("PollingInterval":%d)", c.Configured)));
    EXPECT_EQ(dynamic_cast<THTTPClientConnection&>(*connection).PollingIntervalMs(), c.Used);
    // The timer itself polls no faster: four requests take at least three intervals (a slow
    // machine only takes longer; at 10 ms they would take 30 ms).
    ASSERT_TRUE(fPeer.WaitForRequests(before + 4));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(c.Used * 3 * 9 / 10));
    connection.reset();
    ASSERT_TRUE(fRecorder.Flush());
    EXPECT_EQ(fRecorder.HasLog(Format("Polling interval of %d ms raised to 100 ms", c.Configured)), c.Warned);
  }
}

TEST_F(HTTPClientConnectionTest, StoppingEndsAFetchThatWaitsOnAStalledServer) {
  fPeer.Route("/hang", R"({"stall":true})");
  // Far beyond the wait below: only the stop can end the request in time.
  fLimits.TotalTimeout = std::chrono::seconds(60);
  auto connection = Start(Config("/hang", ""));
  ASSERT_TRUE(fPeer.WaitForRequests(1));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    connection.reset();
    stopped = true;
  });
  EXPECT_TRUE(test::WaitFor([&] { return stopped.load(); }, std::chrono::seconds(20)));
  stopper.join();
}

TEST(HTTPClientTLSConnectionTest, TheConfiguredCAIsTrustedAndOthersAreRefusedWithAClearLine) {
  test::TTestCertificates certificates;
  struct Case {
    std::string Certificate;
    bool GiveCA;
    std::string Error;  // part of the log line; empty: the body is published
  };
  const Case cases[] = {
      {"good", true, ""},
      {"good", false, "SSL certificate problem: unable to get local issuer certificate"},
      {"self", true, "SSL certificate problem: self-signed certificate"},
      {"otherhost", true, "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Certificate + (c.GiveCA ? " with CA" : " without CA"));
    test::THTTPTestPeer peer(certificates.Key(c.Certificate), certificates.Cert(c.Certificate));
    peer.Route("/secure", R"({"body":"secret level"})");
    TSimpleMQBus bus;
    test::TBusRecorder recorder(bus);
    TConnectionContext context;
    context.MessageBus = &bus;
    THTTPClientConnectionConfigData config;
    config.SetConfig(ParsePersistentJSON(Format(R"({"ID":"web","URL":"%s","CAFile":"%s","MQTT":{"Enabled":false}})",
                                                peer.URL("/secure"), c.GiveCA ? certificates.CAFile() : ""))
                         ->AsObject());
    auto connection = TConnectionTypeRegistry::GetConnectionTypeInfo("HTTPClient").ConnectionClass(context, config);
    connection->Start();
    if (c.Error.empty()) {
      EXPECT_TRUE(recorder.WaitForState("web", "data", "secret level"));
      continue;
    }
    const std::string expected = "Error: GET " + peer.URL("/secure") + ": ";
    ASSERT_TRUE(test::WaitFor([&] {
      for (const auto& text : recorder.LogTexts())
        if (text.starts_with(expected) && text.find(c.Error) != std::string::npos) return true;
      return false;
    })) << testing::PrintToString(recorder.LogTexts());
    EXPECT_TRUE(recorder.States().empty());
  }
}

TEST(HTTPClientEngineTest, StartsFromAConfigurationFile) {
  test::TTempDir dir;
  test::THTTPTestPeer peer;
  peer.Route("/studio", R"({"body":"{\"onair\":true}"})");
  std::filesystem::create_directories(dir.Path() / "Log");
  test::WriteFileBytes(dir.File("config.json"), Format(R"({"Connections":[{"Type":"HTTPClient","ID":"web",
      "Enabled":true,"URL":"%s","ParseMode":"JSON","PollingInterval":1000,"MQTT":{"Enabled":false}}]})",
                                                       peer.URL("/studio")));
  TEngine engine(dir.Path().string() + "/");
  test::TBusRecorder recorder(engine.GetMessageBus());
  engine.Initialize();
  engine.StartEnabledConnections();
  EXPECT_TRUE(recorder.WaitForState("web", "data/onair", "true"));
  engine.Finalize();
}

}  // namespace
}  // namespace quintor
