#pragma once

// The HTTP(S) server of tests/peers/http-peer.js, seen from a test: the requests it recorded
// and the answers it gives per path; and test certificates made with openssl when a test runs.

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Classes/FormatString.h"
#include "Classes/NumberText.h"
#include "Classes/PersistentStorage.h"
#include "WebTestPeers.h"

namespace quintor::test {

struct TRecordedRequest {
  std::string Method;
  std::string URL;                             // path and query as sent
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;
  int Connection = 0;  // the peer numbers its TCP connections from 1
  int InFlight = 0;    // requests in progress when this one arrived, itself included

  std::string Header(const std::string& iName) const {
    auto found = Headers.find(iName);
    return found == Headers.end() ? std::string() : found->second;
  }
  bool HasHeader(const std::string& iName) const { return Headers.contains(iName); }
};

class THTTPTestPeer {
 public:
  // iTLSKey/iTLSCert: serve HTTPS with that key and certificate.
  explicit THTTPTestPeer(const std::string& iTLSKey = {}, const std::string& iTLSCert = {}, bool iQuiet = false)
      : fTLS(!iTLSKey.empty()), fPeer("http-peer.js", Arguments(iTLSKey, iTLSCert, iQuiet)) {
    const std::string port = fPeer.WaitForPrefix("listening ");
    if (port.empty()) throw std::runtime_error("http-peer.js did not start");
    fPort = TextToInt32(port).value_or(0);
  }

  int Port() const { return fPort; }
  // "http://127.0.0.1:<port>" + iPath ("https" when serving TLS).
  std::string URL(const std::string& iPath) const {
    return Format("%s://127.0.0.1:%d%s", fTLS ? "https" : "http", fPort, iPath);
  }

  // Sets how iPath is answered: iAnswer holds the JSON members after "route" (status, body,
  // headers, delayMs, stall, bodyBytes, chunked). Returns once the peer has taken it.
  void Route(const std::string& iPath, const std::string& iAnswer) {
    const std::string id = std::to_string(++fNextID);
    auto command = NewPersistentObject();
    command->SetString("id", id);
    command->SetString("route", iPath);
    const auto answer = ParsePersistentJSON(iAnswer.empty() ? "{}" : iAnswer)->AsObject();
    for (const auto& [name, value] : answer->Members()) command->SetValue(name, value);
    fPeer.WriteLine(command->AsJSon(false, true));
    if (!fPeer.WaitForLine("ok " + id)) throw std::runtime_error("http-peer.js did not take the route");
  }

  // The requests the peer has received and the TCP connections they came on (counted in
  // quiet mode too); -1 each when the peer does not answer.
  struct TCounts {
    int Requests = -1;
    int Connections = -1;
  };
  TCounts Count() {
    const std::string id = std::to_string(++fNextID);
    fPeer.WriteLine(Format(R"({"id":"%s","count":true})", id));
    const std::string line = fPeer.WaitForPrefix("count " + id + " ");
    const size_t space = line.find(' ');
    if (space == std::string::npos) return {};
    return {TextToInt32(line.substr(0, space)).value_or(-1), TextToInt32(line.substr(space + 1)).value_or(-1)};
  }

  std::vector<TRecordedRequest> Requests() {
    std::vector<TRecordedRequest> requests;
    for (const auto& line : fPeer.Lines()) {
      if (!line.starts_with("request ")) continue;
      const auto object = ParsePersistentJSON(line.substr(8))->AsObject();
      TRecordedRequest request;
      request.Method = object->FindString("method", "");
      request.URL = object->FindString("url", "");
      request.Body = object->FindString("body", "");
      request.Connection = static_cast<int>(object->FindInteger("connection", 0));
      request.InFlight = static_cast<int>(object->FindInteger("inflight", 0));
      for (const auto& [name, value] : object->FindObjectOrEmpty("headers")->Members())
        if (value && value->GetType() == ptString)
          request.Headers[name] = static_cast<const TPersistentString&>(*value).GetValue();
      requests.push_back(std::move(request));
    }
    return requests;
  }

  bool WaitForRequests(size_t iCount, std::chrono::milliseconds iTimeout = std::chrono::seconds(20)) {
    return WaitFor([&] { return Requests().size() >= iCount; }, iTimeout);
  }

 private:
  static std::vector<std::string> Arguments(const std::string& iKey, const std::string& iCert, bool iQuiet) {
    std::vector<std::string> args;
    if (!iKey.empty()) args = {"--tls", iKey, iCert};
    if (iQuiet) args.push_back("--quiet");
    return args;
  }

  bool fTLS;
  TNodePeer fPeer;
  int fPort = 0;
  int fNextID = 0;
};

// A test CA and three server certificates made in a temporary folder: one the CA signed for
// 127.0.0.1, one it signed for another host name, and one that signed itself.
class TTestCertificates {
 public:
  TTestCertificates() {
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    Run(
        Format("openssl req -x509 %s -keyout %s -out %s -days 2 -subj /CN=Quintor-Test-CA "
               "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
               ec, File("ca.key"), CAFile()));
    Signed("good", "IP:127.0.0.1");
    Signed("otherhost", "DNS:studio.invalid");
    Run(Format(
        "openssl req -x509 %s -keyout %s -out %s -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1", ec,
        Key("self"), Cert("self")));
  }

  std::string CAFile() const { return File("ca.crt"); }
  std::string Key(const std::string& iName) const { return File(iName + ".key"); }
  std::string Cert(const std::string& iName) const { return File(iName + ".crt"); }

 private:
  std::string File(const std::string& iName) const { return fDir.File(iName); }

  void Signed(const std::string& iName, const std::string& iAltName) {
    WriteFileBytes(File(iName + ".ext"), "subjectAltName=" + iAltName + "\n");
    Run(
        Format("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout %s -out %s "
               "-subj /CN=%s",
               Key(iName), File(iName + ".csr"), iName));
    Run(Format("openssl x509 -req -in %s -CA %s -CAkey %s -CAcreateserial -out %s -days 2 -extfile %s",
               File(iName + ".csr"), CAFile(), File("ca.key"), Cert(iName), File(iName + ".ext")));
  }

  static void Run(const std::string& iCommand) {
    const std::string command = iCommand + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + iCommand);
  }

  TTempDir fDir;
};

}  // namespace quintor::test
