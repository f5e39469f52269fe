// Texts in the lists fit with the font in use: a desktop font larger than the one the designed
// widths were made for must not cut time stamps, state suffixes, rule targets or mode tabs, and
// a cell cut even so shows its whole text when hovered.

#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QSplitter>
#include <QStandardItemModel>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QToolTip>
#include <QTreeView>

#include "Classes/Engine.h"
#include "GUI/ConnectionsPage.h"
#include "GUI/ConverterPage.h"
#include "GUI/LogList.h"
#include "GUI/MainForm.h"
#include "GUI/StatusForm.h"
#include "GUI/ViewText.h"
#include "GUI/WindowState.h"
#include "GuiTestSupport.h"

using namespace quintor;
using namespace quintor::test;

namespace {

// The hint a hover over the cell brings up (empty for none).
QString HoverText(QAbstractItemView& iView, const QModelIndex& iIndex) {
  // A hint fades out after a while: the last one gone first.
  QToolTip::hideText();
  if (!WaitForGui([] { return !QToolTip::isVisible(); }, 3000)) return QStringLiteral("(the last hint stays)");
  const QPoint point = iView.visualRect(iIndex).center();
  QHelpEvent event(QEvent::ToolTip, point, iView.viewport()->mapToGlobal(point));
  QApplication::sendEvent(iView.viewport(), &event);
  return QToolTip::isVisible() ? QToolTip::text() : QString();
}

// The cell shows its whole text: its column is at least as wide as the view says it needs.
bool Fits(QTreeView& iView, int iColumn) {
  const QAbstractItemView& view = iView;
  return iView.header()->sectionSize(iColumn) >= view.sizeHintForColumn(iColumn);
}

}  // namespace

class TViewTextTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase();
  void cutCellsShowTheirWholeText();
  void columnsFitALargeFont();
};

void TViewTextTest::initTestCase() {
  QFont font = QApplication::font();
  font.setPointSize(15);
  QApplication::setFont(font);
}

void TViewTextTest::cutCellsShowTheirWholeText() {
  QStandardItemModel model(2, 1);
  const QString whole = QStringLiteral("Studio 1 main console, left desk (studio-1-main) - not connected");
  model.setItem(0, 0, new QStandardItem(whole));
  model.setItem(1, 0, new QStandardItem(QStringLiteral("Desk")));
  QTreeView view;
  view.setModel(&model);
  view.setItemDelegate(new TFullTextDelegate(&view));
  view.resize(220, 200);
  view.show();
  QVERIFY(QTest::qWaitForWindowExposed(&view));
  QCOMPARE(HoverText(view, model.index(0, 0)), whole);
  QCOMPARE(HoverText(view, model.index(1, 0)), QString());
  // Wide enough: no hint.
  view.resize(1600, 200);
  view.header()->resizeSection(0, 1500);
  QCOMPARE(HoverText(view, model.index(0, 0)), QString());
  // A hint of the model's own wins.
  model.item(1, 0)->setToolTip(QStringLiteral("The desk of studio 1"));
  QCOMPARE(HoverText(view, model.index(1, 0)), QStringLiteral("The desk of studio 1"));
}

void TViewTextTest::columnsFitALargeFont() {
  TPrompterScope prompter;
  const std::string rules =
      R"js({"Name":"","Rules":[{"Enabled":true,"Description":"Red light","Source":"studio-main/logic/21",)js"
      R"js("Destinations":[{"Parameter":"desk-lamps/logic/1"}],)js"
      R"js("LUAScript":"print(1)"}]})js";
  std::string config = ConfigJSON({FakeConnectionJSON("studio-main", "Studio 1 main console, left desk", true)});
  config.insert(config.size() - 1, ",\"ConverterRules\":" + rules);
  TRootFolder root(config);
  OpenWindowState(root.Path());
  TMainFormOptions options;
  options.RootFolder = root.Path();
  options.TrayAvailable = [] { return false; };
  TMainForm form(options);
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));

  // The log: a time stamp late in a long month, and each level.
  TLogMessageTreeView& log = *form.LogView();
  for (TLogLevel level : {llInfo, llWarning, llError, llDebug}) {
    TLogMessage message(level, "studio-main", "text");
    message.Timestamp = 46293.999;  // 2026-09-28 23:58:33
    log.AddLog(message);
  }
  form.Pages()->setCurrentIndex(2);
  QVERIFY(Fits(log, TLogMessageModel::lcTime));
  QVERIFY(Fits(log, TLogMessageModel::lcLevel));

  // The connection list: the name with its state suffix, and every mode tab whole even when
  // the list is pulled as narrow as it goes.
  form.Pages()->setCurrentIndex(0);
  TConnectionsPage& page = *form.ConnectionsPage();
  FindFakeConnection(form.Engine(), "studio-main")->SetConnected(false);
  QVERIFY(WaitForGui(
      [&] { return page.ConnectionNode("studio-main")->text().endsWith(QStringLiteral(" - not connected")); }));
  // Wider than designed, up to a third of the window; beyond that the hover tells the rest.
  QVERIFY(page.Splitter()->sizes().first() > 250);
  const QModelIndex node = page.ConnectionNode("studio-main")->index();
  if (!Fits(*page.List(), 0)) QCOMPARE(HoverText(*page.List(), node), node.data().toString());
  page.Splitter()->setSizes({1, 5000});
  QCoreApplication::processEvents();
  QTabBar& modes = *page.DisplayModeBar();
  for (int tab = 0; tab < modes.count(); ++tab) {
    QVERIFY2(modes.rect().contains(modes.tabRect(tab)), qPrintable(modes.tabText(tab)));
    QVERIFY(modes.tabRect(tab).width() >= modes.fontMetrics().horizontalAdvance(modes.tabText(tab)));
  }

  // The status view's time column.
  page.SelectConnections({"studio-main"});
  TBaseConnectionStatusForm& status = *page.StatusForm("studio-main");
  FindFakeConnection(form.Engine(), "studio-main")->Publish("level", TParameterValue(12.5));
  QVERIFY(WaitForGui([&] { return status.Model()->Find("level") && status.Model()->Find("level")->State.ValueKnown; }));
  QVERIFY(Fits(*status.ParameterList(), TParameterListModel::pcUpdated));

  // The rule tree: the target and the script mark in "To", the source in "From".
  form.Pages()->setCurrentIndex(1);
  QTreeView& rulesTree = *form.ConverterPage()->Tree();
  rulesTree.expandAll();
  QVERIFY(Fits(rulesTree, 0));
  QVERIFY(Fits(rulesTree, 1));
  form.Shutdown();
}

QTEST_MAIN(TViewTextTest)
#include "ViewTextTest.moc"
