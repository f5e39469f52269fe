#pragma once

// The one place libcurl is set up: an easy handle that keeps its connections (keep-alive) across
// requests, the TLS and timeout settings every request of the system shares, and libcurl's own
// error text in the exception. The HTTP client, the webhooks and e-mail build on it.

#include <curl/curl.h>

#include <chrono>
#include <string>

#include "Classes/Exceptions.h"

namespace quintor {

// A transfer failed; the message is libcurl's, as detailed as it gives it.
class ECurlError : public Exception {
 public:
  ECurlError(const std::string& iMessage, CURLcode iCode) : Exception(iMessage), fCode(iCode) {}
  CURLcode Code() const { return fCode; }

 private:
  CURLcode fCode;
};

// Threads: one at a time (libcurl's rule for an easy handle).
class TCurlEasy {
 public:
  TCurlEasy();
  ~TCurlEasy();
  TCurlEasy(const TCurlEasy&) = delete;
  TCurlEasy& operator=(const TCurlEasy&) = delete;

  CURL* Handle() const { return fHandle; }

  // Clears the options of the previous request; open connections and the DNS cache stay.
  void Reset();

  // Certificates and host names are always verified against the system store (TLS 1.2 or
  // newer); iCAFile, when given, is trusted in addition (the bundle file gives way to it, but
  // the system's CA directory stays in use).
  void SetSecurity(const std::string& iCAFile);
  void SetTimeouts(std::chrono::milliseconds iConnect, std::chrono::milliseconds iTotal);

  template <typename T>
  void SetOption(CURLoption iOption, T iValue) {
    Check(curl_easy_setopt(fHandle, iOption, iValue));
  }

  // Runs the transfer set up by the options; raises ECurlError with libcurl's text.
  void Perform();

  long ResponseCode() const;

 private:
  void Check(CURLcode iCode) const;

  CURL* fHandle;
  char fErrorBuffer[CURL_ERROR_SIZE] = {};
};

// Owns a libcurl string list (request headers, mail recipients).
class TCurlStringList {
 public:
  TCurlStringList() = default;
  ~TCurlStringList() { curl_slist_free_all(fList); }
  TCurlStringList(const TCurlStringList&) = delete;
  TCurlStringList& operator=(const TCurlStringList&) = delete;

  void Append(const std::string& iText);
  curl_slist* List() const { return fList; }

 private:
  curl_slist* fList = nullptr;
};

}  // namespace quintor
