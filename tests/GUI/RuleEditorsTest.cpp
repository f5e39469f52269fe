// The rule and conversion editors and the parameter picker, driven through their controls with
// the real engine and parameter cache behind them.

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "Classes/Engine.h"
#include "GUI/SelectParameterPathForm.h"
#include "GUI/WindowState.h"
#include "GuiTestSupport.h"

using namespace quintor;
using namespace quintor::test;

namespace {

// Two fake connections "a" and "b", their static parameters in the cache, nothing started.
struct TEngineFixture {
  TRootFolder Root{ConfigJSON({FakeConnectionJSON("a", "Desk A", false), FakeConnectionJSON("b", "Desk B", false)})};
  std::unique_ptr<TEngine> Engine;

  TEngineFixture() {
    OpenWindowState(Root.Path());
    Engine = std::make_unique<TEngine>(Root.Path());
    Engine->Initialize();
  }
  ~TEngineFixture() { Engine->Finalize(); }
};

QStringList SelectedTexts(const QListWidget& iList) {
  QStringList texts;
  for (auto* item : iList.selectedItems()) texts << item->text();
  return texts;
}

QStringList SelectedIDs(const QTreeWidget& iList) {
  QStringList ids;
  for (auto* item : iList.selectedItems()) ids << item->text(0);
  return ids;
}

QStringList VisibleIDs(const QTreeWidget& iList) {
  QStringList ids;
  for (int i = 0; i < iList.topLevelItemCount(); ++i)
    if (!iList.topLevelItem(i)->isHidden()) ids << iList.topLevelItem(i)->text(0);
  return ids;
}

QTreeWidgetItem* FindParameter(const QTreeWidget& iList, const QString& iID) {
  for (int i = 0; i < iList.topLevelItemCount(); ++i)
    if (iList.topLevelItem(i)->text(0) == iID) return iList.topLevelItem(i);
  return nullptr;
}

}  // namespace

class TRuleEditorsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void pickerListsConnectionsAndFollowsTypedPath_data();
  void pickerListsConnectionsAndFollowsTypedPath();
  void pickerChoosingWritesThePath();
  void pickerFlagsAndFilter();
  void pickerKeepsItsListLayout();
};

void TRuleEditorsTest::pickerListsConnectionsAndFollowsTypedPath_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QStringList>("connection");
  QTest::addColumn<QStringList>("parameter");
  QTest::newRow("unknown connection") << "conn/x" << QStringList{} << QStringList{};
  QTest::newRow("connection and parameter") << "b/logic/3" << QStringList{"b (Desk B)"} << QStringList{"logic/3"};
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
  TSelectParameterPathForm form(nullptr, {}, "a/logic/1", *fixture.Engine);
  QCOMPARE(form.windowTitle(), QStringLiteral("Select Parameter"));
  QCOMPARE(form.ConnectionList()->count(), 2);
  QCOMPARE(form.ConnectionList()->item(0)->text(), QStringLiteral("a (Desk A)"));
  QCOMPARE(SelectedIDs(*form.ParameterList()), QStringList{"logic/1"});

  form.PathEdit()->selectAll();
  QTest::keyClicks(form.PathEdit(), typed);
  QCOMPARE(SelectedTexts(*form.ConnectionList()), connection);
  QCOMPARE(SelectedIDs(*form.ParameterList()), parameter);
  if (connection.isEmpty()) QCOMPARE(form.ParameterList()->topLevelItemCount(), 0);
  // Whatever the field holds is the answer, existing or not.
  form.Buttons()->button(QDialogButtonBox::Ok)->click();
  QCOMPARE(form.result(), int(QDialog::Accepted));
  QCOMPARE(form.GetParameterPath(), FromQ(typed));
  QVERIFY(prompter->Entries.empty());
}

void TRuleEditorsTest::pickerChoosingWritesThePath() {
  TPrompterScope prompter;
  TEngineFixture fixture;
  TSelectParameterPathForm form(nullptr, {}, "", *fixture.Engine);
  QVERIFY(form.ConnectionList()->selectedItems().isEmpty());
  form.ConnectionList()->setCurrentRow(1);
  QVERIFY(form.PathEdit()->text().isEmpty());  // a connection alone is no choice yet
  QTreeWidgetItem* level = FindParameter(*form.ParameterList(), "channel/2/level");
  QVERIFY(level);
  QCOMPARE(level->text(1), QStringLiteral("Channel 2 Level"));
  form.ParameterList()->setCurrentItem(level);
  QCOMPARE(form.GetParameterPath(), std::string("b/channel/2/level"));
  // A double-click on the one selected parameter closes with OK.
  Q_EMIT form.ParameterList()->itemDoubleClicked(level, 0);
  QCOMPARE(form.result(), int(QDialog::Accepted));
}

void TRuleEditorsTest::pickerFlagsAndFilter() {
  TPrompterScope prompter;
  TEngineFixture fixture;
  TSelectParameterPathForm form(nullptr, {tsCanWrite}, "a", *fixture.Engine);
  QTreeWidgetItem* level = FindParameter(*form.ParameterList(), "level");  // read only
  QTreeWidgetItem* gain = FindParameter(*form.ParameterList(), "gain");    // write only
  QVERIFY(level && gain);
  QVERIFY(!(level->flags() & Qt::ItemIsEnabled));
  QVERIFY(gain->flags() & Qt::ItemIsEnabled);
  // Typing the path of a parameter that cannot be chosen selects nothing, and keeps the text.
  form.PathEdit()->selectAll();
  QTest::keyClicks(form.PathEdit(), "a/level");
  QVERIFY(form.ParameterList()->selectedItems().isEmpty());
  form.ParameterList()->setCurrentItem(level);
  QCOMPARE(form.GetParameterPath(), std::string("a/level"));

  QTest::keyClicks(form.FilterEdit(), "LOGIC 1");
  QCOMPARE(VisibleIDs(*form.ParameterList()), QStringList{"logic/1"});
  form.FilterEdit()->setText("level");
  QCOMPARE(VisibleIDs(*form.ParameterList()), (QStringList{"channel/2/level", "level"}));
  form.FilterEdit()->clear();
  QCOMPARE(VisibleIDs(*form.ParameterList()).size(), form.ParameterList()->topLevelItemCount());
}

void TRuleEditorsTest::pickerKeepsItsListLayout() {
  TPrompterScope prompter;
  TEngineFixture fixture;
  {
    TSelectParameterPathForm form(nullptr, {}, "", *fixture.Engine);
    form.ParameterList()->header()->resizeSection(0, 137);
  }
  QCOMPARE(WindowStateIni().ReadString("SelectParameter", "ColumnWidths", "").substr(0, 4), std::string("137,"));
  TSelectParameterPathForm again(nullptr, {}, "", *fixture.Engine);
  QCOMPARE(again.ParameterList()->header()->sectionSize(0), 137);
}

QTEST_MAIN(TRuleEditorsTest)
#include "RuleEditorsTest.moc"
