// The status view: the warning strip, the parameter list in both modes with its live values
// and batched sorting, its log, its actions and the value dialog, which refuses what is not a
// number instead of sending something else to a device.

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QTreeView>

#include "Classes/Engine.h"
#include "GUI/Clipboard.h"
#include "GUI/DHDECPStatusForm.h"
#include "GUI/EditParameterValueForm.h"
#include "GUI/LogList.h"
#include "GUI/StatusForm.h"
#include "GUI/WindowState.h"
#include "GuiTestSupport.h"
#include "Protocols/DHDECP/DHDECPConnection.h"
#include "Protocols/DHDECP/VirtualCoreConnection.h"

using namespace quintor;
using namespace quintor::test;

namespace {

// Root folder, engine and one status form, set up in that order and torn down in reverse, because
// the form works on the engine and the engine on the folder's configuration. A test that needs the
// stored layout destroys Form itself and calls Open() again on the same engine.
struct TView {
  TRootFolder Root;
  std::unique_ptr<TEngine> Engine;
  std::unique_ptr<TBaseConnectionStatusForm> Form;

  explicit TView(const std::vector<std::string>& iConnections, const std::string& iID = "a")
      : Root(ConfigJSON(iConnections)) {
    // The window state has to be open before a form is created, because the form takes its display
    // mode and columns from it.
    OpenWindowState(Root.Path());
    Engine = std::make_unique<TEngine>(Root.Path());
    Engine->Initialize();
    // A connection whose configuration is not enabled stays stopped here; the "stopped" row of
    // warningStrip() depends on that.
    Engine->StartEnabledConnections();
    Open(iID);
  }
  ~TView() {
    // The form goes first, as it still refers to the engine, and its destruction also stores the
    // layout. Finalize() then runs on an engine without a view.
    Form.reset();
    Engine->Finalize();
    Engine.reset();
  }
  void Open(const std::string& iID) {
    // The old form must be gone before the new one is built. With the second reset() alone,
    // CreateStatusForm() would run first, as the argument, and read the window state before the
    // old form had written it.
    Form.reset();
    // The form has no Qt parent, so Form is its sole owner and decides when it goes.
    Form.reset(TBaseConnectionStatusForm::CreateStatusForm(nullptr, *Engine, iID));
  }
  // The lookup result is dereferenced unchecked, so iID has to name a fake connection the engine
  // has.
  TGuiFakeConnection& Fake(const std::string& iID = "a") { return *FindFakeConnection(*Engine, iID); }
  TParameterListModel& Model() { return *Form->Model(); }
  // Columns by number: 0 is the parameter, 1 its description, 2 the value and 3 the last update.
  QString Cell(const std::string& iID, int iColumn) { return Model().IndexOf(iID, iColumn).data().toString(); }
  // Waits until the view has the value and the sort timer has run over it.
  void WaitForValue(const std::string& iID, const QString& iText) {
    // Find() comes first because an undeclared parameter has no node until its first value
    // arrives. On a timeout the macro returns from this helper, not from the calling test, which
    // goes on with the failure recorded and the sort below skipped.
    QVERIFY2(
        WaitForGui([&] { return Model().Find(iID) && Model().Find(iID)->State.ValueKnown && Cell(iID, 2) == iText; }),
        qPrintable(Cell(iID, 2)));
    // Runs the batched sort by hand, so a test can check the row order at once. Rows may move
    // here, so plain model indexes taken before the call should be fetched again.
    Form->SortTick();
  }
  // Reads the top level. In list mode that is the whole parameter list; in tree mode parameters
  // below a prefix node are left out.
  std::vector<std::string> RootOrder() {
    std::vector<std::string> ids;
    for (int row = 0; row < Model().rowCount(); ++row)
      ids.push_back(FromQ(Model().index(row, 0).data(TParameterListModel::ParameterIDRole).toString()));
    return ids;
  }
};

}  // namespace

// Qt Test runs the private slots one after the other, and warningStrip_data() supplies the rows
// for warningStrip(). The tests build their own TView, so engine and configuration start fresh,
// but the clipboard and the fake's list of requests outlive a single test.
class TStatusFormTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void warningStrip_data();
  void warningStrip();
  void treeAndListPlacement();
  void undeclaredParameterAddsANode();
  void unknownValuesSaySo();
  void declarationRelabelsAndSorts();
  void sortingByUpdatedFollowsChanges();
  void sortingByParameterStaysPut();
  void prefixNodesComeFirstAndTiesKeepOrder();
  void emptyConnectionSaysSo();
  void logOfTheViewTruncatesAndCopies();
  void parameterDebugLog();
  void actionsFollowFlags();
  void copyPathAndCreateRules();
  void setValueRefusesNonNumbers();
  void valueDialogPages();
  void displayModeAndLayoutPersist();
  void viewClassPerConfigurationClass();
};

