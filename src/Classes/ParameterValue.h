#pragma once

// Typed parameter values, their declarations and states, and their text forms.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "Classes/DateTime.h"
#include "Classes/PersistentStorage.h"
#include "EnumHelpers.h"

namespace quintor {

enum TParameterValueType : uint8_t { pvtInteger, pvtFloat, pvtBoolean, pvtString, pvtTrigger };

template <>
struct TEnumDeclaration<TParameterValueType> {
  static constexpr std::string_view Prefix = "pvt";
  static constexpr std::array Names = {"pvtInteger", "pvtFloat", "pvtBoolean", "pvtString", "pvtTrigger"};
};

struct TParameterValueDefinition;

// The small members first, so they share one word: every state on the bus and in the cache
// carries a value.
struct TParameterValue {
  TParameterValueType ValueType = pvtInteger;
  bool IsSet = false;
  bool BooleanValue = false;
  int32_t EnumValue = 0;
  int64_t IntegerValue = 0;
  double FloatValue = 0;
  std::string StringValue;

  TParameterValue() = default;
  // Implicit conversions give set values of the matching type.
  TParameterValue(int32_t iValue) : ValueType(pvtInteger), IsSet(true), IntegerValue(iValue) {}
  TParameterValue(int64_t iValue) : ValueType(pvtInteger), IsSet(true), IntegerValue(iValue) {}
  TParameterValue(double iValue) : ValueType(pvtFloat), IsSet(true), FloatValue(iValue) {}
  TParameterValue(bool iValue) : ValueType(pvtBoolean), IsSet(true), BooleanValue(iValue) {}
  TParameterValue(std::string iValue) : ValueType(pvtString), IsSet(true), StringValue(std::move(iValue)) {}
  TParameterValue(const char* iValue) : TParameterValue(std::string(iValue)) {}

  static TParameterValue Create(TParameterValueType iValueType);
  static TParameterValue NewInteger() { return Create(pvtInteger); }
  static TParameterValue NewFloat() { return Create(pvtFloat); }
  static TParameterValue NewBoolean() { return Create(pvtBoolean); }
  static TParameterValue NewString() { return Create(pvtString); }
  static TParameterValue NewTrigger();

  // The field of that type; EAssertionFailed when the value is of another type.
  int64_t AsInteger() const;
  double AsFloat() const;
  bool AsBoolean() const;
  const std::string& AsString() const;

  // Conversions by the conversion table; they never fail.
  int64_t ToInteger() const;
  double ToFloat() const;
  bool ToBoolean() const;
  std::string ToString() const;

  std::string ToCaption() const;
  std::string ToCaptionWithDefinition(const TParameterValueDefinition& iDefinition) const;

  // Keeps this value's type, converts iOther into it, and marks this value as set.
  void Assign(const TParameterValue& iOther);
  // Same type and same datum; IsSet is not compared.
  bool Equals(const TParameterValue& iOther) const;

  // Number node -> Float, string -> String, Boolean -> Boolean; "Invalid data type" otherwise.
  static TParameterValue FromPersistentStorage(const IPersistentStorage& iStorage);
  // nullptr for a trigger.
  IPersistentStorage ToPersistentStorage() const;
};

struct TParameterValueDefinition {
  TParameterValueType ValueType = pvtInteger;
  int64_t IntegerDefaultLow = 0;
  int64_t IntegerDefaultHigh = 0;
  bool IntegerRangeSet = false;
  int64_t IntegerRangeLow = 0;
  int64_t IntegerRangeHigh = 0;
  double FloatDefaultLow = 0;
  double FloatDefaultHigh = 0;
  bool FloatRangeSet = false;
  double FloatRangeLow = 0;
  double FloatRangeHigh = 0;
  std::string StringPickList;
  std::string CaptionMapping;

  static TParameterValueDefinition Create(TParameterValueType iValueType);
  static TParameterValueDefinition NewInteger();
  static TParameterValueDefinition NewIntegerWithRange(int64_t iRangeLow, int64_t iRangeHigh);
  static TParameterValueDefinition NewFloat();
  static TParameterValueDefinition NewFloatWithRange(double iRangeLow, double iRangeHigh);
  static TParameterValueDefinition NewBoolean() { return Create(pvtBoolean); }
  static TParameterValueDefinition NewString() { return Create(pvtString); }
  static TParameterValueDefinition NewTrigger() { return Create(pvtTrigger); }

  bool operator==(const TParameterValueDefinition&) const = default;

  // {"Type": "Integer" | "Float" | "Boolean" | "String" | "Trigger"}
  IPersistentObject Save() const;
};

enum TParameterFlag : uint8_t { tsCanRead, tsCanWrite, tsCanRequest, tsFeedback };

template <>
struct TEnumDeclaration<TParameterFlag> {
  static constexpr std::string_view Prefix = "ts";
  static constexpr std::array Names = {"tsCanRead", "tsCanWrite", "tsCanRequest", "tsFeedback"};
};

using TParameterFlags = TSet<TParameterFlag>;

struct TParameterInfo {
  std::string ID;
  std::string Caption;
  std::string Description;
  TParameterFlags Flags;
  TParameterValueDefinition ValueDefinition;

  TParameterInfo() = default;
  TParameterInfo(std::string iID, std::string iCaption, std::string iDescription,
                 TParameterValueDefinition iValueDefinition, TParameterFlags iFlags);
  // The declaration of a parameter that turns up at run time without one.
  static TParameterInfo CreateForDynamic(const std::string& iID);

  std::string GetSummary() const;
  IPersistentObject Save() const;
};

struct TParameterState {
  TParameterValue CurrentValue;
  bool ValueKnown = false;
  TDateTime StateUpdated = 0;
  int64_t UpdateSeq = 0;

  std::string GetCurrentValueCaption() const { return ValueKnown ? CurrentValue.ToCaption() : std::string(); }
};

enum TLogLevel : uint8_t { llInfo, llWarning, llError, llDebug };

template <>
struct TEnumDeclaration<TLogLevel> {
  static constexpr std::string_view Prefix = "ll";
  static constexpr std::array Names = {"llInfo", "llWarning", "llError", "llDebug"};
  static constexpr std::array Captions = {"Information", "Warning", "Error", "Debug"};
};

enum TKeyState : uint8_t { ksOff, ksOn, ksHot };

template <>
struct TEnumDeclaration<TKeyState> {
  static constexpr std::string_view Prefix = "ks";
  static constexpr std::array Names = {"ksOff", "ksOn", "ksHot"};
  static constexpr std::array IDs = {"off", "on", "hot"};
};

}  // namespace quintor
