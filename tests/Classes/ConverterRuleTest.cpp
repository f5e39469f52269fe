/*
 * Exercises converter rules and the folder tree that holds them as plain values: built by small
 * helpers, saved to JSON text, loaded back and compared whole with the expected tree. The helpers
 * nest: the sample tree is made of folders and rules, and the fully set rule serves both as
 * content to save and as old state that a load must overwrite. The last test shares one constant
 * tree among four threads and checks that walking, filtering and saving give the same results
 * throughout.
 */
#include "Classes/ConverterRule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace quintor;

namespace {

// Init puts the rule back to its defaults apart from the source, so the description has to be set
// after it.
TConverterRule Rule(const std::string& iDescription, const std::string& iSource = "desk/logic/1") {
  TConverterRule rule;
  rule.Init(iSource);
  rule.Description = iDescription;
  return rule;
}

TConverterRuleFolder Folder(const std::string& iName, std::vector<TConverterRuleFolder> iFolders,
                            std::vector<TConverterRule> iRules) {
  return {iName, std::move(iFolders), std::move(iRules)};
}

// root: rules r1 r2; sub-folders A (rules a1, sub-folder A1 with a11) and B (b1, b2).
TConverterRuleFolder SampleTree() {
  return Folder(
      "", {Folder("A", {Folder("A1", {}, {Rule("a11")})}, {Rule("a1")}), Folder("B", {}, {Rule("b1"), Rule("b2")})},
      {Rule("r1"), Rule("r2")});
}

// A rule with every field set to something other than its default.
TConverterRule FullRule() {
  // The description holds quotes and two non-ASCII UTF-8 bytes, and the script below holds quotes
  // and line breaks, so a round trip through text also covers escaping.
  TConverterRule rule = Rule("Studio 1 \"on air\" \xC3\xA4", "desk/logic/3");
  rule.Enabled = false;
  TValueConversion mapping;
  mapping.Configure(ctValueMapping);
  mapping.ValueMapping = {{"1", "on"}, {"*", "off"}};
  TValueConversion scale;
  scale.Configure(ctScale);
  scale.ScaleFactor = 0.5;
  rule.Conversions = {mapping, scale};
  TValueConversion negate;
  negate.Configure(ctNegate);
  rule.Destinations = {{"lwrp/gpo/1", {negate}}, {"mqtt/studio/light", {}}};
  rule.Condition = "desk/logic/4";
  // The condition filter needs no Configure call, because Init has already made it a conversion of
  // type ctFilter.
  rule.ConditionFilter.FilterValues = {"^true$"};
  rule.ConditionFilter.FilterRegExp = true;
  rule.ConditionFilter.FilterNegate = true;
  rule.LUAScript = "if Value then\n  print(\"x\")\nend";
  return rule;
}

// Goes through JSON text instead of handing the saved object straight back, so that writing,
// parsing and reading are covered together.
TConverterRuleFolder ReloadedFromText(const TConverterRuleFolder& iFolder) {
  TConverterRuleFolder loaded = SampleTree();  // whatever was there before is replaced
  loaded.LoadFromConfig(ParsePersistentJSON(iFolder.SaveToConfig()->AsJSon(true))->AsObject());
  return loaded;
}

// Starts from a rule without default values, so a field that loading failed to reset would show up
// as a difference from the expected rule.
TConverterRule LoadRule(const std::string& iJSON) {
  TConverterRule rule = FullRule();
  rule.LoadFromConfig(ParsePersistentJSON(iJSON)->AsObject());
  return rule;
}

}  // namespace

