#pragma once

// Declarative configuration: a class lists its stored fields once (key, kind, default, range,
// enumeration keys, how to reach the member), and generic code writes, reads, initialises and
// checks them. The configuration dialogs read the same table.

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Classes/PersistentStorage.h"
#include "EnumHelpers.h"

namespace quintor {

enum TConfigFieldKind : uint8_t {
  cfkInteger,
  cfkString,
  cfkBoolean,
  cfkEnum,        // stored as the enumeration's key text
  cfkStringList,  // an array of strings; other items are skipped when read
  cfkObject,      // a nested object holding its own fields
  cfkCustom       // a structure the class writes and reads itself (sparse tables of records)
};

template <>
struct TEnumDeclaration<TConfigFieldKind> {
  static constexpr std::string_view Prefix = "cfk";
  static constexpr std::array Names = {"cfkInteger",    "cfkString", "cfkBoolean", "cfkEnum",
                                       "cfkStringList", "cfkObject", "cfkCustom"};
};

// How a stored number becomes an integer member. Stored files are edited by hand, so a number
// may be anything a JSON number can be.
enum TConfigIntegerRead : uint8_t {
  cirClampToInt,    // a number an int cannot hold becomes the nearest one it can
  cirPort,          // a number an int cannot hold reads as -1, so that the port check refuses it
  cirClampToRange,  // limited into Min..Max
};

// Integer: ordinals for enumerations; string list for cfkStringList.
using TConfigValue = std::variant<int64_t, std::string, bool, std::vector<std::string>>;

template <typename TOwner>
struct TConfigField {
  using TGet = std::function<TConfigValue(const TOwner&)>;
  using TSet = std::function<void(TOwner&, const TConfigValue&)>;

  std::string Key;
  TConfigFieldKind Kind = cfkString;
  // Value of a new configuration; for a missing key too unless KeepWhenMissing or MissingValue.
  TGet Default;
  TGet Get;
  TSet Set;
  // A missing key (or one of another JSON type) leaves the member as it is.
  bool KeepWhenMissing = false;
  // What a missing key reads as when that differs from a new configuration's value.
  std::optional<TConfigValue> MissingValue;

  // cfkInteger
  int64_t Min = std::numeric_limits<int32_t>::min();
  int64_t Max = std::numeric_limits<int32_t>::max();
  TConfigIntegerRead IntegerRead = cirClampToInt;
  // A connection refuses to be created while the value is outside Min..Max. Off where the
  // connection checks the value itself (ports: "Invalid port: %d" when it starts).
  bool Checked = false;

  // cfkEnum: the stored key text per ordinal, and its parser (false for an unknown key).
  std::vector<std::string> EnumKeys;
  // What a dialog shows per ordinal.
  std::vector<std::string> EnumCaptions;
  std::function<bool(const std::string& iKey, int64_t& oOrdinal)> ParseEnumKey;

  // cfkObject
  std::vector<TConfigField> Children;

  // cfkCustom: writes the member under Key into iConfig; reads it from the whole configuration;
  // gives a new configuration its value.
  std::function<void(const TOwner&, TPersistentObject& iConfig)> WriteCustom;
  std::function<void(TOwner&, const TPersistentObject& iConfig)> ReadCustom;
  std::function<void(TOwner&)> ResetCustom;

  TConfigField&& KeepMemberWhenMissing() && {
    KeepWhenMissing = true;
    return std::move(*this);
  }
  TConfigField&& MissingAs(TConfigValue iValue) && {
    MissingValue = std::move(iValue);
    return std::move(*this);
  }
};

// "Invalid KeepaliveLogic: 5000 (allowed: 0..4095)"
std::string ConfigRangeErrorText(const std::string& iKey, int64_t iValue, int64_t iMin, int64_t iMax);
// A stored number as an integer member of the field's read rule.
int64_t ConfigIntegerFromStored(int64_t iStored, TConfigIntegerRead iRead, int64_t iMin, int64_t iMax);

template <typename TOwner>
class TConfigFieldTable {
 public:
  using TField = TConfigField<TOwner>;

  TConfigFieldTable() = default;
  explicit TConfigFieldTable(std::vector<TField> iFields) : fFields(std::move(iFields)) {}

  // This table's fields first, then iMore: a derived class appends its own to its base's.
  TConfigFieldTable With(std::vector<TField> iMore) const {
    TConfigFieldTable result(*this);
    for (auto& field : iMore) result.fFields.push_back(std::move(field));
    return result;
  }

  const std::vector<TField>& Fields() const { return fFields; }

