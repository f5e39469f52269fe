#include "Classes/ConfigFields.h"

#include <gtest/gtest.h>

namespace quintor {

enum TSampleMode : uint8_t { smOff, smSlow, smFast };

template <>
struct TEnumDeclaration<TSampleMode> {
  static constexpr std::string_view Prefix = "sm";
  static constexpr std::array Names = {"smOff", "smSlow", "smFast"};
};

namespace {

struct TSampleRecord {
  std::string Address = "10.0.0.1";
  int Port = 1883;
};

const TConfigFieldTable<TSampleRecord>& RecordFields() {
  using F = TConfigFieldBuilder<TSampleRecord>;
  static const TConfigFieldTable<TSampleRecord> sFields({
      F::String("Address", &TSampleRecord::Address, "10.0.0.1"),
      F::Integer("Port", &TSampleRecord::Port, 1883, 1, 65535, true),
  });
  return sFields;
}

// One field of every kind and read rule; members start away from the defaults, so that a test
// sees whether reading set or kept them.
struct TSample {
  std::string Name = "before";
  std::string Kept = "before";
  bool Enabled = true;
  bool Remote = false;
  int Level = -65;
  int Listen = -65;
  int Gain = -65;
  TSampleMode Mode = smOff;
  std::vector<std::string> Topics = {"before"};
  std::string Nested = "before";
  TSampleRecord Record{"before", -65};
  std::vector<int> Custom = {-65};
};

const TConfigFieldTable<TSample>& SampleFields() {
  using F = TConfigFieldBuilder<TSample>;
  static const TConfigFieldTable<TSample> sFields({
      F::String("Name", &TSample::Name, "studio"),
      F::String("Kept", &TSample::Kept, "kept").KeepMemberWhenMissing(),
      F::Boolean("Enabled", &TSample::Enabled, false).MissingAs(true),
      F::Boolean("Remote", &TSample::Remote, true),
      F::Integer("Level", &TSample::Level, 12, -100, 100, true),
      F::Port("Listen", &TSample::Listen, 2008, 0),
      F::Integer("Gain", &TSample::Gain, 3, -20, 20, false, cirClampToRange),
      F::Enum("Mode", &TSample::Mode, smSlow),
      F::StringList("Topics", &TSample::Topics),
      F::Object("Inner", {F::String("Nested", &TSample::Nested, "inner")}),
      F::Object("Record", &TSample::Record, RecordFields()),
      F::Custom(
          "Custom",
          [](const TSample& iSelf, TPersistentObject& oConfig) {
            auto array = NewPersistentArray();
            for (int value : iSelf.Custom) array->AddNumber(value);
            oConfig.SetArray("Custom", array);
          },
          [](TSample& ioSelf, const TPersistentObject& iConfig) {
            ioSelf.Custom.clear();
            auto array = iConfig.FindArrayOrEmpty("Custom");  // held: the loop would outlive a temporary
            for (const auto& item : *array)
              if (item->GetType() == ptNumber)
                ioSelf.Custom.push_back(static_cast<int>(item->AsNumber()->GetIntValue()));
          },
          [](TSample& ioSelf) { ioSelf.Custom = {7}; }),
  });
  return sFields;
}

std::string Write(const TSample& iSample) {
  auto object = NewPersistentObject();
  SampleFields().Write(iSample, *object);
  return object->AsJSon();
}

TSample Read(const std::string& iJSON) {
  TSample sample;
  SampleFields().Read(sample, *ParsePersistentJSON(iJSON)->AsObject());
  return sample;
}

TEST(ConfigFieldsTest, DefaultsAreWrittenInTableOrder) {
  TSample sample;
  SampleFields().SetDefaults(sample);
  EXPECT_EQ(Write(sample),
            R"({"Name":"studio","Kept":"kept","Enabled":false,"Remote":true,"Level":12,"Listen":2008,"Gain":3,)"
            R"("Mode":"Slow","Topics":[],"Inner":{"Nested":"inner"},"Record":{"Address":"10.0.0.1","Port":1883},)"
            R"("Custom":[7]})");
  EXPECT_EQ(SampleFields().FindRangeError(sample), "");
}

TEST(ConfigFieldsTest, StoredValuesAreReadBack) {
  const std::string stored =
      R"({"Name":"Studio 3","Kept":"K","Enabled":false,"Remote":false,"Level":-37,"Listen":0,"Gain":-6,)"
      R"("Mode":"Fast","Topics":["a/b","c/#"],"Inner":{"Nested":"n"},"Record":{"Address":"192.0.2.5","Port":8883},)"
      R"("Custom":[4,-2]})";
  EXPECT_EQ(Write(Read(stored)), ParsePersistentJSON(stored)->AsJSon());
}

// A key that is missing, or holds another JSON type, reads as the field's default, as the
// field's missing value, or keeps the member, as the field says.
TEST(ConfigFieldsTest, MissingAndWronglyTypedKeys) {
  struct Case {
    std::string JSON;
    std::string Expected;
  };
  const std::string defaults =
      R"({"Name":"studio","Kept":"before","Enabled":true,"Remote":true,"Level":12,"Listen":2008,"Gain":3,)"
      R"("Mode":"Slow","Topics":[],"Inner":{"Nested":"inner"},"Record":{"Address":"10.0.0.1","Port":1883},)"
      R"("Custom":[]})";
  const Case cases[] = {
      {"{}", defaults},
      {R"({"Name":true,"Kept":null,"Enabled":"yes","Remote":1,"Level":"5","Listen":[],"Gain":{},"Mode":2,)"
       R"("Topics":"a","Inner":[1],"Record":"x","Custom":{}})",
       defaults},
      // A number where a string belongs is taken as its text.
      {R"({"Name":12.5})", R"({"Name":"12.5")" + defaults.substr(std::string(R"({"Name":"studio")").size())},
      // Unknown enumeration keys read as the default; keys are case-sensitive.
      {R"({"Mode":"fast"})", defaults},
      // List items that are no strings are skipped.
      {R"({"Topics":["a",1,null,"b",["c"]]})",
       R"({"Name":"studio","Kept":"before","Enabled":true,"Remote":true,"Level":12,"Listen":2008,"Gain":3,)"
       R"("Mode":"Slow","Topics":["a","b"],"Inner":{"Nested":"inner"},"Record":{"Address":"10.0.0.1","Port":1883},)"
       R"("Custom":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Write(Read(c.JSON)), c.Expected) << c.JSON;
}

TEST(ConfigFieldsTest, IntegersOutsideTheirRange) {
  struct Case {
    std::string JSON;
    int Level, Listen, Gain, RecordPort;
    std::string Error;
  };
  const Case cases[] = {
      {R"({"Level":100,"Listen":65535,"Gain":20,"Record":{"Port":1}})", 100, 65535, 20, 1, ""},
      {R"({"Level":-100,"Listen":0,"Gain":-20,"Record":{"Port":65535}})", -100, 0, -20, 65535, ""},
      // Checked fields keep the value and report it; the port is for its connection to refuse;
      // a clamped field is limited when read.
      {R"({"Level":101,"Listen":65536,"Gain":21})", 101, 65536, 20, 1883, "Invalid Level: 101 (allowed: -100..100)"},
      {R"({"Level":-101,"Gain":-21})", -101, 2008, -20, 1883, "Invalid Level: -101 (allowed: -100..100)"},
      {R"({"Record":{"Port":0}})", 12, 2008, 3, 0, "Invalid Port: 0 (allowed: 1..65535)"},
      // Numbers an int cannot hold: a port reads as -1, others as the nearest int.
      {R"({"Level":4294967301,"Listen":4294967301,"Gain":1e300})", 2147483647, -1, 20, 1883,
       "Invalid Level: 2147483647 (allowed: -100..100)"},
      {R"({"Level":-4294967301,"Listen":-4294967301})", -2147483648, -1, 3, 1883,
       "Invalid Level: -2147483648 (allowed: -100..100)"},
      // Halves round to even, as everywhere a stored number becomes an integer.
      {R"({"Level":12.5,"Gain":-6.5})", 12, 2008, -6, 1883, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.JSON);
    auto sample = Read(c.JSON);
    EXPECT_EQ(sample.Level, c.Level);
    EXPECT_EQ(sample.Listen, c.Listen);
    EXPECT_EQ(sample.Gain, c.Gain);
    EXPECT_EQ(sample.Record.Port, c.RecordPort);
    EXPECT_EQ(SampleFields().FindRangeError(sample), c.Error);
  }
}

TEST(ConfigFieldsTest, DerivedTableAppendsToItsBase) {
  using F = TConfigFieldBuilder<TSample>;
  const TConfigFieldTable<TSample> base({F::String("Name", &TSample::Name, "studio")});
  auto derived = base.With({F::Enum("Mode", &TSample::Mode, smSlow)});
  ASSERT_EQ(derived.Fields().size(), 2u);
  EXPECT_EQ(derived.Fields()[0].Key, "Name");
  EXPECT_EQ(derived.Fields()[1].Key, "Mode");
  EXPECT_EQ(base.Fields().size(), 1u);  // the base's table is left alone

  // What a dialog needs of an enumeration: its keys and the range of ordinals.
  const auto& mode = derived.Fields()[1];
  EXPECT_EQ(mode.Kind, cfkEnum);
  EXPECT_EQ(mode.EnumKeys, (std::vector<std::string>{"Off", "Slow", "Fast"}));
  EXPECT_EQ(mode.Max, 2);
  TSample sample;
  derived.SetDefaults(sample);
  EXPECT_EQ(sample.Name, "studio");
  EXPECT_EQ(sample.Mode, smSlow);
  EXPECT_EQ(sample.Level, -65);  // not a field of this table
}

}  // namespace
}  // namespace quintor
