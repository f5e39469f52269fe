#include <gtest/gtest.h>

#include <filesystem>

#include "BusRecorder.h"
#include "Classes/BaseParameterConnection.h"
#include "Classes/Engine.h"
#include "TestSupport.h"

namespace quintor {
namespace {

// A connection that reports what it is told to and records the set requests it carries out.
class TSinkConfigData : public TConnectionConfigDataClass<TSinkConfigData, TBaseParameterConnectionConfigData> {
 public:
  static const TConnectionClassAttributes& Attributes() {
    static const TConnectionClassAttributes s{.Parent = &TBaseParameterConnectionConfigData::Attributes(),
                                              .ID = "Sink"};
    return s;
  }
};

class TSinkConnection : public TBaseParameterConnection {
 public:
  using TBaseParameterConnection::TBaseParameterConnection;
  std::mutex fLock;
  std::vector<TSetParameterInfo> fSets;

  std::vector<TSetParameterInfo> Sets() {
    std::lock_guard<std::mutex> lock(fLock);
    return fSets;
  }

 protected:
  void DoSetParameter(TSetParameterInfo& ioInfo) override {
    std::lock_guard<std::mutex> lock(fLock);
    fSets.push_back(ioInfo);
    ioInfo.Handled = true;
  }
};

const bool gRegistered =
    TConnectionTypeRegistry::RegisterConnectionType(TConnectionTypeInfo::Create<TSinkConnection, TSinkConfigData>());

class RuleEvaluationTest : public ::testing::Test {
 protected:
  RuleEvaluationTest() {
    std::filesystem::create_directories(fDir.File("Log"));
    fEngine = std::make_unique<TEngine>(fDir.Path().string() + "/");
    fRecorder = std::make_unique<test::TBusRecorder>(fEngine->GetMessageBus());
    fEngine->Initialize();
  }

  void SetRules(const std::string& iJson) {
    TConverterRuleFolder root;
    root.LoadFromConfig(ParsePersistentJSON(iJson)->AsObject());
    fEngine->SetConverterRules(root);
  }

  // Publishes a change as a connection would and waits until the converter has seen it.
  void Change(const std::string& iConnection, const std::string& iParameter, const TParameterValue& iValue) {
    TParameterState state;
    state.CurrentValue = iValue;
    state.ValueKnown = true;
    fEngine->GetMessageBus().PublishData(NullGUID, TParameterStateChangeMessage(iConnection, iParameter, state));
  }

  // Everything the converter sent, once a marker change has gone through after it.
  std::vector<std::string> SentAfterSettling() {
    Change("marker", "done", TParameterValue(1));
    ++fMarkers;
    EXPECT_TRUE(test::WaitFor([&] {
      int seen = 0;
      for (const auto& set : fRecorder->SetRequests())
        if (set.Connection == "marker-seen") ++seen;
      return seen == fMarkers;
    }));
    std::vector<std::string> sent;
    for (const auto& set : fRecorder->SetRequests())
      if (set.Connection != "marker-seen")
        sent.push_back(set.Connection + "/" + set.Parameter + "=" + set.Value.ToString());
    return sent;
  }
  // Every rule set used here holds a rule "marker/done" -> "marker-seen/x".
  static std::string WithMarker(const std::string& iRules) {
    return R"({"Rules":[)" + iRules + R"(,{"Source":"marker/done","Destinations":[{"Parameter":"marker-seen/x"}]}]})";
  }