  // Writes every field in table order.
  void Write(const TOwner& iOwner, TPersistentObject& oConfig) const { WriteFields(fFields, iOwner, oConfig); }
  // Reads every field; a missing key or one of another JSON type gives the field's default
  // (or keeps the member where the field says so). Never raises for stored content.
  void Read(TOwner& ioOwner, const TPersistentObject& iConfig) const { ReadFields(fFields, ioOwner, iConfig); }
  // The values of a new configuration.
  void SetDefaults(TOwner& ioOwner) const { DefaultFields(fFields, ioOwner); }
  // The first checked integer outside its range, as an error text; empty when all are inside.
  std::string FindRangeError(const TOwner& iOwner) const { return CheckFields(fFields, iOwner); }

 private:
  static void WriteFields(const std::vector<TField>& iFields, const TOwner& iOwner, TPersistentObject& oConfig) {
    for (const auto& field : iFields) {
      switch (field.Kind) {
        case cfkInteger: oConfig.SetNumber(field.Key, static_cast<double>(std::get<int64_t>(field.Get(iOwner)))); break;
        case cfkString: oConfig.SetString(field.Key, std::get<std::string>(field.Get(iOwner))); break;
        case cfkBoolean: oConfig.SetBoolean(field.Key, std::get<bool>(field.Get(iOwner))); break;
        case cfkEnum:
          oConfig.SetString(field.Key, field.EnumKeys.at(static_cast<size_t>(std::get<int64_t>(field.Get(iOwner)))));
          break;
        case cfkStringList: {
          auto array = NewPersistentArray();
          const TConfigValue value = field.Get(iOwner);  // held: the loop only borrows the list
          for (const auto& item : std::get<std::vector<std::string>>(value)) array->AddString(item);
          oConfig.SetArray(field.Key, array);
          break;
        }
        case cfkObject: {
          auto object = NewPersistentObject();
          WriteFields(field.Children, iOwner, *object);
          oConfig.SetObject(field.Key, object);
          break;
        }
        case cfkCustom: field.WriteCustom(iOwner, oConfig); break;
      }
    }
  }

  static TConfigValue Fallback(const TField& iField, const TOwner& iOwner) {
    if (iField.KeepWhenMissing) return iField.Get(iOwner);
    if (iField.MissingValue) return *iField.MissingValue;
    return iField.Default(iOwner);
  }

  static void ReadFields(const std::vector<TField>& iFields, TOwner& ioOwner, const TPersistentObject& iConfig) {
    for (const auto& field : iFields) {
      switch (field.Kind) {
        case cfkInteger: {
          const int64_t fallback = std::get<int64_t>(Fallback(field, ioOwner));
          const int64_t stored = iConfig.FindInteger(field.Key, fallback);
          field.Set(ioOwner, ConfigIntegerFromStored(stored, field.IntegerRead, field.Min, field.Max));
          break;
        }
        case cfkString:
          field.Set(ioOwner, iConfig.FindString(field.Key, std::get<std::string>(Fallback(field, ioOwner))));
          break;
        case cfkBoolean:
          field.Set(ioOwner, iConfig.FindBoolean(field.Key, std::get<bool>(Fallback(field, ioOwner))));
          break;
        case cfkEnum: {
          int64_t ordinal = 0;
          if (!field.ParseEnumKey(iConfig.FindString(field.Key, ""), ordinal))
            ordinal = std::get<int64_t>(Fallback(field, ioOwner));
          field.Set(ioOwner, ordinal);
          break;
        }
        case cfkStringList: {
          IPersistentArray array;
          if (!iConfig.FindArray(field.Key, array)) {
            field.Set(ioOwner, Fallback(field, ioOwner));
            break;
          }
          std::vector<std::string> list;
          for (const auto& item : *array)
            if (item && item->GetType() == ptString)
              list.push_back(static_cast<const TPersistentString&>(*item).GetValue());
          field.Set(ioOwner, std::move(list));
          break;
        }
        case cfkObject: {
          // Held here: a missing object exists only as this reference.
          const IPersistentObject object = iConfig.FindObjectOrEmpty(field.Key);
          ReadFields(field.Children, ioOwner, *object);
          break;
        }
        case cfkCustom: field.ReadCustom(ioOwner, iConfig); break;
      }
    }
  }

  static void DefaultFields(const std::vector<TField>& iFields, TOwner& ioOwner) {
    for (const auto& field : iFields) {
      if (field.Kind == cfkObject) {
        DefaultFields(field.Children, ioOwner);
      } else if (field.Kind == cfkCustom) {
        if (field.ResetCustom) field.ResetCustom(ioOwner);
      } else {
        field.Set(ioOwner, field.Default(ioOwner));
      }
    }
  }

