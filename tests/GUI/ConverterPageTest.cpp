// The rule tree on the "Converter" page: filling, check boxes, the clipboard, delete, drag and
// drop and rules from a status view, with the real engine saving every change.

#include <QAbstractItemModel>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QMimeData>
#include <QTest>
#include <QTreeView>

#include <filesystem>

#include "Classes/Engine.h"
#include "Classes/PersistentStorage.h"
#include "GUI/Clipboard.h"
#include "GUI/ConverterPage.h"
#include "GUI/MainForm.h"
#include "GUI/RuleEditors.h"
#include "GUI/WindowState.h"
#include "GuiTestSupport.h"

using namespace quintor;
using namespace quintor::test;

namespace {

// Enabled is assigned after Init, so the argument has the last word over whatever Init leaves
// there. Each destination gets a path and an empty second member, so a rule made here carries no
// conversions.
TConverterRule Rule(const std::string& iSource, bool iEnabled = true,
                    const std::vector<std::string>& iDestinations = {}) {
  TConverterRule rule;
  rule.Init(iSource);
  rule.Enabled = iEnabled;
  for (const auto& path : iDestinations) rule.Destinations.push_back({path, {}});
  return rule;
}

// Root: folder "F1" {folder "Sub" {a/logic/5}, a/logic/3, a/logic/4}, folder "F2" {}, a/logic/1,
// a/logic/2.
TConverterRuleFolder SampleRules() {
  // The tree is built from the inside out because folders are held by value: Sub must be complete
  // before it is copied into F1, and F1 before it is copied into the root. The tests count on the
  // totals: five rules, three of them beneath F1, with only a/logic/3 disabled.
  TConverterRuleFolder root;
  TConverterRuleFolder f1;
  f1.Name = "F1";
  TConverterRuleFolder sub;
  sub.Name = "Sub";
  sub.Rules = {Rule("a/logic/5")};
  f1.Folders = {sub};
  f1.Rules = {Rule("a/logic/3", false), Rule("a/logic/4")};
  TConverterRuleFolder f2;
  f2.Name = "F2";
  root.Folders = {f1, f2};
  root.Rules = {Rule("a/logic/1", true, {"b/gain"}), Rule("a/logic/2")};
  return root;
}

// The tree as text: folders as "[Name]" with their children in braces, rules by Source.
std::string Shape(const QAbstractItemModel& iModel, const QModelIndex& iParent = {}) {
  // Walks column 0 only, depth first. Siblings are parted by one space, so the result can be
  // compared directly with the text the folder overload below gives.
  std::string text;
  for (int row = 0; row < iModel.rowCount(iParent); ++row) {
    QModelIndex index = iModel.index(row, 0, iParent);
    if (!text.empty()) text += " ";
    // An empty folder has no children, so the editable flag is what tells it from a rule. F2
    // therefore prints as "[F2]{}" and not as a bare "F2".
    if (iModel.hasChildren(index) || iModel.flags(index) & Qt::ItemIsEditable)
      text += "[" + FromQ(index.data().toString()) + "]{" + Shape(iModel, index) + "}";
    else
      text += FromQ(index.data().toString());
  }
  return text;
}

// Gives the same text from the rule data instead of the model: folders first, then rules, at each
// level. Enabled, destinations and scripts don't show, so tests that care about them must compare
// them separately.
std::string Shape(const TConverterRuleFolder& iFolder) {
  std::string text;
  auto add = [&](const std::string& iPart) { text += (text.empty() ? "" : " ") + iPart; };
  for (const auto& folder : iFolder.Folders) add("[" + folder.Name + "]{" + Shape(folder) + "}");
  for (const auto& rule : iFolder.Rules) add(rule.Source);
  return text;
}

// Searches depth first and returns the first node whose column 0 text matches, or an invalid index
// if there is none. With duplicates the upper one wins: when "Sub" stands both in F1 and further
// down at the root, the one in F1 is found.
QModelIndex Find(const QAbstractItemModel& iModel, const QString& iText, const QModelIndex& iParent = {}) {
  for (int row = 0; row < iModel.rowCount(iParent); ++row) {
    QModelIndex index = iModel.index(row, 0, iParent);
    if (index.data().toString() == iText) return index;
    QModelIndex inner = Find(iModel, iText, index);
    if (inner.isValid()) return inner;
  }
  return {};
}

// A page on a real engine with its own root folder and two fake connections, "a" and "b". The page
// is built on a reference to the engine, so it must be gone before the engine is.
struct TPageFixture {
  TRootFolder Root{ConfigJSON({FakeConnectionJSON("a", "Desk A", false), FakeConnectionJSON("b", "Desk B", false)})};
  std::unique_ptr<TEngine> Engine;
  std::unique_ptr<TConverterPage> Page;