  test::TTempDir fDir;
  int fMarkers = 0;
  std::unique_ptr<TEngine> fEngine;
  std::unique_ptr<test::TBusRecorder> fRecorder;
};

TEST_F(RuleEvaluationTest, RulesFireInWalkOrderAndRejectionsSkipOnlyTheirRule) {
  TConverterRuleFolder root;
  root.LoadFromConfig(ParsePersistentJSON(R"({
    "Rules":[
      {"Source":"dhd/logic/1","Destinations":[{"Parameter":"out/root"}]},
      {"Source":"dhd/logic/1","Description":"only on","Conversions":[{"Type":"Filter","Values":["1"]}],
       "Destinations":[{"Parameter":"out/on"}]},
      {"Source":"dhd/logic/1","Description":"only off","Conversions":[{"Type":"Filter","Values":["0"]}],
       "Destinations":[{"Parameter":"out/off"}]},
      {"Source":"dhd/logic/1","Enabled":false,"Destinations":[{"Parameter":"out/disabled"}]},
      {"Source":"DHD/logic/1","Destinations":[{"Parameter":"out/case"}]},
      {"Source":"dhd/logic/1","Destinations":[
          {"Parameter":"out/filtered","Conversions":[{"Type":"Filter","Values":["7"]}]},
          {"Parameter":"noslash"},
          {"Parameter":"out/"},
          {"Parameter":"out/scaled","Conversions":[{"Type":"Scale","Factor":0.5,"Offset":10}]}]},
      {"Source":"marker/done","Destinations":[{"Parameter":"marker-seen/x"}]}],
    "Folders":[{"Name":"sub","Rules":[{"Source":"dhd/logic/1","Destinations":[{"Parameter":"out/sub"}]}]}]
  })")
                          ->AsObject());
  fEngine->SetConverterRules(root);

  Change("dhd", "logic/1", TParameterValue(int64_t{1}));
  Change("dhd", "logic/1", TParameterValue(int64_t{0}));
  EXPECT_EQ(SentAfterSettling(),
            (std::vector<std::string>{"out/sub=1", "out/root=1", "out/on=1", "out/=1", "out/scaled=10.5", "out/sub=0",
                                      "out/root=0", "out/off=0", "out/=0", "out/scaled=10"}));
  auto sets = fRecorder->SetRequests();
  EXPECT_EQ(sets[2].SourceConnection, "dhd");
  EXPECT_EQ(sets[2].SourceParameter, "logic/1");
  EXPECT_EQ(sets[2].Description, "only on");
  EXPECT_TRUE(fRecorder->WaitForLog("Converter: dhd/logic/1 (1) -> out/scaled (10.5)"));
}

TEST_F(RuleEvaluationTest, ConditionNeedsAKnownPassingValue) {
  SetRules(WithMarker(R"({"Source":"a/x","Condition":{"Parameter":"cond/onair",
      "Filter":{"Type":"Filter","Values":["true"]}},"Destinations":[{"Parameter":"out/y"}]})"));
  Change("a", "x", TParameterValue(1));  // condition unknown
  Change("cond", "onair", TParameterValue(false));
  ASSERT_TRUE(test::WaitFor([&] {
    TParameterState state;
    return fEngine->GetParameterCache().TryGetParameterState("cond", "onair", state);
  }));
  Change("a", "x", TParameterValue(2));  // condition false
  EXPECT_EQ(SentAfterSettling(), std::vector<std::string>{});
  Change("cond", "onair", TParameterValue(true));
  ASSERT_TRUE(test::WaitFor([&] {
    TParameterState state;
    return fEngine->GetParameterCache().TryGetParameterState("cond", "onair", state) && state.CurrentValue.ToBoolean();
  }));
  Change("a", "x", TParameterValue(3));
  EXPECT_EQ(SentAfterSettling(), (std::vector<std::string>{"out/y=3"}));
}

TEST_F(RuleEvaluationTest, AFaultyRuleIsReportedOnceAndOthersStillFire) {
  SetRules(WithMarker(R"({"Source":"a/x","Description":"broken","Conversions":[
      {"Type":"Filter","RegularExpression":true,"Values":["(unclosed"]}],"Destinations":[{"Parameter":"out/bad"}]},
      {"Source":"a/x","Destinations":[{"Parameter":"out/good"}]})"));
  Change("a", "x", TParameterValue("v"));
  Change("a", "x", TParameterValue("w"));
  EXPECT_EQ(SentAfterSettling(), (std::vector<std::string>{"out/good=v", "out/good=w"}));
  size_t reported = 0;
  for (const auto& text : fRecorder->LogTexts())
    if (text.rfind("Error: Converter: error in rule broken: ", 0) == 0) ++reported;
  EXPECT_EQ(reported, 1u);
}