  static std::string CheckFields(const std::vector<TField>& iFields, const TOwner& iOwner) {
    for (const auto& field : iFields) {
      if (field.Kind == cfkObject) {
        auto error = CheckFields(field.Children, iOwner);
        if (!error.empty()) return error;
      }
      if (field.Kind != cfkInteger || !field.Checked) continue;
      const int64_t value = std::get<int64_t>(field.Get(iOwner));
      if (value < field.Min || value > field.Max) return ConfigRangeErrorText(field.Key, value, field.Min, field.Max);
    }
    return {};
  }

  std::vector<TField> fFields;
};

// Builds the fields of TSelf for a table over TOwner (TSelf itself or one of its bases; a class
// hierarchy shares one owner type so that a derived table can extend its base's). The table of
// a class is only ever applied to instances of that class, so the cast to TSelf is safe.
template <typename TSelf, typename TOwner = TSelf>
struct TConfigFieldBuilder {
  using TField = TConfigField<TOwner>;

  static const TSelf& Self(const TOwner& iOwner) { return static_cast<const TSelf&>(iOwner); }
  static TSelf& Self(TOwner& iOwner) { return static_cast<TSelf&>(iOwner); }

  template <typename TMember>
  static TField Simple(const std::string& iKey, TConfigFieldKind iKind, TMember TSelf::*iMember,
                       TConfigValue iDefault) {
    TField field;
    field.Key = iKey;
    field.Kind = iKind;
    field.Default = [iDefault](const TOwner&) { return iDefault; };
    field.Get = [iMember](const TOwner& iOwner) { return TConfigValue(Self(iOwner).*iMember); };
    field.Set = [iMember](TOwner& iOwner, const TConfigValue& iValue) {
      Self(iOwner).*iMember = std::get<TMember>(iValue);
    };
    return field;
  }

  static TField String(const std::string& iKey, std::string TSelf::*iMember, std::string iDefault = {}) {
    return Simple(iKey, cfkString, iMember, std::move(iDefault));
  }
  static TField Boolean(const std::string& iKey, bool TSelf::*iMember, bool iDefault = false) {
    return Simple(iKey, cfkBoolean, iMember, iDefault);
  }
  static TField StringList(const std::string& iKey, std::vector<std::string> TSelf::*iMember) {
    return Simple(iKey, cfkStringList, iMember, std::vector<std::string>{});
  }

  // iChecked: a connection refuses to be created while the value is outside iMin..iMax.
  static TField Integer(const std::string& iKey, int TSelf::*iMember, int64_t iDefault, int64_t iMin, int64_t iMax,
                        bool iChecked, TConfigIntegerRead iRead = cirClampToInt) {
    TField field;
    field.Key = iKey;
    field.Kind = cfkInteger;
    field.Default = [iDefault](const TOwner&) { return TConfigValue(iDefault); };
    field.Get = [iMember](const TOwner& iOwner) { return TConfigValue(static_cast<int64_t>(Self(iOwner).*iMember)); };
    field.Set = [iMember](TOwner& iOwner, const TConfigValue& iValue) {
      Self(iOwner).*iMember = static_cast<int>(std::get<int64_t>(iValue));
    };
    field.Min = iMin;
    field.Max = iMax;
    field.Checked = iChecked;
    field.IntegerRead = iRead;
    return field;
  }

  // A TCP port: read without casting into range; the connection refuses a value outside
  // iMinimum..65535 with "Invalid port: %d" (a listener may take 0: the system picks one).
  static TField Port(const std::string& iKey, int TSelf::*iMember, int iDefault, int iMinimum = 1) {
    return Integer(iKey, iMember, iDefault, iMinimum, 65535, false, cirPort);
  }
  // A port whose default the instance knows (each TCP type has its own).
  static TField Port(const std::string& iKey, int TSelf::*iMember, std::function<int(const TSelf&)> iDefault) {
    auto field = Port(iKey, iMember, 0);
    field.Default = [iDefault](const TOwner& iOwner) { return TConfigValue(int64_t{iDefault(Self(iOwner))}); };
    return field;
  }

