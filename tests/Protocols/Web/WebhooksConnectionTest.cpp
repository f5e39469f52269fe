#include "Protocols/Web/WebhooksConnection.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "BusRecorder.h"
#include "Classes/Engine.h"
#include "Classes/ParameterCache.h"
#include "HTTPTestPeer.h"

namespace quintor {
namespace {

TEST(WebhooksConfigTest, TargetsAreReadAndWrittenAsSixtyFourObjects) {
  TWebhooksConnectionConfigData config;
  config.SetConfig(ParsePersistentJSON(R"({"ID":"hooks","Targets":[
      {"URL":"http://a/x","Method":"PUT","ContentType":"application/xml","Payload":"<v>$VALUE</v>"},
      {"URL":"http://b","Method":"Teleport","ContentType":"Manual","AuthUser":"u","AuthPassword":"p",
       "Parameters":[{"Parameter":"state","Value":"$VALUE"},{"Parameter":"n"},7]},
      {"ContentType":"JSON"},
      {"ContentType":"Text","Method":"Mattermost","Destination":"town-square"},
      5]})")
                       ->AsObject());
  const auto& t = config.Targets;
  EXPECT_EQ(t[0].Method, wmPUT);
  EXPECT_EQ(t[0].ContentType, wctManual);
  EXPECT_EQ(t[0].ManualContentType, "application/xml");
  EXPECT_EQ(t[1].Method, wmGET);
  EXPECT_EQ(t[1].ContentType, wctManual);
  EXPECT_EQ(t[1].ManualContentType, "Manual");
  ASSERT_EQ(t[1].Parameters.size(), 2u);
  EXPECT_EQ(t[1].Parameters[1].Parameter, "n");
  EXPECT_EQ(t[1].Parameters[1].Value, "");
  EXPECT_EQ(t[2].ContentType, wctJSON);
  EXPECT_EQ(t[2].ManualContentType, "");
  EXPECT_EQ(t[3].ContentType, wctText);
  EXPECT_EQ(t[3].Method, wmMattermost);
  EXPECT_EQ(t[4].URL, "");

  const auto saved = config.GetConfig();
  const auto targets = saved->FindArrayOrEmpty("Targets");
  ASSERT_EQ(targets->GetCount(), 64);
  const auto first = targets->GetItem(0)->AsObject();
  EXPECT_EQ(first->FindString("ContentType", ""), "application/xml");
  EXPECT_EQ(first->FindString("Method", ""), "PUT");
  EXPECT_FALSE(first->HasName("Parameters"));
  EXPECT_EQ(targets->GetItem(1)->AsObject()->FindArrayOrEmpty("Parameters")->GetCount(), 2);
  EXPECT_EQ(targets->GetItem(2)->AsObject()->FindString("ContentType", ""), "JSON");
  EXPECT_EQ(targets->GetItem(63)->AsObject()->FindString("Method", ""), "GET");
  for (const char* key : {"URL", "AuthUser", "AuthPassword", "Method", "ContentType", "Destination", "Payload"})
    EXPECT_TRUE(targets->GetItem(63)->AsObject()->HasName(key)) << key;

  // Entries beyond the 64th are ignored; reading again gives the same configuration.
  auto longer = saved->Clone()->AsObject();
  auto array = NewPersistentArray();
  for (int i = 0; i < 70; ++i) array->AddObject()->SetString("URL", Format("http://h/%d", i + 1));
  longer->SetArray("Targets", array);
  TWebhooksConnectionConfigData reread;
  reread.SetConfig(longer);
  EXPECT_EQ(reread.Targets[63].URL, "http://h/64");
  EXPECT_EQ(reread.GetConfig()->FindArrayOrEmpty("Targets")->GetCount(), 64);

  const auto parameters = reread.GetParameterList();
  ASSERT_EQ(parameters.size(), 64u);
  EXPECT_EQ(parameters[2].ID, "target/3");
  EXPECT_EQ(parameters[2].Caption, "Target 3");
  EXPECT_EQ(parameters[2].Description, "http://h/3");
  EXPECT_EQ(parameters[2].Flags, TParameterFlags{tsCanWrite});
  EXPECT_EQ(parameters[2].ValueDefinition.ValueType, pvtString);

