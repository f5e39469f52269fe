#include "Protocols/Web/SMTPConnection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "BusRecorder.h"
#include "Classes/Engine.h"
#include "Classes/ParameterCache.h"
#include "Protocols/Web/SMTPEmail.h"
#include "TestSupport.h"
#include "WebTestPeers.h"

namespace quintor {
namespace {

using nlohmann::json;
using test::WaitFor;

// --- Peers ---

// The npm SMTP server on a port of its own choosing; every mail it took as parsed JSON.
class TSMTPPeer {
 public:
  explicit TSMTPPeer(const std::vector<std::string>& iArgs) : fPeer("smtp-peer.js", iArgs) {
    const std::string port = fPeer.WaitForPrefix("listening ");
    if (port.empty()) throw std::runtime_error("smtp-peer.js did not start");
    fPort = std::stoi(port);
  }
  int Port() const { return fPort; }
  std::vector<json> Mails() {
    std::vector<json> mails;
    for (const auto& line : fPeer.Lines())
      if (line.rfind("mail ", 0) == 0) mails.push_back(json::parse(line.substr(5)));
    return mails;
  }
  bool WaitForMails(size_t iCount) {
    return WaitFor([&] { return Mails().size() >= iCount; }, std::chrono::seconds(20));
  }
  // Until every client connection that was opened is closed again.
  bool WaitForNoConnection() {
    return WaitFor([&] {
      auto lines = fPeer.Lines();
      auto opened = std::count(lines.begin(), lines.end(), "open");
      return opened > 0 && opened == std::count(lines.begin(), lines.end(), "closed");
    });
  }

 private:
  test::TNodePeer fPeer;
  int fPort = 0;
};

// A server that takes connections into its backlog and never says a word.
class TSilentServer {
 public:
  TSilentServer() {
    fHandle = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fHandle, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fHandle, 16) != 0 ||
        ::getsockname(fHandle, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("silent server failed");
    fPort = ntohs(address.sin_port);
  }
  ~TSilentServer() { ::close(fHandle); }
  TSilentServer(const TSilentServer&) = delete;
  TSilentServer& operator=(const TSilentServer&) = delete;
  int Port() const { return fPort; }

 private:
  int fHandle;
  int fPort;
};

// Certificates made for this run: "good" names localhost and 127.0.0.1, "other" only a host
// name the tests never connect to. Each is self-signed, so it is its own CA file.
class TTestCertificates {
 public:
  static const TTestCertificates& Get() {
    static const TTestCertificates sCertificates;
    return sCertificates;
  }
  std::string Key(const std::string& iName) const { return fDir.File(iName + "-key.pem"); }
  std::string Cert(const std::string& iName) const { return fDir.File(iName + "-cert.pem"); }

