/*
 * Runs a whole engine against a temporary folder and checks its configuration files, connection
 * states, change notices, metrics, log retention, watchdog and teardown. The usual path is to
 * write a config file, build the engine and a bus recorder with Create, call Initialize, and then
 * start connections where the test needs them running. Engine calls are mostly checked as soon as
 * they return. Log lines and bus messages arrive later, so the tests wait for them or flush the
 * recorder before judging. Probe connections take the place of devices and start or fail as their
 * Description says.
 */
#include "Classes/Engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "BusRecorder.h"
#include "Classes/BaseParameterConnection.h"
#include "TestSupport.h"

namespace quintor {
namespace {

// A connection type for the engine to run: it declares one static parameter and counts starts.
class TProbeConfigData : public TConnectionConfigDataClass<TProbeConfigData, TBaseParameterConnectionConfigData> {
 public:
  // The static is built on the first call, so registration during static initialization finds it
  // complete, whatever the order of the globals. The ID is the word that configuration entries
  // give as their "Type", and Parent links to the attributes of the base class.
  static const TConnectionClassAttributes& Attributes() {
    static const TConnectionClassAttributes s{
        .Parent = &TBaseParameterConnectionConfigData::Attributes(), .ID = "Probe", .Description = "Probe"};
    return s;
  }

 protected:
  // The parameter is declared by the configuration class, not by the running connection. That is
  // why the cache can know "level" of a connection that was never started.
  void DoEnumerateParameters(const TAddParameter& iAdd) const override {
    iAdd(TParameterInfo("level", "Level", "", TParameterValueDefinition::NewFloat(), {tsCanRead}));
  }
};

// Counts for the whole test process and is never reset, so a test takes the value beforehand and
// compares the difference.
std::atomic<int> gProbeStarts{0};

class TProbeConnection : public TBaseParameterConnection {
 public:
  using TBaseParameterConnection::TBaseParameterConnection;

 protected:
  // A Description of "fail" turns the start into an error whose text ends up as the connection's
  // ErrorMessage. The throw comes before the count, so gProbeStarts holds successful starts only.
  void DoStart() override {
    if (fConfigData->Description == "fail") throw EConnectionError("Device refused");
    ++gProbeStarts;
  }
};

// The variable exists for the sake of its initializer, which registers the type before main runs
// any test. Without it "Probe" entries would end as unsupported, the way "Converter" entries do
// below.
const bool gRegistered =
    TConnectionTypeRegistry::RegisterConnectionType(TConnectionTypeInfo::Create<TProbeConnection, TProbeConfigData>());

// GoogleTest builds a new fixture object for each test, so no test sees another's folder. fDir is
// declared first and therefore destroyed last, after the engine that writes into it.
class EngineTest : public ::testing::Test {
 protected:
  std::string Root() const { return fDir.Path().string() + "/"; }
  void WriteConfig(const std::string& iName, const std::string& iText) { test::WriteFileBytes(Root() + iName, iText); }
  IPersistentObject ReadConfig(const std::string& iName = "config.json") {
    return LoadPersistentFromFile(Root() + iName)->AsObject();
  }
  // The configuration is read during construction, so a test writes its file before this call. The
  // recorder can join the bus only once the engine exists and misses what was logged until then.
  // To call Create twice in one test, reset fRecorder and then fEngine first: assigning fEngine
  // destroys the old engine, and its bus, while the old recorder would still be attached.
  TEngine* Create() {
    std::filesystem::create_directories(Root() + "Log");
    fEngine = std::make_unique<TEngine>(Root());
    fRecorder = std::make_unique<test::TBusRecorder>(fEngine->GetMessageBus());
    return fEngine.get();
  }
  std::vector<std::string> ConnectionIDs(const TEngine& iEngine) {
    std::vector<std::string> ids;
    for (const auto& info : iEngine.GetConnections()) ids.push_back(info.ID);
    return ids;
  }

  test::TTempDir fDir;
  std::unique_ptr<TEngine> fEngine;
  // Declared after the engine: it leaves the bus before the engine takes the bus down.
  std::unique_ptr<test::TBusRecorder> fRecorder;
};

TEST_F(EngineTest, LoadsConnectionsAndMigratesConverterEntries) {
  // Seven entries, of which five load: the second "a2" and the empty ID are rejected one by one
  // without stopping the rest. One Converter entry holds its rule directly, the other inside a
  // folder, so that the migration meets both shapes.
  WriteConfig("config-wumf.json", R"({"Connections":[
      {"Type":"Converter","ID":"conv1","Description":"Desk","Rules":[{"Source":"a/1","Description":"r1"}]},
      {"Type":"Probe","ID":"b1","Enabled":false},
      {"Type":"Probe","ID":"A10"},
      {"Type":"Probe","ID":"a2","Description":"first"},
      {"Type":"Probe","ID":"a2","Description":"duplicate"},
      {"Type":"Probe","ID":""},
      {"Type":"Converter","ID":"conv2","Description":"Studio","Folders":[{"Name":"x","Rules":[{"Source":"b/1"}]}]}
    ]})");
  // Both files exist, and config-wumf.json is the one taken. This one must still have the same
  // bytes after the engine has saved.
  WriteConfig("config.json", R"({"Connections":[]})");
  TEngine* engine = Create();
  engine->Initialize();
  EXPECT_EQ(engine->GetConfigFilename(), Root() + "config-wumf.json");
  // The order ignores case and compares digits as numbers. Byte order would put "A10" first, and
  // so would a comparison that only ignored case, because '1' sorts before '2'.
  EXPECT_EQ(ConnectionIDs(*engine), (std::vector<std::string>{"a2", "A10", "b1", "conv1", "conv2"}));
  EXPECT_EQ(engine->GetConnectionInfo("a2").Description, "first");
  // The entry of A10 has no "Enabled" key: when a file is loaded, a missing key means enabled.
  EXPECT_TRUE(engine->GetConnectionState("A10").IsEnabled);
  EXPECT_FALSE(engine->GetConnectionState("b1").IsEnabled);

