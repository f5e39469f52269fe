/*
 * Checks value conversions of the various kinds: what Apply makes of a value, what Summary shows
 * and what the JSON form keeps. The helpers at the top set a conversion up with Configure and then
 * fill in the fields of its kind; ApplyTo gathers the two outputs of Apply, and Load and RoundTrip
 * go through JSON text. Most tests run a table of cases. Whole conversions are compared with ==,
 * mostly against an object built field by field from the defaults.
 */
#include "Classes/ValueConversion.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quintor;

namespace {

// Configure resets the conversion to the defaults of the kind, so the other helpers set their
// fields after this call and not before it.
TValueConversion Configured(TConversionType iType) {
  TValueConversion c;
  c.Configure(iType);
  return c;
}

TValueConversion Fader(TConversionType iType, double iMin, double iMax) {
  TValueConversion c = Configured(iType);
  c.FaderMin = iMin;
  c.FaderMax = iMax;
  return c;
}

// iNegate turns the match around. With iReturnBool the outcome becomes the result value and no
// longer decides whether the input passes.
TValueConversion Filter(std::vector<std::string> iValues, bool iRegExp, bool iNegate = false,
                        bool iReturnBool = false) {
  TValueConversion c = Configured(ctFilter);
  c.FilterValues = std::move(iValues);
  c.FilterRegExp = iRegExp;
  c.FilterNegate = iNegate;
  c.FilterReturnBool = iReturnBool;
  return c;
}

TValueConversion Mapping(std::vector<TStringPair> iPairs) {
  TValueConversion c = Configured(ctValueMapping);
  c.ValueMapping = std::move(iPairs);
  return c;
}

// Pass is the verdict, Result the converted value; the two are separate because a filter can
// reject a value and still hand it back.
struct TApplied {
  bool Pass;
  TParameterValue Result;
};

TApplied ApplyTo(const TValueConversion& iConversion, const TParameterValue& iValue) {
  // Pass starts as true and Result unset, so a conversion that does not touch Pass counts as
  // letting the value through.
  TApplied applied{true, {}};
  iConversion.Apply(iValue, applied.Pass, applied.Result);
  return applied;
}

TValueConversion RoundTrip(const TValueConversion& iConversion) {
  // Goes through the text and not just the object tree, so number formats and escaping are tested
  // along with the keys.
  std::string text = iConversion.SaveToConfig()->AsJSon();
  TValueConversion loaded;
  loaded.LoadFromConfig(ParsePersistentJSON(text)->AsObject());
  return loaded;
}

TValueConversion Load(const std::string& iJSON) {
  TValueConversion c;
  c.LoadFromConfig(ParsePersistentJSON(iJSON)->AsObject());
  return c;
}

}  // namespace

TEST(ValueConversion, ConfigureSetsTheDefaultsOfTheKind) {
  TValueConversion c = Mapping({{"1", "on"}});
  // Belongs to another kind. Together with the mapping above it lets the comparison show whether
  // Configure clears foreign fields.
  c.FixedValue = "left over";
  c.Configure(ctScale);
  TValueConversion scale;
  scale.ConversionType = ctScale;
  scale.ScaleFactor = 1;
  EXPECT_EQ(c, scale);  // nothing of the previous kind survives

  // Both directions share these defaults: positions from 0 to 1 and a dB range from -400 to 0.
  for (auto type : {ctFaderToDB, ctDBToFader}) {
    c = Configured(type);
    EXPECT_EQ(c.FaderMin, 0);
    EXPECT_EQ(c.FaderMax, 1);
    EXPECT_EQ(c.FaderDBMax, 0);
    EXPECT_EQ(c.FaderDBMin, -400);
    EXPECT_EQ(c.FaderCurve, fcDefault);
  }
  TValueConversion filter;
  filter.ConversionType = ctFilter;
  EXPECT_EQ(Configured(ctFilter), filter);
}

