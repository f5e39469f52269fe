// Adding a connection as a user does it: the tool button of the main window, the type chosen
// with the mouse or the keyboard, the real configuration dialog typed into and its OK clicked.
// Every way through the type selection, and an ID that another connection has, which must be
// refused while everything typed is still there.

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItem>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>
#include <QTreeWidget>

#include "Classes/Engine.h"
#include "GUI/ConnectionConfigForm.h"
#include "GUI/ConnectionsPage.h"
#include "GUI/MainForm.h"
#include "GUI/SelectConnectionTypeForm.h"
#include "GUI/WindowState.h"
#include "GuiTestSupport.h"

using namespace quintor;
using namespace quintor::test;

namespace {

// The configuration of these connections and, when given, this rules object.
std::string WithRules(const std::vector<std::string>& iConnections, const std::string& iRulesJSON) {
  std::string config = ConfigJSON(iConnections);
  // The text goes in just before the last character, so ConfigJSON() has to end in the closing
  // brace with nothing after it. With rules {"Rules":[]} an ending of ...]} becomes
  // ...],"ConverterRules":{"Rules":[]}}. The leading comma needs at least one member in front of
  // it. Empty rules leave the configuration as it was.
  if (!iRulesJSON.empty()) config.insert(config.size() - 1, R"(,"ConverterRules":)" + iRulesJSON);
  return config;
}

// A real main window on a folder of its own, for one test. The constructor opens the window state
// on that folder before it builds the form, and returns once the form is exposed, so that clicks
// sent afterwards have a window to land in.
struct TWindow {
  explicit TWindow(const std::vector<std::string>& iConnections, const std::string& iRulesJSON = {})
      : Root(WithRules(iConnections, iRulesJSON)) {
    OpenWindowState(Root.Path());
    TMainFormOptions options;
    options.RootFolder = Root.Path();
    // The form is told that there is no tray, so the test does not depend on the desktop it runs
    // on.
    options.TrayAvailable = [] { return false; };
    Form = std::make_unique<TMainForm>(options);
    Form->show();
    // A failing QVERIFY returns from the function it stands in, here the constructor. The failure
    // is recorded, but the test function that created the window goes on.
    QVERIFY(QTest::qWaitForWindowExposed(Form.get()));
  }
  // The destructor body runs before the members are destroyed, so Shutdown() still finds the
  // folder and the prompter in place.
  ~TWindow() { Form->Shutdown(); }

  // The TModalSteps object has to exist before this call. The dialogs are worked through during
  // the click: the tests read Remaining() straight afterwards and expect 0.
  void ClickAdd() {
    QWidget* button = ToolButtonFor(*Form, Form->ConnectionsPage()->acConnectionAdd());
    QVERIFY(button);
    ClickWidget(*button);
  }

  // The order of these members matters. Root must be filled before the constructor body builds the
  // form on its path, and destruction runs backwards: first the form, then its folder, then the
  // prompter.
  TPrompterScope Prompter;
  TRootFolder Root;
  std::unique_ptr<TMainForm> Form;
};

// Handles the two levels of the type tree. A category is looked up among the top-level rows with
// an invalid parent index; a type is looked up by its row under its category. The second type of
// the third category gives parent row 2 and then row 1 below it. An item nested deeper would not
// be found, because its parent is searched at the top level.
QModelIndex IndexOf(QTreeWidget& iTree, QTreeWidgetItem* iItem) {
  // The protected indexFromItem is not needed: the model walks the same tree.
  QTreeWidgetItem* parent = iItem->parent();
  QModelIndex parentIndex = parent ? iTree.model()->index(iTree.indexOfTopLevelItem(parent), 0) : QModelIndex();
  return iTree.model()->index(parent ? parent->indexOfChild(iItem) : iTree.indexOfTopLevelItem(iItem), 0, parentIndex);
}

// How the type is chosen in "Select Connection Type".
enum TChoice { chClickAndOK, chDoubleClick, chKeysAndReturn };

// The step for the type dialog. Each way through it starts from a disabled OK button, so the later
// checks show that it was the selection that enabled it.
void ChooseFakeType(QWidget& iDialog, TChoice iChoice) {
  QCOMPARE(iDialog.windowTitle(), QStringLiteral("Add Connection"));
  auto* tree = iDialog.findChild<QTreeWidget*>();
  QVERIFY(tree);
  QPushButton* ok = Button(iDialog, QDialogButtonBox::Ok);
  QVERIFY(!ok->isEnabled());
  QTreeWidgetItem* type = FindType(*tree, QStringLiteral("Test"), QStringLiteral("Desktop test device"));
  QVERIFY(type);
  switch (iChoice) {
    case chClickAndOK:
      ClickIndex(*tree, IndexOf(*tree, type));
      QVERIFY(ok->isEnabled());
      ClickWidget(*ok);
      break;
    // OK is not clicked here: the double-click has to select the type and accept the dialog by
    // itself.
    case chDoubleClick: DoubleClickIndex(*tree, IndexOf(*tree, type)); break;
    case chKeysAndReturn:
      // The category first (OK stays off), then down onto its first type.
      ClickIndex(*tree, IndexOf(*tree, type->parent()));
      QVERIFY(!ok->isEnabled());
      // Down enters a category when it is expanded, and then lands on its first child. The fake
      // type therefore has to come first under "Test", or the check for GuiFake in
      // addWithTheMouseOrTheKeys() fails for this row.
      QTest::keyClick(tree, Qt::Key_Down);
      QVERIFY(ok->isEnabled());
      QTest::keyClick(tree, Qt::Key_Return);
      break;
  }
}

// Clicks OK without looking at the outcome, so it serves for an accepted ID as well as for a
// refused one. The next step or the code after the click has to check which it was.
void FillAndAccept(QWidget& iDialog, const QString& iID, const QString& iDescription) {
  QCOMPARE(iDialog.windowTitle(), QStringLiteral("Add Connection"));
  auto* id = iDialog.findChild<QLineEdit*>(QStringLiteral("ID"));
  auto* description = iDialog.findChild<QLineEdit*>(QStringLiteral("Description"));
  QVERIFY(id && description);
  TypeInto(*id, iID);
  TypeInto(*description, iDescription);
  ClickWidget(*Button(iDialog, QDialogButtonBox::Ok));
}

}  // namespace

class TAddConnectionTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void addWithTheMouseOrTheKeys_data();
  void addWithTheMouseOrTheKeys();
  void categoriesCannotBeChosen();
  void cancelOrEscapeAddsNothing_data();
  void cancelOrEscapeAddsNothing();
  void takenIDIsRefusedInTheDialog();
  void editToATakenIDIsRefusedInTheDialog();
  void renameMendsRulesAndOffersScripts();
};

// The choice travels as an int, a type QTest columns take as it is, and is cast back to TChoice in
// the test.
void TAddConnectionTest::addWithTheMouseOrTheKeys_data() {
  QTest::addColumn<int>("choice");
  QTest::newRow("click, OK") << int(chClickAndOK);
  QTest::newRow("double-click") << int(chDoubleClick);
  QTest::newRow("arrow keys, Return") << int(chKeysAndReturn);
}

void TAddConnectionTest::addWithTheMouseOrTheKeys() {
  QFETCH(int, choice);
  TWindow window({FakeConnectionJSON("a", "Desk A", true)});
  TModalSteps steps({[&](QWidget& iDialog) { ChooseFakeType(iDialog, static_cast<TChoice>(choice)); },
                     [](QWidget& iDialog) { FillAndAccept(iDialog, "studio-2", "Studio 2 desk"); }});
  window.ClickAdd();
  // Zero means that both steps ran. Without this check a dialog that did not open would go
  // unnoticed here, together with the checks inside its step.
  QCOMPARE(steps.Remaining(), size_t(0));
  TConnectionInfo info;
  QVERIFY(window.Form->Engine().TryGetConnectionInfo("studio-2", info));
  QCOMPARE(info.Description, std::string("Studio 2 desk"));
  QCOMPARE(info.ConnectionType, std::string("GuiFake"));
  // Selected in the list, its status page shown.
  TConnectionsPage& page = *window.Form->ConnectionsPage();
  QCOMPARE(page.List()->currentIndex().data(TConnectionsPage::IDRole).toString(), QStringLiteral("studio-2"));
  QVERIFY(window.Prompter->Texts("error").empty());
}

// The form is shown with show() and not run as a modal dialog, so the test talks to it directly,
// without TModalSteps. That it stays visible is the sign that nothing has accepted it.
void TAddConnectionTest::categoriesCannotBeChosen() {
  TSelectConnectionTypeForm form;
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  QTreeWidget& tree = *form.Tree();
  QPushButton* ok = form.Buttons()->button(QDialogButtonBox::Ok);
  QTreeWidgetItem* type = FindType(tree, QStringLiteral("Test"), QStringLiteral("Desktop test device"));
  QTreeWidgetItem* category = type->parent();

  // A type is selected first so that OK is on. The disabled state checked after the move to the
  // category is then a change and not just the initial state.
  ClickIndex(tree, IndexOf(tree, type));
  QVERIFY(ok->isEnabled());
  // Back to the category: OK goes off again, and a double-click there only folds it.
  ClickIndex(tree, IndexOf(tree, category));
  QVERIFY(!ok->isEnabled());
  DoubleClickIndex(tree, IndexOf(tree, category));
  QVERIFY(form.isVisible());
  QVERIFY(!ok->isEnabled());
  // Return with a category as the current item must neither accept the dialog nor yield a type.
  QTest::keyClick(&tree, Qt::Key_Return);
  QVERIFY(form.isVisible());
  QVERIFY(!form.GetSelectedTypeInfo());
}