// Init must clear leftovers as well as set values, which is why it runs on a fully set rule and is
// compared with a newly constructed one.
TEST(ConverterRule, InitGivesAnEnabledRuleWithAnEmptyConditionFilter) {
  TConverterRule rule = FullRule();
  rule.Init();
  EXPECT_EQ(rule, TConverterRule());
  EXPECT_TRUE(rule.Enabled);
  EXPECT_EQ(rule.ConditionFilter.ConversionType, ctFilter);
  EXPECT_TRUE(rule.ConditionFilter.FilterValues.empty());
  EXPECT_TRUE(rule.Source.empty() && rule.Destinations.empty() && rule.Conversions.empty());

  rule = FullRule();
  rule.Init("desk/logic/9");
  TConverterRule expected;
  expected.Source = "desk/logic/9";
  EXPECT_EQ(rule, expected);
}

TEST(ConverterRule, RenameConnection) {
  struct Case {
    const char* Path;
    const char* Renamed;
  };
  // The connection is the text before the first slash, and it must match in full. "a/a/x" becomes
  // "b/a/x", since the second "a" belongs to the parameter, and a lone "a" has no slash and stays.
  const Case cases[] = {
      {"a/x", "b/x"},     {"a/", "b/"}, {"a/a/x", "b/a/x"},  // only the connection part
      {"ab/x", "ab/x"},   {"a", "a"},   {"A/x", "A/x"},      // case-sensitive
      {"x/a/y", "x/a/y"}, {"", ""},
  };
  for (const auto& c : cases) {
    TConverterRule rule = Rule("r", c.Path);
    rule.Condition = c.Path;
    // The same path is tried as source, condition and first destination; the other two
    // destinations show that the whole list is visited and that foreign connections are left
    // alone.
    rule.Destinations = {{c.Path, {}}, {"a/first", {}}, {"c/other", {}}};
    rule.RenameConnection("a", "b");
    EXPECT_EQ(rule.Source, c.Renamed) << c.Path;
    EXPECT_EQ(rule.Condition, c.Renamed) << c.Path;
    EXPECT_EQ(rule.Destinations[0].Parameter, c.Renamed) << c.Path;
    EXPECT_EQ(rule.Destinations[1].Parameter, "b/first");
    EXPECT_EQ(rule.Destinations[2].Parameter, "c/other");
  }
  // An empty old name renames nothing, even though the part before the slash in "/x" is empty too.
  TConverterRule rule = Rule("r", "/x");
  rule.RenameConnection("", "b");
  EXPECT_EQ(rule.Source, "/x");
}

TEST(ConverterRuleFolder, ForEachRuleVisitsSubFoldersFirst) {
  const TConverterRuleFolder tree = SampleTree();
  std::vector<std::string> order;
  tree.ForEachRule([&](const TConverterRule& iRule) { order.push_back(iRule.Description); });
  // Sub-folders come before a folder's own rules at each level: A goes down into A1 for a11 and
  // then gives a1, B gives b1 and b2, and the root's r1 and r2 come last.
  EXPECT_EQ(order, (std::vector<std::string>{"a11", "a1", "b1", "b2", "r1", "r2"}));

  EXPECT_EQ(tree.GetRuleCount(), 6);
  EXPECT_EQ(tree.Folders[0].GetRuleCount(), 2);  // its sub-folder's rule counts too
  EXPECT_EQ(TConverterRuleFolder().GetRuleCount(), 0);
  EXPECT_EQ(Folder("empty", {Folder("x", {}, {})}, {}).GetRuleCount(), 0);

  // The writable form reaches every rule of the tree.
  TConverterRuleFolder renamed = SampleTree();
  renamed.ForEachRule([](TConverterRule& ioRule) { ioRule.RenameConnection("desk", "console"); });
  int renamedCount = 0;
  renamed.ForEachRule([&](const TConverterRule& iRule) { renamedCount += iRule.Source == "console/logic/1"; });
  EXPECT_EQ(renamedCount, 6);
}

TEST(ConverterRuleFolder, Clear) {
  TConverterRuleFolder tree = SampleTree();
  tree.Name = "x";
  tree.Clear();
  EXPECT_EQ(tree, TConverterRuleFolder());
}