  // The rules go into the engine before Fill, which brings them into the tree. This also means
  // that the starting rules are no change made through the page, so undo has nothing to go back to
  // at first.
  explicit TPageFixture(const TConverterRuleFolder& iRules = SampleRules()) {
    OpenWindowState(Root.Path());
    Engine = std::make_unique<TEngine>(Root.Path());
    Engine->Initialize();
    Engine->SetConverterRules(iRules);
    Page = std::make_unique<TConverterPage>(*Engine);
    Page->Fill();
    // Rows in closed folders have no place on screen, so tests that click a row or ask for its
    // rectangle need the folders open. Later checks that folders stay expanded start from here
    // too.
    Page->Tree()->expandAll();
  }
  // The page goes first because it refers to the engine, and the engine is finalized before its
  // pointer is released. The editor hooks are global and may hold references to a test's local
  // variables, so they are put back before the next test.
  ~TPageFixture() {
    Page.reset();
    Engine->Finalize();
    ResetRuleEditorDialogs();
  }
  QAbstractItemModel& Model() { return *Page->Model(); }
  // Looks the node up anew at each call. Tests use this instead of keeping an index, since an
  // index may no longer be valid once the tree has changed.
  QModelIndex At(const QString& iText) { return Find(Model(), iText); }
  // Selects whole rows the way a user's additive selection would, then makes the first one
  // current, since paste and add go by the focused row. An empty list clears the selection but
  // leaves the current row where it was.
  void SelectOnly(const std::vector<QString>& iTexts) {
    auto* selection = Page->Tree()->selectionModel();
    selection->clearSelection();
    for (const auto& text : iTexts)
      selection->select(At(text), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // NoUpdate moves only the focus; any other flag could alter the selection just made.
    if (!iTexts.empty()) selection->setCurrentIndex(At(iTexts.front()), QItemSelectionModel::NoUpdate);
  }
  // Reads config.json back from disk rather than asking the engine, so a change that reached
  // memory but not the file is noticed. Only the shape is compared, not the check boxes or other
  // rule fields.
  std::string Saved() {
    TConverterRuleFolder saved;
    saved.LoadFromConfig(
        LoadPersistentFromFile(Root.File("config.json"))->AsObject()->FindObjectOrEmpty("ConverterRules"));
    return Shape(saved);
  }
};

}  // namespace

// Qt Test runs the private slots in the order they are declared, and a slot ending in _data
// supplies the rows for the slot of the same name. The tests create their prompter scope before
// any page or form, so it is in place for every question or error and is destroyed after them.
class TConverterPageTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void fillShowsColumnsCaptionsAndScripts();
  void folderChecksFollowTheirRules();
  void copyOneRuleGivesItsSourceAndPasteAnExactCopy();
  void pasteAcrossTwoWindows();
  void pastedPathsBecomeRules();
  void deleteAsksWithTheRuleCount();
  void dragAndDrop_data();
  void dragAndDrop();
  void dropThroughTheView();
  void selectionStaysAmongSiblings();
  void addRuleAndFolderAndRulesFromStatusView();
  void addRuleAndEditRuleAreCaptionedSo();
  void undoAndRedoStepThroughSavedChanges();
  void failedSaveKeepsEngineAndTree();
  void scriptsNamingARenamedConnection_data();
  void scriptsNamingARenamedConnection();
  void renameConnectionIsAllOrNothing();
};

// Three rows cover the text forms of the "To" column: one destination, two destinations with a
// script, and a script alone. The path a/unknown is there to have no caption to show.
void TConverterPageTest::fillShowsColumnsCaptionsAndScripts() {
  TPrompterScope prompter;
  TConverterRuleFolder rules;
  rules.Rules = {Rule("a/logic/1", true, {"b/gain"}), Rule("a/unknown", true, {"b/gain", "b/name"})};
  rules.Rules[1].LUAScript = "print(value)";
  rules.Rules[1].Description = "two and a script";
  rules.Rules.push_back(Rule("a/level"));
  rules.Rules.back().LUAScript = "x = 1";
  TPageFixture f(rules);
  QHeaderView* header = f.Page->Header();
  QCOMPARE(f.Model().headerData(0, Qt::Horizontal).toString(), QStringLiteral("From"));
  QCOMPARE(f.Model().headerData(1, Qt::Horizontal).toString(), QStringLiteral("To"));
  QCOMPARE(f.Model().headerData(2, Qt::Horizontal).toString(), QStringLiteral("Description"));
  // The designed widths are the least; "To" grows to its longest text.
  QCOMPARE(header->sectionSize(0), 200);
  // The exact width depends on the font, so only a lower bound can be checked here. The next check
  // asks for more than the bare text width of the longest cell, since a cell needs some margin as
  // well.
  QVERIFY(header->sectionSize(1) >= 142);
  QVERIFY(header->sectionSize(1) >
          f.Page->Tree()->fontMetrics().horizontalAdvance(QStringLiteral("b/gain, b/name, (LUA Script)")));

  // Reads a top-level cell as text. An invalid value also turns into an empty string, so the
  // comparisons with QString() below hold whether the model returns nothing or an empty text.
  auto cell = [&](int iRow, int iColumn, int iRole = Qt::DisplayRole) {
    return f.Model().index(iRow, iColumn).data(iRole).toString();
  };
  QCOMPARE(cell(0, 1), QStringLiteral("b/gain"));
  // The second line is the parameter's caption in parentheses. It appears only where the cell
  // stands for a single parameter whose caption is known.
  QCOMPARE(cell(0, 0, kSecondLineRole), QStringLiteral("(Logic 1)"));
  QCOMPARE(cell(0, 1, kSecondLineRole), QStringLiteral("(Gain)"));
  QCOMPARE(cell(1, 1), QStringLiteral("b/gain, b/name, (LUA Script)"));
  QCOMPARE(cell(1, 0, kSecondLineRole), QString());  // the cache knows no caption
  QCOMPARE(cell(1, 1, kSecondLineRole), QString());  // two destinations
  QCOMPARE(cell(1, 2), QStringLiteral("two and a script"));
  // Without a destination the script marker stands alone, with no leading comma.
  QCOMPARE(cell(2, 1), QStringLiteral("(LUA Script)"));
}

