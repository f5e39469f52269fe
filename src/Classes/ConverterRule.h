#pragma once

// Converter rules: a watched source parameter, the parameters it sets, the conversions on the
// way, an optional condition and Lua script; kept in a tree of named folders that only
// organises them. Plain records, copied by value; const methods may run on several threads at
// once (the converter reads an immutable snapshot of the tree).

#include <string>
#include <utility>
#include <vector>

#include "Classes/PersistentStorage.h"
#include "Classes/ValueConversion.h"

namespace quintor {

struct TRuleDestination {
  std::string Parameter;                      // connection ID + "/" + parameter ID
  std::vector<TValueConversion> Conversions;  // after the rule's own, for this destination only

  IPersistentObject SaveToConfig() const;
  void LoadFromConfig(const IPersistentObject& iObject);

  bool operator==(const TRuleDestination&) const = default;
};

struct TConverterRule {
  // A default-constructed rule is already in the state Init gives.
  bool Enabled = true;
  std::string Description;
  std::string Source;  // compared exactly, case-sensitive
  std::vector<TRuleDestination> Destinations;
  std::vector<TValueConversion> Conversions;
  std::string Condition;  // empty: no condition
  TValueConversion ConditionFilter = NewConditionFilter();
  std::string LUAScript;  // empty: none

  void Init();
  void Init(const std::string& iSource);

  // Paths that start with iOldID + "/" get that prefix replaced by iNewID + "/".
  void RenameConnection(const std::string& iOldID, const std::string& iNewID);

  IPersistentObject SaveToConfig() const;
  void LoadFromConfig(const IPersistentObject& iObject);

  bool operator==(const TConverterRule&) const = default;

  static TValueConversion NewConditionFilter();
};

struct TConverterRuleFolder {
  std::string Name;
  std::vector<TConverterRuleFolder> Folders;
  std::vector<TConverterRule> Rules;

  void Clear();

  // Every rule of the subtree: first each sub-folder's (recursively, in order), then this
  // folder's own, in order.
  template <typename TVisitor>
  void ForEachRule(TVisitor&& iVisitor) const {
    for (const auto& folder : Folders) folder.ForEachRule(iVisitor);
    for (const auto& rule : Rules) iVisitor(rule);
  }
  template <typename TVisitor>
  void ForEachRule(TVisitor&& iVisitor) {
    for (auto& folder : Folders) folder.ForEachRule(iVisitor);
    for (auto& rule : Rules) iVisitor(rule);
  }

  int GetRuleCount() const;

  IPersistentObject SaveToConfig() const;
  void LoadFromConfig(const IPersistentObject& iObject);

  bool operator==(const TConverterRuleFolder&) const = default;
};

}  // namespace quintor