  auto rules = engine->GetConverterRules();
  ASSERT_EQ(rules.Folders.size(), 2u);
  EXPECT_EQ(rules.Folders[0].Name, "conv1 - Desk");
  EXPECT_EQ(rules.Folders[1].Name, "conv2 - Studio");
  // One rule from conv1 and one from the folder inside conv2, so the count reaches into nested
  // folders.
  EXPECT_EQ(rules.GetRuleCount(), 2);

  // Static parameters of stopped connections are known to the cache.
  TParameterInfo info;
  EXPECT_TRUE(engine->GetParameterCache().TryGetParameterInfo("b1", "level", info));

  ASSERT_TRUE(fRecorder->WaitForLog("Error loading connection: A connection with ID a2 already exists."));
  ASSERT_TRUE(fRecorder->WaitForLog("Error loading connection: ID must not be empty"));

  engine->StartEnabledConnections();
  // A failing connection does not hold up the others. The Converter entries are still listed as
  // connections, but no such type is registered, so starting them ends in csError.
  EXPECT_EQ(engine->GetConnectionState("A10").State, csRunning);
  EXPECT_EQ(engine->GetConnectionState("conv1").State, csError);
  EXPECT_EQ(engine->GetConnectionState("conv1").ErrorMessage, "Unsupported connection type: Converter");
  EXPECT_EQ(engine->GetConnectionState("b1").State, csStopped);
  // The two are a2 and A10; b1 is disabled, and conv1 and conv2 never get as far as running.
  ASSERT_TRUE(test::WaitFor([&] { return fRecorder->CountLog("Connection started") == 2; }));

  // b1 was not running, yet the call still writes the configuration, which is all that is needed
  // from it here.
  engine->StopConnection("b1");  // saves
  auto saved = ReadConfig("config-wumf.json");
  EXPECT_EQ(test::ReadFileBytes(Root() + "config.json"), R"({"Connections":[]})");
  auto connections = saved->FindArrayOrEmpty("Connections");
  ASSERT_EQ(connections->GetCount(), 5);  // the rejected duplicate is gone, the Converter entries stay
  // a2 stood fourth in the file that was read and comes first now, as in the engine's sorted list.
  EXPECT_EQ(connections->GetItem(0)->AsObject()->FindString("Description", ""), "first");
  // This key has to be in the saved file: its presence keeps the next load from migrating the
  // Converter entries a second time.
  EXPECT_TRUE(saved->HasName("ConverterRules"));
  // The file that was read had no Settings at all, so the save also writes out default values.
  EXPECT_EQ(saved->FindObjectOrEmpty("Settings")->FindObjectOrEmpty("MQTT")->FindInteger("Port", 0), 1883);
  engine->Finalize();
}

// The presence of the key decides, not its content: even an empty ConverterRules object means that
// the rules of entry "c" are left alone.
TEST_F(EngineTest, PresentConverterRulesMigrateNothing) {
  WriteConfig("config.json", R"({"ConverterRules":{},"Connections":[{"Type":"Converter","ID":"c","Rules":[{}]}]})");
  TEngine* engine = Create();
  engine->Initialize();
  EXPECT_EQ(engine->GetConverterRules().Folders.size(), 0u);
}

