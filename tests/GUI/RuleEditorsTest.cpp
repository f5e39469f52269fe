// The rule and conversion editors and the parameter picker, driven through their controls with
// the real engine and parameter cache behind them.

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>

#include "Classes/Engine.h"
#include "GUI/Clipboard.h"
#include "GUI/RuleEditors.h"
#include "GUI/SelectParameterPathForm.h"
#include "GUI/WindowState.h"
#include "GuiTestSupport.h"

using namespace quintor;
using namespace quintor::test;

namespace {

// Two fake connections "a" and "b", their static parameters in the cache, nothing started.
struct TEngineFixture {
  // Root is declared before Engine, so it is built first and destroyed last: the folder the engine
  // was opened on outlasts the engine.
  TRootFolder Root{ConfigJSON({FakeConnectionJSON("a", "Desk A", false), FakeConnectionJSON("b", "Desk B", false)})};
  std::unique_ptr<TEngine> Engine;

  TEngineFixture() {
    // The window state is opened on the same root as the engine, which lets
    // pickerKeepsItsListLayout read back through WindowStateIni what a closed picker stored.
    OpenWindowState(Root.Path());
    Engine = std::make_unique<TEngine>(Root.Path());
    Engine->Initialize();
  }
  // Runs before the members are destroyed, and also when a failed QCOMPARE returns early from a
  // test. Forms hold a reference to the engine, so declare them after the fixture; they are then
  // gone before Finalize.
  ~TEngineFixture() { Engine->Finalize(); }
};

QStringList SelectedTexts(const QListWidget& iList) {
  QStringList texts;
  for (auto* item : iList.selectedItems()) texts << item->text();
  return texts;
}

// Column 0 holds the parameter's ID without its connection, "logic/1" and not "a/logic/1"; column
// 1 holds the caption.
QStringList SelectedIDs(const QTreeWidget& iList) {
  QStringList ids;
  for (auto* item : iList.selectedItems()) ids << item->text(0);
  return ids;
}

// The filter of the picker hides rows and leaves them in the list, so topLevelItemCount alone
// would not show its effect.
QStringList VisibleIDs(const QTreeWidget& iList) {
  QStringList ids;
  for (int i = 0; i < iList.topLevelItemCount(); ++i)
    if (!iList.topLevelItem(i)->isHidden()) ids << iList.topLevelItem(i)->text(0);
  return ids;
}

// Compares the whole ID and its case. Gives nullptr when the list has no such row, so callers
// check the result before using it.
QTreeWidgetItem* FindParameter(const QTreeWidget& iList, const QString& iID) {
  for (int i = 0; i < iList.topLevelItemCount(); ++i)
    if (iList.topLevelItem(i)->text(0) == iID) return iList.topLevelItem(i);
  return nullptr;
}

}  // namespace

// QtTest runs the slots in the order of their declaration. Each one builds its own prompter, and
// its own engine where it needs one, so no slot relies on what an earlier one left behind.
class TRuleEditorsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // QtTest pairs this slot with the test of the same name without "_data" and runs that test once
  // for each row added here.
  void pickerListsConnectionsAndFollowsTypedPath_data();
  void pickerListsConnectionsAndFollowsTypedPath();
  void pickerChoosingWritesThePath();
  void pickerFlagsAndFilter();
  void pickerKeepsItsListLayout();
  void newRuleShowsNotSetAndCaptions();
  void ruleEditorReadsBackAndOpensItsDialogs();
  void destinationsPastedBeforeTheFocusedRow();
  void luaSyntaxErrorKeepsTheDialogOpen();
  void negateWithoutDialogAndEditDisabled();
  void conversionRowsReorder();
  void valueMappingSplitsAtTheFirstEquals();
  void numbersInAGermanLocale();
  void tabWalksEveryEditorInVisualOrder();
};

namespace {

QStringList Paths(const QListWidget& iList) {
  QStringList paths;
  for (int i = 0; i < iList.count(); ++i) paths << iList.item(i)->text();
  return paths;
}

// The dialog hooks outlive a test, while the lambdas put into them capture its locals by
// reference. Resetting them on leaving the scope, early returns included, keeps a later test from
// calling into dead variables.
struct TDialogsScope {
  ~TDialogsScope() { ResetRuleEditorDialogs(); }
};

// Configure sets up the type, and a test then changes only the fields it is about. For
// ctFaderToDB, for instance, the editor shows -400 as the lowest dB without the test setting it.
TValueConversion Conversion(TConversionType iType) {
  TValueConversion conversion;
  conversion.Configure(iType);
  return conversion;
}

}  // namespace

