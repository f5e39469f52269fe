#include "Protocols/Web/HTTPClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "HTTPTestPeer.h"
// The server's header in the same unit: the program links both, so no type of one may share a
// name with a different type of the other.
#include "Protocols/Web/HTTPServer.h"

namespace quintor {
namespace {

TEST(HTTPEncodingTest, QueryAndFormEncodingKeepTheirOwnCharacters) {
  struct Case {
    std::string Text;
    std::string Query;
    std::string Form;
  };
  const Case cases[] = {
      {"on air", "on+air", "on+air"},
      {"target/3", "target%2F3", "target%2F3"},
      {"\xC3\xA4", "%C3%A4", "%C3%A4"},
      {"\xC3\x84", "%C3%84", "%C3%84"},
      {"Mic 1/2", "Mic+1%2F2", "Mic+1%2F2"},
      {"it's (ok)", "it's+(ok)", "it%27s+%28ok%29"},
      {"a!b~c*d-e.f_g", "a!b~c*d-e.f_g", "a%21b%7Ec*d-e.f_g"},
      {"x=1&y=2+3#4", "x%3D1%26y%3D2%2B3%234", "x%3D1%26y%3D2%2B3%234"},
      {"-12.5%", "-12.5%25", "-12.5%25"},
      {"", "", ""},
      {std::string("\0\n", 2), "%00%0A", "%00%0A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeQueryValue(c.Text), c.Query) << c.Text;
    EXPECT_EQ(EncodeFormValue(c.Text), c.Form) << c.Text;
  }
}

TEST(HTTPEncodingTest, URLsLoseCredentialsQueryFragmentAndKeysInTheirPathInLogTexts) {
  struct Case {
    std::string URL;
    std::string Redacted;
  };
  const Case cases[] = {
      {"http://user:pw@host:8080/a/b?Token=secret#top", "http://host:8080/a/b"},
      {"https://host/path?x=1", "https://host/path"},
      {"http://host", "http://host"},
      {"http://user@host?q=a@b", "http://host"},
      {"http://host/mail@example/x", "http://host/mail@example/x"},
      {"host/x?y", "host/x"},
      // Keys in the path: a segment with a run of 16 letters and digits or more.
      {"https://hooks.slack.com/services/T0ABC12/B0DEF34/XyZ0123456789abcdefGHIJ",
       "https://hooks.slack.com/services/T0ABC12/B0DEF34/\xE2\x80\xA6"},
      {"https://chat.example.org:8065/hooks/3fk9a8b7c6d5e4f3g2h1i0j9k8?x=1",
       "https://chat.example.org:8065/hooks/\xE2\x80\xA6"},
      {"https://discord.com/api/webhooks/123456789012345678/AbC-dEf_GhIjKlMnOpQrStUvWxYz0123456789",
       "https://discord.com/api/webhooks/\xE2\x80\xA6/\xE2\x80\xA6"},
      {"http://u:p@host/abcdefghijklmnop/x", "http://host/\xE2\x80\xA6/x"},
      {"http://host/abcdefghijklmno/x", "http://host/abcdefghijklmno/x"},  // 15: kept
      {"http://studio-pc:8080/api/v1/on-air-light-studio-two/",
       "http://studio-pc:8080/api/v1/on-air-light-studio-two/"},
      {"http://host//a", "http://host//a"},
      {"http://host/", "http://host/"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.URL), c.Redacted) << c.URL;
}

TEST(HTTPEncodingTest, QueryIsReplacedAndFragmentKept) {
  struct Case {
    std::string URL;
    std::string Query;
    std::string Result;
  };
  const Case cases[] = {
      {"http://h/p?x=1", "state=on+air", "http://h/p?state=on+air"},
      {"http://h/p?x=1#frag", "a=b", "http://h/p?a=b#frag"},
      {"http://h/p?x=1", "", "http://h/p"},
      {"http://h/p", "a=b", "http://h/p?a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceURLQuery(c.URL, c.Query), c.Result) << c.URL;
}

class HTTPClientTest : public ::testing::Test {
 protected:
  test::THTTPTestPeer fPeer;
};

TEST_F(HTTPClientTest, MethodsSendTheirBodiesAndHeaders) {
  TIdHTTPEx http(10000, true);
  struct Case {
    std::string Method;
    std::function<THTTPClientResponse()> Send;
    std::string ContentTypeStart;
    std::string Body;
  };
  // Over 1 MiB: libcurl would ask permission with "Expect: 100-continue" first.
  const std::string large((size_t{3} << 19) + 7, 'x');
  const Case cases[] = {
      {"GET", [&] { return http.Get(fPeer.URL("/get?a=1")); }, "", ""},
      {"DELETE", [&] { return http.Delete(fPeer.URL("/delete")); }, "", ""},
      {"POST", [&] { return http.Post(fPeer.URL("/post"), "text/plain", "-12.5 dB"); }, "text/plain", "-12.5 dB"},
      {"PUT", [&] { return http.Put(fPeer.URL("/put"), "application/json", large); }, "application/json", large},
      {"POST",
       [&] {
         return http.PostMultipart(fPeer.URL("/form"), {{"name", "on air"}});
       },
       "multipart/form-data;", ""},
  };
  fPeer.Route("/get", R"({"body":"answer \u00e4"})");
  size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Method + " " + std::to_string(index));
    const THTTPClientResponse response = c.Send();
    EXPECT_EQ(response.StatusCode, 200);
    EXPECT_EQ(response.StatusLine, "HTTP/1.1 200 OK");
    ASSERT_TRUE(fPeer.WaitForRequests(index + 1));
    const auto request = fPeer.Requests()[index++];
    EXPECT_EQ(request.Method, c.Method);
    EXPECT_EQ(request.Header("user-agent"), TIdHTTPEx::UserAgent());
    EXPECT_FALSE(request.HasHeader("expect"));
    EXPECT_FALSE(request.HasHeader("authorization"));
    EXPECT_TRUE(request.Header("content-type").starts_with(c.ContentTypeStart)) << request.Header("content-type");
    if (!c.Body.empty()) {
      EXPECT_EQ(request.Body, c.Body);
    }
  }
  EXPECT_EQ(http.Get(fPeer.URL("/get")).Body, "answer \xC3\xA4");
  EXPECT_TRUE(TIdHTTPEx::UserAgent().starts_with("Mozilla/5.0 (compatible; Quintor/"));
}

TEST_F(HTTPClientTest, CredentialsGoAsBasicOrBearerHeader) {
  struct Case {
    std::string User;
    std::string Password;
    std::string Token;
    std::string Authorization;  // empty: no header
  };
  const Case cases[] = {
      {"user", "pw", "", "Basic dXNlcjpwdw=="},
      {"user", "pw", "tok", "Basic dXNlcjpwdw=="},
      {"", "pw", "", ""},
      {"", "", "tok\r\nX-Injected: 1", "Bearer tokX-Injected: 1"},
      {"", "", "", ""},
  };
  size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.User + "/" + c.Password + "/" + c.Token);
    TIdHTTPEx http(10000, false);
    http.SetCredentials(c.User, c.Password);
    http.SetBearerToken(c.Token);
    http.Get(fPeer.URL("/auth"));
    ASSERT_TRUE(fPeer.WaitForRequests(index + 1));
    const auto request = fPeer.Requests()[index++];
    EXPECT_EQ(request.Header("authorization"), c.Authorization);
    EXPECT_FALSE(request.HasHeader("x-injected"));
    EXPECT_FALSE(request.HasHeader("user-agent"));
  }
}

TEST_F(HTTPClientTest, ErrorsCarryTheStatusOrLibcurlsTextButNoSecrets) {
  fPeer.Route("/missing", R"({"status":404,"body":"no such thing"})");
  fPeer.Route("/broken", R"({"status":500})");
  fPeer.Route("/hang", R"({"stall":true})");
  TIdHTTPEx http(10000, true);
  http.SetCredentials("user", "s3cret");
  THTTPRequestLimits limits;
  limits.TotalTimeout = std::chrono::milliseconds(300);
  http.SetLimits(limits);
  const std::string base = Format("http://127.0.0.1:%d", fPeer.Port());
  struct Case {
    std::string URL;
    std::string Message;  // the whole text, or its start when it ends in "..."
    long Status;          // 0: not an HTTP status error
  };
  const Case cases[] = {
      {base + "/missing?Token=s3cret", "GET " + base + "/missing: HTTP/1.1 404 Not Found", 404},
      {base + "/broken", "GET " + base + "/broken: HTTP/1.1 500 Internal Server Error", 500},
      {base + "/hang?Token=s3cret", "GET " + base + "/hang: Operation timed out...", 0},
      {"file:///etc/hostname", "GET file:///etc/hostname: ...", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.URL);
    try {
      http.Get(c.URL);
      ADD_FAILURE() << "no error";
    } catch (const EHTTPStatusError& e) {
      EXPECT_EQ(e.what(), c.Message);
      EXPECT_EQ(e.Status(), c.Status);
    } catch (const ECurlError& e) {
      EXPECT_EQ(c.Status, 0);
      const std::string text = e.what();
      EXPECT_TRUE(text.starts_with(c.Message.substr(0, c.Message.size() - 3))) << text;
      EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    }
  }
  const int unused = test::FreeTcpPort();
  try {
    http.Get(Format("http://127.0.0.1:%d/x?Token=s3cret", unused));
    ADD_FAILURE() << "no error";
  } catch (const ECurlError& e) {
    EXPECT_EQ(e.Code(), CURLE_COULDNT_CONNECT);
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
  }
}

TEST_F(HTTPClientTest, AnswersAreBoundedAtSixteenMebibytes) {
  constexpr size_t kLimit = size_t{16} << 20;
  struct Case {
    size_t Bytes;
    bool Chunked;  // without a length, only counting what arrives can stop it
    bool Refused;
  };
  const Case cases[] = {
      {kLimit, false, false},
      {kLimit + 1, false, true},
      {kLimit, true, false},
      {kLimit + 1, true, true},
  };
  TIdHTTPEx http(10000, true);
  EXPECT_EQ(http.GetLimits().MaxBodyBytes, kLimit);
  for (const auto& c : cases) {
    SCOPED_TRACE(Format("%d bytes%s", c.Bytes, c.Chunked ? " chunked" : ""));
    fPeer.Route("/big", Format(R"({"bodyBytes":%d,"chunked":%s})", c.Bytes, c.Chunked ? "true" : "false"));
    if (c.Refused) {
      try {
        http.Get(fPeer.URL("/big"));
        ADD_FAILURE() << "no error";
      } catch (const EHTTPBodyTooLarge& e) {
        EXPECT_EQ(std::string(e.what()), Format("GET %s: answer larger than %d bytes", fPeer.URL("/big"), kLimit));
      }
    } else {
      EXPECT_EQ(http.Get(fPeer.URL("/big")).Body.size(), c.Bytes);
    }
  }
  // A refused answer leaves the handle usable.
  EXPECT_EQ(http.Get(fPeer.URL("/small")).Body, "ok");
}

TEST_F(HTTPClientTest, OneClientKeepsItsConnectionBetweenRequests) {
  TIdHTTPEx http(10000, true);
  for (int i = 0; i < 5; ++i) http.Post(fPeer.URL("/keep"), "text/plain", std::to_string(i));
  TIdHTTPEx other(10000, true);
  other.Get(fPeer.URL("/other"));
  ASSERT_TRUE(fPeer.WaitForRequests(6));
  const auto requests = fPeer.Requests();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(requests[static_cast<size_t>(i)].Connection, requests[0].Connection);
  EXPECT_NE(requests[5].Connection, requests[0].Connection);
}

TEST_F(HTTPClientTest, AbortCheckEndsAStalledRequest) {
  fPeer.Route("/hang", R"({"stall":true})");
  std::atomic<bool> abort{false};
  TIdHTTPEx http(10000, true);
  THTTPRequestLimits limits;
  limits.TotalTimeout = std::chrono::minutes(10);
  http.SetLimits(limits);
  http.SetAbortCheck([&] { return abort.load(); });
  std::thread releaser([&] {
    fPeer.WaitForRequests(1);
    abort = true;
  });
  try {
    http.Get(fPeer.URL("/hang"));
    ADD_FAILURE() << "no error";
  } catch (const ECurlError& e) {
    EXPECT_EQ(e.Code(), CURLE_ABORTED_BY_CALLBACK) << e.what();
  }
  releaser.join();
}

// Verification is on whatever the caller does: the test CA must be given explicitly, and a
// certificate for another name or one that signed itself is refused with libcurl's reason.
TEST(HTTPClientTLSTest, CertificatesAndHostNamesAreVerified) {
  test::TTestCertificates certificates;
  struct Case {
    std::string Certificate;
    bool GiveCA;
    std::string Error;  // part of the message; empty: the request succeeds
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
    TIdHTTPEx http(10000, true);
    if (c.GiveCA) http.SetCAFile(certificates.CAFile());
    try {
      EXPECT_EQ(http.Get(peer.URL("/secure")).Body, "ok");
      EXPECT_TRUE(c.Error.empty()) << "accepted";
    } catch (const ECurlError& e) {
      EXPECT_NE(std::string(e.what()).find(c.Error), std::string::npos) << e.what();
      EXPECT_FALSE(c.Error.empty()) << e.what();
    }
  }
}

}  // namespace
}  // namespace quintor