 private:
  TTestCertificates() {
    Make("good", "DNS:localhost,IP:127.0.0.1");
    Make("other", "DNS:mail.example.org");
  }
  void Make(const std::string& iName, const std::string& iNames) {
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + iName +
        " -addext subjectAltName=" + iNames + " -keyout '" + Key(iName) + "' -out '" + Cert(iName) +
        "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a test certificate");
  }
  test::TTempDir fDir;
};

// --- Configuration ---

std::unique_ptr<TSMTPConnectionConfigData> ReadConfig(const std::string& iJSON) {
  auto config = std::make_unique<TSMTPConnectionConfigData>();
  config->SetConfig(ParsePersistentJSON(iJSON)->AsObject());
  return config;
}

TEST(SMTPConfigTest, DefaultsEncryptionAndTargets) {
  TSMTPConnectionConfigData fresh;
  fresh.InitNew();
  EXPECT_EQ(fresh.SMTPSettings.Port, 25);
  EXPECT_EQ(fresh.SMTPSettings.Encryption, encNone);
  auto saved = fresh.GetConfig();
  EXPECT_EQ(saved->FindString("Encryption", ""), "None");
  auto targets = saved->FindArrayOrEmpty("Targets");
  ASSERT_EQ(targets->GetCount(), 64);
  for (const auto& item : *targets) EXPECT_EQ(item->AsJSon(), R"({"Recipient":"","Subject":"","Body":""})");

  struct Case {
    std::string Stored;
    TSMTPEncryption Expected;
  };
  for (const auto& c : std::vector<Case>{
           {"STARTTLS", encSTARTTLS}, {"SSL", encSSL}, {"None", encNone}, {"TLS", encNone}, {"", encNone}}) {
    auto config = ReadConfig(R"({"Encryption":")" + c.Stored + R"("})");
    EXPECT_EQ(config->SMTPSettings.Encryption, c.Expected) << c.Stored;
  }

  // Entries beyond the 64th are ignored, a non-object entry and missing ones read as empty.
  std::string list = R"([{"Recipient":"a@example.com","Subject":"First","Body":"One"},7)";
  for (int n = 3; n <= 66; ++n) list += Format(R"(,{"Recipient":"r%d@example.com"})", n);
  auto config = ReadConfig(R"({"Host":"mail.example.com","Port":587,"Encryption":"STARTTLS","Targets":)" + list + "]}");
  EXPECT_EQ(config->SMTPSettings.Host, "mail.example.com");
  EXPECT_EQ(config->SMTPSettings.Port, 587);
  EXPECT_EQ(config->Targets[0].Body, "One");
  EXPECT_EQ(config->Targets[1].Recipient, "");
  EXPECT_EQ(config->Targets[63].Recipient, "r64@example.com");
  auto copy = ReadConfig(config->GetConfig()->AsJSon());
  EXPECT_EQ(copy->GetConfig()->AsJSon(), config->GetConfig()->AsJSon());
  EXPECT_EQ(copy->GetConfig()->FindArrayOrEmpty("Targets")->GetCount(), 64);
}

TEST(SMTPConfigTest, DefaultBodySurvivesSaveAndLoad) {
  struct Case {
    std::string Body;
    std::string Stored;  // the string value in the file
  };
  const Case cases[] = {
      {"Line 1\nLine 2", "Line 1\\nLine 2"},
      {"Two breaks\n\nin a row", "Two breaks\\n\\nin a row"},
      {"C:\\new\\file", "C:\\\\new\\\\file"},
      {"ends with a backslash\\", "ends with a backslash\\\\"},
      {"a backslash and n written out: \\n", "a backslash and n written out: \\\\n"},
      {"CR stays\r\nas it was", "CR stays\r\\nas it was"},
  };
  for (const auto& c : cases) {
    TSMTPConnectionConfigData config;
    config.DefaultBody = c.Body;
    auto saved = config.GetConfig();
    EXPECT_EQ(saved->FindString("DefaultBody", ""), c.Stored) << c.Body;
    // Through the file's text, as the engine stores it.
    auto loaded = ReadConfig(saved->AsJSon());
    EXPECT_EQ(loaded->DefaultBody, c.Body);
  }
  // Files written before: a backslash and n is a line break, any other backslash stays.
  auto old = ReadConfig(R"({"DefaultBody":"Alarm\\nin C:\\temp"})");
  EXPECT_EQ(old->DefaultBody, "Alarm\nin C:\\temp");
}

TEST(SMTPConfigTest, TargetParameters) {
  auto config = ReadConfig(R"({"Targets":[{"Recipient":"desk@example.com","Subject":"Alarm"},
      {"Recipient":"desk@example.com"},{"Subject":"Alarm"},{"Body":"only a body"}]})");
  auto list = config->GetParameterList();
  ASSERT_EQ(list.size(), 64u);
  const std::string expected[] = {"desk@example.com (Alarm)", "desk@example.com", "Alarm", ""};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(list[i].Description, expected[i]) << i;
  EXPECT_EQ(list[63].ID, "target/64");
  EXPECT_EQ(list[63].Caption, "Target 64");
  EXPECT_EQ(list[4].ID, "target/5");
  for (const auto& info : list) {
    EXPECT_EQ(info.ValueDefinition.ValueType, pvtString);
    EXPECT_TRUE(info.Flags.Contains(tsCanWrite));
    EXPECT_FALSE(info.Flags.Contains(tsCanRead));
  }
  EXPECT_EQ(config->GetTypeID(), "SMTP");
  EXPECT_EQ(config->GetTypeCategory(), "Notifications");
  EXPECT_EQ(config->GetTypeDescription(), "SMTP");
}

