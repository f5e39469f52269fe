#pragma once

// Fetches one URL with GET, at an interval and on request, and publishes the answer: the whole
// body as "data", or each leaf of a JSON body under "data/...".

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Classes/BaseParameterConnection.h"
#include "Classes/SimpleTimer.h"
#include "Protocols/Web/HTTPClient.h"

namespace quintor {

enum THTTPClientParseMode : uint8_t { pmNone, pmJSON };

template <>
struct TEnumDeclaration<THTTPClientParseMode> {
  static constexpr std::string_view Prefix = "pm";
  static constexpr std::array Names = {"pmNone", "pmJSON"};
};

class THTTPClientConnectionConfigData
    : public TConnectionConfigDataClass<THTTPClientConnectionConfigData, TBaseParameterConnectionConfigData> {
 public:
  std::string URL;
  std::string AuthUser;
  std::string AuthPassword;
  // Sent as a bearer token while no user is set.
  std::string AuthToken;
  bool PollingEnabled = true;
  int PollingInterval = 5000;  // ms
  THTTPClientParseMode ParseMode = pmNone;
  // A certificate file trusted in addition to the system's store (a studio's own CA).
  std::string CAFile;

  static const TConnectionClassAttributes& Attributes();
  static const TConnectionConfigFields& ConfigFields();

 protected:
  void DoEnumerateParameters(const TAddParameter& iAdd) const override;
};

// What one JSON answer may hold before it is refused as a whole.
struct THTTPClientJSONLimits {
  int MaxDepth = 64;
  size_t MaxLeaves = 10000;
};

struct THTTPClientLeaf {
  std::string Path;
  TParameterValue Value;
};

// The leaves of a JSON document under iRoot ("data/studio/onair", "data/list/0"), in document
// order; raises when the document nests deeper or holds more leaves than iLimits allow.
std::vector<THTTPClientLeaf> FlattenJSON(const IPersistentStorage& iNode, const std::string& iRoot,
                                         const THTTPClientJSONLimits& iLimits);

// Threads: fetches run on "PollTimer <ID>" and, for "poll", on "UpdateQueue <ID>"; the polling
// lock lets one run at a time.
class THTTPClientConnection : public TTypedConnection<TBaseParameterConnection, THTTPClientConnectionConfigData> {
 public:
  static constexpr int MinPollingIntervalMs = 100;

  THTTPClientConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~THTTPClientConnection() override;

  // Before Start; tests use short timeouts and small bounds.
  void SetRequestLimits(const THTTPRequestLimits& iLimits) { fRequestLimits = iLimits; }
  void SetJSONLimits(const THTTPClientJSONLimits& iLimits) { fJSONLimits = iLimits; }
  int PollingIntervalMs() const { return fPollingIntervalMs; }

  // One fetch: GET, then the body published. Raises on every failure, having published nothing.
  void Fetch();
  // What a fetch does with the body it got.
  void PublishBody(std::string iBody);

 protected:
  void DoStart() override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

 private:
  void PublishBodyLocked(std::string iBody);

  THTTPClientConnectionConfigData fConfig;
  int fPollingIntervalMs;
  THTTPRequestLimits fRequestLimits;
  THTTPClientJSONLimits fJSONLimits;
  std::mutex fPollLock;
  std::unique_ptr<TIdHTTPEx> fHTTP;  // under fPollLock
  std::unique_ptr<TSimpleTimer> fPollTimer;
};

}  // namespace quintor