void TRuleEditorsTest::newRuleShowsNotSetAndCaptions() {
  TPrompterScope prompter;
  TEngineFixture fixture;
  TConverterRule rule;
  // The path given to Init becomes the rule's source; the condition stays empty, and the rule
  // starts enabled.
  rule.Init("a/logic/2");
  TEditConverterRuleForm form(nullptr, rule, *fixture.Engine);
  QCOMPARE(form.windowTitle(), QStringLiteral("Edit Rule"));
  QCOMPARE(form.Pages()->tabText(0), QStringLiteral("General"));
  QCOMPARE(form.Pages()->tabText(1), QStringLiteral("LUA Script"));
  QCOMPARE(form.FilterEdit()->text(), QStringLiteral("(not set)"));
  QCOMPARE(form.SourceCaption()->text(), QStringLiteral("Logic 2"));
  // No condition: nothing beneath it (an unknown path gets "?", below).
  QCOMPARE(form.ConditionCaption()->text(), QString());
  QVERIFY(form.EnabledBox()->isChecked());
  // setText emits textChanged but not textEdited, so this also checks that the caption follows a
  // path set by the program and not just one typed by the user.
  form.SourceEdit()->setText("b/channel/2/level");
  QCOMPARE(form.SourceCaption()->text(), QStringLiteral("Channel 2 Level"));
  form.SourceEdit()->setText("b/nothing");
  QCOMPARE(form.SourceCaption()->text(), QStringLiteral("?"));
  // Blanks count as no path: the caption goes empty instead of showing the "?" of an unknown one.
  form.SourceEdit()->setText("  ");
  QCOMPARE(form.SourceCaption()->text(), QString());
  // Unchanged, OK gives the rule it was given.
  form.SourceEdit()->setText("a/logic/2");
  // GetRule reads the controls, so the source had to be put back first. Equality covers the whole
  // rule: text that is only shown, such as "(not set)", must not end up in it.
  QCOMPARE(form.GetRule(), rule);
}

