#include "Protocols/Web/SMTPEmail.h"

#include <cctype>

#include <atomic>
#include <ctime>
#include <random>

#include "Classes/Exceptions.h"
#include "Protocols/Web/CurlEasy.h"

namespace quintor {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr size_t kQuotedPrintableLine = 76;  // including the "=" of a soft break
// Bytes of subject per encoded word, so that a folded line stays well below 78 characters.
constexpr size_t kEncodedWordBytes = 45;
// A plain subject longer than this is encoded too, so that it can be folded.
constexpr size_t kPlainSubjectMax = 900;

std::string_view Trim(std::string_view iText) {
  const auto first = iText.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return iText.substr(first, iText.find_last_not_of(" \t") - first + 1);
}

std::string AddressOf(std::string_view iItem) {
  iItem = Trim(iItem);
  // "Name <a@b>": the address is what the angle brackets hold.
  const auto open = iItem.rfind('<');
  if (open != std::string_view::npos) {
    const auto close = iItem.find('>', open);
    iItem = Trim(iItem.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1));
  }
  return RemoveLineBreaks(iItem);
}

// "Tue, 15 Dec 2026 05:30:00 +0000", without the locale.
std::string MailDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  auto two = [](int iValue) {
    return std::string{static_cast<char>('0' + iValue / 10), static_cast<char>('0' + iValue % 10)};
  };
  return std::string(kDays[utc.tm_wday]) + ", " + std::to_string(utc.tm_mday) + " " + kMonths[utc.tm_mon] + " " +
         std::to_string(utc.tm_year + 1900) + " " + two(utc.tm_hour) + ":" + two(utc.tm_min) + ":" + two(utc.tm_sec) +
         " +0000";
}

std::string MessageID(const std::string& iSender) {
  static std::atomic<uint64_t> sCounter{0};
  static const uint64_t sProcessKey = std::random_device{}();
  const auto at = iSender.rfind('@');
  std::string domain = at == std::string::npos ? std::string() : iSender.substr(at + 1);
  if (domain.empty() || domain.find_first_of("<>()[]\\,;: \t\"") != std::string::npos) domain = "quintor.invalid";
  return "<" + std::to_string(std::time(nullptr)) + "." + std::to_string(sProcessKey) + "." +
         std::to_string(sCounter.fetch_add(1)) + "@" + domain + ">";
}