TEST(ValueConversion, FaderToDB) {
  struct Case {
    double Position, Min, Max, DB;
  };
  // Positions between two points of the curve are joined by a straight line. 1.5 / 15 lies halfway
  // between -71 and -62 and gives -66.5. The lowest stretch rises from -127 at 0 to -71 at 1 / 15,
  // which is 56 dB: 0.5 / 15 gives -127 + 28 = -99, and 0.125 / 15 gives -127 + 7 = -120. Results
  // below -120 are replaced by -327.68.
  const Case cases[] = {
      {1.0, 0, 1, 10},           {0.5, 0, 1, -15},      {0, 0, 1, -327.68},       // -127 lies below -120
      {1.0 / 15, 0, 1, -71},     {2.0 / 15, 0, 1, -62}, {1.5 / 15, 0, 1, -66.5},  // between two table entries
      {0.1 / 15, 0, 1, -327.68},                                                  // -121.4 is below -120 too
      {0.125 / 15, 0, 1, -120},                                                   // -120 itself is kept
      {0.5 / 15, 0, 1, -99},     {2, 0, 1, 10},                                   // clamped to the top
      {-1, 0, 1, -327.68},                                                        // clamped to the bottom
      {127.5, 0, 255, -15},      {150, 100, 200, -15},  {NAN, 0, 1, -327.68},
      {0.5, 3, 3, -327.68},  // FaderMax = FaderMin
      {0.5, 1, 0, -327.68},
  };
  // The position is first scaled to its range: 150 in 100..200 is (150 - 100) / 100 = 0.5 and
  // gives -15, just as 0.5 does in 0..1. NaN and a range whose maximum is not above its minimum
  // give -327.68; a range of 3..3 would otherwise mean a division by zero.
  for (const auto& c : cases) {
    auto applied = ApplyTo(Fader(ctFaderToDB, c.Min, c.Max), c.Position);
    EXPECT_TRUE(applied.Pass);
    EXPECT_EQ(applied.Result.ValueType, pvtFloat);
    EXPECT_NEAR(applied.Result.AsFloat(), c.DB, 1e-9) << c.Position << " in " << c.Min << ".." << c.Max;
  }
  // The dB range only gates validity.
  auto c = Fader(ctFaderToDB, 0, 1);
  // Equal limits make the range invalid, which gives -327.68 for a position that is itself fine.
  // With -20..-10 the result is -15 again, not scaled to the range. The limits do not clamp
  // either: the cases above reach 10 although FaderDBMax is 0 by default.
  c.FaderDBMin = c.FaderDBMax = -10;
  EXPECT_EQ(ApplyTo(c, 0.5).Result.AsFloat(), -327.68);
  c.FaderDBMin = -20;
  EXPECT_NEAR(ApplyTo(c, 0.5).Result.AsFloat(), -15, 1e-9);
}

TEST(ValueConversion, DBToFader) {
  struct Case {
    TParameterValue DB;
    double Min, Max, Position;
  };
  // Reads the same curve backwards: -66.5 is halfway between -71 and -62 and gives 1.5 / 15, and
  // -15 in 100..200 gives 100 + 0.5 * 100 = 150. Values above 10 end at FaderMax, values below
  // -127 at FaderMin. An empty range needs no special result here, as 5 + 0.5 * 0 is 5.
  const Case cases[] = {
      {-15.0, 0, 1, 0.5},  {-71.0, 0, 1, 1.0 / 15}, {-66.5, 0, 1, 1.5 / 15}, {10.0, 0, 1, 1},
      {20.0, 0, 1, 1},     {-200.0, 0, 1, 0},       {-127.0, 0, 1, 0},       {-327.68, 0, 1, 0},
      {10.0, 0, 255, 255}, {-15.0, 100, 200, 150},  {"-15", 0, 1, 0.5},  // text goes through the value conversions
      {NAN, 0, 1, 0},      {-15.0, 5, 5, 5},                             // FaderMax = FaderMin gives FaderMin
  };
  for (const auto& c : cases) {
    auto applied = ApplyTo(Fader(ctDBToFader, c.Min, c.Max), c.DB);
    EXPECT_EQ(applied.Result.ValueType, pvtFloat);
    EXPECT_NEAR(applied.Result.AsFloat(), c.Position, 1e-12) << c.DB.ToString();
  }
}