// The nested dialogs are replaced by hooks that answer at once, so no modal window blocks the
// test. The hooks note the captions and flags they are asked with, and GetRule shows what the form
// made of their answers.
void TRuleEditorsTest::ruleEditorReadsBackAndOpensItsDialogs() {
  TPrompterScope prompter;
  TEngineFixture fixture;
  TDialogsScope scope;
  std::vector<std::string> asked;
  // One hook serves the source, the condition and the destination, told apart by caption: the
  // source gets a/logic/4, the other two get b/gain.
  RuleEditorDialogs().SelectParameter = [&](QWidget*, const std::string& iCaption, TParameterFlags iFlags,
                                            const std::string&) -> std::optional<std::string> {
    asked.push_back(iCaption + (iFlags.Contains(tsCanWrite) ? " w" : "") + (iFlags.Contains(tsCanRead) ? " r" : ""));
    return iCaption == "Select Source Parameter" ? "a/logic/4" : "b/gain";
  };
  // AddDestination uses two hooks: the picker above gives the path b/gain, and this one gives the
  // conversions for it. The finished destination must hold both.
  RuleEditorDialogs().EditDestination = [&](QWidget*, const TRuleDestination& iDestination) {
    TRuleDestination result = iDestination;
    result.Conversions = {Conversion(ctNegate)};
    return std::optional<TRuleDestination>(result);
  };
  TValueConversion scale = Conversion(ctScale);
  scale.ScaleFactor = 0.5;
  scale.ScaleOffset = 10;
  // Ignores the list it is given, so the single scale found in the result can only have come from
  // this answer.
  RuleEditorDialogs().EditConversions = [&](QWidget*, const std::vector<TValueConversion>&) {
    return std::optional<std::vector<TValueConversion>>({scale});
  };
  RuleEditorDialogs().EditConversion = [&](QWidget*, const std::string& iCaption, const TValueConversion& iValue) {
    asked.push_back(iCaption);
    TValueConversion filter = iValue;
    filter.ConversionType = ctScale;  // whatever comes back, a condition filter stays a filter
    filter.FilterValues = {"ON", "1"};
    return std::optional<TValueConversion>(filter);
  };
  TConverterRule rule;
  rule.Init();
  TEditConverterRuleForm form(nullptr, rule, *fixture.Engine);
  form.SelectSource();
  form.SelectCondition();
  form.EditRuleConversions();
  form.EditConditionFilter();
  form.AddDestination();
  form.DescriptionEdit()->setText("Mic on");
  form.EnabledBox()->setChecked(false);
  form.ScriptEdit()->setPlainText("print(value)");
  // Source and condition ask for readable parameters, a destination for a writable one.
  // EditRuleConversions leaves no entry because its hook records nothing.
  QCOMPARE(asked, (std::vector<std::string>{"Select Source Parameter r", "Select Condition Parameter r",
                                            "Edition Condition Value Filter", "Add Destination Parameter w"}));
  QCOMPARE(form.ConversionsEdit()->text(), QStringLiteral("Linear scale (factor 0.5, offset 10)"));
  QCOMPARE(form.FilterEdit()->text(), QStringLiteral("ON, 1"));
  // The row's own text is the bare path, and the conversions sit in a separate role for the second
  // line. That is why the path can be edited in place further down.
  QCOMPARE(form.Destinations()->item(0)->data(kSecondLineRole).toString(), QStringLiteral("(Negate)"));
  TConverterRule result = form.GetRule();
  QCOMPARE(result.Source, std::string("a/logic/4"));
  QCOMPARE(result.Condition, std::string("b/gain"));
  // The hook answered with ctScale, yet the form puts the type back to ctFilter and takes over
  // only the values.
  QCOMPARE(result.ConditionFilter.ConversionType, ctFilter);
  QCOMPARE(result.ConditionFilter.FilterValues, (std::vector<std::string>{"ON", "1"}));
  QCOMPARE(result.Conversions, std::vector<TValueConversion>{scale});
  QCOMPARE(result.Destinations, (std::vector<TRuleDestination>{{"b/gain", {Conversion(ctNegate)}}}));
  QCOMPARE(result.Description, std::string("Mic on"));
  QVERIFY(!result.Enabled);
  QCOMPARE(result.LUAScript, std::string("print(value)"));
  // A path edited in place is what the rule gets.
  form.Destinations()->item(0)->setText("b/name");
  QCOMPARE(form.GetRule().Destinations[0].Parameter, std::string("b/name"));
}

void TRuleEditorsTest::destinationsPastedBeforeTheFocusedRow() {
  TPrompterScope prompter;
  TEngineFixture fixture;
  TConverterRule rule;
  rule.Init("a/logic/1");
  TValueConversion fixed = Conversion(ctFixedValue);
  fixed.FixedValue = "12.5";
  rule.Destinations = {{"b/logic/1", {fixed}}, {"b/logic/2", {}}, {"b/logic/3", {}}};
  TEditConverterRuleForm source(nullptr, rule, *fixture.Engine);
  // Rows 0 and 2 are picked with a gap between them, so the copy must follow the selection and not
  // a range that would take in b/logic/2.
  source.Destinations()->item(0)->setSelected(true);
  source.Destinations()->item(2)->setSelected(true);
  source.CopyDestinations();
  // Several destinations give a JSON array of their paths as the plain text, with the slashes
  // escaped. The fixed value of b/logic/1 is not in this text, although it does reach the target
  // form below.
  QCOMPARE(QApplication::clipboard()->text(), QStringLiteral(R"(["b\/logic\/1","b\/logic\/3"])"));

  TConverterRule other;
  other.Init("a/logic/2");
  other.Destinations = {{"a/gain", {}}, {"a/name", {}}};
  TEditConverterRuleForm target(nullptr, other, *fixture.Engine);
  // The clipboard was filled before this form existed, so the action's state must be right from
  // the start and not only after the next clipboard change.
  QVERIFY(target.acPaste()->isEnabled());
  // The current row is where the paste goes in: with a/gain at 0 and a/name at 1 current, the two
  // pasted rows land at 1 and 2 and a/name moves to 3.
  target.Destinations()->setCurrentRow(1);
  target.PasteDestinations();
  QCOMPARE(Paths(*target.Destinations()), (QStringList{"a/gain", "b/logic/1", "b/logic/3", "a/name"}));
  QCOMPARE(target.GetRule().Destinations[1], rule.Destinations[0]);  // conversions came along
  // The selection moves to the two pasted rows; a/name, selected until then by setCurrentRow,
  // drops out of it.
  QCOMPARE(target.Destinations()->selectedItems().size(), 2);

  // Paths alone become destinations without conversions; nothing focused: at the end.
  PutOnClipboard({{cfParameter, PathsToJSON({"b/gain"})}}, "b/gain");
  // With no current item there is no row to insert before, so the paste appends.
  target.Destinations()->setCurrentItem(nullptr);
  target.PasteDestinations();
  QCOMPARE(Paths(*target.Destinations()).last(), QStringLiteral("b/gain"));
  QVERIFY(target.GetRule().Destinations.back().Conversions.empty());

  // One copied destination leaves its path as the text; cut removes it.
  target.Destinations()->clearSelection();
  // Cut takes the whole selection, so whatever the paste left selected was cleared first. With one
  // row the clipboard text is the plain path and not a JSON array.
  target.Destinations()->item(0)->setSelected(true);
  target.CutDestinations();
  QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("a/gain"));
  QCOMPARE(Paths(*target.Destinations()).first(), QStringLiteral("b/logic/1"));
}

