#pragma once

// The fixture of the Prodys connection tests: a codec simulator, a bus with a recorder, and a
// connection of either type aimed at the simulator.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "BusRecorder.h"
#include "Classes/ParameterCache.h"
#include "ProdysCodecSim.h"
#include "Protocols/Prodys/IkusNetConnection.h"
#include "Protocols/Prodys/ProntoNetControlConnection.h"

namespace quintor::test {

class TProdysFixture : public ::testing::Test {
 protected:
  using TFault = TProdysCodecSim::TFault;

  TProdysFixture() : fCache(fBus), fRecorder(fBus) {
    fContext.MessageBus = &fBus;
    fContext.ParameterCache = &fCache;
  }

  // A connection of iType with the settings of iJSON, aimed at the simulator, started.
  void Start(const std::string& iType, const std::string& iJSON = "{}") {
    auto config = ParsePersistentJSON(iJSON)->AsObject();
    config->SetString("ID", "codec");
    config->SetString("Host", "127.0.0.1");
    config->SetNumber("Port", fSim.Port());
    auto mqtt = NewPersistentObject();
    mqtt->SetBoolean("Enabled", false);
    config->SetObject("MQTT", mqtt);
    auto info = TConnectionTypeRegistry::GetConnectionTypeInfo(iType);
    fConfig = info.CreateConfigDataForConfig(config);
    fConnection = info.ConnectionClass(fContext, *fConfig);
    fConnection->Start();
  }
  TBaseProdysConnection& Connection() { return dynamic_cast<TBaseProdysConnection&>(*fConnection); }
  void Stop() { fConnection.reset(); }

  void Set(const std::string& iParameter, const TParameterValue& iValue) {
    fBus.PublishData(NullGUID, TSetParameterValueMessage("codec", iParameter, iValue, ""));
  }
  std::vector<std::string> States() {
    std::vector<std::string> states;
    for (const auto& s : fRecorder.States()) states.push_back(s.Parameter + "=" + s.State.CurrentValue.ToString());
    return states;
  }
  bool HasState(const std::string& iState) {
    auto states = States();
    return std::find(states.begin(), states.end(), iState) != states.end();
  }
  bool WaitForState(const std::string& iState) {
    return WaitFor([&] { return HasState(iState); });
  }
  bool HasLogContaining(const std::string& iPart) {
    for (const auto& text : fRecorder.LogTexts())
      if (text.find(iPart) != std::string::npos) return true;
    return false;
  }

  // Requests of iCode so far.
  static size_t Count(const std::vector<TProdysCodecSim::TRequest>& iRequests, uint32_t iCode) {
    return static_cast<size_t>(std::count_if(iRequests.begin(), iRequests.end(),
                                             [&](const auto& iRequest) { return iRequest.Code == iCode; }));
  }
  static bool IsPoll(uint32_t iCode) { return iCode == 104 || iCode == 117 || iCode == 115; }
  static size_t PollCount(const std::vector<TProdysCodecSim::TRequest>& iRequests) {
    return static_cast<size_t>(
        std::count_if(iRequests.begin(), iRequests.end(), [](const auto& iRequest) { return IsPoll(iRequest.Code); }));
  }
  // Waits until iCount poll requests have been answered and the worker has sent the next one:
  // whatever the earlier replies published is then on the bus before a marker published from
  // here, so the recorder holds it after the flush.
  bool WaitForPolls(size_t iCount) {
    return fSim.WaitForRequests([&](const auto& iRequests) { return PollCount(iRequests) > iCount; },
                                std::chrono::seconds(15)) &&
           fRecorder.Flush();
  }

  TProdysCodecSim fSim;
  TSimpleMQBus fBus;
  TParameterCache fCache;
  TBusRecorder fRecorder;
  TConnectionContext fContext;
  std::unique_ptr<TBaseConnectionConfigData> fConfig;
  TConnectionPtr fConnection;  // last: stopped before the simulator and the bus
};

}  // namespace quintor::test