TEST_F(EngineTest, ConfigurationChangesRestartOnlyWhenNeeded) {
  WriteConfig("config.json", R"({"Connections":[{"Type":"Probe","ID":"p","Description":"fail"}]})");
  TEngine* engine = Create();
  engine->Initialize();
  engine->StartEnabledConnections();
  ASSERT_EQ(engine->GetConnectionState("p").State, csError);
  EXPECT_EQ(engine->GetConnectionState("p").ErrorMessage, "Device refused");

  auto config = engine->GetConnectionConfig("p");
  config->SetString("Description", "works");
  int starts = gProbeStarts;
  engine->SetConnectionConfig("p", config);  // restarts also from csError
  EXPECT_EQ(engine->GetConnectionState("p").State, csRunning);
  EXPECT_EQ(gProbeStarts, starts + 1);
  TBaseConnection* running = engine->GetActiveConnection("p");

  config->SetString("Location", "Studio 2").SetString("Group", "News");
  engine->SetConnectionConfig("p", config);  // Location and Group alone: same instance
  EXPECT_EQ(engine->GetActiveConnection("p"), running);
  EXPECT_EQ(engine->GetConnectionInfo("p").Location, "Studio 2");
  EXPECT_EQ(gProbeStarts, starts + 1);

  // A change outside Location and Group restarts the connection, even for a key that the probe
  // makes no use of.
  config->SetNumber("Other", 1);
  engine->SetConnectionConfig("p", config);
  EXPECT_EQ(gProbeStarts, starts + 2);
  EXPECT_THROW(engine->SetConnectionConfig("p", ParsePersistentJSON(R"({"ID":"q"})")->AsObject()), Exception);

  // Stopping a connection in error: stopped, message cleared, no "Connection stopped" line.
  config->SetString("Description", "fail");
  engine->SetConnectionConfig("p", config);
  ASSERT_EQ(engine->GetConnectionState("p").State, csError);
  // The restarts above logged their own "Connection stopped"; let those arrive before clearing.
  ASSERT_TRUE(fRecorder->Flush());
  fRecorder->Clear();
  engine->StopConnection("p");
  EXPECT_EQ(engine->GetConnectionState("p").State, csStopped);
  EXPECT_EQ(engine->GetConnectionState("p").ErrorMessage, "");
  EXPECT_FALSE(engine->GetConnectionState("p").IsEnabled);
  engine->AddConnection(ParsePersistentJSON(R"({"Type":"Probe","ID":"q"})")->AsObject());
  EXPECT_THROW(engine->AddConnection(ParsePersistentJSON(R"({"Type":"Probe","ID":"q"})")->AsObject()), Exception);
  // q was added but not started, so removing it must not log a stop either.
  engine->RemoveConnection("q");
  ASSERT_TRUE(fRecorder->Flush());  // everything the engine published so far has arrived
  EXPECT_FALSE(fRecorder->HasLog("Connection stopped"));
}

TEST_F(EngineTest, BackupsOncePerHourAtomicOwnerOnlySaves) {
  TEngine* engine = Create();
  engine->Initialize();
  TDateTime clock = 46000.5;  // 2025-12-09 12:00
  // The clock is captured by reference, so changing the variable below moves the engine's time.
  engine->SetClock([&] { return clock; });
  TConverterRuleFolder rules;
  rules.Name = "root";
  engine->SetConverterRules(rules);
  // A TDateTime counts days, so 0.5 / 24 is half an hour. The three saves fall at 12:00, 12:30 and
  // 13:00.
  clock += 0.5 / 24;
  engine->SetConverterRules(rules);
  clock += 0.5 / 24;
  engine->SetConverterRules(rules);
  std::vector<std::string> backups;
  for (const auto& file : std::filesystem::directory_iterator(Root() + "backup"))
    backups.push_back(file.path().filename().string());
  std::sort(backups.begin(), backups.end());
  // The save at 12:30 makes no backup because the last one is only half an hour old. At 13:00 a
  // full hour has passed and the second one is made.
  EXPECT_EQ(backups, (std::vector<std::string>{"config.20251209120000.json", "config.20251209130000.json"}));

  struct stat info {};
  ASSERT_EQ(::stat((Root() + "config.json").c_str(), &info), 0);
  // The mask drops the file type bits from st_mode; 0600 leaves reading and writing to the owner
  // alone. The backup holds the same data and has to be as strict.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((Root() + "backup/" + backups[0]).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A save that cannot be written leaves the file as it was and says so.
  std::string before = test::ReadFileBytes(Root() + "config.json");
  // The engine writes to this temporary name before it touches config.json. A folder in its place
  // makes the save fail, even for root, whom file permissions would not stop.
  std::filesystem::create_directory(Root() + "config.json.tmp");
  // The call does not throw although its save fails; the failure shows up in the log only.
  // SetConverterRules treats the same failure differently and throws.
  engine->AddConnection(ParsePersistentJSON(R"({"Type":"Probe","ID":"new"})")->AsObject());
  EXPECT_EQ(test::ReadFileBytes(Root() + "config.json"), before);
  ASSERT_TRUE(test::WaitFor([&] {
    // Only the start of the line is compared, since rfind with position 0 can match nowhere else.
    // The rest is the reason for the failure, which this test leaves open.
    for (const auto& text : fRecorder->LogTexts())
      if (text.rfind("Error: Error saving configuration to " + Root() + "config.json", 0) == 0) return true;
    return false;
  }));
}