TEST(ValueConversion, DBToFaderInvertsFaderToDB) {
  auto toDB = Fader(ctFaderToDB, 0, 255);
  auto toFader = Fader(ctDBToFader, 0, 255);
  // Covers 0 to 255 in steps of 0.1.
  for (int i = 0; i <= 2550; ++i) {
    double position = i / 10.0;
    double db = ApplyTo(toDB, position).Result.AsFloat();
    double back = ApplyTo(toFader, db).Result.AsFloat();
    // Below -120 dB the position is lost and comes back as 0. In this range that happens below
    // 0.125 / 15 * 255 = 2.125, so for the steps from 0 to 2.1.
    if (db == cMinusInfinityDB)
      EXPECT_EQ(back, 0) << position;
    else
      EXPECT_NEAR(back, position, 1e-9) << position << " -> " << db;
  }
}

TEST(ValueConversion, NegateScaleAndFixedValue) {
  struct Case {
    TValueConversion Conversion;
    TParameterValue In;
    TParameterValue Out;
  };
  TValueConversion scale = Configured(ctScale);
  scale.ScaleFactor = 0.5;
  scale.ScaleOffset = 10;
  TValueConversion fixed = Configured(ctFixedValue);
  fixed.FixedValue = "ready";
  // Scaling multiplies first and then adds: 4 * 0.5 + 10 = 12. Text is read as a number and true
  // counts as 1, hence 10.5. Negate looks at the truth of the value, so 7 turns into false and 0
  // into true. The fixed value ignores its input, even a trigger.
  const Case cases[] = {
      {Configured(ctNegate), int64_t{0}, true},
      {Configured(ctNegate), int64_t{7}, false},
      {Configured(ctNegate), "true", false},
      {Configured(ctNegate), false, true},
      {scale, int64_t{4}, 12.0},
      {scale, "4", 12.0},
      {scale, true, 10.5},
      {fixed, int64_t{4}, "ready"},
      {fixed, TParameterValue::NewTrigger(), "ready"},
  };
  for (const auto& c : cases) {
    auto applied = ApplyTo(c.Conversion, c.In);
    EXPECT_TRUE(applied.Pass);
    EXPECT_TRUE(applied.Result.Equals(c.Out))
        << c.Conversion.Summary() << ": " << c.In.ToString() << " -> " << applied.Result.ToString();
    EXPECT_TRUE(applied.Result.IsSet);
  }
}

TEST(ValueConversion, ValueMapping) {
  struct Case {
    std::vector<TStringPair> Pairs;
    TParameterValue In;
    TParameterValue Out;
  };
  // The pairs are tried in order and the first match wins, with "*" matching whatever comes. A
  // match returns the pair's text, so the number 1 turns into "on", whereas an unmatched 2 stays
  // an integer.
  const Case cases[] = {
      {{{"1", "on"}, {"*", "off"}}, int64_t{1}, "on"},
      {{{"1", "on"}, {"*", "off"}}, int64_t{2}, "off"},
      {{{"1", "on"}}, int64_t{2}, int64_t{2}},           // no match keeps value and type
      {{{"*", "off"}, {"1", "on"}}, int64_t{1}, "off"},  // "*" first shadows the rest
      {{{"ON", "x"}}, "on", "on"},                       // case-sensitive
      {{{"1.5", "x"}}, 1.5, "x"},                        // matched against the value's text
      {{{"true", "yes"}}, true, "yes"},
      {{}, false, false},
  };
  for (const auto& c : cases) {
    auto applied = ApplyTo(Mapping(c.Pairs), c.In);
    EXPECT_TRUE(applied.Pass);
    EXPECT_TRUE(applied.Result.Equals(c.Out)) << c.In.ToString() << " -> " << applied.Result.ToString();
  }
}