TEST(ConverterRuleFolder, JSONRoundTripOfNestedFolders) {
  TConverterRuleFolder tree = SampleTree();
  tree.Folders[0].Folders[0].Rules.push_back(FullRule());
  tree.Folders[1].Rules[0].Enabled = false;  // disabled rules are kept like any other
  tree.Folders.push_back(Folder("empty", {}, {}));
  tree.Folders.push_back(Folder("", {Folder("deep", {Folder("deeper", {}, {FullRule()})}, {})}, {}));
  TConverterRuleFolder loaded = ReloadedFromText(tree);
  EXPECT_EQ(loaded, tree);
  // The six sample rules plus the two full ones, one put into A1 and one into "deeper", make 8.
  EXPECT_EQ(loaded.GetRuleCount(), 8);
  EXPECT_EQ(ReloadedFromText(TConverterRuleFolder()), TConverterRuleFolder());
}

TEST(ConverterRuleFolder, JSONLayout) {
  // A folder leaves out an empty name and empty lists, so an empty sub-folder still takes its
  // place in the list as {}. A rule, in contrast, writes its empty fields too; only a destination
  // without conversions drops that key.
  EXPECT_EQ(TConverterRuleFolder().SaveToConfig()->AsJSon(), "{}");
  EXPECT_EQ(Folder("A", {Folder("", {}, {})}, {}).SaveToConfig()->AsJSon(), R"({"Name":"A","Folders":[{}]})");

  TConverterRule rule = Rule("", "desk/logic/1");
  rule.Destinations = {{"b/x", {}}};
  // Unescaped text keeps the paths readable here.
  EXPECT_EQ(Folder("", {}, {rule}).SaveToConfig()->AsJSon(false, false),
            R"({"Rules":[{"Enabled":true,"Description":"","Source":"desk/logic/1",)"
            R"("Destinations":[{"Parameter":"b/x"}],)"
            R"("Condition":{"Parameter":"","Filter":{"Type":"Filter","Values":[],"Negate":false,)"
            R"("RegularExpression":false,"ReturnBool":false}},"Conversions":[],"LUAScript":""}]})");

  TValueConversion negate;
  negate.Configure(ctNegate);
  EXPECT_EQ(TRuleDestination({"b/x", {negate}}).SaveToConfig()->AsJSon(false, false),
            R"({"Parameter":"b/x","Conversions":[{"Type":"Negate"}]})");
}

TEST(ConverterRule, JSONReadDefaults) {
  EXPECT_EQ(LoadRule("{}"), TConverterRule());
  EXPECT_FALSE(LoadRule(R"({"Enabled":false})").Enabled);
  EXPECT_TRUE(LoadRule(R"({"Enabled":"no"})").Enabled);

  // The condition filter is a filter whatever the file says, keeping the filter keys it read.
  auto rule = LoadRule(R"({"Condition":{"Parameter":"c/x","Filter":{"Type":"Scale","Values":["1"]}}})");
  EXPECT_EQ(rule.Condition, "c/x");
  // The value list belonged to an entry of type Scale, so it is not taken over, and the result
  // equals a new condition filter.
  EXPECT_EQ(rule.ConditionFilter, TConverterRule::NewConditionFilter());
  rule = LoadRule(R"({"Condition":{"Filter":{"Type":"Filter","Values":["1"],"ReturnBool":true}}})");
  EXPECT_EQ(rule.ConditionFilter.FilterValues, std::vector<std::string>{"1"});
  EXPECT_TRUE(rule.ConditionFilter.FilterReturnBool);
  EXPECT_EQ(LoadRule(R"({"Condition":"c/x"})"), TConverterRule());

  rule =
      LoadRule(R"({"Destinations":[{"Parameter":"b/x"},"b/y",{"Conversions":[{"Type":"FixedValue","Value":"1"}]}]})");
  // The plain string "b/y" is no object and is skipped, while the object without a parameter is
  // kept with an empty one, which makes two destinations out of three items.
  ASSERT_EQ(rule.Destinations.size(), 2u);
  EXPECT_EQ(rule.Destinations[0], TRuleDestination({"b/x", {}}));
  EXPECT_EQ(rule.Destinations[1].Parameter, "");
  ASSERT_EQ(rule.Destinations[1].Conversions.size(), 1u);
  EXPECT_EQ(rule.Destinations[1].Conversions[0].FixedValue, "1");

  TConverterRuleFolder folder = SampleTree();
  folder.LoadFromConfig(
      ParsePersistentJSON(R"({"Name":5,"Folders":{"x":{}},"Rules":[1,{"Source":"a/b"}]})")->AsObject());
  // The number is read as its text, an object where the folder list belongs gives no folders, and
  // the rule item that is a plain number is skipped.
  EXPECT_EQ(folder.Name, "5");
  EXPECT_TRUE(folder.Folders.empty());
  ASSERT_EQ(folder.Rules.size(), 1u);
  EXPECT_EQ(folder.Rules[0].Source, "a/b");
  folder.LoadFromConfig(nullptr);
  EXPECT_EQ(folder, TConverterRuleFolder());
}