// An empty text stands for a hidden strip; the other rows give the exact wording. The kind tells
// the test how to bring the connection into that state.
void TStatusFormTest::warningStrip_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("text");
  QTest::newRow("stopped") << "stopped"
                           << "The connection is currently stopped. Please click Start to enabled it.";
  QTest::newRow("not connected") << "disconnected"
                                 << "The device is not currently connected! Please check error log for details.";
  QTest::newRow("connected") << "connected"
                             << "";
  QTest::newRow("error") << "error"
                         << "Error starting device: Unsupported connection type: Missing";
}

void TStatusFormTest::warningStrip() {
  QFETCH(QString, kind);
  QFETCH(QString, text);
  TPrompterScope prompter;
  // The last argument enables the connection, so in the "stopped" row it is configured but never
  // started.
  std::string json = FakeConnectionJSON("a", "Desk A", kind != "stopped");
  // "GuiFake" is seven characters long, hence the 7. No connection type is called "Missing", so
  // the start fails and the engine's error text ends up in the strip.
  if (kind == "error") json.replace(json.find("GuiFake"), 7, "Missing");
  TView view({json});
  // This row starts connected and loses its device afterwards, so it also covers the change while
  // the view is open.
  if (kind == "disconnected") view.Fake().SetConnected(false);
  // The strip follows the bus: wait for the sub-state message to arrive.
  if (kind == "disconnected") QVERIFY(WaitForGui([&] { return !view.Form->WarningStrip()->isHidden(); }));
  // Waiting for a hidden strip would prove little, as it may be hidden before anything was
  // evaluated. The direct call makes sure the check below sees a computed result.
  if (kind == "connected") view.Form->UpdateWarningStrip();
  // isHidden() tells whether the widget itself was hidden. isVisible() would also be false as long
  // as the form around it is not shown.
  QCOMPARE(view.Form->WarningStrip()->isHidden(), text.isEmpty());
  if (!text.isEmpty()) QCOMPARE(view.Form->WarningStrip()->text(), text);
  if (kind == "disconnected")
    QCOMPARE(view.Form->WarningStrip()->palette().color(QPalette::Window), QColor(255, 165, 0));

  // The way back has to work from the bus alone: the strip must disappear on reconnection without
  // a call to UpdateWarningStrip().
  if (kind == "disconnected") {
    view.Fake().SetConnected(true);
    QVERIFY(WaitForGui([&] { return view.Form->WarningStrip()->isHidden(); }));
  }
}

void TStatusFormTest::treeAndListPlacement() {
  TPrompterScope prompter;
  TView view({FakeConnectionJSON("a", "Desk A", true)});
  // This reference is used across SetDisplayMode(), which rearranges the same model instead of
  // replacing it.
  TParameterListModel& model = view.Model();
  QCOMPARE(view.Cell("channel/2/level", 0), QStringLiteral("channel/2/level"));
  QVERIFY(!model.IndexOf("channel/2/level").parent().isValid());

  // Selected before the switch, so that the focus check further down has something to preserve.
  view.Form->SelectParameters({"channel/2/level"});
  view.Form->SetDisplayMode(pdmTree);
  // Fetched after the switch, since the node has moved from the top level to below two prefix
  // nodes: channel, then 2, then level.
  QModelIndex level = model.IndexOf("channel/2/level");
  QCOMPARE(level.data().toString(), QStringLiteral("level"));
  QModelIndex two = level.parent();
  QCOMPARE(two.data().toString(), QStringLiteral("2"));
  // A prefix node has no parameter behind it. A null ParameterAt() is how the tests tell the two
  // kinds of node apart.
  QVERIFY(!model.ParameterAt(two));
  QModelIndex channel = two.parent();
  QCOMPARE(channel.data().toString(), QStringLiteral("channel"));
  QVERIFY(!channel.parent().isValid());
  QCOMPARE(model.rowCount(two), 1);
  // "logic" groups its eight; "level" has no prefix and stays at the root.
  QCOMPARE(model.IndexOf("logic/5").parent().data().toString(), QStringLiteral("logic"));
  QCOMPARE(model.rowCount(model.IndexOf("logic/5").parent()), 8);
  QVERIFY(!model.IndexOf("level").parent().isValid());
  // The focused parameter stays focused across the change.
  QCOMPARE(view.Form->ParameterList()->currentIndex(), level);
  // The branch has to be open as well, otherwise the focused row would sit in a collapsed node.
  QVERIFY(view.Form->ParameterList()->isExpanded(two));

  // A value reaches the node in either mode.
  view.Fake().Publish("channel/2/level", TParameterValue(-6.5));
  view.WaitForValue("channel/2/level", "-6.5");
  view.Form->SetDisplayMode(pdmList);
  QCOMPARE(view.Cell("channel/2/level", 0), QStringLiteral("channel/2/level"));
  QCOMPARE(view.Cell("channel/2/level", 2), QStringLiteral("-6.5"));
  // Eight logic parameters plus channel/2/level, gain, level and name make twelve. Prefix nodes
  // are not counted, and switching modes neither loses nor doubles a parameter.
  QCOMPARE(view.Model().ParameterCount(), size_t(12));
}