TEST_F(EngineTest, RulesThatCannotBeSavedAreRefusedAndTheOldOnesStay) {
  TEngine* engine = Create();
  engine->Initialize();
  TConverterRuleFolder kept;
  kept.Rules.resize(1);
  kept.Rules[0].Init("desk/logic/1");
  kept.Rules[0].Description = "kept";
  engine->SetConverterRules(kept);
  std::string before = test::ReadFileBytes(Root() + "config.json");

  // Differs from the kept rules in a changed Source and in the number of rules, so a half-applied
  // change would be noticed as well.
  TConverterRuleFolder refused = kept;
  refused.Rules[0].Source = "desk/logic/2";
  refused.Rules.push_back(refused.Rules[0]);
  std::filesystem::create_directory(Root() + "config.json.tmp");
  try {
    engine->SetConverterRules(refused);
    // By default FAIL records the failure and returns from the test without throwing, so the catch
    // below does not swallow it.
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Error saving configuration to " + Root() + "config.json: ", 0), 0u)
        << e.what();
  }
  EXPECT_EQ(engine->GetConverterRules(), kept);
  // The snapshot is an index of its own by source. It is checked separately because it could have
  // been replaced even though the folder itself was kept.
  EXPECT_EQ(engine->GetConverterRulesSnapshot()->BySource.count("desk/logic/2"), 0u);
  EXPECT_EQ(test::ReadFileBytes(Root() + "config.json"), before);
  ASSERT_TRUE(test::WaitFor([&] {
    for (const auto& text : fRecorder->LogTexts())
      if (text.rfind("Error: Error saving configuration to " + Root() + "config.json: ", 0) == 0) return true;
    return false;
  }));

  // The next save that works writes the rules the engine kept, not the refused ones.
  std::filesystem::remove(Root() + "config.json.tmp");
  // Adding a connection saves the whole configuration, rules included, so it shows which rules the
  // engine really holds.
  engine->AddConnection(ParsePersistentJSON(R"({"Type":"Probe","ID":"new"})")->AsObject());
  TConverterRuleFolder saved;
  saved.LoadFromConfig(ReadConfig()->FindObjectOrEmpty("ConverterRules"));
  EXPECT_EQ(saved, kept);
}

// Views that did not make a change (the window, when a web page made it) follow it through
// these: every kind once, after it took effect, in the order made; also on the bus.
TEST_F(EngineTest, ObserversHearOfEveryChangeOnceItTookEffect) {
  TEngine* engine = Create();
  engine->Initialize();
  // Needs no lock: observers are called within the engine call that makes the change, so the list
  // is complete when that call returns. The bus delivers busHeard separately, hence the mutex and
  // the waiting.
  std::vector<std::string> heard;
  std::vector<std::string> busHeard;
  std::mutex busLock;
  TSimpleMQThreadReceiver bus(engine->GetMessageBus());
  bus.SubscribeData<TEngineChange>([&](TSimpleMQReceiver&, const TEngineChange& iChange) {
    std::lock_guard lock(busLock);
    busHeard.push_back(std::to_string(iChange.Kind) + " " + iChange.ConnectionID);
  });
  // The observer calls back into the engine while it is being told. A change notice sent while
  // holding a lock that these getters need could therefore block here.
  int id = engine->AddChangeObserver([&](const TEngineChange& iChange) {
    // An entry is the number of the kind, the connection ID and what the engine shows at that
    // moment, as in "3 p1 running". Changes of rules and settings have no connection, which leaves
    // "5 " and "6 " with a blank at the end.
    std::string entry = std::to_string(iChange.Kind) + " " + iChange.ConnectionID;
    // Told afterwards: the engine already shows what changed.
    TConnectionInfo info;
    if (iChange.Kind == eckConnectionAdded || iChange.Kind == eckConnectionChanged)
      entry += engine->TryGetConnectionInfo(iChange.ConnectionID, info) ? " " + info.Description : " missing";
    if (iChange.Kind == eckConnectionRemoved)
      entry += engine->TryGetConnectionInfo(iChange.ConnectionID, info) ? " still there" : "";
    if (iChange.Kind == eckConnectionStarted || iChange.Kind == eckConnectionStopped)
      entry += engine->GetConnectionState(iChange.ConnectionID).State == csRunning ? " running" : " stopped";
    heard.push_back(entry);
  });
  // One that fails must neither undo the change nor keep the others from hearing of it.
  int failing = engine->AddChangeObserver([](const TEngineChange&) { throw Exception("view gone 12.5"); });

  engine->AddConnection(ParsePersistentJSON(R"({"Type":"Probe","ID":"p1","Description":"Desk 12.5"})")->AsObject());
  // p1 is not running yet, so this is reported as a plain change, with no stop or start around it.
  engine->SetConnectionConfig(
      "p1", ParsePersistentJSON(R"({"Type":"Probe","ID":"p1","Description":"Desk -6.5"})")->AsObject());
  engine->StartConnection("p1");
  // The revision goes up by one for an accepted set of rules. It is compared again after the
  // refused save, which must not move it.
  const uint64_t revision = engine->GetRulesRevision();
  TConverterRuleFolder rules;
  rules.Rules.resize(1);
  rules.Rules[0].Init("p1/level");
  engine->SetConverterRules(rules);
  EXPECT_EQ(engine->GetRulesRevision(), revision + 1);
  TQuintorSettings settings = engine->GetSettings();
  settings.LogRetentionDays = 12;
  engine->SetSettings(settings);
  engine->RemoveConnection("p1");  // running: stopped first

  // A refused save changes nothing and tells nothing.
  std::filesystem::create_directory(Root() + "config.json.tmp");
  EXPECT_THROW(engine->SetConverterRules(TConverterRuleFolder()), Exception);
  std::filesystem::remove(Root() + "config.json.tmp");
  EXPECT_EQ(engine->GetRulesRevision(), revision + 1);

  // Seven entries from six calls: RemoveConnection on a running connection gives two, the stop
  // ahead of the removal. The refused rules add none.
  const std::vector<std::string> expected = {
      "0 p1 Desk 12.5", "2 p1 Desk -6.5", "3 p1 running", "5 ", "6 ", "4 p1 stopped", "1 p1"};
  EXPECT_EQ(heard, expected);
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard lock(busLock);
    return busHeard.size() == expected.size();
  }));
  EXPECT_EQ(busHeard, (std::vector<std::string>{"0 p1", "2 p1", "3 p1", "5 ", "6 ", "4 p1", "1 p1"}));
  // One error line for each of the seven changes, so an observer that throws is still called the
  // next time.
  ASSERT_TRUE(test::WaitFor([&] {
    int count = 0;
    for (const auto& text : fRecorder->LogTexts())
      count += text == "Error: A view could not follow a configuration change: view gone 12.5";
    return count == 7;
  }));

  engine->RemoveChangeObserver(id);
  engine->RemoveChangeObserver(failing);
  engine->AddConnection(ParsePersistentJSON(R"({"Type":"Probe","ID":"p2"})")->AsObject());
  // No waiting is needed: an observer still registered would have been called before AddConnection
  // returned.
  EXPECT_EQ(heard.size(), expected.size());
}