  // Listings show the description: no key of a chat hook's URL in it; the stored URL is whole.
  const std::string hook = "https://bot:pw@hooks.example.com/services/T0ABC12/B0DEF34/XyZ0123456789abcdefGHIJ?x=1";
  TWebhooksConnectionConfigData keyed;
  keyed.Targets[0].URL = hook;
  EXPECT_EQ(keyed.GetParameterList()[0].Description, "https://hooks.example.com/services/T0ABC12/B0DEF34/\xE2\x80\xA6");
  TWebhooksConnectionConfigData stored;
  stored.SetConfig(keyed.GetConfig());
  EXPECT_EQ(stored.Targets[0].URL, hook);
}

TEST(WebhooksClipboardTest, ATargetTravelsWithoutItsPassword) {
  TWebhookTarget target;
  target.URL = "https://hooks.example/x";
  target.AuthUser = "studio";
  target.AuthPassword = "s3cret";
  target.Method = wmPOSTRaw;
  target.ContentType = wctManual;
  target.ManualContentType = "application/xml";
  target.Payload = "<v>$VALUE</v>";
  target.Parameters = {{"a", "1"}};
  const std::string text = WebhookTargetToClipboardText(target);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(std::string(WebhookTargetClipboardFormat), "QuintorWebhookTarget");
  const TWebhookTarget pasted = WebhookTargetFromClipboardText(text);
  EXPECT_EQ(pasted.AuthPassword, "");
  EXPECT_EQ(pasted.AuthUser, "studio");
  EXPECT_EQ(pasted.Method, wmPOSTRaw);
  EXPECT_EQ(pasted.ManualContentType, "application/xml");
  EXPECT_EQ(pasted.Payload, "<v>$VALUE</v>");
  ASSERT_EQ(pasted.Parameters.size(), 1u);
  EXPECT_EQ(pasted.Parameters[0].Value, "1");
  // The configuration keeps it.
  EXPECT_EQ(WebhookTargetToJSON(target)->FindString("AuthPassword", ""), "s3cret");
  for (const char* bad : {"[1,2]", "\"text\"", "{\"URL\":", ""})
    EXPECT_THROW(WebhookTargetFromClipboardText(bad), Exception) << bad;
}

class WebhooksConnectionTest : public ::testing::Test {
 protected:
  WebhooksConnectionTest() : fCache(fBus), fRecorder(fBus) {
    fContext.MessageBus = &fBus;
    fContext.ParameterCache = &fCache;
  }

  // iTargets: JSON objects for the slots from 1 on; "$URL" stands for the peer's address.
  TConnectionPtr Start(const std::string& iTargets) {
    std::string targets = iTargets;
    for (size_t pos; (pos = targets.find("$URL")) != std::string::npos;) targets.replace(pos, 4, fPeer.URL(""));
    fConfig.SetConfig(ParsePersistentJSON(R"({"ID":"hooks","Targets":[)" + targets + "]}")->AsObject());
    fConfig.MQTTEnabled = false;
    TConnectionPtr connection =
        TConnectionTypeRegistry::GetConnectionTypeInfo("Webhooks").ConnectionClass(fContext, fConfig);
    THTTPRequestLimits limits;
    limits.TotalTimeout = std::chrono::seconds(2);
    dynamic_cast<TWebhooksConnection&>(*connection).SetRequestLimits(limits);
    connection->Start();
    return connection;
  }
  static void Set(TConnectionPtr& ioConnection, const std::string& iParameter, const TParameterValue& iValue) {
    TSetParameterInfo info(iParameter, iValue);
    info.SourceConnection = "desk";
    info.SourceParameter = "logic/12";
    info.SourceValue = TParameterValue(true);
    info.Description = "On-air light";
    ASSERT_TRUE(dynamic_cast<TBaseParameterConnection&>(*ioConnection).EnqueueSetRequest(info));
  }
  std::vector<std::string> EchoedStates() {
    std::vector<std::string> echoed;
    for (const auto& s : fRecorder.States())
      if (s.Connection == "hooks") echoed.push_back(s.Parameter + "=" + s.State.CurrentValue.ToString());
    return echoed;
  }

  test::THTTPTestPeer fPeer;
  TSimpleMQBus fBus;
  TParameterCache fCache;
  test::TBusRecorder fRecorder;
  TConnectionContext fContext;
  TWebhooksConnectionConfigData fConfig;
};

