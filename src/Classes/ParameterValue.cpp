#include "Classes/ParameterValue.h"

#include <cmath>
#include <limits>

#include "Classes/NumberText.h"
#include "Classes/Utils.h"

namespace quintor {

namespace {

const char* TypeName(TParameterValueType iType) {
  switch (iType) {
    case pvtInteger: return "Integer";
    case pvtFloat: return "Float";
    case pvtBoolean: return "Boolean";
    case pvtString: return "String";
    case pvtTrigger: return "Trigger";
  }
  return "";
}

int64_t TruncateToInt64(double iValue) {
  if (std::isnan(iValue)) return 0;
  if (iValue >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (iValue <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(iValue);
}

bool TextToBoolean(const std::string& iText) {
  if (iText == "1") return true;
  return LowerCaseAscii(iText) == "true";
}

std::string PlainText(const TParameterValue& iValue) {
  switch (iValue.ValueType) {
    case pvtInteger: return IntToText(iValue.IntegerValue);
    case pvtFloat: return FloatToText(iValue.FloatValue);
    case pvtBoolean: return iValue.BooleanValue ? "true" : "false";
    case pvtString: return iValue.StringValue;
    case pvtTrigger: return "(Trigger)";
  }
  return {};
}

void AssertType(const TParameterValue& iValue, TParameterValueType iType) {
  if (iValue.ValueType != iType)
    throw EAssertionFailed(Format("Value is not of type %s but %s", TypeName(iType), TypeName(iValue.ValueType)));
}

}  // namespace

TParameterValue TParameterValue::Create(TParameterValueType iValueType) {
  TParameterValue value;
  value.ValueType = iValueType;
  return value;
}

TParameterValue TParameterValue::NewTrigger() { return Create(pvtTrigger); }

int64_t TParameterValue::AsInteger() const {
  AssertType(*this, pvtInteger);
  return IntegerValue;
}
double TParameterValue::AsFloat() const {
  AssertType(*this, pvtFloat);
  return FloatValue;
}
bool TParameterValue::AsBoolean() const {
  AssertType(*this, pvtBoolean);
  return BooleanValue;
}
const std::string& TParameterValue::AsString() const {
  AssertType(*this, pvtString);
  return StringValue;
}

int64_t TParameterValue::ToInteger() const {
  switch (ValueType) {
    case pvtInteger: return IntegerValue;
    case pvtFloat: return TruncateToInt64(FloatValue);
    case pvtBoolean: return BooleanValue ? 1 : 0;
    case pvtString: return TextToInt32(StringValue).value_or(0);
    case pvtTrigger: return 1;
  }
  return 0;
}

double TParameterValue::ToFloat() const {
  switch (ValueType) {
    case pvtInteger: return static_cast<double>(IntegerValue);
    case pvtFloat: return FloatValue;
    case pvtBoolean: return BooleanValue ? 1.0 : 0.0;
    case pvtString: return TextToFloat(StringValue).value_or(0.0);
    case pvtTrigger: return 1.0;
  }
  return 0;
}

bool TParameterValue::ToBoolean() const {
  switch (ValueType) {
    case pvtInteger: return IntegerValue > 0;
    case pvtFloat: return FloatValue > 0;
    case pvtBoolean: return BooleanValue;
    case pvtString: return TextToBoolean(StringValue);
    case pvtTrigger: return true;
  }
  return false;
}

std::string TParameterValue::ToString() const { return PlainText(*this); }

std::string TParameterValue::ToCaption() const { return PlainText(*this); }

std::string TParameterValue::ToCaptionWithDefinition(const TParameterValueDefinition& iDefinition) const {
  std::string plain = PlainText(*this);
  if (ValueType != iDefinition.ValueType || iDefinition.CaptionMapping.empty()) return plain;
  std::string_view mapping = iDefinition.CaptionMapping;
  std::string plainLower = LowerCaseAscii(plain);
  size_t pos = 0;
  while (pos <= mapping.size()) {
    size_t end = mapping.find_first_of("\r\n", pos);
    std::string_view line = mapping.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    size_t eq = line.find('=');
    if (eq != std::string_view::npos && LowerCaseAscii(std::string(line.substr(0, eq))) == plainLower)
      return std::string(line.substr(eq + 1));
    if (end == std::string_view::npos) break;
    // CR LF ends one line, not two.
    pos = end + (mapping[end] == '\r' && end + 1 < mapping.size() && mapping[end + 1] == '\n' ? 2 : 1);
  }
  return plain;
}

void TParameterValue::Assign(const TParameterValue& iOther) {
  switch (ValueType) {
    case pvtInteger: IntegerValue = iOther.ToInteger(); break;
    case pvtFloat: FloatValue = iOther.ToFloat(); break;
    case pvtBoolean: BooleanValue = iOther.ToBoolean(); break;
    case pvtString: StringValue = iOther.ToString(); break;
    case pvtTrigger: break;
  }
  IsSet = true;
}

bool TParameterValue::Equals(const TParameterValue& iOther) const {
  if (ValueType != iOther.ValueType) return false;
  switch (ValueType) {
    case pvtInteger: return IntegerValue == iOther.IntegerValue;
    case pvtFloat: return FloatValue == iOther.FloatValue;
    case pvtBoolean: return BooleanValue == iOther.BooleanValue;
    case pvtString: return StringValue == iOther.StringValue;
    case pvtTrigger: return true;
  }
  return false;
}

TParameterValue TParameterValue::FromPersistentStorage(const IPersistentStorage& iStorage) {
  if (iStorage) {
    switch (iStorage->GetType()) {
      case ptNumber: return TParameterValue(static_cast<const TPersistentNumber&>(*iStorage).GetValue());
      case ptString: return TParameterValue(static_cast<const TPersistentString&>(*iStorage).GetValue());
      case ptBoolean: return TParameterValue(static_cast<const TPersistentBoolean&>(*iStorage).GetValue());
      default: break;
    }
  }
  throw Exception("Invalid data type");
}

IPersistentStorage TParameterValue::ToPersistentStorage() const {
  switch (ValueType) {
    case pvtInteger: return NewPersistentNumber(static_cast<double>(IntegerValue));
    case pvtFloat: return NewPersistentNumber(FloatValue);
    case pvtBoolean: return NewPersistentBoolean(BooleanValue);
    case pvtString: return NewPersistentString(StringValue);
    case pvtTrigger: return nullptr;
  }
  return nullptr;
}

// --- TParameterValueDefinition ---

TParameterValueDefinition TParameterValueDefinition::Create(TParameterValueType iValueType) {
  TParameterValueDefinition definition;
  definition.ValueType = iValueType;
  return definition;
}

TParameterValueDefinition TParameterValueDefinition::NewInteger() {
  auto definition = Create(pvtInteger);
  definition.IntegerDefaultLow = 0;
  definition.IntegerDefaultHigh = 1;
  return definition;
}

TParameterValueDefinition TParameterValueDefinition::NewIntegerWithRange(int64_t iRangeLow, int64_t iRangeHigh) {
  auto definition = NewInteger();
  definition.IntegerRangeSet = true;
  definition.IntegerRangeLow = definition.IntegerDefaultLow = iRangeLow;
  definition.IntegerRangeHigh = definition.IntegerDefaultHigh = iRangeHigh;
  return definition;
}

TParameterValueDefinition TParameterValueDefinition::NewFloat() {
  auto definition = Create(pvtFloat);
  definition.FloatDefaultLow = 0.0;
  definition.FloatDefaultHigh = 1.0;
  return definition;
}

TParameterValueDefinition TParameterValueDefinition::NewFloatWithRange(double iRangeLow, double iRangeHigh) {
  auto definition = NewFloat();
  definition.FloatRangeSet = true;
  definition.FloatRangeLow = definition.FloatDefaultLow = iRangeLow;
  definition.FloatRangeHigh = definition.FloatDefaultHigh = iRangeHigh;
  return definition;
}

IPersistentObject TParameterValueDefinition::Save() const {
  auto object = NewPersistentObject();
  object->SetString("Type", TypeName(ValueType));
  return object;
}

// --- TParameterInfo ---

TParameterInfo::TParameterInfo(std::string iID, std::string iCaption, std::string iDescription,
                               TParameterValueDefinition iValueDefinition, TParameterFlags iFlags)
    : ID(std::move(iID)),
      Caption(std::move(iCaption)),
      Description(std::move(iDescription)),
      Flags(iFlags),
      ValueDefinition(std::move(iValueDefinition)) {}

TParameterInfo TParameterInfo::CreateForDynamic(const std::string& iID) {
  return TParameterInfo(iID, "", "", TParameterValueDefinition::NewString(), {tsCanRead, tsCanWrite});
}

std::string TParameterInfo::GetSummary() const {
  return Description.empty() ? Caption : Format("%s (%s)", Caption, Description);
}

IPersistentObject TParameterInfo::Save() const {
  auto object = NewPersistentObject();
  object->SetString("ID", ID);
  if (!Caption.empty()) object->SetString("Caption", Caption);
  if (!Description.empty()) object->SetString("Description", Description);
  if (Flags.Contains(tsCanRead)) object->SetBoolean("CanRead", true);
  if (Flags.Contains(tsCanWrite)) object->SetBoolean("CanWrite", true);
  if (Flags.Contains(tsCanRequest)) object->SetBoolean("CanRequest", true);
  object->SetObject("ValueType", ValueDefinition.Save());
  return object;
}

}  // namespace quintor