TEST_F(EngineTest, UnreadableConfigurationIsKeptBeforeTheFirstSave) {
  WriteConfig("config.json", "{\"Connections\": [ broken");
  TEngine* engine = Create();
  // Fixed at 2025-12-09 12:00, which makes the name of the kept file below predictable.
  engine->SetClock([] { return 46000.5; });
  engine->Initialize();
  // Logged while the engine is created, so only the log file has it (with its slashes escaped).
  ASSERT_TRUE(test::WaitFor([&] {
    for (const auto& file : std::filesystem::directory_iterator(Root() + "Log")) {
      std::string text = test::ReadFileBytes(file.path().string());
      // The message is looked up in two pieces that contain no slash, because the folder path
      // between them is escaped in the log file.
      if (text.find("Error loading configuration from ") != std::string::npos &&
          text.find("config.json: Not a valid JSON value") != std::string::npos)
        return true;
    }
    return false;
  }));
  // The first save would overwrite the broken file, so the engine has to put the copy aside before
  // it writes.
  engine->AddConnection(ParsePersistentJSON(R"({"Type":"Probe","ID":"fresh"})")->AsObject());
  std::string kept = Root() + "backup/config.20251209120000.unreadable.json";
  EXPECT_EQ(test::ReadFileBytes(kept), "{\"Connections\": [ broken");
  ASSERT_TRUE(fRecorder->WaitForLog("The unreadable configuration " + Root() + "config.json was kept as " + kept));
  EXPECT_EQ(ReadConfig()->FindArrayOrEmpty("Connections")->GetCount(), 1);
}

}  // namespace
}  // namespace quintor

