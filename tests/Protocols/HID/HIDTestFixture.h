#pragma once

// A HID connection of a registered type on a fake device: the opener records what it was asked
// to open and fails while the fake is unplugged, as hidapi does when no device matches.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BusRecorder.h"
#include "Classes/ParameterCache.h"
#include "FakeHIDDevice.h"
#include "Protocols/HID/HIDConnection.h"

// fontconfig, under cairo's text, keeps its configuration until the process ends: not a leak of
// ours. Every program that includes this fixture draws key images. Read by LeakSanitizer only.
extern "C" const char* __lsan_default_suppressions();   // NOLINT(bugprone-reserved-identifier)
extern "C" const char* __lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
  return "leak:libfontconfig.so\n";
}

namespace quintor::test {

inline std::unique_ptr<TBaseConnectionConfigData> NewHIDConfig(const std::string& iType, const std::string& iJSON) {
  auto config = TConnectionTypeRegistry::GetConnectionTypeInfo(iType).CreateConfigDataForConfig(
      ParsePersistentJSON(iJSON)->AsObject());
  config->ID = "pad";
  dynamic_cast<TBaseParameterConnectionConfigData&>(*config).MQTTEnabled = false;
  return config;
}

class HIDConnectionFixture : public ::testing::Test {
 protected:
  HIDConnectionFixture() : fCache(fBus), fRecorder(fBus) {
    fContext.MessageBus = &fBus;
    fContext.ParameterCache = &fCache;
  }

  // A connection of iType (TConnection) on the fake, not started.
  template <typename TConnection>
  TConnection& Create(const std::string& iType, const std::string& iJSON) {
    fConnection.reset();
    fConfig = NewHIDConfig(iType, iJSON);
    auto* connection = new TConnection(fContext, *fConfig, [this](const THIDDeviceSelector& iSelector) {
      {
        std::lock_guard lock(fOpenLock);
        fOpened.push_back(iSelector);
      }
      if (fDevice->Unplugged()) throw EHIDError("hid_open: no matching device found");
      return std::unique_ptr<IHIDDevice>(std::make_unique<TFakeHIDDevice>(fDevice));
    });
    fConnection = TConnectionPtr(connection);
    connection->SetRetryIntervalMs(20);
    connection->SetReadTimeoutMs(50);
    return *connection;
  }
  // Started, and the device opened.
  template <typename TConnection>
  TConnection& Start(const std::string& iType, const std::string& iJSON) {
    auto& connection = Create<TConnection>(iType, iJSON);
    // The line of an earlier connection does not count.
    const size_t opened = fRecorder.CountLog("Device opened");
    connection.Start();
    EXPECT_TRUE(WaitFor([&] { return fRecorder.CountLog("Device opened") > opened; }));
    return connection;
  }
  std::vector<THIDDeviceSelector> Opened() {
    std::lock_guard lock(fOpenLock);
    return fOpened;
  }
  void Set(const std::string& iParameter, const TParameterValue& iValue) {
    fBus.PublishData(NullGUID, TSetParameterValueMessage("pad", iParameter, iValue, ""));
  }
  // The states the connection published, as "parameter=value".
  std::vector<std::string> States() {
    std::vector<std::string> states;
    for (const auto& s : fRecorder.States())
      if (s.Connection == "pad") states.push_back(s.Parameter + "=" + s.State.CurrentValue.ToString());
    return states;
  }
  // Sends a request that echoes iEcho ("parameter=value") and waits for the echo: the requests
  // sent before it have been carried out too.
  bool SetAndWait(const std::string& iParameter, const TParameterValue& iValue, const std::string& iEcho) {
    Set(iParameter, iValue);
    return WaitFor([&] {
      auto states = States();
      return !states.empty() && states.back() == iEcho;
    });
  }
  // Log lines as "Level: Text".
  size_t CountLogLine(const std::string& iLine) {
    auto lines = fRecorder.LogTexts();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), iLine));
  }
  std::vector<TConnectionSubState> SubStates() {
    std::vector<TConnectionSubState> states;
    for (const auto& s : fRecorder.SubStates())
      if (s.Connection == "pad") states.push_back(s.State);
    return states;
  }

  TSimpleMQBus fBus;
  TParameterCache fCache;
  TBusRecorder fRecorder;
  TConnectionContext fContext;
  std::shared_ptr<TFakeHIDState> fDevice = std::make_shared<TFakeHIDState>();
  std::mutex fOpenLock;
  std::vector<THIDDeviceSelector> fOpened;
  std::unique_ptr<TBaseConnectionConfigData> fConfig;
  TConnectionPtr fConnection;  // last: stopped before the fake and the bus
};

}  // namespace quintor::test