void TStatusFormTest::undeclaredParameterAddsANode() {
  TPrompterScope prompter;
  TView view({FakeConnectionJSON("a", "Desk A", true)});
  view.Form->SetDisplayMode(pdmTree);
  // Nobody declared this ID. The first value alone creates the node, together with the missing
  // prefix nodes extra and deep.
  view.Fake().Publish("extra/deep/gain", TParameterValue(12.5));
  view.WaitForValue("extra/deep/gain", "12.5");
  QCOMPARE(view.Cell("extra/deep/gain", 1), QString());
  QCOMPARE(view.Model().IndexOf("extra/deep/gain").parent().data().toString(), QStringLiteral("deep"));
  // The twelve declared parameters plus the new one; extra and deep do not count.
  QCOMPARE(view.Model().ParameterCount(), size_t(13));
  // An empty info: nothing to set or read as a rule's end.
  QVERIFY(view.Model().Find("extra/deep/gain")->ParameterInfo.Flags.Empty());
}

void TStatusFormTest::unknownValuesSaySo() {
  TPrompterScope prompter;
  TView view({FakeConnectionJSON("a", "Desk A", true)});
  // Only logic/2 gets a value, so logic/1 remains as the unknown one to compare it with.
  view.Fake().Publish("logic/2", TParameterValue(false));
  view.WaitForValue("logic/2", "false");
  // Both indexes are taken after WaitForValue(), whose sort could have moved the rows.
  const QModelIndex unknown = view.Model().IndexOf("logic/1", TParameterListModel::pcValue);
  const QModelIndex known = view.Model().IndexOf("logic/2", TParameterListModel::pcValue);
  QCOMPARE(unknown.data().toString(), QStringLiteral("unknown"));
  QVERIFY(unknown.data(Qt::ToolTipRole).toString().startsWith(QStringLiteral("No value reported yet")));
  QVERIFY(unknown.data(Qt::FontRole).value<QFont>().italic());
  // The placeholder uses the palette's disabled text colour, so the test compares with the palette
  // and not with a fixed colour.
  QCOMPARE(unknown.data(Qt::ForegroundRole).value<QBrush>().color(),
           QApplication::palette().color(QPalette::Disabled, QPalette::Text));
  // A known false is a value like any other: plain, and not "unknown".
  QCOMPARE(known.data().toString(), QStringLiteral("false"));
  // An invalid variant means the model sets no font of its own and the view's default applies.
  QVERIFY(!known.data(Qt::FontRole).isValid());
  QVERIFY(!known.data(Qt::ForegroundRole).isValid());
  // The update column stays empty: there was no update.
  QCOMPARE(view.Cell("logic/1", TParameterListModel::pcUpdated), QString());
}

void TStatusFormTest::declarationRelabelsAndSorts() {
  TPrompterScope prompter;
  TView view({FakeConnectionJSON("a", "Desk A", true)});
  TParameterInfo info("mode", "Mode", "Talkback", TParameterValueDefinition::NewInteger(), {tsCanRead});
  // One value=caption pair per line. The value 2 published below therefore has to show as
  // "Closed", not as "2".
  info.ValueDefinition.CaptionMapping = "1=Open\r\n2=Closed";
  // Goes into the engine's parameter cache directly, not through the fake connection. The view
  // learns of it later, which is why the next line waits.
  view.Engine->GetParameterCache().DeclareDynamicParameter("a", info);
  QVERIFY(WaitForGui([&] { return view.Model().Find("mode") != nullptr; }));
  QCOMPARE(view.Cell("mode", 1), QStringLiteral("Mode (Talkback)"));
  view.Fake().Publish("mode", TParameterValue(int64_t{2}));
  view.WaitForValue("mode", "Closed");
  // A declaration forces a sort whatever the column; the new node found its place.
  view.Form->ParameterList()->header()->setSortIndicator(TParameterListModel::pcParameter, Qt::AscendingOrder);
  view.Engine->GetParameterCache().DeclareDynamicParameter(
      "a", TParameterInfo("aaa", "First", "", TParameterValueDefinition::NewString(), {}));
  // Waits for the node only; its place is settled by the sort tick that follows. In ascending
  // order "aaa" belongs before "channel/2/level", the first of the others.
  QVERIFY(WaitForGui([&] { return view.Model().Find("aaa") != nullptr; }));
  view.Form->SortTick();
  QCOMPARE(view.RootOrder().front(), std::string("aaa"));
}