namespace quintor {
namespace {

// Returns the whole line of a series without its line break, or an empty string if there is none.
// The line break before and the blank after the name keep a longer name from matching. With "x\ns
// 2\n" and the series "s", at is 1 and the next break is at 5, so 5 - 1 - 1 = 3 characters, "s 2",
// are cut out.
std::string MetricLine(const std::string& iText, const std::string& iSeries) {
  auto at = iText.find("\n" + iSeries + " ");
  if (at == std::string::npos) return {};
  return iText.substr(at + 1, iText.find('\n', at + 1) - at - 1);
}

TEST_F(EngineTest, StatusFollowsEveryConnectionThroughItsLife) {
  WriteConfig("config.json", R"({"Connections":[{"Type":"Probe","ID":"a","Description":"Desk"},
      {"Type":"Probe","ID":"b","Enabled":false},{"Type":"Probe","ID":"f","Description":"fail"}]})");
  TEngine* engine = Create();
  TGatewayStatus& status = engine->GetStatus();
  engine->Initialize();
  // Flattens the status into one string, so that a single comparison covers order, number and all
  // fields of the connections.
  auto text = [&] {
    std::string result;
    for (const auto& c : status.GetConnections())
      result += c.ID + ":" + c.Type + ":" + c.Description + ":" + (c.Enabled ? "on" : "off") + ":" +
                TEnum<TConnectionState>::ToKey(c.State) + ":" + TEnum<TConnectionSubState>::ToKey(c.SubState) + " ";
    return result;
  };
  EXPECT_EQ(text(),
            "a:Probe:Desk:on:Stopped:NotConnected b:Probe::off:Stopped:NotConnected "
            "f:Probe:fail:on:Stopped:NotConnected ");
  EXPECT_FALSE(status.IsRunning());
  engine->StartEnabledConnections();
  EXPECT_TRUE(status.IsRunning());
  EXPECT_EQ(text(),
            "a:Probe:Desk:on:Running:Connected b:Probe::off:Stopped:NotConnected "
            "f:Probe:fail:on:Error:NotConnected ");
  auto* probe = dynamic_cast<TBaseParameterConnection*>(engine->GetActiveConnection("a"));
  ASSERT_NE(probe, nullptr);
  // Set directly on the running connection: the sub state changes alone while the state stays
  // Running, and the status shows it at once.
  probe->SetSubState(cssNotConnected);
  EXPECT_EQ(text().rfind("a:Probe:Desk:on:Running:NotConnected ", 0), 0u) << text();
  probe->SetParameterState("level", TParameterValue(12.5), false);
  probe->SetParameterState("level", TParameterValue(-6.5), false);
  std::string metrics = status.MetricsText();
  EXPECT_EQ(MetricLine(metrics, "quintor_parameter_changes_total{connection=\"a\"}"),
            "quintor_parameter_changes_total{connection=\"a\"} 2");
  EXPECT_EQ(MetricLine(metrics, "quintor_connections{state=\"error\"}"), "quintor_connections{state=\"error\"} 1");
  // Only the presence of the series is checked, since the depth depends on how far the receiver
  // has got.
  EXPECT_NE(metrics.find("quintor_bus_queue_depth{receiver=\"a\"} "), std::string::npos);
  EXPECT_NE(metrics.find("quintor_bus_queue_depth{receiver=\"engine/converter\"} "), std::string::npos);
  EXPECT_NE(metrics.find("# TYPE quintor_bus_coalesced_total counter\n"), std::string::npos);
  EXPECT_EQ(MetricLine(metrics, "quintor_bus_coalesced_total{receiver=\"a\"}"),
            "quintor_bus_coalesced_total{receiver=\"a\"} 0");
  EXPECT_EQ(MetricLine(metrics, "quintor_bus_log_lines_dropped_total{receiver=\"engine/log\"}"),
            "quintor_bus_log_lines_dropped_total{receiver=\"engine/log\"} 0");

  engine->StopConnection("a");
  engine->StartConnection("b");
  engine->RemoveConnection("f");
  auto added = ParsePersistentJSON(R"({"Type":"Probe","ID":"c","Description":"new"})")->AsObject();
  engine->AddConnection(added);
  // Stopping a connection also switches it off, and starting one switches it on. "c" has no
  // "Enabled" key and is off, unlike an entry without the key that is loaded from a file.
  EXPECT_EQ(text(),
            "a:Probe:Desk:off:Stopped:NotConnected b:Probe::on:Running:Connected "
            "c:Probe:new:off:Stopped:NotConnected ");
  metrics = status.MetricsText();
  // The stopped connection's gauges went with it; its counters stay for the whole run.
  EXPECT_EQ(metrics.find("quintor_bus_queue_depth{receiver=\"a\"}"), std::string::npos);
  EXPECT_NE(metrics.find("quintor_parameter_changes_total{connection=\"a\"} 2\n"), std::string::npos);
  engine->Finalize();
  EXPECT_FALSE(status.IsRunning());
}

TEST_F(EngineTest, CountingCanBeSwitchedOff) {
  for (bool counting : {true, false}) {
    SCOPED_TRACE(counting);
    WriteConfig("config.json", std::string(R"({"Settings":{"Metrics":)") + (counting ? "true" : "false") +
                                   R"(},"Connections":[{"Type":"Probe","ID":"a"}]})");
    TEngine* engine = Create();
    engine->Initialize();
    engine->StartEnabledConnections();
    auto* probe = dynamic_cast<TBaseParameterConnection*>(engine->GetActiveConnection("a"));
    ASSERT_NE(probe, nullptr);
    probe->SetParameterState("level", TParameterValue(0.1), false);
    // One comparison serves both rounds: the line has to be there when counting is on and must be
    // missing when it is off.
    EXPECT_EQ(engine->GetStatus().MetricsText().find("quintor_parameter_changes_total{connection=\"a\"} 1\n") !=
                  std::string::npos,
              counting);
    engine->Finalize();
    // The recorder has to leave the bus before the engine goes, and both must be gone before the
    // next round calls Create.
    fRecorder.reset();
    fEngine.reset();
  }
}

