#include "lib/emberplus/EmberPlusValueMapping.h"

#include <gtest/gtest.h>

#include <limits>

namespace quintor {
namespace {

// Values set on a consumed device's parameters, as they go out to it.
TEST(EmberPlusValueMappingTest, ValuesAreTakenAsTheParameterTypeTakesThem) {
  struct Case {
    const char* Name;
    TParameterValue Value;
    EGlowParameterType Type;
    int32_t Factor;
    TGlowValueConversion Result;
    TGlowTreeValue Sent;
  };
  const int64_t max = std::numeric_limits<int64_t>::max();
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
    TGlowTreeValue sent;
    EXPECT_EQ(ParameterValueToGlowValueOfType(c.Value, c.Type, c.Factor, sent), c.Result);
    if (c.Result == gvcConverted) {
      EXPECT_EQ(sent, c.Sent);
    }
  }
}

}  // namespace
}  // namespace quintor