TEST_F(RuleEvaluationTest, ScriptsSetParametersAndReportErrors) {
  SetRules(WithMarker(R"js(
      {"Source":"a/x","LUAScript":"setparameter('desk/logic/5', true) setparameter('desk', 'logic/6', 1)\n setparameter(7, 'p', 'text') setparameter('noslash', 1) setparameter('desk/x') setparameter(nil, 'p', 1) setparameter('desk/t', {}) g = (g or 0) + 1 setparameter('desk/g', g) print('a', 1, nil, valuestr, param)"},
      {"Source":"a/syntax","LUAScript":"this is not lua"},
      {"Source":"a/runtime","LUAScript":"error('boom')"},
      {"Source":"a/trigger","LUAScript":"setparameter('desk/nil', tostring(value == nil)) setparameter('desk/str', valuestr)"})js"));
  Change("a", "x", TParameterValue(1.5));
  Change("a", "x", TParameterValue(2.5));
  Change("a", "trigger", TParameterValue::NewTrigger());
  Change("a", "syntax", TParameterValue(1));
  Change("a", "runtime", TParameterValue(1));
  EXPECT_EQ(SentAfterSettling(), (std::vector<std::string>{
                                     "desk/logic/5=true", "desk/logic/6=1", "7/p=text", "desk/g=1", "desk/logic/5=true",
                                     "desk/logic/6=1", "7/p=text", "desk/g=1", "desk/nil=true", "desk/str=(Trigger)"}));
  auto sets = fRecorder->SetRequests();
  EXPECT_EQ(sets[1].Value.ValueType, pvtFloat);
  EXPECT_EQ(sets[0].Value.ValueType, pvtBoolean);
  EXPECT_TRUE(sets[0].SourceConnection.empty());
  EXPECT_TRUE(fRecorder->WaitForLog("LUA: a\t1\tnil\t1.5\ta/x"));
  EXPECT_TRUE(fRecorder->WaitForLog("LUA Script error: Error 3"));
  EXPECT_TRUE(fRecorder->WaitForLog("LUA Script error: Error 2"));
  bool messageLogged = false;
  for (const auto& text : fRecorder->LogTexts())
    if (text.find("LUA: ") != std::string::npos && text.find("boom") != std::string::npos) messageLogged = true;
  EXPECT_TRUE(messageLogged);
}

TEST_F(RuleEvaluationTest, EndlessScriptIsStoppedAndRoutingGoesOn) {
  SetRules(WithMarker(R"({"Source":"a/loop","LUAScript":"while true do end"},
      {"Source":"a/x","Destinations":[{"Parameter":"out/y"}]})"));
  Change("a", "loop", TParameterValue(1));
  Change("a", "x", TParameterValue(1));
  EXPECT_EQ(SentAfterSettling(), (std::vector<std::string>{"out/y=1"}));
  EXPECT_TRUE(fRecorder->WaitForLog("LUA Script error: Error 2"));
}

TEST_F(RuleEvaluationTest, ChangeTravelsThroughARuleToAnotherConnection) {
  for (const char* id : {"src", "dst"})
    fEngine->AddConnection(
        ParsePersistentJSON(std::string(R"({"Type":"Sink","ID":")") + id + R"(","MQTT":{"Enabled":false}})")
            ->AsObject());
  fEngine->StartConnection("src");
  fEngine->StartConnection("dst");
  SetRules(R"({"Rules":[{"Source":"src/level","Description":"double it",
      "Conversions":[{"Type":"Scale","Factor":2,"Offset":0}],"Destinations":[{"Parameter":"dst/gain"}]}]})");
  auto* source = dynamic_cast<TSinkConnection*>(fEngine->GetActiveConnection("src"));
  auto* destination = dynamic_cast<TSinkConnection*>(fEngine->GetActiveConnection("dst"));
  ASSERT_TRUE(source && destination);
  source->SetParameterState("level", TParameterValue(4.25), true);
  ASSERT_TRUE(test::WaitFor([&] { return !destination->Sets().empty(); }));
  auto set = destination->Sets().front();
  EXPECT_EQ(set.Parameter, "gain");
  EXPECT_EQ(set.Value.ToString(), "8.5");
  EXPECT_EQ(set.SourceConnection, "src");
  EXPECT_EQ(set.SourceParameter, "level");
  EXPECT_EQ(set.SourceValue.ToString(), "4.25");
  EXPECT_EQ(set.Description, "double it");
  fEngine->Finalize();
}

}  // namespace
}  // namespace quintor
