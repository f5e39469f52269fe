// The desktop frame: closing, the window state file, the settings dialog, the tray, the GUI
// receiver, the slot guard, number text under a German locale and the single instance.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>

#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "Classes/Engine.h"
#include "Classes/NumberText.h"
#include "GUI/ConnectionsPage.h"
#include "GUI/ConverterPage.h"
#include "GUI/EditParameterValueForm.h"
#include "GUI/GuiReceiver.h"
#include "GUI/LogList.h"
#include "GUI/MainForm.h"
#include "GUI/SelectConnectionTypeForm.h"
#include "GUI/SettingsForm.h"
#include "GUI/WindowState.h"
#include "GuiTestSupport.h"
#include "Process.h"
#include "TestSupport.h"

using namespace quintor;
using namespace quintor::test;

namespace {

// Calling this again with the same root stands for a restart: the new form starts from the files
// the earlier one left there. The default tray answer is "none", so a test that needs a tray
// passes its own function.
std::unique_ptr<TMainForm> NewForm(
    const TRootFolder& iRoot, std::function<bool()> iTray = [] { return false; }) {
  // Comes before the form is built, so that the form works with this root's Quintor.ini and not
  // with the one an earlier test opened.
  OpenWindowState(iRoot.Path());
  TMainFormOptions options;
  options.RootFolder = iRoot.Path();
  options.TrayAvailable = std::move(iTray);
  return std::make_unique<TMainForm>(options);
}

}  // namespace

// Qt Test runs the private slots one after another in a single process, so process-wide state such
// as the locale or the opened window state carries over to the next test unless it is put back or
// opened anew.
class TMainFormTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void closeAsksAndOnlyYesCloses();
  void windowStateRoundTrip();
  void ruleTreeStateSurvivesARestart();
  void placementOnMissingScreenFallsBack();
  void unreadableWindowStateIsKeptAside();
  // Qt Test pairs the two by the _data suffix: this one fills the table, then
  // settingsPortFollowsTLS runs once for each row.
  void settingsPortFollowsTLS_data();
  void settingsPortFollowsTLS();
  void settingsReachTheEngine();
  void minimiseHidesOnlyWithATray();
  void guiReceiverDeliversInOrderAndDropsWhenGone();
  void throwingSlotShowsErrorAndGoesOn();
  void numbersStayLocaleFree();
  void secondStartActivatesTheFirst();
  void standbyRunsOnlyWhatRunsOnBothAndSaysSo();
  void smallDialogsTabInVisualOrder();
};

// With redundancy on and etcd out of reach, the window's gateway stays standby: the connection
// that runs on the active only waits, the one that runs on both runs, the status bar says so.
void TMainFormTest::standbyRunsOnlyWhatRunsOnBothAndSaysSo() {
  TPrompterScope prompter;
  std::string both = FakeConnectionJSON("b", "Web", true);
  // size() - 1 is the position of the closing brace, so the new member lands inside the object,
  // behind the existing ones; hence its leading comma.
  both.insert(both.size() - 1, R"(,"RunOn":"Both")");
  std::string config = ConfigJSON({FakeConnectionJSON("a", "Desk A", true), both});
  // Position 1 is just behind the opening brace. Here the new member comes first, so its comma
  // trails.
  config.insert(1, R"("Settings":{"Redundancy":{"Enabled":true,"Endpoints":["http://127.0.0.1:)" +
                       std::to_string(FreeTcpPort()) + R"("],"NodeName":"desk"}},)");
  TRootFolder root(config);
  auto form = NewForm(root);
  QCOMPARE(form->Engine().GetConnectionState("b").State, csRunning);
  QCOMPARE(form->Engine().GetConnectionState("a").State, csStopped);
  // The connection is stopped although it is still enabled, so it is the standby role that holds
  // it back and not its own switch.
  QVERIFY(form->Engine().GetConnectionState("a").IsEnabled);
  auto* label = form->statusBar()->findChild<QLabel*>();
  QVERIFY(label);
  QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("Standby"), 5000);
  // close() asks even on standby, so the yes has to be ready before the call.
  prompter->Confirmations = {true};
  QVERIFY(form->close());
}

