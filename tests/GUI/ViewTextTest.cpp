// Texts in the lists fit with the font in use: a desktop font larger than the one the designed
// widths were made for must not cut time stamps, state suffixes, rule targets or mode tabs, and
// a cell cut even so shows its whole text when hovered.

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QSplitter>
#include <QStandardItemModel>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QToolTip>
#include <QTreeView>
#include <QTreeWidget>

#include "Classes/Engine.h"
#include "GUI/ConnectionsPage.h"
#include "GUI/ConverterPage.h"
#include "GUI/LogList.h"
#include "GUI/MainForm.h"
#include "GUI/SelectParameterPathForm.h"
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
  const QPoint point = iView.visualRect(iIndex).intersected(iView.viewport()->rect()).center();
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
  void filterBoxesHideWhatDoesNotMatch();
  void logLevelsFilterAndColour();
  void parameterPickerFitsTheFontInUse();
  void messageBoxTitlesAreNotCut();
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

namespace {

// The texts of the rows a view shows (first column, children indented).
QStringList Shown(QTreeView& iView, const QModelIndex& iParent = {}, const QString& iIndent = {}) {
  QStringList shown;
  QAbstractItemModel* model = iView.model();
  for (int row = 0; row < model->rowCount(iParent); ++row) {
    if (iView.isRowHidden(row, iParent)) continue;
    const QModelIndex index = model->index(row, 0, iParent);
    shown << iIndent + index.data().toString();
    shown << Shown(iView, index, iIndent + "  ");
  }
  return shown;
}

void TypeFilter(QLineEdit& iEdit, const QString& iText) { TypeInto(iEdit, iText); }

}  // namespace

void TViewTextTest::filterBoxesHideWhatDoesNotMatch() {
  TPrompterScope prompter;
  const std::string rules =
      R"js({"Name":"","Folders":[{"Name":"Studio","Rules":[{"Enabled":true,"Description":"Red light",)js"
      R"js("Source":"a/logic/1","Destinations":[{"Parameter":"a/logic/2"}]}]}],)js"
      R"js("Rules":[{"Enabled":true,"Description":"Gain follows","Source":"a/level",)js"
      R"js("Destinations":[{"Parameter":"a/gain"}]}]})js";
  std::string config = ConfigJSON({FakeConnectionJSON("a", "Desk A", true)});
  config.insert(config.size() - 1, ",\"ConverterRules\":" + rules);
  TRootFolder root(config);
  OpenWindowState(root.Path());
  TMainFormOptions options;
  options.RootFolder = root.Path();
  options.TrayAvailable = [] { return false; };
  TMainForm form(options);
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  TConnectionsPage& page = *form.ConnectionsPage();
  page.SelectConnections({"a"});
  TBaseConnectionStatusForm& status = *page.StatusForm("a");
  FindFakeConnection(form.Engine(), "a")->Publish("name", TParameterValue(std::string("Studio 12.5")));
  QVERIFY(WaitForGui([&] { return status.Model()->Find("name") && status.Model()->Find("name")->State.ValueKnown; }));
  status.SortTick();
  QTreeView& list = *status.ParameterList();
  status.SelectParameters({"logic/3"});

  struct Case {
    const char* Filter;
    QStringList Shown;  // sorted
  };
  const Case cases[] = {
      {"LEVEL", {"channel/2/level", "level"}},  // the ID, without case
      {"channel 2", {"channel/2/level"}},       // the description
      {"12.5", {"name"}},                       // the value
      {"logic/7", {"logic/7"}},
      {"nothing like it", {}},
  };
  for (const Case& c : cases) {
    TypeFilter(*status.FilterEdit(), QString::fromLatin1(c.Filter));
    QStringList shown = Shown(list);
    shown.sort();
    QCOMPARE(shown, c.Shown);
  }
  // In the tree a matching prefix keeps its parents and shows what it holds.
  status.SetDisplayMode(pdmTree);
  TypeFilter(*status.FilterEdit(), QStringLiteral("channel/2/level"));
  QCOMPARE(Shown(list), (QStringList{"channel", "  2", "    level"}));
  status.SetDisplayMode(pdmList);
  // Cleared: everything is back, the selection where it was.
  TypeFilter(*status.FilterEdit(), QString());
  QCOMPARE(Shown(list).size(), int(status.Model()->ParameterCount()));
  QCOMPARE(status.GetSelectedParameterInfo().ID, std::string("logic/3"));

  // The rule tree: by description, by path, by a folder's name (all it holds), by a caption beneath.
  form.Pages()->setCurrentIndex(1);
  TConverterPage& converter = *form.ConverterPage();
  QTreeView& tree = *converter.Tree();
  const Case ruleCases[] = {
      {"red light", {"  a/logic/1", "Studio"}},   {"a/gain", {"a/level"}},
      {"studio", {"  a/logic/1", "Studio"}},      {"Logic 2", {"  a/logic/1", "Studio"}},
      {"", {"  a/logic/1", "Studio", "a/level"}},
  };
  for (const Case& c : ruleCases) {
    TypeFilter(*converter.FilterEdit(), QString::fromLatin1(c.Filter));
    QStringList shown = Shown(tree);
    shown.sort();
    QCOMPARE(shown, c.Shown);
  }
  form.Shutdown();
}