// OK compiles the script before it closes the dialog; a syntax error is reported and the form
// stays as it is.
void TRuleEditorsTest::luaSyntaxErrorKeepsTheDialogOpen() {
  TPrompterScope prompter;
  TEngineFixture fixture;
  TConverterRule rule;
  rule.Init("a/logic/1");
  TEditConverterRuleForm form(nullptr, rule, *fixture.Engine);
  form.ScriptEdit()->setPlainText("if value then\n  setparameter('b/logic/1', true)\n");
  form.Buttons()->button(QDialogButtonBox::Ok)->click();
  // result() is already Rejected on a dialog that was never closed, so this shows that the click
  // did not accept it.
  QCOMPARE(form.result(), int(QDialog::Rejected));
  QCOMPARE(prompter->Texts("error"),
           std::vector<std::string>{
               "The LUA script cannot be compiled: LUA Script:3: 'end' expected (to close 'if' at line 1) near <eof>"});
  // The form opens on the General page; the failed OK turns to the script page, where the error
  // is.
  QCOMPARE(form.Pages()->currentIndex(), 1);
  form.ScriptEdit()->appendPlainText("end");
  form.Buttons()->button(QDialogButtonBox::Ok)->click();
  QCOMPARE(form.result(), int(QDialog::Accepted));
  // Still the one error from the first attempt: the repaired script added none.
  QCOMPARE(prompter->Texts("error").size(), size_t(1));
}

void TRuleEditorsTest::negateWithoutDialogAndEditDisabled() {
  TPrompterScope prompter;
  TDialogsScope scope;
  int opened = 0;
  // Empty stands for a cancelled editor. The hook reads this variable by reference, so giving it a
  // value later changes what the next call answers.
  std::optional<TValueConversion> answer;
  RuleEditorDialogs().EditConversion = [&](QWidget*, const std::string&, const TValueConversion&) {
    ++opened;
    return answer;
  };
  TEditValueConversionsForm form(nullptr, {});
  QCOMPARE(form.windowTitle(), QStringLiteral("Edit Value Conversions"));
  QStringList kinds;
  // The order of the menu matters to this test, which triggers Negate by its index 0 below.
  for (QAction* action : form.AddButton()->menu()->actions()) kinds << action->text();
  QCOMPARE(kinds, (QStringList{"Negate", "Value mapping", "Linear scale", "Fader position to dB",
                               "dB to fader position", "Fixed value", "Filter values"}));
  // Negate has nothing to set, so it goes straight into the list and the hook's counter stays at
  // 0.
  form.AddButton()->menu()->actions()[0]->trigger();
  QCOMPARE(opened, 0);
  QCOMPARE(form.List()->topLevelItemCount(), 1);
  QCOMPARE(form.List()->currentItem()->text(0), QStringLiteral("Negate"));
  QVERIFY(!form.EditButton()->isEnabled());
  // Called past the disabled button, the method itself must also decline to open an editor for
  // Negate.
  form.EditConversion();
  QCOMPARE(opened, 0);
  // Any other kind goes through its editor, and only its OK adds it.
  form.AddConversion(ctFixedValue);
  QCOMPARE(opened, 1);
  QCOMPARE(form.List()->topLevelItemCount(), 1);
  answer = Conversion(ctFixedValue);
  answer->FixedValue = "-6.5";
  form.AddConversion(ctFixedValue);
  QCOMPARE(form.List()->topLevelItemCount(), 2);
  // A new row becomes the current one, which also brings the Edit button back, since a fixed value
  // can be edited.
  QCOMPARE(form.List()->currentItem()->text(0), QStringLiteral("Fixed value (-6.5)"));
  QVERIFY(form.EditButton()->isEnabled());
  // The order of the list is the order of the conversions; the cancelled attempt has left no trace
  // in it.
  QCOMPARE(form.GetConversions(), (std::vector<TValueConversion>{Conversion(ctNegate), *answer}));
}

