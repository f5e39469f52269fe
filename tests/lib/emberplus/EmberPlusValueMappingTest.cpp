/*
 * Checks how values pass between parameter states and Ember+ values in both directions. The first
 * test converts a state to the type a device's parameter takes, including the refusals. The second
 * follows a received parameter into a TGlowTree, from there to a declaration, and from the
 * declaration to the form and value a provider serves. Both run tables of rows, and SCOPED_TRACE
 * puts the row's name into a failure.
 */
#include "lib/emberplus/EmberPlusValueMapping.h"

#include <gtest/gtest.h>

#include <limits>

#include "Classes/NumberText.h"

namespace quintor {
namespace {

// Values set on a consumed device's parameters, as they go out to it.
TEST(EmberPlusValueMappingTest, ValuesAreTakenAsTheParameterTypeTakesThem) {
  // Sent counts only when Result is gvcConverted. Rows that expect a refusal leave it empty,
  // because nothing is checked about the output value then.
  struct Case {
    const char* Name;
    TParameterValue Value;
    EGlowParameterType Type;
    // Multiplies the value on its way to the device's integer: "-3" with factor 100 goes out as
    // -300. Decimal text with factor 1 is rounded, halves away from zero (-6.5 gives -7), but with
    // factor 10 the product is cut: 7.29 gives 72.9 and then 72.
    int32_t Factor;
    TGlowValueConversion Result;
    TGlowTreeValue Sent;
  };
  // 2^63 - 1 has no exact double, the nearest one being 2^63. The row with this text therefore
  // fails if whole numbers are parsed by way of floating point.
  const int64_t max = std::numeric_limits<int64_t>::max();
  // Text and floating-point states differ on purpose: the text "17.7" becomes 18, the double 17.7
  // becomes 17. The double 0.57 times 100 is 56.99999999999999, so a bare cast would send 56 where
  // 57 is expected.
  const Case cases[] = {
      {"decimal text rounded", std::string("17.7"), GlowParameterType_Integer, 1, gvcConverted,
       TGlowTreeValue::NewInteger(18)},
      {"negative decimal text", std::string("-6.5"), GlowParameterType_Integer, 1, gvcConverted,
       TGlowTreeValue::NewInteger(-7)},
      {"text beyond 32 bits", std::string("2147483648"), GlowParameterType_Integer, 1, gvcConverted,
       TGlowTreeValue::NewInteger(2147483648)},
      {"largest 64-bit text", std::string("9223372036854775807"), GlowParameterType_Integer, 1, gvcConverted,
       TGlowTreeValue::NewInteger(max)},
      {"text with blanks", std::string(" 12 "), GlowParameterType_Integer, 1, gvcConverted,
       TGlowTreeValue::NewInteger(12)},
      {"text with exponent", std::string("1.25e3"), GlowParameterType_Integer, 1, gvcConverted,
       TGlowTreeValue::NewInteger(1250)},
      {"decimal text times the factor", std::string("7.29"), GlowParameterType_Integer, 10, gvcConverted,
       TGlowTreeValue::NewInteger(72)},
      {"whole text times the factor", std::string("-3"), GlowParameterType_Integer, 100, gvcConverted,
       TGlowTreeValue::NewInteger(-300)},
      {"enum index text", std::string("2"), GlowParameterType_Enum, 1, gvcConverted, TGlowTreeValue::NewEnum(2)},
      {"enum decimal text", std::string("1.6"), GlowParameterType_Enum, 1, gvcConverted, TGlowTreeValue::NewEnum(2)},
      {"enum text beyond 32 bits", std::string("4294967296"), GlowParameterType_Enum, 1, gvcConverted,
       TGlowTreeValue::NewEnum(4294967296)},
      {"no number", std::string("loud"), GlowParameterType_Integer, 1, gvcNotANumber, {}},
      {"empty text", std::string(""), GlowParameterType_Enum, 1, gvcNotANumber, {}},
      {"number with a tail", std::string("12dB"), GlowParameterType_Integer, 1, gvcNotANumber, {}},
      {"NaN text", std::string("nan"), GlowParameterType_Integer, 1, gvcNotANumber, {}},
      // Values of other types keep their conversions.
      {"float truncated", TParameterValue(17.7), GlowParameterType_Integer, 1, gvcConverted,
       TGlowTreeValue::NewInteger(17)},
      {"float times the factor", TParameterValue(0.57), GlowParameterType_Integer, 100, gvcConverted,
       TGlowTreeValue::NewInteger(57)},
      {"64-bit integer", TParameterValue(int64_t{-5000000000}), GlowParameterType_Integer, 1, gvcConverted,
       TGlowTreeValue::NewInteger(-5000000000)},
      {"text on a real", std::string("-6.5"), GlowParameterType_Real, 1, gvcConverted, TGlowTreeValue::NewReal(-6.5)},
      {"octets take nothing", std::string("0A"), GlowParameterType_Octets, 1, gvcNotWritable, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Declared inside the loop so that a row cannot pass on the value of the row before it.
    TGlowTreeValue sent;
    EXPECT_EQ(ParameterValueToGlowValueOfType(c.Value, c.Type, c.Factor, sent), c.Result);
    if (c.Result == gvcConverted) {
      EXPECT_EQ(sent, c.Sent);
    }
  }
}

// What a consumed device says of a parameter's values reaches the declaration, and the provider
// serves a declaration in that form again: an enumeration as an enumeration, a range as a range.
TEST(EmberPlusValueMappingTest, RangesAndEnumerationsSurviveTheWayThrough) {
  // One row holds three stages of the same parameter: what the device sent, the declaration made
  // of it, and what is served from that declaration.
  struct Case {
    const char* Name;
    EGlowParameterType Type;
    // Tells which members of Received the device sent. A default-valued member would otherwise
    // look the same as one that was sent.
    uint32_t Fields;
    SGlowParameter Received;
    TParameterValue Reported;  // the state the consumer publishes for the device's value
    // The declaration
    TParameterValueType ValueType;
    std::string Range;  // "integer lo..hi", "float lo..hi" or ""
    std::string CaptionMapping;
    // and how the provider serves it again
    EGlowParameterType ServedType;
    // Written like Range but built from the bounds of the served form, so a range lost or retyped
    // in the second step shows up here.
    std::string ServedRange;
    std::string ServedEnumeration;
    TGlowTreeValue ServedValue;
  };
  // Lets a row set a few members of an otherwise default SGlowParameter inside the table's
  // initializer.
  auto parameter = [](auto iSet) {
    SGlowParameter p;
    iSet(p);
    return p;
  };
  // A range needs both bounds; the last row sends the minimum alone and expects no range.
  const uint32_t range = GlowFieldFlag_Minimum | GlowFieldFlag_Maximum;
  const Case cases[] = {
      {"integer with a range", GlowParameterType_Integer, range, parameter([](SGlowParameter& p) {
         // A bound is its type, then the integer, then the real. The type picks the member that
         // counts, and the other stays 0.
         p.Minimum = {GlowParameterType_Integer, -100, 0};
         p.Maximum = {GlowParameterType_Integer, 100, 0};
       }),
       TParameterValue(12.0), pvtInteger, "integer -100..100", "", GlowParameterType_Integer, "integer -100..100", "",
       TGlowTreeValue::NewInteger(12)},
      {"integer with a factor", GlowParameterType_Integer, range | GlowFieldFlag_Factor,
       parameter([](SGlowParameter& p) {
         // Bounds arrive in the device's scaled integers. Divided by the factor 10, -1000 becomes
         // -100 and 125 becomes 12.5, so the range is declared as float and the parameter is
         // served as a real.
         p.Minimum = {GlowParameterType_Integer, -1000, 0};
         p.Maximum = {GlowParameterType_Integer, 125, 0};
         p.Factor = 10;
       }),
       TParameterValue(12.5), pvtInteger, "float -100..12.5", "", GlowParameterType_Real, "float -100..12.5", "",
       TGlowTreeValue::NewReal(12.5)},
      {"real with a range", GlowParameterType_Real, range, parameter([](SGlowParameter& p) {
         p.Minimum = {GlowParameterType_Real, 0, -20.0};
         p.Maximum = {GlowParameterType_Real, 0, 0.1};
       }),
       TParameterValue(-6.5), pvtFloat, "float -20..0.1", "", GlowParameterType_Real, "float -20..0.1", "",
       TGlowTreeValue::NewReal(-6.5)},
      {"enumeration", GlowParameterType_Enum, GlowFieldFlag_Enumeration,
       parameter([](SGlowParameter& p) { p.Enumeration = "Off\nOn\nAuto"; }), TParameterValue(2.0), pvtInteger, "",
       "0=Off\r\n1=On\r\n2=Auto", GlowParameterType_Enum, "", "Off\nOn\nAuto", TGlowTreeValue::NewEnum(2)},
      {"enumeration map with a gap", GlowParameterType_Enum, GlowFieldFlag_EnumMap, parameter([](SGlowParameter& p) {
         // In the served enumeration the line's position is the index. The missing value 1 must
         // leave an empty line, or "High" would move from 2 to 1.
         p.EnumMap = {{"Low", 0}, {"High", 2}};
       }),
       TParameterValue(2.0), pvtInteger, "", "0=Low\r\n2=High", GlowParameterType_Enum, "", "Low\n\nHigh",
       TGlowTreeValue::NewEnum(2)},
      {"enumeration map with negative values", GlowParameterType_Enum, GlowFieldFlag_EnumMap,
       parameter([](SGlowParameter& p) {
         // A position in a list of lines cannot be -1, so the parameter is served as a plain
         // integer without an enumeration, while the caption mapping keeps both names.
         p.EnumMap = {{"Minus", -1}, {"Plus", 1}};
       }),
       TParameterValue(-1.0), pvtInteger, "", "-1=Minus\r\n1=Plus", GlowParameterType_Integer, "", "",
       TGlowTreeValue::NewInteger(-1)},
      {"minimum alone is no range", GlowParameterType_Real, GlowFieldFlag_Minimum, parameter([](SGlowParameter& p) {
         p.Minimum = {GlowParameterType_Real, 0, 1.5};
       }),
       TParameterValue(0.1), pvtFloat, "", "", GlowParameterType_Real, "", "", TGlowTreeValue::NewReal(0.1)},
  };
  auto rangeText = [](const TParameterValueDefinition& d) -> std::string {
    if (d.IntegerRangeSet) return "integer " + IntToText(d.IntegerRangeLow) + ".." + IntToText(d.IntegerRangeHigh);
    if (d.FloatRangeSet) return "float " + FloatToText(d.FloatRangeLow) + ".." + FloatToText(d.FloatRangeHigh);
    return "";
  };
  auto boundText = [](const SGlowMinMax& m) -> std::string {
    if (m.Type == GlowParameterType_Integer) return IntToText(m.Integer);
    if (m.Type == GlowParameterType_Real) return FloatToText(m.Real);
    return "";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new tree for each row, since the path is the same and fields of an earlier row would
    // otherwise stay on the parameter.
    TGlowTree tree;
    TGlowTreeParameter* p = tree.FindOrCreateParameter("Device/p");
    p->ReadGlowParameter(c.Received, c.Fields);
    // The type is handed over separately because the rows set no Type in Received.
    const TParameterValueDefinition definition = ValueDefinitionOfGlowParameter(*p, c.Type);
    EXPECT_EQ(definition.ValueType, c.ValueType);
    EXPECT_EQ(rangeText(definition), c.Range);
    EXPECT_EQ(definition.CaptionMapping, c.CaptionMapping);

    // The form is made from the declaration alone, so whatever the provider serves must have
    // survived in it.
    const TGlowServedForm form = GlowServedFormOf(definition);
    EXPECT_EQ(form.Type, c.ServedType);
    const std::string served =
        form.Minimum.Type == GlowParameterType_None
            ? ""
            : std::string(form.Minimum.Type == GlowParameterType_Integer ? "integer " : "float ") +
                  boundText(form.Minimum) + ".." + boundText(form.Maximum);
    EXPECT_EQ(served, c.ServedRange);
    EXPECT_EQ(form.Enumeration, c.ServedEnumeration);
    EXPECT_EQ(GlowValueOfForm(c.Reported, form), c.ServedValue);
  }
  // Declarations of other connections: a trigger stays a trigger whatever its state says.
  EXPECT_EQ(GlowValueOfForm(TParameterValue(true), GlowServedFormOf(TParameterValueDefinition::NewTrigger())),
            TGlowTreeValue::NewTrigger());
  // Without range or captions an integer declaration is served as a plain integer.
  EXPECT_EQ(GlowValueOfForm(TParameterValue(int64_t{7}), GlowServedFormOf(TParameterValueDefinition::NewInteger())),
            TGlowTreeValue::NewInteger(7));
}

}  // namespace
}  // namespace quintor
