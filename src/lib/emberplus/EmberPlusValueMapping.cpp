#include "lib/emberplus/EmberPlusValueMapping.h"

#include <bit>
#include <cmath>
#include <limits>

#include "Classes/Utils.h"

namespace quintor {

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
  const double product = iValue * iFactor;
  if (!std::isfinite(product)) return product > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  const double nearest = std::round(product);
  const double chosen = std::fabs(product - nearest) <= 1e-9 ? nearest : std::trunc(product);
  if (chosen >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (chosen <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(chosen);
}

}  // namespace

bool ParameterValueToGlowValueOfType(const TParameterValue& iValue, EGlowParameterType iGlowType, int32_t iFactor,
                                     TGlowTreeValue& oValue) {
  switch (iGlowType) {
    case GlowParameterType_Integer:
      oValue = iFactor == 1 ? TGlowTreeValue::NewInteger(iValue.ToInteger())
                            : TGlowTreeValue::NewInteger(ScaledInteger(iValue.ToFloat(), iFactor));
      return true;
    case GlowParameterType_Real: oValue = TGlowTreeValue::NewReal(iValue.ToFloat()); return true;
    case GlowParameterType_String: oValue = TGlowTreeValue::NewString(iValue.ToString()); return true;
    case GlowParameterType_Boolean: oValue = TGlowTreeValue::NewBoolean(iValue.ToBoolean()); return true;
    case GlowParameterType_Trigger: oValue = TGlowTreeValue::NewTrigger(); return true;
    case GlowParameterType_Enum: oValue = TGlowTreeValue::NewEnum(iValue.ToInteger()); return true;
    case GlowParameterType_Octets:
    case GlowParameterType_None: break;
  }
  return false;
}

bool DecodeStreamValue(std::span<const uint8_t> iBytes, const SGlowStreamDescriptor& iDescriptor, double& oValue) {
  const int format = iDescriptor.Format;
  const size_t size = size_t{1} << ((format & 6) >> 1);  // 1, 2, 4 or 8 octets
  if (iDescriptor.Offset < 0 || static_cast<size_t>(iDescriptor.Offset) + size > iBytes.size()) return false;
  const uint8_t* p = iBytes.data() + iDescriptor.Offset;
  const bool littleEndian = (format & 1) != 0 && size > 1;
  uint64_t raw = 0;
  for (size_t i = 0; i < size; ++i) raw |= uint64_t{p[littleEndian ? i : size - 1 - i]} << (8 * i);
  if (format >= GlowStreamFormat_Float32BE) {
    oValue = size == 4 ? static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(raw))) : std::bit_cast<double>(raw);
  } else if (format & 8) {
    const int shift = static_cast<int>(64 - 8 * size);
    oValue = static_cast<double>(static_cast<int64_t>(raw << shift) >> shift);  // sign-extended
  } else {
    oValue = static_cast<double>(raw);
  }
  return true;
}

EGlowParameterType EffectiveGlowType(const TGlowTreeParameter& iParameter) {
  const uint32_t fields = iParameter.Fields();
  if ((fields & GlowFieldFlag_Type) && iParameter.ParameterType() == GlowParameterType_Trigger) return GlowParameterType_Trigger;
  if (fields & (GlowFieldFlag_Enumeration | GlowFieldFlag_EnumMap)) return GlowParameterType_Enum;
  return iParameter.GetEffectiveParameterType();
}

}  // namespace quintor
