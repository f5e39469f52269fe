// Engine and converter figures: loading and saving a large configuration, and the rule
// evaluation of one hot source through the source index against a walk of every rule (both
// measured in the same run), plus the cost of one Lua script run.

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "Classes/Engine.h"
#include "Classes/EngineLua.h"

using namespace quintor;
using TClock = std::chrono::steady_clock;

namespace {

// Two independent measurements run one after the other, each with its own engine in its own
// folder. The first writes a generated configuration to disk, times an engine that loads it and
// then times repeated saves. The second leaves the engine without that configuration and passes a
// rule set built in memory straight to the evaluation, so that the same message and rules can be
// timed with and without the index. Each root path must end in a slash, because file names are
// appended to it directly.
double Seconds(TClock::duration iDuration) { return std::chrono::duration<double>(iDuration).count(); }

void Metric(const char* iName, double iValue, const char* iUnit, int iDecimals = 0) {
  fmt::print("metric {} {:.{}f} {}\n", iName, iValue, iDecimals, iUnit);
}

// 500 MQTT connections (each with a few static parameters) and 10,000 rules in nested folders.
IPersistentObject LargeConfiguration() {
  // The rules come to 20 folders of 10 subfolders with 50 rules each, which makes 10,000.
  auto root = NewPersistentObject();
  auto connections = root->CreateArray("Connections");
  for (int c = 0; c < 500; ++c) {
    auto connection = connections->AddObject();
    connection->SetString("Type", "MQTT").SetString("ID", fmt::format("conn{}", c)).SetBoolean("Enabled", false);
    connection->SetString("Description", fmt::format("Studio device {}", c)).SetString("Host", "127.0.0.1");
    auto topics = connection->CreateArray("SubscribedTopics");
    for (int t = 0; t < 5; ++t) topics->AddString(fmt::format("studio/{}/value{}", c, t));
  }
  auto rules = root->CreateObject("ConverterRules");
  auto folders = rules->CreateArray("Folders");
  int rule = 0;
  for (int f = 0; f < 20; ++f) {
    auto folder = folders->AddObject();
    folder->SetString("Name", fmt::format("Folder {}", f));
    auto subFolders = folder->CreateArray("Folders");
    for (int s = 0; s < 10; ++s) {
      auto sub = subFolders->AddObject();
      sub->SetString("Name", fmt::format("Sub {}", s));
      auto list = sub->CreateArray("Rules");
      for (int r = 0; r < 50; ++r, ++rule) {
        auto item = list->AddObject();
        item->SetString("Description", fmt::format("Rule {}", rule));
        // Rule 1234 listens to conn234/studio/234/value4. As 5 divides 500, the sources repeat
        // every 500 rules, so 500 sources have 20 rules each. The destination below contains the
        // rule number and is different for each rule.
        item->SetString("Source", fmt::format("conn{}/studio/{}/value{}", rule % 500, rule % 500, rule % 5));
        auto destination = item->CreateArray("Destinations")->AddObject();
        destination->SetString("Parameter", fmt::format("conn{}/studio/{}/out", (rule + 1) % 500, rule));
        auto conversion = item->CreateArray("Conversions")->AddObject();
        conversion->SetString("Type", "Scale").SetNumber("Factor", 2).SetNumber("Offset", 1);
      }
    }
  }
  return root;
}

void ConfigurationFigures(const std::string& iRoot) {
  // This also creates the root folder itself, which the save below needs.
  std::filesystem::create_directories(iRoot + "Log");
  LargeConfiguration()->Save(iRoot + "config.json");
  // The clock starts after the file is written, so the figure covers constructing and initializing
  // the engine but not generating the configuration.
  auto start = TClock::now();
  auto engine = std::make_unique<TEngine>(iRoot);
  engine->Initialize();
  double load = Seconds(TClock::now() - start);
  fmt::print("{} connections, {} rules\n", engine->GetConnections().size(), engine->GetConverterRules().GetRuleCount());
  Metric("engine_load_initialize", load * 1000, "ms", 1);

  const int saves = 5;
  start = TClock::now();
  // Setting the unchanged settings again repeats the save without altering the configuration, and
  // the time is averaged over the five passes.
  for (int i = 0; i < saves; ++i) engine->SetSettings(engine->GetSettings());
  Metric("engine_save_config", Seconds(TClock::now() - start) / saves * 1000, "ms", 1);
  Metric("engine_config_bytes", static_cast<double>(std::filesystem::file_size(iRoot + "config.json")), "bytes");
}

// 10,000 enabled rules on distinct sources plus 3 on one hot source, logging off.
void EvaluationFigures(const std::string& iRoot) {
  std::filesystem::create_directories(iRoot + "Log");
  auto engine = std::make_unique<TEngine>(iRoot);
  engine->Initialize();
  engine->SetConverterLogging(false);
  auto root = NewPersistentObject();
  auto rules = root->CreateArray("Rules");
  auto addRule = [&](const std::string& iSource, const std::string& iDestination) {
    auto item = rules->AddObject();
    item->SetString("Source", iSource);
    item->CreateArray("Destinations")->AddObject()->SetString("Parameter", iDestination);
  };
  // The number i makes each source distinct, from dev0/p0 to dev99/p9999, and none of them matches
  // the hot source. A change of hot/logic/1 therefore concerns just the three rules added next.
  for (int i = 0; i < 10000; ++i) addRule(fmt::format("dev{}/p{}", i % 100, i), "sink/x");
  for (int i = 0; i < 3; ++i) addRule("hot/logic/1", fmt::format("sink/out{}", i));
  TConverterRuleFolder folder;
  folder.LoadFromConfig(root);
  TConverterRuleSet set(folder);

  TParameterState state;
  state.CurrentValue = TParameterValue(true);
  state.ValueKnown = true;
  // Connection and parameter are passed separately here, while the rules name them joined as
  // hot/logic/1.
  TParameterStateChangeMessage message("hot", "logic/1", state);
  // Both measurements share the message, the set and the engine, so the flag is the only
  // difference between them.
  auto rate = [&](bool iUseIndex, int iCount) {
    auto begin = TClock::now();
    for (int i = 0; i < iCount; ++i) engine->EvaluateRules(message, set, iUseIndex);
    return iCount / Seconds(TClock::now() - begin);
  };
  rate(true, 10000);  // warm-up
  // The walk has 10,003 rules to pass for each change and gets far fewer rounds to keep the run
  // short. The rates are per second, so they still compare.
  double indexed = rate(true, 300000);
  double walked = rate(false, 2000);
  Metric("rules_indexed", indexed, "changes/s");
  Metric("rules_plain_walk", walked, "changes/s");
  Metric("rules_index_vs_walk", indexed / walked, "ratio", 1);

  const int runs = 2000;
  auto begin = TClock::now();
  for (int i = 0; i < runs; ++i) {
    // A new Lua object for each pass puts its setup and teardown into the figure, not just the
    // one-line script.
    TEngineLua lua({}, "hot", "logic/1", state);
    lua.DoString("local x = value");
  }
  Metric("lua_script_run", Seconds(TClock::now() - begin) / runs * 1e6, "us", 1);
  // Let the bus drain the set requests before the engine goes.
  engine.reset();
}

}  // namespace

int main() {
  // The process ID keeps runs at the same time apart, and the two parts use separate subfolders so
  // that neither engine finds the other's files.
  auto base = std::filesystem::temp_directory_path() / fmt::format("quintor-bench-engine-{}", ::getpid());
  ConfigurationFigures((base / "config").string() + "/");
  EvaluationFigures((base / "rules").string() + "/");
  std::filesystem::remove_all(base);
  return 0;
}