bool IsPlainHeaderText(std::string_view iText) {
  if (iText.size() > kPlainSubjectMax || iText.find("=?") != std::string_view::npos) return false;
  for (unsigned char c : iText)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::string Base64(std::string_view iBytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((iBytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < iBytes.size(); i += 3) {
    const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(iBytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(iBytes[i + 1])) << 8 |
                       static_cast<unsigned char>(iBytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(n >> shift) & 0x3F]);
  }
  if (i < iBytes.size()) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(iBytes[i])) << 16;
    if (i + 1 < iBytes.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(iBytes[i + 1])) << 8;
    out.push_back(kAlphabet[(n >> 18) & 0x3F]);
    out.push_back(kAlphabet[(n >> 12) & 0x3F]);
    out.push_back(i + 1 < iBytes.size() ? kAlphabet[(n >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

// Plain printable ASCII as it is; anything else as UTF-8 encoded words, folded, never cutting
// a character in two.
std::string EncodeHeaderText(const std::string& iText) {
  if (IsPlainHeaderText(iText)) return iText;
  std::string out;
  size_t pos = 0;
  while (pos < iText.size()) {
    size_t end = std::min(iText.size(), pos + kEncodedWordBytes);
    while (end < iText.size() && end > pos + 1 && (static_cast<unsigned char>(iText[end]) & 0xC0) == 0x80) --end;
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(std::string_view(iText).substr(pos, end - pos)) + "?=";
    pos = end;
  }
  return out;
}

std::vector<std::string_view> SplitLines(std::string_view iText) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < iText.size(); ++i) {
    if (iText[i] != '\r' && iText[i] != '\n') continue;
    lines.push_back(iText.substr(start, i - start));
    if (iText[i] == '\r' && i + 1 < iText.size() && iText[i + 1] == '\n') ++i;
    start = i + 1;
  }
  lines.push_back(iText.substr(start));
  return lines;
}

// Quoted-printable keeps every line of any length and any byte intact through any server;
// a dot at the start of a line is encoded too, so no server can take it for the end of data.
void AppendQuotedPrintable(std::string& ioOut, std::string_view iLine) {
  size_t column = 0;
  for (size_t i = 0; i < iLine.size(); ++i) {
    const auto c = static_cast<unsigned char>(iLine[i]);
    const bool last = i + 1 == iLine.size();
    const bool literal =
        (c >= 33 && c <= 126 && c != '=' && !(c == '.' && column == 0)) || ((c == ' ' || c == '\t') && !last);
    const size_t width = literal ? 1 : 3;
    // Room for the character and, unless it ends the line, a soft break after it.
    if (column + width > kQuotedPrintableLine - (last ? 0 : 1)) {
      ioOut += "=\r\n";
      column = 0;
      if (c == '.') {
        ioOut += "=2E";
        column = 3;
        continue;
      }
    }
    if (literal) {
      ioOut.push_back(static_cast<char>(c));
    } else {
      ioOut.push_back('=');
      ioOut.push_back(kHexDigits[c >> 4]);
      ioOut.push_back(kHexDigits[c & 0x0F]);
    }
    column += width;
  }
  ioOut += "\r\n";
}

// The items of an address list: separated by commas or semicolons outside quotes and angle
// brackets ("Doe, John" <j@d> is one item).
std::vector<std::string_view> SplitAddressList(std::string_view iText) {
  std::vector<std::string_view> items;
  size_t start = 0;
  bool quoted = false;
  int angle = 0;
  for (size_t i = 0; i < iText.size(); ++i) {
    const char c = iText[i];
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    if (angle == 0 && (c == ',' || c == ';')) {
      items.push_back(iText.substr(start, i - start));
      start = i + 1;
    }
  }
  items.push_back(iText.substr(start));
  return items;
}

// The To header with one item per folded line, so no header line grows past the limit.
std::string RecipientHeader(std::string_view iRecipients) {
  std::string out;
  for (auto item : SplitAddressList(iRecipients)) {
    const std::string text = RemoveLineBreaks(Trim(item));
    if (text.empty()) continue;
    if (!out.empty()) out += ",\r\n ";
    out += text;
  }
  return out;
}

// What the server said on this transfer, as far as the login depends on it. libcurl goes on
// without a login when the server offers no AUTH, even with credentials set.
struct TServerAnswers {
  bool NewConnection = false;  // the server's greeting came: not a connection used again
  bool AuthOffered = false;    // its EHLO answer lists AUTH
};

struct TUploadSource {
  const std::string* Text = nullptr;
  size_t Offset = 0;
  bool NeedsLogin = false;
  TServerAnswers Answers;
  bool RefusedWithoutLogin = false;
};

bool StartsWithCode(std::string_view iLine, std::string_view iCode) {
  return iLine.size() >= 4 && iLine.substr(0, 3) == iCode && (iLine[3] == ' ' || iLine[3] == '-');
}

int WatchServer(CURL*, curl_infotype iType, char* iData, size_t iSize, void* iUser) {
  if (iType != CURLINFO_HEADER_IN) return 0;
  auto& answers = *static_cast<TServerAnswers*>(iUser);
  std::string_view text(iData, iSize);
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (StartsWithCode(line, "220")) answers.NewConnection = true;
    if (StartsWithCode(line, "250") && line.size() >= 8) {
      std::string keyword(line.substr(4, 4));
      for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (keyword == "AUTH" && (line.size() == 8 || line[8] == ' ' || line[8] == '=' || line[8] == '\r'))
        answers.AuthOffered = true;
    }
  }
  return 0;
}

size_t ReadUpload(char* oBuffer, size_t iSize, size_t iCount, void* iUser) {
  auto* source = static_cast<TUploadSource*>(iUser);
  // The data phase has begun: a login the server never offered did not happen. (A connection
  // used again was checked by the mail that opened it.)
  if (source->NeedsLogin && source->Answers.NewConnection && !source->Answers.AuthOffered) {
    source->RefusedWithoutLogin = true;
    return CURL_READFUNC_ABORT;
  }
  const size_t room = iSize * iCount;
  const size_t count = std::min(room, source->Text->size() - source->Offset);
  source->Text->copy(oBuffer, count, source->Offset);
  source->Offset += count;
  return count;
}

int Progress(void* iUser, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* aborted = static_cast<const std::function<bool()>*>(iUser);
  return (*aborted && (*aborted)()) ? 1 : 0;
}

}  // namespace

std::vector<std::string> ParseEmailAddresses(std::string_view iText) {
  std::vector<std::string> addresses;
  for (auto item : SplitAddressList(iText)) {
    std::string address = AddressOf(item);
    if (!address.empty()) addresses.push_back(std::move(address));
  }
  return addresses;
}

