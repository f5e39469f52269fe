#include "Classes/ParameterValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quintor {
namespace {

TEST(ParameterValueTest, ConversionTableByTargetAndSource) {
  struct Case {
    TParameterValueType target;
    TParameterValue source;
    std::string expected;  // the target's text form after Assign
  };
  const Case cases[] = {
      // Integer from each source type
      {pvtInteger, TParameterValue(2.9), "2"},
      {pvtInteger, TParameterValue(-2.9), "-2"},
      {pvtInteger, TParameterValue(true), "1"},
      {pvtInteger, TParameterValue("12abc"), "0"},
      {pvtInteger, TParameterValue("2147483648"), "0"},
      {pvtInteger, TParameterValue("-2147483648"), "-2147483648"},
      {pvtInteger, TParameterValue("-5"), "-5"},
      {pvtInteger, TParameterValue("$1F"), "31"},
      {pvtInteger, TParameterValue("0x1f"), "31"},
      {pvtInteger, TParameterValue(" 5"), "0"},
      {pvtInteger, TParameterValue(""), "0"},
      {pvtInteger, TParameterValue::NewTrigger(), "1"},
      // Float
      {pvtFloat, TParameterValue("3,5"), "0"},
      {pvtFloat, TParameterValue("3.5"), "3.5"},
      {pvtFloat, TParameterValue("1e3"), "1000"},
      {pvtFloat, TParameterValue("-.5"), "-0.5"},
      {pvtFloat, TParameterValue("inf"), "0"},
      {pvtFloat, TParameterValue(int64_t{7}), "7"},
      {pvtFloat, TParameterValue(false), "0"},
      {pvtFloat, TParameterValue::NewTrigger(), "1"},
      // Boolean
      {pvtBoolean, TParameterValue(-1), "false"},
      {pvtBoolean, TParameterValue(0.5), "true"},
      {pvtBoolean, TParameterValue(-0.5), "false"},
      {pvtBoolean, TParameterValue("TRUE"), "true"},
      {pvtBoolean, TParameterValue("True"), "true"},
      {pvtBoolean, TParameterValue("1"), "true"},
      {pvtBoolean, TParameterValue("yes"), "false"},
      {pvtBoolean, TParameterValue("on"), "false"},
      {pvtBoolean, TParameterValue(" true"), "false"},
      {pvtBoolean, TParameterValue(""), "false"},
      {pvtBoolean, TParameterValue::NewTrigger(), "true"},
      // String
      {pvtString, TParameterValue(int64_t{-42}), "-42"},
      {pvtString, TParameterValue(0.1), "0.1"},
      {pvtString, TParameterValue(true), "true"},
      {pvtString, TParameterValue::NewTrigger(), "(Trigger)"},
      // Trigger takes nothing
      {pvtTrigger, TParameterValue(5), "(Trigger)"},
  };
  for (const auto& c : cases) {
    TParameterValue target = TParameterValue::Create(c.target);
    target.Assign(c.source);
    EXPECT_TRUE(target.IsSet);
    EXPECT_EQ(target.ValueType, c.target);
    EXPECT_EQ(target.ToString(), c.expected) << "source " << c.source.ToString() << " into type " << int(c.target);
  }
}

TEST(ParameterValueTest, AssignFromUnsetStillMarksSet) {
  TParameterValue target = TParameterValue::NewInteger();
  target.Assign(TParameterValue::NewFloat());
  EXPECT_TRUE(target.IsSet);
  EXPECT_EQ(target.IntegerValue, 0);
}

TEST(ParameterValueTest, FloatTextFormAroundFixedAndScientificBorders) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {0.0001, "0.0001"},
      {0.00001, "1E-5"},
      {0.000123, "0.000123"},
      {0.0000123, "1.23E-5"},
      {100000000000000.0, "100000000000000"},
      {999999999999999.0, "999999999999999"},
      {-999999999999999.0, "-999999999999999"},
      {123456789012345.0, "123456789012345"},
      {-2, "-2"},
      {2e6, "2000000"},
      {999999999999999.5, "1E15"},
      {1e15, "1E15"},
      {-1e15, "-1E15"},
      {1.5e15, "1.5E15"},
      {1e20, "1E20"},
      {-1e20, "-1E20"},
      {1883, "1883"},
      {12345.678, "12345.678"},
      {1e-300, "1E-300"},
      {std::numeric_limits<double>::max(), "1.79769313486232E308"},
  };
  for (const auto& c : cases) EXPECT_EQ(TParameterValue(c.value).ToString(), c.text) << c.value;
}

