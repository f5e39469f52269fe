#pragma once

// Value conversions: one step of a converter rule that turns a parameter value into another or
// rejects it, with its configuration form and the one-line summary of the editors.
//
// Conversions are plain records; every const method may run on several threads at once (the
// converter thread reads rules from an immutable snapshot while the GUI thread shows them).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Classes/ParameterValue.h"
#include "Classes/PersistentStorage.h"
#include "EnumHelpers.h"

namespace quintor {

enum TConversionType : uint8_t {
  ctNegate,
  ctValueMapping,
  ctScale,
  ctFaderToDB,
  ctDBToFader,
  ctFixedValue,
  ctFilter,
};

template <>
struct TEnumDeclaration<TConversionType> {
  static constexpr std::string_view Prefix = "ct";
  static constexpr std::array Names = {"ctNegate",    "ctValueMapping", "ctScale", "ctFaderToDB",
                                       "ctDBToFader", "ctFixedValue",   "ctFilter"};
  static constexpr std::array Captions = {
      "Negate",      "Value mapping", "Linear scale", "Fader position to dB", "dB to fader position",
      "Fixed value", "Filter values"};
};

enum TFaderCurve : uint8_t { fcDefault };

template <>
struct TEnumDeclaration<TFaderCurve> {
  static constexpr std::string_view Prefix = "fc";
  static constexpr std::array Names = {"fcDefault"};
};

struct TStringPair {
  std::string Key;
  std::string Value;

  bool operator==(const TStringPair&) const = default;
};

// dB at the fader fractions i/15, i = 0..15.
inline constexpr std::array<double, 16> FaderLawTable = {-127, -71, -62, -52, -43, -27, -21, -17,
                                                         -13,  -10, -6,  -3,  0,   3,   6,   10};

// Stands for minus infinity dB throughout the system.
inline constexpr double cMinusInfinityDB = -327.68;

struct TValueConversion {
  TConversionType ConversionType = ctNegate;
  std::vector<TStringPair> ValueMapping;  // Key = text to match ("*" matches all), Value = output
  double ScaleFactor = 0;
  double ScaleOffset = 0;
  double FaderMin = 0;
  double FaderMax = 0;
  double FaderDBMax = 0;  // FaderDBMin/Max only gate validity; the law table gives the dB values
  double FaderDBMin = 0;
  TFaderCurve FaderCurve = fcDefault;
  std::string FixedValue;
  std::vector<std::string> FilterValues;
  bool FilterNegate = false;
  bool FilterRegExp = false;
  bool FilterReturnBool = false;

  // Sets the kind and that kind's defaults, everything else empty.
  void Configure(TConversionType iConversionType);

  // The caller sets ioPass to true before every call; only a filter clears it. An invalid
  // regular expression of a filter raises Exception.
  void Apply(const TParameterValue& iValue, bool& ioPass, TParameterValue& oResult) const;

  std::string Summary() const;

  // Only the keys of the conversion's own kind are written and read.
  IPersistentObject SaveToConfig() const;
  // A missing object loads as the default conversion (ctNegate).
  void LoadFromConfig(const IPersistentObject& iObject);

  bool operator==(const TValueConversion&) const = default;

  static double FaderToDB(double iPosition, double iFaderMin, double iFaderMax, double iDBMin, double iDBMax);
  static double DBToFader(double iDB, double iFaderMin, double iFaderMax, double iDBMin, double iDBMax);
};

class TValueConversionList : public std::vector<TValueConversion> {
 public:
  using std::vector<TValueConversion>::vector;
  TValueConversionList() = default;
  explicit TValueConversionList(const std::vector<TValueConversion>& iItems) : std::vector<TValueConversion>(iItems) {}

  // The summaries of all items joined by ", ".
  std::string GetSummary() const;
};

std::string GetConversionsSummary(const std::vector<TValueConversion>& iConversions);

// An array of conversion objects; items that are not objects are skipped when reading.
IPersistentArray SaveConversionsToConfig(const std::vector<TValueConversion>& iConversions);
void LoadConversionsFromConfig(const IPersistentArray& iArray, std::vector<TValueConversion>& oConversions);

}  // namespace quintor