void TAddConnectionTest::cancelOrEscapeAddsNothing_data() {
  QTest::addColumn<int>("dialog");  // 0: the type selection, 1: the configuration dialog
  QTest::addColumn<bool>("escape");
  QTest::newRow("type, Cancel") << 0 << false;
  QTest::newRow("type, Escape") << 0 << true;
  QTest::newRow("configuration, Cancel") << 1 << false;
  QTest::newRow("configuration, Escape") << 1 << true;
}

// Builds the script from the row. For dialog 0 it is one step, leaving the type selection; for
// dialog 1 it is three: choose the type, type an ID, leave.
void TAddConnectionTest::cancelOrEscapeAddsNothing() {
  QFETCH(int, dialog);
  QFETCH(bool, escape);
  TWindow window({FakeConnectionJSON("a", "Desk A", true)});
  // Read after the window has started, so that anything written during the start is already
  // included. The comparison at the end is byte for byte and would notice even a rewrite with the
  // same content in another layout.
  const std::string before = ReadFileBytes(window.Root.File("config.json"));
  auto leave = [escape](QWidget& iDialog) {
    if (escape)
      QTest::keyClick(&iDialog, Qt::Key_Escape);
    else
      ClickWidget(*Button(iDialog, QDialogButtonBox::Cancel));
  };
  std::vector<TModalSteps::TStep> script;
  if (dialog == 1) {
    script.emplace_back([](QWidget& iDialog) { ChooseFakeType(iDialog, chDoubleClick); });
    // This step leaves the dialog open, so the following one gets the same dialog again. The typed
    // ID gives the cancelled dialog something to lose.
    script.emplace_back([](QWidget& iDialog) {
      TypeInto(*iDialog.findChild<QLineEdit*>(QStringLiteral("ID")), QStringLiteral("typed"));
    });
  }
  script.emplace_back(leave);
  TModalSteps steps(script);
  window.ClickAdd();
  QCOMPARE(steps.Remaining(), size_t(0));
  QCOMPARE(window.Form->Engine().GetConnections().size(), size_t(1));
  QCOMPARE(ReadFileBytes(window.Root.File("config.json")), before);
}

void TAddConnectionTest::takenIDIsRefusedInTheDialog() {
  TWindow window({FakeConnectionJSON("a", "Desk A", true)});
  // Keeps the address of the dialog that refused the ID, so that the third step can tell the same
  // dialog from a newly opened one.
  QWidget* refused = nullptr;
  TModalSteps steps(
      {[](QWidget& iDialog) { ChooseFakeType(iDialog, chClickAndOK); },
       [&](QWidget& iDialog) {
         refused = &iDialog;
         // Surrounding blanks do not make another ID.
         FillAndAccept(iDialog, " a ", "Second desk");
       },
       [&](QWidget& iDialog) {
         // Still open, with what was typed, the ID marked and ready to be retyped.
         QCOMPARE(&iDialog, refused);
         QCOMPARE(window.Prompter->Texts("error"), std::vector<std::string>{"A connection with ID a already exists."});
         auto* id = iDialog.findChild<QLineEdit*>(QStringLiteral("ID"));
         QVERIFY(id->property("invalid").toBool());
         QVERIFY(id->hasFocus());
         QCOMPARE(id->selectedText(), QStringLiteral(" a "));
         QCOMPARE(iDialog.findChild<QLineEdit*>(QStringLiteral("Description"))->text(), QStringLiteral("Second desk"));
         // The whole text " a " is selected, so the typed letter replaces it and the ID becomes
         // "b". Without the selection the letter would be added to the old text. The first
         // keystroke also has to clear the invalid mark.
         QTest::keyClicks(id, QStringLiteral("b"));
         QVERIFY(!id->property("invalid").toBool());
         ClickWidget(*Button(iDialog, QDialogButtonBox::Ok));
       }});
  window.ClickAdd();
  QCOMPARE(steps.Remaining(), size_t(0));
  TConnectionInfo info;
  QVERIFY(window.Form->Engine().TryGetConnectionInfo("b", info));
  QCOMPARE(info.Description, std::string("Second desk"));
  QCOMPARE(window.Form->Engine().GetConnectionInfo("a").Description, std::string("Desk A"));
  // Still the one message from the first OK: the second OK raised none.
  QCOMPARE(window.Prompter->Texts("error").size(), size_t(1));
}

