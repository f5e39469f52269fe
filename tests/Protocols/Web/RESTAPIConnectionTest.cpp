#include "Protocols/Web/RESTAPIConnection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>

#include "BusRecorder.h"
#include "Classes/DateTime.h"
#include "Classes/ParameterCache.h"
#include "Protocols/Web/MimeTypes.h"
#include "TestSupport.h"
#include "WebTestPeers.h"

namespace quintor {
namespace {

using namespace std::chrono_literals;
using test::WaitFor;

struct THTTPAnswer {
  int Status = 0;
  std::string Reason;
  std::map<std::string, std::string> Headers;  // lower-case names
  std::string Body;
};

std::string ShellQuote(const std::string& iText) {
  std::string quoted = "'";
  for (char c : iText) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

THTTPAnswer ParseHead(const std::string& iHead) {
  THTTPAnswer answer;
  auto lineEnd = iHead.find("\r\n");
  std::string statusLine = iHead.substr(0, lineEnd);
  auto space = statusLine.find(' ');
  if (space != std::string::npos) {
    answer.Status = std::stoi(statusLine.substr(space + 1, 3));
    if (statusLine.size() > space + 5) answer.Reason = statusLine.substr(space + 5);
  }
  size_t pos = lineEnd + 2;
  while (pos < iHead.size()) {
    auto end = iHead.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string line = iHead.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      answer.Headers[name] = value;
    }
    pos = end + 2;
  }
  return answer;
}

// curl, the real HTTP peer: "-i" output split into status, headers and body.
THTTPAnswer Curl(const std::vector<std::string>& iArgs) {
  std::string command = "curl -sS -i --path-as-is --max-time 20";
  for (const auto& arg : iArgs) command += " " + ShellQuote(arg);
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char chunk[4096];
  while (size_t n = std::fread(chunk, 1, sizeof(chunk), pipe)) output.append(chunk, n);
  ::pclose(pipe);
  auto end = output.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  THTTPAnswer answer = ParseHead(output.substr(0, end + 2));
  answer.Body = output.substr(end + 4);
  return answer;
}

// One request on a raw connection; the answer read by its Content-Length.
THTTPAnswer RawRequest(test::TRawWSClient& iClient, const std::string& iRequest, bool iHead = false) {
  iClient.SendBytes(iRequest);
  std::string head = iClient.ReadHead();
  if (head.empty()) return {};
  THTTPAnswer answer = ParseHead(head);
  if (!iHead) answer.Body = iClient.ReadBytes(std::stoul(answer.Headers["content-length"]));
  return answer;
}

class RESTAPIConnectionTest : public ::testing::Test {
 protected:
  RESTAPIConnectionTest() : fCache(fBus), fRecorder(fBus) {
    fContext.MessageBus = &fBus;
    fContext.ParameterCache = &fCache;
    fCache.SetStaticParameters(
        "Console1",
        {TParameterInfo("channel/2/level", "", "", TParameterValueDefinition::NewFloat(), {tsCanRead}),
         TParameterInfo("logic/3", "", "", TParameterValueDefinition::NewBoolean(), {tsCanRead}),
         TParameterInfo("logic/4", "", "", TParameterValueDefinition::NewBoolean(), {tsCanRead, tsCanWrite}),
         TParameterInfo("", "", "", TParameterValueDefinition::NewInteger(), {tsCanRead})});
    SetState("Console1", "channel/2/level", 0.5);
    SetState("Console1", "count", TParameterValue(int64_t{42}));
    SetState("Console1", "onair", true);
    SetState("Console1", "name", std::string("a\"b \xC3\xBC"));
    SetState("Console1", "go", TParameterValue::NewTrigger());
    SetState("Console1", "", TParameterValue(int64_t{7}));
    SetState("Console1", "unknown", TParameterValue(int64_t{1}), false);
    SetState("Console1", "logic/3", false);
    SetState("Console1", "sentinel", true);
    EXPECT_TRUE(WaitFor([&] {
      TParameterState state;
      return fCache.TryGetParameterState("Console1", "sentinel", state);
    }));
  }

  void SetState(const std::string& iConnection, const std::string& iParameter, TParameterValue iValue,
                bool iKnown = true) {
    TParameterState state;
    state.CurrentValue = std::move(iValue);
    state.ValueKnown = iKnown;
    fBus.PublishData(NullGUID, TParameterStateChangeMessage(iConnection, iParameter, state));
  }

  void Start(const std::string& iConfig = "{}", const TRESTAPILimits& iLimits = {},
             TRESTAPIConnection::TThreadStarter iThreadStarter = {}) {
    fConfig.SetConfig(ParsePersistentJSON(iConfig)->AsObject());
    fConfig.ID = "rest";
    fConfig.Port = 0;  // the system picks a free one
    fConfig.BindIP = "127.0.0.1";
    fConnection = TConnectionTypeRegistry::GetConnectionTypeInfo("RESTAPI").ConnectionClass(fContext, fConfig);
    static_cast<TRESTAPIConnection&>(*fConnection).SetLimits(iLimits);
    if (iThreadStarter) static_cast<TRESTAPIConnection&>(*fConnection).SetThreadStarter(std::move(iThreadStarter));
    fConnection->Start();
    fPort = static_cast<TRESTAPIConnection&>(*fConnection).GetListeningPort();
  }

  std::string URL(const std::string& iPath) const { return "http://127.0.0.1:" + std::to_string(fPort) + iPath; }
  std::string WSURL(const std::string& iCredentials = "") const {
    return "ws://" + iCredentials + "127.0.0.1:" + std::to_string(fPort) + "/ws";
  }
  size_t WSClients() const { return static_cast<TRESTAPIConnection&>(*fConnection).GetWebSocketClientCount(); }

  // A line that names a peer's port, which the test does not know.
  bool WaitForLogEnding(const std::string& iEnd) {
    return WaitFor([&] {
      for (const auto& line : fRecorder.LogTexts())
        if (line.size() >= iEnd.size() && line.compare(line.size() - iEnd.size(), iEnd.size(), iEnd) == 0) return true;
      return false;
    });
  }

  std::vector<std::string> SetRequests() {
    std::vector<std::string> list;
    for (const auto& r : fRecorder.SetRequests())
      list.push_back(r.Connection + "|" + r.Parameter + "|" +
                     std::string(TEnumDeclaration<TParameterValueType>::Names[r.Value.ValueType]) + "|" +
                     r.Value.ToString());
    return list;
  }

