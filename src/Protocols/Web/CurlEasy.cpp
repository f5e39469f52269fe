#include "Protocols/Web/CurlEasy.h"

#include <mutex>
#include <new>

namespace quintor {

namespace {

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never freed: handles may live in static objects until the process ends.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw ECurlError("curl_global_init failed", CURLE_FAILED_INIT);
  });
}

}  // namespace

TCurlEasy::TCurlEasy() {
  InitCurlOnce();
  fHandle = curl_easy_init();
  if (fHandle == nullptr) throw ECurlError("curl_easy_init failed", CURLE_FAILED_INIT);
  Reset();
}

TCurlEasy::~TCurlEasy() { curl_easy_cleanup(fHandle); }

void TCurlEasy::Reset() {
  curl_easy_reset(fHandle);
  SetOption(CURLOPT_ERRORBUFFER, fErrorBuffer);
  // Timeouts must not raise signals in a threaded program.
  SetOption(CURLOPT_NOSIGNAL, 1L);
  SetSecurity({});
}

void TCurlEasy::SetSecurity(const std::string& iCAFile) {
  SetOption(CURLOPT_SSL_VERIFYPEER, 1L);
  SetOption(CURLOPT_SSL_VERIFYHOST, 2L);
  SetOption(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!iCAFile.empty()) SetOption(CURLOPT_CAINFO, iCAFile.c_str());
}

void TCurlEasy::SetTimeouts(std::chrono::milliseconds iConnect, std::chrono::milliseconds iTotal) {
  SetOption(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(iConnect.count()));
  SetOption(CURLOPT_TIMEOUT_MS, static_cast<long>(iTotal.count()));
}

void TCurlEasy::Perform() {
  fErrorBuffer[0] = '\0';
  Check(curl_easy_perform(fHandle));
}

long TCurlEasy::ResponseCode() const {
  long code = 0;
  curl_easy_getinfo(fHandle, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

void TCurlEasy::Check(CURLcode iCode) const {
  if (iCode == CURLE_OK) return;
  std::string message = fErrorBuffer[0] != '\0' ? fErrorBuffer : curl_easy_strerror(iCode);
  throw ECurlError(message, iCode);
}

void TCurlStringList::Append(const std::string& iText) {
  curl_slist* list = curl_slist_append(fList, iText.c_str());
  if (list == nullptr) throw std::bad_alloc();
  fList = list;
}

}  // namespace quintor