TEST_F(EngineTest, OldLogFilesGoAtStartAndAfterMidnight) {
  WriteConfig("config.json", R"({"Settings":{"LogRetentionDays":2}})");
  std::filesystem::create_directories(Root() + "Log");
  for (const char* name : {"2024-02-28.log", "2024-02-29.log", "2024-03-01.log", "other.txt"})
    test::WriteFileBytes(Root() + "Log/" + name, "x\r\n");
  // Not deletable: a folder with something in it.
  std::filesystem::create_directories(Root() + "Log/2023-12-31.log");
  test::WriteFileBytes(Root() + "Log/2023-12-31.log/keep", "x");
  TDateTime day = 0;
  ASSERT_TRUE(TryEncodeDateTime({2024, 3, 1, 23, 59, 59, 0}, day));
  // Atomic because the engine reads the clock from its own threads while the test moves it.
  std::atomic<double> clock{day};
  TEngine* engine = Create();
  engine->SetClock([&] { return clock.load(); });
  engine->Initialize();
  // Two days are kept counting today: on 2024-03-01 these are March 1 and February 29, as 2024 is
  // a leap year. February 28 is the first day to go, and it is gone when Initialize returns.
  EXPECT_FALSE(std::filesystem::exists(Root() + "Log/2024-02-28.log"));
  EXPECT_TRUE(std::filesystem::exists(Root() + "Log/2024-02-29.log"));
  EXPECT_TRUE(std::filesystem::exists(Root() + "Log/other.txt"));
  EXPECT_TRUE(test::WaitFor([&] {
    for (const auto& line : fRecorder->LogTexts())
      if (line.rfind("Error: Cannot delete the old log file " + Root() + "Log/2023-12-31.log: ", 0) == 0) return true;
    return false;
  })) << ::testing::PrintToString(fRecorder->LogTexts());
  engine->StartEnabledConnections();
  EXPECT_TRUE(std::filesystem::exists(Root() + "Log/2024-02-29.log"));
  // 86400 seconds make a day, so two of them lead from 23:59:59 past midnight. The days kept are
  // now March 2 and March 1, and February 29 falls out.
  clock = day + 2.0 / 86400;  // 00:00:01 of the next day
  EXPECT_TRUE(test::WaitFor([&] { return !std::filesystem::exists(Root() + "Log/2024-02-29.log"); }));
  EXPECT_TRUE(std::filesystem::exists(Root() + "Log/2024-03-01.log"));
  engine->Finalize();
}

TEST_F(EngineTest, WatchdogPingsComeThroughTheBusFromTheConverterThread) {
  TEngine* engine = Create();
  std::atomic<int> pings{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The first ping holds the converter thread, as a rule that never ends would.
  engine->SetWatchdog(std::chrono::milliseconds(20), [&] {
    // Only the first ping blocks; later ones just count.
    if (++pings == 1) released.wait();
  });
  engine->Initialize();
  // Initialize alone does not ping; the pings begin once the connections have been started.
  EXPECT_EQ(pings.load(), 0);
  engine->StartEnabledConnections();
  auto converterQueue = [&] {
    // The value is what follows the last blank of the line. A missing series gives -1, which can
    // never pass for a filled queue.
    std::string line =
        MetricLine(engine->GetStatus().MetricsText(), "quintor_bus_queue_depth{receiver=\"engine/converter\"}");
    return line.empty() ? -1.0 : std::stod(line.substr(line.rfind(' ') + 1));
  };
  // While the converter is held, the timer's heartbeats wait in its queue and nobody pings.
  EXPECT_TRUE(test::WaitFor([&] { return converterQueue() >= 3; }));
  // Three or more messages are waiting by now, so the timer kept running. The count still stands
  // at one because a ping is made by the converter thread, not by the timer.
  EXPECT_EQ(pings.load(), 1);
  // Has to come before Finalize, as the converter thread is still waiting inside the first ping.
  release.set_value();
  EXPECT_TRUE(test::WaitFor([&] { return pings.load() >= 5; }));
  engine->Finalize();
}

// The engine goes while the converter works off changes whose rule reads the cache (a
// condition): the converter stops before the cache is freed. A full cache takes a while to
// free, long enough for a converter still running to read it.
TEST_F(EngineTest, TeardownStopsTheConverterBeforeTheCacheGoes) {
  TEngine* engine = Create();
  std::atomic<int> pings{0};
  std::promise<void> holding, release;
  std::shared_future<void> released = release.get_future().share();
  // The first ping holds the converter while its backlog is queued.
  engine->SetWatchdog(std::chrono::milliseconds(20), [&] {
    // A promise can be fulfilled once only; a second set_value would throw, so later pings leave
    // early.
    if (++pings != 1) return;
    holding.set_value();
    released.wait();
  });
  engine->Initialize();
  TConverterRuleFolder rules;
  rules.LoadFromConfig(ParsePersistentJSON(R"({"Rules":[{"Source":"a/x","Condition":{"Parameter":"cond/onair",
      "Filter":{"Type":"Filter","Values":["true"]}},"Destinations":[{"Parameter":"out/y"}]}]})")
                           ->AsObject());
  engine->SetConverterRules(rules);
  engine->StartEnabledConnections();
  // Puts a state change straight on the bus, so the test needs no connections named "many", "cond"
  // or "a".
  auto publish = [&](const std::string& iConnection, const std::string& iParameter, const TParameterValue& iValue) {
    TParameterState state;
    state.CurrentValue = iValue;
    state.ValueKnown = true;
    engine->GetMessageBus().PublishData(NullGUID, TParameterStateChangeMessage(iConnection, iParameter, state));
  };
  constexpr int kParameters = 50000;
  for (int i = 0; i < kParameters; ++i) publish("many", "p/" + std::to_string(i), TParameterValue(i * 0.5 - 6.5));
  // Published after the bulk. It gives the rule's condition a value to read, and its arrival in
  // the cache is the sign to go on.
  publish("cond", "onair", TParameterValue(true));
  ASSERT_TRUE(test::WaitFor([&] {
    TParameterState state;
    return engine->GetParameterCache().TryGetParameterState("cond", "onair", state);
  }));
  // The converter must be held before the backlog is published, or it would work the changes off
  // as they come.
  holding.get_future().wait();
  for (int i = 0; i < 20000; ++i) publish("a", "x", TParameterValue(i * 0.1));
  // After this the bus has handed out the changes, and those for the converter wait in its queue.
  ASSERT_TRUE(engine->GetMessageBus().WaitUntilDispatched(std::chrono::seconds(10)));
  fRecorder.reset();
  // The converter starts on its backlog at the very moment the engine is destroyed. No check
  // follows: the test passes if the destruction ends without a crash.
  release.set_value();
  fEngine.reset();
}

