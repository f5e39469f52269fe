#pragma once

// One e-mail sent through libcurl's SMTP support: the message text (plain UTF-8 text in
// quoted-printable, headers that no value can break into two) and the transport (plain,
// STARTTLS, or TLS from the first byte; certificates and host names always verified).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quintor {

class TCurlEasy;

// The addresses of a recipient text as RCPT TO takes them: items separated by commas or
// semicolons (outside quotes and angle brackets), "Name <a@b>" giving a@b; empty items skipped.
std::vector<std::string> ParseEmailAddresses(std::string_view iText);

// iText without CR and LF: a value placed into a header can never start a header of its own.
std::string RemoveLineBreaks(std::string_view iText);

// Threads: one at a time; SendEmail blocks until the server has taken the mail or failed.
class TSSLEmail {
 public:
  TSSLEmail(std::string iServer, int iPort, std::string iUserName, std::string iPassword);

  std::string SenderEmail;  // From, Sender and Reply-To, and MAIL FROM
  std::string Recipients;   // To, as ParseEmailAddresses reads it
  std::string Subject;
  std::string Body;  // lines end with CR LF, LF or CR
  // edSSLConnection: TLS at all; edRequireTLS: STARTTLS after EHLO rather than TLS from the
  // first byte.
  bool SSLConnection = true;
  bool RequireTLS = false;
  // Trusted besides the system's certificate store (a private CA, a test certificate).
  std::string CAFile;
  std::chrono::milliseconds ConnectTimeout{30000};
  // The whole mail, from connecting to the server's answer after the data.
  std::chrono::milliseconds SendTimeout{60000};
  // Asked while the mail is on its way; true gives up at once (the owner is stopping).
  std::function<bool()> Aborted;

  // The message as it goes after DATA (headers, blank line, body), lines ending in CR LF.
  std::string BuildMessage() const;
  // Connects, authenticates when a user name or password is set, sends, disconnects. Raises
  // with libcurl's message (ECurlError) or "No recipient address"; with a user name or password
  // set and a server that offers no AUTH, sends no data and raises.
  void SendEmail() const;
  // The same on ioCurl, whose connection to the same server (and login) is used again when it
  // is still open, and stays open afterwards: mails waiting back to back share one.
  void SendEmail(TCurlEasy& ioCurl) const;

 private:
  std::string fServer;
  int fPort;
  std::string fUserName;
  std::string fPassword;
};

}  // namespace quintor