  TSimpleMQBus fBus;
  TParameterCache fCache;
  test::TBusRecorder fRecorder;
  TGatewayStatus fStatus;  // handed over only by the tests of the status answers
  TConnectionContext fContext;
  TRESTAPIConnectionConfigData fConfig;
  TConnectionPtr fConnection;
  int fPort = 0;
};

TEST(RESTAPIConnectionConfigTest, KeysDefaultsAndRegistration) {
  TRESTAPIConnectionConfigData config;
  EXPECT_EQ(config.Port, 17011);
  config.Port = 18000;
  config.BindIP = "10.0.0.1";
  config.SetConfig(
      ParsePersistentJSON(R"({"ID":"r","DocumentRoot":"/srv","WebSocketParameters":["^a/","b",3]})")->AsObject());
  EXPECT_EQ(config.Port, 18000);  // missing: kept
  EXPECT_EQ(config.BindIP, "10.0.0.1");
  EXPECT_EQ(config.DocumentRoot, "/srv");
  EXPECT_EQ(config.WebSocketParameters, (std::vector<std::string>{"^a/", "b"}));
  config.SetConfig(ParsePersistentJSON(R"({"ID":"r","Port":8080,"AuthUser":"u"})")->AsObject());
  EXPECT_EQ(config.DocumentRoot, "");  // missing: emptied
  EXPECT_TRUE(config.WebSocketParameters.empty());
  config.WebSocketParameters = {"x", "y"};
  EXPECT_EQ(config.GetConfig()->AsJSon(),
            R"({"Type":"RESTAPI","ID":"r","Description":"","Location":"","Group":"","Port":8080,"BindIP":"10.0.0.1",)"
            R"("DocumentRoot":"","AuthUser":"u","AuthPassword":"","AuthToken":"","WebSocketParameters":["x","y"],)"
            R"("AllowedOrigins":[],"AllowedHosts":[]})");
  config.SetConfig(ParsePersistentJSON(R"({"ID":"r","AllowedOrigins":["http://panel:8080",7,"null"]})")->AsObject());
  EXPECT_EQ(config.AllowedOrigins, (std::vector<std::string>{"http://panel:8080", "null"}));
  // A port no int can hold is not cast into some other port.
  config.SetConfig(ParsePersistentJSON(R"({"ID":"r","Port":4294983306})")->AsObject());
  EXPECT_EQ(config.Port, -1);

  auto info = TConnectionTypeRegistry::GetConnectionTypeInfo("RESTAPI");
  EXPECT_EQ(info.Category, "Internal");
  EXPECT_EQ(info.Description, "REST API");
}

TEST(RESTAPIMimeTypesTest, SystemTableAndBuiltInFallback) {
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("mime.types"), "# comment\ntext/x-test\ttst TS2\napplication/x-other tst\n");
  TMimeTypes table(dir.File("mime.types"));
  TMimeTypes builtIn(dir.File("missing"));
  struct Case {
    const TMimeTypes& Types;
    std::string File;
    std::string Type;
  };
  for (const auto& c :
       {Case{table, "/a/b.tst", "text/x-test"}, Case{table, "B.Ts2", "text/x-test"},
        Case{table, "page.html", "application/octet-stream"}, Case{builtIn, "/x/page.HTML", "text/html"},
        Case{builtIn, "app.js", "text/javascript"}, Case{builtIn, "dir.d/noext", "application/octet-stream"},
        Case{TMimeTypes::System(), "style.css", "text/css"}})
    EXPECT_EQ(c.Types.ForFileName(c.File), c.Type) << c.File;
}

TEST_F(RESTAPIConnectionTest, ReadingValuesFollowsTheAcceptRule) {
  Start();
  struct Case {
    std::string Path;
    std::string Accept;
    int Status;
    std::string ContentType;
    std::string Body;
  };
  const std::string text = "text/plain; charset=UTF-8";
  const Case cases[] = {
      {"/parameters/Console1/channel/2/level", "", 200, text, "0.5"},
      {"/parameters/Console1/channel/2/level", "application/json", 200, "application/json", "0.5"},
      {"/parameters/Console1/channel%2F2%2Flevel", "", 200, text, "0.5"},
      {"/parameters/Console1/count", "application/json", 200, "application/json", "42"},
      {"/parameters/Console1/onair", "application/json", 200, "application/json", "true"},
      {"/parameters/Console1/onair", "", 200, text, "true"},
      {"/parameters/Console1/name", "application/json", 200, "application/json", "\"a\\\"b \\u00fc\""},
      {"/parameters/Console1/name", "", 200, text, "a\"b \xC3\xBC"},
      {"/parameters/Console1/count", "application/json; charset=utf-8", 200, text, "42"},
      {"/parameters/Console1/count", "text/html,application/json;q=0.9,*/*;q=0.8", 200, text, "42"},
      {"/parameters/Console1/count", "Application/JSON", 200, text, "42"},
      {"/parameters/Console1/go", "", 200, text, "(Trigger)"},
      {"/parameters/Console1/go", "application/json", 200, "application/json", "null"},
      {"/parameters/Console1/", "", 200, text, "7"},
      {"/parameters/Console1/unknown", "", 503, "", "The state of the parameter is currently unknown"},
      {"/parameters/Console1/logic/4", "", 503, "", "The state of the parameter is currently unknown"},
      {"/parameters/Console1/nothing", "", 404, "", "The requested resource was not found"},
      {"/parameters/Console2/count", "", 404, "", "The requested resource was not found"},
      {"/parameters/Console1", "", 404, "", "The requested resource was not found"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{URL(c.Path)};
    if (!c.Accept.empty()) args.insert(args.begin(), {"-H", "Accept: " + c.Accept});
    auto answer = Curl(args);
    SCOPED_TRACE(c.Path + " [" + c.Accept + "]");
    EXPECT_EQ(answer.Status, c.Status);
    EXPECT_EQ(answer.Body, c.Body);
    if (!c.ContentType.empty()) {
      EXPECT_EQ(answer.Headers["content-type"], c.ContentType);
    }
    if (c.Status == 503) {
      EXPECT_EQ(answer.Reason, "State unknown");
    }
    if (c.Status == 404) {
      EXPECT_EQ(answer.Reason, "Not found");
    }
  }
}

TEST_F(RESTAPIConnectionTest, AuthenticationByBasicCredentialsOrBearerToken) {
  struct Case {
    std::string Config;
    std::vector<std::string> Credentials;
    int Status;
    std::string Challenge;
  };
  const std::string both = R"({"AuthUser":"studio","AuthPassword":"s3cret","AuthToken":"tok-123"})";
  const Case cases[] = {
      {"{}", {}, 200, ""},
      {R"({"AuthUser":"studio","AuthPassword":"s3cret"})", {}, 401, "Basic realm=\"REST API\""},
      {R"({"AuthUser":"studio","AuthPassword":"s3cret"})", {"-u", "studio:s3cret"}, 200, ""},
      {R"({"AuthUser":"studio","AuthPassword":"s3cret"})", {"-u", "Studio:s3cret"}, 401, "Basic realm=\"REST API\""},
      {R"({"AuthUser":"studio","AuthPassword":"s3cret"})", {"-u", "studio:s3cre"}, 401, "Basic realm=\"REST API\""},
      {R"({"AuthUser":"studio","AuthPassword":"s3cret"})",
       {"-H", "Authorization: Bearer s3cret"},
       401,
       "Basic realm=\"REST API\""},
      {R"({"AuthUser":"studio"})", {"-u", "studio:"}, 200, ""},
      {R"({"AuthToken":"tok-123"})", {}, 401, "Bearer realm=\"REST API\""},
      {R"({"AuthToken":"tok-123"})", {"-H", "Authorization: Bearer tok-123"}, 200, ""},
      {R"({"AuthToken":"tok-123"})", {"-H", "Authorization: bearer tok-123"}, 200, ""},
      {R"({"AuthToken":"tok-123"})", {"-H", "Authorization: Bearer tok-12"}, 401, "Bearer realm=\"REST API\""},
      {R"({"AuthToken":"tok-123"})", {"-u", ":tok-123"}, 401, "Bearer realm=\"REST API\""},
      {both, {"-u", "studio:s3cret"}, 200, ""},
      {both, {"-H", "Authorization: Bearer tok-123"}, 200, ""},
      {both, {"-u", "studio:tok-123"}, 401, "Basic realm=\"REST API\""},
  };
  for (const auto& c : cases) {
    Start(c.Config);
    SCOPED_TRACE(c.Config + " " + (c.Credentials.empty() ? "" : c.Credentials.back()));
    for (const std::string method : {"GET", "PUT"}) {
      auto args = c.Credentials;
      args.insert(args.end(), {"-X", method, URL("/parameters/Console1/count")});
      auto answer = Curl(args);
      // Authentication comes first for every method; PUT then finds nothing.
      EXPECT_EQ(answer.Status, c.Status != 200 ? c.Status : method == "GET" ? 200 : 404) << method;
      EXPECT_EQ(answer.Headers["www-authenticate"], c.Challenge) << method;
      if (c.Status == 200 && method == "GET") {
        EXPECT_EQ(answer.Body, "42");
      }
    }
    fConnection.reset();
  }
  for (const auto& text : fRecorder.LogTexts()) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("tok-123"), std::string::npos) << text;
  }
}

TEST_F(RESTAPIConnectionTest, StatusListingAndMetricsAnswers) {
  fContext.Status = &fStatus;
  fStatus.SetConnection({"Console1", "DHDECP", "Desk \"A\"", true, csRunning, cssNotConnected});
  std::atomic<TConnectionSubState> connected{cssConnected};
  fStatus.SetSubState("Console1", connected);
  fStatus.SetConnection({"Spare", "LWRP", "", false, csStopped, cssConnected});
  fStatus.CountersFor("Console1")->ParameterChanges += 12;
  fStatus.CountersFor("Console1")->SetRequests += 5;
  fStatus.RuleFirings += 3;
  Start();
  auto health = Curl({URL("/health")});
  EXPECT_EQ(health.Status, 503);  // until every enabled connection has been started
  EXPECT_EQ(health.Body, R"({"status":"not running","connections":{"Console1":{"state":"Running",)"
                         R"("subState":"Connected"},"Spare":{"state":"Stopped","subState":"NotConnected"}}})");
  fStatus.SetRunning(true);

  struct Case {
    std::string Path;
    int Status;
    std::string Body;  // whole body, or "~text" for a part of it
  };
  const Case cases[] = {
      {"/health", 200, "~{\"status\":\"running\","},
      {"/connections", 200,
       R"([{"id":"Console1","type":"DHDECP","description":"Desk \"A\"","enabled":true,"state":"Running",)"
       R"("subState":"Connected"},{"id":"Spare","type":"LWRP","description":"","enabled":false,)"
       R"("state":"Stopped","subState":"NotConnected"}])"},
      {"/connections/Console1/parameters", 200,
       R"(~{"parameter":"count","caption":"","value":42,"text":"42","type":"Integer","known":true,"updated":""})"},
      {"/connections/Console1/parameters", 200,
       R"(~{"parameter":"unknown","caption":"","value":null,"text":"","type":"Integer","known":false,"updated":""})"},
      {"/connections/Console1/parameters", 200, R"(~{"parameter":"channel\/2\/level","caption":"","value":0.5,)"},
      {"/connections/Console1/parameters", 200, R"(~"value":"a\"b \u00fc","text":"a\"b \u00fc","type":"String")"},
      {"/connections/Spare/parameters", 200, "[]"},
      {"/connections/Nobody/parameters", 404, "The requested resource was not found"},
      {"/connections/Console1/parameters/", 404, "The requested resource was not found"},
      {"/connections//parameters", 404, "The requested resource was not found"},
      {"/connections/a/b/parameters", 404, "The requested resource was not found"},
      {"/parameters/Console1/", 200, "7"},  // still the parameter with the empty path
      {"/metrics", 200, "~quintor_connections{state=\"running\"} 1\nquintor_connections{state=\"error\"} 0\n"},
      {"/metrics", 200, "~quintor_connection_connected{connection=\"Console1\"} 1\n"},
      {"/metrics", 200, "~quintor_connection_connected{connection=\"Spare\"} 0\n"},
      {"/metrics", 200, "~quintor_parameter_changes_total{connection=\"Console1\"} 12\n"},
      {"/metrics", 200, "~quintor_set_requests_total{connection=\"Console1\"} 5\n"},
      {"/metrics", 200, "~quintor_rule_firings_total 3\n"},
      {"/metrics", 200, "~quintor_websocket_clients{connection=\"rest\"} 0\n"},
      {"/metrics", 200, "~quintor_bus_queue_depth{receiver=\"rest\"} "},
      {"/metrics", 200, "~process_resident_memory_bytes "},
  };
  for (const auto& c : cases) {
    auto answer = Curl({URL(c.Path)});
    EXPECT_EQ(answer.Status, c.Status) << c.Path;
    if (c.Body.rfind('~', 0) == 0)
      EXPECT_NE(answer.Body.find(c.Body.substr(1)), std::string::npos) << c.Path << "\n" << answer.Body;
    else
      EXPECT_EQ(answer.Body, c.Body) << c.Path;
  }
  auto metrics = Curl({URL("/metrics")});
  EXPECT_EQ(metrics.Headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  // A WebSocket client is counted while it stays.
  {
    test::TRawWSClient client(fPort);
    ASSERT_EQ(client.Handshake().rfind("HTTP/1.1 101", 0), 0u);
    ASSERT_TRUE(WaitFor([&] { return WSClients() == 1; }));
    EXPECT_NE(Curl({URL("/metrics")}).Body.find("quintor_websocket_clients{connection=\"rest\"} 1\n"),
              std::string::npos);
  }
  // The gauges of a stopped connection are gone, not read from a connection that is gone.
  fConnection.reset();
  EXPECT_EQ(fStatus.MetricsText().find("quintor_websocket_clients{connection=\"rest\"}"), std::string::npos);
  EXPECT_EQ(fStatus.MetricsText().find("receiver=\"rest\""), std::string::npos);
}

TEST_F(RESTAPIConnectionTest, StatusAnswersNeedTheCredentials) {
  fContext.Status = &fStatus;
  fStatus.SetConnection({"Console1", "DHDECP", "", true, csRunning, cssConnected});
  fStatus.SetRunning(true);
  Start(R"({"AuthUser":"studio","AuthPassword":"s3cret","AuthToken":"tok-123"})");
  for (const std::string path : {"/health", "/metrics", "/connections", "/connections/Console1/parameters"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Curl({URL(path)}).Status, 401);
    EXPECT_EQ(Curl({"-u", "studio:wrong", URL(path)}).Status, 401);
    auto answer = Curl({"-u", "studio:s3cret", URL(path)});
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(Curl({"-H", "Authorization: Bearer tok-123", URL(path)}).Status, 200);
    // Nothing of the credentials comes back.
    EXPECT_EQ(answer.Body.find("s3cret"), std::string::npos) << answer.Body;
    EXPECT_EQ(answer.Body.find("tok-123"), std::string::npos) << answer.Body;
    EXPECT_EQ(answer.Body.find("studio"), std::string::npos) << answer.Body;
  }
}

TEST_F(RESTAPIConnectionTest, UpdateChecksAndPublishes) {
  Start();
  struct Case {
    std::vector<std::string> Args;
    int Status;
    std::string Body;
    std::string Published;  // "" when nothing is
  };
  const Case cases[] = {
      {{"-X", "POST", URL("/update")}, 400, "parameter is missing", ""},
      {{"-d", "parameter=&value=1", URL("/update")}, 400, "parameter is missing", ""},
      {{"-d", "parameter=/logic/3&value=1", URL("/update")}, 400, "parameter has an invalid format", ""},
      {{"-d", "parameter=Console1&value=1", URL("/update")}, 400, "parameter has an invalid format", ""},
      {{"-d", "parameter=Console1/logic/3&value=1", URL("/update")}, 400, "Parameter is not writable", ""},
      {{"-d", "parameter=Console1/nothing&value=1", URL("/update")}, 404, "The requested resource was not found", ""},
      {{"-d", "parameter=Console1/logic/3&value=1&force=true", URL("/update")},
       200,
       "OK",
       "Console1|logic/3|pvtString|1"},
      {{"-d", "parameter=Console1/logic/3&value=1&force=TRUE", URL("/update")}, 400, "Parameter is not writable", ""},
      {{"-d", "parameter=Nobody/x&force=true", URL("/update")}, 200, "OK", "Nobody|x|pvtString|"},
      {{"-d", "parameter=Console1%2Flogic%2F4&value=a+b%26c", URL("/update")},
       200,
       "OK",
       "Console1|logic/4|pvtString|a b&c"},
      {{"-X", "POST", URL("/update?parameter=Console1/logic/4&value=on%20air")},
       200,
       "OK",
       "Console1|logic/4|pvtString|on air"},
      // The query string comes before the form body.
      {{"-d", "value=form", URL("/update?parameter=Console1/logic/4&value=query")},
       200,
       "OK",
       "Console1|logic/4|pvtString|query"},
      // A body that is no form is not read as one.
      {{"-H", "Content-Type: text/plain", "-d", "parameter=Console1/logic/4", URL("/update")},
       400,
       "parameter is missing",
       ""},
  };
  size_t published = 0;
  for (const auto& c : cases) {
    auto answer = Curl(c.Args);
    SCOPED_TRACE(c.Args[c.Args.size() - 2] + " " + c.Args.back());
    EXPECT_EQ(answer.Status, c.Status);
    EXPECT_EQ(answer.Body, c.Body);
    if (c.Status == 200) {
      EXPECT_EQ(answer.Headers["content-type"], "text/plain; charset=UTF-8");
    }
    if (c.Status == 400) {
      EXPECT_EQ(answer.Reason, "Bad Request");
    }
    if (!c.Published.empty()) {
      ++published;
      ASSERT_TRUE(WaitFor([&] { return SetRequests().size() == published; }));
      EXPECT_EQ(SetRequests().back(), c.Published);
    }
  }
  auto requests = fRecorder.SetRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].Description, "");
  EXPECT_EQ(requests[0].SourceConnection, "");
  EXPECT_EQ(SetRequests().size(), published);
}