TEST(ValueConversion, Filter) {
  struct Case {
    TValueConversion Conversion;
    TParameterValue In;
    bool Pass;
    TParameterValue Out;  // unset: the input unchanged
  };
  // Left unset to mark the cases where the result has to equal the input. That includes rejected
  // values: Result is filled in even when Pass is false.
  const TParameterValue same;
  // One matching entry is enough. With iReturnBool the value passes in these cases and the result
  // is the verdict after negation: "on air" does not match "^ON", so it gives false, or true when
  // negated. "x*" finds just an empty match in "abc", which is rejected, but a real x inside
  // "axc", although an empty match is possible in front of it.
  const Case cases[] = {
      {Filter({"^ON"}, true), "ONAIR", true, same},
      {Filter({"^ON"}, true), "on air", false, same},
      {Filter({"^ON"}, true, true), "ONAIR", false, same},
      {Filter({"^ON"}, true, true), "on air", true, same},
      {Filter({"^ON"}, true, false, true), "ONAIR", true, true},
      {Filter({"^ON"}, true, false, true), "on air", true, false},  // returns false, never rejects
      {Filter({"^ON"}, true, true, true), "on air", true, true},
      {Filter({"AIR"}, true), "ONAIR", true, same},  // unanchored
      {Filter({"x*"}, true), "abc", false, same},    // an empty match does not count
      {Filter({"x*"}, true), "axc", true, same},
      {Filter({"^ON"}, false), "^ON", true, same},  // plain text compares exactly
      {Filter({"ON"}, false), "ONAIR", false, same},
      {Filter({"on"}, false), "ON", false, same},
      {Filter({"off", "5"}, false), int64_t{5}, true, same},  // the value's text
      {Filter({""}, false), "", false, same},                 // empty entries are skipped
      {Filter({}, false), "x", false, same},                  // an empty list rejects...
      {Filter({}, false, true), "x", true, same},             // ...or passes everything
      {Filter({"^ON", "("}, true), "ONAIR", true, same},      // later entries not evaluated
  };
  for (const auto& c : cases) {
    auto applied = ApplyTo(c.Conversion, c.In);
    std::string what = c.Conversion.Summary() + " on " + c.In.ToString();
    EXPECT_EQ(applied.Pass, c.Pass) << what;
    EXPECT_TRUE(applied.Result.Equals(c.Out.IsSet ? c.Out : c.In)) << what << " -> " << applied.Result.ToString();
  }
}

TEST(ValueConversion, InvalidFilterPatternRaisesFromApply) {
  auto filter = Filter({"nomatch", "("}, true);
  // "nomatch" does not hit, so the filter goes on to the broken "(" and raises. With a first entry
  // that hits, as in the last case of the Filter test, the same pattern is not reached.
  EXPECT_THROW(ApplyTo(filter, "x"), Exception);
  EXPECT_THROW(ApplyTo(filter, "x"), Exception);  // every time, not only on the first use
  // A plain-text filter never treats its entries as patterns.
  EXPECT_FALSE(ApplyTo(Filter({"("}, false), "x").Pass);
  EXPECT_TRUE(ApplyTo(Filter({"("}, false), "(").Pass);
}

