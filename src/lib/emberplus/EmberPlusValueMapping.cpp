/*
 * Converts values, ranges, enumerations and argument lists between the program's own parameter
 * types, Glow types and JSON text. For a Glow tree parameter, EffectiveGlowType settles its type,
 * ValueDefinitionOfGlowParameter describes it as a parameter definition, GlowValueToParameterValue
 * reads its values and ParameterValueToGlowValueOfType prepares values of its type. For a
 * parameter to be served, GlowServedFormOf turns its definition into a form once, and
 * GlowValueOfForm then fits each value to that form. Captions travel as "index=name" lines on the
 * parameter side and as bare lines, whose position is the index, on the Glow side. The functions
 * are free and share no mutable state; failures come back as results or error texts.
 */
#include "lib/emberplus/EmberPlusValueMapping.h"

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "Classes/Exceptions.h"
#include "Classes/NumberText.h"
#include "Classes/Utils.h"
#include "lib/emberplus/EmberPlusError.h"

namespace quintor {

// The switch has no default, so a value type outside the enumerators drops out of it and gives
// None.
EGlowParameterType GlowTypeOfValueType(TParameterValueType iValueType) {
  switch (iValueType) {
    case pvtInteger: return GlowParameterType_Integer;
    case pvtFloat: return GlowParameterType_Real;
    case pvtBoolean: return GlowParameterType_Boolean;
    case pvtString: return GlowParameterType_String;
    case pvtTrigger: return GlowParameterType_Trigger;
  }
  return GlowParameterType_None;
}

// Not an exact inverse of GlowTypeOfValueType: Enum folds into integer, and Octets and None become
// string. Octets as string agrees with GlowValueToParameterValue, which hands them over as
// hexadecimal text.
TParameterValueType ValueTypeOfGlowType(EGlowParameterType iGlowType) {
  switch (iGlowType) {
    case GlowParameterType_Integer:
    case GlowParameterType_Enum: return pvtInteger;
    case GlowParameterType_Real: return pvtFloat;
    case GlowParameterType_Boolean: return pvtBoolean;
    case GlowParameterType_Trigger: return pvtTrigger;
    case GlowParameterType_String:
    case GlowParameterType_Octets:
    case GlowParameterType_None: break;
  }
  return pvtString;
}

TGlowTreeValue ParameterValueToGlowValue(const TParameterValue& iValue) {
  switch (iValue.ValueType) {
    case pvtInteger: return TGlowTreeValue::NewInteger(iValue.IntegerValue);
    case pvtFloat: return TGlowTreeValue::NewReal(iValue.FloatValue);
    case pvtBoolean: return TGlowTreeValue::NewBoolean(iValue.BooleanValue);
    case pvtString: return TGlowTreeValue::NewString(iValue.StringValue);
    case pvtTrigger: return TGlowTreeValue::NewTrigger();
  }
  return TGlowTreeValue::NewNone();
}

// iFactor is the number of wire steps per unit, so a wire integer is divided by it: 57 with factor
// 100 gives 0.57. Factors 0 and 1 leave the number as it is, which also avoids a division by zero.
// Integer and Enum values pass through double, so beyond 2^53 they may lose their last digits. A
// trigger carries no value and is given as true; a value without a type becomes false.
TParameterValue GlowValueToParameterValue(const TGlowTreeValue& iValue, int32_t iFactor) {
  switch (iValue.ParameterType) {
    case GlowParameterType_Integer: {
      const double value = static_cast<double>(iValue.IntegerValue);
      return TParameterValue(iFactor != 1 && iFactor != 0 ? value / iFactor : value);
    }
    case GlowParameterType_Enum: return TParameterValue(static_cast<double>(iValue.EnumValue));
    case GlowParameterType_Real: return TParameterValue(iValue.RealValue);
    case GlowParameterType_String: return TParameterValue(iValue.StringValue);
    case GlowParameterType_Boolean: return TParameterValue(iValue.BooleanValue);
    case GlowParameterType_Trigger: return TParameterValue(true);
    case GlowParameterType_Octets: {
      std::string text;
      BytesToHexText(iValue.OctetsValue, 0, -1, text);
      return TParameterValue(std::move(text));
    }
    case GlowParameterType_None: break;
  }
  return TParameterValue(false);
}

namespace {

// Truncated toward zero, except that a product within 1e-9 of an integer is that integer:
// 0.57 * 100 is 56.99999999999999 in binary and must still send 57.
int64_t ScaledInteger(double iValue, int32_t iFactor) {
  // The factor is applied in double, so a large product loses low digits instead of overflowing an
  // integer multiplication.
  const double product = iValue * iFactor;
  // Infinity goes to the end of the range that matches its sign. NaN compares false with 0 and
  // therefore takes the minimum, which is why IntegerOfText turns NaN away before it gets here.
  if (!std::isfinite(product))
    return product > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  const double nearest = std::round(product);
  // Example with factor 100: 1.239 gives 123.9 and is cut to 123, and -1.239 becomes -123.
  const double chosen = std::fabs(product - nearest) <= 1e-9 ? nearest : std::trunc(product);
  // The literal is 2^63, which a double holds exactly while the largest int64_t does not. Casting
  // a double at or above it is undefined, so both ends are settled before the cast.
  if (chosen >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (chosen <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(chosen);
}

// A text for an Integer or Enum parameter (from REST, MQTT or a rule) as the number it spells:
// whole numbers with all 64 bits, decimals rounded (or scaled by the factor like any float).
std::optional<int64_t> IntegerOfText(const std::string& iText, int32_t iFactor) {
  // Only blanks and tabs are trimmed. A text that is empty or holds nothing else has no first
  // character to find and counts as no number, not as 0.
  const size_t first = iText.find_first_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  const std::string_view text = std::string_view(iText).substr(first, iText.find_last_not_of(" \t") + 1 - first);
  // Whole numbers are tried first because a detour through double would round those above 2^53.
  // With another factor the detour is taken anyway: "12" with factor 10 gives 120.
  if (const auto whole = TextToInt64(text)) {
    if (iFactor == 1) return *whole;
    return ScaledInteger(static_cast<double>(*whole), iFactor);
  }
  const auto number = TextToFloat(text);
  if (!number || std::isnan(*number)) return std::nullopt;
  if (iFactor != 1) return ScaledInteger(*number, iFactor);
  // Rounding comes first because ScaledInteger truncates: "2.6" gives 3 here, while "2.67" with
  // factor 10 gives 26.7 and is cut to 26.
  return ScaledInteger(std::round(*number), 1);
}

}  // namespace

// oValue is written only when gvcConverted is returned; on gvcNotANumber and gvcNotWritable the
// caller's value stays as it was. Only texts for Integer and Enum can fail to be numbers here.
TGlowValueConversion ParameterValueToGlowValueOfType(const TParameterValue& iValue, EGlowParameterType iGlowType,
                                                     int32_t iFactor, TGlowTreeValue& oValue) {
  switch (iGlowType) {
    case GlowParameterType_Integer:
    case GlowParameterType_Enum: {
      int64_t number;
      if (iValue.ValueType == pvtString) {
        // An enumeration's number is an index, not a measured quantity, so the factor is never
        // applied to it. For an Integer parameter the text "1.5" with factor 10 becomes 15.
        const auto parsed = IntegerOfText(iValue.StringValue, iGlowType == GlowParameterType_Enum ? 1 : iFactor);
        if (!parsed) return gvcNotANumber;
        number = *parsed;
      } else if (iGlowType == GlowParameterType_Integer && iFactor != 1) {
        // The value is in units and the wire wants steps, the reverse of the division in
        // GlowValueToParameterValue.
        number = ScaledInteger(iValue.ToFloat(), iFactor);
      } else {
        // Without a factor, and for Enum, the value's own integer conversion is used and no
        // scaling in double takes place.
        number = iValue.ToInteger();
      }
      oValue =
          iGlowType == GlowParameterType_Enum ? TGlowTreeValue::NewEnum(number) : TGlowTreeValue::NewInteger(number);
      return gvcConverted;
    }
    case GlowParameterType_Real: oValue = TGlowTreeValue::NewReal(iValue.ToFloat()); return gvcConverted;
    case GlowParameterType_String: oValue = TGlowTreeValue::NewString(iValue.ToString()); return gvcConverted;
    case GlowParameterType_Boolean: oValue = TGlowTreeValue::NewBoolean(iValue.ToBoolean()); return gvcConverted;
    case GlowParameterType_Trigger: oValue = TGlowTreeValue::NewTrigger(); return gvcConverted;
    // These two have no conversion from a parameter value, so they fall through to gvcNotWritable.
    case GlowParameterType_Octets:
    case GlowParameterType_None: break;
  }
  return gvcNotWritable;
}

namespace {

// Accepts integer and finite real bounds only. oValue may already be written when an infinite or
// NaN bound returns false, so it counts only after true.
bool BoundOf(const SGlowMinMax& iBound, double& oValue) {
  switch (iBound.Type) {
    case GlowParameterType_Integer: oValue = static_cast<double>(iBound.Integer); return true;
    case GlowParameterType_Real: oValue = iBound.Real; return std::isfinite(iBound.Real);
    default: return false;
  }
}

// Rounds to the nearest integer, halves away from zero, where ScaledInteger truncates: 2.5 becomes
// 3. Values at or beyond the 64-bit ends stop there, since llround has no defined result outside
// its range.
int64_t ClampedInteger(double iValue) {
  if (iValue >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (iValue <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::llround(iValue));
}

// An enumeration text is far from unbounded in practice; a caption mapping with other keys
// (negative, sparse beyond this) is served as a plain integer.
constexpr int64_t kMaxServedEnumerationSize = 4096;

}  // namespace

// The type is taken from iGlowType, not read from the parameter, so the caller decides how the
// parameter is seen. Whatever can't be used, such as a lone bound, is left out and the plain
// definition of that type remains.
TParameterValueDefinition ValueDefinitionOfGlowParameter(const TGlowTreeParameter& iParameter,
                                                         EGlowParameterType iGlowType) {
  TParameterValueDefinition definition = TParameterValueDefinition::Create(ValueTypeOfGlowType(iGlowType));
  double low = 0, high = 0;
  // Both bounds must be present, numeric, finite and in order; a single missing or reversed one
  // drops the whole range. The field flags are tested first, so a bound is read only when the
  // parameter has it.
  const bool ranged = (iParameter.Fields() & GlowFieldFlag_Minimum) && (iParameter.Fields() & GlowFieldFlag_Maximum) &&
                      BoundOf(iParameter.Minimum(), low) && BoundOf(iParameter.Maximum(), high) && low <= high;
  switch (iGlowType) {
    case GlowParameterType_Integer: {
      if (!ranged) break;
      const int32_t factor = iParameter.GetEffectiveFactor();
      if (factor == 1 || factor == 0)
        return TParameterValueDefinition::NewIntegerWithRange(ClampedInteger(low), ClampedInteger(high));
      // The bounds are in wire steps and are divided like the values. A range of 0 to 1000 with
      // factor 10 becomes 0 to 100. A negative factor turns the order round, with -10 giving -100
      // to 0, hence min and max below. The definition keeps its integer type while carrying a
      // float range, a combination that GlowServedFormOf recognizes and serves as Real.
      const double a = low / factor, b = high / factor;
      definition.FloatRangeSet = true;
      definition.FloatRangeLow = definition.FloatDefaultLow = std::min(a, b);
      definition.FloatRangeHigh = definition.FloatDefaultHigh = std::max(a, b);
      break;
    }
    case GlowParameterType_Real:
      if (ranged) return TParameterValueDefinition::NewFloatWithRange(low, high);
      break;
    case GlowParameterType_Enum: {
      std::string mapping;
      // Builds the "index=name" lines that EnumerationOfCaptionMapping can read back; the
      // separator goes before every line but the first.
      auto add = [&](int64_t iIndex, std::string_view iName) {
        if (!mapping.empty()) mapping += "\r\n";
        mapping += IntToText(iIndex) + "=" + std::string(iName);
      };
      // A filled map wins over the enumeration text because it carries explicit numbers, whereas
      // the text implies them by line position. An empty map falls back to the text.
      if ((iParameter.Fields() & GlowFieldFlag_EnumMap) && !iParameter.EnumMap().empty()) {
        for (const auto& [name, value] : iParameter.EnumMap()) add(value, name);
      } else if (iParameter.Fields() & GlowFieldFlag_Enumeration) {
        const std::string& text = iParameter.Enumeration();
        int64_t index = 0;
        // "Off\nOn" gives "0=Off" and "1=On". The comparison includes text.size() so that an empty
        // last line still gets its index: "A\n" yields entries 0 and 1. The loop ends because
        // start moves past the end after the last line. Empty names are kept, as skipping one
        // would shift the indexes behind it.
        for (size_t start = 0; start <= text.size(); ++index) {
          size_t end = text.find('\n', start);
          if (end == std::string::npos) end = text.size();
          std::string_view name(text.data() + start, end - start);
          // Texts with "\r\n" line ends would otherwise carry the carriage return into the name.
          if (!name.empty() && name.back() == '\r') name.remove_suffix(1);
          add(index, name);
          start = end + 1;
        }
      }
      definition.CaptionMapping = std::move(mapping);
      break;
    }
    default: break;
  }
  return definition;
}

namespace {

// The names of a caption mapping whose keys are the indexes 0..n-1 (in any order, gaps allowed),
// one per line; empty when the keys are anything else.
std::string EnumerationOfCaptionMapping(const std::string& iMapping) {
  // The ordered map sorts the keys, so the largest index is at its end, and it reveals duplicates.
  std::map<int64_t, std::string> names;
  for (size_t start = 0; start < iMapping.size();) {
    // Either character ends a line, so "\r\n" produces an empty piece between its two characters,
    // which is skipped below.
    size_t end = iMapping.find_first_of("\r\n", start);
    if (end == std::string::npos) end = iMapping.size();
    const std::string_view line(iMapping.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const size_t equals = line.find('=');
    const auto key = equals == std::string_view::npos ? std::nullopt : TextToInt64(line.substr(0, equals));
    // One unusable line rejects the whole mapping, since a partial enumeration would show wrong or
    // missing names. The upper limit also bounds the output: gaps are filled with empty lines, so
    // a single huge key would otherwise create a huge text.
    if (!key || *key < 0 || *key >= kMaxServedEnumerationSize || names.contains(*key)) return "";
    names[*key] = std::string(line.substr(equals + 1));
  }
  if (names.empty()) return "";
  std::string text;
  // Each gap becomes an empty line so that the position of a name stays its index: "0=A" and "2=C"
  // give "A\n\nC".
  for (int64_t index = 0; index <= names.rbegin()->first; ++index) {
    if (index > 0) text += '\n';
    if (auto it = names.find(index); it != names.end()) text += it->second;
  }
  return text;
}

}  // namespace

// Chooses the Glow type and the bounds or enumeration that go with it. Bounds that are not set
// here keep the defaults of a new form.
TGlowServedForm GlowServedFormOf(const TParameterValueDefinition& iDefinition) {
  TGlowServedForm form;
  form.Type = GlowTypeOfValueType(iDefinition.ValueType);
  auto integerRange = [&] {
    form.Minimum = {GlowParameterType_Integer, iDefinition.IntegerRangeLow, 0};
    form.Maximum = {GlowParameterType_Integer, iDefinition.IntegerRangeHigh, 0};
  };
  auto floatRange = [&] {
    form.Minimum = {GlowParameterType_Real, 0, iDefinition.FloatRangeLow};
    form.Maximum = {GlowParameterType_Real, 0, iDefinition.FloatRangeHigh};
  };
  if (iDefinition.ValueType == pvtInteger) {
    form.Enumeration = EnumerationOfCaptionMapping(iDefinition.CaptionMapping);
    // The order decides: usable captions make the parameter an Enum and its range is dropped, then
    // an integer range applies, then a float range. An integer with none of these stays a plain
    // Integer without bounds.
    if (!form.Enumeration.empty()) {
      form.Type = GlowParameterType_Enum;
    } else if (iDefinition.IntegerRangeSet) {
      integerRange();
    } else if (iDefinition.FloatRangeSet) {
      // An integer in fractions of its unit (a device's integer with a factor): served as what it is.
      form.Type = GlowParameterType_Real;
      floatRange();
    }
  } else if (iDefinition.ValueType == pvtFloat && iDefinition.FloatRangeSet) {
    floatRange();
  }
  return form;
}

// A value that doesn't fit the form is not forced into it but keeps its own type, so the result
// can differ from iForm.Type: a string for an Enum form is returned as a string.
TGlowTreeValue GlowValueOfForm(const TParameterValue& iValue, const TGlowServedForm& iForm) {
  const bool number = iValue.ValueType == pvtInteger || iValue.ValueType == pvtFloat;
  switch (iForm.Type) {
    case GlowParameterType_Trigger: return TGlowTreeValue::NewTrigger();
    case GlowParameterType_Enum:
      // A float for an Enum is rounded to the nearest index, so 1.6 selects 2.
      if (number)
        return TGlowTreeValue::NewEnum(iValue.ValueType == pvtInteger ? iValue.IntegerValue
                                                                      : ClampedInteger(iValue.FloatValue));
      break;
    case GlowParameterType_Integer:
      // Only a float that is a whole number becomes an integer: 3.0 turns into 3, while 3.5 stays
      // real so that its fraction isn't lost. The limit lies just below 2^63 and keeps the cast in
      // range.
      if (iValue.ValueType == pvtFloat && std::isfinite(iValue.FloatValue) &&
          iValue.FloatValue == std::trunc(iValue.FloatValue) && std::fabs(iValue.FloatValue) < 9.2e18)
        return TGlowTreeValue::NewInteger(static_cast<int64_t>(iValue.FloatValue));
      break;
    case GlowParameterType_Real:
      if (number) return TGlowTreeValue::NewReal(iValue.ToFloat());
      break;
    default: break;
  }
  return ParameterValueToGlowValue(iValue);
}

// Reads one number out of a stream's octets, as the descriptor's format and offset say. False
// means the number doesn't lie wholly within iBytes, and oValue is then untouched.
bool DecodeStreamValue(std::span<const uint8_t> iBytes, const SGlowStreamDescriptor& iDescriptor, double& oValue) {
  const int format = iDescriptor.Format;
  // Bits 1 and 2 of the format are the power of two of the size, bit 0 means little-endian and bit
  // 3 signed. Format 10 is 8 + 2: a signed, big-endian number of two octets.
  const size_t size = size_t{1} << ((format & 6) >> 1);  // 1, 2, 4 or 8 octets
  // The sign is tested before the cast, as a negative offset would turn into a huge unsigned
  // number.
  if (iDescriptor.Offset < 0 || static_cast<size_t>(iDescriptor.Offset) + size > iBytes.size()) return false;
  const uint8_t* p = iBytes.data() + iDescriptor.Offset;
  const bool littleEndian = (format & 1) != 0 && size > 1;
  uint64_t raw = 0;
  // i counts from the least significant octet, so big-endian data is read from its end. The octets
  // FF FE in big-endian order give 0xFFFE, whatever the byte order of the machine.
  for (size_t i = 0; i < size; ++i) raw |= uint64_t{p[littleEndian ? i : size - 1 - i]} << (8 * i);
  if (format >= GlowStreamFormat_Float32BE) {
    oValue =
        size == 4 ? static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(raw))) : std::bit_cast<double>(raw);
  } else if (format & 8) {
    // Moves the number's top bit to bit 63, so that shifting back as a signed value copies it
    // downwards. For two octets the shift is 48 and 0xFFFE becomes -2; for eight octets it is 0.
    const int shift = static_cast<int>(64 - 8 * size);
    oValue = static_cast<double>(static_cast<int64_t>(raw << shift) >> shift);  // sign-extended
  } else {
    oValue = static_cast<double>(raw);
  }
  return true;
}

const char* GlowTypeName(EGlowParameterType iType) {
  switch (iType) {
    case GlowParameterType_Integer: return "integer";
    case GlowParameterType_Real: return "real";
    case GlowParameterType_String: return "string";
    case GlowParameterType_Boolean: return "boolean";
    case GlowParameterType_Trigger: return "trigger";
    case GlowParameterType_Enum: return "enum";
    case GlowParameterType_Octets: return "octets";
    case GlowParameterType_None: break;
  }
  return "null";
}

namespace {

using TJson = nlohmann::json;

// Takes a JSON number only if it names an integer that fits in 64 signed bits, and leaves oValue
// alone otherwise. The library's is_number_integer is true for unsigned numbers as well, so these
// are kept apart for a range check of their own.
bool JsonToInteger(const TJson& iJson, int64_t& oValue) {
  if (iJson.is_number_integer() && !iJson.is_number_unsigned()) {
    oValue = iJson.get<int64_t>();
    return true;
  }
  if (iJson.is_number_unsigned()) {
    const uint64_t value = iJson.get<uint64_t>();
    // 9223372036854775808 fits the unsigned type but would turn negative in the cast, so it is
    // refused.
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    oValue = static_cast<int64_t>(value);
    return true;
  }
  // 12.0 or 1e3 name an integer too; 12.5 does not.
  if (!iJson.is_number_float()) return false;
  const double value = iJson.get<double>();
  // The limits are uneven because -2^63 is a valid int64_t and 2^63 is not. Integers too long for
  // 64 bits arrive here too, since the parser stores them as floats.
  if (!std::isfinite(value) || std::trunc(value) != value || value < -9.2233720368547758e18 ||
      value >= 9.2233720368547758e18)
    return false;
  oValue = static_cast<int64_t>(value);
  return true;
}

// "0A FF" or "0aff": pairs of hexadecimal digits, blanks between them allowed.
bool HexTextToBytes(const std::string& iText, std::vector<uint8_t>& oBytes) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  oBytes.clear();
  for (size_t i = 0; i < iText.size();) {
    if (iText[i] == ' ') {
      ++i;
      continue;
    }
    // Blanks may stand between pairs but not inside one: "0 A" fails, as does a lone last digit in
    // "0A F". On failure oBytes may hold the bytes read so far; an empty text succeeds with no
    // bytes.
    if (i + 1 >= iText.size() || digit(iText[i]) < 0 || digit(iText[i + 1]) < 0) return false;
    oBytes.push_back(static_cast<uint8_t>(digit(iText[i]) * 16 + digit(iText[i + 1])));
    i += 2;
  }
  return true;
}

// One argument of a declared type; false when the JSON value cannot be one.
bool JsonToGlowValueOfType(const TJson& iJson, EGlowParameterType iType, SGlowValue& oValue) {
  // Starts from a fresh value so that only the member belonging to iType is filled.
  oValue = SGlowValue();
  oValue.Type = iType;
  switch (iType) {
    case GlowParameterType_Integer:
    case GlowParameterType_Enum: return JsonToInteger(iJson, oValue.Integer);
    case GlowParameterType_Real:
      // Integers are accepted for a real as well, so 3 is taken as 3.0.
      if (!iJson.is_number()) return false;
      oValue.Real = iJson.get<double>();
      return true;
    case GlowParameterType_String:
      if (!iJson.is_string()) return false;
      oValue.String = iJson.get<std::string>();
      return true;
    case GlowParameterType_Boolean:
      if (!iJson.is_boolean()) return false;
      oValue.Boolean = iJson.get<bool>();
      return true;
    case GlowParameterType_Octets:
      return iJson.is_string() && HexTextToBytes(iJson.get_ref<const std::string&>(), oValue.Octets);
    case GlowParameterType_Trigger:
    // A trigger has no content to pass, so only null is accepted and the value goes out without a
    // type.
    case GlowParameterType_None: oValue.Type = GlowParameterType_None; return iJson.is_null();
  }
  return false;
}

// Must stay in step with what JsonToGlowValueOfType accepts, as it completes the "must be" message
// when that function refuses an argument.
const char* ExpectedText(EGlowParameterType iType) {
  switch (iType) {
    case GlowParameterType_Integer:
    case GlowParameterType_Enum: return "an integer";
    case GlowParameterType_Real: return "a number";
    case GlowParameterType_String: return "a string";
    case GlowParameterType_Boolean: return "true or false";
    case GlowParameterType_Octets: return "a string of hexadecimal bytes";
    case GlowParameterType_Trigger:
    case GlowParameterType_None: break;
  }
  return "null";
}

}  // namespace

// With iTypes each argument must match the declared type at its position; with a null iTypes the
// JSON itself decides the types. oError is set only on failure, and oValues may then already hold
// the arguments before the refused one.
bool JsonTextToGlowTuple(const std::string& iText, const std::vector<EGlowParameterType>* iTypes,
                         std::vector<SGlowValue>& oValues, std::string& oError) {
  oValues.clear();
  bool nested = false;
  TJson array;
  try {
    // Nested arrays and objects are dropped while parsing, so no depth of them costs anything.
    array = TJson::parse(iText, [&](int iDepth, TJson::parse_event_t iEvent, TJson&) {
      // The outermost array starts at depth 0 and is let through, as is an outermost object, which
      // is_array turns away later. In "[1,[2]]" the inner array starts at depth 1 and is
      // discarded.
      if (iDepth > 0 && (iEvent == TJson::parse_event_t::array_start || iEvent == TJson::parse_event_t::object_start)) {
        nested = true;
        return false;
      }
      return true;
    });
  } catch (const TJson::exception&) {
    oError = "the arguments are not a JSON array";
    return false;
  }
  if (!array.is_array()) {
    oError = "the arguments are not a JSON array";
    return false;
  }
  // Must come before the counts: a discarded item is missing from the array, so "[1,[2]]" would
  // otherwise pass as a single argument.
  if (nested) {
    oError = "an argument is an array or an object";
    return false;
  }
  if (array.size() > kGlowMaxTupleItems) {
    oError = Format("more than %d arguments", static_cast<int>(kGlowMaxTupleItems));
    return false;
  }
  if (iTypes != nullptr && array.size() != iTypes->size()) {
    oError = Format("expected %d arguments, got %d", iTypes->size(), array.size());
    return false;
  }
  for (size_t i = 0; i < array.size(); ++i) {
    const TJson& item = array[i];
    SGlowValue value;
    if (iTypes != nullptr) {
      if (!JsonToGlowValueOfType(item, (*iTypes)[i], value)) {
        oError = Format("argument %d must be %s", i + 1, ExpectedText((*iTypes)[i]));
        return false;
      }
    } else if (item.is_number_float()) {
      // Floats are picked out first because is_number is true for them too. Without a declared
      // type 12.0 stays a real, whereas a declared integer would accept it as 12.
      JsonToGlowValueOfType(item, GlowParameterType_Real, value);
    } else if (item.is_number()) {
      if (!JsonToGlowValueOfType(item, GlowParameterType_Integer, value)) {
        oError = Format("argument %d is beyond 64 bits", i + 1);
        return false;
      }
    } else if (item.is_string()) {
      JsonToGlowValueOfType(item, GlowParameterType_String, value);
    } else if (item.is_boolean()) {
      JsonToGlowValueOfType(item, GlowParameterType_Boolean, value);
    }  // null stays a value without a type
    oValues.push_back(std::move(value));
  }
  return true;
}

// Counterpart of JsonTextToGlowTuple. Types are not recorded in the text: octets become a
// hexadecimal string, an enum its number and a trigger null, so reading the text back without
// declared types can give other types.
std::string GlowTupleToJsonText(const std::vector<SGlowValue>& iValues) {
  TJson array = TJson::array();
  for (const auto& value : iValues) {
    switch (value.Type) {
      case GlowParameterType_Integer:
      case GlowParameterType_Enum: array.push_back(value.Integer); break;
      case GlowParameterType_Real: array.push_back(value.Real); break;  // not finite: null
      case GlowParameterType_String: array.push_back(value.String); break;
      case GlowParameterType_Boolean: array.push_back(value.Boolean); break;
      case GlowParameterType_Octets: {
        std::string text;
        BytesToHexText(value.Octets, 0, -1, text);
        array.push_back(std::move(text));
        break;
      }
      case GlowParameterType_Trigger:
      case GlowParameterType_None: array.push_back(nullptr); break;
    }
  }
  // A provider's text that is not UTF-8 must not cost the result.
  return array.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

// The order of the tests matters. An explicitly declared trigger stays one even with an
// enumeration attached, while any other parameter with an enumeration or a map counts as Enum,
// even if it is declared as an integer. The rest is left to the parameter itself.
EGlowParameterType EffectiveGlowType(const TGlowTreeParameter& iParameter) {
  const uint32_t fields = iParameter.Fields();
  if ((fields & GlowFieldFlag_Type) && iParameter.ParameterType() == GlowParameterType_Trigger)
    return GlowParameterType_Trigger;
  if (fields & (GlowFieldFlag_Enumeration | GlowFieldFlag_EnumMap)) return GlowParameterType_Enum;
  return iParameter.GetEffectiveParameterType();
}

}  // namespace quintor