void TMainFormTest::closeAsksAndOnlyYesCloses() {
  TPrompterScope prompter;
  TRootFolder root(ConfigJSON({FakeConnectionJSON("a", "Desk A", true)}));
  auto form = NewForm(root);
  form->show();
  // The answer is set before close(), which asks while it runs. A refused close returns false and
  // leaves the window open.
  prompter->Confirmations = {false};
  QVERIFY(!form->close());
  QVERIFY(form->isVisible());
  QCOMPARE(prompter->Entries.size(), size_t(1));
  // rfind with position 0 matches only at the start of the text, so this pins the opening words
  // and leaves the rest of the question free.
  QVERIFY2(prompter->Entries[0].Text.rfind("Really close application?\n\nEvery connection stops", 0) == 0,
           prompter->Entries[0].Text.c_str());
  // No is the preset answer, so a Return pressed without reading does not stop the connections.
  QVERIFY(!prompter->Entries[0].DefaultYes);
  // Still running: the engine answers.
  QCOMPARE(form->Engine().GetConnectionState("a").State, csRunning);

  prompter->Confirmations = {true};
  QVERIFY(form->close());
  QVERIFY(!form->isVisible());
  // The prompter keeps its entries across both calls: one question for the refused close and one
  // for the accepted close.
  QCOMPARE(prompter->Texts("confirm").size(), size_t(2));
}

