#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "BusRecorder.h"
#include "Classes/BaseConnection.h"
#include "Classes/Engine.h"
#include "Classes/EngineOperations.h"
#include "Classes/ParameterCache.h"
#include "MQTTObserver.h"
#include "MosquittoBroker.h"
#include "TestSupport.h"

namespace quintor {
namespace {

// A start refused because the vendor's library is not installed.
bool VendorLibraryMissing(const std::string& iType, const std::string& iError) {
  return (iType == "Airlite" || iType == "Webstation") && iError.starts_with("Error loading airlite library: ");
}

// Every connection type, whatever it talks to, must survive being created, started and torn
// down while the bus keeps delivering to it and, for a parameter connection, while its MQTT
// bridge talks to a real broker both ways: a thread left running or a handler that outlives
// its connection shows up here (under the sanitizers as a report, otherwise as a crash or hang).
class ConnectionLifecycleTest : public ::testing::TestWithParam<bool> {
 protected:
  ConnectionLifecycleTest() : fCache(fBus), fRecorder(fBus) {
    fContext.MessageBus = &fBus;
    fContext.ParameterCache = &fCache;
    fContext.MQTTSettings.Host = "127.0.0.1";
    fContext.MQTTSettings.Port = fBroker.Port();
    // The web administration runs engine operations (none here) and keeps its users beside the
    // engine's configuration.
    std::filesystem::create_directories(fDir.Path() / "Log");
    fEngine = std::make_unique<TEngine>(fDir.Path().string() + "/");
    fOperations = std::make_unique<TEngineOperations>(*fEngine);
    fContext.Operations = fOperations.get();
  }

  // The type's defaults, aimed at this machine: listeners on free loopback ports, clients at
  // ports where nothing listens, so they run their reconnect loops.
  std::unique_ptr<TBaseConnectionConfigData> ConfigFor(const TConnectionTypeInfo& iType) {
    auto data = iType.ConfigDataClass();
    IPersistentObject config = data->GetConfig();
    for (const auto& [key, value] : std::vector(config->Members())) {
      if (key.ends_with("Port") && value->GetType() == ptNumber) config->SetNumber(key, test::FreeTcpPort());
      if ((key == "Host" || key.ends_with("IP")) && value->GetType() == ptString) config->SetString(key, "127.0.0.1");
      // An XML output needs a template and a file to be created at all.
      if (key == "Template" && value->GetType() == ptString) config->SetString(key, R"(<show title="$title"/>)");
      if (key == "Filename" && value->GetType() == ptString) config->SetString(key, fDir.File(iType.ID + ".xml"));
    }
    // A key pad starts only as one of the models it knows (here without a device attached).
    if (iType.ID == "StreamDeckHID") config->SetNumber("VendorID", 0x0fd9).SetNumber("ProductID", 0x006d);
    if (config->HasName("MQTT")) config->FindObjectOrEmpty("MQTT")->SetBoolean("Enabled", true);
    config->SetString("ID", "life" + iType.ID);
    data->SetConfig(config);
    return data;
  }

  test::TTempDir fDir;
  test::TMosquittoBroker fBroker;
  TSimpleMQBus fBus;
  TParameterCache fCache;
  test::TBusRecorder fRecorder;
  std::unique_ptr<TEngine> fEngine;
  std::unique_ptr<TEngineOperations> fOperations;
  TConnectionContext fContext;
};

TEST_P(ConnectionLifecycleTest, EveryTypeStartsAndStopsWhileTheBusDelivers) {
  const bool start = GetParam();
  const auto types = TConnectionTypeRegistry::GetConnectionTypes();
  ASSERT_GE(types.size(), 6u);
  test::TMQTTObserver broker(fBroker.Port());
  size_t bridged = 0;
  for (const auto& type : types) {
    SCOPED_TRACE(type.ID);
    auto config = ConfigFor(type);
    const std::string id = "life" + type.ID;
    const bool hasBridge = config->GetConfig()->HasName("MQTT");
    std::atomic<bool> done{false};
    std::atomic<int> published{0};
    // Sets aimed at the connection and changes of others' parameters, as the engine sends them;
    // sets through the bridge's topic, as a broker's client sends them.
    std::thread publisher([&] {
      for (int i = 0; !done.load(); ++i) {
        fBus.PublishData(NullGUID,
                         TSetParameterValueMessage(id, "p/" + std::to_string(i % 50), TParameterValue(12.5 + i), ""));
        TParameterState state;
        state.CurrentValue = TParameterValue(-6.5 * i);
        state.ValueKnown = true;
        fBus.PublishData(NullGUID, TParameterStateChangeMessage("other", "x/" + std::to_string(i % 50), state));
        if (hasBridge && i % 8 == 0) broker.Publish(id + "/set/p/" + std::to_string(i % 50), std::to_string(0.1 * i));
        published.fetch_add(1);
        if (i % 64 == 63) std::this_thread::yield();
      }
    });
    {
      TConnectionPtr connection = type.ConnectionClass(fContext, *config);
      bool started = false;
      if (start) {
        try {
          connection->Start();
          started = true;
        } catch (const std::exception& e) {
          // The consoles need their vendor's library, which a test machine does not have; the
          // connection is torn down below all the same, as the engine does after a failed start.
          if (!VendorLibraryMissing(type.ID, e.what())) ADD_FAILURE() << "start: " << e.what();
        }
      }
      if (started && hasBridge) {
        EXPECT_TRUE(test::WaitFor([&] {
          for (const auto& log : fRecorder.Logs())
            if (log.Origin == id && log.Text == "MQTT bridge connected") return true;
          return false;
        })) << "the bridge never connected";
        ++bridged;
      }
      // Torn down mid-stream, some thousands of messages in.
      const int from = published.load();
      EXPECT_TRUE(test::WaitFor([&] { return published.load() >= from + 2000; }));
    }
    done = true;
    publisher.join();
    EXPECT_TRUE(fRecorder.Flush());
    // A bridge that stops cleanly says nothing about losing its broker or failing.
    for (const auto& log : fRecorder.Logs())
      if (log.Origin == id && log.Text.starts_with("MQTT bridge") && log.Level == llError) ADD_FAILURE() << log.Text;
  }
  if (start) {
    EXPECT_GE(bridged, 10u);
  }
  EXPECT_TRUE(fBroker.Running());
}

INSTANTIATE_TEST_SUITE_P(StartedOrNot, ConnectionLifecycleTest, ::testing::Bool(),
                         [](const auto& iInfo) { return iInfo.param ? "Started" : "NeverStarted"; });

}  // namespace
}  // namespace quintor