// A folder has no check state of its own: it is checked when all rules beneath it are enabled,
// unchecked when none is, and partial otherwise. Setting it writes the state to every rule below,
// sub-folders included.
void TConverterPageTest::folderChecksFollowTheirRules() {
  TPrompterScope prompter;
  TPageFixture f;
  // Takes a text and not an index, so the state is read from the current tree after each change.
  auto state = [&](const QString& iText) { return f.At(iText).data(Qt::CheckStateRole).value<Qt::CheckState>(); };
  QCOMPARE(state("F1"), Qt::PartiallyChecked);  // a/logic/3 off, the others on
  QCOMPARE(state("Sub"), Qt::Checked);
  QCOMPARE(state("F2"), Qt::Unchecked);  // nothing inside
  QCOMPARE(state("a/logic/3"), Qt::Unchecked);

  // Ticking the partial folder enables all beneath it, and the engine has it saved.
  QVERIFY(f.Model().setData(f.At("F1"), Qt::Checked, Qt::CheckStateRole));
  QCOMPARE(state("F1"), Qt::Checked);
  QCOMPARE(state("a/logic/3"), Qt::Checked);
  int enabled = 0;
  // Adds 0 or 1 per rule over the whole tree, sub-folders included. Only a/logic/3 was off, so
  // ticking F1 brings the count from 4 to 5.
  f.Engine->GetConverterRules().ForEachRule([&](const TConverterRule& iRule) { enabled += iRule.Enabled; });
  QCOMPARE(enabled, 5);
  // Clearing one rule makes its folders partial again.
  QVERIFY(f.Model().setData(f.At("a/logic/5"), Qt::Unchecked, Qt::CheckStateRole));
  QCOMPARE(state("Sub"), Qt::Unchecked);
  QCOMPARE(state("F1"), Qt::PartiallyChecked);
  QVERIFY(!f.Engine->GetConverterRules().Folders[0].Folders[0].Rules[0].Enabled);
  // Clearing the folder disables everything beneath it.
  QVERIFY(f.Model().setData(f.At("F1"), Qt::Unchecked, Qt::CheckStateRole));
  QCOMPARE(state("a/logic/4"), Qt::Unchecked);
  // The lambda adds to the same variable, so it starts from zero again. The two rules left enabled
  // are those at the root, a/logic/1 and a/logic/2, which F1 doesn't hold.
  enabled = 0;
  f.Engine->GetConverterRules().ForEachRule([&](const TConverterRule& iRule) { enabled += iRule.Enabled; });
  QCOMPARE(enabled, 2);
}

void TConverterPageTest::copyOneRuleGivesItsSourceAndPasteAnExactCopy() {
  TPrompterScope prompter;
  TConverterRuleFolder rules = SampleRules();
  // Refers into the local rules, not into the engine, so it still holds the expected values when
  // the pasted rule is compared with it. Nearly every kind of field is filled, so that one lost on
  // the way through the clipboard breaks the comparison.
  TConverterRule& special = rules.Rules[0];
  special.Description = "on air";
  special.Condition = "b/name";
  // The empty string is a filter value in its own right and must come through the clipboard like
  // "ON".
  special.ConditionFilter.FilterValues = {"ON", ""};
  special.Conversions.resize(1);
  special.Conversions[0].Configure(ctScale);
  special.Conversions[0].ScaleFactor = 12.5;
  special.LUAScript = "print(valuestr)";
  // A disabled rule must arrive disabled; a paste that only made a new rule from the source path
  // would fail the comparison below.
  special.Enabled = false;
  TPageFixture f(rules);
  f.SelectOnly({"a/logic/1"});
  f.Page->CopySelected();
  // For a single rule the plain text is the bare path, ready to paste into any text field; the
  // rule itself travels in a format of its own beside it.
  QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("a/logic/1"));
  QVERIFY(ClipboardHasFormat(cfParameter));
  QVERIFY(f.Page->acRulePaste()->isEnabled());

  // Focus on a/logic/2: the copy goes before it, at the root.
  f.SelectOnly({"a/logic/2"});
  f.Page->Paste();
  QCOMPARE(f.Engine->GetConverterRules().Rules.size(), size_t(3));
  // Index 0 is still the original and index 2 is a/logic/2, so the copy before the focused rule is
  // at index 1. The whole rule is compared, not just its source.
  QCOMPARE(f.Engine->GetConverterRules().Rules[1], special);
  QCOMPARE(f.Saved(), std::string("[F1]{[Sub]{a/logic/5} a/logic/3 a/logic/4} [F2]{} a/logic/1 a/logic/1 a/logic/2"));

  // Several rules: the paths as a JSON array (the configuration's text form), in visiting order
  // (sub-folders first).
  f.SelectOnly({"F1"});
  f.Page->CopySelected();
  // A selected folder stands for all rules beneath it, so one row gives three paths. The
  // configuration's JSON form escapes each slash, hence the backslashes in the raw string.
  QCOMPARE(QApplication::clipboard()->text(), QStringLiteral(R"(["a\/logic\/5","a\/logic\/3","a\/logic\/4"])"));
}