TEST(SMTPConfigTest, ClipboardCarriesOneTarget) {
  const TSMTPTarget target{"\"Desk, Night\" <night@example.com>", "Störung $VALUE", "Line 1\nC:\\new"};
  const std::string text = SMTPTargetToClipboardText(target);
  auto object = ParsePersistentJSON(text)->AsObject();
  EXPECT_EQ(object->GetCount(), 3);
  TSMTPTarget back;
  ASSERT_TRUE(SMTPTargetFromClipboardText(text, back));
  EXPECT_EQ(back.Recipient, target.Recipient);
  EXPECT_EQ(back.Subject, target.Subject);
  EXPECT_EQ(back.Body, target.Body);
  EXPECT_STREQ(SMTPTargetClipboardFormat, "QuintorSMPTTarget");

  for (const std::string bad : {"", "not json", "[1,2]", "\"text\""}) {
    TSMTPTarget untouched{"keep@example.com", "", ""};
    EXPECT_FALSE(SMTPTargetFromClipboardText(bad, untouched)) << bad;
    EXPECT_EQ(untouched.Recipient, "keep@example.com");
  }
  TSMTPTarget partial;
  ASSERT_TRUE(SMTPTargetFromClipboardText(R"({"Subject":"Only this"})", partial));
  EXPECT_EQ(partial.Subject, "Only this");
  EXPECT_EQ(partial.Recipient, "");
}