// A rule's condition follows the changes in the order they were published, even while the cache
// has not stored the latest one yet: "mic open while on air" must not miss the on-air change
// that came just before the mic, nor fire on an on-air state that was already switched off.
struct THoldCache {};

TEST_F(EngineTest, ConditionsSeeTheChangesPublishedBeforeTheSourceEvenWhenTheCacheLags) {
  struct Case {
    const char* Name;
    bool OnAirBefore;  // stored in the cache
    bool OnAirNow;     // published just before the mic, while the cache is held
    bool Fires;
  };
  // In both cases the cache holds the opposite of the latest on-air state, so a condition judged
  // from the cache alone would give the wrong answer twice.
  for (const auto& c :
       {Case{"switched on just before", false, true, true}, Case{"switched off just before", true, false, false}}) {
    SCOPED_TRACE(c.Name);
    TEngine* engine = Create();
    engine->Initialize();
    TConverterRuleFolder rules;
    rules.LoadFromConfig(ParsePersistentJSON(R"({"Rules":[
        {"Source":"studio/mic","Condition":{"Parameter":"studio/onair","Filter":{"Type":"Filter","Values":["true"]}},
         "Destinations":[{"Parameter":"desk/red"}]},
        {"Source":"studio/marker","Destinations":[{"Parameter":"desk/marker"}]}]})")
                             ->AsObject());
    engine->SetConverterRules(rules);
    // Each published state gets a higher number than the one before, starting at 101 in each
    // round, so its age can be told from it.
    int64_t sequence = 100;
    auto publish = [&](const std::string& iParameter, const TParameterValue& iValue) {
      TParameterState state;
      state.CurrentValue = iValue;
      state.ValueKnown = true;
      state.UpdateSeq = ++sequence;
      engine->GetMessageBus().PublishData(NullGUID, TParameterStateChangeMessage("studio", iParameter, state));
    };
    publish("onair", TParameterValue(c.OnAirBefore));
    // The older value must be stored before the cache is held; otherwise the cache would not lag
    // behind with a known state.
    ASSERT_TRUE(test::WaitFor([&] {
      TParameterState state;
      return engine->GetParameterCache().TryGetParameterState("studio", "onair", state) &&
             state.CurrentValue.ToString() == (c.OnAirBefore ? "true" : "false");
    }));

    std::promise<void> holding, release;
    std::shared_future<void> released = release.get_future().share();
    // The handler blocks inside the cache's own receiver, so the changes published afterwards stay
    // unstored until release is fulfilled.
    engine->GetParameterCache().GetReceiver().SubscribeData<THoldCache>([&](TSimpleMQReceiver&, const THoldCache&) {
      holding.set_value();
      released.wait();
    });
    engine->GetMessageBus().PublishData(NullGUID, THoldCache{});
    // Going on earlier would let the cache store the new on-air state before it is held, and the
    // test would prove nothing.
    holding.get_future().wait();
    publish("onair", TParameterValue(c.OnAirNow));
    publish("mic", TParameterValue(true));
    publish("marker", TParameterValue(12.5));
    // The converter takes changes in order: once the marker's rule has fired, the mic's was judged.
    EXPECT_TRUE(fRecorder->WaitForLog("Converter: studio/marker (12.5) -> desk/marker (12.5)"));
    // Can be checked without waiting, in the negative case too, because the marker's line comes
    // after any line for the mic.
    EXPECT_EQ(fRecorder->HasLog("Converter: studio/mic (true) -> desk/red (true)"), c.Fires);
    // The cache's receiver is still blocked in the handler and has to be let go before the engine
    // is taken down.
    release.set_value();
    fRecorder.reset();
    fEngine.reset();
  }
}

}  // namespace
}  // namespace quintor
