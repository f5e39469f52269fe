/*
 * Checks how connection configurations inherit their class attributes, how the type registry finds
 * and creates them, and how a connection starts, reports and stops. Small configuration classes
 * form a chain through Parent, and the registry ties a configuration class to a connection class.
 * The start and stop tests run connections on an in-process bus and read the published states and
 * logs back from a recorder.
 */
#include "Classes/BaseConnection.h"

#include <gtest/gtest.h>

#include "BusRecorder.h"

namespace quintor {
namespace {

// Sits directly below the base and names no category, so it shows the default "Other".
class TPlainConfigData : public TConnectionConfigDataClass<TPlainConfigData, TBaseConnectionConfigData> {
 public:
  static const TConnectionClassAttributes& Attributes() {
    static const TConnectionClassAttributes s{
        .Parent = &TBaseConnectionConfigData::Attributes(), .ID = "PlainType", .Description = "Plain Type"};
    return s;
  }
};

// A middle level without an ID: it only hands its category and capability down to the types below
// it.
class TFamilyConfigData : public TConnectionConfigDataClass<TFamilyConfigData, TBaseConnectionConfigData> {
 public:
  static const TConnectionClassAttributes& Attributes() {
    // A function-local static is built on first use. Calling the parent's Attributes() in the
    // initialiser makes the parent exist first, whatever the order of the source files.
    static const TConnectionClassAttributes s{.Parent = &TBaseConnectionConfigData::Attributes(),
                                              .Category = "Family",
                                              .Capabilities = {ccAddParameterLinksStatus}};
    return s;
  }
};

class TMemberConfigData : public TConnectionConfigDataClass<TMemberConfigData, TFamilyConfigData> {
 public:
  std::string Extra;
  static const TConnectionClassAttributes& Attributes() {
    static const TConnectionClassAttributes s{
        .Parent = &TFamilyConfigData::Attributes(), .ID = "RESTAPI", .Description = "Member"};
    return s;
  }
  IPersistentObject GetConfig() const override {
    auto config = TFamilyConfigData::GetConfig();
    // Added to the object the parent classes filled, which is why Extra stands last in the JSON
    // text expected further down.
    config->SetString("Extra", Extra);
    return config;
  }
  void SetConfig(const IPersistentObject& iConfig) override {
    TFamilyConfigData::SetConfig(iConfig);
    // A missing key resets Extra to empty, so no value from an earlier configuration survives.
    Extra = iConfig->FindString("Extra", "");
  }
};

class TPlainConnection : public TBaseConnection {
 public:
  using TBaseConnection::TBaseConnection;
  int fStarts = 0;

 protected:
  void DoStart() override { ++fStarts; }
};

TEST(BaseConnectionTest, ClassConfigurationIsInheritedRootDown) {
  TPlainConfigData plain;
  EXPECT_EQ(plain.GetTypeID(), "PlainType");
  EXPECT_EQ(plain.GetTypeCategory(), "Other");
  EXPECT_EQ(plain.GetTypeDescription(), "Plain Type");
  EXPECT_TRUE(plain.GetCapabilities().Empty());

  TMemberConfigData member;
  EXPECT_EQ(member.GetTypeID(), "RESTAPI");
  EXPECT_EQ(member.GetTypeCategory(), "Family");
  EXPECT_EQ(member.GetTypeDescription(), "Member");
  EXPECT_TRUE(member.GetCapabilities().Contains(ccAddParameterLinksStatus));
}

TEST(BaseConnectionTest, NewConfigurationGetsRandomIDAndCloneKeepsIt) {
  TMemberConfigData a, b;
  a.InitNew();
  b.InitNew();
  // "restapi-" and eight upper-case hexadecimal digits.
  const std::string digits = a.ID.starts_with("restapi-") ? a.ID.substr(8) : "";
  // The prefix is eight characters long, hence substr(8). With any other prefix digits is empty
  // and fails the size check here.
  EXPECT_TRUE(digits.size() == 8 && digits.find_first_not_of("0123456789ABCDEF") == std::string::npos) << a.ID;
  EXPECT_NE(a.ID, b.ID);
  EXPECT_EQ(a.Description, "Member");

  a.Location = "Studio 1";
  a.Extra = "x";
  auto clone = a.Clone();
  // The cast proves that the clone has the full type and not just a base part; Extra, which the
  // base classes do not know, must come along too.
  auto* copy = dynamic_cast<TMemberConfigData*>(clone.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->ID, a.ID);
  EXPECT_EQ(copy->Location, "Studio 1");
  EXPECT_EQ(copy->Extra, "x");
  EXPECT_EQ(a.GetConfig()->AsJSon(), R"({"Type":"RESTAPI","ID":")" + a.ID +
                                         R"(","Description":"Member","Location":"Studio 1","Group":"","Extra":"x"})");

  TMemberConfigData empty;
  empty.SetConfig(NewPersistentObject());
  // Loading an empty configuration leaves the ID empty: no random one is made up as InitNew does.
  EXPECT_EQ(empty.ID, "");
}