void TStatusFormTest::sortingByUpdatedFollowsChanges() {
  TPrompterScope prompter;
  TView view({FakeConnectionJSON("a", "Desk A", true)});
  QHeaderView* header = view.Form->ParameterList()->header();
  // A form without stored layout starts with the latest change on top; the rest of the test builds
  // on this default.
  QCOMPARE(header->sortIndicatorSection(), int(TParameterListModel::pcUpdated));
  QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
  const std::pair<std::string, TParameterValue> changes[] = {
      {"logic/3", TParameterValue(true)}, {"name", TParameterValue("Anna")}, {"level", TParameterValue(0.1)}};
  // Each change is waited for before the next one is published, so the order of the updates is
  // fixed. After the three rounds the list starts with level, name, logic/3.
  for (const auto& change : changes) {
    const std::string& id = change.first;
    view.Fake().Publish(id, change.second);
    QVERIFY(WaitForGui([&] { return view.Model().Find(id)->State.ValueKnown; }));
    view.Form->SortTick();
    QCOMPARE(view.RootOrder().front(), std::string(id));
  }
  QCOMPARE(view.RootOrder()[1], std::string("name"));
  QCOMPARE(view.RootOrder()[2], std::string("logic/3"));
  QVERIFY(!view.Cell("level", 3).isEmpty());
  // A parameter that never changed has no time to show and stays below the three that did.
  QVERIFY(view.Cell("logic/1", 3).isEmpty());
}

void TStatusFormTest::sortingByParameterStaysPut() {
  TPrompterScope prompter;
  TView view({FakeConnectionJSON("a", "Desk A", true)});
  view.Form->ParameterList()->header()->setSortIndicator(TParameterListModel::pcParameter, Qt::DescendingOrder);
  // Taken as the reference: the value change below must leave this exact order, although
  // WaitForValue() runs the sort.
  std::vector<std::string> before = view.RootOrder();
  // Natural order, descending: name, logic/8 .. logic/1, level, gain, channel/2/level.
  QCOMPARE(before.front(), std::string("name"));
  QCOMPARE(before[1], std::string("logic/8"));
  // One row for name and eight for logic/8 down to logic/1 put logic/1 at row 8 and level at row
  // 9.
  QCOMPARE(before[8], std::string("logic/1"));
  QCOMPARE(before[9], std::string("level"));
  QCOMPARE(before.back(), std::string("channel/2/level"));
  view.Fake().Publish("logic/1", TParameterValue(true));
  view.WaitForValue("logic/1", "true");
  QCOMPARE(view.RootOrder(), before);
}

void TStatusFormTest::prefixNodesComeFirstAndTiesKeepOrder() {
  TPrompterScope prompter;
  TView view({FakeConnectionJSON("a", "Desk A", true)});
  view.Form->SetDisplayMode(pdmTree);
  TParameterListModel& model = view.Model();
  // The top level of the tree holds two prefix nodes, channel and logic, and three parameters.
  // Reversing the direction may turn the parameters around but must not push the prefix nodes to
  // the end.
  for (Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
    // By Description every unset value ties: the prefix nodes still lead, in both directions.
    model.sort(TParameterListModel::pcValue, order);
    QVERIFY(!model.ParameterAt(model.index(0, 0)));
    QVERIFY(!model.ParameterAt(model.index(1, 0)));
    for (int row = 2; row < model.rowCount(); ++row) QVERIFY(model.ParameterAt(model.index(row, 0)));
  }
  // Equal keys keep the order they had: sorting twice by the tied column changes nothing.
  model.sort(TParameterListModel::pcParameter, Qt::AscendingOrder);
  // The sort before this gives the children a known order, 1 to 8. None of them has a value, so
  // the following sort by value sees equal keys throughout and has to be stable to keep that
  // order.
  QModelIndex logic = model.IndexOf("logic/1").parent();
  model.sort(TParameterListModel::pcValue, Qt::AscendingOrder);
  std::vector<QString> first;
  first.reserve(static_cast<size_t>(model.rowCount(logic)));
  for (int row = 0; row < model.rowCount(logic); ++row) first.push_back(model.index(row, 0, logic).data().toString());
  QCOMPARE(first.front(), QStringLiteral("1"));
  QCOMPARE(first.back(), QStringLiteral("8"));
}