TEST(ParameterValueTest, EqualsComparesTypeAndDatumNotIsSet) {
  EXPECT_FALSE(TParameterValue(5).Equals(TParameterValue(5.0)));
  EXPECT_TRUE(TParameterValue::NewTrigger().Equals(TParameterValue::NewTrigger()));
  EXPECT_FALSE(TParameterValue("a").Equals(TParameterValue("A")));
  TParameterValue unset = TParameterValue::NewInteger();
  TParameterValue zero(0);
  EXPECT_TRUE(unset.Equals(zero));
}

TEST(ParameterValueTest, AsAccessorsRaiseOnOtherType) {
  EXPECT_THROW(TParameterValue("x").AsInteger(), EAssertionFailed);
  EXPECT_THROW(TParameterValue(1).AsString(), EAssertionFailed);
  EXPECT_EQ(TParameterValue(1.5).AsFloat(), 1.5);
}

TEST(ParameterValueTest, NonFiniteFloatToIntegerDoesNotCrash) {
  EXPECT_EQ(TParameterValue(std::nan("")).ToInteger(), 0);
  EXPECT_EQ(TParameterValue(1e300).ToInteger(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(TParameterValue(-1e300).ToInteger(), std::numeric_limits<int64_t>::min());
}

TEST(ParameterValueTest, CaptionMapping) {
  struct Case {
    TParameterValue value;
    TParameterValueDefinition definition;
    const char* mapping;
    const char* caption;
  };
  const Case cases[] = {
      {TParameterValue(1), TParameterValueDefinition::NewInteger(), "0=Off\r\n1=On", "On"},
      {TParameterValue("ON"), TParameterValueDefinition::NewString(), "off=Idle\non=Active", "Active"},
      {TParameterValue(1.0), TParameterValueDefinition::NewInteger(), "1=On", "1"},
      {TParameterValue(2), TParameterValueDefinition::NewInteger(), "1=On\r2=Two=2", "Two=2"},
      {TParameterValue(3), TParameterValueDefinition::NewInteger(), "1=On", "3"},
      {TParameterValue::NewTrigger(), TParameterValueDefinition::NewTrigger(), "(trigger)=Go", "Go"},
  };
  for (const auto& c : cases) {
    TParameterValueDefinition definition = c.definition;
    definition.CaptionMapping = c.mapping;
    EXPECT_EQ(c.value.ToCaptionWithDefinition(definition), c.caption) << c.mapping;
  }
}

TEST(ParameterValueTest, PersistentForms) {
  EXPECT_EQ(TParameterValue::FromPersistentStorage(NewPersistentNumber(3)).ValueType, pvtFloat);
  EXPECT_EQ(TParameterValue::FromPersistentStorage(NewPersistentString("x")).AsString(), "x");
  EXPECT_TRUE(TParameterValue::FromPersistentStorage(NewPersistentBoolean(true)).AsBoolean());
  for (const IPersistentStorage& bad :
       {IPersistentStorage(NewPersistentNull()), IPersistentStorage(NewPersistentArray()),
        IPersistentStorage(NewPersistentObject()), IPersistentStorage()}) {
    try {
      TParameterValue::FromPersistentStorage(bad);
      FAIL() << "no error";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Invalid data type");
    }
  }
  EXPECT_EQ(TParameterValue(int64_t{7}).ToPersistentStorage()->AsJSon(), "7");
  EXPECT_EQ(TParameterValue::NewTrigger().ToPersistentStorage(), nullptr);
}

TEST(ParameterValueTest, DefinitionsAndInfo) {
  auto range = TParameterValueDefinition::NewIntegerWithRange(-10, 10);
  EXPECT_TRUE(range.IntegerRangeSet);
  EXPECT_EQ(range.IntegerDefaultLow, -10);
  EXPECT_EQ(range.IntegerDefaultHigh, 10);
  EXPECT_EQ(TParameterValueDefinition::NewFloat().FloatDefaultHigh, 1.0);

  TParameterInfo level("channel/1/level", "Level", "", TParameterValueDefinition::NewFloat(),
                       {tsCanRead, tsCanWrite, tsFeedback});
  EXPECT_EQ(level.GetSummary(), "Level");
  level.Description = "dB";
  EXPECT_EQ(level.GetSummary(), "Level (dB)");
  EXPECT_EQ(level.Save()->AsJSon(),
            R"({"ID":"channel\/1\/level","Caption":"Level","Description":"dB","CanRead":true,"CanWrite":true,)"
            R"("ValueType":{"Type":"Float"}})");

  auto dynamic = TParameterInfo::CreateForDynamic("x");
  EXPECT_EQ(dynamic.Save()->AsJSon(), R"({"ID":"x","CanRead":true,"CanWrite":true,"ValueType":{"Type":"String"}})");
}

TEST(ParameterValueTest, StateCaption) {
  TParameterState state;
  state.CurrentValue = TParameterValue(3);
  EXPECT_EQ(state.GetCurrentValueCaption(), "");
  state.ValueKnown = true;
  EXPECT_EQ(state.GetCurrentValueCaption(), "3");
}

TEST(EnumHelpersTest, TablesKeysIDsCaptions) {
  EXPECT_EQ(TEnum<TLogLevel>::ToKey(llWarning), "Warning");
  EXPECT_EQ(TEnum<TLogLevel>::ToCaption(llInfo), "Information");
  EXPECT_EQ(TEnum<TLogLevel>::ToID(llDebug), "Debug");
  EXPECT_EQ(TEnum<TKeyState>::ToID(ksHot), "hot");
  EXPECT_EQ(TEnum<TKeyState>::FromID("on"), ksOn);
  EXPECT_EQ(TEnum<TKeyState>::FromKeyDef("on", ksHot), ksHot);  // keys are case-sensitive
  EXPECT_EQ(TEnum<TLogLevel>::GetPrefix(), "ll");

  auto message = [](auto&& iCall) {
    try {
      iCall();
    } catch (const Exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([] { TEnum<TLogLevel>::FromOrd(4); }), "Value out of bounds");
  EXPECT_EQ(message([] { TEnum<TLogLevel>::FromKey("info"); }), "Invalid Key");
  EXPECT_EQ(message([] { TEnum<TLogLevel>::FromID("x"); }), "Invalid ID");

  std::vector<std::string> captions;
  TEnum<TLogLevel>::GetCaptions(captions);
  EXPECT_EQ(captions, (std::vector<std::string>{"Information", "Warning", "Error", "Debug"}));
}

TEST(EnumHelpersTest, SetTextsAndArrays) {
  using Flags = TEnumSet<TParameterFlag>;
  EXPECT_EQ(Flags::ToString(Flags::NoValues()), "-");
  EXPECT_EQ(Flags::ToString(Flags::AllValues()), "All");
  EXPECT_EQ(Flags::ToString({tsCanWrite, tsCanRead}), "CanRead,CanWrite");
  EXPECT_EQ(Flags::ToPersistentArray({tsCanRequest, tsCanRead})->AsJSon(), R"(["CanRead","CanRequest"])");

  auto array = ParsePersistentJSON(R"(["canwrite", 3, "Unknown", "FEEDBACK"])")->AsArray();
  EXPECT_EQ(Flags::FromPersistentArray(array), (TParameterFlags{tsCanWrite, tsFeedback}));
  EXPECT_EQ(Flags::FromPersistentArrayFiltered(array, {}, {tsCanWrite}), (TParameterFlags{tsCanWrite}));
}

}  // namespace
}  // namespace quintor
