#pragma once

// Labels and snapshots of a DHD console core through its HTTP control interface: each set
// request becomes one GET of an action path with the access token and the values in the query.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Classes/BaseParameterConnection.h"
#include "Protocols/Web/HTTPClient.h"

namespace quintor {

class TDHDRESTConnectionConfigData
    : public TConnectionConfigDataClass<TDHDRESTConnectionConfigData, TBaseParameterConnectionConfigData> {
 public:
  static constexpr int DefaultPort = 80;
  static constexpr int ChannelCount = 250;
  static constexpr int GlobalLabelCount = 500;
  static constexpr int MixerCount = 4;

  std::string Host;
  int Port = DefaultPort;
  // The core's access token; never written to a log line.
  std::string Token;

  static const TConnectionClassAttributes& Attributes();
  // A missing "Port" keeps the port as it is (80 for a new configuration).
  static const TConnectionConfigFields& ConfigFields();

 protected:
  void DoEnumerateParameters(const TAddParameter& iAdd) const override;
};

using TDHDRESTQuery = std::vector<std::pair<std::string, std::string>>;

// Threads: DoSetParameter on "UpdateQueue <ID>" only; one request at a time.
class TDHDRESTConnection : public TTypedConnection<TBaseParameterConnection, TDHDRESTConnectionConfigData> {
 public:
  TDHDRESTConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TDHDRESTConnection() override;

  // Before Start; tests use short timeouts.
  void SetRequestLimits(const THTTPRequestLimits& iLimits) { fHTTP->SetLimits(iLimits); }

  // "http://host:port" + iActionPath + "?Token=..." and "&name=value" for each of iQuery, all
  // values percent-encoded.
  std::string BuildURL(const std::string& iActionPath, const TDHDRESTQuery& iQuery) const;

 protected:
  void DoStart() override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

 private:
  // GET, the answer's body discarded; raises for a failure or an error status.
  void SendDHDRESTRequest(const std::string& iActionPath, const TDHDRESTQuery& iQuery);

  TDHDRESTConnectionConfigData fDHDRESTConfigData;
  std::unique_ptr<TIdHTTPEx> fHTTP;
};

}  // namespace quintor
