#include "Protocols/Web/HTTPClient.h"

#include <cctype>

#include <memory>

#include "Classes/FormatString.h"
#include "Version.h"

namespace quintor {

namespace {

constexpr int MaxRedirects = 5;

// A text that goes into a header line: a line break in it would start a header of its own.
std::string OneLine(std::string iText) {
  std::erase_if(iText, [](char c) { return c == '\r' || c == '\n'; });
  return iText;
}

std::string PercentEncode(std::string_view iText, std::string_view iKept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(iText.size() * 3);
  for (char c : iText) {
    const auto byte = static_cast<unsigned char>(c);
    const bool alphanumeric =
        (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9');
    if (alphanumeric || (byte < 0x80 && iKept.find(c) != std::string_view::npos)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace

struct TIdHTTPEx::TRequest {
  TRequest(const char* iMethod, const std::string& iURL) : Method(iMethod), URL(iURL) {}

  const char* Method;
  const std::string& URL;
  const std::string* ContentType = nullptr;
  const std::string* Body = nullptr;
  const std::vector<THTTPFormField>* Fields = nullptr;
  size_t MaxBody = 0;
  bool TooLarge = false;
  const std::function<bool()>* Abort = nullptr;
  THTTPClientResponse Response;

  // What every error message of this request starts with.
  std::string Where() const { return Format("%s %s: ", Method, RedactURL(URL)); }

  static size_t OnBody(char* iData, size_t iSize, size_t iCount, void* iRequest) {
    auto& request = *static_cast<TRequest*>(iRequest);
    const size_t bytes = iSize * iCount;
    if (request.Response.Body.size() + bytes > request.MaxBody) {
      // Returning less than given ends the transfer; what came so far is dropped.
      request.TooLarge = true;
      request.Response.Body.clear();
      return 0;
    }
    request.Response.Body.append(iData, bytes);
    return bytes;
  }

  static size_t OnHeader(char* iData, size_t iSize, size_t iCount, void* iRequest) {
    auto& request = *static_cast<TRequest*>(iRequest);
    const size_t bytes = iSize * iCount;
    std::string_view line(iData, bytes);
    // After redirects and interim answers the last status line is the one that counts.
    if (line.starts_with("HTTP/")) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      request.Response.StatusLine = std::string(line.substr(0, 200));
    }
    return bytes;
  }

  static int OnProgress(void* iRequest, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& request = *static_cast<TRequest*>(iRequest);
    return (*request.Abort)() ? 1 : 0;
  }
};

TIdHTTPEx::TIdHTTPEx(int iReadTimeoutMs, bool iSetUserAgent) : fSetUserAgent(iSetUserAgent) {
  if (iReadTimeoutMs > 0) fLimits.TotalTimeout = std::chrono::milliseconds(iReadTimeoutMs);
}

std::string TIdHTTPEx::UserAgent() {
  return Format("Mozilla/5.0 (compatible; Quintor/%d.%d.%d.%d)", QuintorVersionMajor, QuintorVersionMinor,
                QuintorVersionPatch, QuintorVersionBuild);
}

void TIdHTTPEx::SetCredentials(std::string iUser, std::string iPassword) {
  fUser = std::move(iUser);
  fPassword = std::move(iPassword);
}

THTTPClientResponse TIdHTTPEx::Get(const std::string& iURL) {
  TRequest request("GET", iURL);
  return Perform(request);
}

THTTPClientResponse TIdHTTPEx::Delete(const std::string& iURL) {
  TRequest request("DELETE", iURL);
  return Perform(request);
}

THTTPClientResponse TIdHTTPEx::Post(const std::string& iURL, const std::string& iContentType,
                                    const std::string& iBody) {
  TRequest request("POST", iURL);
  request.ContentType = &iContentType;
  request.Body = &iBody;
  return Perform(request);
}

THTTPClientResponse TIdHTTPEx::Put(const std::string& iURL, const std::string& iContentType, const std::string& iBody) {
  TRequest request("PUT", iURL);
  request.ContentType = &iContentType;
  request.Body = &iBody;
  return Perform(request);
}

THTTPClientResponse TIdHTTPEx::PostMultipart(const std::string& iURL, const std::vector<THTTPFormField>& iFields) {
  TRequest request("POST", iURL);
  request.Fields = &iFields;
  return Perform(request);
}

void TIdHTTPEx::Prepare(TRequest& ioRequest) {
  // The reset keeps the open connections: the next request to the same server reuses one.
  fCurl.Reset();
  if (!fCAFile.empty()) fCurl.SetSecurity(fCAFile);
  fCurl.SetTimeouts(fLimits.ConnectTimeout, fLimits.TotalTimeout);
  fCurl.SetOption(CURLOPT_URL, ioRequest.URL.c_str());
  // A configured URL must not reach local files or other protocols, not even by a redirect.
  fCurl.SetOption(CURLOPT_PROTOCOLS_STR, "http,https");
  fCurl.SetOption(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  fCurl.SetOption(CURLOPT_FOLLOWLOCATION, 1L);
  fCurl.SetOption(CURLOPT_MAXREDIRS, static_cast<long>(MaxRedirects));
  if (fSetUserAgent) fCurl.SetOption(CURLOPT_USERAGENT, UserAgent().c_str());
  if (!fUser.empty()) {
    // Sent with the first request rather than after a challenge; libcurl keeps them from
    // other hosts a redirect leads to.
    fCurl.SetOption(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    fCurl.SetOption(CURLOPT_USERNAME, fUser.c_str());
    fCurl.SetOption(CURLOPT_PASSWORD, fPassword.c_str());
  }
  ioRequest.MaxBody = fLimits.MaxBodyBytes;
  fCurl.SetOption(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(fLimits.MaxBodyBytes));
  fCurl.SetOption(CURLOPT_WRITEFUNCTION, &TRequest::OnBody);
  fCurl.SetOption(CURLOPT_WRITEDATA, static_cast<void*>(&ioRequest));
  fCurl.SetOption(CURLOPT_HEADERFUNCTION, &TRequest::OnHeader);
  fCurl.SetOption(CURLOPT_HEADERDATA, static_cast<void*>(&ioRequest));
  if (fAbort) {
    ioRequest.Abort = &fAbort;
    fCurl.SetOption(CURLOPT_XFERINFOFUNCTION, &TRequest::OnProgress);
    fCurl.SetOption(CURLOPT_XFERINFODATA, static_cast<void*>(&ioRequest));
    fCurl.SetOption(CURLOPT_NOPROGRESS, 0L);
  }
}

THTTPClientResponse TIdHTTPEx::Perform(TRequest& ioRequest) {
  // Held until the transfer ends: libcurl reads them while it runs.
  TCurlStringList headers;
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(nullptr, &curl_mime_free);
  const std::string method = ioRequest.Method;
  Prepare(ioRequest);
  if (fUser.empty() && !fBearerToken.empty()) headers.Append("Authorization: Bearer " + OneLine(fBearerToken));
  if (ioRequest.Body) {
    if (method == "PUT") fCurl.SetOption(CURLOPT_CUSTOMREQUEST, "PUT");
    fCurl.SetOption(CURLOPT_POST, 1L);
    fCurl.SetOption(CURLOPT_POSTFIELDS, ioRequest.Body->data());
    fCurl.SetOption(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ioRequest.Body->size()));
    headers.Append("Content-Type: " + OneLine(*ioRequest.ContentType));
  } else if (ioRequest.Fields) {
    mime.reset(curl_mime_init(fCurl.Handle()));
    for (const auto& field : *ioRequest.Fields) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, field.Name.c_str());
      curl_mime_data(part, field.Value.data(), field.Value.size());
      curl_mime_type(part, "text/plain; charset=UTF-8");
      curl_mime_encoder(part, "binary");
    }
    fCurl.SetOption(CURLOPT_MIMEPOST, mime.get());
  } else {
    fCurl.SetOption(CURLOPT_HTTPGET, 1L);
    if (method != "GET") fCurl.SetOption(CURLOPT_CUSTOMREQUEST, ioRequest.Method);
  }
  // Without this libcurl asks a large body's permission first and waits a second for a server
  // that never answers that question.
  headers.Append("Expect:");
  fCurl.SetOption(CURLOPT_HTTPHEADER, headers.List());

  try {
    fCurl.Perform();
  } catch (const ECurlError& e) {
    if (ioRequest.TooLarge || e.Code() == CURLE_FILESIZE_EXCEEDED)
      throw EHTTPBodyTooLarge(ioRequest.Where() + Format("answer larger than %d bytes", fLimits.MaxBodyBytes));
    throw ECurlError(ioRequest.Where() + e.what(), e.Code());
  }
  ioRequest.Response.StatusCode = fCurl.ResponseCode();
  if (ioRequest.Response.StatusCode >= 400) {
    const std::string status = !ioRequest.Response.StatusLine.empty()
                                   ? ioRequest.Response.StatusLine
                                   : Format("HTTP status %d", ioRequest.Response.StatusCode);
    throw EHTTPStatusError(ioRequest.Where() + status, ioRequest.Response.StatusCode);
  }
  return std::move(ioRequest.Response);
}

std::string EncodeQueryValue(std::string_view iText) { return PercentEncode(iText, "!'()*-._~"); }

std::string EncodeFormValue(std::string_view iText) { return PercentEncode(iText, "*-._"); }

namespace {

// Chat services put a hook's key into its path (/services/T0/B0/<key>, /hooks/<key>): a segment
// holding a long run of letters and digits is taken for a key. Words are shorter than that.
constexpr size_t kTokenRunLength = 16;

bool LooksLikeToken(std::string_view iSegment) {
  size_t run = 0;
  for (char c : iSegment) {
    run = std::isalnum(static_cast<unsigned char>(c)) ? run + 1 : 0;
    if (run >= kTokenRunLength) return true;
  }
  return false;
}

std::string RedactPathTokens(const std::string& iURL, size_t iPathStart) {
  std::string result = iURL.substr(0, iPathStart);
  for (size_t start = iPathStart; start < iURL.size();) {
    size_t end = std::min(iURL.find('/', start + 1), iURL.size());
    std::string_view segment = std::string_view(iURL).substr(start + 1, end - start - 1);
    result += '/';
    result += LooksLikeToken(segment) ? std::string_view("\xE2\x80\xA6") : segment;
    start = end;
  }
  return result;
}

}  // namespace

std::string RedactURL(std::string_view iURL) {
  std::string url(iURL.substr(0, iURL.find_first_of("?#")));
  const size_t scheme = url.find("://");
  const size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t authorityEnd = std::min(url.find('/', authority), url.size());
  const size_t at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
  if (at != std::string::npos && at >= authority && at < authorityEnd) url.erase(authority, at + 1 - authority);
  return RedactPathTokens(url, std::min(url.find('/', authority), url.size()));
}

std::string ReplaceURLQuery(std::string_view iURL, std::string_view iQuery) {
  const size_t hash = iURL.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : iURL.substr(hash);
  std::string_view base = iURL.substr(0, hash);
  base = base.substr(0, base.find('?'));
  std::string url(base);
  if (!iQuery.empty()) {
    url += '?';
    url += iQuery;
  }
  url += fragment;
  return url;
}

}  // namespace quintor