void TRuleEditorsTest::conversionRowsReorder() {
  TPrompterScope prompter;
  TValueConversion a = Conversion(ctFixedValue);
  a.FixedValue = "a";
  TValueConversion b = a;
  b.FixedValue = "b";
  TValueConversion c = a;
  c.FixedValue = "c";
  // Rows are the indices to move, Target is the row they are dropped on, and Above tells which
  // side of it they go to. A Target of -1 means no row and moves them to the end.
  struct Case {
    std::vector<int> Rows;
    int Target;
    bool Above;
    std::string Order;
  };
  // Indices count in the order before the move. From "abc", rows 0 and 2 dropped above row 1 leave
  // b alone and then go in front of it in their old order: "acb". Row 0 dropped below row 2 gives
  // "bca", and a row dropped on itself changes nothing.
  const Case cases[] = {
      {{2}, 0, true, "cab"},    {{0}, 2, false, "bca"},  {{0}, 1, false, "bac"},
      {{0, 2}, 1, true, "acb"}, {{1}, -1, false, "acb"}, {{1}, 1, true, "abc"},
  };
  for (const auto& test : cases) {
    // A new form for each case, so every move starts from "abc".
    TEditValueConversionsForm form(nullptr, {a, b, c});
    form.List()->MoveRows(test.Rows, test.Target, test.Above);
    std::string order;
    // The order is read from the conversions and not from the row texts, so a move that shifted
    // only the display would fail here.
    for (const auto& conversion : form.GetConversions()) order += conversion.FixedValue;
    QCOMPARE(order, test.Order);
  }
}

// A row is read as if it were written "From=To", or as From alone when To is empty, and then split
// at its first "=". A key can therefore never contain "=", while a value can.
void TRuleEditorsTest::valueMappingSplitsAtTheFirstEquals() {
  TPrompterScope prompter;
  TValueConversion mapping = Conversion(ctValueMapping);
  mapping.ValueMapping = {{"1", "on"}};
  TEditValueConversionForm form(nullptr, mapping);
  QTableWidget* grid = form.MappingGrid();
  QCOMPARE(grid->horizontalHeaderItem(0)->text(), QStringLiteral("From Value"));
  QCOMPARE(grid->horizontalHeaderItem(1)->text(), QStringLiteral("To Value"));
  QCOMPARE(grid->rowCount(), 2);  // one empty row to type into
  // Filling the last row adds a new empty one beneath it. The following setItem calls depend on
  // that, as each of them writes to a row that the one before has created.
  grid->setItem(1, 0, new QTableWidgetItem("a=b=c"));
  QCOMPARE(grid->rowCount(), 3);
  grid->setItem(2, 0, new QTableWidgetItem("x"));
  grid->setItem(2, 1, new QTableWidgetItem("y=z"));
  grid->setItem(3, 0, new QTableWidgetItem("*"));
  grid->setItem(4, 0, new QTableWidgetItem("="));  // nothing but "=": dropped
  // Only To is filled, giving "=to=": the key is empty and the value is "to=". An empty key is
  // kept as long as there is a value.
  grid->setItem(5, 1, new QTableWidgetItem("to="));
  grid->setItem(6, 0, new QTableWidgetItem("p="));
  // "p=" and "q" make "p==q", which splits into "p" and "=q": the second "=" moves over to the
  // value.
  grid->setItem(6, 1, new QTableWidgetItem("q"));
  form.Buttons()->button(QDialogButtonBox::Ok)->click();
  QCOMPARE(form.result(), int(QDialog::Accepted));
  QCOMPARE(form.fConversion.ValueMapping,
           (std::vector<TStringPair>{{"1", "on"}, {"a", "b=c"}, {"x", "y=z"}, {"*", ""}, {"", "to="}, {"p", "=q"}}));

  // Keys are unique.
  TEditValueConversionForm twice(nullptr, mapping);
  // The mapping already holds the key "1" in row 0, so this second "1" clashes even though its To
  // is empty.
  twice.MappingGrid()->setItem(1, 0, new QTableWidgetItem("1"));
  twice.accept();
  QCOMPARE(twice.result(), int(QDialog::Rejected));
  QCOMPARE(prompter->Texts("error"), std::vector<std::string>{"Duplicate From Value: 1"});
}

