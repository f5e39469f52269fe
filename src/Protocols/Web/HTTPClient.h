#pragma once

// The HTTP client every outgoing request of the system goes through (polling, webhooks, the
// DHD REST actions): one libcurl handle per owner, reused so that connections stay open between
// requests, with the same TLS, timeout and size rules for all, and the percent-encodings the
// request builders share.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Classes/Exceptions.h"
#include "Protocols/Web/CurlEasy.h"

namespace quintor {

// What one request may take and what a server can make us hold.
struct THTTPRequestLimits {
  std::chrono::milliseconds ConnectTimeout{5000};
  std::chrono::milliseconds TotalTimeout{10000};
  size_t MaxBodyBytes = size_t{16} << 20;
};

// The server answered with a status of 400 or more.
class EHTTPStatusError : public Exception {
 public:
  EHTTPStatusError(const std::string& iMessage, long iStatus) : Exception(iMessage), fStatus(iStatus) {}
  long Status() const { return fStatus; }

 private:
  long fStatus;
};

// The answer was larger than THTTPRequestLimits::MaxBodyBytes; nothing of it is kept.
class EHTTPBodyTooLarge : public Exception {
 public:
  using Exception::Exception;
};

struct THTTPClientResponse {
  long StatusCode = 0;
  // The last status line ("HTTP/1.1 200 OK"), without the line break.
  std::string StatusLine;
  std::string Body;
};

// One part of a multipart/form-data body.
struct THTTPFormField {
  std::string Name;
  std::string Value;
};

// Threads: one request at a time, on whichever thread the owner uses.
class TIdHTTPEx {
 public:
  // iReadTimeoutMs above 0 replaces the total time a request may take.
  TIdHTTPEx(int iReadTimeoutMs, bool iSetUserAgent);

  // "Mozilla/5.0 (compatible; Quintor/1.2.3.4)".
  static std::string UserAgent();

  void SetLimits(const THTTPRequestLimits& iLimits) { fLimits = iLimits; }
  const THTTPRequestLimits& GetLimits() const { return fLimits; }
  // Trusted in addition to the system's certificate store; verification itself is never off.
  void SetCAFile(std::string iCAFile) { fCAFile = std::move(iCAFile); }
  // HTTP Basic, sent with the first request; an empty user sends none (the password is unused).
  void SetCredentials(std::string iUser, std::string iPassword);
  // "Authorization: Bearer ..." on every request while no Basic credentials are set.
  void SetBearerToken(std::string iToken) { fBearerToken = std::move(iToken); }
  // Polled during a transfer; true ends it with an error (a connection that stops).
  void SetAbortCheck(std::function<bool()> iAbort) { fAbort = std::move(iAbort); }

  // Each returns the answer of a status below 400. Raises ECurlError with libcurl's message,
  // EHTTPStatusError with the status line, EHTTPBodyTooLarge; every message starts with the
  // method and the URL without user information, query and fragment, so neither passwords nor
  // tokens in a query reach a log line.
  THTTPClientResponse Get(const std::string& iURL);
  THTTPClientResponse Delete(const std::string& iURL);
  THTTPClientResponse Post(const std::string& iURL, const std::string& iContentType, const std::string& iBody);
  THTTPClientResponse Put(const std::string& iURL, const std::string& iContentType, const std::string& iBody);
  THTTPClientResponse PostMultipart(const std::string& iURL, const std::vector<THTTPFormField>& iFields);

  // The handle, for what this class does not cover; the next request resets its options.
  TCurlEasy& Curl() { return fCurl; }

 private:
  struct TRequest;
  THTTPClientResponse Perform(TRequest& ioRequest);
  void Prepare(TRequest& ioRequest);

  TCurlEasy fCurl;
  THTTPRequestLimits fLimits;
  bool fSetUserAgent;
  std::string fCAFile;
  std::string fUser;
  std::string fPassword;
  std::string fBearerToken;
  std::function<bool()> fAbort;
};

// UTF-8 bytes of A-Z, a-z, 0-9 and ! ' ( ) * - . _ ~ stay; a space becomes "+"; every other
// byte "%XX" (upper-case hexadecimal). Query values of GET requests.
std::string EncodeQueryValue(std::string_view iText);
// The same with only * - . _ kept: names and values of form POST bodies.
std::string EncodeFormValue(std::string_view iText);
// iURL without user information, query and fragment, and with every path segment that looks like
// a key (a run of 16 or more letters and digits) shown as "…": what log lines and parameter
// descriptions may show of a URL.
std::string RedactURL(std::string_view iURL);
// iURL with its query replaced by iQuery (none when empty); the fragment stays.
std::string ReplaceURLQuery(std::string_view iURL, std::string_view iQuery);

}  // namespace quintor