TEST(BaseConnectionTest, RegistryLooksUpExactlyAndListsInFixedOrder) {
  // The registry is shared by the whole process and throws on a second registration of a type, so
  // this must happen once even when the test is repeated.
  static bool sOnce = [] {
    TConnectionTypeRegistry::RegisterConnectionType(TConnectionTypeInfo::Create<TPlainConnection, TPlainConfigData>());
    TConnectionTypeRegistry::RegisterConnectionType(TConnectionTypeInfo::Create<TPlainConnection, TMemberConfigData>());
    return true;
  }();
  (void)sOnce;
  EXPECT_THROW(TConnectionTypeRegistry::RegisterConnectionType(
                   TConnectionTypeInfo::Create<TPlainConnection, TPlainConfigData>()),
               Exception);

  try {
    TConnectionTypeRegistry::GetConnectionTypeInfo("restapi");
    FAIL();
  } catch (const EMessage& e) {
    EXPECT_STREQ(e.what(), "Unknown connection type: restapi");
  }
  auto info = TConnectionTypeRegistry::GetConnectionTypeInfo("RESTAPI");
  EXPECT_EQ(info.Category, "Family");

  auto types = TConnectionTypeRegistry::GetConnectionTypes();
  // The exact count holds only while nothing else in the test program registers a type. RESTAPI
  // was registered second and is still listed first.
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0].ID, "RESTAPI");  // a known type before an unknown one
  EXPECT_EQ(types[1].ID, "PlainType");

  auto config = ParsePersistentJSON(R"({"ID":"m1","Extra":"e"})")->AsObject();
  auto data = info.CreateConfigDataForConfig(config);
  EXPECT_EQ(data->ID, "m1");
  EXPECT_EQ(dynamic_cast<TMemberConfigData&>(*data).Extra, "e");
}

// A bus with a recorder and the configuration of connection "c1".
class ConnectionStartStopTest : public ::testing::Test {
 protected:
  ConnectionStartStopTest() : recorder(bus) {
    context.MessageBus = &bus;
    config.ID = "c1";
  }
  TSimpleMQBus bus;
  // Declared after the bus it is attached to, so it is destroyed before the bus.
  test::TBusRecorder recorder;
  TConnectionContext context;
  TPlainConfigData config;
};

TEST_F(ConnectionStartStopTest, StartLogsAndPublishesSubStateChangesOnly) {
  {
    TConnectionPtr connection(new TPlainConnection(context, config));
    connection->Start();
    EXPECT_EQ(static_cast<TPlainConnection&>(*connection).fStarts, 1);
    connection->SetSubState(cssConnected);  // unchanged: nothing
    connection->SetSubState(cssNotConnected);
    connection->SetSubState(cssNotConnected);
    connection->LogFmt(llWarning, "Value %d of %s", 3, "x");
    ASSERT_TRUE(recorder.WaitForLog("Value 3 of x"));
  }
  auto subStates = recorder.SubStates();
  // Of the three SetSubState calls only the second changes anything: connected is already the
  // state, not connected is new, and the repeat is not.
  ASSERT_EQ(subStates.size(), 1u);
  EXPECT_EQ(subStates[0].Connection, "c1");
  EXPECT_EQ(subStates[0].State, cssNotConnected);
  auto logs = recorder.Logs();
  EXPECT_EQ(logs.back().Origin, "c1");
  EXPECT_EQ(logs.back().Level, llWarning);
}

// A connection that runs three things, made level by level as real types make them.
class TSteppedConnection : public TBaseConnection {
 public:
  TSteppedConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfig,
                     std::vector<std::string>& oOrder)
      : TBaseConnection(iContext, iConfig) {
    // The handler uses members of this class, which are gone before the receiver held by the base.
    // Handlers therefore have to end in the stop phase, ahead of any destructor.
    fMessageReceiver->SubscribeData<TSetParameterValueMessage>(
        [this](TSimpleMQReceiver&, const TSetParameterValueMessage&) {
          // A handler still running once the steps began would meet what they stopped.
          if (fStepsBegun.load()) fLateHandlers.fetch_add(1);
        });
    for (const char* name : {"worker", "client", "server"})
      AddStopStep(name, [this, name, &oOrder] {
        fStepsBegun = true;
        oOrder.push_back(std::string(name) + (IsStopping() ? "" : " (not stopping)"));
        // Thrown after the step was noted, so the order shows both that this step ran and that
        // "worker" still runs after the failure.
        if (std::string(name) == "client") throw Exception("socket already gone");
      });
  }
  std::atomic<bool> fStepsBegun{false};
  std::atomic<int> fLateHandlers{0};
};

TEST_F(ConnectionStartStopTest, StopPhaseEndsHandlersThenRunsEveryStepOnceLastFirst) {
  std::vector<std::string> order;
  {
    TConnectionPtr connection(new TSteppedConnection(context, config, order));
    connection->Start();
    // A thousand messages give the stop phase a good chance to begin while handlers are still at
    // work.
    for (int i = 0; i < 1000; ++i)
      bus.PublishData(NullGUID, TSetParameterValueMessage("c1", "p", TParameterValue(12.5), ""));
    // Called by hand so that the counters can be read between the stop phase and the destructor.
    connection->BeforeDestruction();
    EXPECT_TRUE(connection->IsStopping());
    EXPECT_EQ(static_cast<TSteppedConnection&>(*connection).fLateHandlers.load(), 0);
  }  // the deleter's second stop phase does nothing
  // The reverse of the order in which the steps were added. Three entries and not six show that
  // the second stop phase repeated nothing.
  EXPECT_EQ(order, (std::vector<std::string>{"server", "client", "worker"}));
  EXPECT_TRUE(recorder.WaitForLog("Stopping client: socket already gone"));
}

}  // namespace
}  // namespace quintor
