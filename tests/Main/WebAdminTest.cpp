// The web administration's API against the real server over loopback, with a real engine whose
// operations run on a thread of their own, as the headless program's main loop runs them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Classes/DateTime.h"
#include "Classes/Engine.h"
#include "Classes/EngineOperations.h"
#include "Classes/FormatString.h"
#include "Classes/LogWriter.h"
#include "Classes/ParameterCache.h"
#include "HTTPTestClient.h"
#include "Protocols/Web/WebAdminConnection.h"
#include "Protocols/Web/WebAdminUsers.h"
#include "TestSupport.h"

namespace quintor {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using TReply = test::THTTPTestReply;
using TRequest = test::THTTPTestRequest;

// A port where nobody listens gives a reply with Status 0, which the test that stops the
// connection relies on.
TReply Exchange(int iPort, const TRequest& iRequest) { return test::HTTPTestExchange(iPort, iRequest); }

// A WebSocket link to "/api/v1/ws" on a raw socket: the handshake, then frames as they come.
class TPushLink {
 public:
  // With iBearer, a script's link: the token instead of the cookie.
  TPushLink(int iPort, const std::string& iCookie, const std::string& iOrigin, const std::string& iBearer = "") {
    // The constructor returns once the answer's headers are in, the link closed or the wait ran
    // out; tests check Status before they use the link.
    fHandle = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(iPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // 200000 microseconds: one read waits at most 0.2 seconds, so the methods below can be polled
    // from WaitFor without blocking it for long.
    timeval timeout{0, 200000};
    ::setsockopt(fHandle, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    // Status stays 0 after a failed connect, so a test that expects 101 stops at its assertion.
    if (::connect(fHandle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return;
    std::string request =
        "GET /api/v1/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(iPort) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: " +
        iOrigin + "\r\n" +
        (iBearer.empty() ? "Cookie: quintor_session=" + iCookie : "Authorization: Bearer " + iBearer) + "\r\n\r\n";
    ::send(fHandle, request.data(), request.size(), MSG_NOSIGNAL);
    // A refusal such as 401 or 403 also ends its headers with a blank line, so this wait works for
    // both outcomes.
    test::WaitFor([&] {
      Read();
      return fReceived.find("\r\n\r\n") != std::string::npos || fClosed;
    });
    // In "HTTP/1.1 101" the status takes the characters 9 to 11. The length check keeps substr and
    // stoi away from an empty or cut answer.
    Status = fReceived.size() > 12 ? std::stoi(fReceived.substr(9, 3)) : 0;
  }
  ~TPushLink() { ::close(fHandle); }
  // The object owns its descriptor; a copy would close it twice.
  TPushLink(const TPushLink&) = delete;
  TPushLink& operator=(const TPushLink&) = delete;

  // Reads what arrived; true once the gateway has closed the link.
  bool Closed() {
    // One call reads one piece of at most 4096 bytes, and data still waiting comes before the end
    // of the link. Several calls may be needed, so tests poll this with WaitFor when they expect a
    // close.
    Read();
    return fClosed;
  }
  bool Received(const std::string& iText) {
    // The search covers everything since the handshake, so a text once received stays received.
    // Server frames are unmasked, which lets their JSON be found in the raw bytes. A false answer
    // can take the 0.2 seconds of one read.
    Read();
    return fReceived.find(iText) != std::string::npos;
  }
  // One masked text frame, as a browser sends it.
  void Send(const std::string& iText) {
    // 0x81 is the final-fragment bit together with the opcode for text, so each call sends one
    // complete message.
    std::string frame(1, '\x81');
    // The protocol requires a client to mask its frames. The receiver reads the four bytes from
    // the frame, so a fixed mask serves as well as a random one.
    const uint8_t mask[4] = {0x12, 0x5a, 0x0f, 0xc3};
    // Lengths up to 125 fit in the second byte. Longer ones put 126 there and the length in two
    // more bytes, high byte first: 200 gives 0xFE 0x00 0xC8. That form reaches 65535 bytes, which
    // is the limit for iText.
    if (iText.size() < 126) {
      // 0x80 marks the frame as masked; a text of 13 bytes gives 0x8D.
      frame += static_cast<char>(0x80 | iText.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(iText.size() >> 8);
      frame += static_cast<char>(iText.size() & 0xff);
    }
    frame.append(reinterpret_cast<const char*>(mask), 4);
    // The receiver repeats the same XOR to get the text back: '{' is 0x7B and goes out as 0x69
    // under the first mask byte 0x12.
    for (size_t i = 0; i < iText.size(); ++i) frame += static_cast<char>(iText[i] ^ mask[i % 4]);
    ::send(fHandle, frame.data(), frame.size(), MSG_NOSIGNAL);
  }
  // The HTTP status of the handshake: 101 for an open link, 0 when no answer came.
  int Status = 0;

 private:
  void Read() {
    char buffer[4096];
    ssize_t n = ::recv(fHandle, buffer, sizeof(buffer), 0);
    if (n > 0) fReceived.append(buffer, static_cast<size_t>(n));
    // A read that only timed out reports EAGAIN or EWOULDBLOCK and leaves the link open. An
    // orderly end and other errors, such as a reset, count as closed, and fClosed is not set back
    // after that.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) fClosed = true;
  }
  int fHandle = -1;
  std::string fReceived;
  bool fClosed = false;
};

// A logged-in browser: its cookie, its CSRF token, its page's Origin.
struct TBrowser {
  // Only the value, without "quintor_session=", which Call and TPushLink put in front themselves.
  std::string Cookie;
  std::string CSRF;
  std::string Origin;
};

// Each test gets a fresh directory with one user per role, and a running gateway that holds its
// own web connection and a virtual core vc1. Tests talk to it over HTTP, and look into the engine
// through fOperations where the API does not show enough.
class WebAdminTest : public ::testing::Test {
 protected:
  static constexpr const char* kAdminPassword = "admin pass 12.5";
  static constexpr const char* kOperatorPassword = "operator pass -6.5";
  static constexpr const char* kViewerPassword = "viewer pass 0.1";

  // The first member, so it is destroyed after the engine and operations whose files lie in it.
  test::TTempDir fDir;
  std::unique_ptr<TEngine> fEngine;
  std::unique_ptr<TEngineOperations> fOperations;
  std::thread fEngineThread;
  // Added to the server's clock. It is atomic because the test changes it while the server may be
  // reading the time on another thread.
  std::atomic<int64_t> fClockOffsetSeconds{0};
  int fPort = 0;

  std::string Root() const { return fDir.Path().string() + "/"; }

  void SetUp() override {
    std::filesystem::create_directories(fDir.Path() / "Log");
    {
      // The store lives in a block of its own, so it is gone before the engine that uses the same
      // file starts.
      TWebAdminUserStore users(Root(), TPasswordHashCost::Minimum());
      users.AddUser("anna", warAdmin, kAdminPassword);
      users.AddUser("olaf", warOperator, kOperatorPassword);
      users.AddUser("vera", warViewer, kViewerPassword);
    }
    // Port 0 takes a free port from the system. The AllowedHosts entry is there for the test of
    // the Host header.
    test::WriteFileBytes(Root() + "config.json", R"({"Connections": [
      {"Type": "WebAdmin", "ID": "web", "Port": 0, "AllowedHosts": ["gateway.studio.example"]},
      {"Type": "VirtualCore", "ID": "vc1", "Description": "Core"}]})");
    fEngine = std::make_unique<TEngine>(Root());
    fOperations = std::make_unique<TEngineOperations>(*fEngine);
    fEngine->SetOperations(fOperations.get());
    fEngine->Initialize();
    fEngine->StartEnabledConnections();
    auto* web = dynamic_cast<TWebAdminConnection*>(fEngine->GetActiveConnection("web"));
    // A failed assertion ends SetUp before the thread starts; TearDown runs all the same and
    // therefore checks joinable.
    ASSERT_NE(web, nullptr) << fEngine->GetConnectionState("web").ErrorMessage;
    // The server's session and login limits follow this clock, so a test moves time by setting the
    // offset instead of waiting. The function captures the fixture, which outlives the connection
    // because TearDown finalizes the engine first.
    web->SetClock(
        [this] { return std::chrono::steady_clock::now() + std::chrono::seconds(fClockOffsetSeconds.load()); });
    fPort = web->GetListeningPort();
    // From here on operations run on this thread, and tests reach the engine's data through
    // fOperations->Call.
    fEngineThread = std::thread([this] { fOperations->Serve(); });
  }

  // The order matters: closing the operations lets the thread leave Serve, the join waits for
  // that, and only then is the engine taken down.
  void TearDown() override {
    fOperations->Close();
    if (fEngineThread.joinable()) fEngineThread.join();
    fEngine->Finalize();
    fEngine.reset();
  }

  // Matches the scheme, host and port the test client uses; changes from another Origin are
  // refused.
  std::string OwnOrigin() const { return Format("http://127.0.0.1:%d", fPort); }

  TReply Call(const TRequest& iRequest) { return Exchange(fPort, iRequest); }

  // With the browser's cookie; changes carry its Origin and token.
  TReply Call(const TBrowser& iBrowser, const std::string& iMethod, const std::string& iPath,
              const json& iBody = nullptr) {
    // A null body becomes an empty one; dump would have sent the four letters "null" instead.
    TRequest request{iMethod, iPath, iBody.is_null() ? std::string() : iBody.dump(), {}};
    request.Headers.emplace_back("Cookie", "quintor_session=" + iBrowser.Cookie);
    // Reads go out without Origin and token, so the tests also show that a GET needs only the
    // cookie.
    if (iMethod != "GET") {
      request.Headers.emplace_back("Origin", iBrowser.Origin);
      request.Headers.emplace_back("X-CSRF-Token", iBrowser.CSRF);
    }
    return Call(request);
  }

  // Returns the raw reply, so tests can look at refusals and headers. It sends the own Origin
  // because a login is refused without it just as a change is.
  TReply LoginReply(const std::string& iUser, const std::string& iPassword) {
    return Call(TRequest{
        "POST", "/api/v1/session", json{{"user", iUser}, {"password", iPassword}}.dump(), {{"Origin", OwnOrigin()}}});
  }

  TBrowser Login(const std::string& iUser, const std::string& iPassword) {
    TReply reply = LoginReply(iUser, iPassword);
    // The failure is recorded but does not stop the test, so a refused login shows here first and
    // then in the calls that use the browser.
    EXPECT_EQ(reply.Status, 200) << reply.Body;
    std::string cookie = reply.Header("set-cookie");
    // "quintor_session=ab; HttpOnly" is cut at the semicolon and then after the equals sign, which
    // leaves "ab".
    std::string value = cookie.substr(0, cookie.find(';'));
    return {value.substr(value.find('=') + 1), reply.JSON().value("csrfToken", ""), OwnOrigin()};
  }

  // Shows what the engine holds, including secrets that the API leaves out. The read runs as an
  // operation, so it does not meet a request that is changing the configuration.
  IPersistentObject StoredConfig(const std::string& iID) {
    IPersistentObject config;
    fOperations->Call([&](TEngine& iEngine) { config = iEngine.GetConnectionConfig(iID); }, 10s);
    return config;
  }
};

TEST_F(WebAdminTest, LoginSetsAStrictHttpOnlyCookieAndLogoutEndsTheSession) {
  // A visitor without a session is refused but still learns whether users exist, which the page
  // needs to decide what to show.
  TReply anonymous = Call(TRequest{"GET", "/api/v1/session", "", {}});
  EXPECT_EQ(anonymous.Status, 401);
  EXPECT_EQ(anonymous.JSON()["usersExist"], true);
  EXPECT_EQ(Call(TRequest{"GET", "/api/v1/connections", "", {}}).Status, 401);

  EXPECT_EQ(LoginReply("anna", "admin pass 12.50").Status, 401);
  // An unknown name and a wrong password give the same status, so the answer does not tell which
  // names exist.
  EXPECT_EQ(LoginReply("nobody", kAdminPassword).Status, 401);
  TReply login = LoginReply("anna", kAdminPassword);
  ASSERT_EQ(login.Status, 200);
  std::string cookie = login.Header("set-cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  // This server speaks plain HTTP, and browsers do not keep a Secure cookie that comes over it.
  // Over HTTPS the TLS test expects the attribute.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie;
  EXPECT_EQ(login.JSON()["role"], "admin");
  EXPECT_EQ(login.JSON()["csrfToken"].get<std::string>().size(), 64u);
  EXPECT_EQ(login.Body.find(kAdminPassword), std::string::npos);

  std::string value = cookie.substr(0, cookie.find(';'));
  // Taken from the reply at hand, since calling Login would open a second session and add another
  // login to the audit trail.
  TBrowser browser{value.substr(value.find('=') + 1), login.JSON()["csrfToken"], OwnOrigin()};
  TReply session = Call(browser, "GET", "/api/v1/session");
  EXPECT_EQ(session.Status, 200);
  EXPECT_EQ(session.JSON()["user"], "anna");
  TReply list = Call(browser, "GET", "/api/v1/connections");
  ASSERT_EQ(list.Status, 200) << list.Body;
  ASSERT_EQ(list.JSON().size(), 2u);
  // The configuration names web first, yet vc1 comes first in the list, so the answer does not
  // follow the order of the file.
  EXPECT_EQ(list.JSON()[0]["id"], "vc1");
  EXPECT_EQ(list.JSON()[0]["state"], "Running");
  EXPECT_EQ(list.JSON()[1]["id"], "web");

  TReply logout = Call(browser, "DELETE", "/api/v1/session");
  EXPECT_EQ(logout.Status, 200);
  // Max-Age=0 makes the browser drop its cookie.
  EXPECT_NE(logout.Header("set-cookie").find("Max-Age=0"), std::string::npos);
  // The old cookie is sent once more on purpose: the session has to be gone on the server and not
  // only in the browser.
  EXPECT_EQ(Call(browser, "GET", "/api/v1/connections").Status, 401);

  // Every login and logout is in the audit trail with who and from where.
  TBrowser again = Login("vera", kViewerPassword);
  json audit = Call(again, "GET", "/api/v1/audit").JSON();
  // The entries come newest first: this login of vera, the logout of anna, then her login, which
  // makes at least three.
  ASSERT_GE(audit.size(), 3u);
  EXPECT_EQ(audit[0]["what"], "login");
  EXPECT_EQ(audit[0]["who"], "vera");
  EXPECT_EQ(audit[0]["from"], "127.0.0.1");
  EXPECT_EQ(audit[1]["what"], "logout");
  EXPECT_EQ(audit[1]["who"], "anna");
}

TEST_F(WebAdminTest, WithoutUsersThePageSaysHowToMakeTheFirstAdmin) {
  // The user file goes away under the running server, so the answers below show that it notices
  // without a restart.
  std::filesystem::remove(Root() + TWebAdminUserStore::FileName);
  TReply session = Call(TRequest{"GET", "/api/v1/session", "", {}});
  EXPECT_EQ(session.Status, 401);
  EXPECT_EQ(session.JSON()["usersExist"], false);
  // The command carries the root folder in use, so it can be copied as it stands and works on the
  // right user file.
  EXPECT_EQ(session.JSON()["firstAdmin"], "quintor --add-user NAME --role admin -rootfolder " + Root());
  EXPECT_EQ(LoginReply("anna", kAdminPassword).Status, 401);
  // Made on the command line meanwhile: usable at once.
  TWebAdminUserStore(Root(), TPasswordHashCost::Minimum()).AddUser("first", warAdmin, "first admin 0.1");
  EXPECT_EQ(LoginReply("first", "first admin 0.1").Status, 200);
}

TEST_F(WebAdminTest, EachRoleMayDoWhatItsRoleAllows) {
  // All three log in before the table runs, so its rows differ only in role and request.
  const std::map<std::string, TBrowser> browsers = {{"viewer", Login("vera", kViewerPassword)},
                                                    {"operator", Login("olaf", kOperatorPassword)},
                                                    {"admin", Login("anna", kAdminPassword)}};
  // A null Body sends no body; Role is the key into browsers.
  struct TCase {
    const char* Role;
    const char* Method;
    const char* Path;
    json Body;
    int Status;
  };
  // Sent by all three roles. Had a refused attempt created vc2 after all, the admin's request
  // would fail as a duplicate instead of giving 201.
  const json newCore = {{"Type", "VirtualCore"}, {"ID", "vc2"}};
  // The rows run in this order against one gateway and build on each other: the operator stops vc1
  // and starts it again, the admin creates vc2, edits it and deletes it at the end. Rows that are
  // moved may get another status.
  const std::vector<TCase> cases = {
      {"viewer", "GET", "/api/v1/connections", nullptr, 200},
      {"viewer", "GET", "/api/v1/connection-types", nullptr, 200},
      {"viewer", "GET", "/api/v1/connections/vc1", nullptr, 200},
      {"viewer", "GET", "/api/v1/connections/vc1/parameters", nullptr, 200},
      {"viewer", "GET", "/api/v1/rules", nullptr, 200},
      {"viewer", "GET", "/api/v1/settings", nullptr, 200},
      {"viewer", "GET", "/api/v1/log", nullptr, 200},
      {"viewer", "GET", "/api/v1/audit", nullptr, 200},
      {"viewer", "PUT", "/api/v1/connections/vc1/parameters/logic/3", {{"value", true}}, 403},
      {"viewer", "POST", "/api/v1/connections/vc1/stop", nullptr, 403},
      {"viewer", "POST", "/api/v1/connections", newCore, 403},
      {"viewer", "GET", "/api/v1/users", nullptr, 403},
      {"viewer", "GET", "/api/v1/tokens", nullptr, 403},
      {"operator", "PUT", "/api/v1/connections/vc1/parameters/logic/3", {{"value", true}}, 202},
      {"operator", "POST", "/api/v1/connections/vc1/stop", nullptr, 200},
      {"operator", "POST", "/api/v1/connections/vc1/start", nullptr, 200},
      {"operator", "POST", "/api/v1/connections", newCore, 403},
      {"operator", "PUT", "/api/v1/connections/vc1", {{"Description", "Renamed"}}, 403},
      {"operator", "DELETE", "/api/v1/connections/vc1", nullptr, 403},
      {"operator", "PUT", "/api/v1/rules", {{"Rules", json::array()}}, 403},
      {"operator", "PUT", "/api/v1/settings", {{"LogRetentionDays", 7}}, 403},
      {"operator", "GET", "/api/v1/users", nullptr, 403},
      {"operator", "POST", "/api/v1/tokens", {{"label", "x"}, {"role", "admin"}}, 403},
      {"admin", "POST", "/api/v1/connections", newCore, 201},
      {"admin", "PUT", "/api/v1/connections/vc2", {{"Description", "Second core"}}, 200},
      {"admin", "PUT", "/api/v1/settings", {{"LogRetentionDays", 7}}, 200},
      {"admin", "GET", "/api/v1/users", nullptr, 200},
      {"admin", "DELETE", "/api/v1/connections/vc2", nullptr, 200},
  };
  for (const auto& c : cases) {
    // at throws for a role missing from the map, so a misspelt row can't pass unnoticed.
    TReply reply = Call(browsers.at(c.Role), c.Method, c.Path, c.Body);
    EXPECT_EQ(reply.Status, c.Status) << c.Role << " " << c.Method << " " << c.Path << ": " << reply.Body;
  }
  // What was refused changed nothing; what was allowed did.
  EXPECT_EQ(StoredConfig("vc1")->FindString("Description", ""), "Core");
  // Both variables start with a value that fails the checks below, so an operation that did not
  // run can't look like success.
  bool hasSecond = true;
  int retention = 0;
  fOperations->Call(
      [&](TEngine& iEngine) {
        TConnectionInfo info;
        hasSecond = iEngine.TryGetConnectionInfo("vc2", info);
        retention = iEngine.GetSettings().LogRetentionDays;
      },
      10s);
  EXPECT_FALSE(hasSecond);
  EXPECT_EQ(retention, 7);
}

TEST_F(WebAdminTest, ChangesNeedTheOwnOriginAndTheSessionsToken) {
  TBrowser admin = Login("anna", kAdminPassword);
  // Each attempt carries the valid session cookie, so a refusal comes from the Origin or the token
  // and not from a missing login.
  auto stop = [&](std::vector<std::pair<std::string, std::string>> iHeaders) {
    iHeaders.emplace_back("Cookie", "quintor_session=" + admin.Cookie);
    return Call(TRequest{"POST", "/api/v1/connections/vc1/stop", "", iHeaders}).Status;
  };
  struct TCase {
    const char* What;
    std::vector<std::pair<std::string, std::string>> Headers;
    int Status;
  };
  // The last row sends 63 of the token's 64 characters, so a comparison that stops at the end of
  // the shorter text would fail the test. The row with port + 1 shows that the port counts as part
  // of the Origin.
  const std::vector<TCase> refused = {
      {"no Origin, no token", {}, 403},
      {"no Origin", {{"X-CSRF-Token", admin.CSRF}}, 403},
      {"another page's Origin", {{"Origin", "http://evil.example"}, {"X-CSRF-Token", admin.CSRF}}, 403},
      {"another port", {{"Origin", Format("http://127.0.0.1:%d", fPort + 1)}, {"X-CSRF-Token", admin.CSRF}}, 403},
      {"own Origin, no token", {{"Origin", OwnOrigin()}}, 403},
      {"own Origin, wrong token", {{"Origin", OwnOrigin()}, {"X-CSRF-Token", std::string(64, '0')}}, 403},
      {"own Origin, token of a prefix", {{"Origin", OwnOrigin()}, {"X-CSRF-Token", admin.CSRF.substr(0, 63)}}, 403},
  };
  for (const auto& c : refused) EXPECT_EQ(stop(c.Headers), c.Status) << c.What;
  // The 403 alone would not prove that nothing happened, so the state is read as well.
  EXPECT_EQ(Call(admin, "GET", "/api/v1/connections/vc1").JSON()["connection"]["state"], "Running");
  // The control case: the same request with both headers right goes through, so the refusals above
  // were not caused by the path or the cookie.
  EXPECT_EQ(stop({{"Origin", OwnOrigin()}, {"X-CSRF-Token", admin.CSRF}}), 200);
  EXPECT_EQ(Call(admin, "GET", "/api/v1/connections/vc1").JSON()["connection"]["state"], "Stopped");

  // Another page cannot log a browser in either; a page on a rebound DNS name reaches nothing.
  TReply foreignLogin = Call(TRequest{"POST",
                                      "/api/v1/session",
                                      json{{"user", "anna"}, {"password", kAdminPassword}}.dump(),
                                      {{"Origin", "http://evil.example"}}});
  EXPECT_EQ(foreignLogin.Status, 403);
  // No cookie comes with the refusal, although the password in the request was right.
  EXPECT_TRUE(foreignLogin.Header("set-cookie").empty());
  TRequest rebound{"GET", "/api/v1/session", "", {}};
  // Replaces the Host header only; the link itself still goes to loopback, as it would for a
  // browser whose DNS name was pointed there.
  rebound.Host = Format("evil.example:%d", fPort);
  EXPECT_EQ(Call(rebound).Status, 403);
  rebound.Host = Format("gateway.studio.example:%d", fPort);  // listed in AllowedHosts
  // 401 means that the Host was accepted and just the login is missing; a refused Host gives 403.
  EXPECT_EQ(Call(rebound).Status, 401);
  rebound.Host = Format("localhost:%d", fPort);
  EXPECT_EQ(Call(rebound).Status, 401);
}

TEST_F(WebAdminTest, FailedLoginsAreLimitedPerUserAndPerAddress) {
  // Five failures are still answered as wrong passwords; the attempt after them is the first to be
  // locked out.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(LoginReply("anna", "wrong password 1").Status, 401) << i;
  // Locked: even the right password waits, and the answer says how long.
  TReply locked = LoginReply("anna", kAdminPassword);
  EXPECT_EQ(locked.Status, 429);
  int retry = std::stoi(locked.Header("retry-after"));
  // The lock lasts 15 minutes, 900 seconds, and the header counts what is left. The lower bound
  // allows a slow machine up to 100 seconds.
  EXPECT_GT(retry, 800);
  EXPECT_LE(retry, 900);
  // Another user from the same address is not locked by that.
  EXPECT_EQ(LoginReply("olaf", kOperatorPassword).Status, 200);

  // 900 seconds ahead, exactly the length of the window, so the five failures no longer count.
  fClockOffsetSeconds = 15 * 60;  // the window has passed
  EXPECT_EQ(LoginReply("anna", kAdminPassword).Status, 200);

  // Guessing across many names from one address: the address is limited after 20.
  fClockOffsetSeconds = 2 * 15 * 60;
  // Each name fails once, so the limit per user stays out of the way and only the count for the
  // address grows.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(LoginReply("guess" + std::to_string(i), "wrong password 1").Status, 401);
  // vera has not failed before and her password is right, so this refusal can only come from the
  // address.
  EXPECT_EQ(LoginReply("vera", kViewerPassword).Status, 429);
  // 2701 seconds, which is 901 after the jump to 1800 where the guessing began.
  fClockOffsetSeconds = 3 * 15 * 60 + 1;
  EXPECT_EQ(LoginReply("vera", kViewerPassword).Status, 200);
}

TEST_F(WebAdminTest, SessionsEndWhenIdleAndAfterTheirAbsoluteTime) {
  TBrowser idle = Login("vera", kViewerPassword);
  // The default idle limit is 30 minutes, so 29 is just inside it.
  fClockOffsetSeconds = 29 * 60;
  EXPECT_EQ(Call(idle, "GET", "/api/v1/session").Status, 200);  // used: the idle time starts again
  // 58 minutes after the login but 29 after the last request. It succeeds only if that request
  // started the idle time again.
  fClockOffsetSeconds = 2 * 29 * 60;
  EXPECT_EQ(Call(idle, "GET", "/api/v1/session").Status, 200);
  // 88 minutes: the last request was at 58, so the session has now been idle for the full 30.
  fClockOffsetSeconds = 2 * 29 * 60 + 30 * 60;
  EXPECT_EQ(Call(idle, "GET", "/api/v1/session").Status, 401);

  // Setting the clock back is harmless here because a new session of another user is measured from
  // this point.
  fClockOffsetSeconds = 0;
  TBrowser busy = Login("olaf", kOperatorPassword);
  int64_t t = 0;
  // Steps of 20 minutes stay under the idle limit of 30, so each request keeps the session alive
  // for the next. The last one is at 40800 seconds.
  for (; t < 12 * 3600 - 20 * 60; t += 20 * 60) {
    fClockOffsetSeconds = t;
    ASSERT_EQ(Call(busy, "GET", "/api/v1/session").Status, 200) << t;
  }
  fClockOffsetSeconds = 12 * 3600;
  EXPECT_EQ(Call(busy, "GET", "/api/v1/session").Status, 401);
}

TEST_F(WebAdminTest, SecretsAreWrittenButNeverSentBack) {
  const std::string secret = "s3cret-pass-12.5";
  const std::string secret2 = "other-s3cret-6.5";
  TBrowser admin = Login("anna", kAdminPassword);
  // Every answer is kept, those of the changes included, and searched for the secrets at the end.
  std::vector<TReply> replies;
  replies.push_back(Call(admin, "POST", "/api/v1/connections",
                         {{"Type", "RESTAPI"},
                          {"ID", "rest"},
                          {"Port", 0},
                          {"AuthUser", "script"},
                          {"AuthPassword", secret},
                          {"AuthToken", secret2}}));
  ASSERT_EQ(replies.back().Status, 201) << replies.back().Body;
  // The answer names each secret field with true or false, so the page can show that one is set
  // without receiving it.
  EXPECT_EQ(replies.back().JSON()["secrets"], json({{"AuthPassword", true}, {"AuthToken", true}}));
  EXPECT_EQ(replies.back().JSON()["config"]["AuthUser"], "script");

  // An edit without the secret keeps it; the answer says that one is set.
  replies.push_back(Call(admin, "PUT", "/api/v1/connections/rest", {{"Description", "Scripts"}}));
  ASSERT_EQ(replies.back().Status, 200) << replies.back().Body;
  EXPECT_EQ(replies.back().JSON()["config"]["Description"], "Scripts");
  // Read from the engine, since the API would only say that a password is set and not which one.
  EXPECT_EQ(StoredConfig("rest")->FindString("AuthPassword", ""), secret);
  // An empty one clears it.
  replies.push_back(Call(admin, "PUT", "/api/v1/connections/rest", {{"AuthToken", ""}}));
  EXPECT_EQ(replies.back().JSON()["secrets"], json({{"AuthPassword", true}, {"AuthToken", false}}));
  // An empty result, and not the default "x", shows that an empty value is stored.
  EXPECT_EQ(StoredConfig("rest")->FindString("AuthToken", "x"), "");

  replies.push_back(Call(admin, "PUT", "/api/v1/settings", {{"MQTT", {{"User", "bridge"}, {"Password", secret2}}}}));
  ASSERT_EQ(replies.back().Status, 200) << replies.back().Body;
  // A secret inside a group is named by its path, here the group and the field joined by a slash.
  EXPECT_EQ(replies.back().JSON()["secrets"]["MQTT/Password"], true);
  EXPECT_EQ(replies.back().JSON()["settings"]["MQTT"]["User"], "bridge");
  replies.push_back(Call(admin, "PUT", "/api/v1/settings", {{"LogRetentionDays", 9}}));  // keeps the password
  std::string stored;
  // Copied out on the engine's thread. Both settings requests are done by then, so this is the
  // password after the edit that left it out.
  fOperations->Call([&](TEngine& iEngine) { stored = iEngine.GetSettings().MQTTSettings.Password; }, 10s);
  EXPECT_EQ(stored, secret2);

  // The log and the audit trail are searched too, because a change could have written its secret
  // there.
  for (const char* path : {"/api/v1/connections", "/api/v1/connections/rest", "/api/v1/settings", "/api/v1/audit",
                           "/api/v1/log?limit=2000", "/api/v1/connection-types"})
    replies.push_back(Call(admin, "GET", path));
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.Body.find(secret), std::string::npos) << reply.Body;
    EXPECT_EQ(reply.Body.find(secret2), std::string::npos) << reply.Body;
  }
  // The audit trail tells that a secret changed, never what it is.
  std::string trail;
  // Reads the files themselves, so the check does not depend on what the audit request chooses to
  // send.
  for (const auto& file : std::filesystem::directory_iterator(fDir.Path() / "Log"))
    if (file.path().filename().string().starts_with("audit-")) trail += test::ReadFileBytes(file.path().string());
  // Shows that the trail was found and has the change in it; on an empty text the two checks below
  // would pass without meaning.
  EXPECT_NE(trail.find("secretsChanged"), std::string::npos);
  EXPECT_EQ(trail.find(secret), std::string::npos);
  EXPECT_EQ(trail.find(secret2), std::string::npos);
}

TEST_F(WebAdminTest, ConnectionsAreCheckedAsTheDesktopChecksThem) {
  TBrowser admin = Login("anna", kAdminPassword);
  // Error is a fragment that must appear in the answer's "error" text.
  struct TCase {
    const char* Method;
    const char* Path;
    json Body;
    int Status;
    const char* Error;
  };
  // These are all refusals, so their order does not matter. They cover a duplicate ID, an ID of
  // blanks only, a type in the wrong case, a value out of range, an unknown connection, and
  // changes to the connection that serves the request, which get 409.
  const std::vector<TCase> cases = {
      {"POST",
       "/api/v1/connections",
       {{"Type", "VirtualCore"}, {"ID", "vc1"}},
       400,
       "A connection with ID vc1 already exists."},
      {"POST", "/api/v1/connections", {{"Type", "VirtualCore"}, {"ID", "  "}}, 400, "ID must not be empty."},
      {"POST", "/api/v1/connections", {{"Type", "VirtualCore"}, {"ID", "a/b"}}, 400, "ID must not contain \"/\"."},
      {"POST",
       "/api/v1/connections",
       {{"Type", "virtualcore"}, {"ID", "x"}},
       400,
       "Unknown connection type: virtualcore"},
      {"POST", "/api/v1/connections", {{"ID", "x"}}, 400, "A new connection needs its \"Type\""},
      {"POST",
       "/api/v1/connections",
       {{"Type", "WebAdmin"}, {"ID", "w2"}, {"IdleTimeoutMinutes", 0}},
       400,
       "Invalid IdleTimeoutMinutes: 0 (allowed: 1..1440)"},
      {"PUT", "/api/v1/connections/vc1", {{"Type", "LWRP"}}, 400, "The type of a connection cannot change"},
      {"PUT", "/api/v1/connections/nothere", {{"Description", "x"}}, 404, "No connection with ID nothere"},
      {"PUT", "/api/v1/connections/web", {{"Description", "x"}}, 409, "This connection serves this page"},
      {"POST", "/api/v1/connections/web/stop", nullptr, 409, "This connection serves this page"},
      {"DELETE", "/api/v1/connections/web", nullptr, 409, "This connection serves this page"},
  };
  for (const auto& c : cases) {
    TReply reply = Call(admin, c.Method, c.Path, c.Body);
    EXPECT_EQ(reply.Status, c.Status) << c.Method << " " << c.Path << ": " << reply.Body;
    EXPECT_NE(reply.JSON().value("error", "").find(c.Error), std::string::npos) << reply.Body;
  }
  // Still vc1 and web, so no refused request left a connection behind.
  TReply list = Call(admin, "GET", "/api/v1/connections");
  EXPECT_EQ(list.JSON().size(), 2u) << list.Body;

  // Scripts are checked as the rule editor checks them.
  TReply check = Call(admin, "POST", "/api/v1/rules/check-lua", {{"script", "if x then"}});
  EXPECT_EQ(check.JSON()["valid"], false);
  EXPECT_NE(check.JSON()["error"].get<std::string>().find("'end' expected"), std::string::npos) << check.Body;
  EXPECT_EQ(Call(admin, "POST", "/api/v1/rules/check-lua", {{"script", "x = 12.5"}}).JSON()["valid"], true);
  // json::array is spelled out because nested braces alone could be taken for an object or an
  // extra level.
  json badScript = {{"Rules", json::array({{{"Source", "vc1/logic/1"}, {"LUAScript", "if x then"}}})}};
  TReply refusedRules = Call(admin, "PUT", "/api/v1/rules", badScript);
  EXPECT_EQ(refusedRules.Status, 400);
  // The message begins with the rule's source, so a user with many rules can find the broken one.
  EXPECT_NE(refusedRules.JSON()["error"].get<std::string>().find("Rule vc1/logic/1: "), std::string::npos)
      << refusedRules.Body;

  // A rename moves the rules with the connection and keeps it running.
  json rules = {{"Rules", json::array({{{"Source", "vc1/logic/1"},
                                        {"Destinations", json::array({{{"Path", "vc1/logic/2"}}})}}})}};
  // Source and destination both lie on vc1, so the rename has two places in one rule to update.
  ASSERT_EQ(Call(admin, "PUT", "/api/v1/rules", rules).Status, 200);
  // A rename is an edit sent to the old path with the new ID in its body.
  TReply renamed = Call(admin, "PUT", "/api/v1/connections/vc1", {{"ID", "core"}});
  ASSERT_EQ(renamed.Status, 200) << renamed.Body;
  EXPECT_EQ(renamed.JSON()["connection"]["id"], "core");
  EXPECT_EQ(renamed.JSON()["connection"]["state"], "Running");
  std::string ruleText = Call(admin, "GET", "/api/v1/rules").Body;
  EXPECT_NE(ruleText.find("core/logic/1"), std::string::npos) << ruleText;
  // The slash keeps the search to parameter paths, and neither end of the rule may still have the
  // old ID.
  EXPECT_EQ(ruleText.find("vc1/"), std::string::npos) << ruleText;
  EXPECT_EQ(Call(admin, "GET", "/api/v1/connections/vc1").Status, 404);

  // The type list has the categories and field tables the dialogs use.
  json types = Call(admin, "GET", "/api/v1/connection-types").JSON();
  auto web = std::find_if(types.begin(), types.end(), [](const json& i) { return i["id"] == "WebAdmin"; });
  // Must stop the test when nothing was found, because the next lines dereference the iterator.
  ASSERT_NE(web, types.end());
  EXPECT_EQ((*web)["category"], "Internal");
  auto field = std::find_if((*web)["fields"].begin(), (*web)["fields"].end(),
                            [](const json& i) { return i["key"] == "IdleTimeoutMinutes"; });
  ASSERT_NE(field, (*web)["fields"].end());
  EXPECT_EQ((*field)["default"], 30);
  // The same limit as in the refusal of IdleTimeoutMinutes above, so the page and the check agree.
  EXPECT_EQ((*field)["max"], 1440);
}

TEST_F(WebAdminTest, ASetReachesTheConnectionAndIsAudited) {
  TBrowser op = Login("olaf", kOperatorPassword);
  // Asks the server anew on each call, so it can be polled. A parameter that is not in the list
  // yet gives "absent", which equals no real value.
  auto value = [&]() {
    json list = Call(op, "GET", "/api/v1/connections/vc1/parameters").JSON();
    for (const auto& item : list)
      if (item["parameter"] == "logic/7") return item["value"];
    return json("absent");
  };
  // Makes sure that the wait below sees a change and not a value that was true from the start.
  EXPECT_NE(value(), true);
  TReply set = Call(op, "PUT", "/api/v1/connections/vc1/parameters/logic/7", {{"value", true}});
  // 202 says the value was accepted and not yet that it has arrived, so the next line polls for
  // it.
  ASSERT_EQ(set.Status, 202) << set.Body;
  EXPECT_TRUE(test::WaitFor([&] { return value() == true; }));

  struct TCase {
    const char* Path;
    json Body;
    int Status;
  };
  // Unknown parameters and connections give 404, while a body without "value" or with an array as
  // its value gives 400.
  const std::vector<TCase> refused = {
      {"/api/v1/connections/vc1/parameters/logic/99999", {{"value", true}}, 404},
      {"/api/v1/connections/nothere/parameters/logic/1", {{"value", true}}, 404},
      {"/api/v1/connections/vc1/parameters/logic/7", {{"other", true}}, 400},
      {"/api/v1/connections/vc1/parameters/logic/7", {{"value", json::array({1, 2})}}, 400},
  };
  for (const auto& c : refused) EXPECT_EQ(Call(op, "PUT", c.Path, c.Body).Status, c.Status) << c.Path;

  // The refused sets came later than the accepted one, yet the newest entry is still the accepted
  // one, so refusals did not add to the trail here.
  json audit = Call(op, "GET", "/api/v1/audit?limit=1").JSON();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["what"], "parameter.set");
  EXPECT_EQ(audit[0]["who"], "olaf");
  EXPECT_EQ(audit[0]["target"], "vc1/logic/7");
  // The trail keeps the value as text, hence "true" in quotes.
  EXPECT_EQ(audit[0]["new"], "true");
}

TEST_F(WebAdminTest, TokensCarryTheirRoleUntilRevoked) {
  TBrowser admin = Login("anna", kAdminPassword);
  TReply created = Call(admin, "POST", "/api/v1/tokens", {{"label", "fleet"}, {"role", "operator"}});
  ASSERT_EQ(created.Status, 201) << created.Body;
  // The answer to the creation carries the full token; the list further down is checked not to
  // contain its secret part.
  const std::string token = created.JSON()["token"];
  const std::string id = created.JSON()["id"];
  // Sends neither cookie nor CSRF token. A script's change works without an Origin as well, but if
  // there is one it is checked.
  auto withToken = [&](const std::string& iMethod, const std::string& iPath, const json& iBody,
                       std::vector<std::pair<std::string, std::string>> iHeaders = {}) {
    iHeaders.emplace_back("Authorization", "Bearer " + token);
    return Call(TRequest{iMethod, iPath, iBody.is_null() ? "" : iBody.dump(), iHeaders}).Status;
  };
  EXPECT_EQ(withToken("GET", "/api/v1/connections", nullptr), 200);
  EXPECT_EQ(withToken("PUT", "/api/v1/connections/vc1/parameters/logic/2", {{"value", true}}), 202);
  EXPECT_EQ(withToken("POST", "/api/v1/connections", {{"Type", "VirtualCore"}, {"ID", "t"}}), 403);
  // A page of another origin gets nothing from a token either.
  EXPECT_EQ(withToken("PUT", "/api/v1/connections/vc1/parameters/logic/2", {{"value", false}},
                      {{"Origin", "http://evil.example"}}),
            403);

  TReply list = Call(admin, "GET", "/api/v1/tokens");
  // The first 21 characters identify the token and the rest is its secret. Only the secret part
  // must be missing from the list.
  EXPECT_EQ(list.Body.find(token.substr(21)), std::string::npos);
  ASSERT_EQ(list.JSON().size(), 1u) << list.Body;
  EXPECT_EQ(list.JSON()[0]["label"], "fleet");
  EXPECT_EQ(list.JSON()[0]["role"], "operator");
  EXPECT_EQ(list.JSON()[0]["createdBy"], "anna");
  EXPECT_EQ(list.JSON()[0]["lastUsedFrom"], "127.0.0.1");
  EXPECT_TRUE(list.JSON()[0]["lastUsed"].is_string()) << list.Body;
  // A token never used says so, and a wrong secret with a known ID is no use.
  TReply unused = Call(admin, "POST", "/api/v1/tokens", {{"label", "spare"}, {"role", "viewer"}});
  ASSERT_EQ(unused.Status, 201) << unused.Body;
  // The identifying part of the spare token with the secret of the first one: each half is
  // genuine, but they do not belong together.
  std::string forged = unused.JSON()["token"].get<std::string>().substr(0, 21) + token.substr(21);
  EXPECT_EQ(Call(TRequest{"GET", "/api/v1/connections", "", {{"Authorization", "Bearer " + forged}}}).Status, 401);
  json tokens = Call(admin, "GET", "/api/v1/tokens").JSON();
  ASSERT_EQ(tokens.size(), 2u);
  // The forged attempt named this token's ID and was refused, so it must not count as a use
  // either.
  EXPECT_TRUE(tokens[1]["lastUsed"].is_null()) << tokens.dump();

  // Revoked: the very next request is refused, the token's open link ends, a second revoke is
  // refused too.
  TPushLink link(fPort, "", OwnOrigin(), token), otherLink(fPort, admin.Cookie, OwnOrigin());
  // The bearer token alone opened this link; otherLink belongs to the admin's browser session and
  // is there for comparison.
  ASSERT_EQ(link.Status, 101);
  ASSERT_EQ(otherLink.Status, 101);
  EXPECT_EQ(Call(admin, "DELETE", "/api/v1/tokens/" + id).Status, 200);
  EXPECT_TRUE(test::WaitFor([&] { return link.Closed(); }));
  // Revoking ends the links of that token only, so the admin's link has to survive.
  EXPECT_FALSE(otherLink.Closed());
  EXPECT_EQ(withToken("GET", "/api/v1/connections", nullptr), 401);
  EXPECT_EQ(withToken("PUT", "/api/v1/connections/vc1/parameters/logic/2", {{"value", true}}), 401);
  EXPECT_EQ(Call(admin, "DELETE", "/api/v1/tokens/" + id).Status, 404);
  // The spare token is left.
  EXPECT_EQ(Call(admin, "GET", "/api/v1/tokens").JSON().size(), 1u);
}

TEST_F(WebAdminTest, AdminsManageUsersAndARemovedUsersSessionEnds) {
  TBrowser admin = Login("anna", kAdminPassword);
  TBrowser viewer = Login("vera", kViewerPassword);
  // Refused for its short password; the next request is refused for a role that does not exist.
  // Neither may create nils, or the valid request after them would not get its 201.
  EXPECT_EQ(
      Call(admin, "POST", "/api/v1/users", {{"name", "nils"}, {"role", "operator"}, {"password", "short"}}).Status,
      400);
  EXPECT_EQ(
      Call(admin, "POST", "/api/v1/users", {{"name", "nils"}, {"role", "root"}, {"password", "long enough 1"}}).Status,
      400);
  TReply added =
      Call(admin, "POST", "/api/v1/users", {{"name", "nils"}, {"role", "operator"}, {"password", "long enough 1"}});
  ASSERT_EQ(added.Status, 201) << added.Body;
  EXPECT_EQ(added.Body.find("long enough"), std::string::npos);
  // Neither the password nor its hash goes back to the browser.
  EXPECT_EQ(added.Body.find("argon2"), std::string::npos);
  EXPECT_EQ(Login("nils", "long enough 1").CSRF.size(), 64u);

  // A role taken away applies to the session at once.
  EXPECT_EQ(Call(admin, "PUT", "/api/v1/users/vera", {{"role", "operator"}}).Status, 200);
  // This session was opened when vera was a viewer and may now stop a connection, so the role is
  // looked up at the request and not fixed at the login.
  EXPECT_EQ(Call(viewer, "POST", "/api/v1/connections/vc1/stop").Status, 200);
  EXPECT_EQ(Call(admin, "DELETE", "/api/v1/users/vera").Status, 200);
  // Removing the user ends the open session too; its cookie is worth nothing from then on.
  EXPECT_EQ(Call(viewer, "GET", "/api/v1/connections").Status, 401);
  TReply last = Call(admin, "DELETE", "/api/v1/users/anna");
  // Without this rule nobody would be left who may manage users through the page.
  EXPECT_EQ(last.Status, 400);
  EXPECT_EQ(last.JSON()["error"], "The last admin cannot be removed");
}

TEST_F(WebAdminTest, ABackupShowsWhatItWouldChangeAndIsRestored) {
  TBrowser admin = Login("anna", kAdminPassword);
  // The first save of a run writes the hour's backup, with what it saves.
  ASSERT_EQ(Call(admin, "PUT", "/api/v1/connections/vc1", {{"Description", "Before 12.5"}}).Status, 200);
  json backups = Call(admin, "GET", "/api/v1/backups").JSON();
  ASSERT_EQ(backups.size(), 1u) << backups;
  // The name also serves as the last part of the path for looking at this backup and for restoring
  // it.
  const std::string name = backups[0]["name"];

  // From here to the settings change the live state moves away from the backup in four ways: an
  // edit, an added connection, a stopped one and a setting.
  ASSERT_EQ(Call(admin, "PUT", "/api/v1/connections/vc1", {{"Description", "After -6.5"}}).Status, 200);
  ASSERT_EQ(Call(admin, "POST", "/api/v1/connections",
                 {{"Type", "RESTAPI"}, {"ID", "rest"}, {"Port", 0}, {"AuthPassword", "s3cret-0.1"}})
                .Status,
            201);
  ASSERT_EQ(Call(admin, "POST", "/api/v1/connections/vc1/stop").Status, 200);
  ASSERT_EQ(Call(admin, "PUT", "/api/v1/settings", {{"LogRetentionDays", 3}}).Status, 200);
  EXPECT_EQ(Call(admin, "GET", "/api/v1/backups").JSON().size(), 1u);  // the same hour

  // Looking at a backup only compares it with the current configuration; the restore is a request
  // of its own.
  TReply changes = Call(admin, "GET", "/api/v1/backups/" + name);
  ASSERT_EQ(changes.Status, 200) << changes.Body;
  json list = changes.JSON()["connections"];
  ASSERT_EQ(list.size(), 2u) << changes.Body;
  EXPECT_EQ(list[0]["id"], "rest");
  // The words describe what a restore would do: rest was added after the backup, so restoring
  // removes it.
  EXPECT_EQ(list[0]["change"], "removed");
  EXPECT_EQ(list[1]["id"], "vc1");
  EXPECT_EQ(list[1]["change"], "changed");
  // "old" is the current state and "new" is the backup's, seen from the restore and not from the
  // calendar.
  EXPECT_EQ(list[1]["old"]["Description"], "After -6.5");
  EXPECT_EQ(list[1]["new"]["Description"], "Before 12.5");
  EXPECT_EQ(changes.JSON()["settingsChanged"], true);
  // The removed connection has a password, and the comparison must not show it.
  EXPECT_EQ(changes.Body.find("s3cret"), std::string::npos);

  TBrowser op = Login("olaf", kOperatorPassword);
  EXPECT_EQ(Call(op, "POST", "/api/v1/backups/" + name + "/restore").Status, 403);
  // None of these names a backup: a path out of the folder, the live configuration itself, and two
  // stamps with 13 digits, one of them followed by a letter.
  for (const char* bad : {"../config.json", "config.json", "config.2027010403150.json", "config.2027010403150x.json"})
    EXPECT_EQ(Call(admin, "GET", std::string("/api/v1/backups/") + bad).Status, 404) << bad;

  TReply restored = Call(admin, "POST", "/api/v1/backups/" + name + "/restore");
  ASSERT_EQ(restored.Status, 200) << restored.Body;
  json connections = Call(admin, "GET", "/api/v1/connections").JSON();
  // rest is gone and web is still there. The admin's session has survived the restore, as this
  // very request shows.
  ASSERT_EQ(connections.size(), 2u) << connections;
  EXPECT_EQ(connections[0]["id"], "vc1");
  EXPECT_EQ(connections[0]["description"], "Before 12.5");
  EXPECT_EQ(connections[0]["state"], "Running");  // enabled in the backup
  EXPECT_EQ(connections[1]["id"], "web");
  // The default of 30 days was in force when the backup was written; the 3 came afterwards.
  EXPECT_EQ(Call(admin, "GET", "/api/v1/settings").JSON()["settings"]["LogRetentionDays"], 30);
  // Comparing again finds no difference in the connections, so the restore brought all of them
  // back.
  EXPECT_EQ(Call(admin, "GET", "/api/v1/backups/" + name).JSON()["connections"].size(), 0u);
  json audit = Call(admin, "GET", "/api/v1/audit?limit=1").JSON();
  EXPECT_EQ(audit[0]["what"], "backup.restore");
}

TEST_F(WebAdminTest, PushedValuesStopWhenTheSessionEnds) {
  TBrowser admin = Login("anna", kAdminPassword);
  TBrowser leaving = Login("olaf", kOperatorPassword);
  TBrowser removed = Login("vera", kViewerPassword);
  // A valid cookie from another page's Origin gives 403, while the own Origin without a session
  // gives 401 below.
  TPushLink foreign(fPort, admin.Cookie, "http://evil.example");
  EXPECT_EQ(foreign.Status, 403);
  TPushLink anonymous(fPort, "", OwnOrigin());
  EXPECT_EQ(anonymous.Status, 401);

  // One link for each way a session goes on or ends: the admin's stays, olaf logs out and vera is
  // removed as a user.
  TPushLink adminLink(fPort, admin.Cookie, OwnOrigin()), leavingLink(fPort, leaving.Cookie, OwnOrigin()),
      removedLink(fPort, removed.Cookie, OwnOrigin());
  ASSERT_EQ(adminLink.Status, 101);
  ASSERT_EQ(leavingLink.Status, 101);
  ASSERT_EQ(removedLink.Status, 101);
  ASSERT_EQ(Call(admin, "PUT", "/api/v1/connections/vc1/parameters/logic/4", {{"value", true}}).Status, 202);
  // Shows that the links deliver values before anything is ended; without it a dead link would
  // pass the checks that follow.
  EXPECT_TRUE(test::WaitFor([&] { return adminLink.Received("\"p\":\"logic/4\""); }));
  EXPECT_TRUE(leavingLink.Received("\"p\":\"logic/4\""));

  ASSERT_EQ(Call(leaving, "DELETE", "/api/v1/session").Status, 200);
  EXPECT_TRUE(test::WaitFor([&] { return leavingLink.Closed(); }));
  ASSERT_EQ(Call(admin, "DELETE", "/api/v1/users/vera").Status, 200);
  EXPECT_TRUE(test::WaitFor([&] { return removedLink.Closed(); }));
  // The other two ended for their own reasons; an active session keeps its link.
  EXPECT_FALSE(adminLink.Closed());

  // A session that times out loses its link with the next push, though nobody asks with it.
  TBrowser fresh = Login("olaf", kOperatorPassword);
  TPushLink freshLink(fPort, fresh.Cookie, OwnOrigin());
  ASSERT_EQ(freshLink.Status, 101);
  // One minute past the idle limit of 30. The open link does not count as use of the session.
  fClockOffsetSeconds = 31 * 60;
  ASSERT_EQ(Login("anna", kAdminPassword).CSRF.size(), 64u);
  // Nothing has been pushed since the time ran out, so the link is still there; the change of
  // logic/4 below is the push that ends it.
  EXPECT_FALSE(freshLink.Closed());
  // The first admin session has been idle just as long, so the change needs a new login.
  TBrowser later = Login("anna", kAdminPassword);
  ASSERT_EQ(Call(later, "PUT", "/api/v1/connections/vc1/parameters/logic/4", {{"value", false}}).Status, 202);
  EXPECT_TRUE(test::WaitFor([&] { return freshLink.Closed(); }));
}

TEST_F(WebAdminTest, ALinkGetsTheValuesOfTheConnectionsItSubscribedTo) {
  TBrowser admin = Login("anna", kAdminPassword);
  // shown subscribes to vc1, other at first to a connection that does not exist, and script to
  // nothing, which leaves it with every value.
  TPushLink shown(fPort, admin.Cookie, OwnOrigin()), other(fPort, admin.Cookie, OwnOrigin()),
      script(fPort, admin.Cookie, OwnOrigin());
  ASSERT_EQ(shown.Status, 101);
  ASSERT_EQ(other.Status, 101);
  ASSERT_EQ(script.Status, 101);
  // What is no subscription is passed over and the link stays.
  for (const char* ignored : {"not json", R"({"subscribe": 12.5})", R"(["vc1"])", R"({"other": ["vc1"]})",
                              R"({"subscribe": ["vc1"], "log": "Loud"})", R"({"log": 6.5})"})
    other.Send(ignored);
  shown.Send(R"({"subscribe": ["vc1"]})");
  other.Send(R"({"subscribe": ["elsewhere"]})");
  // The confirmation is waited for before a value is set, as the set could otherwise overtake the
  // subscription. JSON keys come in alphabetical order, and the searched text relies on that: c,
  // log, t.
  ASSERT_TRUE(test::WaitFor([&] { return shown.Received(R"("c":["vc1"],"log":null,"t":"subscribed")"); }));
  ASSERT_TRUE(test::WaitFor([&] { return other.Received(R"("c":["elsewhere"],"log":null,"t":"subscribed")"); }));

  ASSERT_EQ(Call(admin, "PUT", "/api/v1/connections/vc1/parameters/logic/4", {{"value", true}}).Status, 202);
  EXPECT_TRUE(test::WaitFor([&] { return shown.Received("\"p\":\"logic/4\""); }));
  // A link that never subscribed receives all values.
  EXPECT_TRUE(test::WaitFor([&] { return script.Received("\"p\":\"logic/4\""); }));

  // The other link changes to vc1: it gets what follows, and logic/4 would have come first.
  other.Send(R"({"subscribe": ["vc1"]})");
  // A new list replaces the earlier one, and the change counts for values from now on; logic/4 is
  // not sent again.
  ASSERT_TRUE(test::WaitFor([&] { return other.Received(R"("c":["vc1"],"log":null,"t":"subscribed")"); }));
  ASSERT_EQ(Call(admin, "PUT", "/api/v1/connections/vc1/parameters/logic/6", {{"value", true}}).Status, 202);
  EXPECT_TRUE(test::WaitFor([&] { return other.Received("\"p\":\"logic/6\""); }));
  // logic/6 has arrived and logic/4 was set before it, so it is not merely late.
  EXPECT_FALSE(other.Received("\"p\":\"logic/4\""));
  // Also shows that the unusable messages at the start did not cost the link.
  EXPECT_FALSE(other.Closed());

  // Back to every value.
  shown.Send(R"({"subscribe": null})");
  // "c":null is the answer for a link without a filter, the same state as before its first
  // subscription.
  ASSERT_TRUE(test::WaitFor([&] { return shown.Received(R"("c":null,"log":null,"t":"subscribed")"); }));
}

TEST_F(WebAdminTest, ALinkGetsNewLogLinesFromTheLevelItAskedFor) {
  TBrowser viewer = Login("vera", kViewerPassword);
  TPushLink page(fPort, viewer.Cookie, OwnOrigin()), values(fPort, viewer.Cookie, OwnOrigin());
  ASSERT_EQ(page.Status, 101);
  ASSERT_EQ(values.Status, 101);
  // Publishes on the engine's message bus directly, as if vc1 had reported the line, so the test
  // decides on level and text.
  auto log = [&](TLogLevel iLevel, const std::string& iText) {
    fEngine->GetMessageBus().PublishData(NullGUID, TLogMessage(iLevel, "vc1", iText));
  };
  // Nothing has asked for the log yet; the page must not receive this line afterwards, though the
  // error level would qualify.
  log(llError, "before the subscription");
  // The bus delivers on its own thread: the line is kept before the link asks.
  ASSERT_TRUE(test::WaitFor(
      [&] { return Call(viewer, "GET", "/api/v1/log").Body.find("before the subscription") != std::string::npos; }));
  // Asking for the log leaves the values as they were: every one, never asked otherwise.
  page.Send(R"({"log": "Warning"})");
  // "c":null in the answer shows that asking for the log did not set a filter on values.
  ASSERT_TRUE(test::WaitFor([&] { return page.Received(R"("c":null,"log":"Warning","t":"subscribed")"); }));
  log(llInfo, "an info line");
  log(llWarning, "a warning line");
  log(llDebug, "a debug line");
  // Published last, so once it has arrived the three lines before it have been dealt with and
  // their absence means something.
  log(llError, "an error line");
  EXPECT_TRUE(test::WaitFor([&] { return page.Received(R"("text":"an error line")"); }));
  EXPECT_TRUE(page.Received(R"("level":"Warning","origin":"vc1","sequence":)"));
  EXPECT_TRUE(page.Received(R"("t":"log","text":"a warning line")"));
  for (const char* left : {"before the subscription", "an info line", "a debug line"})
    EXPECT_FALSE(page.Received(left)) << left;
  // A full login in between gives the server time to deliver before the check that nothing came.
  ASSERT_EQ(Login("anna", kAdminPassword).CSRF.size(), 64u);
  // This link has not asked for log lines, so it gets values only.
  EXPECT_FALSE(values.Received("an error line"));

  page.Send(R"({"log": null})");
  ASSERT_TRUE(test::WaitFor([&] { return page.Received(R"("c":null,"log":null,"t":"subscribed")"); }));
  log(llError, "after the end");
  // The second link now takes part at the lowest level used here. It serves as the witness that
  // lines are still being delivered.
  values.Send(R"({"log": "Debug"})");
  ASSERT_TRUE(test::WaitFor([&] { return values.Received(R"("log":"Debug","t":"subscribed")"); }));
  log(llDebug, "the last line");
  EXPECT_TRUE(test::WaitFor([&] { return values.Received("the last line"); }));
  // The later line has already reached the other link, so this one was not just slow.
  EXPECT_FALSE(page.Received("after the end"));
}

TEST_F(WebAdminTest, TheAuditTrailIsKeptAsLongAsTheLogs) {
  const auto log = fDir.Path() / "Log";
  // One file far past the retention, one dated in the future, one whose name has no date and
  // yesterday's; only the first may go.
  test::WriteFileBytes((log / "audit-2020-01-01.jsonl").string(), "{}\n");
  test::WriteFileBytes((log / "audit-2999-12-31.jsonl").string(), "{}\n");
  test::WriteFileBytes((log / "audit-notes.txt").string(), "kept\n");
  // Builds on the log writer's own naming of a day, then swaps the four-character ending for
  // ".jsonl" to get the audit file's name.
  std::string yesterday = "audit-" + TLogWriter::FileNameOf(Now() - 1);
  yesterday.replace(yesterday.size() - 4, 4, ".jsonl");
  test::WriteFileBytes((log / yesterday).string(), "{}\n");
  // The login adds an audit entry, and the old files are cleared along with that; no separate
  // clean-up is started here.
  Login("anna", kAdminPassword);  // audited with the default retention of 30 days
  EXPECT_FALSE(std::filesystem::exists(log / "audit-2020-01-01.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(log / "audit-2999-12-31.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(log / "audit-notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(log / yesterday));
}

TEST_F(WebAdminTest, StoppingTheConnectionEndsItsRequestsThatWaitForTheEngine) {
  // The engine's thread stops the connection while one of its requests waits for that thread:
  // the request is answered as refused and the stop completes.
  TBrowser viewer = Login("vera", kViewerPassword);
  // Written by the client thread and read only after the join, so it needs no lock.
  TReply waiting;
  std::thread client;
  ASSERT_EQ(fOperations->Call(
                [&](TEngine& iEngine) {
                  // The request starts while the engine's thread is busy with this operation, so
                  // its own work can only queue up behind it.
                  client = std::thread([&] { waiting = Call(viewer, "GET", "/api/v1/connections"); });
                  // A queued count of 1 proves that the request is waiting. Stopping earlier would
                  // test a request that had not reached the queue.
                  ASSERT_TRUE(test::WaitFor([&] { return fOperations->GetQueuedCount() == 1; }));
                  iEngine.StopConnection("web");
                },
                60s),
            TEngineOperations::crDone);
  client.join();
  // The waiting request is answered and not just cut off.
  EXPECT_EQ(waiting.Status, 503);
  EXPECT_EQ(Exchange(fPort, TRequest{"GET", "/api/v1/session", "", {}}).Status, 0);  // no longer listening
}

// The rule tree is replaced whole, so a page that read it before someone else changed it must
// not undo that change; pages also hear of every change so they can read again.
TEST_F(WebAdminTest, AStaleRuleTreeIsRefusedAndEveryChangeIsPushed) {
  TBrowser admin = Login("anna", kAdminPassword);
  TPushLink link(fPort, admin.Cookie, OwnOrigin());
  ASSERT_EQ(link.Status, 101);
  json read = Call(admin, "GET", "/api/v1/rules").JSON();
  // The tree carries its revision with it, so a page that sends back what it read names that
  // revision without extra work.
  ASSERT_TRUE(read["Revision"].is_number_unsigned()) << read;

  // Another one (the desktop, a script without a revision) changes the rules meanwhile.
  json other = {{"Rules", json::array({{{"Source", "vc1/logic/3"}, {"Description", "desk change 12.5"}}})}};
  // This body has no Revision, and a replacement without one is accepted whatever the current
  // state is.
  TReply script = Call(admin, "PUT", "/api/v1/rules", other);
  ASSERT_EQ(script.Status, 200) << script.Body;
  EXPECT_TRUE(test::WaitFor([&] { return link.Received(R"("t":"changed","what":"rules")"); }));
  // Each accepted replacement counts the revision up by one, so read + 1 means that nothing else
  // changed in between.
  EXPECT_EQ(script.JSON()["Revision"], read["Revision"].get<uint64_t>() + 1);

  // The page's copy names the revision it read: refused, and the other change stays.
  json stale = read;
  // Only the rules are exchanged. The Revision in the copy is still the one read before the other
  // change, which is what makes it stale.
  stale["Rules"] = json::array({{{"Source", "vc1/logic/4"}, {"Description", "page change -6.5"}}});
  TReply refused = Call(admin, "PUT", "/api/v1/rules", stale);
  EXPECT_EQ(refused.Status, 409) << refused.Body;
  EXPECT_NE(refused.JSON().value("error", "").find("were changed elsewhere"), std::string::npos) << refused.Body;
  std::string now = Call(admin, "GET", "/api/v1/rules").Body;
  // A 409 alone could still hide a partial write, so the rules are read again.
  EXPECT_NE(now.find("desk change 12.5"), std::string::npos) << now;
  EXPECT_EQ(now.find("page change -6.5"), std::string::npos) << now;

  // Read again, the same change goes through.
  stale["Revision"] = script.JSON()["Revision"];
  TReply fresh = Call(admin, "PUT", "/api/v1/rules", stale);
  EXPECT_EQ(fresh.Status, 200) << fresh.Body;
  EXPECT_NE(Call(admin, "GET", "/api/v1/rules").Body.find("page change -6.5"), std::string::npos);

  // Connections added, changed and removed by anyone are pushed with their ID.
  ASSERT_EQ(Call(admin, "POST", "/api/v1/connections", {{"Type", "VirtualCore"}, {"ID", "vc2"}}).Status, 201);
  // The event names the connection and what happened to it, not its new configuration; a page that
  // wants the details reads them again.
  EXPECT_TRUE(test::WaitFor([&] { return link.Received(R"("c":"vc2","t":"changed","what":"connectionAdded")"); }));
  ASSERT_EQ(Call(admin, "DELETE", "/api/v1/connections/vc2").Status, 200);
  EXPECT_TRUE(test::WaitFor([&] { return link.Received(R"("c":"vc2","t":"changed","what":"connectionRemoved")"); }));
}

}  // namespace
}  // namespace quintor
