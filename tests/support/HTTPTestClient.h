#pragma once

// A plain HTTP/1.1 client for tests of the gateway's web servers: one request on a fresh
// loopback connection, read to its end, with the answer's headers kept.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace quintor::test {

struct THTTPTestReply {
  int Status = 0;                                   // 0: no answer
  std::multimap<std::string, std::string> Headers;  // names in lower case
  std::string Body;
  nlohmann::json JSON() const { return nlohmann::json::parse(Body, nullptr, false); }
  std::string Header(const std::string& iName) const {
    auto found = Headers.find(iName);
    return found == Headers.end() ? std::string() : found->second;
  }
};

struct THTTPTestRequest {
  std::string Method = "GET";
  std::string Path;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Host = std::string();  // empty: 127.0.0.1 and the port, as a browser sends it
};

// Waits at most 20 s for the answer.
THTTPTestReply HTTPTestExchange(int iPort, const THTTPTestRequest& iRequest);

}  // namespace quintor::test