TEST(SMTPEmailTest, RecipientLists) {
  struct Case {
    std::string Text;
    std::vector<std::string> Addresses;
  };
  const Case cases[] = {
      {"a@example.com", {"a@example.com"}},
      {"a@example.com, b@example.com", {"a@example.com", "b@example.com"}},
      {"a@example.com;b@example.com ,, ", {"a@example.com", "b@example.com"}},
      {"\"Doe, John\" <john@example.com>, Desk <desk@example.com>", {"john@example.com", "desk@example.com"}},
      {"  ", {}},
      {"a@example.com\r\n", {"a@example.com"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseEmailAddresses(c.Text), c.Addresses) << c.Text;
}

// --- Sending ---

class SMTPTest : public ::testing::Test {
 protected:
  SMTPTest() : fCache(fBus), fRecorder(fBus) {
    fContext.MessageBus = &fBus;
    fContext.ParameterCache = &fCache;
  }

  // A started connection to port iPort of 127.0.0.1 with the members after the common ones.
  std::unique_ptr<TSMTPConnection, TConnectionDeleter> Make(int iPort, const std::string& iMembers,
                                                            const TSMTPLimits& iLimits = {}) {
    auto config = ReadConfig(Format(R"({"ID":"mail","MQTT":{"Enabled":false},"Host":"127.0.0.1","Port":%d,
        "SenderAddress":"quintor@example.com")",
                                    iPort) +
                             iMembers + "}");
    auto* raw = config.get();
    fConfigs.push_back(std::move(config));
    std::unique_ptr<TSMTPConnection, TConnectionDeleter> connection(new TSMTPConnection(fContext, *raw));
    connection->SetSMTPLimits(iLimits);
    connection->Start();
    return connection;
  }
  void Set(const std::string& iParameter, const TParameterValue& iValue) {
    fBus.PublishData(NullGUID, TSetParameterValueMessage::CreateWithSource("mail", iParameter, iValue, "desk",
                                                                           "logic/3", true, "Alarm rule"));
  }
  std::vector<std::string> Echoes() {
    std::vector<std::string> echoes;
    for (const auto& s : fRecorder.States()) echoes.push_back(s.Parameter + "=" + s.State.CurrentValue.ToString());
    return echoes;
  }
  // Error lines that begin with iPrefix.
  std::vector<std::string> Errors(const std::string& iPrefix = "Error sending e-mail to ") {
    std::vector<std::string> errors;
    for (const auto& log : fRecorder.Logs())
      if (log.Level == llError && log.Text.rfind(iPrefix, 0) == 0) errors.push_back(log.Text);
    return errors;
  }
  bool WaitForErrors(size_t iCount) {
    return WaitFor([&] { return Errors().size() >= iCount; }, std::chrono::seconds(20));
  }

  TSimpleMQBus fBus;
  TParameterCache fCache;
  test::TBusRecorder fRecorder;
  TConnectionContext fContext;
  std::vector<std::unique_ptr<TSMTPConnectionConfigData>> fConfigs;
};

TEST_F(SMTPTest, PlaceholdersDefaultsAndRecipients) {
  TSMTPPeer peer({"plain"});
  auto connection = Make(peer.Port(), R"json(,"DefaultRecipient":"desk@example.com, Night Desk <night@example.com>",
      "DefaultSubject":"Alarm $PARAMETER = $VALUE","DefaultBody":"From $SOURCECONNECTION/$SOURCEPARAMETER\\nValue $VALUE",
      "Targets":[{},{},{},{},{},{},{"Recipient":"ops@example.com","Subject":"Own $VALUE ($DESCRIPTION)"}])json");
  // Not handled: no mail, no echo.
  for (const std::string parameter :
       {"target/0", "target/65", "target/5x", "xtarget/5", "target/99999999999", "target"})
    Set(parameter, 1);
  Set("target/5", 1);
  Set("target/7", 12.5);
  ASSERT_TRUE(peer.WaitForMails(2));
  ASSERT_TRUE(fRecorder.Flush());
  EXPECT_EQ(Echoes(), (std::vector<std::string>{"target/5=1", "target/7=12.5"}));

  auto mails = peer.Mails();
  ASSERT_EQ(mails.size(), 2u);
  // The worker sends in order.
  const json& first = mails[0];
  EXPECT_EQ(first["subject"], "Alarm target/5 = 1");
  EXPECT_EQ(first["rcpt"], json({"desk@example.com", "night@example.com"}));
  EXPECT_EQ(first["text"], "From desk/logic/3\nValue 1\n");
  EXPECT_EQ(first["from"], "quintor@example.com");
  EXPECT_EQ(first["headers"]["from"], "quintor@example.com");
  EXPECT_EQ(first["headers"]["reply-to"], "quintor@example.com");
  EXPECT_EQ(first["user"], "");  // no credentials: no AUTH
  const json& second = mails[1];
  EXPECT_EQ(second["subject"], "Own 12.5 (Alarm rule)");
  EXPECT_EQ(second["rcpt"], json({"ops@example.com"}));
  EXPECT_EQ(second["text"], "From desk/logic/3\nValue 12.5\n");
  EXPECT_TRUE(Errors().empty());
  // Nothing waits, so no connection to the server stays open.
  EXPECT_TRUE(peer.WaitForNoConnection());
}

TEST_F(SMTPTest, AuthenticationOnlyWithCredentials) {
  const std::string password = "S3cret-Pa55";
  TSMTPPeer peer({"plain", "--user", "studio", "--password", password});
  struct Case {
    std::string User;
    std::string Password;
    std::string AuthenticatedAs;  // empty: no AUTH
    bool Delivered;
  };
  const Case cases[] = {
      {"", "", "", true},
      {"studio", password, "studio", true},
      {"studio", "Wr0ng-Pa55w0rd", "", false},
  };
  size_t delivered = 0;
  for (const auto& c : cases) {
    fRecorder.Clear();
    auto connection = Make(peer.Port(), Format(R"(,"User":"%s","Password":"%s","DefaultRecipient":"ops@example.com")",
                                               c.User, c.Password));
    Set("target/1", "x");
    if (c.Delivered) {
      ASSERT_TRUE(peer.WaitForMails(++delivered)) << c.User;
      EXPECT_EQ(peer.Mails().back()["user"], c.AuthenticatedAs);
    } else {
      ASSERT_TRUE(WaitForErrors(1)) << c.User;
      EXPECT_EQ(peer.Mails().size(), delivered);
    }
    ASSERT_TRUE(fRecorder.Flush());
    for (const auto& text : fRecorder.LogTexts()) {
      EXPECT_EQ(text.find(password), std::string::npos) << text;
      EXPECT_EQ(text.find("Wr0ng-Pa55w0rd"), std::string::npos) << text;
    }
  }
}

// A login the server does not offer must not turn into a mail sent without one; a login in
// clear text is said once per start.
TEST_F(SMTPTest, CredentialsNeedAServerThatOffersAuthAndAClearTextLoginIsWarnedOnce) {
  TSMTPPeer noAuth({"plain", "--no-auth"});
  const std::string clearText = "Encryption is \"None\": the login to 127.0.0.1 goes in clear text, password included";
  struct Case {
    std::string User, Password;
    bool Delivered;
  };
  const Case cases[] = {
      {"studio", "S3cret-Pa55", false},
      {"", "S3cret-Pa55", false},
      {"studio", "", false},
      {"", "", true},
  };
  size_t delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.User + "/" + c.Password);
    fRecorder.Clear();
    auto connection = Make(noAuth.Port(), Format(R"(,"User":"%s","Password":"%s","DefaultRecipient":"ops@example.com")",
                                                 c.User, c.Password));
    // Two mails back to back: the second may go on the first one's connection.
    Set("target/1", "x");
    Set("target/2", "y");
    if (c.Delivered) {
      ASSERT_TRUE(noAuth.WaitForMails(delivered += 2));
      EXPECT_EQ(noAuth.Mails().back()["user"], "");
    } else {
      ASSERT_TRUE(WaitForErrors(2));
      EXPECT_EQ(Errors(), std::vector<std::string>(2,
                                                   "Error sending e-mail to ops@example.com: A user or password is "
                                                   "set, but the server offers no authentication (AUTH): not sent"));
    }
    ASSERT_TRUE(fRecorder.Flush());
    EXPECT_EQ(noAuth.Mails().size(), delivered);
    EXPECT_EQ(fRecorder.CountLog(clearText), c.Delivered ? 0u : 1u);
  }

  // A server that offers AUTH: the login happens, over a reused connection too, warned once.
  const std::string password = "S3cret-Pa55";
  TSMTPPeer withAuth({"plain", "--user", "studio", "--password", password});
  fRecorder.Clear();
  auto connection = Make(withAuth.Port(),
                         Format(R"(,"User":"studio","Password":"%s","DefaultRecipient":"ops@example.com")", password));
  for (const char* target : {"target/1", "target/2", "target/3"}) Set(target, "x");
  ASSERT_TRUE(withAuth.WaitForMails(3));
  for (const auto& mail : withAuth.Mails()) EXPECT_EQ(mail["user"], "studio");
  ASSERT_TRUE(fRecorder.Flush());
  EXPECT_TRUE(Errors().empty());
  EXPECT_EQ(fRecorder.CountLog(clearText), 1u);
}