std::string RemoveLineBreaks(std::string_view iText) {
  std::string out;
  out.reserve(iText.size());
  for (char c : iText)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

TSSLEmail::TSSLEmail(std::string iServer, int iPort, std::string iUserName, std::string iPassword)
    : fServer(std::move(iServer)), fPort(iPort), fUserName(std::move(iUserName)), fPassword(std::move(iPassword)) {}

std::string TSSLEmail::BuildMessage() const {
  const std::string sender = RemoveLineBreaks(SenderEmail);
  std::string message = "Date: " + MailDate() + "\r\n";
  if (!sender.empty()) {
    message += "From: " + sender + "\r\n";
    message += "Sender: " + sender + "\r\n";
    message += "Reply-To: " + sender + "\r\n";
  }
  const std::string to = RecipientHeader(Recipients);
  if (!to.empty()) message += "To: " + to + "\r\n";
  message += "Subject: " + EncodeHeaderText(RemoveLineBreaks(Subject)) + "\r\n";
  message += "Message-ID: " + MessageID(sender) + "\r\n";
  message += "MIME-Version: 1.0\r\n";
  message += "Content-Type: text/plain; charset=UTF-8\r\n";
  message += "Content-Transfer-Encoding: quoted-printable\r\n";
  message += "\r\n";
  for (const auto& line : SplitLines(Body)) AppendQuotedPrintable(message, line);
  return message;
}

void TSSLEmail::SendEmail() const {
  TCurlEasy curl;
  SendEmail(curl);
}

void TSSLEmail::SendEmail(TCurlEasy& ioCurl) const {
  const auto recipients = ParseEmailAddresses(Recipients);
  if (recipients.empty()) throw Exception("No recipient address");
  // The host goes into a URL: nothing in it may end the host part.
  if (fServer.empty() || fServer.find_first_of("/?#@[] \t\r\n\\") != std::string::npos)
    throw Exception("Invalid host: \"" + RemoveLineBreaks(fServer) + "\"");
  const bool implicitTLS = SSLConnection && !RequireTLS;
  const std::string host = fServer.find(':') != std::string::npos ? "[" + fServer + "]" : fServer;
  const std::string url = std::string(implicitTLS ? "smtps://" : "smtp://") + host + ":" + std::to_string(fPort);
  const std::string message = BuildMessage();
  const std::string from = "<" + RemoveLineBreaks(SenderEmail) + ">";

  TCurlEasy& curl = ioCurl;
  curl.Reset();
  // The options point into this call's locals; the handle outlives them (its connection stays
  // open, and closing it later runs libcurl's code again), so they go when the call ends.
  struct TClearOptions {
    CURL* Handle;
    ~TClearOptions() { curl_easy_reset(Handle); }
  } clearOptions{curl.Handle()};
  curl.SetSecurity(CAFile);
  curl.SetTimeouts(ConnectTimeout, SendTimeout);
  curl.SetOption(CURLOPT_URL, url.c_str());
  curl.SetOption(CURLOPT_USE_SSL, static_cast<long>(SSLConnection ? CURLUSESSL_ALL : CURLUSESSL_NONE));
  if (!fUserName.empty() || !fPassword.empty()) {
    curl.SetOption(CURLOPT_USERNAME, fUserName.c_str());
    curl.SetOption(CURLOPT_PASSWORD, fPassword.c_str());
  }
  curl.SetOption(CURLOPT_MAIL_FROM, from.c_str());
  TCurlStringList rcpt;
  for (const auto& address : recipients) rcpt.Append("<" + address + ">");
  curl.SetOption(CURLOPT_MAIL_RCPT, rcpt.List());
  TUploadSource source;
  source.Text = &message;
  source.NeedsLogin = !fUserName.empty() || !fPassword.empty();
  curl.SetOption(CURLOPT_DEBUGFUNCTION, WatchServer);
  curl.SetOption(CURLOPT_DEBUGDATA, &source.Answers);
  curl.SetOption(CURLOPT_VERBOSE, 1L);  // the debug function sees the answers; nothing is printed
  curl.SetOption(CURLOPT_UPLOAD, 1L);
  curl.SetOption(CURLOPT_READFUNCTION, ReadUpload);
  curl.SetOption(CURLOPT_READDATA, &source);
  curl.SetOption(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  curl.SetOption(CURLOPT_NOPROGRESS, 0L);
  curl.SetOption(CURLOPT_XFERINFOFUNCTION, Progress);
  curl.SetOption(CURLOPT_XFERINFODATA, &Aborted);
  try {
    curl.Perform();
  } catch (const ECurlError&) {
    if (source.RefusedWithoutLogin)
      throw Exception("A user or password is set, but the server offers no authentication (AUTH): not sent");
    throw;
  }
}

}  // namespace quintor