TEST_F(WebhooksConnectionTest, EachMethodSendsItsRequestForm) {
  struct Case {
    std::string Target;  // the object of target 3
    std::string Value;
    std::string Method;
    std::string URL;
    std::string ContentType;
    std::string Body;  // exact
  };
  const std::string query =
      R"("Parameters":[{"Parameter":"state","Value":"$VALUE"},{"Parameter":"name","Value":"$PARAMETER"}])";
  const Case cases[] = {
      {R"({"URL":"$URL/hook?x=1","Method":"GET",)" + query + "}", "on air", "GET", "/hook?state=on+air&name=target%2F3",
       "", ""},
      {R"({"URL":"$URL/hook?x=1","Method":"GET",)" + query + "}", "\xC3\xA4", "GET",
       "/hook?state=%C3%A4&name=target%2F3", "", ""},
      {R"({"URL":"$URL/hook?x=1","Method":"GET",)" + query + "}", "it's (ok)", "GET",
       "/hook?state=it's+(ok)&name=target%2F3", "", ""},
      {R"({"URL":"$URL/hook?x=1","Method":"GET"})", "on air", "GET", "/hook", "", ""},
      {R"({"URL":"$URL/form","Method":"POST",)" + query + "}", "on air", "POST", "/form",
       "application/x-www-form-urlencoded", "state=on+air&name=target%2F3"},
      {R"({"URL":"$URL/form","Method":"POST","Parameters":[{"Parameter":"my state","Value":"$VALUE"}]})", "it's (ok)",
       "POST", "/form", "application/x-www-form-urlencoded", "my+state=it%27s+%28ok%29"},
      {R"({"URL":"$URL/raw","Method":"POSTRaw","ContentType":"Text","Payload":"$SOURCECONNECTION/$SOURCEPARAMETER=$SOURCEVALUE: $DESCRIPTION -> $VALUE"})",
       "-12.5", "POST", "/raw", "text/plain", "desk/logic/12=true: On-air light -> -12.5"},
      {R"({"URL":"$URL/raw","Method":"POSTRaw","ContentType":"application/xml","Payload":"<v>$VALUE</v>"})", "a<b",
       "POST", "/raw", "application/xml", "<v>a<b</v>"},
      {R"({"URL":"$URL/put","Method":"PUT","ContentType":"Text","Payload":"$VALUE"})", "\xC3\xA4", "PUT", "/put",
       "text/plain", "\xC3\xA4"},
      {R"({"URL":"$URL/gone?id=4","Method":"DELETE","Payload":"ignored"})", "x", "DELETE", "/gone?id=4", "", ""},
      {R"({"URL":"$URL/chat","Method":"Mattermost","Destination":"town-square","Payload":"Line 1\r\nLine 2: $VALUE"})",
       "\xC3\xA4", "POST", "/chat", "application/json",
       "{\"text\":\"Line 1\\nLine 2: \xC3\xA4\",\"channel\":\"town-square\"}"},
      {R"({"URL":"$URL/chat","Method":"Mattermost","Payload":"say \"$VALUE\""})", "hi\" \t\x01", "POST", "/chat",
       "application/json", "{\"text\":\"say \\\"hi\\\" \\t\\u0001\\\"\"}"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Target);
    auto connection = Start(R"({},{},)" + cases[i].Target);
    Set(connection, "target/3", TParameterValue(cases[i].Value));
    ASSERT_TRUE(fPeer.WaitForRequests(i + 1));
    const auto request = fPeer.Requests()[i];
    EXPECT_EQ(request.Method, cases[i].Method);
    EXPECT_EQ(request.URL, cases[i].URL);
    EXPECT_EQ(request.Header("content-type"), cases[i].ContentType);
    EXPECT_EQ(request.Body, cases[i].Body);
    EXPECT_FALSE(request.HasHeader("content-encoding"));
    EXPECT_EQ(request.Header("user-agent"), TIdHTTPEx::UserAgent());
    // Handled and echoed with the value set.
    EXPECT_TRUE(fRecorder.WaitForState("hooks", "target/3", cases[i].Value));
  }
}