void TViewTextTest::logLevelsFilterAndColour() {
  TLogMessageTreeView log;
  QWidget* bar = log.CreateFilterBar();
  QVERIFY(bar);
  log.show();
  for (auto [level, text] : std::vector<std::pair<TLogLevel, const char*>>{{llInfo, "Connection started"},
                                                                           {llDebug, "logic/1 -> true"},
                                                                           {llWarning, "Slow answer"},
                                                                           {llError, "Connection lost"}}) {
    log.AddLog(TLogMessage(level, "a", text));
  }
  auto shownMessages = [&] {
    QStringList shown;
    for (int row = 0; row < log.model()->rowCount(); ++row)
      if (!log.isRowHidden(row, {})) shown << log.model()->index(row, TLogMessageModel::lcMessage).data().toString();
    return shown;
  };
  struct Case {
    int Level;
    const char* Filter;
    QStringList Shown;
  };
  const Case cases[] = {
      {0, "", {"Connection started", "logic/1 -> true", "Slow answer", "Connection lost"}},
      {1, "", {"Connection started", "Slow answer", "Connection lost"}},
      {2, "", {"Slow answer", "Connection lost"}},
      {3, "", {"Connection lost"}},
      {0, "connection", {"Connection started", "Connection lost"}},
      {2, "connection", {"Connection lost"}},
      {0, "warning", {"Slow answer"}},  // the level's caption is searched too
  };
  for (const Case& c : cases) {
    log.LevelBox()->setCurrentIndex(c.Level);
    TypeInto(*log.FilterEdit(), QString::fromLatin1(c.Filter));
    QCOMPARE(shownMessages(), c.Shown);
  }
  // A line that comes while filtered is filtered too.
  log.LevelBox()->setCurrentIndex(3);
  TypeInto(*log.FilterEdit(), QString());
  log.AddLog(TLogMessage(llInfo, "a", "Connection started again"));
  log.AddLog(TLogMessage(llError, "a", "Connection lost again"));
  QCOMPARE(shownMessages(), (QStringList{"Connection lost", "Connection lost again"}));
  // Colours: errors red, warnings orange, debug dimmed, information plain.
  auto colour = [&](int iRow) { return log.model()->index(iRow, 0).data(Qt::ForegroundRole); };
  QCOMPARE(colour(3).value<QBrush>().color(), QColor(200, 30, 30));
  QCOMPARE(colour(2).value<QBrush>().color(), QColor(176, 96, 0));
  QCOMPARE(colour(1).value<QBrush>().color(), QApplication::palette().color(QPalette::Disabled, QPalette::Text));
  QVERIFY(!colour(0).isValid());
}

QTEST_MAIN(TViewTextTest)
#include "ViewTextTest.moc"

void TViewTextTest::parameterPickerFitsTheFontInUse() {
  // Larger still, so the designed ID column is too narrow for "channel/2/level".
  const QFont before = QApplication::font();
  QFont font = before;
  font.setPointSize(30);
  QApplication::setFont(font);
  TPrompterScope prompter;
  TRootFolder root(ConfigJSON({FakeConnectionJSON("studio-main", "Studio 1 main console, left desk", false),
                               FakeConnectionJSON("b", "Desk B", false)}));
  OpenWindowState(root.Path());
  TEngine engine(root.Path());
  engine.Initialize();
  {
    TSelectParameterPathForm form(nullptr, {}, "", engine);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // The connection list: wider than designed, up to half the screen; beyond that the hover
    // tells the rest.
    QListWidget& connections = *form.ConnectionList();
    QVERIFY(connections.width() > 250);
    const QString longest = QStringLiteral("studio-main (Studio 1 main console, left desk)");
    QListWidgetItem* studio = connections.findItems(longest, Qt::MatchExactly).value(0);
    QVERIFY(studio);
    const QModelIndex index = connections.indexFromItem(studio);
    if (connections.viewport()->width() < connections.sizeHintForColumn(0))
      QCOMPARE(HoverText(connections, index), longest);
    ClickIndex(connections, index);
    QTreeWidget& parameters = *form.ParameterList();
    QVERIFY(parameters.topLevelItemCount() > 0);
    QVERIFY(Fits(parameters, 0));
    // A description cut by a narrow list shows whole when hovered.
    parameters.header()->setStretchLastSection(false);
    parameters.header()->resizeSection(1, 40);
    QTreeWidgetItem* level = parameters.findItems(QStringLiteral("channel/2/level"), Qt::MatchExactly).value(0);
    QVERIFY(level);
    QCOMPARE(HoverText(parameters, parameters.indexFromItem(level, 1)), level->text(1));
  }
  engine.Finalize();
  QApplication::setFont(before);
}

void TViewTextTest::messageBoxTitlesAreNotCut() {
  // The shortest question: the box would be narrower than its caption in a title bar.
  auto box = NewMessageBox(QMessageBox::Question, QStringLiteral("Confirmation"), QStringLiteral("Stop?"),
                           QMessageBox::Yes | QMessageBox::No, nullptr);
  box->show();
  QVERIFY(QTest::qWaitForWindowExposed(box.get()));
  QFont bold = box->font();
  bold.setBold(true);
  const QString caption = QStringLiteral("Confirmation \u2014 ") + QApplication::applicationDisplayName();
  QVERIFY(box->width() > QFontMetrics(bold).horizontalAdvance(caption) + 3 * QFontMetrics(bold).height());
}
