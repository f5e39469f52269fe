/*
 * Turns lease, transaction, put and range requests into JSON posts to etcd's gateway and reads the
 * answers back into plain values. Each operation builds a body, sends it through Call, which goes
 * round the endpoints until one answers with HTTP 200, and passes the text to Parse, which raises
 * on malformed answers and reported errors. Keys and values cross as Base64, since JSON strings
 * cannot hold arbitrary bytes. The one curl handle and the index of the current endpoint are
 * shared by the calls without a lock.
 */
#include "Classes/EtcdClient.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "Classes/FormatString.h"

namespace quintor {

namespace {

using json = nlohmann::json;

// An answer larger than this is not one of ours: the configuration is the largest value.
constexpr size_t MaxAnswerBytes = 64 * 1024 * 1024;

// libcurl hands over the answer in pieces. Returning fewer bytes than it offered makes it abort
// the transfer, so an oversized answer ends as a failed attempt in Call.
size_t CollectAnswer(char* iData, size_t iSize, size_t iCount, void* iTarget) {
  auto* answer = static_cast<std::string*>(iTarget);
  size_t bytes = iSize * iCount;
  if (answer->size() + bytes > MaxAnswerBytes) return 0;
  answer->append(iData, bytes);
  return bytes;
}

// etcd's gateway writes 64-bit numbers as strings and leaves out zeros and false.
int64_t Number(const json& iObject, const char* iKey) {
  auto found = iObject.find(iKey);
  if (found == iObject.end()) return 0;
  if (found->is_number_integer()) return found->get<int64_t>();
  if (found->is_string()) {
    try {
      // A text such as "7587" becomes 7587; one with no leading number, or beyond 64 bits, raises
      // and is reported below with the offending text.
      return std::stoll(found->get<std::string>());
    } catch (const std::exception&) {
      throw EEtcdError("etcd answered a number that is none: " + found->dump());
    }
  }
  return 0;
}

// Fields the answer leaves out become empty texts or 0, so a key without a lease reads as Lease 0.
TEtcdKeyValue ReadKeyValue(const json& iKV) {
  TEtcdKeyValue result;
  result.Key = DecodeBase64(iKV.value("key", ""));
  result.Value = DecodeBase64(iKV.value("value", ""));
  result.CreateRevision = Number(iKV, "create_revision");
  result.ModRevision = Number(iKV, "mod_revision");
  result.Lease = Number(iKV, "lease");
  return result;
}

json Parse(const std::string& iText) {
  // The last argument turns off the parser's exceptions; bad text gives a discarded value instead,
  // which the next line reports as EEtcdError.
  json parsed = json::parse(iText, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) throw EEtcdError("etcd answered no JSON object");
  if (parsed.contains("error")) throw EEtcdError("etcd: " + parsed["error"].dump());
  return parsed;
}

}  // namespace

std::string EncodeBase64(const std::string& iBytes) {
  // Four characters for each three bytes begun, plus the NUL that EVP_EncodeBlock writes: 4 bytes
  // need 4 * 2 + 1 = 9. The returned length, 8, leaves the NUL out, and the resize cuts it off.
  std::string text(4 * ((iBytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                               reinterpret_cast<const unsigned char*>(iBytes.data()), static_cast<int>(iBytes.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

std::string DecodeBase64(const std::string& iText) {
  if (iText.empty()) return {};
  if (iText.size() % 4 != 0) throw EEtcdError("etcd answered text that is not Base64");
  std::string bytes(iText.size() / 4 * 3 + 1, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                               reinterpret_cast<const unsigned char*>(iText.data()), static_cast<int>(iText.size()));
  if (length < 0) throw EEtcdError("etcd answered text that is not Base64");
  // The block decoder counts the padding as bytes.
  size_t padding = 0;
  if (iText.back() == '=') ++padding;
  if (iText.size() > 1 && iText[iText.size() - 2] == '=') ++padding;
  // "TQ==" decodes to length 3 with padding 2, which leaves the single byte "M".
  bytes.resize(static_cast<size_t>(length) - padding);
  return bytes;
}

TEtcdClient::TEtcdClient(std::vector<std::string> iEndpoints, std::chrono::milliseconds iRequestTimeout)
    : fEndpoints(std::move(iEndpoints)), fRequestTimeout(iRequestTimeout), fCurl(curl_easy_init()) {
  // The paths given to Call begin with a slash, so trailing ones are cut here to keep the joined
  // URL from doubling them.
  for (auto& endpoint : fEndpoints)
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  if (fEndpoints.empty()) throw EEtcdError("No etcd endpoint is configured");
  if (!fCurl) throw EEtcdError("libcurl cannot create a handle");
}

TEtcdClient::~TEtcdClient() { curl_easy_cleanup(static_cast<CURL*>(fCurl)); }

std::string TEtcdClient::Call(const std::string& iPath, const std::string& iBody) {
  auto* curl = static_cast<CURL*>(fCurl);
  std::string errors;
  // One round at most, starting at fCurrent. With three endpoints and fCurrent 1 the order is 1,
  // 2, 0; if all fail, fCurrent is back at 1.
  for (size_t attempt = 0; attempt < fEndpoints.size(); ++attempt) {
    const std::string& endpoint = fEndpoints[fCurrent];
    std::string answer;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // Clears the options of the previous attempt, whose pointers led to locals that no longer
    // exist, but keeps the open connections.
    curl_easy_reset(curl);
    std::string url = endpoint + iPath;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl does not copy the body, so iBody must live until the transfer ends; the explicit
    // size below spares it from looking for a NUL.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, iBody.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(iBody.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectAnswer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(fRequestTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(fRequestTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // fCurrent stays where it is, so the next call starts with the endpoint that has just
    // answered.
    if (code == CURLE_OK && status == 200) return answer;
    // A member without quorum answers too, with an error: another one may still have it.
    if (!errors.empty()) errors += "; ";
    errors += endpoint + ": " +
              (code != CURLE_OK ? std::string(errorBuffer[0] ? errorBuffer : curl_easy_strerror(code))
                                : Format("HTTP %d %s", static_cast<int>(status), answer.substr(0, 200)));
    fCurrent = (fCurrent + 1) % fEndpoints.size();
  }
  throw EEtcdError(errors);
}

int64_t TEtcdClient::LeaseGrant(int64_t iTTL, int64_t& oGrantedTTL) {
  json answer = Parse(Call("/v3/lease/grant", json{{"TTL", std::to_string(iTTL)}}.dump()));
  oGrantedTTL = Number(answer, "TTL");
  int64_t id = Number(answer, "ID");
  // Number gives 0 for a missing field, so an answer without an ID or a TTL is refused here too.
  if (id == 0 || oGrantedTTL <= 0) throw EEtcdError("etcd granted no lease: " + answer.dump());
  return id;
}

int64_t TEtcdClient::LeaseKeepAlive(int64_t iLease) {
  // A stream in gRPC; the gateway answers one request with one result.
  json answer = Parse(Call("/v3/lease/keepalive", json{{"ID", std::to_string(iLease)}}.dump()));
  auto result = answer.find("result");
  if (result == answer.end() || !result->is_object()) throw EEtcdError("etcd answered no keep-alive result");
  // Parse looks for an error at the top level only; the stream's answer can carry one inside
  // "result".
  if (result->contains("error")) throw EEtcdError("etcd: " + (*result)["error"].dump());
  // etcd reports an expired lease with TTL 0, which the gateway leaves out; Number turns that back
  // into 0.
  return Number(*result, "TTL");
}

void TEtcdClient::LeaseRevoke(int64_t iLease) {
  Parse(Call("/v3/lease/revoke", json{{"ID", std::to_string(iLease)}}.dump()));
}

bool TEtcdClient::CreateIfAbsent(const std::string& iKey, const std::string& iValue, int64_t iLease,
                                 TEtcdKeyValue& oHolder) {
  std::string key = EncodeBase64(iKey);
  // A create revision of 0 means that the key does not exist. Compare, put and read are one
  // transaction, so of two callers racing for the key just one creates it, and the other reads the
  // holder that made its compare fail.
  json request = {
      {"compare", json::array({{{"key", key}, {"target", "CREATE"}, {"create_revision", "0"}}})},
      {"success",
       json::array(
           {{{"request_put", {{"key", key}, {"value", EncodeBase64(iValue)}, {"lease", std::to_string(iLease)}}}}})},
      {"failure", json::array({{{"request_range", {{"key", key}}}}})},
  };
  json answer = Parse(Call("/v3/kv/txn", request.dump()));
  if (answer.value("succeeded", false)) {
    // The put returns no key data, so the holder is built from the arguments. A new key's create
    // and modify revisions are both the revision of this transaction.
    int64_t revision = Number(answer.value("header", json::object()), "revision");
    oHolder = TEtcdKeyValue{iKey, iValue, revision, revision, iLease};
    return true;
  }
  oHolder = TEtcdKeyValue{};
  for (const auto& response : answer.value("responses", json::array())) {
    auto range = response.find("response_range");
    if (range == response.end()) continue;
    for (const auto& kv : range->value("kvs", json::array())) oHolder = ReadKeyValue(kv);
  }
  return false;
}

int64_t TEtcdClient::Put(const std::string& iKey, const std::string& iValue) {
  json answer = Parse(Call("/v3/kv/put", json{{"key", EncodeBase64(iKey)}, {"value", EncodeBase64(iValue)}}.dump()));
  return Number(answer.value("header", json::object()), "revision");
}

int64_t TEtcdClient::PutIfCreated(const std::string& iKey, const std::string& iValue, const std::string& iGuardKey,
                                  int64_t iGuardRevision) {
  // Compares the guard's create revision, not its value: a guard created at 41, lost and created
  // again at 57 no longer matches 41, and nothing is written. iGuardRevision must be a real
  // revision, as 0 would match a missing guard.
  json request = {
      {"compare", json::array({{{"key", EncodeBase64(iGuardKey)},
                                {"target", "CREATE"},
                                {"create_revision", std::to_string(iGuardRevision)}}})},
      {"success", json::array({{{"request_put", {{"key", EncodeBase64(iKey)}, {"value", EncodeBase64(iValue)}}}}})},
  };
  json answer = Parse(Call("/v3/kv/txn", request.dump()));
  if (!answer.value("succeeded", false)) return 0;
  return Number(answer.value("header", json::object()), "revision");
}

bool TEtcdClient::Get(const std::string& iKey, TEtcdKeyValue& oValue, int64_t iMinModRevision) {
  json request = {{"key", EncodeBase64(iKey)}};
  // etcd's bound is inclusive: with 10, a key last modified at 10 is returned and one at 9 is not.
  if (iMinModRevision > 0) request["min_mod_revision"] = std::to_string(iMinModRevision);
  json answer = Parse(Call("/v3/kv/range", request.dump()));
  // A range request without an end names a single key, so the first entry is the whole result;
  // with none, oValue stays untouched.
  for (const auto& kv : answer.value("kvs", json::array())) {
    oValue = ReadKeyValue(kv);
    return true;
  }
  return false;
}

}  // namespace quintor