  template <typename TEnumType>
  static TField Enum(const std::string& iKey, TEnumType TSelf::*iMember, TEnumType iDefault) {
    TField field;
    field.Key = iKey;
    field.Kind = cfkEnum;
    field.Default = [iDefault](const TOwner&) { return TConfigValue(int64_t{TEnum<TEnumType>::ToOrd(iDefault)}); };
    field.Get = [iMember](const TOwner& iOwner) {
      return TConfigValue(int64_t{TEnum<TEnumType>::ToOrd(Self(iOwner).*iMember)});
    };
    field.Set = [iMember](TOwner& iOwner, const TConfigValue& iValue) {
      Self(iOwner).*iMember = TEnum<TEnumType>::FromOrd(static_cast<int>(std::get<int64_t>(iValue)));
    };
    for (const auto& item : TEnum<TEnumType>::Info().Items) {
      field.EnumKeys.push_back(item.Key);
      field.EnumCaptions.push_back(item.Caption);
    }
    field.ParseEnumKey = [](const std::string& iText, int64_t& oOrdinal) {
      TEnumType value{};
      if (!TEnum<TEnumType>::TryFromKey(iText, value)) return false;
      oOrdinal = TEnum<TEnumType>::ToOrd(value);
      return true;
    };
    field.Min = 0;
    field.Max = static_cast<int64_t>(field.EnumKeys.size()) - 1;
    return field;
  }

  // A nested object "iKey" whose fields are members of the owner itself.
  static TField Object(const std::string& iKey, std::vector<TField> iChildren) {
    TField field;
    field.Key = iKey;
    field.Kind = cfkObject;
    field.Children = std::move(iChildren);
    return field;
  }

  // A nested object "iKey" held by a record member with a table of its own.
  template <typename TRecord>
  static TField Object(const std::string& iKey, TRecord TSelf::*iMember, const TConfigFieldTable<TRecord>& iTable) {
    std::vector<TField> children;
    for (const auto& child : iTable.Fields()) children.push_back(Project(child, iMember));
    return Object(iKey, std::move(children));
  }

  static TField Custom(const std::string& iKey, std::function<void(const TSelf&, TPersistentObject&)> iWrite,
                       std::function<void(TSelf&, const TPersistentObject&)> iRead,
                       std::function<void(TSelf&)> iReset) {
    TField field;
    field.Key = iKey;
    field.Kind = cfkCustom;
    field.WriteCustom = [iWrite](const TOwner& iOwner, TPersistentObject& oConfig) { iWrite(Self(iOwner), oConfig); };
    field.ReadCustom = [iRead](TOwner& iOwner, const TPersistentObject& iConfig) { iRead(Self(iOwner), iConfig); };
    field.ResetCustom = [iReset](TOwner& iOwner) { iReset(Self(iOwner)); };
    return field;
  }

 private:
  // A field of a record, reached through the owner's member.
  template <typename TRecord>
  static TField Project(const TConfigField<TRecord>& iField, TRecord TSelf::*iMember) {
    TField field;
    field.Key = iField.Key;
    field.Kind = iField.Kind;
    field.KeepWhenMissing = iField.KeepWhenMissing;
    field.MissingValue = iField.MissingValue;
    field.Min = iField.Min;
    field.Max = iField.Max;
    field.IntegerRead = iField.IntegerRead;
    field.Checked = iField.Checked;
    field.EnumKeys = iField.EnumKeys;
    field.EnumCaptions = iField.EnumCaptions;
    field.ParseEnumKey = iField.ParseEnumKey;
    if (iField.Default)
      field.Default = [get = iField.Default, iMember](const TOwner& iOwner) { return get(Self(iOwner).*iMember); };
    if (iField.Get)
      field.Get = [get = iField.Get, iMember](const TOwner& iOwner) { return get(Self(iOwner).*iMember); };
    if (iField.Set)
      field.Set = [set = iField.Set, iMember](TOwner& iOwner, const TConfigValue& iValue) {
        set(Self(iOwner).*iMember, iValue);
      };
    for (const auto& child : iField.Children) field.Children.push_back(Project(child, iMember));
    if (iField.WriteCustom)
      field.WriteCustom = [write = iField.WriteCustom, iMember](const TOwner& iOwner, TPersistentObject& oConfig) {
        write(Self(iOwner).*iMember, oConfig);
      };
    if (iField.ReadCustom)
      field.ReadCustom = [read = iField.ReadCustom, iMember](TOwner& iOwner, const TPersistentObject& iConfig) {
        read(Self(iOwner).*iMember, iConfig);
      };
    if (iField.ResetCustom)
      field.ResetCustom = [reset = iField.ResetCustom, iMember](TOwner& iOwner) { reset(Self(iOwner).*iMember); };
    return field;
  }
};

}  // namespace quintor
