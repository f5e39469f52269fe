// The web administration over HTTPS and WSS against the real server on loopback, with a
// certificate and key made for the test by the openssl program; the client checks the
// certificate as a browser would.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Classes/Engine.h"
#include "Classes/EngineOperations.h"
#include "Classes/FormatString.h"
#include "Protocols/Web/WebAdminConnection.h"
#include "Protocols/Web/WebAdminUsers.h"
#include "TestSupport.h"

namespace quintor {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// SetUp stores this password for anna and the login test sends it, so both must keep using the one
// constant or the login is refused.
constexpr const char* kPassword = "admin pass 12.5";

// Gives the command's exit code, or -1 when the shell did not end normally, for example when a
// signal killed it. Only 0 means success.
int RunShell(const std::string& iCommand) {
  int status = std::system((iCommand + " >/dev/null 2>&1").c_str());
  // std::system returns a wait status and not the exit code: on Linux an exit code of 1 comes back
  // as 256, and WEXITSTATUS turns it into 1 again.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Opens a blocking TCP link to 127.0.0.1. The caller owns the returned descriptor and must close
// it; -1 means that nobody accepted the connection.
int ConnectLoopback(int iPort) {
  int handle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(iPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // After ten silent seconds recv gives -1 instead of hanging the test. A peer that closed the
  // link gives 0, and the tests below depend on that difference.
  timeval timeout{10, 0};
  ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  if (::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(handle);
    return -1;
  }
  return handle;
}

// A TLS client that trusts only the test's certificate and wants it issued for 127.0.0.1.
class TTLSClient {
 public:
  // Does the whole handshake, so a test looks at Connected straight after construction. Everything
  // that decides about the certificate has to be set before SSL_connect.
  TTLSClient(int iPort, const std::string& iTrusted) {
    fContext = ::SSL_CTX_new(::TLS_client_method());
    ::SSL_CTX_load_verify_locations(fContext, iTrusted.c_str(), nullptr);
    ::SSL_CTX_set_verify(fContext, SSL_VERIFY_PEER, nullptr);
    // A failed connect leaves -1 here, which is carried on to the check of fHandle below, where it
    // prevents the handshake.
    fHandle = ConnectLoopback(iPort);
    // Trust in the issuer alone says nothing about the address. With the expected IP set on the
    // session, the handshake also fails when the certificate does not name 127.0.0.1.
    fSession = ::SSL_new(fContext);
    ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(fSession), "127.0.0.1");
    ::SSL_set_fd(fSession, fHandle);
    // SSL_connect returns 1 only for a completed handshake, which includes the certificate check;
    // 0 and negative results are both failures.
    Connected = fHandle >= 0 && ::SSL_connect(fSession) == 1;
    if (!Connected) {
      // The error queue stays empty when the TCP connect failed, since no TLS call went wrong
      // then; code is 0 and the text becomes "no connection".
      unsigned long code = ::ERR_get_error();
      Error = code != 0 ? ::ERR_error_string(code, nullptr) : "no connection";
    }
  }
  ~TTLSClient() {
    ::SSL_free(fSession);
    ::SSL_CTX_free(fContext);
    // SSL_set_fd does not hand over ownership of the socket, so SSL_free leaves it open and it is
    // closed here.
    if (fHandle >= 0) ::close(fHandle);
  }
  // The object owns raw OpenSSL pointers and a descriptor; a copy would free and close them a
  // second time.
  TTLSClient(const TTLSClient&) = delete;
  TTLSClient& operator=(const TTLSClient&) = delete;

  // The result of the write is not looked at. A failed write shows in the read that follows, as a
  // missing answer.
  void Send(const std::string& iText) { ::SSL_write(fSession, iText.data(), static_cast<int>(iText.size())); }
  // Reads until iText came, the link ended or the receive timeout passed.
  bool ReadUntil(const std::string& iText) {
    char buffer[8192];
    // The search covers all that came since construction, so text split over two reads is found
    // and text that came earlier returns at once. ReadAll uses this loop with a marker that begins
    // with a zero byte, which the text answers do not contain, so it runs until the link ends.
    while (Received.find(iText) == std::string::npos) {
      int n = ::SSL_read(fSession, buffer, sizeof(buffer));
      // End of the link, an error and the ten-second timeout all end the wait here; the caller
      // can't tell them apart.
      if (n <= 0) return false;
      Received.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads to the end of the link.
  void ReadAll() { ReadUntil(std::string(1, '\0') + "never"); }

  bool Connected = false;
  std::string Error;
  // The raw decrypted bytes of the link in order: status line, headers, body and, after an
  // upgrade, WebSocket frames.
  std::string Received;

 private:
  SSL_CTX* fContext = nullptr;
  SSL* fSession = nullptr;
  // -1 stands for no socket, and the destructor then closes nothing.
  int fHandle = -1;
};

// iHeaders is either empty or whole lines that each end in "\r\n", because the blank line before
// the body follows it directly. "Connection: close" makes the server end the link after its
// answer, which lets ReadAll return before the timeout.
std::string RequestText(int iPort, const std::string& iMethod, const std::string& iPath, const std::string& iBody,
                        const std::string& iHeaders) {
  return iMethod + " " + iPath + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(iPort) +
         "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(iBody.size()) +
         "\r\n" + iHeaders + "\r\n" + iBody;
}

// Start is separate from SetUp because each test picks its own TLS fields, and one test starts
// several gateways in the same directory.
class WebAdminTLSTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after the objects that use files in it.
  test::TTempDir fDir;
  std::unique_ptr<TEngine> fEngine;
  std::unique_ptr<TEngineOperations> fOperations;
  std::thread fEngineThread;

  std::string Root() const { return fDir.Path().string() + "/"; }

  void SetUp() override {
    // A skip in SetUp leaves out the test body but TearDown still runs, with nothing started; its
    // null checks are needed for that.
    if (RunShell("command -v openssl") != 0) GTEST_SKIP() << "the openssl program is not installed";
    // LogText iterates over this directory, and the iterator throws if it does not exist.
    std::filesystem::create_directories(fDir.Path() / "Log");
    // The store is a temporary that is gone after this statement, so the server finds anna through
    // what was stored under Root.
    TWebAdminUserStore(Root(), TPasswordHashCost::Minimum()).AddUser("anna", warAdmin, kPassword);
    // A certificate for 127.0.0.1 and its key, and a second key that belongs to nothing here.
    ASSERT_EQ(RunShell("cd " + Root() +
                       " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                       " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout key.pem -out cert.pem"
                       " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out other.pem"
                       " && chmod 600 key.pem other.pem"),
              0);
  }

  // Some tests call this by hand and GoogleTest calls it again afterwards, so each step first
  // checks whether there is anything left to stop.
  void TearDown() override {
    // The thread sits in Serve, so the operations are closed before the join; Finalize follows
    // when that thread no longer uses the engine.
    if (fOperations) fOperations->Close();
    if (fEngineThread.joinable()) fEngineThread.join();
    if (fEngine) fEngine->Finalize();
    fEngine.reset();
  }

  // Starts the gateway with a web administration of these extra fields; its port, or 0 with
  // the reason it did not start.
  int Start(const json& iFields, std::string& oError) {
    // Port 0 lets the system choose a free port, so test runs do not collide; GetListeningPort
    // tells below which one it was.
    json web = {{"Type", "WebAdmin"}, {"ID", "web"}, {"Port", 0}};
    web.update(iFields);
    // The inner braces become a JSON array because their elements are objects; a list of pairs
    // that each begin with a string would become an object.
    json config = {{"Connections", {web, {{"Type", "VirtualCore"}, {"ID", "vc1"}}}}};
    test::WriteFileBytes(Root() + "config.json", config.dump());
    fEngine = std::make_unique<TEngine>(Root());
    fOperations = std::make_unique<TEngineOperations>(*fEngine);
    fEngine->SetOperations(fOperations.get());
    fEngine->Initialize();
    fEngine->StartEnabledConnections();
    fEngineThread = std::thread([this] { fOperations->Serve(); });
    // dynamic_cast passes a null pointer on as null, so a connection that did not become active
    // ends in the result 0.
    auto* connection = dynamic_cast<TWebAdminConnection*>(fEngine->GetActiveConnection("web"));
    oError = fEngine->GetConnectionState("web").ErrorMessage;
    return connection ? connection->GetListeningPort() : 0;
  }

  // The order of the files is not defined, so the text serves for searching only. The audit files
  // are left out.
  std::string LogText() const {
    std::string text;
    for (const auto& file : std::filesystem::directory_iterator(fDir.Path() / "Log"))
      if (!file.path().filename().string().starts_with("audit-")) text += test::ReadFileBytes(file.path().string());
    return text;
  }

  std::string Origin(int iPort) const { return Format("https://127.0.0.1:%d", iPort); }
};

TEST_F(WebAdminTLSTest, LoginOverHTTPSGivesASecureCookieAndPushesOverWSS) {
  std::string error;
  // One file is named relative to the root folder and the other by its full path, so the start
  // succeeds only if both forms are found.
  const int port = Start({{"TLSCertificateFile", "cert.pem"}, {"TLSKeyFile", Root() + "key.pem"}}, error);
  ASSERT_GT(port, 0) << error;
  const std::string login = json{{"user", "anna"}, {"password", kPassword}}.dump();
  TTLSClient client(port, Root() + "cert.pem");
  ASSERT_TRUE(client.Connected) << client.Error;
  client.Send(RequestText(port, "POST", "/api/v1/session", login, "Origin: " + Origin(port) + "\r\n"));
  client.ReadAll();
  // The first 12 characters hold the protocol and the status, as in "HTTP/1.1 200".
  ASSERT_EQ(client.Received.substr(0, 12), "HTTP/1.1 200") << client.Received;
  const size_t at = client.Received.find("Set-Cookie: quintor_session=");
  ASSERT_NE(at, std::string::npos) << client.Received;
  const std::string cookieLine = client.Received.substr(at, client.Received.find("\r\n", at) - at);
  EXPECT_NE(cookieLine.find("; Secure"), std::string::npos) << cookieLine;
  EXPECT_NE(cookieLine.find("HttpOnly"), std::string::npos) << cookieLine;
  // "Set-Cookie: " is 12 characters long. In "Set-Cookie: quintor_session=ab; Secure" the
  // semicolon is at 30, so 18 characters are taken: "quintor_session=ab", ready for a Cookie
  // header.
  const std::string cookie = cookieLine.substr(12, cookieLine.find(';') - 12);
  const json session = json::parse(client.Received.substr(client.Received.find("\r\n\r\n") + 4));
  const std::string csrf = session.value("csrfToken", "");

  // A WebSocket link on the same port, and a change made meanwhile on another link arrives on it.
  TTLSClient link(port, Root() + "cert.pem");
  ASSERT_TRUE(link.Connected) << link.Error;
  // The fixed key is enough here because the test checks the 101 status and not the accept value
  // computed from the key.
  link.Send("GET /api/v1/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: " +
            Origin(port) + "\r\nCookie: " + cookie + "\r\n\r\n");
  // The upgraded link stays open, so the read stops at the blank line; ReadAll would sit out the
  // timeout.
  ASSERT_TRUE(link.ReadUntil("\r\n\r\n")) << link.Received;
  EXPECT_EQ(link.Received.substr(0, 12), "HTTP/1.1 101") << link.Received;
  TTLSClient stop(port, Root() + "cert.pem");
  stop.Send(RequestText(port, "POST", "/api/v1/connections/vc1/stop", "",
                        "Origin: " + Origin(port) + "\r\nCookie: " + cookie + "\r\nX-CSRF-Token: " + csrf + "\r\n"));
  stop.ReadAll();
  EXPECT_EQ(stop.Received.substr(0, 12), "HTTP/1.1 200") << stop.Received;
  // A server sends its frames unmasked, so the JSON text can be searched for in the raw bytes.
  EXPECT_TRUE(link.ReadUntil(R"("c":"vc1")")) << link.Received;
  // As the log file stores it, with its slashes escaped.
  const std::string started = Format(R"(Web administration on https:\/\/127.0.0.1:%d\/)", port);
  EXPECT_TRUE(test::WaitFor([&] { return LogText().find(started) != std::string::npos; })) << LogText();

  // Stopping the gateway ends the open WSS link and a client still in its handshake at once.
  int handshaking = ConnectLoopback(port);
  ::send(handshaking, "\x16\x03\x01", 3, MSG_NOSIGNAL);
  const auto stopping = std::chrono::steady_clock::now();
  TearDown();
  // With the operations gone as well, the TearDown that GoogleTest runs after the test finds
  // nothing to do.
  fOperations.reset();
  link.ReadAll();
  char byte;
  // Both a normal close (0) and a reset (-1) count as ended. A timeout would also give -1, and the
  // time limit below rules that out.
  EXPECT_LE(::recv(handshaking, &byte, 1, 0), 0);
  ::close(handshaking);
  // Four seconds is well under the ten-second receive timeout, so a link left open can't pass for
  // one that was ended.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 4s);
}

TEST_F(WebAdminTLSTest, LargeAnswersArriveWholeToSeveralClientsAtOnce) {
  // A page file larger than every buffer on the way, with bytes that show a lost or repeated piece.
  std::filesystem::create_directories(fDir.Path() / "www");
  std::string page;
  // The numbers climb by 7 and wrap at 100003, for example 100002 and then 6, so neighbouring
  // stretches differ. The loop ends just past 3 MiB + 17 bytes, a length that is no round block
  // size.
  for (int i = 0; page.size() < 3 * 1024 * 1024 + 17; ++i) page += Format("%d,", i * 7 % 100003);
  test::WriteFileBytes(Root() + "www/app.js", page);
  std::string error;
  const int port =
      Start({{"TLSCertificateFile", "cert.pem"}, {"TLSKeyFile", "key.pem"}, {"DocumentRoot", Root() + "www"}}, error);
  ASSERT_GT(port, 0) << error;
  // Sized before the threads start and never resized, so each reader can write its own element
  // without a lock.
  std::vector<std::string> bodies(4);
  std::vector<std::thread> readers;
  readers.reserve(bodies.size());
  for (auto& body : bodies)
    readers.emplace_back([&, port] {
      // A failed connection is not asserted in the thread; it leaves the body empty, and the size
      // check after the join reports it.
      TTLSClient client(port, Root() + "cert.pem");
      client.Send(RequestText(port, "GET", "/app.js", "", ""));
      client.ReadAll();
      size_t end = client.Received.find("\r\n\r\n");
      if (end != std::string::npos) body = client.Received.substr(end + 4);
    });
  for (auto& reader : readers) reader.join();
  for (const auto& body : bodies) {
    EXPECT_EQ(body.size(), page.size());
    // Compared with EXPECT_TRUE so that a failure does not print two texts of three megabytes.
    EXPECT_TRUE(body == page);
  }
}

TEST_F(WebAdminTLSTest, PlainHTTPToTheTLSPortIsAnsweredWithARefusal) {
  std::string error;
  const int port = Start({{"TLSCertificateFile", "cert.pem"}, {"TLSKeyFile", "key.pem"}}, error);
  ASSERT_GT(port, 0) << error;
  // A client that never starts its handshake does not keep its place.
  const int silent = ConnectLoopback(port);
  // The rounds follow each other quickly on purpose: the count of log lines at the end needs
  // several refusals close together.
  for (int round = 0; round < 3; ++round) {
    int handle = ConnectLoopback(port);
    ASSERT_GE(handle, 0);
    std::string request = RequestText(port, "GET", "/api/v1/session", "", "");
    ::send(handle, request.data(), request.size(), MSG_NOSIGNAL);
    std::string received;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(handle, buffer, sizeof(buffer), 0)) > 0) received.append(buffer, static_cast<size_t>(n));
    ::close(handle);
    EXPECT_EQ(received.substr(0, 12), "HTTP/1.1 400") << received;
    EXPECT_NE(received.find("This port speaks HTTPS"), std::string::npos) << received;
  }
  // A broken handshake ends the link (with a TLS alert at most), and TLS clients are served after both.
  int handle = ConnectLoopback(port);
  ::send(handle, "\x16\x03\x01\x00\x05hello", 10, MSG_NOSIGNAL);
  std::string alert;
  char buffer[256];
  ssize_t n;
  while ((n = ::recv(handle, buffer, sizeof(buffer), 0)) > 0) alert.append(buffer, static_cast<size_t>(n));
  // 0 is a proper close by the server; -1 would be the receive timeout or a reset.
  EXPECT_EQ(n, 0) << "the link was not ended";
  // A plain alert record has a five-byte header and two bytes of content, 7 in all, and its first
  // byte is the content type 0x15.
  EXPECT_LT(alert.size(), 16u);
  EXPECT_TRUE(alert.empty() || alert[0] == '\x15') << "no alert record";
  ::close(handle);
  TTLSClient client(port, Root() + "cert.pem");
  ASSERT_TRUE(client.Connected) << client.Error;
  client.Send(RequestText(port, "GET", "/api/v1/session", "", ""));
  client.ReadAll();
  // The 401 comes from the web administration itself, as no cookie was sent, so the request passed
  // through TLS to the API.
  EXPECT_EQ(client.Received.substr(0, 12), "HTTP/1.1 401") << client.Received;
  char byte;
  const auto waiting = std::chrono::steady_clock::now();
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
  // The receive timeout is ten seconds, so an end within eight was made by the server and not by
  // this socket's own limit.
  EXPECT_LT(std::chrono::steady_clock::now() - waiting, 8s);
  ::close(silent);
  // Three refusals within a second are one line.
  test::WaitFor([&] { return LogText().find("Plain HTTP request from") != std::string::npos; });
  std::string log = LogText();
  size_t count = 0;
  for (size_t at = log.find("Plain HTTP request from"); at != std::string::npos;
       at = log.find("Plain HTTP request from", at + 1))
    ++count;
  // No line at all fails here too, which covers the unchecked result of the wait above.
  EXPECT_EQ(count, 1u) << log;
}

TEST_F(WebAdminTLSTest, BadCertificatesAndKeysStopTheStartWithTheReason) {
  // The PEM markers are right and only the content is unusable, so the file can be read and the
  // error must come from parsing it.
  test::WriteFileBytes(Root() + "garbage.pem",
                       "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  // Error is a fragment of the expected message, since some messages go on with a path that
  // differs with each run.
  struct TCase {
    const char* Name;
    json Fields;
    const char* Error;
  };
  const TCase cases[] = {
      {"certificate missing",
       {{"TLSCertificateFile", "missing.pem"}, {"TLSKeyFile", "key.pem"}},
       "Cannot read the TLS certificate file "},
      {"key missing",
       {{"TLSCertificateFile", "cert.pem"}, {"TLSKeyFile", "gone.pem"}},
       "Cannot read the TLS key file "},
      {"key of another certificate",
       {{"TLSCertificateFile", "cert.pem"}, {"TLSKeyFile", "other.pem"}},
       "other.pem does not belong to the certificate in "},
      {"no certificate in the file",
       {{"TLSCertificateFile", "garbage.pem"}, {"TLSKeyFile", "key.pem"}},
       "holds no usable certificate"},
      {"a certificate as the key",
       {{"TLSCertificateFile", "cert.pem"}, {"TLSKeyFile", "cert.pem"}},
       "holds no usable private key"},
      {"only the certificate",
       {{"TLSCertificateFile", "cert.pem"}},
       "TLSCertificateFile and TLSKeyFile are set together"},
      {"only the key", {{"TLSKeyFile", "key.pem"}}, "TLSCertificateFile and TLSKeyFile are set together"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string error;
    EXPECT_EQ(Start(c.Fields, error), 0);
    EXPECT_NE(error.find(c.Error), std::string::npos) << error;
    // The next round assigns a new thread to fEngineThread, and assigning over a joinable
    // std::thread ends the program, so each round is stopped completely first.
    TearDown();
    fOperations.reset();
  }
}

TEST_F(WebAdminTLSTest, AKeyOthersCanReadIsAWarning) {
  ::chmod((Root() + "key.pem").c_str(), 0640);
  std::string error;
  // The start must still succeed: mode 0640 lets the group read the key, which is reported but is
  // no reason to refuse.
  ASSERT_GT(Start({{"TLSCertificateFile", "cert.pem"}, {"TLSKeyFile", "key.pem"}}, error), 0) << error;
  EXPECT_TRUE(test::WaitFor([&] {
    return LogText().find("can be read by other users (mode 0640)") != std::string::npos;
  })) << LogText();
}

}  // namespace
}  // namespace quintor