void TRuleEditorsTest::numbersInAGermanLocale() {
  TPrompterScope prompter;
  // Takes a copy of the current default, so it has to come before setDefault.
  QLocale previous;
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  // The default locale holds for the whole process. Restoring it in a destructor keeps the German
  // format out of later tests even when a check here fails and returns early.
  struct TRestore {
    QLocale Locale;
    ~TRestore() { QLocale::setDefault(Locale); }
  } restore{previous};
  TValueConversion scale = Conversion(ctScale);
  scale.ScaleFactor = 12.5;
  scale.ScaleOffset = -6.5;
  TEditValueConversionForm form(nullptr, scale);
  QCOMPARE(form.FactorEdit()->text(), QStringLiteral("12,5"));
  QCOMPARE(form.OffsetEdit()->text(), QStringLiteral("-6,5"));
  QCOMPARE(form.FirstField(), form.FactorEdit());
  // Read with the decimal comma, this is 0.1. In German the dot of the next line is a group
  // separator, so a plain locale conversion could not be relied on for "1.5".
  form.FactorEdit()->setText("0,1");
  form.OffsetEdit()->setText("1.5");  // the C form is taken too, never as 15
  form.accept();
  QCOMPARE(form.result(), int(QDialog::Accepted));
  QCOMPARE(form.fConversion.ScaleFactor, 0.1);
  QCOMPARE(form.fConversion.ScaleOffset, 1.5);

  TValueConversion fader = Conversion(ctFaderToDB);
  TEditValueConversionForm bad(nullptr, fader);
  QCOMPARE(bad.DBMinEdit()->text(), QStringLiteral("-400"));
  // No number in either form. The message names the field by its caption and quotes the text as it
  // was typed.
  bad.FaderMaxEdit()->setText("zwölf");
  bad.accept();
  QCOMPARE(bad.result(), int(QDialog::Rejected));
  QCOMPARE(prompter->Texts("error"),
           std::vector<std::string>{"Max Fader Position: 'zwölf' is not a valid floating point value"});
  // A refused OK leaves the conversion untouched, including the fields that did hold valid
  // numbers.
  QCOMPARE(bad.fConversion, fader);
  // The same form goes on after the error: correcting the one field is enough for it to be
  // accepted.
  bad.FaderMaxEdit()->setText("255");
  bad.accept();
  QCOMPARE(bad.fConversion.FaderMax, 255.0);

  // The filter's lines: every line one entry, empty ones included.
  TValueConversion filter = Conversion(ctFilter);
  // The empty entry in the middle becomes an empty second line in the editor and must come back as
  // an entry, not be skipped as blank.
  filter.FilterValues = {"ON", "", "^AIR"};
  TEditValueConversionForm filterForm(nullptr, filter);
  QCOMPARE(filterForm.FilterValuesEdit()->toPlainText(), QStringLiteral("ON\n\n^AIR"));
  filterForm.FilterRegExpBox()->setChecked(true);
  filterForm.accept();
  QCOMPARE(filterForm.fConversion.FilterValues, filter.FilterValues);
  QVERIFY(filterForm.fConversion.FilterRegExp);
}