TEST_F(SMTPTest, EveryFailedMailLogsOnceAndTheQueueGoesOn) {
  TSMTPPeer peer({"plain", "--reject-rcpt", "bounce", "--reject-subject", "spam"});
  auto connection =
      Make(peer.Port(), R"(,"Targets":[{"Recipient":"bounce1@example.com"},{"Recipient":"bounce2@example.com"},
      {},{"Recipient":"filtered@example.com","Subject":"spam"},{"Recipient":"ok@example.com","Subject":"After the failures"}])");
  Set("target/1", 1);
  Set("target/2", 2);
  Set("target/3", 3);  // no recipient anywhere: queued all the same, and fails
  Set("target/4", 4);  // refused after its data
  Set("target/5", 5);
  ASSERT_TRUE(peer.WaitForMails(1));
  ASSERT_TRUE(WaitForErrors(4));
  ASSERT_TRUE(fRecorder.Flush());
  EXPECT_EQ(peer.Mails()[0]["subject"], "After the failures");
  auto errors = Errors();
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0].rfind("Error sending e-mail to bounce1@example.com: ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1].rfind("Error sending e-mail to bounce2@example.com: ", 0), 0u) << errors[1];
  EXPECT_EQ(errors[2], "Error sending e-mail to : No recipient address");
  EXPECT_EQ(errors[3].rfind("Error sending e-mail to filtered@example.com: ", 0), 0u) << errors[3];
  // The requests were answered when they were queued.
  EXPECT_EQ(Echoes(), (std::vector<std::string>{"target/1=1", "target/2=2", "target/3=3", "target/4=4", "target/5=5"}));
}