TEST(ValueConversion, Summary) {
  TValueConversion scale = Configured(ctScale);
  scale.ScaleFactor = 0.5;
  scale.ScaleOffset = -1e20;
  TValueConversion fixed = Configured(ctFixedValue);
  fixed.FixedValue = "ready";
  struct Case {
    TValueConversion Conversion;
    const char* Text;
  };
  // The filter's text lists its values but none of its three switches, so filters that act
  // differently can read the same. An empty filter drops the brackets, while an empty mapping
  // keeps them. Large numbers use a capital E without a plus sign or padding, as in -1E20.
  const Case cases[] = {
      {Configured(ctNegate), "Negate"},
      {Mapping({{"1", "on"}, {"*", "off"}}), "Value mapping (1 -> on, * -> off)"},
      {Mapping({}), "Value mapping ()"},
      {Configured(ctScale), "Linear scale (factor 1, offset 0)"},
      {scale, "Linear scale (factor 0.5, offset -1E20)"},
      {Configured(ctFaderToDB), "Fader position to dB"},
      {Configured(ctDBToFader), "dB to fader position"},
      {fixed, "Fixed value (ready)"},
      {Filter({"^ON", "x"}, true, true, true), "Filter value (^ON, x)"},
      {Filter({}, false), "Filter value"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Conversion.Summary(), c.Text);

  TValueConversionList list{Configured(ctNegate), fixed};
  EXPECT_EQ(list.GetSummary(), "Negate, Fixed value (ready)");
  EXPECT_EQ(TValueConversionList().GetSummary(), "");
  // Takes a plain vector of conversions and words a single one just as its own Summary does,
  // without a separator.
  EXPECT_EQ(GetConversionsSummary({scale}), "Linear scale (factor 0.5, offset -1E20)");
}

TEST(ValueConversion, JSONRoundTripOfEveryKind) {
  TValueConversion scale = Configured(ctScale);
  scale.ScaleFactor = 0.5;
  scale.ScaleOffset = -3.25;
  TValueConversion fader = Fader(ctDBToFader, 10, 255);
  fader.FaderDBMin = -80;
  fader.FaderDBMax = 12;
  TValueConversion fixed = Configured(ctFixedValue);
  // Quotes and a letter of two UTF-8 bytes check that text is escaped on writing and restored on
  // reading.
  fixed.FixedValue = "\"quoted\" \xC3\xA4";
  // Includes an empty pair and an empty filter entry. Apply skips empty filter entries, but saving
  // and loading must keep them, or the conversion would change by being stored.
  const TValueConversion cases[] = {
      Configured(ctNegate),
      Mapping({{"1", "on"}, {"*", "off"}, {"", ""}}),
      scale,
      Fader(ctFaderToDB, 0, 1),
      fader,
      fixed,
      Filter({"^ON", "", "5"}, true, true, false),
      Filter({}, false, false, true),
  };
  for (const auto& c : cases) EXPECT_EQ(RoundTrip(c), c) << c.SaveToConfig()->AsJSon();
}

TEST(ValueConversion, JSONWritesOnlyTheKeysOfItsKind) {
  TValueConversion scale = Configured(ctScale);
  scale.ScaleFactor = 0.5;
  scale.ScaleOffset = 10;
  // This field and the next belong to other kinds. They are set on purpose, and the expected text
  // shows that they are not written.
  scale.FixedValue = "stray";
  scale.FilterValues = {"stray"};
  // Compares the exact text, which also fixes the order of the keys and the number format: an
  // offset of 10 is written without a decimal point.
  EXPECT_EQ(scale.SaveToConfig()->AsJSon(), R"({"Type":"Scale","Factor":0.5,"Offset":10})");
  EXPECT_EQ(Mapping({{"1", "on"}}).SaveToConfig()->AsJSon(),
            R"({"Type":"ValueMapping","Mapping":[{"From":"1","To":"on"}]})");
  EXPECT_EQ(Configured(ctFaderToDB).SaveToConfig()->AsJSon(),
            R"({"Type":"FaderToDB","FaderMin":0,"FaderMax":1,"DBMin":-400,"DBMax":0,"Curve":"Default"})");
  EXPECT_EQ(Filter({"a"}, true).SaveToConfig()->AsJSon(),
            R"({"Type":"Filter","Values":["a"],"Negate":false,"RegularExpression":true,"ReturnBool":false})");
  EXPECT_EQ(Configured(ctNegate).SaveToConfig()->AsJSon(), R"({"Type":"Negate"})");
}

TEST(ValueConversion, JSONReadDefaultsAndShapes) {
  TValueConversion expected;

  expected = {};
  // The kind falls back to that of a default conversion. The key "Value" is dropped along with the
  // unknown kind, as FixedValue stays empty in the expected object.
  EXPECT_EQ(Load(R"({"Type":"Bogus","Value":"x"})"), expected);  // unknown kind: Negate
  EXPECT_EQ(Load(R"({})"), expected);
  EXPECT_EQ(Load(R"({"Type":"negate"})"), expected);  // keys are case-sensitive
  TValueConversion fromNull;
  fromNull.LoadFromConfig(nullptr);
  EXPECT_EQ(fromNull, expected);

  expected = {};
  expected.ConversionType = ctScale;
  expected.ScaleFactor = 1;
  // "2" is text and not a number, so the factor keeps its default of 1 and is not converted.
  // "Value" belongs to another kind and is ignored.
  EXPECT_EQ(Load(R"({"Type":"Scale","Factor":"2","Value":"x"})"), expected);  // mistyped and foreign keys

  expected = {};
  expected.ConversionType = ctFaderToDB;
  expected.FaderMax = 1;
  // Reading has its own default here: a missing DBMin becomes -100, whereas Configure sets -400.
  // Using one default for both would change the meaning of stored conversions that lack the key.
  // The unknown curve name leaves the default curve.
  expected.FaderDBMin = -100;
  EXPECT_EQ(Load(R"({"Type":"FaderToDB","Curve":"Steep"})"), expected);

  expected = {};
  expected.ConversionType = ctValueMapping;
  expected.ValueMapping = {{"1", "on"}, {"*", "off"}};
  // An object serves as a short form in which the key is From and the value is To. Its members
  // have to keep their written order, because the first match wins when the mapping is applied.
  // The member with the number 5 is skipped, and so is the bare 7 in the array form below.
  EXPECT_EQ(Load(R"({"Type":"ValueMapping","Mapping":{"1":"on","x":5,"*":"off"}})"), expected);
  EXPECT_EQ(Load(R"({"Type":"ValueMapping","Mapping":[{"From":"1","To":"on"},7,{"From":"*","To":"off"}]})"), expected);
  // A missing From is read as empty text and the pair is kept.
  expected.ValueMapping = {{"", "x"}};
  EXPECT_EQ(Load(R"({"Type":"ValueMapping","Mapping":[{"To":"x"}]})"), expected);
  // A mapping that is neither an object nor an array gives an empty list, the same as a missing
  // one.
  expected.ValueMapping.clear();
  EXPECT_EQ(Load(R"({"Type":"ValueMapping","Mapping":"1=on"})"), expected);
  EXPECT_EQ(Load(R"({"Type":"ValueMapping"})"), expected);

  expected = {};
  expected.ConversionType = ctFilter;
  // Numbers and booleans in the list turn into their text, while null and the nested array are
  // left out. The 1 given for "Negate" is not a JSON boolean, so the switch stays false.
  expected.FilterValues = {"a", "5", "1.5", "true"};
  expected.FilterRegExp = true;
  EXPECT_EQ(Load(R"({"Type":"Filter","Values":["a",5,1.5,true,null,[1]],"RegularExpression":true,"Negate":1})"),
            expected);
}

TEST(ValueConversion, ConversionArrays) {
  std::vector<TValueConversion> list{Mapping({{"1", "on"}}), Configured(ctNegate)};
  auto array = SaveConversionsToConfig(list);
  EXPECT_EQ(array->GetCount(), 2);
  // Starts with a different conversion to show that loading replaces the list and does not append
  // to it.
  std::vector<TValueConversion> loaded{Configured(ctScale)};
  LoadConversionsFromConfig(ParsePersistentJSON(array->AsJSon())->AsArray(), loaded);
  EXPECT_EQ(loaded, list);

  // An entry that is not an object is skipped, and the conversions before it still load.
  array->AddString("not a conversion");
  LoadConversionsFromConfig(array, loaded);
  EXPECT_EQ(loaded, list);
  // A missing array empties the list; the two conversions loaded before must not stay.
  LoadConversionsFromConfig(nullptr, loaded);
  EXPECT_TRUE(loaded.empty());
}