void TRuleEditorsTest::pickerListsConnectionsAndFollowsTypedPath_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QStringList>("connection");
  QTest::addColumn<QStringList>("parameter");
  // No connection is called "conn", so neither list may have a selection.
  QTest::newRow("unknown connection") << "conn/x" << QStringList{} << QStringList{};
  QTest::newRow("connection and parameter") << "b/logic/3" << QStringList{"b (Desk B)"} << QStringList{"logic/3"};
  // Only the first slash separates the connection from the parameter; the later ones belong to the
  // ID, giving "a" and "channel/2/level".
  QTest::newRow("parameter with slashes")
      << "a/channel/2/level" << QStringList{"a (Desk A)"} << QStringList{"channel/2/level"};
  QTest::newRow("unknown parameter") << "a/logic/99" << QStringList{"a (Desk A)"} << QStringList{};
  QTest::newRow("connection alone") << "a" << QStringList{"a (Desk A)"} << QStringList{};
  QTest::newRow("case counts") << "A/logic/1" << QStringList{} << QStringList{};
}

void TRuleEditorsTest::pickerListsConnectionsAndFollowsTypedPath() {
  QFETCH(QString, typed);
  QFETCH(QStringList, connection);
  QFETCH(QStringList, parameter);
  TPrompterScope prompter;
  TEngineFixture fixture;
  // Empty flags put no restriction on the choice. The given path selects its connection and
  // parameter at once, so each row starts from a selection that the typing has to replace.
  TSelectParameterPathForm form(nullptr, {}, "a/logic/1", *fixture.Engine);
  QCOMPARE(form.windowTitle(), QStringLiteral("Select Parameter"));
  QCOMPARE(form.ConnectionList()->count(), 2);
  QCOMPARE(form.ConnectionList()->item(0)->text(), QStringLiteral("a (Desk A)"));
  QCOMPARE(SelectedIDs(*form.ParameterList()), QStringList{"logic/1"});

  form.PathEdit()->selectAll();
  // Keys arrive one at a time and the lists follow every state in between, such as "b/logic/".
  // Selecting rows on the way must not write a path back into the field, or the rest of the typing
  // would go wrong.
  QTest::keyClicks(form.PathEdit(), typed);
  QCOMPARE(SelectedTexts(*form.ConnectionList()), connection);
  QCOMPARE(SelectedIDs(*form.ParameterList()), parameter);
  // Without a matching connection the parameters of "a", shown at the start, must be gone as well.
  if (connection.isEmpty()) QCOMPARE(form.ParameterList()->topLevelItemCount(), 0);
  // Whatever the field holds is the answer, existing or not.
  form.Buttons()->button(QDialogButtonBox::Ok)->click();
  QCOMPARE(form.result(), int(QDialog::Accepted));
  QCOMPARE(form.GetParameterPath(), FromQ(typed));
  // A path that does not exist is accepted without any question or error.
  QVERIFY(prompter->Entries.empty());
}

void TRuleEditorsTest::pickerChoosingWritesThePath() {
  TPrompterScope prompter;
  TEngineFixture fixture;
  TSelectParameterPathForm form(nullptr, {}, "", *fixture.Engine);
  QVERIFY(form.ConnectionList()->selectedItems().isEmpty());
  // Choosing connection "b" fills the parameter list, which FindParameter needs below.
  form.ConnectionList()->setCurrentRow(1);
  QVERIFY(form.PathEdit()->text().isEmpty());  // a connection alone is no choice yet
  QTreeWidgetItem* level = FindParameter(*form.ParameterList(), "channel/2/level");
  QVERIFY(level);
  QCOMPARE(level->text(1), QStringLiteral("Channel 2 Level"));
  // Choosing the parameter writes the full path: the connection's ID, a slash and the parameter's
  // ID.
  form.ParameterList()->setCurrentItem(level);
  QCOMPARE(form.GetParameterPath(), std::string("b/channel/2/level"));
  // A double-click on the one selected parameter closes with OK.
  Q_EMIT form.ParameterList()->itemDoubleClicked(level, 0);
  QCOMPARE(form.result(), int(QDialog::Accepted));
}