TEST_F(SMTPTest, NoValueCanAddHeadersOrRecipients) {
  TSMTPPeer peer({"plain"});
  auto connection = Make(
      peer.Port(), R"(,"DefaultRecipient":"ops@example.com","DefaultSubject":"Alarm $VALUE","DefaultBody":"$VALUE")");
  const std::string value = "1\r\nBcc: evil@example.com\r\nX-Injected: yes\r\n\r\n.\r\nRCPT TO:<evil2@example.com>";
  Set("target/1", value);
  ASSERT_TRUE(peer.WaitForMails(1));
  const json mail = peer.Mails()[0];
  EXPECT_EQ(mail["rcpt"], json({"ops@example.com"}));
  EXPECT_FALSE(mail["headers"].contains("bcc"));
  EXPECT_FALSE(mail["headers"].contains("x-injected"));
  EXPECT_EQ(mail["subject"], "Alarm 1Bcc: evil@example.comX-Injected: yes.RCPT TO:<evil2@example.com>");
  // In the body the same text is only text, the lone dot included.
  EXPECT_EQ(mail["text"], "1\nBcc: evil@example.com\nX-Injected: yes\n\n.\nRCPT TO:<evil2@example.com>\n");
}

// The default body's stored form doubles backslashes: a UNC path in it reaches the mail as
// written, a backslash and n included ("\\nas" is no line break).
TEST_F(SMTPTest, AUNCPathInTheStoredDefaultBodyArrivesAsWritten) {
  TSMTPPeer peer({"plain"});
  TSMTPConnectionConfigData written;
  written.DefaultBody = "Log in \\\\server\\share\nsee \\\\nas\\n";
  const std::string stored = written.GetConfig()->FindString("DefaultBody", "");
  EXPECT_EQ(stored, "Log in \\\\\\\\server\\\\share\\nsee \\\\\\\\nas\\\\n");
  auto member = NewPersistentObject();
  member->SetString("DefaultBody", stored);
  const std::string text = member->AsJSon();  // {"DefaultBody":"..."} as the file holds it
  auto connection = Make(peer.Port(), R"(,"DefaultRecipient":"ops@example.com",)" + text.substr(1, text.size() - 2));
  Set("target/1", 1);
  ASSERT_TRUE(peer.WaitForMails(1));
  EXPECT_EQ(peer.Mails()[0]["text"], "Log in \\\\server\\share\nsee \\\\nas\\n\n");
}

TEST_F(SMTPTest, SubjectsAndBodiesArriveAsWritten) {
  TSMTPPeer peer({"plain"});
  struct Case {
    std::string Subject;
    std::string Body;
    std::string Text;  // as the reader gets it
  };
  const std::string longLine(2000, 'x');
  const std::string longSubject = "Long " + std::string(1200, 's');
  const std::vector<Case> cases = {
      {"Störung Studio 2 ✓", "Grüße\nß ✓ €", "Grüße\nß ✓ €\n"},
      {longSubject, longLine, longLine + "\n"},
      {"Dots", ".\n..two\n.", ".\n..two\n.\n"},
      {"Spaces and equals", "trailing  \n=3D is literal\ttab", "trailing  \n=3D is literal\ttab\n"},
      {"Line ends", "crlf\r\ncr\rlf\nend", "crlf\ncr\nlf\nend\n"},
  };
  std::string targets;
  for (const auto& c : cases) {
    auto target = NewPersistentObject();
    target->SetString("Recipient", "ops@example.com").SetString("Subject", c.Subject).SetString("Body", c.Body);
    targets += (targets.empty() ? "" : ",") + target->AsJSon();
  }
  auto connection = Make(peer.Port(), R"(,"Targets":[)" + targets + "]");
  for (size_t i = 0; i < cases.size(); ++i) Set(Format("target/%d", i + 1), 1);
  ASSERT_TRUE(peer.WaitForMails(cases.size()));
  auto mails = peer.Mails();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(mails[i]["subject"], cases[i].Subject) << i;
    EXPECT_EQ(mails[i]["text"], cases[i].Text) << i;
  }
}