// Copies in one main window, closes it, and pastes in a second one with another root folder. The
// clipboard must therefore carry the complete rule and depend on nothing that belongs to the first
// window.
void TConverterPageTest::pasteAcrossTwoWindows() {
  TPrompterScope prompter;
  TRootFolder first(ConfigJSON({FakeConnectionJSON("a", "Desk A", false)}));
  TRootFolder second(ConfigJSON({FakeConnectionJSON("a", "Desk A", false)}));
  TConverterRule rule = Rule("a/logic/7", true, {"a/gain"});
  rule.Destinations[0].Conversions.resize(1);
  rule.Destinations[0].Conversions[0].Configure(ctFixedValue);
  rule.Destinations[0].Conversions[0].FixedValue = "-6.5";
  {
    OpenWindowState(first.Path());
    TMainFormOptions options;
    options.RootFolder = first.Path();
    // Reports no tray, so the form behaves the same on a desktop that has one and on a build
    // machine that doesn't.
    options.TrayAvailable = [] { return false; };
    TMainForm form(options);
    TConverterRuleFolder rules;
    rules.Rules = {rule};
    // The rules go straight to the engine, past the page, so the page has to be filled again
    // before there is a row to select.
    form.Engine().SetConverterRules(rules);
    form.ConverterPage()->Fill();
    form.ConverterPage()->Tree()->selectionModel()->select(form.ConverterPage()->Model()->index(0, 0),
                                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    form.ConverterPage()->acRuleCopy()->trigger();
    // The form is shut down and destroyed before the second one opens, so the two never share the
    // window state, which is opened anew for the second root folder.
    form.Shutdown();
  }
  OpenWindowState(second.Path());
  TMainFormOptions options;
  options.RootFolder = second.Path();
  options.TrayAvailable = [] { return false; };
  TMainForm form(options);
  // Nothing was copied in this window: the action must be enabled from what the clipboard held
  // when the form was created.
  QVERIFY(form.ConverterPage()->acRulePaste()->isEnabled());
  form.ConverterPage()->acRulePaste()->trigger();
  QVERIFY(prompter->Texts("error").empty());
  // Compares the complete rule, including the fixed value conversion on its destination, and shows
  // that exactly one rule was added.
  QCOMPARE(form.Engine().GetConverterRules().Rules, std::vector<TConverterRule>{rule});
  form.Shutdown();
}

// Covers the two other things a paste can bring: bare parameter paths, which become new rules, and
// a folder, which is placed among the folders of the level.
void TConverterPageTest::pastedPathsBecomeRules() {
  TPrompterScope prompter;
  TPageFixture f;
  // Paths from a status view: one new rule per path, into the focused folder.
  PutOnClipboard({{cfParameter, PathsToJSON({"b/logic/1", "b/channel/2/level"})}}, "");
  // A focused folder takes the paste inside itself, whereas a focused rule takes it before itself
  // at its own level.
  f.SelectOnly({"F2"});
  f.Page->Paste();
  QCOMPARE(
      f.Saved(),
      std::string("[F1]{[Sub]{a/logic/5} a/logic/3 a/logic/4} [F2]{b/logic/1 b/channel/2/level} a/logic/1 a/logic/2"));
  // A rule made from a path must equal one that has only been through Init, so the paste may add
  // nothing beyond the source.
  TConverterRule expected;
  expected.Init("b/channel/2/level");
  QCOMPARE(f.Engine->GetConverterRules().Folders[1].Rules[1], expected);
  // Pasted a folder: it goes before the rules of the level, folders first.
  f.SelectOnly({"Sub"});
  f.Page->CopySelected();
  // The focus is on the last root rule, yet the pasted folder lands after F2: folders always
  // precede the rules of their level, so the spot before a/logic/2 can't be kept for it.
  f.SelectOnly({"a/logic/2"});
  f.Page->Paste();
  QCOMPARE(Shape(f.Model()), std::string("[F1]{[Sub]{a/logic/5} a/logic/3 a/logic/4} [F2]{b/logic/1 b/channel/2/level} "
                                         "[Sub]{a/logic/5} a/logic/1 a/logic/2"));
}

void TConverterPageTest::deleteAsksWithTheRuleCount() {
  TPrompterScope prompter;
  TPageFixture f;
  f.SelectOnly({"F1"});
  // Answers the next question with No. The selection stays as it was, so the second trigger below
  // asks about the same folder again.
  prompter->Confirmations = {false};
  f.Page->acRuleDelete()->trigger();
  // The count is of rules, not of selected rows: the one row F1 stands for a/logic/5 in Sub plus
  // a/logic/3 and a/logic/4. The folders themselves aren't counted.
  QCOMPARE(prompter->Texts("confirm"),
           std::vector<std::string>{"Are you sure that you want to delete the selected 3 rule(s)?"});
  QVERIFY(!prompter->Entries.back().DefaultYes);
  QCOMPARE(f.Engine->GetConverterRules().GetRuleCount(), 5);
  prompter->Confirmations = {true};
  f.Page->acRuleDelete()->trigger();
  QCOMPARE(f.Saved(), std::string("[F2]{} a/logic/1 a/logic/2"));
  QCOMPARE(Shape(f.Model()), std::string("[F2]{} a/logic/1 a/logic/2"));
  // Cut asks nothing.
  f.SelectOnly({"a/logic/1", "a/logic/2"});
  f.Page->acRuleCut()->trigger();
  // Still the two questions from the deletions above, so cutting added none.
  QCOMPARE(prompter->Texts("confirm").size(), size_t(2));
  QCOMPARE(f.Saved(), std::string("[F2]{}"));
  QCOMPARE(QApplication::clipboard()->text(), QStringLiteral(R"(["a\/logic\/1","a\/logic\/2"])"));
}

// Each row names what is dragged, the target's text, the position relative to it, whether the move
// is accepted, and the resulting shape. An empty target stands for no node at all, and the
// position travels as an int that the test casts back.
void TConverterPageTest::dragAndDrop_data() {
  QTest::addColumn<QStringList>("dragged");
  QTest::addColumn<QString>("target");
  QTest::addColumn<int>("position");
  QTest::addColumn<bool>("moved");
  QTest::addColumn<QString>("shape");
  const QString unchanged = "[F1]{[Sub]{a/logic/5} a/logic/3 a/logic/4} [F2]{} a/logic/1 a/logic/2";
  QTest::newRow("above a rule") << QStringList{"a/logic/2"} << "a/logic/3" << int(rdpAbove) << true
                                << "[F1]{[Sub]{a/logic/5} a/logic/2 a/logic/3 a/logic/4} [F2]{} a/logic/1";
  QTest::newRow("below a rule") << QStringList{"a/logic/1"} << "a/logic/3" << int(rdpBelow) << true
                                << "[F1]{[Sub]{a/logic/5} a/logic/3 a/logic/1 a/logic/4} [F2]{} a/logic/2";
  // Dropped on a folder, the rules go to its end and keep their order among themselves.
  QTest::newRow("on a folder") << QStringList{"a/logic/1", "a/logic/2"} << "Sub" << int(rdpOn) << true
                               << "[F1]{[Sub]{a/logic/5 a/logic/1 a/logic/2} a/logic/3 a/logic/4} [F2]{}";
  // A rule can't hold anything, so a drop on it works like one above it: a/logic/2 ends up before
  // a/logic/1.
  QTest::newRow("on a rule") << QStringList{"a/logic/2"} << "a/logic/1" << int(rdpOn) << true
                             << "[F1]{[Sub]{a/logic/5} a/logic/3 a/logic/4} [F2]{} a/logic/2 a/logic/1";
  QTest::newRow("empty space") << QStringList{"a/logic/3"} << "" << int(rdpEmptySpace) << true
                               << "[F1]{[Sub]{a/logic/5} a/logic/4} [F2]{} a/logic/1 a/logic/2 a/logic/3";
  // The target is a rule inside F1, so F2 moves into F1, but behind Sub and not behind a/logic/4,
  // because folders come before rules.
  QTest::newRow("folder below a rule stays first") << QStringList{"F2"} << "a/logic/4" << int(rdpBelow) << true
                                                   << "[F1]{[Sub]{a/logic/5} [F2]{} a/logic/3 a/logic/4} a/logic/1 "
                                                      "a/logic/2";
  QTest::newRow("folder to empty space") << QStringList{"Sub"} << "" << int(rdpEmptySpace) << true
                                         << "[F1]{a/logic/3 a/logic/4} [F2]{} [Sub]{a/logic/5} a/logic/1 a/logic/2";
  // A folder moved into its own descendant would cut itself off from the tree, so the move is
  // refused and nothing changes.
  QTest::newRow("into its own sub-folder") << QStringList{"F1"} << "Sub" << int(rdpOn) << false << unchanged;
  // The target is a rule, but its parent Sub lies inside F1, so this would also put F1 into
  // itself.
  QTest::newRow("above its own child") << QStringList{"F1"} << "a/logic/5" << int(rdpAbove) << false << unchanged;
  QTest::newRow("onto itself") << QStringList{"F2"} << "F2" << int(rdpOn) << false << unchanged;
}

void TConverterPageTest::dragAndDrop() {
  QFETCH(QStringList, dragged);
  QFETCH(QString, target);
  QFETCH(int, position);
  QFETCH(bool, moved);
  QFETCH(QString, shape);
  TPrompterScope prompter;
  TPageFixture f;
  std::string before = f.Saved();
  std::vector<QString> texts(dragged.begin(), dragged.end());
  f.SelectOnly(texts);
  QModelIndex at = target.isEmpty() ? QModelIndex() : f.At(target);
  // Calls the move directly, without drag events, so the rules for each position are tested apart
  // from the view's event handling.
  QCOMPARE(f.Page->MoveSelected(at, static_cast<TRuleDropPosition>(position)), moved);
  // Tree, engine and file are checked one after the other, since a move has to reach all three,
  // and a refused one must leave all three alone.
  QCOMPARE(Shape(f.Model()), FromQ(shape));
  QCOMPARE(Shape(f.Engine->GetConverterRules()), FromQ(shape));
  QCOMPARE(f.Saved(), moved ? FromQ(shape) : before);
  if (moved) {
    // The moved nodes stay selected, and the tree stays expanded.
    QCOMPARE(f.Page->Tree()->selectionModel()->selectedRows().size(), dragged.size());
    // F1 is dragged only in the refused rows, so it can be found after every accepted move.
    QVERIFY(f.Page->Tree()->isExpanded(f.At("F1")));
  }
}

void TConverterPageTest::dropThroughTheView() {
  TPrompterScope prompter;
  TPageFixture f;
  QTreeView* tree = f.Page->Tree();
  // The window needs a size and must be exposed before the view can give a real rectangle for F2,
  // from which the drop point is taken.
  tree->resize(600, 400);
  f.Page->resize(600, 400);
  f.Page->show();
  QVERIFY(QTest::qWaitForWindowExposed(f.Page.get()));
  // The rule is selected so that an accepted drop would have something to move into F2; the
  // unchanged shape at the end then comes from the refusal and not from an empty selection.
  f.SelectOnly({"a/logic/2"});
  // mimeData hands over ownership, and the events only borrow the pointer, so the data must live
  // until the last event has been sent.
  std::unique_ptr<QMimeData> data(f.Page->Model()->mimeData({f.At("a/logic/2")}));
  QRect rect = tree->visualRect(f.At("F2"));
  QPoint center = rect.center();
  QDragEnterEvent enter(center, Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
  // A drag that did not start in this tree (here: from no widget at all) is refused.
  QApplication::sendEvent(tree->viewport(), &enter);
  QDragMoveEvent move(center, Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(tree->viewport(), &move);
  QDropEvent drop(QPointF(center), Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(tree->viewport(), &drop);
  QCOMPARE(Shape(f.Model()), std::string("[F1]{[Sub]{a/logic/5} a/logic/3 a/logic/4} [F2]{} a/logic/1 a/logic/2"));
}

void TConverterPageTest::selectionStaysAmongSiblings() {
  TPrompterScope prompter;
  TPageFixture f;
  auto* selection = f.Page->Tree()->selectionModel();
  // The current row decides which level the selection belongs to. a/logic/3 lies in F1 and is
  // dropped from the selection, while a/logic/2 shares the root with a/logic/1 and stays, which
  // makes two rows.
  selection->setCurrentIndex(f.At("a/logic/1"), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  selection->select(f.At("a/logic/3"), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  selection->select(f.At("a/logic/2"), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  QModelIndexList rows = selection->selectedRows();
  QCOMPARE(rows.size(), 2);
  for (const auto& row : rows) QVERIFY(!row.parent().isValid());
  QVERIFY(f.Page->acRuleEdit()->isEnabled());
  f.SelectOnly({"F1"});
  // A folder can be deleted but has nothing for the rule editor to edit, so the two actions differ
  // here.
  QVERIFY(!f.Page->acRuleEdit()->isEnabled());
  QVERIFY(f.Page->acRuleDelete()->isEnabled());
  selection->clearSelection();
  QVERIFY(!f.Page->acRuleDelete()->isEnabled());
}

void TConverterPageTest::addRuleAndFolderAndRulesFromStatusView() {
  TPrompterScope prompter;
  TPageFixture f;
  std::vector<TConverterRule> offered;
  std::optional<TConverterRule> answer;
  std::vector<bool> added;
  RuleEditorDialogs().EditRule = [&](QWidget*, const TConverterRule& iRule, bool iIsNew) {
    offered.push_back(iRule);
    added.push_back(iIsNew);
    return answer;
  };
  // Cancelled: nothing changes.
  f.SelectOnly({"a/logic/4"});
  f.Page->acRuleAdd()->trigger();
  QCOMPARE(offered.size(), size_t(1));
  // Adding offers a blank rule; the focused rule decides only the place, not the contents.
  QCOMPARE(offered[0], TConverterRule());
  QCOMPARE(f.Engine->GetConverterRules().GetRuleCount(), 5);
  // OK: before the focused rule, selected.
  answer = Rule("b/logic/8");
  f.Page->acRuleAdd()->trigger();
  QCOMPARE(f.Saved(), std::string("[F1]{[Sub]{a/logic/5} a/logic/3 b/logic/8 a/logic/4} [F2]{} a/logic/1 a/logic/2"));
  // value(0) gives an invalid index when nothing is selected, so a lost selection fails the
  // comparison instead of reading past the end of the list.
  QCOMPARE(f.Page->Tree()->selectionModel()->selectedRows().value(0), f.At("b/logic/8"));

  // A new folder in the focused folder, named in place.
  f.SelectOnly({"F2"});
  f.Page->acRuleAddFolder()->trigger();
  QModelIndex folder = f.At("New Folder");
  QVERIFY(folder.isValid());
  QCOMPARE(folder.parent(), f.At("F2"));
  // Setting the edit role is what the view does when in-place editing ends, so this renames the
  // folder and saves it as a user would.
  QVERIFY(f.Model().setData(folder, QStringLiteral("Studio 2"), Qt::EditRole));
  QCOMPARE(f.Engine->GetConverterRules().Folders[1].Folders[0].Name, std::string("Studio 2"));

  // From a status view: several paths are added at once, last at the root; one goes through
  // the editor first.
  offered.clear();
  f.Page->CreateRulesFromSources({"b/logic/1", "b/logic/2"});
  QVERIFY(offered.empty());
  // A single path takes the way through the editor, with the path already filled in as destination
  // and the source left empty for the user.
  f.Page->CreateRulesToDestinations({"b/gain"});
  QCOMPARE(offered.size(), size_t(1));
  QCOMPARE(offered[0].Destinations, (std::vector<TRuleDestination>{{"b/gain", {}}}));
  QVERIFY(offered[0].Source.empty());
  const std::vector<TConverterRule> root = f.Engine->GetConverterRules().Rules;
  // Two original rules, two made from the sources and one from the editor make five. The two
  // sources are at indexes 2 and 3, the editor's answer at 4.
  QCOMPARE(root.size(), size_t(5));
  QCOMPARE(root[2].Source, std::string("b/logic/1"));
  QCOMPARE(root[4], *answer);  // what the editor gave
  // Every rule offered here was a new one.
  QCOMPARE(added, (std::vector<bool>{true, true, true}));
}

void TConverterPageTest::addRuleAndEditRuleAreCaptionedSo() {
  TPrompterScope prompter;
  TPageFixture f;
  f.Page->show();
  QStringList captions;
  // No editor hook is set here, so the real dialogs open. The steps must be in place before the
  // first trigger, as each one handles one dialog in turn, notes its title and closes it.
  TModalSteps steps({[&](QWidget& iDialog) {
                       captions << iDialog.windowTitle();
                       iDialog.close();
                     },
                     [&](QWidget& iDialog) {
                       captions << iDialog.windowTitle();
                       iDialog.close();
                     }});
  f.Page->acRuleAdd()->trigger();
  f.SelectOnly({"a/logic/1"});
  f.Page->acRuleEdit()->trigger();
  QCOMPARE(captions, (QStringList{"Add Rule", "Edit Rule"}));
}

void TConverterPageTest::undoAndRedoStepThroughSavedChanges() {
  TPrompterScope prompter;
  TPageFixture f;
  f.Page->resize(900, 600);
  f.Page->show();
  f.Page->activateWindow();
  // Keyboard shortcuts reach their actions only in an active window, so the keys below would be
  // lost without this wait.
  QVERIFY(QTest::qWaitForWindowActive(f.Page.get()));
  QTreeView& tree = *f.Page->Tree();
  // Clicks the row first to focus it, then sends the key. An empty text skips the click, so the
  // focus and selection left by the previous step stay in use.
  auto press = [&](const QString& iRow, Qt::Key iKey, Qt::KeyboardModifiers iModifiers = {}) {
    if (!iRow.isEmpty()) ClickIndex(tree, f.At(iRow));
    QTest::keyClick(&tree, iKey, iModifiers);
  };
  auto enabled = [&](size_t iRow) { return f.Engine->GetConverterRules().Rules.at(iRow).Enabled; };
  const std::string start = f.Saved();
  QVERIFY(!f.Page->acRuleUndo()->isEnabled());

  // Three changes: a deletion, a check box, a paste.
  prompter->Confirmations = {true};
  press("a/logic/2", Qt::Key_Delete);
  const std::string deleted = f.Saved();
  QCOMPARE(deleted, std::string("[F1]{[Sub]{a/logic/5} a/logic/3 a/logic/4} [F2]{} a/logic/1"));
  press("a/logic/1", Qt::Key_Space);
  // The saved shape doesn't show check boxes, so this change and its undoing are followed through
  // the engine's Enabled flag.
  QVERIFY(!enabled(0));
  press("a/logic/1", Qt::Key_C, Qt::ControlModifier);
  // The copy is pasted before the row that is still focused, and it is disabled like its original,
  // so both root rules are now off.
  press("", Qt::Key_V, Qt::ControlModifier);
  const std::string pasted = f.Saved();
  QCOMPARE(pasted, std::string("[F1]{[Sub]{a/logic/5} a/logic/3 a/logic/4} [F2]{} a/logic/1 a/logic/1"));

  // Back, one step at a time, each saved.
  press("", Qt::Key_Z, Qt::ControlModifier);
  QCOMPARE(f.Saved(), deleted);
  QCOMPARE(Shape(f.Model()), deleted);
  // Only the paste was taken back; the check box change is a step of its own and still stands.
  QVERIFY(!enabled(0));
  press("", Qt::Key_Z, Qt::ControlModifier);
  QVERIFY(enabled(0));
  press("", Qt::Key_Z, Qt::ControlModifier);
  QCOMPARE(f.Saved(), start);
  QCOMPARE(Shape(f.Model()), start);
  QVERIFY(!f.Page->acRuleUndo()->isEnabled());
  press("", Qt::Key_Z, Qt::ControlModifier);  // nothing further back
  QCOMPARE(f.Saved(), start);
  // Forth again, then a new change ends the way forth.
  press("", Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
  // Only the deletion is redone. The check box and the paste are still ahead, which is why redo
  // stays enabled until the next new change discards them.
  QCOMPARE(f.Saved(), deleted);
  QVERIFY(f.Page->acRuleRedo()->isEnabled());
  prompter->Confirmations = {true};
  press("a/logic/3", Qt::Key_Delete);
  QVERIFY(!f.Page->acRuleRedo()->isEnabled());
  QCOMPARE(f.Saved(), std::string("[F1]{[Sub]{a/logic/5} a/logic/4} [F2]{} a/logic/1"));
  // The open folders stay open across a step.
  QVERIFY(tree.isExpanded(f.At("F1")));
  press("", Qt::Key_Z, Qt::ControlModifier);
  QVERIFY(tree.isExpanded(f.At("F1")));
  QVERIFY(tree.isExpanded(f.At("Sub")));
}

void TConverterPageTest::failedSaveKeepsEngineAndTree() {
  TPrompterScope prompter;
  TPageFixture f;
  std::string before = f.Saved();
  // A directory under the name of the temporary file makes every save fail, while config.json
  // itself stays in place and readable.
  std::filesystem::create_directory(f.Root.File("config.json.tmp"));
  f.SelectOnly({"F1"});
  prompter->Confirmations = {true};
  f.Page->acRuleDelete()->trigger();
  QCOMPARE(prompter->Texts("error").size(), size_t(1));
  // Only the start of the message is compared, as the path behind it differs with each root
  // folder.
  QVERIFY(prompter->Texts("error")[0].rfind("Error saving configuration to ", 0) == 0);
  QCOMPARE(Shape(f.Engine->GetConverterRules()), before);
  QCOMPARE(Shape(f.Model()), before);
  QCOMPARE(f.Saved(), before);
  // A check box: the tree goes back once the view's event is over.
  QVERIFY(f.Model().setData(f.At("a/logic/1"), Qt::Unchecked, Qt::CheckStateRole));
  QVERIFY(WaitForGui([&] { return f.At("a/logic/1").data(Qt::CheckStateRole).toInt() == Qt::Checked; }));
  QVERIFY(f.Engine->GetConverterRules().Rules[0].Enabled);
  QCOMPARE(prompter->Texts("error").size(), size_t(2));
}

void TConverterPageTest::renameConnectionIsAllOrNothing() {
  TPrompterScope prompter;
  TConverterRuleFolder rules = SampleRules();
  // The ID "ab" starts with the renamed ID "a", so a replacement that didn't compare up to the
  // slash would spoil the first destination. The second one and the condition must change.
  rules.Rules[1].Destinations = {{"ab/gain", {}}, {"a/gain", {}}};
  rules.Rules[1].Condition = "a/name";
  TPageFixture f(rules);
  std::filesystem::create_directory(f.Root.File("config.json.tmp"));
  // The failure is passed to the caller as an exception, and by then the engine's rules must equal
  // the original ones completely, not just in part.
  QVERIFY_THROWS_EXCEPTION(std::exception, f.Page->RenameConnection("a", "desk"));
  QCOMPARE(f.Engine->GetConverterRules(), rules);
  QVERIFY(f.At("a/logic/2").isValid());
  // With the directory gone the same call must succeed, which shows that the failed attempt left
  // nothing behind that gets in the way.
  std::filesystem::remove(f.Root.File("config.json.tmp"));
  f.Page->RenameConnection("a", "desk");
  const TConverterRule renamed = f.Engine->GetConverterRules().Rules[1];
  QCOMPARE(renamed.Source, std::string("desk/logic/2"));
  QCOMPARE(renamed.Condition, std::string("desk/name"));
  QCOMPARE(renamed.Destinations[0].Parameter, std::string("ab/gain"));
  QCOMPARE(renamed.Destinations[1].Parameter, std::string("desk/gain"));
  // This rule is two folders deep, so the rename has to reach every level of the tree.
  QVERIFY(f.At("desk/logic/5").isValid());
  QCOMPARE(f.Saved(),
           std::string("[F1]{[Sub]{desk/logic/5} desk/logic/3 desk/logic/4} [F2]{} desk/logic/1 desk/logic/2"));
}

void TConverterPageTest::scriptsNamingARenamedConnection_data() {
  QTest::addColumn<QString>("script");
  QTest::addColumn<QString>("replaced");  // the same text when nothing is to be offered
  QTest::newRow("single quotes") << "setparameter('a/logic/1', value)"
                                 << "setparameter('b2/logic/1', value)";
  // Three literals in two kinds of quotes and on two lines, one of them just the ID and slash, so
  // all occurrences must be replaced and not only the first.
  QTest::newRow("double quotes, twice") << "x = \"a/gain\"\nsetparameter(\"a/logic/2\", 'a/')"
                                        << "x = \"b2/gain\"\nsetparameter(\"b2/logic/2\", 'b2/')";
  QTest::newRow("another connection whose ID starts alike") << "setparameter('ab/logic/1', value)"
                                                            << "setparameter('ab/logic/1', value)";
  QTest::newRow("not at the start of the literal") << "print('xa/logic/1')"
                                                   << "print('xa/logic/1')";
  // The literal 'a' has no slash after the ID, so it doesn't match, and the script is left for its
  // author to adapt.
  QTest::newRow("a built path is the author's") << "setparameter('a' .. '/logic/1', v)"
                                                << "setparameter('a' .. '/logic/1', v)";
  QTest::newRow("no quotes") << "-- a/logic/1 is the mic"
                             << "-- a/logic/1 is the mic";
}

void TConverterPageTest::scriptsNamingARenamedConnection() {
  QFETCH(QString, script);
  QFETCH(QString, replaced);
  TPrompterScope prompter;
  TConverterRuleFolder rules;
  // The rules themselves already use the new ID b2, as they do once a connection has been renamed;
  // only the script text may still name the old one.
  TConverterRule scripted = Rule("b2/logic/9");
  scripted.Description = "Jingle script";
  scripted.LUAScript = FromQ(script);
  rules.Rules = {scripted, Rule("b2/logic/3")};
  const bool offered = script != replaced;
  // A fresh fixture for each answer, so that Yes starts from the original script and not from what
  // the pass with No left. The prompter outlives both passes, hence its entries are cleared each
  // time.
  for (bool answer : {false, true}) {
    TPageFixture fixture(rules);
    prompter->Entries.clear();
    prompter->Confirmations = {answer};
    fixture.Page->OfferScriptRename("a", "b2");
    std::vector<std::string> questions = prompter->Texts("confirm");
    QCOMPARE(questions.size(), size_t(offered ? 1 : 0));
    TConverterRuleFolder saved;
    saved.LoadFromConfig(
        LoadPersistentFromFile(fixture.Root.File("config.json"))->AsObject()->FindObjectOrEmpty("ConverterRules"));
    // The script changes only if there was something to offer and the answer was Yes; in the other
    // cases file and engine must both keep the original text.
    const QString expected = offered && answer ? replaced : script;
    QCOMPARE(ToQ(saved.Rules.at(0).LUAScript), expected);
    QCOMPARE(ToQ(fixture.Engine->GetConverterRules().Rules.at(0).LUAScript), expected);
    if (!offered) continue;
    // The question names the rule and both IDs, and defaults to No.
    QVERIFY2(questions[0].find("\n- Jingle script") != std::string::npos, questions[0].c_str());
    QVERIFY(questions[0].find("Replace \"a/\" with \"b2/\"") != std::string::npos);
    QVERIFY(!prompter->Entries.back().DefaultYes);
  }
}

// Supplies a main function that creates the QApplication the widgets need. The moc output is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TConverterPageTest)
#include "ConverterPageTest.moc"
