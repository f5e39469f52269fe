// The window without a mouse: Return edits (a connection, a rule, a parameter's value), Delete
// removes with its question, F2 renames a folder in place, and the mnemonics of each menu and
// tool bar are each used once.

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QStandardItem>
#include <QTest>
#include <QToolBar>
#include <QTreeView>

#include "Classes/Engine.h"
#include "GUI/ConnectionsPage.h"
#include "GUI/ConverterPage.h"
#include "GUI/MainForm.h"
#include "GUI/StatusForm.h"
#include "GUI/WindowState.h"
#include "GuiTestSupport.h"

using namespace quintor;
using namespace quintor::test;

namespace {

struct TWindow {
  TWindow() {
    std::string config =
        ConfigJSON({FakeConnectionJSON("a", "Desk A", true), FakeConnectionJSON("b", "Desk B", false)});
    config.insert(config.size() - 1, R"js(,"ConverterRules":{"Name":"","Folders":[{"Name":"Studio","Rules":[]}],)js"
                                     R"js("Rules":[{"Enabled":true,"Description":"Lamp","Source":"a/logic/1",)js"
                                     R"js("Destinations":[{"Parameter":"a/logic/2"}]}]})js");
    WriteFileBytes(Root.File("config.json"), config);
    OpenWindowState(Root.Path());
    TMainFormOptions options;
    options.RootFolder = Root.Path();
    options.TrayAvailable = [] { return false; };
    Form = std::make_unique<TMainForm>(options);
    Form->show();
    QVERIFY(QTest::qWaitForWindowExposed(Form.get()));
    Form->activateWindow();
  }
  ~TWindow() { Form->Shutdown(); }

  TPrompterScope Prompter;
  TRootFolder Root;
  std::unique_ptr<TMainForm> Form;
};

// Presses iKey on iView with the focus there, the way a user does after clicking the row.
void PressOn(QAbstractItemView& iView, const QModelIndex& iIndex, Qt::Key iKey) {
  // Back from a dialog the window is active again, as on a desktop (shortcuts need that).
  iView.window()->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(iView.window()));
  ClickIndex(iView, iIndex);
  iView.setFocus(Qt::OtherFocusReason);
  QTest::keyClick(&iView, iKey);
}

// A step that notes the dialog's caption and leaves it with Escape.
TModalSteps::TStep NoteAndEscape(QString& oCaption) {
  return [&oCaption](QWidget& iDialog) {
    oCaption = iDialog.windowTitle();
    QTest::keyClick(&iDialog, Qt::Key_Escape);
  };
}

}  // namespace

class TKeyboardTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void returnEditsAndDeleteAsks();
  void f2RenamesAFolderInPlace();
  void mnemonicsAreUnique();
};

void TKeyboardTest::returnEditsAndDeleteAsks() {
  TWindow window;
  TConnectionsPage& page = *window.Form->ConnectionsPage();

  QString caption;
  {
    TModalSteps steps({NoteAndEscape(caption)});
    PressOn(*page.List(), page.ConnectionNode("a")->index(), Qt::Key_Return);
    QCOMPARE(steps.Remaining(), size_t(0));
    QCOMPARE(caption, QStringLiteral("Edit Connection"));
  }
  window.Prompter->Confirmations = {false};
  PressOn(*page.List(), page.ConnectionNode("b")->index(), Qt::Key_Delete);
  QCOMPARE(window.Prompter->Texts("confirm"),
           std::vector<std::string>{"Remove the selected connections?\n\nDesk B (b)"});
  QVERIFY(page.ConnectionNode("b"));

  // The value dialog of a writable parameter.
  page.SelectConnections({"a"});
  TBaseConnectionStatusForm& status = *page.StatusForm("a");
  QVERIFY(WaitForGui([&] { return status.Model()->Find("logic/3") != nullptr; }));
  {
    TModalSteps steps({NoteAndEscape(caption)});
    PressOn(*status.ParameterList(), status.Model()->IndexOf("logic/3"), Qt::Key_Return);
    QCOMPARE(steps.Remaining(), size_t(0));
    QCOMPARE(caption, QStringLiteral("Logic 3"));
  }

  // A rule: Return opens the editor, Delete asks about it.
  window.Form->Pages()->setCurrentIndex(1);
  TConverterPage& rules = *window.Form->ConverterPage();
  const QModelIndex rule = rules.Model()->index(1, 0);
  QCOMPARE(rule.data().toString(), QStringLiteral("a/logic/1"));
  {
    TModalSteps steps({NoteAndEscape(caption)});
    PressOn(*rules.Tree(), rule, Qt::Key_Return);
    QCOMPARE(steps.Remaining(), size_t(0));
    QCOMPARE(caption, QStringLiteral("Edit Rule"));
  }
  window.Prompter->Confirmations = {false};
  PressOn(*rules.Tree(), rule, Qt::Key_Delete);
  QCOMPARE(window.Prompter->Texts("confirm").back(),
           std::string("Are you sure that you want to delete the selected 1 rule(s)?"));
  QCOMPARE(window.Form->Engine().GetConverterRules().Rules.size(), size_t(1));
}

void TKeyboardTest::f2RenamesAFolderInPlace() {
  TWindow window;
  window.Form->Pages()->setCurrentIndex(1);
  TConverterPage& rules = *window.Form->ConverterPage();
  const QModelIndex folder = rules.Model()->index(0, 0);
  QCOMPARE(folder.data().toString(), QStringLiteral("Studio"));
  PressOn(*rules.Tree(), folder, Qt::Key_F2);
  auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  QVERIFY(editor);
  QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(editor, QStringLiteral("Studio 2"));
  QTest::keyClick(editor, Qt::Key_Return);
  QVERIFY(WaitForGui([&] {
    const auto saved = window.Form->Engine().GetConverterRules();
    return !saved.Folders.empty() && saved.Folders[0].Name == "Studio 2";
  }));
  // Return ended the rename; it opened no rule editor on the folder.
  QVERIFY(!QApplication::activeModalWidget());
}

void TKeyboardTest::mnemonicsAreUnique() {
  TWindow window;
  // Each group of actions a user sees at once: the menu bar, each menu, each tool bar.
  std::vector<std::pair<QString, QList<QAction*>>> groups;
  groups.emplace_back(QStringLiteral("menu bar"), window.Form->menuBar()->actions());
  for (QAction* menu : window.Form->menuBar()->actions())
    if (menu->menu()) groups.emplace_back(menu->text(), menu->menu()->actions());
  for (QToolBar* bar : window.Form->findChildren<QToolBar*>())
    groups.emplace_back(QStringLiteral("tool bar"), bar->actions());
  for (const auto& [name, actions] : groups) {
    QStringList letters;
    int captions = 0;
    for (QAction* action : actions) {
      if (action->isSeparator()) continue;
      ++captions;
      const QString text = action->text();
      const int amp = text.indexOf(QLatin1Char('&'));
      QVERIFY2(amp >= 0 && amp + 1 < text.size(), qPrintable(name + ": no mnemonic in " + text));
      const QString letter = text.mid(amp + 1, 1).toLower();
      QVERIFY2(!letters.contains(letter), qPrintable(name + ": '" + letter + "' twice, again in " + text));
      letters << letter;
    }
    QVERIFY2(captions > 0, qPrintable(name));
  }
}

QTEST_MAIN(TKeyboardTest)
#include "KeyboardTest.moc"