// The converter thread reads an immutable snapshot while other threads read it too.
TEST(ConverterRuleFolder, ConcurrentReadersOfASnapshot) {
  TConverterRuleFolder tree = SampleTree();
  TConverterRule rule = FullRule();
  rule.Conversions.insert(rule.Conversions.begin(), TValueConversion{});
  rule.Conversions[0].Configure(ctFilter);
  rule.Conversions[0].FilterRegExp = true;
  rule.Conversions[0].FilterValues = {"^(ON|on)", "AIR$"};
  tree.Folders[1].Rules.push_back(rule);
  auto snapshot = std::make_shared<const TConverterRuleFolder>(std::move(tree));
  std::vector<std::string> order;
  snapshot->ForEachRule([&](const TConverterRule& iRule) { order.push_back(iRule.Description); });
  ASSERT_EQ(order.size(), 7u);
  const std::string saved = snapshot->SaveToConfig()->AsJSon();

  // Every reader walks the same rules in the same order, the filter passes exactly the texts
  // it should, with the value unchanged, and the saved form is the same each time.
  std::atomic<int> wrong{0};
  // Counts how often the filter was really applied. Without it the test would also pass if no
  // reader ever reached the filter rule.
  std::atomic<int> filtered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, because the loop variable changes while the threads
    // are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const bool onAir = (i + t) % 2 == 1;
        // Odd sums give texts that pass and even sums texts that do not: "ONAIR" and "on the AIR"
        // match the patterns, whereas "off" starts with neither form of "on" and "AIR off" does
        // not end in "AIR".
        const std::string text = onAir ? (i % 3 ? "ONAIR" : "on the AIR") : (i % 3 ? "off" : "AIR off");
        std::vector<std::string> walked;
        snapshot->ForEachRule([&](const TConverterRule& iRule) {
          walked.push_back(iRule.Description);
          if (iRule.Conversions.empty() || iRule.Conversions[0].ConversionType != ctFilter) return;
          ++filtered;
          bool pass = true;
          TParameterValue result;
          iRule.Conversions[0].Apply(text, pass, result);
          if (pass != onAir || (pass && result.ToString() != text)) ++wrong;
        });
        if (walked != order) ++wrong;
        // Saving is compared only in rounds 0, 50, 100 and 150 of each thread; the rule count is
        // checked in each round.
        if (snapshot->GetRuleCount() != 7 || (i % 50 == 0 && snapshot->SaveToConfig()->AsJSon() != saved)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // Only the rule added above starts with a filter, so each of the 200 rounds in each of the 4
  // threads applies it once, giving 800.
  EXPECT_EQ(filtered.load(), 4 * 200);
}
