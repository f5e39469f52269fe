#pragma once

// Enumerations written to configuration and shown to the user. Each enumeration type used
// with TEnum<T> or TEnumSet<T> declares one static table by specialising TEnumDeclaration:
//
//   template <> struct TEnumDeclaration<TLogLevel> {
//     static constexpr std::string_view Prefix = "ll";
//     static constexpr std::array Names = {"llInfo", "llWarning", "llError", "llDebug"};
//     static constexpr std::array Captions = {"Information", "Warning", "Error", "Debug"};
//   };
//
// Optional members: IDs, Captions, Descriptions (arrays of texts; shorter arrays replace the
// first values only). Keys are the names without the prefix; IDs, captions and descriptions
// default to the key.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Classes/Exceptions.h"
#include "Classes/PersistentStorage.h"

namespace quintor {

template <typename T>
struct TEnumDeclaration;

struct TEnumAttributeInfoItem {
  std::string Key;
  std::string ID;
  std::string Caption;
  std::string Description;
};

struct TEnumAttributeInfo {
  int MinValue = 0;
  int MaxValue = -1;
  std::string Prefix;
  std::vector<TEnumAttributeInfoItem> Items;
  std::unordered_map<std::string, int> KeyToOrd;
  std::unordered_map<std::string, int> IDToOrd;
};

namespace enum_detail {

template <typename D>
concept HasIDs = requires {
  D::IDs;
};
template <typename D>
concept HasCaptions = requires {
  D::Captions;
};
template <typename D>
concept HasDescriptions = requires {
  D::Descriptions;
};

template <typename TArray>
void Replace(const TArray& iTexts, std::vector<TEnumAttributeInfoItem>& ioItems,
             std::string TEnumAttributeInfoItem::*iField) {
  for (size_t i = 0; i < iTexts.size() && i < ioItems.size(); ++i) ioItems[i].*iField = std::string(iTexts[i]);
}

template <typename T>
TEnumAttributeInfo BuildInfo() {
  using D = TEnumDeclaration<T>;
  TEnumAttributeInfo info;
  info.Prefix = std::string(D::Prefix);
  info.MaxValue = static_cast<int>(D::Names.size()) - 1;
  for (std::string_view name : D::Names) {
    TEnumAttributeInfoItem item;
    item.Key = std::string(name.substr(std::min(name.size(), info.Prefix.size())));
    item.ID = item.Caption = item.Description = item.Key;
    info.Items.push_back(std::move(item));
  }
  if constexpr (HasIDs<D>) Replace(D::IDs, info.Items, &TEnumAttributeInfoItem::ID);
  if constexpr (HasCaptions<D>) Replace(D::Captions, info.Items, &TEnumAttributeInfoItem::Caption);
  if constexpr (HasDescriptions<D>) Replace(D::Descriptions, info.Items, &TEnumAttributeInfoItem::Description);
  for (int i = 0; i < static_cast<int>(info.Items.size()); ++i) {
    info.KeyToOrd.emplace(info.Items[i].Key, i);
    info.IDToOrd.emplace(info.Items[i].ID, i);
  }
  return info;
}

}  // namespace enum_detail

template <typename T>
class TEnum {
 public:
  static const TEnumAttributeInfo& Info() {
    static const TEnumAttributeInfo sInfo = enum_detail::BuildInfo<T>();
    return sInfo;
  }
  static int Count() { return Info().MaxValue + 1; }
  static const std::string& GetPrefix() { return Info().Prefix; }

  static int ToOrd(T iValue) { return static_cast<int>(iValue); }
  static bool TryFromOrd(int iValue, T& oValue) {
    if (iValue < Info().MinValue || iValue > Info().MaxValue) return false;
    oValue = static_cast<T>(iValue);
    return true;
  }
  static T FromOrd(int iValue) {
    T result{};
    if (!TryFromOrd(iValue, result)) throw Exception("Value out of bounds");
    return result;
  }

  static const std::string& ToKey(T iValue) { return Item(iValue).Key; }
  static bool TryFromKey(const std::string& iKey, T& oValue) { return Lookup(Info().KeyToOrd, iKey, oValue); }
  static T FromKey(const std::string& iKey) {
    T result{};
    if (!TryFromKey(iKey, result)) throw Exception("Invalid Key");
    return result;
  }
  static T FromKeyDef(const std::string& iKey, T iDefault) {
    T result{};
    return TryFromKey(iKey, result) ? result : iDefault;
  }

  static const std::string& ToID(T iValue) { return Item(iValue).ID; }
  static bool TryFromID(const std::string& iID, T& oValue) { return Lookup(Info().IDToOrd, iID, oValue); }
  static T FromID(const std::string& iID) {
    T result{};
    if (!TryFromID(iID, result)) throw Exception("Invalid ID");
    return result;
  }
  static T FromIDDef(const std::string& iID, T iDefault) {
    T result{};
    return TryFromID(iID, result) ? result : iDefault;
  }

  static const std::string& ToCaption(T iValue) { return Item(iValue).Caption; }
  static const std::string& ToDescription(T iValue) { return Item(iValue).Description; }