void TAddConnectionTest::editToATakenIDIsRefusedInTheDialog() {
  TWindow window({FakeConnectionJSON("a", "Desk A", false), FakeConnectionJSON("b", "Desk B", false)});
  TConnectionsPage& page = *window.Form->ConnectionsPage();
  page.SelectConnections({"b"});
  TModalSteps steps(
      {[&](QWidget& iDialog) {
         QCOMPARE(iDialog.windowTitle(), QStringLiteral("Edit Connection"));
         // Its own ID is not taken: only another connection's is.
         TypeInto(*iDialog.findChild<QLineEdit*>(QStringLiteral("Description")), QStringLiteral("Desk B renamed"));
         TypeInto(*iDialog.findChild<QLineEdit*>(QStringLiteral("ID")), QStringLiteral("a"));
         ClickWidget(*Button(iDialog, QDialogButtonBox::Ok));
       },
       [&](QWidget& iDialog) {
         QVERIFY(iDialog.isVisible());
         QCOMPARE(window.Prompter->Texts("error"), std::vector<std::string>{"A connection with ID a already exists."});
         // Back to its own ID, which is accepted although the engine still has a connection "b".
         // The description typed in the first step must have survived the refusal, as the check
         // after the dialog shows.
         TypeInto(*iDialog.findChild<QLineEdit*>(QStringLiteral("ID")), QStringLiteral("b"));
         ClickWidget(*Button(iDialog, QDialogButtonBox::Ok));
       }});
  DoubleClickIndex(*page.List(), page.ConnectionNode("b")->index());
  QCOMPARE(steps.Remaining(), size_t(0));
  QCOMPARE(window.Form->Engine().GetConnectionInfo("b").Description, std::string("Desk B renamed"));
  QCOMPARE(window.Form->Engine().GetConnectionInfo("a").Description, std::string("Desk A"));
}

void TAddConnectionTest::renameMendsRulesAndOffersScripts() {
  // The delimiter js is needed because the script ends in )" within the JSON, which would close a
  // plain raw string. The connection ID "a" occurs in three places: the source, the destination
  // and the text of the script.
  const std::string rules =
      R"js({"Name":"","Rules":[{"Enabled":true,"Description":"Mic script","Source":"a/logic/1",)js"
      R"js("Destinations":[{"Parameter":"a/logic/2"}],"LUAScript":"setparameter('a/logic/3', value)"}]})js";
  TWindow window({FakeConnectionJSON("a", "Desk A", true)}, rules);

  // The prepared answer to the question about scripts: yes. One answer is enough, as the count of
  // questions below confirms.
  window.Prompter->Confirmations = {true};
  TConnectionsPage& page = *window.Form->ConnectionsPage();
  TModalSteps steps({[](QWidget& iDialog) {
    TypeInto(*iDialog.findChild<QLineEdit*>(QStringLiteral("ID")), QStringLiteral("desk-a"));
    ClickWidget(*Button(iDialog, QDialogButtonBox::Ok));
  }});
  DoubleClickIndex(*page.List(), page.ConnectionNode("a")->index());
  QCOMPARE(steps.Remaining(), size_t(0));
  // The connection was enabled under its old ID and has to be running under the new one.
  QCOMPARE(window.Form->Engine().GetConnectionState("desk-a").State, csRunning);
  std::vector<std::string> questions = window.Prompter->Texts("confirm");
  QCOMPARE(questions.size(), size_t(1));
  QVERIFY2(questions[0].find("- Mic script") != std::string::npos, questions[0].c_str());
  TConverterRule rule = window.Form->Engine().GetConverterRules().Rules.at(0);
  QCOMPARE(rule.Source, std::string("desk-a/logic/1"));
  QCOMPARE(rule.Destinations.at(0).Parameter, std::string("desk-a/logic/2"));
  QCOMPARE(rule.LUAScript, std::string("setparameter('desk-a/logic/3', value)"));
  // The file is read back separately, since the rules in the engine could be right without having
  // been saved.
  IPersistentObject saved = LoadPersistentFromFile(window.Root.File("config.json"))->AsObject();
  TConverterRuleFolder savedRules;
  savedRules.LoadFromConfig(saved->FindObjectOrEmpty("ConverterRules"));
  QCOMPARE(savedRules.Rules.at(0).LUAScript, rule.LUAScript);
}

// The class with Q_OBJECT is declared in this .cpp file, so the generated .moc file has to be
// included after it; without it the link fails.
QTEST_MAIN(TAddConnectionTest)
#include "AddConnectionTest.moc"
