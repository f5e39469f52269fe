/*
 * Turns converter rules and their folder tree into configuration objects and back, and moves rules
 * to a renamed connection. Saving and loading walk down the tree: a folder passes its sub-folders
 * and rules to SaveObjects and LoadObjects, which call the items' own SaveToConfig and
 * LoadFromConfig, and a rule does the same with its destinations. Each load resets its record
 * first, so a null object leaves the defaults and nothing of the earlier content.
 */
#include "Classes/ConverterRule.h"

namespace quintor {

namespace {

// Objects of an array member; anything else in it is skipped.
template <typename TItem>
void LoadObjects(const TPersistentObject& iObject, const std::string& iName, std::vector<TItem>& oItems) {
  // Cleared before the lookup, so a missing array gives an empty list instead of the old items.
  oItems.clear();
  IPersistentArray array;
  if (!iObject.FindArray(iName, array)) return;
  for (const auto& node : *array) {
    if (!node || node->GetType() != ptObject) continue;
    TItem item;
    item.LoadFromConfig(std::static_pointer_cast<TPersistentObject>(node));
    oItems.push_back(std::move(item));
  }
}

template <typename TItem>
IPersistentArray SaveObjects(const std::vector<TItem>& iItems) {
  auto array = NewPersistentArray();
  // For folders this recurses through their SaveToConfig and ends at a folder without sub-folders.
  for (const auto& item : iItems) array->Add(item.SaveToConfig());
  return array;
}

void RenamePath(std::string& ioPath, const std::string& iOldPrefix, const std::string& iNewPrefix) {
  if (ioPath.starts_with(iOldPrefix)) ioPath.replace(0, iOldPrefix.size(), iNewPrefix);
}

}  // namespace

IPersistentObject TRuleDestination::SaveToConfig() const {
  auto object = NewPersistentObject();
  object->SetString("Parameter", Parameter);
  // The key is left out for an empty list; loading reads its absence as an empty array again.
  if (!Conversions.empty()) object->SetArray("Conversions", SaveConversionsToConfig(Conversions));
  return object;
}

void TRuleDestination::LoadFromConfig(const IPersistentObject& iObject) {
  *this = TRuleDestination();
  if (!iObject) return;
  Parameter = iObject->FindString("Parameter", "");
  LoadConversionsFromConfig(iObject->FindArrayOrEmpty("Conversions"), Conversions);
}

TValueConversion TConverterRule::NewConditionFilter() {
  TValueConversion filter;
  filter.Configure(ctFilter);
  return filter;
}

void TConverterRule::Init() { *this = TConverterRule(); }

void TConverterRule::Init(const std::string& iSource) {
  Init();
  Source = iSource;
}

void TConverterRule::RenameConnection(const std::string& iOldID, const std::string& iNewID) {
  // Connection IDs are never empty; an empty one would turn invalid "/x" paths into valid ones.
  if (iOldID.empty()) return;
  // The slash belongs to the prefix, so renaming "A1" changes "A1/x" but not "A10/x".
  const std::string oldPrefix = iOldID + "/";
  const std::string newPrefix = iNewID + "/";
  RenamePath(Source, oldPrefix, newPrefix);
  RenamePath(Condition, oldPrefix, newPrefix);
  // Only the three kinds of parameter path are rewritten; the script text and the conversions keep
  // what they hold.
  for (auto& destination : Destinations) RenamePath(destination.Parameter, oldPrefix, newPrefix);
}

IPersistentObject TConverterRule::SaveToConfig() const {
  auto object = NewPersistentObject();
  object->SetBoolean("Enabled", Enabled).SetString("Description", Description).SetString("Source", Source);
  object->SetArray("Destinations", SaveObjects(Destinations));
  // CreateObject gives the nested object, so the chained setters fill that one and not the rule's.
  // The filter is written even when Condition is empty.
  object->CreateObject("Condition")
      ->SetString("Parameter", Condition)
      .SetObject("Filter", ConditionFilter.SaveToConfig());
  object->SetArray("Conversions", SaveConversionsToConfig(Conversions));
  object->SetString("LUAScript", LUAScript);
  return object;
}

void TConverterRule::LoadFromConfig(const IPersistentObject& iObject) {
  Init();
  if (!iObject) return;
  const TPersistentObject& object = *iObject;
  // A rule without this key counts as enabled, the same as a newly constructed one.
  Enabled = object.FindBoolean("Enabled", true);
  Description = object.FindString("Description", "");
  Source = object.FindString("Source", "");
  LoadObjects(object, "Destinations", Destinations);
  IPersistentObject condition = object.FindObjectOrEmpty("Condition");
  Condition = condition->FindString("Parameter", "");
  ConditionFilter.LoadFromConfig(condition->FindObjectOrEmpty("Filter"));
  // The condition is always decided by a filter, whatever the file says; the keys of another
  // kind were not read as filter keys, so nothing of that conversion is worth keeping.
  if (ConditionFilter.ConversionType != ctFilter) ConditionFilter = NewConditionFilter();
  LoadConversionsFromConfig(object.FindArrayOrEmpty("Conversions"), Conversions);
  LUAScript = object.FindString("LUAScript", "");
}

void TConverterRuleFolder::Clear() {
  Name.clear();
  Folders.clear();
  Rules.clear();
}

int TConverterRuleFolder::GetRuleCount() const {
  int count = 0;
  // Sub-folders are included: two rules here and three in a sub-folder give 5.
  ForEachRule([&count](const TConverterRule&) { ++count; });
  return count;
}

IPersistentObject TConverterRuleFolder::SaveToConfig() const {
  auto object = NewPersistentObject();
  // Empty members are not written, so an empty folder becomes an object without keys, which Clear
  // and the lookups turn back into an empty folder.
  if (!Name.empty()) object->SetString("Name", Name);
  if (!Folders.empty()) object->SetArray("Folders", SaveObjects(Folders));
  if (!Rules.empty()) object->SetArray("Rules", SaveObjects(Rules));
  return object;
}

void TConverterRuleFolder::LoadFromConfig(const IPersistentObject& iObject) {
  Clear();
  if (!iObject) return;
  Name = iObject->FindString("Name", "");
  LoadObjects(*iObject, "Folders", Folders);
  LoadObjects(*iObject, "Rules", Rules);
}

}  // namespace quintor