  static void GetKeys(std::vector<std::string>& oStrings) { Collect(oStrings, &TEnumAttributeInfoItem::Key); }
  static void GetIDs(std::vector<std::string>& oStrings) { Collect(oStrings, &TEnumAttributeInfoItem::ID); }
  static void GetCaptions(std::vector<std::string>& oStrings) { Collect(oStrings, &TEnumAttributeInfoItem::Caption); }
  static void GetDescriptions(std::vector<std::string>& oStrings) {
    Collect(oStrings, &TEnumAttributeInfoItem::Description);
  }

 private:
  static const TEnumAttributeInfoItem& Item(T iValue) {
    int ord = ToOrd(iValue);
    if (ord < Info().MinValue || ord > Info().MaxValue) throw Exception("Value out of bounds");
    return Info().Items[ord];
  }
  static bool Lookup(const std::unordered_map<std::string, int>& iMap, const std::string& iText, T& oValue) {
    auto it = iMap.find(iText);
    if (it == iMap.end()) return false;
    oValue = static_cast<T>(it->second);
    return true;
  }
  static void Collect(std::vector<std::string>& oStrings, std::string TEnumAttributeInfoItem::*iField) {
    oStrings.clear();
    for (const auto& item : Info().Items) oStrings.push_back(item.*iField);
  }
};

// A set of enumeration values, one bit per ordinal (at most 64 values).
template <typename T>
class TSet {
 public:
  constexpr TSet() = default;
  constexpr TSet(std::initializer_list<T> iValues) {
    for (T v : iValues) Include(v);
  }
  static constexpr TSet FromBits(uint64_t iBits) {
    TSet s;
    s.fBits = iBits;
    return s;
  }
  constexpr uint64_t Bits() const { return fBits; }
  constexpr bool Contains(T iValue) const { return (fBits >> static_cast<int>(iValue)) & 1u; }
  constexpr TSet& Include(T iValue) {
    fBits |= uint64_t{1} << static_cast<int>(iValue);
    return *this;
  }
  constexpr TSet& Exclude(T iValue) {
    fBits &= ~(uint64_t{1} << static_cast<int>(iValue));
    return *this;
  }
  constexpr bool Empty() const { return fBits == 0; }
  constexpr TSet operator|(TSet iOther) const { return FromBits(fBits | iOther.fBits); }
  constexpr TSet operator&(TSet iOther) const { return FromBits(fBits & iOther.fBits); }
  constexpr TSet operator-(TSet iOther) const { return FromBits(fBits & ~iOther.fBits); }
  constexpr bool operator==(const TSet&) const = default;

 private:
  uint64_t fBits = 0;
};

// Set operations on TSet<T> with the texts and configuration form of enumeration T.
template <typename T>
class TEnumSet {
 public:
  using TValue = TSet<T>;

  static TValue AllValues() {
    TValue result;
    for (int i = 0; i < TEnum<T>::Count(); ++i) result.Include(static_cast<T>(i));
    return result;
  }
  static TValue NoValues() { return {}; }

  // "-" for the empty set, "All" for the full set, otherwise the keys joined by ",".
  static std::string ToString(TValue iValue) {
    if (iValue.Empty()) return "-";
    if (iValue == AllValues()) return "All";
    std::string text;
    ForEach(iValue, AllValues(), [&](T v) {
      if (!text.empty()) text += ',';
      text += TEnum<T>::ToKey(v);
    });
    return text;
  }

  static IPersistentArray ToPersistentArray(TValue iValue) { return ToPersistentArrayFiltered(iValue, AllValues()); }
  static IPersistentArray ToPersistentArrayFiltered(TValue iValue, TValue iFilter) {
    auto array = NewPersistentArray();
    ForEach(iValue, iFilter, [&](T v) { array->AddString(TEnum<T>::ToID(v)); });
    return array;
  }

  static TValue FromPersistentArray(const IPersistentArray& iArray) {
    return FromPersistentArrayFiltered(iArray, NoValues(), AllValues());
  }
  // IDs compared without regard to case; unknown IDs and non-string items are ignored.
  // iDefault is used only when no array is given.
  static TValue FromPersistentArrayFiltered(const IPersistentArray& iArray, TValue iDefault, TValue iFilter) {
    if (!iArray) return iDefault;
    TValue result;
    for (const auto& item : *iArray) {
      if (!item || item->GetType() != ptString) continue;
      const std::string& id = static_cast<const TPersistentString&>(*item).GetValue();
      ForEach(iFilter, AllValues(), [&](T v) {
        if (EqualsIgnoreCase(TEnum<T>::ToID(v), id)) result.Include(v);
      });
    }
    return result;
  }

  static void CaptionsToStrings(std::vector<std::string>& oStrings) {
    CaptionsToStringsFiltered(oStrings, AllValues());
  }
  static void CaptionsToStringsFiltered(std::vector<std::string>& oStrings, TValue iFilter) {
    oStrings.clear();
    ForEach(iFilter, AllValues(), [&](T v) { oStrings.push_back(TEnum<T>::ToCaption(v)); });
  }

  static uint64_t ToValue(TValue iValue) { return iValue.Bits(); }
  static TValue FromValue(uint64_t iValue) { return TValue::FromBits(iValue) & AllValues(); }

 private:
  template <typename F>
  static void ForEach(TValue iValue, TValue iFilter, F&& iFunc) {
    for (int i = 0; i < TEnum<T>::Count(); ++i) {
      T v = static_cast<T>(i);
      if (iValue.Contains(v) && iFilter.Contains(v)) iFunc(v);
    }
  }
  static bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  }
};

}  // namespace quintor