void TRuleEditorsTest::pickerFlagsAndFilter() {
  TPrompterScope prompter;
  TEngineFixture fixture;
  // The path "a" selects the connection only, which is enough to list its parameters.
  TSelectParameterPathForm form(nullptr, {tsCanWrite}, "a", *fixture.Engine);
  QTreeWidgetItem* level = FindParameter(*form.ParameterList(), "level");  // read only
  QTreeWidgetItem* gain = FindParameter(*form.ParameterList(), "gain");    // write only
  QVERIFY(level && gain);
  // A parameter without the wanted flag stays in the list but is disabled, so it can be seen and
  // not chosen.
  QVERIFY(!(level->flags() & Qt::ItemIsEnabled));
  QVERIFY(gain->flags() & Qt::ItemIsEnabled);
  // Typing the path of a parameter that cannot be chosen selects nothing, and keeps the text.
  form.PathEdit()->selectAll();
  QTest::keyClicks(form.PathEdit(), "a/level");
  QVERIFY(form.ParameterList()->selectedItems().isEmpty());
  form.ParameterList()->setCurrentItem(level);
  QCOMPARE(form.GetParameterPath(), std::string("a/level"));

  // Found in the caption "Logic 1" regardless of case; the ID "logic/1" has a slash where the
  // filter has a space.
  QTest::keyClicks(form.FilterEdit(), "LOGIC 1");
  QCOMPARE(VisibleIDs(*form.ParameterList()), QStringList{"logic/1"});
  form.FilterEdit()->setText("level");
  // The filter looks only at the text: "level" is listed although it is disabled here.
  QCOMPARE(VisibleIDs(*form.ParameterList()), (QStringList{"channel/2/level", "level"}));
  form.FilterEdit()->clear();
  QCOMPARE(VisibleIDs(*form.ParameterList()).size(), form.ParameterList()->topLevelItemCount());
}

void TRuleEditorsTest::pickerKeepsItsListLayout() {
  TPrompterScope prompter;
  TEngineFixture fixture;
  {
    // The inner block destroys the form, and closing it this way must store the layout before the
    // second picker is built.
    TSelectParameterPathForm form(nullptr, {}, "", *fixture.Engine);
    form.ParameterList()->header()->resizeSection(0, 137);
  }
  // Only the first of the comma-separated widths is compared, because the test sets no width for
  // the other columns.
  QCOMPARE(WindowStateIni().ReadString("SelectParameter", "ColumnWidths", "").substr(0, 4), std::string("137,"));
  TSelectParameterPathForm again(nullptr, {}, "", *fixture.Engine);
  QCOMPARE(again.ParameterList()->header()->sectionSize(0), 137);
}

// Every rule editor with the Tab key alone: controls top to bottom, then the page tabs, then
// the buttons, each met once.
void TRuleEditorsTest::tabWalksEveryEditorInVisualOrder() {
  TPrompterScope prompter;
  TEngineFixture fixture;
  TConverterRule rule;
  rule.Init("a/logic/2");
  TRuleDestination destination;
  destination.Parameter = "b/logic/1";
  // The lambdas capture rule, destination and fixture by reference, so these must live until
  // TabOrderFaults has returned. The scale and the mapping use the same form class but show
  // different controls, so both are walked.
  std::vector<TNamedDialogMaker> dialogs = {
      {"rule", [&] { return std::make_unique<TEditConverterRuleForm>(nullptr, rule, *fixture.Engine); }},
      {"target",
       [&] { return std::make_unique<TEditConverterRuleDestinationForm>(nullptr, destination, *fixture.Engine); }},
      {"conversions",
       [&] {
         return std::make_unique<TEditValueConversionsForm>(
             nullptr, std::vector<TValueConversion>{Conversion(ctNegate), Conversion(ctScale)});
       }},
      {"scale", [&] { return std::make_unique<TEditValueConversionForm>(nullptr, Conversion(ctScale)); }},
      {"mapping", [&] { return std::make_unique<TEditValueConversionForm>(nullptr, Conversion(ctValueMapping)); }},
      {"picker",
       [&] {
         return std::make_unique<TSelectParameterPathForm>(nullptr, TParameterFlags{}, "a/logic/1", *fixture.Engine);
       }},
  };
  // An empty text means that no dialog had a fault; otherwise the text becomes the failure
  // message.
  const QString fault = TabOrderFaults(dialogs);
  QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

// Creates the QApplication that the widgets and the clipboard need before the first slot runs. The
// .moc include has to follow because a class with Q_OBJECT is declared in this .cpp and not in a
// header.
QTEST_MAIN(TRuleEditorsTest)
#include "RuleEditorsTest.moc"