TEST_F(RESTAPIConnectionTest, OtherMethodsAndPathsAreNotFound) {
  Start();
  struct Case {
    std::string Method;
    std::string Path;
  };
  for (const auto& c : {Case{"PUT", "/parameters/Console1/count"}, Case{"DELETE", "/parameters/Console1/count"},
                        Case{"PATCH", "/update"}, Case{"GET", "/update"}, Case{"POST", "/ws"},
                        Case{"POST", "/parameters/Console1/count"}, Case{"GET", "/"}, Case{"GET", "/index.html"}}) {
    auto answer = Curl({"-X", c.Method, URL(c.Path)});
    EXPECT_EQ(answer.Status, 404) << c.Method << " " << c.Path;
    EXPECT_EQ(answer.Body, "The requested resource was not found") << c.Method << " " << c.Path;
  }
  // HEAD: the answer GET would get without its body, and the connection stays usable.
  test::TRawWSClient client(fPort);
  auto head = RawRequest(client, "HEAD /parameters/Console1/count HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Headers["content-length"], "2");
  auto missing = RawRequest(client, "HEAD /parameters/Console1/nothing HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_EQ(missing.Status, 404);
  EXPECT_EQ(missing.Headers["content-length"], "36");
  auto health = RawRequest(client, "HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_NE(health.Status, 404);
  auto next = RawRequest(client, "GET /parameters/Console1/count HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(next.Status, 200);
  EXPECT_EQ(next.Body, "42");
  EXPECT_TRUE(SetRequests().empty());
}

TEST_F(RESTAPIConnectionTest, StaticFilesStayInsideTheDocumentRoot) {
  namespace fs = std::filesystem;
  test::TTempDir dir;
  fs::create_directories(dir.Path() / "www" / "sub");
  fs::create_directories(dir.Path() / "www-private");
  test::WriteFileBytes(dir.File("www/index.html"), "<h1>Studio</h1>");
  test::WriteFileBytes(dir.File("www/style.css"), "h1{}");
  test::WriteFileBytes(dir.File("www/data.bin"), std::string("\0\1\2", 3));
  test::WriteFileBytes(dir.File("www/sub/a.txt"), "a");
  test::WriteFileBytes(dir.File("www-private/secret.txt"), "private");
  test::WriteFileBytes(dir.File("secret.txt"), "outside");
  fs::create_symlink(dir.Path() / "secret.txt", dir.Path() / "www" / "escape.txt");
  fs::create_directory_symlink(dir.Path() / "www-private", dir.Path() / "www" / "priv");
  fs::create_symlink(dir.Path() / "www" / "sub" / "a.txt", dir.Path() / "www" / "inside.txt");
  Start(R"({"DocumentRoot":")" + dir.File("www") + R"("})");

  struct Case {
    std::string Path;
    int Status;
    std::string ContentType;
    std::string Body;
  };
  const Case cases[] = {
      {"/index.html", 200, "text/html; charset=UTF-8", "<h1>Studio</h1>"},
      {"/style.css", 200, "text/css; charset=UTF-8", "h1{}"},
      {"/data.bin", 200, "application/octet-stream; charset=UTF-8", std::string("\0\1\2", 3)},
      {"/sub/a.txt", 200, "text/plain; charset=UTF-8", "a"},
      {"/sub/../index.html", 200, "text/html; charset=UTF-8", "<h1>Studio</h1>"},
      {"/inside.txt", 200, "text/plain; charset=UTF-8", "a"},
      {"/", 404, "", ""},
      {"/sub", 404, "", ""},
      {"/missing.html", 404, "", ""},
      {"/../secret.txt", 404, "", ""},
      {"/%2e%2e/secret.txt", 404, "", ""},
      {"/..%2fsecret.txt", 404, "", ""},
      {"/../www-private/secret.txt", 404, "", ""},
      {"/escape.txt", 404, "", ""},
      {"/priv/secret.txt", 404, "", ""},
      {"/index.html%00.css", 404, "", ""},
      {"/parameters/Console1", 404, "", ""},
  };
  for (const auto& c : cases) {
    auto answer = Curl({URL(c.Path)});
    SCOPED_TRACE(c.Path);
    EXPECT_EQ(answer.Status, c.Status);
    if (c.Status == 200) {
      EXPECT_EQ(answer.Headers["content-type"], c.ContentType);
      EXPECT_EQ(answer.Body, c.Body);
    } else {
      EXPECT_EQ(answer.Body, "The requested resource was not found");
    }
  }
  // Reading values still wins over files.
  EXPECT_EQ(Curl({URL("/parameters/Console1/count")}).Body, "42");
}

TEST_F(RESTAPIConnectionTest, WebSocketPushesFilteredChangesAsText) {
  Start(R"({"WebSocketParameters":["^Console1/logic/","name$"]})");
  test::TNodePeer first("ws-client.js", {WSURL()});
  test::TNodePeer second("ws-client.js", {WSURL()});
  ASSERT_TRUE(first.WaitForLine("open"));
  ASSERT_TRUE(second.WaitForLine("open"));
  ASSERT_TRUE(WaitFor([&] { return WSClients() == 2; }));
  SetState("Console2", "logic/1", true);                        // filtered out
  SetState("Console1", "gain", 0.5);                            // filtered out
  SetState("Console1", "logic/1", 0.5);                         // float
  SetState("Console2", "name", std::string("12"));              // string that looks like a number
  SetState("Console1", "logic/2", true, false);                 // unknown values are pushed too
  SetState("Console1", "logic/5", std::string("q\"\xC3\xBC"));  // escaped, pure ASCII
  // The system's printer escapes "/" too.
  const std::vector<std::string> expected = {
      R"(message {"p":"Console1\/logic\/1","v":"0.5"})", R"(message {"p":"Console2\/name","v":"12"})",
      R"(message {"p":"Console1\/logic\/2","v":"true"})", R"(message {"p":"Console1\/logic\/5","v":"q\"\u00fc"})"};
  for (auto* peer : {&first, &second}) {
    EXPECT_TRUE(peer->WaitForLine(expected.back()));
    auto lines = peer->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected);
  }
  // One client leaves; the other goes on receiving.
  first.WriteLine("close");
  ASSERT_TRUE(first.WaitForLine("close 1005"));
  ASSERT_TRUE(WaitFor([&] { return WSClients() == 1; }));
  SetState("Console1", "logic/9", int64_t{3});
  EXPECT_TRUE(second.WaitForLine(R"(message {"p":"Console1\/logic\/9","v":"3"})"));
}

TEST_F(RESTAPIConnectionTest, WebSocketClientMessagesBecomeSetRequests) {
  Start();
  test::TNodePeer peer("ws-client.js", {WSURL()});
  ASSERT_TRUE(peer.WaitForLine("open"));
  for (const std::string message : {
           R"([1,2])",
           R"(5)",
           R"("text")",
           R"({"v":1})",
           R"({"p":"Console1/gain"})",
           R"({"p":"/gain","v":1})",
           R"({"p":3,"v":1})",
           R"(not json)",
           R"({"p":"Console1/gain","v":3})",
           R"({"p":"Console1/label","v":null})",
           R"({"p":"Console1/label","v":"x y"})",
           R"({"p":"Console1/logic/3","v":true})",
           R"({"p":"Console1/list","v":[1,"\u00fc",{"a":null}]})",
           R"({"p":"Nobody/x","v":0.25})",
       })
    peer.WriteLine("send " + message);
  peer.WriteLine("binary {\"p\":\"Console1/gain\",\"v\":9}");
  peer.WriteLine("send {\"p\":\"Console1/last\",\"v\":1}");
  ASSERT_TRUE(WaitFor([&] { return !SetRequests().empty() && SetRequests().back().rfind("Console1|last", 0) == 0; }));
  EXPECT_EQ(SetRequests(), (std::vector<std::string>{
                               "Console1|gain|pvtFloat|3",
                               "Console1|label|pvtString|",
                               "Console1|label|pvtString|x y",
                               "Console1|logic/3|pvtBoolean|true",
                               "Console1|list|pvtString|[1,\"\xC3\xBC\",{\"a\":null}]",
                               "Nobody|x|pvtFloat|0.25",
                               "Console1|last|pvtFloat|1",
                           }));
}

TEST_F(RESTAPIConnectionTest, WebSocketUpgradeAnswersAndAuthentication) {
  Start(R"({"AuthUser":"studio","AuthPassword":"pw"})");
  {
    test::TNodePeer refused("ws-client.js", {WSURL()});
    EXPECT_TRUE(refused.WaitForLine("status 401"));
    test::TNodePeer admitted("ws-client.js", {WSURL("studio:pw@")});
    EXPECT_TRUE(admitted.WaitForLine("open"));
  }
  // Refused handshakes are ordinary answers; the connection stays usable.
  test::TRawWSClient client(fPort);
  const std::string auth = "Authorization: Basic c3R1ZGlvOnB3\r\n";
  const std::string upgrade = "Upgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n";
  auto plain =
      RawRequest(client, "GET /ws HTTP/1.1\r\nHost: x\r\n" + auth +
                             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_EQ(plain.Status, 400);
  EXPECT_EQ(plain.Body, "WebSocket upgrade expected");
  auto version =
      RawRequest(client, "GET /ws HTTP/1.1\r\nHost: x\r\n" + auth + upgrade +
                             "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_EQ(version.Status, 426);
  EXPECT_EQ(version.Reason, "Upgrade Required");
  EXPECT_EQ(version.Headers["sec-websocket-version"], "13");
  auto key =
      RawRequest(client, "GET /ws HTTP/1.1\r\nHost: x\r\n" + auth + upgrade + "Sec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(key.Status, 400);
  EXPECT_EQ(key.Body, "Sec-WebSocket-Key header missing");
  std::string head =
      client.Handshake(auth + "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
  auto upgraded = ParseHead(head);
  EXPECT_EQ(upgraded.Status, 101);
  EXPECT_EQ(upgraded.Headers["sec-websocket-accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(WaitFor([&] { return WSClients() == 1; }));
  // Stopping the connection ends the link.
  fConnection.reset();
  EXPECT_TRUE(client.WaitForEOF());
}

TEST_F(RESTAPIConnectionTest, KeepAliveAndBoundsOnWhatAPeerSends) {
  TRESTAPILimits limits;
  limits.IdleTimeoutMs = 500;
  Start(R"({"AuthUser":"studio","AuthPassword":"hunter2"})", limits);
  const std::string auth = "Authorization: Basic c3R1ZGlvOmh1bnRlcjI=\r\n";
  {
    test::TRawWSClient client(fPort);
    for (int i = 0; i < 3; ++i) {
      auto answer = RawRequest(client, "GET /parameters/Console1/count HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n");
      EXPECT_EQ(answer.Status, 200);
      EXPECT_EQ(answer.Body, "42");
    }
    // Silent after the answers: closed after the idle time.
    EXPECT_TRUE(client.WaitForEOF(5s));
  }
  {
    test::TRawWSClient silent(fPort);
    EXPECT_TRUE(silent.WaitForEOF(5s));
  }
  struct Case {
    std::string Request;
    int Status;
  };
  const Case cases[] = {
      {"GET /parameters/Console1/count HTTP/1.1\r\nHost: x\r\n" + auth + "X-Big: " + std::string(20000, 'a') +
           "\r\n\r\n",
       431},
      {"POST /update HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Type: application/x-www-form-urlencoded\r\n" +
           "Content-Length: 2000000\r\n\r\nparameter=",
       413},
      {"NOT A REQUEST\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    test::TRawWSClient client(fPort);
    auto answer = RawRequest(client, c.Request);
    EXPECT_EQ(answer.Status, c.Status) << c.Request.substr(0, 40);
    EXPECT_TRUE(client.WaitForEOF());
  }
  // One refusal line a second per address: the first request's (the one that carried the
  // credentials) is written, the two after it within the second are held back and counted.
  ASSERT_TRUE(WaitFor([&] { return !fRecorder.LogTexts().empty(); }));
  EXPECT_NE(fRecorder.LogTexts()[0].find("Request header fields too large"), std::string::npos)
      << fRecorder.LogTexts()[0];
  for (const auto& text : fRecorder.LogTexts()) {
    EXPECT_NE(text.find("HTTP request from 127.0.0.1:"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("c3R1ZGlvOmh1bnRlcjI"), std::string::npos) << text;
  }
}

// One GET with "Connection: close" from the local address iSource; the status, 0 when the link
// ended without an answer.
int GetFrom(const std::string& iSource, int iPort, const std::string& iPath) {
  int descriptor = test::ConnectFrom(iSource, iPort);
  if (descriptor < 0) return 0;
  TTCPSocket socket(descriptor);
  socket.SetReadTimeout(10000);
  std::string answer;
  try {
    socket.Write("GET " + iPath + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    for (;;) answer += socket.ReadAvailable();
  } catch (const std::exception&) {
    // the end of the answer, or of a refused link
  }
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
}

// One address that opens every connection it can and sends nothing: it gets its share, the
// silent links are closed after the request time-out, and another address is served meanwhile.
TEST_F(RESTAPIConnectionTest, ConnectionsOfOneAddressTakeOnlyTheirShareAndSilentOnesAreClosedSoon) {
  TRESTAPILimits limits;
  limits.MaxClients = 40;
  limits.MaxClientsPerAddress = 20;
  limits.RequestTimeoutMs = 1500;
  Start("{}", limits);
  std::vector<std::unique_ptr<TTCPSocket>> silent;
  for (int i = 0; i < 60; ++i) {
    int descriptor = test::ConnectFrom("127.0.0.1", fPort);
    ASSERT_GE(descriptor, 0);
    silent.push_back(std::make_unique<TTCPSocket>(descriptor));
  }
  ASSERT_TRUE(
      fRecorder.WaitForLog("HTTP server: more than 20 client connections from 127.0.0.1; new ones are refused"));
  EXPECT_EQ(GetFrom("127.0.0.2", fPort, "/parameters/Console1/count"), 200);
  auto opened = std::chrono::steady_clock::now();
  // Every silent link ends: the refused ones at once, the taken ones after the time-out.
  for (auto& socket : silent) {
    socket->SetReadTimeout(10000);
    EXPECT_THROW(socket->ReadExact(1), ESocketError);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - opened, 8s);
  silent.clear();
  EXPECT_TRUE(WaitFor([&] { return GetFrom("127.0.0.1", fPort, "/parameters/Console1/count") == 200; }));
}

// The listing of a connection as it was built whole before: an array of every item's object.
std::string WholeListing(const TParameterCache& iCache, const std::string& iConnection) {
  auto list = NewPersistentArray();
  for (const auto& item : iCache.GetParameterCache(iConnection)) {
    auto object = NewPersistentObject();
    object->SetString("parameter", item.Info.ID).SetString("caption", item.Info.Caption);
    const TParameterValue& value = item.State.CurrentValue;
    IPersistentStorage json = item.State.ValueKnown ? value.ToPersistentStorage() : nullptr;
    object->SetValue("value", json ? json : NewPersistentNull());
    object->SetString("text", item.State.ValueKnown ? value.ToString() : std::string());
    object->SetString("type", TEnum<TParameterValueType>::ToKey(
                                  item.State.ValueKnown ? value.ValueType : item.Info.ValueDefinition.ValueType));
    object->SetBoolean("known", item.State.ValueKnown);
    object->SetString("updated", DateTimeToISO8601(true, true, item.State.StateUpdated));
    list->Add(object);
  }
  return list->AsJSon(false, true);
}

size_t ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A connection's listing is made a page at a time as the client takes it: what a client gets is
// what the whole-built answer was, at every page boundary, for HTTP/1.1 (chunked) and HTTP/1.0
// (ended by the close), and clients that take nothing of a 100,000-parameter listing hold about
// a page each, not the 12 MB answer.
TEST_F(RESTAPIConnectionTest, ParameterListingsAreSentAsTheyAreMade) {
  fContext.Status = &fStatus;
  fStatus.SetRunning(true);
  // Sizes around the 500-item page. The IDs come in pairs that tie in the natural order ("a7/x"
  // and "A7/x"), and the empty ID first puts a pair across every page boundary.
  const size_t sizes[] = {0, 1, 499, 500, 501, 1001, 100000};
  for (size_t size : sizes) {
    const std::string id = "Size" + std::to_string(size);
    fStatus.SetConnection({id, "DHDECP", "", true, csRunning, cssConnected});
    std::vector<TParameterInfo> infos;
    infos.reserve(size);
    for (size_t i = 0; i < size; ++i) {
      const size_t j = i - 1;
      std::string path =
          i == 0 ? std::string()
                 : (j % 2 ? "A" : "a") + std::to_string(j / 2 % 1000) + "/level/" + std::to_string(j / 2000);
      infos.emplace_back(path, "Fader " + std::to_string(i), "", TParameterValueDefinition::NewFloat(),
                         TParameterFlags{tsCanRead});
    }
    fCache.SetStaticParameters(id, infos);
    // Some known, as floats, texts and booleans; the rest unknown.
    for (size_t i = 0; i < size; i += 3)
      SetState(id, infos[i].ID,
               i % 2 ? TParameterValue(-6.5 + static_cast<double>(i) * 0.1)
                     : TParameterValue(i % 4 ? std::string("a\"b \xC3\xBC") : std::string("12.5")));
    if (size > 0) SetState(id, infos.back().ID, true);
  }
  SetState("Size100000", "last", 0.1);
  ASSERT_TRUE(WaitFor([&] {
    TParameterState state;
    return fCache.TryGetParameterState("Size100000", "last", state);
  }));
  Start();
  for (size_t size : sizes) {
    if (size == 100000) continue;
    const std::string id = "Size" + std::to_string(size);
    SCOPED_TRACE(id);
    const std::string expected = WholeListing(fCache, id);
    auto answer = Curl({URL("/connections/" + id + "/parameters")});
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Headers["content-type"], "application/json");
    EXPECT_EQ(answer.Headers["transfer-encoding"], "chunked");
    EXPECT_TRUE(answer.Body == expected) << answer.Body.size() << " bytes against " << expected.size();
    test::TRawWSClient old(fPort);
    old.SendBytes("GET /connections/" + id + "/parameters HTTP/1.0\r\n\r\n");
    std::string head = old.ReadHead();
    EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
    EXPECT_TRUE(old.ReadBytes(std::string::npos) == expected);
  }

  const std::string expected = WholeListing(fCache, "Size100000");
  ASSERT_GT(expected.size(), 10'000'000u);
  const size_t before = ResidentBytes();
  std::vector<std::unique_ptr<test::TRawWSClient>> stuck;
  for (int i = 0; i < 8; ++i) {
    stuck.push_back(std::make_unique<test::TRawWSClient>(fPort, 4096));
    stuck.back()->SendBytes("GET /connections/Size100000/parameters HTTP/1.1\r\nHost: x\r\n\r\n");
    // The head is out: the answer is being sent; the client takes nothing more.
    ASSERT_EQ(stuck.back()->ReadHead().rfind("HTTP/1.1 200", 0), 0u);
  }
  // Built whole, each held its 12.7 MB answer and the objects it came from (over 100 MB).
  if (!test::kSanitizerNeedsDescriptors) {
    const size_t grown = ResidentBytes() - std::min(before, ResidentBytes());
    EXPECT_LT(grown, 40u * 1024 * 1024) << grown / 1024 << " KiB for 8 clients that do not read";
  }
  // Beside them a client that reads gets the whole answer, and /health is served.
  auto answer = Curl({URL("/connections/Size100000/parameters")});
  EXPECT_EQ(answer.Status, 200);
  EXPECT_TRUE(answer.Body == expected) << answer.Body.size() << " bytes against " << expected.size();
  EXPECT_EQ(Curl({URL("/health")}).Status, 200);
}

// WebSocket links last and cost threads of their own: they are counted apart from HTTP
// requests, each address within its share of links, so however many links peers hold (and keep
// alive), requests and /health are served, and a link that ends gives its place back.
TEST_F(RESTAPIConnectionTest, WebSocketLinksHaveTheirOwnPlacesApartFromRequests) {
  fContext.Status = &fStatus;
  fStatus.SetRunning(true);
  TRESTAPILimits limits;
  limits.MaxClients = 6;
  limits.MaxClientsPerAddress = 3;
  limits.WebSocket.MaxLinks = 9;
  limits.WebSocket.MaxLinksPerAddress = 4;
  Start("{}", limits);
  // Each link is answered before the next, so the count of places is settled in between.
  auto link = [&](const std::string& iSource, std::unique_ptr<test::TRawWSClient>& oClient) {
    oClient = std::make_unique<test::TRawWSClient>(iSource, fPort);
    return ParseHead(oClient->Handshake()).Status;
  };
  std::vector<std::unique_ptr<test::TRawWSClient>> links(8);
  for (size_t i = 0; i < links.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(link(i < 4 ? "127.0.0.2" : "127.0.0.3", links[i]), 101);
  }
  ASSERT_TRUE(WaitFor([&] { return WSClients() == 8; }));
  // A ping answered keeps a link alive; it still holds no HTTP place.
  links[0]->SendFrame(true, 9, "still here");
  test::TRawFrame pong;
  ASSERT_TRUE(links[0]->ReadFrame(pong));
  EXPECT_EQ(pong.Opcode, 10);
  struct Case {
    std::string Source;
    std::string Path;
    int Status;
  };
  const Case cases[] = {
      {"127.0.0.1", "/health", 200},
      {"127.0.0.2", "/parameters/Console1/count", 200},  // the address holding its share of links
      {"127.0.0.3", "/health", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Source + c.Path);
    EXPECT_EQ(GetFrom(c.Source, fPort, c.Path), c.Status);
  }
  std::unique_ptr<test::TRawWSClient> refused;
  EXPECT_EQ(link("127.0.0.2", refused), 503);
  EXPECT_TRUE(WaitForLogEnding(" refused: More than 4 WebSocket links from 127.0.0.2"));
  std::unique_ptr<test::TRawWSClient> last;
  EXPECT_EQ(link("127.0.0.4", last), 101);
  EXPECT_EQ(link("127.0.0.5", refused), 503);
  EXPECT_TRUE(WaitForLogEnding(" refused: More than 9 WebSocket links"));
  EXPECT_EQ(GetFrom("127.0.0.1", fPort, "/health"), 200);
  // Ended links give their places back.
  links[0].reset();
  links[5].reset();
  ASSERT_TRUE(WaitFor([&] { return WSClients() == 7; }));
  EXPECT_TRUE(WaitFor([&] { return link("127.0.0.2", refused) == 101; }));
  EXPECT_TRUE(WaitFor([&] { return link("127.0.0.5", links[5]) == 101; }));
}

// Pages of other sites that a studio PC's browser opens must not set parameters: a request
// that names a foreign origin is refused before anything is set; scripts and devices send no
// Origin and are served as before.
TEST_F(RESTAPIConnectionTest, SettingFromAnotherOriginIsRefused) {
  Start(R"({"AllowedOrigins":["http://panel.studio:8080","HTTPS://Tablet.Studio"],"AllowedHosts":["studio.example"]})");
  const std::string self = "127.0.0.1:" + std::to_string(fPort);
  const std::string other = "127.0.0.1:" + std::to_string(fPort == 65535 ? 1 : fPort + 1);
  struct Case {
    std::string Name;
    std::string Headers;  // Host and Origin
    bool Allowed;
  };
  const Case cases[] = {
      {"no origin", "Host: " + self + "\r\n", true},
      {"same origin", "Host: " + self + "\r\nOrigin: http://" + self + "\r\n", true},
      {"same origin, other case", "Host: " + self + "\r\nOrigin: HTTP://" + self + "\r\n", true},
      {"same origin behind a TLS proxy", "Host: studio.example\r\nOrigin: https://studio.example\r\n", true},
      {"listed origin", "Host: " + self + "\r\nOrigin: http://panel.studio:8080\r\n", true},
      {"listed origin with its default port", "Host: " + self + "\r\nOrigin: https://tablet.studio:443\r\n", true},
      {"other origin", "Host: " + self + "\r\nOrigin: http://evil.example\r\n", false},
      {"other origin naming our port",
       "Host: " + self + "\r\nOrigin: http://evil.example:" + std::to_string(fPort) + "\r\n", false},
      {"null origin", "Host: " + self + "\r\nOrigin: null\r\n", false},
      {"empty origin", "Host: " + self + "\r\nOrigin: \r\n", false},
      {"port mismatch", "Host: " + self + "\r\nOrigin: http://" + other + "\r\n", false},
      {"default port against ours", "Host: " + self + "\r\nOrigin: http://127.0.0.1\r\n", false},
      {"listed host on another port", "Host: " + self + "\r\nOrigin: http://panel.studio:8081\r\n", false},
      {"other name of this host", "Host: " + self + "\r\nOrigin: http://localhost:" + std::to_string(fPort) + "\r\n",
       false},
      {"origin with a path", "Host: " + self + "\r\nOrigin: http://" + self + "/x\r\n", false},
  };
  size_t published = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    test::TRawWSClient client(fPort);
    const std::string form = "parameter=Console1%2Flogic%2F4&value=" + std::to_string(published + 1);
    auto update = RawRequest(client, "POST /update HTTP/1.1\r\n" + c.Headers +
                                         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                         std::to_string(form.size()) + "\r\n\r\n" + form);
    // Reading is not setting: a foreign page may read, as it may load an image.
    auto read = RawRequest(client, "GET /parameters/Console1/count HTTP/1.1\r\n" + c.Headers + "\r\n");
    EXPECT_EQ(read.Status, 200);
    if (c.Allowed) {
      EXPECT_EQ(update.Status, 200);
      EXPECT_EQ(update.Body, "OK");
      ++published;
      ASSERT_TRUE(WaitFor([&] { return SetRequests().size() == published; }));
      EXPECT_EQ(SetRequests().back(), "Console1|logic/4|pvtString|" + std::to_string(published));
    } else {
      EXPECT_EQ(update.Status, 403);
      EXPECT_EQ(update.Reason, "Forbidden");
      EXPECT_EQ(update.Body, "Origin not allowed");
    }
    client.SendBytes("GET /ws HTTP/1.1\r\n" + c.Headers +
                     "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    auto upgrade = ParseHead(client.ReadHead());
    EXPECT_EQ(upgrade.Status, c.Allowed ? 101 : 403);
    if (c.Allowed) {
      EXPECT_TRUE(WaitFor([&] { return WSClients() == 1; }));
      client.SendText(R"({"p":"Console1/gain","v":12.5})");
      ++published;
      ASSERT_TRUE(WaitFor([&] { return SetRequests().size() == published; }));
      EXPECT_EQ(SetRequests().back(), "Console1|gain|pvtFloat|12.5");
      client.SendFrame(true, 8, "");
      EXPECT_TRUE(client.WaitForEOF());
      EXPECT_TRUE(WaitFor([&] { return WSClients() == 0; }));
    }
  }
  ASSERT_TRUE(fRecorder.Flush());
  EXPECT_EQ(SetRequests().size(), published);
  // One line per peer and second: the first refusal is the one written.
  auto texts = fRecorder.LogTexts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0].rfind("Warning: Request POST /update from 127.0.0.1:", 0), 0u) << texts[0];
  EXPECT_NE(texts[0].find(" refused: origin \"http://evil.example\" is not allowed"), std::string::npos) << texts[0];
}

// A page on a name its owner makes resolve to the gateway (DNS rebinding) sends Origin and Host
// alike. A browser's request must name this machine, or a name configured for it; scripts and
// devices send no Origin and are served whatever their Host says.
TEST_F(RESTAPIConnectionTest, BrowsersMustNameThisMachineOrAConfiguredHost) {
  Start(R"({"AllowedHosts":["Studio-GW.example","panel.studio:8443"]})");
  const std::string port = std::to_string(fPort);
  char hostName[256] = {};
  ASSERT_EQ(gethostname(hostName, sizeof hostName - 1), 0);
  // An address of an interface other than loopback, when the machine has one.
  std::string interfaceAddress;
  ifaddrs* interfaces = nullptr;
  ASSERT_EQ(getifaddrs(&interfaces), 0);
  for (const ifaddrs* entry = interfaces; entry && interfaceAddress.empty(); entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string(text).rfind("127.", 0) != 0) interfaceAddress = text;
  }
  freeifaddrs(interfaces);
  auto browser = [](const std::string& iHost) { return "Host: " + iHost + "\r\nOrigin: http://" + iHost + "\r\n"; };
  struct Case {
    std::string Name;
    std::string Headers;
    bool Allowed;
  };
  std::vector<Case> cases = {
      {"rebound name", "Host: evil.example:17011\r\nOrigin: http://evil.example:17011\r\n", false},
      {"rebound name without a port", browser("evil.example"), false},
      {"no Host at all", "Origin: http://127.0.0.1:" + port + "\r\n", false},
      {"a name ending like ours", browser("evil.localhost:" + port), false},
      {"a script naming any host", "Host: evil.example:17011\r\n", true},
      {"loopback address", browser("127.0.0.1:" + port), true},
      {"another loopback address", browser("127.0.2.1:" + port), true},
      {"loopback name", browser("LocalHost:" + port), true},
      {"IPv6 loopback", browser("[::1]:" + port), true},
      {"this machine's name", browser(std::string(hostName) + ":" + port), true},
      {"a configured name, in other case", browser("studio-gw.EXAMPLE:" + port), true},
      {"a configured name on its port", browser("panel.studio:8443"), true},
      {"a configured name on another port", browser("panel.studio:8444"), false},
  };
  if (!interfaceAddress.empty())
    cases.push_back({"an interface's address", browser(interfaceAddress + ":" + port), true});
  size_t published = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    test::TRawWSClient client(fPort);
    const std::string form = "parameter=Console1%2Flogic%2F4&value=" + std::to_string(published + 1);
    auto update = RawRequest(client, "POST /update HTTP/1.1\r\n" + c.Headers +
                                         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                         std::to_string(form.size()) + "\r\n\r\n" + form);
    auto read = RawRequest(client, "GET /parameters/Console1/count HTTP/1.1\r\n" + c.Headers + "\r\n");
    if (c.Allowed) {
      EXPECT_EQ(update.Status, 200);
      ++published;
      ASSERT_TRUE(WaitFor([&] { return SetRequests().size() == published; }));
      EXPECT_EQ(read.Status, 200);
      EXPECT_EQ(read.Body, "42");
    } else {
      for (const auto* answer : {&update, &read}) {
        EXPECT_EQ(answer->Status, 403);
        EXPECT_EQ(answer->Body, "Host not allowed");
      }
    }
    client.SendBytes("GET /ws HTTP/1.1\r\n" + c.Headers +
                     "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    EXPECT_EQ(ParseHead(client.ReadHead()).Status, c.Allowed ? 101 : 403);
    if (c.Allowed) {
      EXPECT_TRUE(WaitFor([&] { return WSClients() == 1; }));
      client.SendFrame(true, 8, "");
      EXPECT_TRUE(client.WaitForEOF());
      EXPECT_TRUE(WaitFor([&] { return WSClients() == 0; }));
    }
  }
  ASSERT_TRUE(fRecorder.Flush());
  EXPECT_EQ(SetRequests().size(), published);
  // Refusals at line rate: one line a second per peer, the first one written.
  std::vector<std::string> refusals;
  for (const auto& text : fRecorder.LogTexts())
    if (text.find("does not name this machine") != std::string::npos) refusals.push_back(text);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  ASSERT_FALSE(refusals.empty());
  EXPECT_LE(refusals.size(), static_cast<size_t>(seconds.count()) + 1);
  EXPECT_EQ(refusals[0].rfind("Warning: Request POST /update from 127.0.0.1:", 0), 0u) << refusals[0];
  EXPECT_NE(refusals[0].find(" refused: host \"evil.example:17011\" does not name this machine"), std::string::npos)
      << refusals[0];
}

TEST_F(RESTAPIConnectionTest, PortOutsideTheRangeIsRefusedAtStart) {
  struct Case {
    std::string Config;
    std::string Error;
  };
  for (const auto& c : {Case{R"({"Port":70000})", "Invalid port: 70000"}, Case{R"({"Port":-1})", "Invalid port: -1"},
                        Case{R"({"Port":4294983306})", "Invalid port: -1"}}) {
    TRESTAPIConnectionConfigData config;
    config.SetConfig(ParsePersistentJSON(c.Config)->AsObject());
    config.ID = "rest";
    config.BindIP = "127.0.0.1";
    auto connection = TConnectionTypeRegistry::GetConnectionTypeInfo("RESTAPI").ConnectionClass(fContext, config);
    try {
      connection->Start();
      ADD_FAILURE() << c.Config << " listens on port "
                    << static_cast<TRESTAPIConnection&>(*connection).GetListeningPort();
    } catch (const EConnectionError& e) {
      EXPECT_EQ(std::string(e.what()), c.Error) << c.Config;
    }
  }
}

// When the system has no thread for a client, that client is refused with a log line and the
// server goes on serving the next ones.
TEST_F(RESTAPIConnectionTest, ClientWithoutAThreadIsRefusedAndTheServerGoesOn) {
  std::atomic<int> started{0};
  Start("{}", {}, [&](TSimpleThread& iThread) {
    if (++started == 2) throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
    iThread.Start();
  });
  const std::string request = "GET /parameters/Console1/count HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    test::TRawWSClient client(fPort);
    auto answer = RawRequest(client, request);
    if (i == 2) {
      EXPECT_EQ(answer.Status, 0);
      EXPECT_TRUE(client.WaitForEOF());
    } else {
      EXPECT_EQ(answer.Status, 200);
      EXPECT_EQ(answer.Body, "42");
    }
  }
  EXPECT_EQ(started, 3);
  ASSERT_TRUE(fRecorder.Flush());
  auto texts = fRecorder.LogTexts();
  ASSERT_EQ(texts.size(), 2u) << ::testing::PrintToString(texts);  // the line and the marker
  EXPECT_EQ(texts[0].rfind("Error: HTTP client 127.0.0.1:", 0), 0u) << texts[0];
  EXPECT_NE(texts[0].find(" refused: no thread for it: Resource temporarily unavailable"), std::string::npos)
      << texts[0];
}

// Out of descriptors, accept fails while the client waits in the backlog: the server backs off
// (a bounded number of tries between two log lines, no spinning), says so in the log, and
// serves the client once descriptors are free again.
TEST_F(RESTAPIConnectionTest, AcceptErrorsBackOffAndTheClientIsServedLater) {
  if (test::kSanitizerNeedsDescriptors) GTEST_SKIP() << "the sanitizer runtime needs free descriptors";
  TRESTAPILimits limits;
  limits.AcceptBackoffMs = 200;
  Start("{}", limits);
  int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(handle, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // No descriptor below the limit is free: the process can open nothing new.
  int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(fPort));
  int connected = ::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  const std::string line = "Warning: HTTP server cannot accept a client: Too many open files";
  std::vector<std::string> lines;
  bool two = WaitFor([&] {
    lines.clear();
    for (const auto& text : fRecorder.LogTexts())
      if (text.rfind(line, 0) == 0) lines.push_back(text);
    return lines.size() >= 2;
  });
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(connected, 0);
  ASSERT_TRUE(two) << ::testing::PrintToString(fRecorder.LogTexts());
  EXPECT_EQ(lines[0], line);
  // About one try per back-off between the two lines written a second apart.
  unsigned held = 0;
  ASSERT_EQ(std::sscanf(lines[1].c_str() + line.size(), " (%u similar messages suppressed)", &held), 1) << lines[1];
  EXPECT_LE(held, 20u) << "the accept loop spins";
  std::string request = "GET /parameters/Console1/count HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(handle, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char chunk[4096];
  pollfd fd{handle, POLLIN, 0};
  while (::poll(&fd, 1, 10000) > 0) {
    ssize_t n = ::recv(handle, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    answer.append(chunk, static_cast<size_t>(n));
  }
  ::close(handle);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 2), "42");
}

TEST_F(RESTAPIConnectionTest, StartErrors) {
  EXPECT_THROW(Start(R"({"WebSocketParameters":["("]})"), EConnectionError);
  Start();
  TRESTAPIConnectionConfigData second;
  second.ID = "rest2";
  second.Port = fPort;
  second.BindIP = "127.0.0.1";
  auto other = TConnectionTypeRegistry::GetConnectionTypeInfo("RESTAPI").ConnectionClass(fContext, second);
  EXPECT_THROW(other->Start(), EConnectionError);
  second.BindIP = "not-an-address";
  second.Port = 0;
  auto third = TConnectionTypeRegistry::GetConnectionTypeInfo("RESTAPI").ConnectionClass(fContext, second);
  EXPECT_THROW(third->Start(), EConnectionError);
}

}  // namespace
}  // namespace quintor