TEST_F(SMTPTest, SilentServerCostsOnlyTheTimeout) {
  TSilentServer silent;
  TSMTPLimits limits;
  limits.SendTimeoutMs = 300;
  auto connection =
      Make(silent.Port(), R"(,"Targets":[{"Recipient":"a@example.com"},{"Recipient":"b@example.com"}])", limits);
  Set("target/1", 1);
  Set("target/2", 1);
  ASSERT_TRUE(WaitForErrors(2));
  auto errors = Errors();
  EXPECT_EQ(errors[0].rfind("Error sending e-mail to a@example.com: ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1].rfind("Error sending e-mail to b@example.com: ", 0), 0u) << errors[1];
  EXPECT_EQ(connection->GetQueuedEmailCount(), 0u);
}

TEST_F(SMTPTest, QueueIsBoundedAndStopDoesNotWaitForTheServer) {
  TSilentServer silent;
  TSMTPLimits limits;
  limits.MaxQueuedEmails = 3;
  // Far beyond the test's own timeout: a stop that waited for the server would fail the test.
  limits.ConnectTimeoutMs = 3600000;
  limits.SendTimeoutMs = 3600000;
  auto connection = Make(silent.Port(), R"(,"DefaultRecipient":"ops@example.com")", limits);
  for (int n = 1; n <= 6; ++n) Set(Format("target/%d", n), n);
  ASSERT_TRUE(fRecorder.WaitForState("mail", "target/3", "3"));
  ASSERT_TRUE(fRecorder.WaitForLog("E-mail to ops@example.com refused: 3 e-mails waiting"));
  ASSERT_TRUE(fRecorder.Flush());
  EXPECT_EQ(connection->GetQueuedEmailCount(), 3u);
  // Refused mails are not echoed.
  EXPECT_EQ(Echoes(), (std::vector<std::string>{"target/1=1", "target/2=2", "target/3=3"}));
  // The mail on its way gives up when the connection stops. Nothing is logged as a sending
  // error.
  auto stopped = std::async(std::launch::async, [&] { connection.reset(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_TRUE(fRecorder.Flush());
  EXPECT_TRUE(Errors().empty());
}

TEST_F(SMTPTest, TLSIsVerified) {
  const auto& certs = TTestCertificates::Get();
  struct Case {
    std::string Name;
    std::string Mode;  // the peer's
    std::string ServerCert;
    std::string Encryption;
    std::string CAFile;
    bool Delivered;
    std::string Reason;  // part of libcurl's message when refused
  };
  const Case cases[] = {
      {"STARTTLS with the test CA", "starttls", "good", "STARTTLS", certs.Cert("good"), true, ""},
      {"TLS from the first byte with the test CA", "tls", "good", "SSL", certs.Cert("good"), true, ""},
      {"STARTTLS, unknown certificate", "starttls", "good", "STARTTLS", "", false, "certificate"},
      {"TLS, unknown certificate", "tls", "good", "SSL", "", false, "certificate"},
      {"STARTTLS, certificate of another CA", "starttls", "good", "STARTTLS", certs.Cert("other"), false,
       "certificate"},
      {"STARTTLS, certificate for another host", "starttls", "other", "STARTTLS", certs.Cert("other"), false, "name"},
      {"STARTTLS asked, server without it", "plain", "", "STARTTLS", certs.Cert("good"), false, "STARTTLS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fRecorder.Clear();
    std::vector<std::string> args{c.Mode};
    if (!c.ServerCert.empty())
      args.insert(args.end(), {"--key", certs.Key(c.ServerCert), "--cert", certs.Cert(c.ServerCert)});
    TSMTPPeer peer(args);
    auto connection = Make(
        peer.Port(),
        Format(R"(,"Encryption":"%s","CAFile":"%s","DefaultRecipient":"ops@example.com")", c.Encryption, c.CAFile));
    Set("target/1", 1);
    if (c.Delivered) {
      ASSERT_TRUE(peer.WaitForMails(1));
      EXPECT_EQ(peer.Mails()[0]["secure"], true);
      ASSERT_TRUE(fRecorder.Flush());
      EXPECT_TRUE(Errors().empty());
    } else {
      ASSERT_TRUE(WaitForErrors(1));
      EXPECT_TRUE(peer.Mails().empty());
      EXPECT_NE(Errors()[0].find(c.Reason), std::string::npos) << Errors()[0];
    }
  }
}

TEST_F(SMTPTest, TestMailGoesDirectlyAndReportsErrors) {
  TSMTPPeer peer({"plain"});
  TSMTPSettings settings;
  settings.Host = "127.0.0.1";
  settings.Port = peer.Port();
  settings.SenderAddress = "quintor@example.com";
  SendTestEmail(settings, "tester@example.com");
  ASSERT_TRUE(peer.WaitForMails(1));
  const json mail = peer.Mails()[0];
  EXPECT_EQ(mail["subject"], "Test from Quintor");
  EXPECT_EQ(mail["text"], "If you can read this, e-mail delivery works correctly\n");
  EXPECT_EQ(mail["rcpt"], json({"tester@example.com"}));

  struct Case {
    std::string Name;
    std::string Host;
    int Port;
    std::string Recipient;
    std::string Message;  // empty: libcurl's, whatever it says
  };
  int refused;
  {
    TSilentServer gone;
    refused = gone.Port();
  }
  const Case cases[] = {
      {"no recipient", "127.0.0.1", peer.Port(), " , ", "No recipient address"},
      {"nobody listening", "127.0.0.1", refused, "tester@example.com", ""},
      {"host that would change the URL", "mail.example.com/x", 25, "tester@example.com",
       "Invalid host: \"mail.example.com/x\""},
  };
  for (const auto& c : cases) {
    settings.Host = c.Host;
    settings.Port = c.Port;
    try {
      SendTestEmail(settings, c.Recipient);
      ADD_FAILURE() << c.Name << ": no error";
    } catch (const std::exception& e) {
      if (c.Message.empty())
        EXPECT_STRNE(e.what(), "") << c.Name;
      else
        EXPECT_EQ(std::string(e.what()), c.Message) << c.Name;
    }
  }
  EXPECT_EQ(peer.Mails().size(), 1u);
}

TEST_F(SMTPTest, PortOutsideTheRangeIsRefused) {
  for (const std::string port : {"0", "65536", "-25", "1e12"}) {
    auto config = ReadConfig(R"({"ID":"mail","MQTT":{"Enabled":false},"Host":"127.0.0.1","Port":)" + port + "}");
    try {
      std::unique_ptr<TSMTPConnection, TConnectionDeleter> connection(new TSMTPConnection(fContext, *config));
      ADD_FAILURE() << port << ": created";
    } catch (const EConnectionError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Invalid port: ", 0), 0u) << e.what();
    }
  }
}

TEST(SMTPEngineTest, StartsFromAConfigurationFile) {
  TSMTPPeer peer({"plain"});
  test::TTempDir dir;
  std::filesystem::create_directories(dir.Path() / "Log");
  test::WriteFileBytes(dir.File("config.json"), Format(R"({"Connections":[{"Type":"SMTP","ID":"mail","Enabled":true,
      "Host":"127.0.0.1","Port":%d,"SenderAddress":"quintor@example.com","DefaultRecipient":"ops@example.com",
      "DefaultSubject":"$PARAMETER is $VALUE","MQTT":{"Enabled":false}}]})",
                                                       peer.Port()));
  TEngine engine(dir.Path().string() + "/");
  test::TBusRecorder recorder(engine.GetMessageBus());
  engine.Initialize();
  engine.StartEnabledConnections();
  engine.GetMessageBus().PublishData(NullGUID, TSetParameterValueMessage("mail", "target/9", -6.5, ""));
  ASSERT_TRUE(peer.WaitForMails(1));
  EXPECT_EQ(peer.Mails()[0]["subject"], "target/9 is -6.5");
  EXPECT_TRUE(recorder.WaitForState("mail", "target/9", "-6.5"));
  engine.Finalize();
}

}  // namespace
}  // namespace quintor