TEST_F(WebhooksConnectionTest, JSONPayloadsKeepTheirStructureWhateverTheValueHolds) {
  struct Case {
    std::string ContentType;
    std::string Value;
  };
  const Case cases[] = {
      {"JSON", "12"},
      {"JSON", "say \"hi\"\\\n\x01"},
      {"JSON", "\xC3\xA4"},
      {"application/json; charset=utf-8", "\"}, \"count\": 99, \"x\": {\""},
      {"application/vnd.studio+json", "back\\slash"},
  };
  size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ContentType + " " + c.Value);
    auto connection = Start(Format(
        R"({"URL":"$URL/json","Method":"PUT","ContentType":"%s","Payload":"{\"msg\":\"Value is $VALUE\",\"count\":3,\"list\":[\"$PARAMETER\",{\"$VALUE\":1}]}"})",
        c.ContentType));
    Set(connection, "target/1", TParameterValue(c.Value));
    ASSERT_TRUE(fPeer.WaitForRequests(index + 1));
    const auto request = fPeer.Requests()[index++];
    EXPECT_EQ(request.Method, "PUT");
    const auto body = ParsePersistentJSON(request.Body)->AsObject();
    EXPECT_EQ(body->FindString("msg", ""), "Value is " + c.Value);
    EXPECT_EQ(body->FindNumber("count", 0), 3);
    EXPECT_EQ(body->GetCount(), 3) << request.Body;
    const auto list = body->FindArrayOrEmpty("list");
    ASSERT_EQ(list->GetCount(), 2) << request.Body;
    EXPECT_EQ(list->GetItem(0)->AsString()->GetValue(), "target/1");
    if (c.ContentType == "JSON") {
      EXPECT_EQ(request.Header("content-type"), "application/json");
      // Member names are not searched for placeholders; the text is pure ASCII.
      EXPECT_TRUE(list->GetItem(1)->AsObject()->HasName("$VALUE"));
      for (unsigned char ch : request.Body) EXPECT_LT(ch, 0x80);
    }
  }
}

TEST_F(WebhooksConnectionTest, MultipartFieldsCarryTheirValuesAsUTF8) {
  auto connection = Start(
      R"({"URL":"$URL/upload","Method":"POSTFormData","Parameters":[{"Parameter":"state","Value":"$VALUE"},{"Parameter":"who","Value":"$SOURCEPARAMETER"}]})");
  Set(connection, "target/1", TParameterValue("on \xC3\xA4ir"));
  ASSERT_TRUE(fPeer.WaitForRequests(1));
  const auto request = fPeer.Requests()[0];
  EXPECT_EQ(request.Method, "POST");
  const std::string type = request.Header("content-type");
  const std::string marker = "multipart/form-data; boundary=";
  ASSERT_TRUE(type.starts_with(marker)) << type;
  const std::string boundary = "--" + type.substr(marker.size());
  const std::string expected = boundary +
                               "\r\nContent-Disposition: form-data; name=\"state\"\r\n"
                               "Content-Type: text/plain; charset=UTF-8\r\n"
                               "Content-Transfer-Encoding: binary\r\n\r\n"
                               "on \xC3\xA4ir\r\n" +
                               boundary +
                               "\r\nContent-Disposition: form-data; name=\"who\"\r\n"
                               "Content-Type: text/plain; charset=UTF-8\r\n"
                               "Content-Transfer-Encoding: binary\r\n\r\n"
                               "logic/12\r\n" +
                               boundary + "--\r\n";
  EXPECT_EQ(request.Body, expected);
}

TEST_F(WebhooksConnectionTest, CredentialsOfTheTargetGoAsBasicHeader) {
  auto connection = Start(R"({"URL":"$URL/a","AuthUser":"studio","AuthPassword":"pw"},{"URL":"$URL/b"})");
  Set(connection, "target/1", TParameterValue("x"));
  Set(connection, "target/2", TParameterValue("y"));
  ASSERT_TRUE(fPeer.WaitForRequests(2));
  EXPECT_EQ(fPeer.Requests()[0].Header("authorization"), "Basic c3R1ZGlvOnB3");
  // The next target's request does not inherit them.
  EXPECT_FALSE(fPeer.Requests()[1].HasHeader("authorization"));
}

TEST_F(WebhooksConnectionTest, RequestsForOtherOrEmptyTargetsAreNotHandled) {
  auto connection = Start(R"({"URL":"$URL/one"},{},{"URL":""})");
  for (const char* parameter :
       {"target/0", "target/65", "target/3", "target/2", "target/x", "target/1/x", "xtarget/1", "target/99999999999"})
    Set(connection, parameter, TParameterValue("v"));
  Set(connection, "target/1", TParameterValue("last"));
  ASSERT_TRUE(fRecorder.WaitForState("hooks", "target/1", "last"));
  ASSERT_TRUE(fRecorder.Flush());
  // The worker takes the requests in order, so all before the last were done by now.
  ASSERT_EQ(fPeer.Requests().size(), 1u);
  EXPECT_EQ(fPeer.Requests()[0].URL, "/one");
  EXPECT_EQ(EchoedStates(), std::vector<std::string>{"target/1=last"});
}