void TMainFormTest::windowStateRoundTrip() {
  TPrompterScope prompter;
  TRootFolder root(ConfigJSON({FakeConnectionJSON("a", "Desk A", false)}));
  QRect screen = QGuiApplication::primaryScreen()->geometry();
  // A width of the user's: above the least the list takes (its mode tabs whole), not the default.
  int listWidth = 0;
  {
    auto form = NewForm(root);
    form->show();
    form->setGeometry(screen.left() + 40, screen.top() + 30, 900, 600);
    // Lets the new geometry reach the layout first; the splitter sizes read next must be those of
    // the 900 wide window.
    QCoreApplication::processEvents();
    QSplitter* splitter = form->ConnectionsPage()->Splitter();
    QList<int> sizes = splitter->sizes();
    listWidth = splitter->widget(0)->minimumWidth() + 17;
    // If the chosen width happened to equal the default, the check after the restart would pass
    // even with nothing restored.
    QVERIFY(listWidth != sizes[0]);
    // The two sizes add up to the old total, because QSplitter spreads any difference over its
    // widgets and would shift the list width. With 300 and 590 and a list width of 237, the right
    // side gets 653.
    splitter->setSizes({listWidth, sizes[0] + sizes[1] - listWidth});
    QHeaderView* log = form->LogView()->header();
    log->resizeSection(0, 130);
    log->resizeSection(1, 90);
    log->setSectionHidden(2, true);
    // moveSection takes visual positions. Nothing has been moved yet, so position 3 is still
    // column 3, and the order becomes 3,0,1,2 as the file must show.
    log->moveSection(3, 0);
    form->Shutdown();
  }
  std::string ini = ReadFileBytes(root.File("Quintor.ini"));
  // The widths stand in column order, not in the order shown: 130 and 90 for columns 0 and 1, then
  // 0 for the hidden column 2. The text ends at the comma, so the width of column 3 is left open.
  for (const char* expected : {"[MainForm]\n", "Width=900\n", "Height=600\n", "Maximized=0\n", "[MainFormLog]\n",
                               "ColumnWidths=130,90,0,", "ColumnOrder=3,0,1,2\n", "[ConverterRules]\n"})
    QVERIFY2(ini.find(expected) != std::string::npos, (std::string(expected) + " missing in\n" + ini).c_str());
  // The newline closes the number, so that 237 is not found in 2370.
  QVERIFY2(ini.find("ConnectionsWidth=" + std::to_string(listWidth) + "\n") != std::string::npos, ini.c_str());
  // The comparison is exact: a read bit for the group or for others fails it too.
  QCOMPARE(std::filesystem::status(root.File("Quintor.ini")).permissions() & std::filesystem::perms::all,
           std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto form = NewForm(root);
  form->show();
  QCOMPARE(form->geometry().size(), QSize(900, 600));
  QCOMPARE(form->ConnectionsPage()->Splitter()->sizes().first(), listWidth);
  QHeaderView* log = form->LogView()->header();
  QCOMPARE(log->sectionSize(0), 130);
  QCOMPARE(log->sectionSize(1), 90);
  QVERIFY(log->isSectionHidden(2));
  // Asks which column stands at the far left, the counterpart of the moveSection above.
  QCOMPARE(log->logicalIndex(0), 3);
}

void TMainFormTest::ruleTreeStateSurvivesARestart() {
  TPrompterScope prompter;
  std::string config = ConfigJSON({FakeConnectionJSON("a", "Desk A", false)});
  config.insert(
      config.size() - 1,
      R"js(,"ConverterRules":{"Name":"","Folders":[)js"
      R"js({"Name":"F1","Folders":[{"Name":"Sub","Rules":[{"Source":"a/logic/5"}]}],"Rules":[{"Source":"a/logic/3"}]},)js"
      R"js({"Name":"F2","Rules":[{"Source":"a/logic/4"}]}],"Rules":[{"Source":"a/logic/1"}]})js");
  TRootFolder root(config);
  // Walks down the tree by row numbers, folders standing before rules on each level. {0, 0, 0} is
  // F1, then Sub, then the rule a/logic/5; {1} is F2. Indexes belong to one form's model, so they
  // are looked up afresh for each form.
  auto index = [](TMainForm& iForm, const std::vector<int>& iRows) {
    QAbstractItemModel* model = iForm.ConverterPage()->Tree()->model();
    QModelIndex at;
    for (int row : iRows) at = model->index(row, 0, at);
    return at;
  };
  {
    auto form = NewForm(root);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    form->Pages()->setCurrentIndex(1);
    QTreeView& tree = *form->ConverterPage()->Tree();
    // The first start opens the folders at the top, not those inside them.
    QVERIFY(tree.isExpanded(index(*form, {0})));
    QVERIFY(tree.isExpanded(index(*form, {1})));
    QVERIFY(!tree.isExpanded(index(*form, {0, 0})));
    // With the keys: F2 folded, Sub opened, the rule in Sub current.
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    ClickIndex(tree, index(*form, {1}));
    // Left folds an open folder in a QTreeView, and Right opens a folded one.
    QTest::keyClick(&tree, Qt::Key_Left);
    ClickIndex(tree, index(*form, {0, 0}));
    QTest::keyClick(&tree, Qt::Key_Right);
    // The rule has a row to click only once Sub is open, so this follows the Right key. The click
    // also makes it the current row, which the restart must bring back.
    ClickIndex(tree, index(*form, {0, 0, 0}));
    QVERIFY(!tree.isExpanded(index(*form, {1})));
    form->Shutdown();
  }
  auto form = NewForm(root);
  form->show();
  QTreeView& tree = *form->ConverterPage()->Tree();
  QVERIFY(tree.isExpanded(index(*form, {0})));
  QVERIFY(tree.isExpanded(index(*form, {0, 0})));
  QVERIFY(!tree.isExpanded(index(*form, {1})));
  QCOMPARE(tree.currentIndex(), index(*form, {0, 0, 0}));
  QCOMPARE(tree.currentIndex().data().toString(), QStringLiteral("a/logic/5"));
  // Qt keeps the current row and the selection apart, so a restored current row alone would not
  // prove that the rule is selected as well.
  QVERIFY(tree.selectionModel()->isRowSelected(0, index(*form, {0, 0})));
}

void TMainFormTest::placementOnMissingScreenFallsBack() {
  TPrompterScope prompter;
  TRootFolder root(ConfigJSON({}));
  // A monitor far to the left that is gone now; the flag still counts.
  WriteFileBytes(root.File("Quintor.ini"), "[MainForm]\nLeft=-30000\nTop=-30000\nWidth=800\nHeight=500\nMaximized=1\n");
  auto form = NewForm(root);
  form->show();
  // The fallback position itself is left open; the window only has to be well away from the stored
  // one, with its left edge beyond -29000.
  QVERIFY(form->geometry().left() > -30000 + 1000);
  QVERIFY(form->windowState() & Qt::WindowMaximized);

  // The same rectangle on the screen that exists is taken.
  QRect screen = QGuiApplication::primaryScreen()->geometry();
  // The file is written before NewForm, which opens the window state again; the first form is
  // still alive but has no part in this.
  WriteFileBytes(root.File("Quintor.ini"), "[MainForm]\nLeft=" + std::to_string(screen.left() + 20) +
                                               "\nTop=" + std::to_string(screen.top() + 25) +
                                               "\nWidth=800\nHeight=500\nMaximized=0\n");
  auto second = NewForm(root);
  second->show();
  QCOMPARE(second->geometry(), QRect(screen.left() + 20, screen.top() + 25, 800, 500));
  QVERIFY(!(second->windowState() & Qt::WindowMaximized));
}

void TMainFormTest::unreadableWindowStateIsKeptAside() {
  TRootFolder root(ConfigJSON({}));
  std::string broken = "[MainForm]\nLeft=1";
  // Appended as a single character, because a string literal converted to std::string ends at its
  // first NUL.
  broken += '\0';
  broken += "\xff\n";
  WriteFileBytes(root.File("Quintor.ini"), broken);
  std::string aside = OpenWindowState(root.Path());
  QVERIFY(!aside.empty());
  QVERIFY(!std::filesystem::exists(root.File("Quintor.ini")));
  // The bytes are kept unchanged, the NUL and the invalid 0xff included, so nothing of the user's
  // file is lost.
  QCOMPARE(ReadFileBytes(aside), broken);
  QVERIFY(!WindowStateIni().SectionExists("MainForm"));
}

void TMainFormTest::settingsPortFollowsTLS_data() {
  // "port" is the text before the box is switched, "tls" the box's new state, "shown" the text
  // afterwards and "stored" the number GetSettings returns. Text that is no number stays visible
  // as typed, while the stored port falls back to 1883.
  QTest::addColumn<QString>("port");
  QTest::addColumn<bool>("tls");
  QTest::addColumn<QString>("shown");
  QTest::addColumn<int>("stored");
  QTest::newRow("1883 on") << "1883" << true << "8883" << 8883;
  QTest::newRow("8883 off") << "8883" << false << "1883" << 1883;
  QTest::newRow("own port kept") << "1884" << true << "1884" << 1884;
  QTest::newRow("not a number") << "abc" << false << "abc" << 1883;
  QTest::newRow("empty") << "" << false << "" << 1883;
}

void TMainFormTest::settingsPortFollowsTLS() {
  QFETCH(QString, port);
  QFETCH(bool, tls);
  QFETCH(QString, shown);
  QFETCH(int, stored);
  TQuintorSettings settings;
  // The dialog starts with the opposite state, since a check box signals only a real change;
  // setChecked(tls) on an equal state would never move the port.
  settings.MQTTSettings.UseTLS = !tls;
  TEditSettingsForm form(nullptr, settings);
  // The text goes in before the box is switched, because the switch decides by the port it finds:
  // 1883 becomes 8883, while 1884 stays.
  form.PortEdit()->setText(port);
  form.UseTLSBox()->setChecked(tls);
  QCOMPARE(form.PortEdit()->text(), shown);
  QCOMPARE(form.GetSettings().MQTTSettings.Port, stored);
  QCOMPARE(form.GetSettings().MQTTSettings.UseTLS, tls);
}

void TMainFormTest::settingsReachTheEngine() {
  TPrompterScope prompter;
  TRootFolder root(ConfigJSON({}));
  auto form = NewForm(root);
  TEditSettingsForm dialog(form.get(), form->Engine().GetSettings());
  QCOMPARE(dialog.PasswordEdit()->echoMode(), QLineEdit::Password);
  dialog.HostEdit()->setText("broker.studio");
  // The port field is left alone here; ticking the box is what moves it to the 8883 expected
  // below.
  dialog.UseTLSBox()->setChecked(true);
  dialog.UserEdit()->setText("desk");
  dialog.PasswordEdit()->setText("s3cret");
  dialog.PrefixEdit()->setText("house/a");
  form->ApplySettings(dialog);
  const TMQTTSettings& mqtt = form->Engine().GetSettings().MQTTSettings;
  QCOMPARE(mqtt.Host, std::string("broker.studio"));
  QCOMPARE(mqtt.Port, 8883);
  QVERIFY(mqtt.UseTLS);
  QCOMPARE(mqtt.Prefix, std::string("house/a"));
  // The file is read straight after ApplySettings, so the settings must be on disk by the time it
  // returns, not only in the engine.
  std::string config = ReadFileBytes(root.File("config.json"));
  QVERIFY(config.find("\"broker.studio\"") != std::string::npos);
  QVERIFY(config.find("8883") != std::string::npos);
}

void TMainFormTest::minimiseHidesOnlyWithATray() {
  TPrompterScope prompter;
  TRootFolder root(ConfigJSON({}));
  // Offscreen there is no tray, as on a stock GNOME desktop.
  QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
  {
    auto form = NewForm(root, [] { return QSystemTrayIcon::isSystemTrayAvailable(); });
    form->show();
    form->showMinimized();
    // The expected outcome is that nothing happens, so there is no condition to wait for; the
    // pause gives a wrong hide the time to show itself.
    QTest::qWait(50);
    QVERIFY(form->isVisible());
    QVERIFY(!form->TrayIcon()->isVisible());
  }
  auto form = NewForm(root, [] { return true; });
  form->show();
  form->showMinimized();
  // The hiding may come only through the event loop, so it is waited for and not checked at once.
  QVERIFY(WaitForGui([&] { return !form->isVisible(); }));
  QVERIFY(form->TrayIcon()->isVisible());
  form->Activate();
  QVERIFY(form->isVisible());
  QVERIFY(!form->isMinimized());
}

void TMainFormTest::guiReceiverDeliversInOrderAndDropsWhenGone() {
  // The bus and the list stand outside the block, so both outlive the receiver that refers to
  // them.
  TSimpleMQBus bus;
  std::vector<std::string> seen;
  {
    TGuiReceiver receiver(bus);
    receiver.SubscribeData<TLogMessage>(
        [&seen](TSimpleMQReceiver&, const TLogMessage& iMessage) { seen.push_back(iMessage.Text); });
    for (const char* text : {"one", "two", "three"}) bus.PublishData(NullGUID, TLogMessage(llInfo, "", text));
    // This waits without turning the event loop: the bus has handed over all three messages, yet
    // their calls are still queued for the GUI thread.
    QVERIFY(bus.WaitUntilDispatched(std::chrono::seconds(5)));
    // Nothing runs on the GUI thread until the event loop turns.
    QVERIFY(seen.empty());
    QVERIFY(WaitForGui([&] { return seen.size() == 3; }));
    QCOMPARE(seen, (std::vector<std::string>{"one", "two", "three"}));

    // Dispatched but not yet delivered when the block ends, so the receiver is destroyed with this
    // call pending. The count below must stay at 3.
    bus.PublishData(NullGUID, TLogMessage(llInfo, "", "late"));
    QVERIFY(bus.WaitUntilDispatched(std::chrono::seconds(5)));
  }
  // The receiver went with a call still queued for it.
  QTest::qWait(50);
  QCoreApplication::processEvents();
  QCOMPARE(seen.size(), size_t(3));
}

void TMainFormTest::throwingSlotShowsErrorAndGoesOn() {
  TPrompterScope prompter;
  QAction action;
  int runs = 0;
  // Qt does not support exceptions leaving a slot, so the wrapper has to catch them and show their
  // text. Only the first run throws; the second shows that the connection still works.
  QObject::connect(&action, &QAction::triggered, Guarded([&runs] {
    if (++runs == 1) throw EConnectionError("Device refused: port 2008");
  }));
  action.trigger();
  action.trigger();
  QCOMPARE(runs, 2);
  QCOMPARE(prompter->Texts("error"), std::vector<std::string>{"Device refused: port 2008"});
}

void TMainFormTest::numbersStayLocaleFree() {
  // What QApplication does on a German desktop.
  QVERIFY2(std::setlocale(LC_ALL, "de_DE.UTF-8"), "the de_DE.UTF-8 locale is missing: run scripts/setup");
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", 2.5);
  // Proves that the comma is really in force; otherwise the same check after KeepNumbersLocaleFree
  // would pass without it having done anything.
  QCOMPARE(std::string(text), std::string("2,5"));
  KeepNumbersLocaleFree();
  std::snprintf(text, sizeof text, "%.1f", 2.5);
  QCOMPARE(std::string(text), std::string("2.5"));
  // With a decimal comma strtod would stop at the point and return 1.
  QCOMPARE(std::strtod("1.5", nullptr), 1.5);
  QCOMPARE(TParameterValue(1.5).ToString(), std::string("1.5"));

  // What the user types follows the desktop's locale; "1.5" is not read as fifteen.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  // A failed parse gives an empty optional; value_or turns it into 0, which then fails the
  // comparison.
  QCOMPARE(ParseLocaleNumber("12,5").value_or(0), 12.5);
  QCOMPARE(ParseLocaleNumber("-6,5").value_or(0), -6.5);
  QCOMPARE(ParseLocaleNumber("1.5").value_or(0), 1.5);
  QVERIFY(!ParseLocaleNumber("abc"));
  QCOMPARE(FormatLocaleNumber(0.1), QString("0,1"));
  // Qt's default locale and the C library's are separate settings, so each is put back for the
  // tests that follow.
  QLocale::setDefault(QLocale::c());
  std::setlocale(LC_ALL, "C");
}

void TMainFormTest::secondStartActivatesTheFirst() {
  TTempDir runtime;
  TRootFolder root(ConfigJSON({}));
  // Both processes get the same runtime folder and so meet at the same socket; as it is a
  // temporary one, a desktop instance the user has open stays out of the test.
  std::vector<std::string> environment = {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime.Path().string()};
  std::string socket = runtime.File("quintor-desktop-" + std::to_string(::getuid()) + ".sock");
  // A socket file left by a crashed instance: bound once, nobody listens.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    // bind creates the socket file and close does not remove it, so the first start finds the path
    // taken and has to get past it.
    QVERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    ::close(fd);
  }
  TProcess first(BinaryPath("quintor"), {"-rootfolder", root.Path()}, environment, root.File("first.txt"));
  QVERIFY(
      WaitFor([&] { return ReadFileBytes(root.File("first.txt")).find("Application starting") != std::string::npos; }));
  // The second start names another root folder and still gives way: there is one instance per user
  // and runtime folder, not one per root.
  TProcess second(BinaryPath("quintor"), {"-rootfolder", root.File("other")}, environment, root.File("second.txt"));
  // Giving way to the open window counts as success, hence exit code 0.
  QCOMPARE(second.Wait(std::chrono::seconds(20)), 0);
  QVERIFY(ReadFileBytes(root.File("second.txt")).find("already open") != std::string::npos);
  // The request travels between two processes, so the first one may log it only after the second
  // has ended.
  QVERIFY(WaitFor([&] {
    return ReadFileBytes(root.File("first.txt")).find("Another start asked for the window") != std::string::npos;
  }));
  QVERIFY(first.Running());
  // SIGTERM closes the window without asking and writes the window state.
  first.Signal(SIGTERM);
  // SIGTERM's default action would end the process at once; exit code 0 and the file below show an
  // orderly shutdown instead.
  QCOMPARE(first.Wait(std::chrono::seconds(20)), 0);
  QVERIFY(std::filesystem::exists(root.File("Quintor.ini")));
}

// The settings, the type selection and the value editor with the Tab key alone: controls top
// to bottom, then the page tabs, then the buttons, each met once.
void TMainFormTest::smallDialogsTabInVisualOrder() {
  TPrompterScope prompter;
  // The list holds makers and not finished dialogs, so each dialog is built only when its maker is
  // called.
  std::vector<TNamedDialogMaker> dialogs = {
      {"settings", [] { return std::make_unique<TEditSettingsForm>(nullptr, TQuintorSettings{}); }},
      {"types", [] { return std::make_unique<TSelectConnectionTypeForm>(); }},
      {"value", [] { return std::make_unique<TEditParameterValueForm>(nullptr, TParameterValue(-6.5)); }},
  };
  // The result is a description of what is wrong, shown as the failure message; empty means the
  // order is right.
  const QString fault = TabOrderFaults(dialogs);
  QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

// The class with Q_OBJECT is defined in this .cpp, so its moc output is included here, after the
// full definition.
QTEST_MAIN(TMainFormTest)
#include "MainFormTest.moc"
