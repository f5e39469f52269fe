#pragma once

// A small client of etcd's v3 API through its JSON gateway (HTTP, keys and values in Base64):
// the few calls a gateway pair needs to elect its active one and to keep its shared state.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Classes/Exceptions.h"

namespace quintor {

// No member answered (each was tried), or one answered with an error.
class EEtcdError : public Exception {
 public:
  using Exception::Exception;
};

struct TEtcdKeyValue {
  std::string Key;
  std::string Value;
  int64_t CreateRevision = 0;
  int64_t ModRevision = 0;
  int64_t Lease = 0;
};

// Threads: one at a time. Every call tries the member that answered last, then the others in
// turn, each within iRequestTimeout.
class TEtcdClient {
 public:
  TEtcdClient(std::vector<std::string> iEndpoints, std::chrono::milliseconds iRequestTimeout);
  ~TEtcdClient();
  TEtcdClient(const TEtcdClient&) = delete;
  TEtcdClient& operator=(const TEtcdClient&) = delete;

  // The lease's ID and the TTL etcd granted (seconds).
  int64_t LeaseGrant(int64_t iTTL, int64_t& oGrantedTTL);
  // The TTL the lease has again; 0 when etcd no longer knows it (it expired).
  int64_t LeaseKeepAlive(int64_t iLease);
  void LeaseRevoke(int64_t iLease);
  // Creates iKey with iValue under iLease unless it exists; true when it was created. Either
  // way oHolder is what the key holds afterwards.
  bool CreateIfAbsent(const std::string& iKey, const std::string& iValue, int64_t iLease, TEtcdKeyValue& oHolder);
  // The revision of the write.
  int64_t Put(const std::string& iKey, const std::string& iValue);
  // Writes only while iGuardKey is the one created at iGuardRevision (a leader key that was not
  // lost and won again by another); the revision of the write, 0 when the guard failed.
  int64_t PutIfCreated(const std::string& iKey, const std::string& iValue, const std::string& iGuardKey,
                       int64_t iGuardRevision);
  // False when the key does not exist or was not changed after iMinModRevision.
  bool Get(const std::string& iKey, TEtcdKeyValue& oValue, int64_t iMinModRevision = 0);

 private:
  std::string Call(const std::string& iPath, const std::string& iBody);

  std::vector<std::string> fEndpoints;
  std::chrono::milliseconds fRequestTimeout;
  size_t fCurrent = 0;
  void* fCurl = nullptr;  // the easy handle, kept for its open connections
};

std::string EncodeBase64(const std::string& iBytes);
// Raises EEtcdError on text that is not Base64.
std::string DecodeBase64(const std::string& iText);

}  // namespace quintor