TEST_F(WebhooksConnectionTest, FailuresFailTheSetWithoutEchoOrRetry) {
  fPeer.Route("/hooks/s3cretKey0123456789/broken", R"({"status":500})");
  fPeer.Route("/hang", R"({"stall":true})");
  auto connection = Start(R"({"URL":"$URL/hooks/s3cretKey0123456789/broken?key=s3cret","Method":"POST"},
      {"URL":"$URL/json","Method":"POSTRaw","ContentType":"JSON","Payload":"{\"msg\":"},
      {"URL":"$URL/hang","Method":"DELETE"},
      {"URL":"$URL/fine"})");
  struct Case {
    std::string Parameter;
    std::string Log;  // its start
  };
  const Case cases[] = {
      {"target/1", "Error setting target/1: POST " + fPeer.URL("/hooks/\xE2\x80\xA6/broken") +
                       ": HTTP/1.1 500 Internal Server Error"},
      {"target/2", "Error setting target/2: Not a valid JSON object"},
      {"target/3", "Error setting target/3: DELETE " + fPeer.URL("/hang") + ": Operation timed out after"},
  };
  for (const auto& c : cases) Set(connection, c.Parameter, TParameterValue("v"));
  Set(connection, "target/4", TParameterValue("after"));
  ASSERT_TRUE(fRecorder.WaitForState("hooks", "target/4", "after"));
  ASSERT_TRUE(fRecorder.Flush());
  const auto logs = fRecorder.LogTexts();
  for (const auto& c : cases)
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [&](const std::string& l) { return l.starts_with("Warning: " + c.Log); }),
              1)
        << c.Log << "\n"
        << testing::PrintToString(logs);
  for (const auto& log : logs) EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_EQ(EchoedStates(), std::vector<std::string>{"target/4=after"});
  // Nothing was tried twice: the broken, the stalled and the fine request, once each.
  std::vector<std::string> urls;
  for (const auto& request : fPeer.Requests()) urls.push_back(request.URL);
  EXPECT_EQ(urls, (std::vector<std::string>{"/hooks/s3cretKey0123456789/broken?key=s3cret", "/hang", "/fine"}));
}

TEST_F(WebhooksConnectionTest, SetsGoOutOneAfterAnotherOnOneKeptConnection) {
  fPeer.Route("/slow", R"({"delayMs":30})");
  auto connection = Start(R"({"URL":"$URL/slow","Method":"POSTRaw","ContentType":"Text","Payload":"$VALUE"})");
  constexpr int kCount = 8;
  for (int i = 0; i < kCount; ++i) Set(connection, "target/1", TParameterValue(Format("%d", i)));
  ASSERT_TRUE(fPeer.WaitForRequests(kCount));
  const auto requests = fPeer.Requests();
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(requests[static_cast<size_t>(i)].Body, Format("%d", i));
    EXPECT_EQ(requests[static_cast<size_t>(i)].InFlight, 1);
    EXPECT_EQ(requests[static_cast<size_t>(i)].Connection, requests[0].Connection);
  }
}

TEST(WebhooksEngineTest, StartsFromAConfigurationFile) {
  test::TTempDir dir;
  test::THTTPTestPeer peer;
  std::filesystem::create_directories(dir.Path() / "Log");
  test::WriteFileBytes(dir.File("config.json"), Format(R"({"Connections":[{"Type":"Webhooks","ID":"hooks",
      "Enabled":true,"Targets":[{"URL":"%s","Method":"GET","Parameters":[{"Parameter":"v","Value":"$VALUE"}]}],
      "MQTT":{"Enabled":false}}]})",
                                                       peer.URL("/hook")));
  TEngine engine(dir.Path().string() + "/");
  test::TBusRecorder recorder(engine.GetMessageBus());
  engine.Initialize();
  engine.StartEnabledConnections();
  engine.GetMessageBus().PublishData(NullGUID,
                                     TSetParameterValueMessage("hooks", "target/1", TParameterValue(0.1), ""));
  ASSERT_TRUE(peer.WaitForRequests(1));
  EXPECT_EQ(peer.Requests()[0].URL, "/hook?v=0.1");
  EXPECT_TRUE(recorder.WaitForState("hooks", "target/1", "0.1"));
  engine.Finalize();
}

}  // namespace
}  // namespace quintor