void TStatusFormTest::emptyConnectionSaysSo() {
  TPrompterScope prompter;
  std::string json = FakeConnectionJSON("a", "Desk A", false);
  // With this type the connection declares no parameters, so the view opens on its placeholder.
  json.replace(json.find("GuiFake"), 7, "Missing");
  TView view({json});
  // The page shows either the label or the list. The cast gives null for the list, which the next
  // line catches.
  auto* label = qobject_cast<QLabel*>(view.Form->ParameterPage()->currentWidget());
  QVERIFY(label);
  QCOMPARE(label->text(), QStringLiteral("This connection does not currently expose any parameters."));
  TParameterState state;
  state.CurrentValue = TParameterValue(true);
  state.ValueKnown = true;
  // The state goes onto the bus directly, for a parameter "x" nobody declared. A single value is
  // enough to turn the page from the label to the list.
  view.Engine->GetMessageBus().PublishData(NullGUID, TParameterStateChangeMessage("a", "x", state));
  QVERIFY(WaitForGui([&] { return view.Form->ParameterPage()->currentWidget() == view.Form->ParameterList(); }));
}

void TStatusFormTest::logOfTheViewTruncatesAndCopies() {
  TPrompterScope prompter;
  TView view({FakeConnectionJSON("a", "Desk A", true), FakeConnectionJSON("b", "Desk B", true)});
  TLogMessageTreeView* log = view.Form->LogView();
  // The rows all belong to one connection, so the view hides the origin. It is still part of the
  // copied text, as the end of this test shows.
  QVERIFY(log->isColumnHidden(TLogMessageModel::lcOrigin));
  // Two messages that must not appear, one from another connection and one without an origin, go
  // out ahead of the one that must.
  view.Engine->GetMessageBus().PublishData(NullGUID, TLogMessage(llWarning, "b", "for b"));
  view.Engine->GetMessageBus().PublishData(NullGUID, TLogMessage(llWarning, "", "engine"));
  view.Engine->GetMessageBus().PublishData(NullGUID, TLogMessage(llError, "a", "Link lost"));
  // The connection's own start lines may come in before or after it.
  QVERIFY(WaitForGui([&] {
    for (int row = 0; row < log->LogModel()->rowCount(); ++row)
      if (log->LogModel()->Message(row).Text == "Link lost") return true;
    return false;
  }));
  // The wait above ends at the first match. Emptying the bus and handling the pending events gives
  // an unwanted row its chance to show up before the origins are checked.
  QVERIFY(view.Engine->GetMessageBus().WaitUntilDispatched(std::chrono::seconds(5)));
  QCoreApplication::processEvents();
  for (int row = 0; row < log->LogModel()->rowCount(); ++row)
    QCOMPARE(log->LogModel()->Message(row).Origin, std::string("a"));

  // Over the cap until the timer truncates: the oldest go.
  int before = log->LogModel()->rowCount();
  for (int i = 0; i < 1005; ++i) log->AddLog(TLogMessage(llInfo, "a", "line " + std::to_string(i)));
  QCOMPARE(log->LogModel()->rowCount(), before + 1005);
  log->Truncate();
  QCOMPARE(log->LogModel()->rowCount(), 1000);
  QCOMPARE(log->LogModel()->Message(0).Text, std::string("line 5"));

  log->selectionModel()->select(log->LogModel()->index(998, 0),
                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
  log->selectionModel()->select(log->LogModel()->index(999, 0),
                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
  QVERIFY(log->CopyAction()->isEnabled());
  log->CopyAction()->trigger();
  QStringList lines = QApplication::clipboard()->text().split('\n');
  QCOMPARE(lines.size(), 2);
  QStringList fields = lines[1].split('\t');
  // One row per line, fields separated by tabs. The hidden origin is field 1 and the level is
  // written out in words.
  QCOMPARE(fields.size(), 4);
  QCOMPARE(fields[1], QStringLiteral("a"));
  QCOMPARE(fields[2], QStringLiteral("Information"));
  QCOMPARE(fields[3], QStringLiteral("line 1004"));
}

void TStatusFormTest::parameterDebugLog() {
  TPrompterScope prompter;
  TView view({FakeConnectionJSON("a", "Desk A", true)});
  TLogMessageModel* log = view.Form->LogView()->LogModel();
  // The connection's own lines ("Connection started", ...) may come in at any time beside.
  auto debugLines = [log] {
    std::vector<TLogMessage> lines;
    for (int row = 0; row < log->rowCount(); ++row)
      if (log->Message(row).Level == llDebug) lines.push_back(log->Message(row));
    return lines;
  };
  view.Fake().Publish("level", TParameterValue(0.1));
  view.WaitForValue("level", "0.1");
  // With the box unchecked a value change leaves no trace in the log.
  QVERIFY(debugLines().empty());
  view.Form->DebugLogBox()->setChecked(true);
  view.Fake().Publish("level", TParameterValue(-6.5));
  view.WaitForValue("level", "-6.5");
  std::vector<TLogMessage> lines = debugLines();
  // Just the change made after checking the box: the earlier 0.1 is not added afterwards.
  QCOMPARE(lines.size(), size_t(1));
  QCOMPARE(lines[0].Origin, std::string("a"));
  QCOMPARE(lines[0].Text, std::string("level -> -6.5"));
}

void TStatusFormTest::actionsFollowFlags() {
  // The expected state of the four actions for one selection. Copying a path and setting a value
  // need exactly one parameter; the two rule actions take several.
  struct TCase {
    std::vector<std::string> Selection;
    bool CopyPath, Source, Destination, SetValue;
  };
  // logic/1 and name read and write, level read only, gain write only.
  const TCase cases[] = {
      {{}, false, false, false, false},
      {{"logic/1"}, true, true, true, true},
      {{"level"}, true, true, false, false},
      {{"gain"}, true, false, true, true},
      {{"logic/1", "name"}, false, true, true, false},
      {{"level", "gain"}, false, false, false, false},
  };
  TPrompterScope prompter;
  TView view({FakeConnectionJSON("a", "Desk A", true)});
  for (const TCase& c : cases) {
    view.Form->SelectParameters(c.Selection);
    // Names the failing case by selection size and first ID, for example "2 logic/1".
    QString what = QString::number(c.Selection.size()) + (c.Selection.empty() ? "" : ToQ(" " + c.Selection[0]));
    QVERIFY2(view.Form->acCopyPath()->isEnabled() == c.CopyPath, qPrintable(what));
    QVERIFY2(view.Form->acCreateRuleSource()->isEnabled() == c.Source, qPrintable(what));
    QVERIFY2(view.Form->acCreateRuleDestination()->isEnabled() == c.Destination, qPrintable(what));
    QVERIFY2(view.Form->acSetValue()->isEnabled() == c.SetValue, qPrintable(what));
  }
  // A prefix node in the selection is no parameter.
  view.Form->SetDisplayMode(pdmTree);
  // Selected through the selection model, since SelectParameters() goes by parameter ID and a
  // prefix node has none.
  QModelIndex logic = view.Model().IndexOf("logic/1").parent();
  view.Form->ParameterList()->selectionModel()->select(logic,
                                                       QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  QVERIFY(!view.Form->acCopyPath()->isEnabled());
  QVERIFY(!view.Form->acCreateRuleSource()->isEnabled());
}

void TStatusFormTest::copyPathAndCreateRules() {
  TPrompterScope prompter;
  TView view({FakeConnectionJSON("a", "Desk A", true)});
  view.Form->SelectParameters({"channel/2/level"});
  view.Form->acCopyPath()->trigger();
  // The path is the connection's ID, a slash and the parameter's ID. The clipboard carries it
  // twice, as plain text and as a JSON array in the application's own format, where the slashes
  // are escaped.
  QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("a/channel/2/level"));
  IPersistentStorage paths = ReadClipboardJSON(cfParameter);
  QCOMPARE(paths->AsJSon(), std::string(R"(["a\/channel\/2\/level"])"));

  std::vector<std::string> sources;
  std::vector<std::string> destinations;
  view.Form->fOnCreateConverterRuleSource = [&](const std::vector<std::string>& iPaths) { sources = iPaths; };
  view.Form->fOnCreateConverterRuleDestination = [&](const std::vector<std::string>& iPaths) { destinations = iPaths; };
  view.Form->SelectParameters({"name", "logic/2"});
  view.Form->acCreateRuleSource()->trigger();
  view.Form->acCreateRuleDestination()->trigger();
  QCOMPARE(sources.size(), size_t(2));
  // The order within the selection is left open, so the paths are searched for. Both callbacks
  // must still report the same list.
  QVERIFY(std::find(sources.begin(), sources.end(), "a/logic/2") != sources.end());
  QVERIFY(std::find(sources.begin(), sources.end(), "a/name") != sources.end());
  QCOMPARE(destinations, sources);
}

void TStatusFormTest::setValueRefusesNonNumbers() {
  TPrompterScope prompter;
  TView view({FakeConnectionJSON("a", "Desk A", true)});
  // The request list is static and may hold entries from earlier tests, which would spoil the
  // counts below.
  TGuiFakeConnection::ClearRequests();
  view.Fake().Publish("gain", TParameterValue(0.1));
  view.WaitForValue("gain", "0.1");
  view.Form->SelectParameters({"gain"});
  std::vector<std::string> steps;
  // Stands in for running the dialog modally; its result tells the form whether to send. If
  // "twelve" were accepted, it would return early and "open" would be missing from the steps.
  view.Form->fRunValueDialog = [&](TEditParameterValueForm& ioForm) {
    steps.push_back(FromQ(ioForm.windowTitle()));
    steps.push_back(FromQ(ioForm.ValueEdit()->text()));
    ioForm.ValueEdit()->setText("twelve");
    if (ioForm.TryAccept()) return false;
    steps.push_back(ioForm.result() == QDialog::Accepted ? "closed" : "open");
    ioForm.ValueEdit()->setText("-6.5");
    return ioForm.TryAccept();
  };
  view.Form->acSetValue()->trigger();
  QCOMPARE(steps, (std::vector<std::string>{"Gain", "0.1", "open"}));
  QCOMPARE(prompter->Texts("error"),
           (std::vector<std::string>{"New value: 'twelve' is not a valid floating point value."}));
  // The request travels through the engine and reaches the fake connection later than the
  // trigger() call returns.
  QVERIFY(WaitForGui([] { return !TGuiFakeConnection::Requests().empty(); }));
  auto requests = TGuiFakeConnection::Requests();
  QCOMPARE(requests.size(), size_t(1));
  QCOMPARE(requests[0].Parameter, std::string("gain"));
  QCOMPARE(requests[0].Value.ValueType, pvtFloat);
  QCOMPARE(requests[0].Value.FloatValue, -6.5);

  // Cancelled: nothing is sent.
  view.Form->fRunValueDialog = [](TEditParameterValueForm&) { return false; };
  view.Form->acSetValue()->trigger();
  // Gives a request sent by mistake time to arrive; without this the count could pass too early.
  view.Engine->GetMessageBus().WaitUntilDispatched(std::chrono::seconds(5));
  QCOMPARE(TGuiFakeConnection::Requests().size(), size_t(1));
}

void TStatusFormTest::valueDialogPages() {
  TPrompterScope prompter;
  {
    // An integer page refuses a fraction and keeps the dialog open; an unset value starts at 0.
    TEditParameterValueForm form(nullptr, TParameterValueDefinition::NewInteger(), TParameterValue());
    // The integer page never shows an empty edit: an unset value becomes "0".
    QCOMPARE(form.ValueEdit()->text(), QStringLiteral("0"));
    form.ValueEdit()->setText("12.5");
    QVERIFY(!form.TryAccept());
    QCOMPARE(prompter->Texts("error").back(), std::string("New value: '12.5' is not a valid integer value."));
    // Surrounding blanks are accepted and dropped, so this yields -42.
    form.ValueEdit()->setText(" -42 ");
    QVERIFY(form.TryAccept());
    QCOMPARE(form.GetValue().ValueType, pvtInteger);
    QCOMPARE(form.GetValue().IntegerValue, int64_t{-42});
  }
  {
    // Without a definition the type of the value alone picks the page, here the one with the
    // true/false box. Entry 0 is true and entry 1 false.
    TEditParameterValueForm form(nullptr, TParameterValue(true));
    QCOMPARE(form.BooleanBox()->currentText(), QStringLiteral("true"));
    form.BooleanBox()->setCurrentIndex(1);
    QVERIFY(form.TryAccept());
    QCOMPARE(form.GetValue().ValueType, pvtBoolean);
    QCOMPARE(form.GetValue().BooleanValue, false);
  }
  {
    TParameterValueDefinition definition = TParameterValueDefinition::NewString();
    // The line break at the end must not add an empty third entry to the choice.
    definition.StringPickList = "mic\r\nline\r\n";
    definition.CaptionMapping = "mic=Microphone";
    TEditParameterValueForm form(nullptr, definition, TParameterValue("line"));
    QVERIFY(!form.PickButton()->isHidden());
    QCOMPARE(form.CaptionLabel()->text(), QString());
    // Answers the selection prompt with its first entry. The list shows "mic - Microphone", but
    // the edit has to receive the bare value "mic".
    prompter->Selections = {size_t(0)};
    form.PickButton()->click();
    QCOMPARE(prompter->LastItems, (std::vector<std::string>{"mic - Microphone", "line"}));
    QCOMPARE(prompter->Entries.back().Text, std::string("Select Value"));
    QCOMPARE(form.ValueEdit()->text(), QStringLiteral("mic"));
    QCOMPARE(form.CaptionLabel()->text(), QStringLiteral("Microphone"));
    QVERIFY(form.TryAccept());
    QCOMPARE(form.GetValue().StringValue, std::string("mic"));
  }
  {
    TEditParameterValueForm form(nullptr, TParameterValue::NewTrigger());
    QVERIFY(form.TriggerButton());
    // A trigger has nothing to enter, so its button accepts the dialog by itself and no
    // TryAccept() is needed.
    form.TriggerButton()->click();
    QCOMPARE(form.result(), int(QDialog::Accepted));
    QCOMPARE(form.GetValue().ValueType, pvtTrigger);
  }
}

void TStatusFormTest::displayModeAndLayoutPersist() {
  TPrompterScope prompter;
  TView view({FakeConnectionJSON("a", "Desk A", true)});
  view.Form->SetDisplayMode(pdmTree);
  view.Form->ParameterList()->header()->resizeSection(TParameterListModel::pcDescription, 210);
  view.Form->ParameterList()->header()->setSortIndicator(TParameterListModel::pcParameter, Qt::AscendingOrder);
  // Destroying the form is what writes its state, so this has to come before the reads below.
  view.Form.reset();
  QCOMPARE(WindowStateIni().ReadString("StatusForm a", "DisplayMode", ""), std::string("Tree"));
  // The first eight characters cover two columns: 120 for the parameter and the 210 set above for
  // the description.
  QCOMPARE(WindowStateIni().ReadString("StatusParameterColumns a", "ColumnWidths", "").substr(0, 8),
           std::string("120,210,"));
  QCOMPARE(WindowStateIni().ReadString("StatusParameterColumns a", "SortDirection", ""), std::string("Ascending"));
  view.Open("a");
  QCOMPARE(view.Form->DisplayMode(), pdmTree);
  // The restored mode has to show in the bar too, where tab 1 is the tree, and in the model, where
  // logic/1 has a parent again.
  QCOMPARE(view.Form->DisplayModeBar()->currentIndex(), 1);
  QCOMPARE(view.Form->ParameterList()->header()->sortIndicatorSection(), int(TParameterListModel::pcParameter));
  QVERIFY(view.Model().IndexOf("logic/1").parent().isValid());
}

void TStatusFormTest::viewClassPerConfigurationClass() {
  // Builds the view class chosen for iClass on a plain fake connection, so only the attributes
  // decide. It returns the verdict instead of checking it, because the QVERIFY macros expand to a
  // bare return, which does not fit a function with a result.
  auto make = [](const TConnectionClassAttributes& iClass) {
    TPrompterScope prompter;
    TView view({FakeConnectionJSON("a", "Desk A", false)});
    std::unique_ptr<TBaseConnectionStatusForm> form(
        TBaseConnectionStatusForm::FindFormClass(iClass)(nullptr, *view.Engine, "a"));
    bool wall = dynamic_cast<TDHDECPStatusForm*>(form.get()) != nullptr;
    // The result of the cast is taken before this, and the form goes while the engine behind it
    // still exists.
    form.reset();
    return wall;
  };
  QVERIFY(make(TDHDECPConnectionConfigData::Attributes()));
  QVERIFY(make(TVirtualCoreConnectionConfigData::Attributes()));
  // The base attributes have no view of their own and end at the general one.
  QVERIFY(!make(TBaseConnectionConfigData::Attributes()));

  TPrompterScope prompter;
  TView view({FakeConnectionJSON("a", "Desk A", true)});
  QVERIFY(!dynamic_cast<TDHDECPStatusForm*>(view.Form.get()));
  QCOMPARE(view.Form->Pages()->count(), 2);
}

// Supplies main() with a QApplication, which the widgets need. The moc file has to be included
// below because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TStatusFormTest)
#include "StatusFormTest.moc"
