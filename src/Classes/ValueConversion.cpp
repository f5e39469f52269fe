#include "Classes/ValueConversion.h"

#include "Classes/Exceptions.h"
#include "Classes/NumberText.h"
#include "Classes/RegularExpression.h"

namespace quintor {

namespace {

constexpr int cFaderSteps = static_cast<int>(FaderLawTable.size()) - 1;

// Results of the law below this count as silence.
constexpr double cSilenceDB = -120;

bool FilterMatches(const std::vector<std::string>& iValues, bool iRegExp, const std::string& iText) {
  for (const auto& entry : iValues) {
    if (entry.empty()) continue;
    // The empty match of a pattern such as "x*" says nothing about the text, so it does not count.
    bool matched = iRegExp ? TRegularExpressionCache::Get(entry, {reoNotEmpty})->IsMatch(iText) : entry == iText;
    if (matched) return true;
  }
  return false;
}

std::string JoinTexts(const std::vector<std::string>& iTexts) {
  std::string result;
  for (const auto& text : iTexts) {
    if (!result.empty()) result += ", ";
    result += text;
  }
  return result;
}

// A scalar node's text; nothing for null, arrays and objects.
bool NodeText(const IPersistentStorage& iNode, std::string& oText) {
  if (!iNode) return false;
  switch (iNode->GetType()) {
    case ptString: oText = static_cast<const TPersistentString&>(*iNode).GetValue(); return true;
    case ptNumber: oText = FloatToText(static_cast<const TPersistentNumber&>(*iNode).GetValue()); return true;
    case ptBoolean: oText = static_cast<const TPersistentBoolean&>(*iNode).GetValue() ? "true" : "false"; return true;
    default: return false;
  }
}

std::vector<TStringPair> LoadMapping(const IPersistentStorage& iNode) {
  std::vector<TStringPair> result;
  if (!iNode) return result;
  if (iNode->GetType() == ptArray) {
    for (const auto& item : static_cast<const TPersistentArray&>(*iNode)) {
      if (!item || item->GetType() != ptObject) continue;
      const auto& pair = static_cast<const TPersistentObject&>(*item);
      result.push_back({pair.FindString("From", ""), pair.FindString("To", "")});
    }
  } else if (iNode->GetType() == ptObject) {
    // The older shape: member name -> replacement text.
    for (const auto& [name, value] : static_cast<const TPersistentObject&>(*iNode).Members()) {
      if (value && value->GetType() == ptString)
        result.push_back({name, static_cast<const TPersistentString&>(*value).GetValue()});
    }
  }
  return result;
}

bool IsFaderKind(TConversionType iType) { return iType == ctFaderToDB || iType == ctDBToFader; }

}  // namespace

void TValueConversion::Configure(TConversionType iConversionType) {
  *this = TValueConversion();
  ConversionType = iConversionType;
  if (iConversionType == ctScale) {
    ScaleFactor = 1;
    ScaleOffset = 0;
  } else if (IsFaderKind(iConversionType)) {
    FaderMin = 0;
    FaderMax = 1;
    FaderDBMax = 0;
    FaderDBMin = -400;
    FaderCurve = fcDefault;
  }
}

double TValueConversion::FaderToDB(double iPosition, double iFaderMin, double iFaderMax, double iDBMin, double iDBMax) {
  if (!(iFaderMax > iFaderMin && iDBMax > iDBMin)) return cMinusInfinityDB;
  // "!(>=)" also takes NaN to the bottom.
  double v = !(iPosition >= iFaderMin) ? iFaderMin : (iPosition > iFaderMax ? iFaderMax : iPosition);
  double h = (v - iFaderMin) / (iFaderMax - iFaderMin);
  double x = h * cFaderSteps;
  int i = static_cast<int>(x);
  if (i >= cFaderSteps) return FaderLawTable[cFaderSteps];
  double result = FaderLawTable[i] + (x - i) * (FaderLawTable[i + 1] - FaderLawTable[i]);
  return result < cSilenceDB ? cMinusInfinityDB : result;
}

double TValueConversion::DBToFader(double iDB, double iFaderMin, double iFaderMax, double iDBMin, double iDBMax) {
  if (!(iFaderMax > iFaderMin && iDBMax > iDBMin)) return iFaderMin;
  double f = 0;
  if (iDB >= FaderLawTable[cFaderSteps]) {
    f = 1;
  } else if (iDB > FaderLawTable[0]) {  // NaN stays at 0 with minus infinity
    int n = cFaderSteps - 1;
    while (n > 0 && !(FaderLawTable[n] < iDB)) --n;
    f = (n + (iDB - FaderLawTable[n]) / (FaderLawTable[n + 1] - FaderLawTable[n])) / cFaderSteps;
  }
  return iFaderMin + f * (iFaderMax - iFaderMin);
}

void TValueConversion::Apply(const TParameterValue& iValue, bool& ioPass, TParameterValue& oResult) const {
  switch (ConversionType) {
    case ctNegate: oResult = TParameterValue(!iValue.ToBoolean()); return;
    case ctValueMapping: {
      std::string text = iValue.ToString();
      for (const auto& pair : ValueMapping) {
        if (pair.Key == text || pair.Key == "*") {
          oResult = TParameterValue(pair.Value);
          return;
        }
      }
      oResult = iValue;
      return;
    }
    case ctScale: oResult = TParameterValue(iValue.ToFloat() * ScaleFactor + ScaleOffset); return;
    case ctFaderToDB:
      oResult = TParameterValue(FaderToDB(iValue.ToFloat(), FaderMin, FaderMax, FaderDBMin, FaderDBMax));
      return;
    case ctDBToFader:
      oResult = TParameterValue(DBToFader(iValue.ToFloat(), FaderMin, FaderMax, FaderDBMin, FaderDBMax));
      return;
    case ctFixedValue: oResult = TParameterValue(FixedValue); return;
    case ctFilter: {
      bool matched = FilterMatches(FilterValues, FilterRegExp, iValue.ToString());
      if (FilterReturnBool) {
        oResult = TParameterValue(matched != FilterNegate);
        return;
      }
      ioPass = matched != FilterNegate;
      oResult = iValue;
      return;
    }
  }
  oResult = iValue;
}

std::string TValueConversion::Summary() const {
  switch (ConversionType) {
    case ctValueMapping: {
      std::vector<std::string> pairs;
      for (const auto& pair : ValueMapping) pairs.push_back(Format("%s -> %s", pair.Key, pair.Value));
      return "Value mapping (" + JoinTexts(pairs) + ")";
    }
    case ctScale:
      return Format("Linear scale (factor %s, offset %s)", FloatToText(ScaleFactor), FloatToText(ScaleOffset));
    case ctFixedValue: return Format("Fixed value (%s)", FixedValue);
    case ctFilter: return FilterValues.empty() ? "Filter value" : Format("Filter value (%s)", JoinTexts(FilterValues));
    default: return TEnum<TConversionType>::ToCaption(ConversionType);
  }
}

IPersistentObject TValueConversion::SaveToConfig() const {
  auto object = NewPersistentObject();
  object->SetString("Type", TEnum<TConversionType>::ToKey(ConversionType));
  switch (ConversionType) {
    case ctNegate: break;
    case ctValueMapping: {
      auto mapping = object->CreateArray("Mapping");
      for (const auto& pair : ValueMapping)
        mapping->AddObject()->SetString("From", pair.Key).SetString("To", pair.Value);
      break;
    }
    case ctScale: object->SetNumber("Factor", ScaleFactor).SetNumber("Offset", ScaleOffset); break;
    case ctFaderToDB:
    case ctDBToFader:
      object->SetNumber("FaderMin", FaderMin)
          .SetNumber("FaderMax", FaderMax)
          .SetNumber("DBMin", FaderDBMin)
          .SetNumber("DBMax", FaderDBMax)
          .SetString("Curve", TEnum<TFaderCurve>::ToKey(FaderCurve));
      break;
    case ctFixedValue: object->SetString("Value", FixedValue); break;
    case ctFilter: {
      auto values = object->CreateArray("Values");
      for (const auto& value : FilterValues) values->AddString(value);
      object->SetBoolean("Negate", FilterNegate)
          .SetBoolean("RegularExpression", FilterRegExp)
          .SetBoolean("ReturnBool", FilterReturnBool);
      break;
    }
  }
  return object;
}

void TValueConversion::LoadFromConfig(const IPersistentObject& iObject) {
  *this = TValueConversion();
  if (!iObject) return;
  const TPersistentObject& object = *iObject;
  ConversionType = TEnum<TConversionType>::FromKeyDef(object.FindString("Type", ""), ctNegate);
  switch (ConversionType) {
    case ctNegate: break;
    case ctValueMapping: ValueMapping = LoadMapping(object.FindValue("Mapping")); break;
    case ctScale:
      ScaleFactor = object.FindNumber("Factor", 1);
      ScaleOffset = object.FindNumber("Offset", 0);
      break;
    case ctFaderToDB:
    case ctDBToFader:
      FaderMin = object.FindNumber("FaderMin", 0);
      FaderMax = object.FindNumber("FaderMax", 1);
      FaderDBMin = object.FindNumber("DBMin", -100);
      FaderDBMax = object.FindNumber("DBMax", 0);
      FaderCurve = TEnum<TFaderCurve>::FromKeyDef(object.FindString("Curve", ""), fcDefault);
      break;
    case ctFixedValue: FixedValue = object.FindString("Value", ""); break;
    case ctFilter: {
      IPersistentArray values;
      if (object.FindArray("Values", values)) {
        std::string text;
        for (const auto& item : *values)
          if (NodeText(item, text)) FilterValues.push_back(text);
      }
      FilterNegate = object.FindBoolean("Negate", false);
      FilterRegExp = object.FindBoolean("RegularExpression", false);
      FilterReturnBool = object.FindBoolean("ReturnBool", false);
      break;
    }
  }
}

std::string TValueConversionList::GetSummary() const {
  std::vector<std::string> summaries;
  for (const auto& conversion : *this) summaries.push_back(conversion.Summary());
  return JoinTexts(summaries);
}

std::string GetConversionsSummary(const std::vector<TValueConversion>& iConversions) {
  return TValueConversionList(iConversions).GetSummary();
}

IPersistentArray SaveConversionsToConfig(const std::vector<TValueConversion>& iConversions) {
  auto array = NewPersistentArray();
  for (const auto& conversion : iConversions) array->Add(conversion.SaveToConfig());
  return array;
}

void LoadConversionsFromConfig(const IPersistentArray& iArray, std::vector<TValueConversion>& oConversions) {
  oConversions.clear();
  if (!iArray) return;
  for (const auto& item : *iArray) {
    if (!item || item->GetType() != ptObject) continue;
    TValueConversion conversion;
    conversion.LoadFromConfig(std::static_pointer_cast<TPersistentObject>(item));
    oConversions.push_back(std::move(conversion));
  }
}

}  // namespace quintor
