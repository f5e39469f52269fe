// The connection list: which actions the selection allows, the node texts in every display
// mode, adding, removing, starting and stopping with their questions, and renaming, which
// must never lose the connection.

#include <QAction>
#include <QLabel>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTest>
#include <QTreeView>

#include "Classes/Engine.h"
#include "Classes/Exceptions.h"
#include "Classes/IniFile.h"
#include "GUI/ConnectionDialogs.h"
#include "GUI/ConnectionsPage.h"
#include "GUI/MainForm.h"
#include "GUI/StatusForm.h"
#include "GUI/WindowState.h"
#include "GuiTestSupport.h"

using namespace quintor;
using namespace quintor::test;

namespace {

// A connection whose type does not exist: starting it ends in the error state.
std::string BrokenConnectionJSON(const std::string& iID, const std::string& iDescription) {
  std::string json = FakeConnectionJSON(iID, iDescription, true);
  // Both names are seven characters long, so the text keeps its length. The replacement hits the
  // first occurrence; if FakeConnectionJSON ever stopped writing that type name, find would return
  // npos and replace would throw std::out_of_range.
  json.replace(json.find("GuiFake"), 7, "Missing");
  return json;
}

// Dialogs that answer from a script: the type chosen and the configuration given back.
class TScriptedDialogs final : public IConnectionDialogs {
 public:
  // Left empty, it plays a user who cancels the type selection.
  std::optional<std::string> Type;
  // An unset function plays a user who cancels the configuration dialog; a set one receives the
  // configuration and returns the edited one.
  std::function<std::optional<IPersistentObject>(const IPersistentObject&)> Edit;
  // Log of the calls in order: the caption for a type selection, "new" or "edit" for a
  // configuration, so a test can tell how far a cancelled action got.
  std::vector<std::string> Captions;

  std::optional<std::string> SelectConnectionType(QWidget*, const std::string& iCaption) override {
    Captions.push_back(iCaption);
    return Type;
  }
  std::optional<IPersistentObject> EditConnectionConfig(QWidget*, TEngine&, const IPersistentObject& iConfig,
                                                        bool iIsNew) override {
    Captions.push_back(iIsNew ? "new" : "edit");
    if (!Edit) return std::nullopt;
    // The script gets a deep copy, so its SetString calls cannot reach the caller's object. A
    // change counts through the returned value alone, as with a real dialog that can still be
    // cancelled.
    return Edit(DeepCopyPersistentObject(iConfig));
  }
};

// Fixture with an engine on its own root folder and a connections page on top. Root is declared
// first, so it is constructed before the engine reads from it and destroyed after everything else.
// Dialogs is a plain pointer into the object handed to SetConnectionDialogs, valid as long as that
// object stays installed.
struct TPage {
  TRootFolder Root;
  std::unique_ptr<TEngine> Engine;
  std::unique_ptr<TConnectionsPage> Page;
  TScriptedDialogs* Dialogs = nullptr;
  std::unique_ptr<IConnectionDialogs> PreviousDialogs;

  explicit TPage(const std::vector<std::string>& iConnections) : Root(ConfigJSON(iConnections)) {
    // The window state is shared through WindowStateIni(), so it is opened on this fixture's
    // folder before a page or status form exists.
    OpenWindowState(Root.Path());
    auto dialogs = std::make_unique<TScriptedDialogs>();
    Dialogs = dialogs.get();
    PreviousDialogs = SetConnectionDialogs(std::move(dialogs));
    Engine = std::make_unique<TEngine>(Root.Path());
    Engine->Initialize();
    Page = std::make_unique<TConnectionsPage>(*Engine);
    // The nodes are created before the enabled connections start, so the repaint after the start
    // is what brings their texts up to date for the tests.
    Page->Fill();
    Engine->StartEnabledConnections();
    Page->RepaintConnections();
  }
  ~TPage() {
    // The page holds a reference to the engine, so it is cleared and destroyed while the engine
    // still exists. The dialogs installed before the test are put back last.
    Page->Clear();
    Page.reset();
    Engine->Finalize();
    Engine.reset();
    SetConnectionDialogs(std::move(PreviousDialogs));
  }

  // The texts of the list, one line per node, children indented, in the order shown.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    // A std::function, because the lambda has to call itself. The invisible root gives no line of
    // its own, so its direct children start without indent and each level below adds two spaces.
    std::function<void(QStandardItem*, const std::string&)> walk = [&](QStandardItem* iParent,
                                                                       const std::string& iIndent) {
      for (int row = 0; row < iParent->rowCount(); ++row) {
        texts.push_back(iIndent + FromQ(iParent->child(row)->text()));
        walk(iParent->child(row), iIndent + "  ");
      }
    };
    walk(Page->Model()->invisibleRootItem(), "");
    return texts;
  }
  // Reads the file again on each call, so a test sees what has been saved up to that moment, not
  // what the engine holds in memory.
  std::string ConfigFile() const { return ReadFileBytes(Root.File("config.json")); }
};

struct TActions {
  bool Edit, Remove, Start, Stop, Restart;
};

}  // namespace

// Qt Test runs the private slots in the order declared, and a slot ending in _data supplies the
// rows for the one it is named after. Each test creates its own root folder, so no connection or
// setting carries over to the next. The prompter scope is declared before the page, which keeps it
// in place until the page has been torn down.
class TConnectionsPageTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void actionsFollowTheSelection_data();
  void actionsFollowTheSelection();
  void nodeTextsInEveryMode();
  void disabledConnectionsAreGrey();
  void selectionShowsItsStatusPage();
  void addConnection();
  void removeAsksAndDropsEmptyGroups();
  void stopAndRestartAsk();
  void rename_data();
  void rename();
  void renameFailureKeepsTheOldConnection_data();
  void renameFailureKeepsTheOldConnection();
  void editWithTheSameIDReloads();
  void windowStateFollowsTheConnection();
  void clearFreesStatusViewsBeforeTheEngine();
  void mainWindowShutsDownUnderTraffic();
};

void TConnectionsPageTest::actionsFollowTheSelection_data() {
  // The rows expect these rules: Edit needs exactly one connection, Remove accepts no running one,
  // Start needs stopped ones throughout, and Stop accepts running ones and ones in error. Restart
  // has no column because it follows Stop.
  QTest::addColumn<QString>("selection");
  QTest::addColumn<bool>("edit");
  QTest::addColumn<bool>("remove");
  QTest::addColumn<bool>("start");
  QTest::addColumn<bool>("stop");
  // a runs, b is stopped, c is in error, d is stopped too.
  QTest::newRow("none") << "" << false << false << false << false;
  QTest::newRow("group node") << "group" << false << false << false << false;
  QTest::newRow("one running") << "a" << true << false << false << true;
  QTest::newRow("one stopped") << "b" << true << true << true << false;
  QTest::newRow("one in error") << "c" << true << true << false << true;
  QTest::newRow("two stopped") << "b,d" << false << true << true << false;
  // A mixed selection satisfies neither Start nor Stop, and the running one also blocks Remove.
  QTest::newRow("stopped + running") << "a,b" << false << false << false << false;
  QTest::newRow("running + error") << "a,c" << false << false << false << true;
}

void TConnectionsPageTest::actionsFollowTheSelection() {
  QFETCH(QString, selection);
  QFETCH(bool, edit);
  QFETCH(bool, remove);
  QFETCH(bool, start);
  QFETCH(bool, stop);
  TPrompterScope prompter;
  TPage page({FakeConnectionJSON("a", "Desk A", true), FakeConnectionJSON("b", "Desk B", false),
              BrokenConnectionJSON("c", "Desk C"), FakeConnectionJSON("d", "Desk D", false)});
  // Precondition of the rows that use c: if it had not ended in error, they would check a
  // different state from the one they name.
  QCOMPARE(page.Engine->GetConnectionState("c").State, csError);
  if (selection == "group") {
    // Group nodes exist in the grouped modes but not in the flat list, so the mode changes first.
    // The empty key stands for connections without a group, which these four are.
    page.Page->SetDisplayMode(cdmGroups);
    page.Page->SelectGroup("");
  } else {
    std::vector<std::string> ids;
    // Skipping empty parts turns the "none" row into an empty list; otherwise the empty string
    // would split into one empty ID.
    for (const QString& id : selection.split(',', Qt::SkipEmptyParts)) ids.push_back(FromQ(id));
    page.Page->SelectConnections(ids);
  }
  QCOMPARE(page.Page->acConnectionAdd()->isEnabled(), true);
  QCOMPARE(page.Page->acConnectionEdit()->isEnabled(), edit);
  QCOMPARE(page.Page->acConnectionRemove()->isEnabled(), remove);
  QCOMPARE(page.Page->acConnectionStart()->isEnabled(), start);
  QCOMPARE(page.Page->acConnectionStop()->isEnabled(), stop);
  QCOMPARE(page.Page->acConnectionRestart()->isEnabled(), stop);

  // The pop-up menu leaves out the disabled ones of Start, Stop and Restart only.
  std::vector<QAction*> popup = page.Page->PopupActions();
  auto shows = [&](QAction* iAction) { return std::find(popup.begin(), popup.end(), iAction) != popup.end(); };
  QVERIFY(shows(page.Page->acConnectionAdd()) && shows(page.Page->acConnectionEdit()) &&
          shows(page.Page->acConnectionRemove()));
  QCOMPARE(shows(page.Page->acConnectionStart()), start);
  QCOMPARE(shows(page.Page->acConnectionStop()), stop);
  QCOMPARE(shows(page.Page->acConnectionRestart()), stop);
}

void TConnectionsPageTest::nodeTextsInEveryMode() {
  TPrompterScope prompter;
  // The fourth argument is the location and the fifth the group. The values are spread so that
  // each grouping splits the four connections differently.
  TPage page({FakeConnectionJSON("a", "Desk A", true, "Studio 1", ""),
              FakeConnectionJSON("b", "Desk 10", false, "", ""), BrokenConnectionJSON("c", "Desk 2"),
              FakeConnectionJSON("e", "Desk 9", true, "Studio 1", "Talk")});
  // Connection e stays started and loses just its link, which gives "not connected" instead of
  // "disabled" or "error". The change is made on the fake itself, so the page has to be repainted.
  FindFakeConnection(*page.Engine, "e")->SetConnected(false);
  page.Page->RepaintConnections();

  using TTexts = std::vector<std::string>;
  // Natural order: 2 before 9 before 10.
  QCOMPARE(page.Texts(),
           (TTexts{"Desk 2 (c) - error", "Desk 9 (e) - not connected", "Desk 10 (b) - disabled", "Desk A (a)"}));
  page.Page->SetDisplayMode(cdmTypes);
  // A type by its description; one this program does not know by its ID.
  QCOMPARE(page.Texts(), (TTexts{"Desktop test device", "  Desk 9 (e) - not connected", "  Desk 10 (b) - disabled",
                                 "  Desk A (a)", "Missing", "  Desk 2 (c) - error"}));
  page.Page->SetDisplayMode(cdmLocations);
  QCOMPARE(page.Texts(), (TTexts{"(not set)", "  Desk 2 (c) - error", "  Desk 10 (b) - disabled", "Studio 1",
                                 "  Desk 9 (e) - not connected", "  Desk A (a)"}));
  // Connection a has a location but no group, so it moves from "Studio 1" in the mode before to
  // "(not set)" here, while e has both and gets "Talk" to itself.
  page.Page->SetDisplayMode(cdmGroups);
  QCOMPARE(page.Texts(), (TTexts{"(not set)", "  Desk 2 (c) - error", "  Desk 10 (b) - disabled", "  Desk A (a)",
                                 "Talk", "  Desk 9 (e) - not connected"}));
  page.Page->SetDisplayMode(cdmList);
  // Four lines for four connections: no group headings are left over from the earlier modes.
  QCOMPARE(page.Texts().size(), size_t(4));
  QVERIFY(!page.Page->GroupNode("Talk"));

  // A sub-state change shows after the repaint the main window asks for.
  FindFakeConnection(*page.Engine, "e")->SetConnected(true);
  page.Page->RepaintConnections();
  // Index 1 is e, second in the natural order after "Desk 2". A started and connected node carries
  // no suffix.
  QCOMPARE(page.Texts()[1], std::string("Desk 9 (e)"));
}

void TConnectionsPageTest::disabledConnectionsAreGrey() {
  TPrompterScope prompter;
  TPage page({FakeConnectionJSON("a", "Desk A", true), FakeConnectionJSON("b", "Desk B", false)});
  // An invalid foreground means that the node sets no colour and the view draws it in its default
  // one; a disabled node has to set its own.
  QVERIFY(!page.Page->ConnectionNode("a")->data(Qt::ForegroundRole).isValid());
  QVERIFY(page.Page->ConnectionNode("b")->data(Qt::ForegroundRole).isValid());
  page.Page->SelectConnections({"b"});
  // No repaint is requested here, so starting from the page has to refresh the colour and the text
  // by itself.
  page.Page->StartConnections();
  QVERIFY(!page.Page->ConnectionNode("b")->data(Qt::ForegroundRole).isValid());
  QCOMPARE(page.Page->ConnectionNode("b")->text(), QStringLiteral("Desk B (b)"));
}

void TConnectionsPageTest::selectionShowsItsStatusPage() {
  TPrompterScope prompter;
  TPage page({FakeConnectionJSON("a", "Desk A", true), FakeConnectionJSON("b", "Desk B", false)});
  QStackedWidget* pages = page.Page->StatusPages();
  auto label = [&] {
    // The cast gives null when a status form is shown, and the lambda then returns an empty text,
    // so comparing with the hint also proves that no form is on top.
    auto* shown = qobject_cast<QLabel*>(pages->currentWidget());
    return shown ? shown->text() : QString();
  };
  QCOMPARE(label(), QStringLiteral("Please select a connection from the list on the left."));
  page.Page->SelectConnections({"b"});
  QCOMPARE(pages->currentWidget(), static_cast<QWidget*>(page.Page->StatusForm("b")));
  QCOMPARE(page.Page->StatusForm("b")->ConnectionID(), std::string("b"));
  // Two connections have no common status page, so the stack has to go back to the hint.
  page.Page->SelectConnections({"a", "b"});
  QCOMPARE(label(), QStringLiteral("Please select a connection from the list on the left."));
}

void TConnectionsPageTest::addConnection() {
  TPrompterScope prompter;
  TPage page({FakeConnectionJSON("a", "Desk A", true)});
  auto& dialogs = *page.Dialogs;

  // Cancelling the type, then the configuration, changes nothing.
  page.Page->AddConnection();
  // Now a type is chosen but Edit is still unset, so this second attempt gets as far as the
  // configuration and is cancelled there.
  dialogs.Type = "GuiFake";
  page.Page->AddConnection();
  QCOMPARE(page.Engine->GetConnections().size(), size_t(1));
  // The first attempt logged one caption and the second two. A configuration dialog opened after a
  // cancelled type would add an extra "new".
  QCOMPARE(dialogs.Captions, (std::vector<std::string>{"Add Connection", "Add Connection", "new"}));

  dialogs.Edit = [](IPersistentObject iConfig) -> std::optional<IPersistentObject> {
    iConfig->SetString("ID", "n");
    iConfig->SetString("Description", "New Desk");
    return iConfig;
  };
  page.Page->AddConnection();
  QVERIFY(page.Page->ConnectionNode("n"));
  // A newly added connection is not started, hence the suffix and csStopped below. Its node also
  // becomes the current one in the list.
  QCOMPARE(page.Page->ConnectionNode("n")->text(), QStringLiteral("New Desk (n) - disabled"));
  QCOMPARE(page.Engine->GetConnectionState("n").State, csStopped);
  QCOMPARE(page.Page->List()->currentIndex(), page.Page->ConnectionNode("n")->index());
  QVERIFY(page.Page->StatusForm("n"));
  QVERIFY(page.ConfigFile().find("\"n\"") != std::string::npos);

  // An ID in use: an error, and nothing added or replaced.
  dialogs.Edit = [](IPersistentObject iConfig) -> std::optional<IPersistentObject> {
    iConfig->SetString("ID", "a");
    iConfig->SetString("Description", "Impostor");
    return iConfig;
  };
  page.Page->AddConnection();
  QCOMPARE(prompter->Texts("error"), (std::vector<std::string>{"A connection with ID a already exists."}));
  // The count alone would miss a replacement, so the old description is checked as well:
  // "Impostor" must not have reached connection a. The two connections are a and n.
  QCOMPARE(page.Engine->GetConnectionInfo("a").Description, std::string("Desk A"));
  QCOMPARE(page.Engine->GetConnections().size(), size_t(2));
}

void TConnectionsPageTest::removeAsksAndDropsEmptyGroups() {
  TPrompterScope prompter;
  // Connection a is alone in "Talk" and b has no group, so removing a has to drop one heading and
  // keep the other.
  TPage page({FakeConnectionJSON("a", "Desk A", false, "", "Talk"), FakeConnectionJSON("b", "Desk B", false)});
  page.Page->SetDisplayMode(cdmGroups);
  page.Page->SelectConnections({"a"});
  prompter->Confirmations = {false};
  page.Page->acConnectionRemove()->trigger();
  QCOMPARE(prompter->Entries.back().Text, std::string("Remove the selected connections?\n\nDesk A (a)"));
  // Removing loses the configuration, so the question defaults to No, unlike those for stopping
  // and restarting.
  QVERIFY(!prompter->Entries.back().DefaultYes);
  QVERIFY(page.Page->ConnectionNode("a"));

  // A QPointer becomes null when its object is destroyed, so the check after the removal proves
  // that the form was deleted and not merely taken off the page.
  QPointer<TBaseConnectionStatusForm> form = page.Page->StatusForm("a");
  prompter->Confirmations = {true};
  page.Page->acConnectionRemove()->trigger();
  QVERIFY(!page.Page->ConnectionNode("a"));
  QVERIFY(form.isNull());
  QVERIFY(!page.Page->GroupNode("Talk"));
  QVERIFY(page.Page->GroupNode(""));
  TConnectionInfo info;
  QVERIFY(!page.Engine->TryGetConnectionInfo("a", info));
  QVERIFY(page.ConfigFile().find("Desk A") == std::string::npos);
}

void TConnectionsPageTest::stopAndRestartAsk() {
  TPrompterScope prompter;
  TPage page({FakeConnectionJSON("a", "Desk A", true)});
  page.Page->SelectConnections({"a"});
  prompter->Confirmations = {false};
  page.Page->acConnectionStop()->trigger();
  QCOMPARE(prompter->Entries.back().Text, std::string("Stop the selected connections?\n\nDesk A (a)"));
  QVERIFY(prompter->Entries.back().DefaultYes);
  // The declined question must leave the connection running.
  QCOMPARE(page.Engine->GetConnectionState("a").State, csRunning);

  // A restart begins with a fresh cache entry: the state published before is gone.
  FindFakeConnection(*page.Engine, "a")->Publish("level", TParameterValue(12.5));
  TParameterState state;
  QVERIFY(WaitForGui([&] { return page.Engine->GetParameterCache().TryGetParameterState("a", "level", state); }));
  prompter->Confirmations = {true};
  page.Page->acConnectionRestart()->trigger();
  QCOMPARE(prompter->Entries.back().Text, std::string("Restart the selected connections?\n\nDesk A (a)"));
  QVERIFY(prompter->Entries.back().DefaultYes);
  QCOMPARE(page.Engine->GetConnectionState("a").State, csRunning);
  QVERIFY(page.Engine->GetParameterCache().TryGetParameterState("a", "level", state));
  QVERIFY(!state.ValueKnown);

  prompter->Confirmations = {true};
  page.Page->acConnectionStop()->trigger();
  QCOMPARE(page.Engine->GetConnectionState("a").State, csStopped);
  // Stopping by hand also disables the connection, which the node text shows and which makes Start
  // available again.
  QCOMPARE(page.Page->ConnectionNode("a")->text(), QStringLiteral("Desk A (a) - disabled"));
  QVERIFY(page.Page->acConnectionStart()->isEnabled());
  // Start asks nothing.
  size_t asked = prompter->Entries.size();
  page.Page->acConnectionStart()->trigger();
  QCOMPARE(prompter->Entries.size(), asked);
  QCOMPARE(page.Engine->GetConnectionState("a").State, csRunning);
}

void TConnectionsPageTest::rename_data() {
  // A rename has to keep the enabled state: a running connection runs again under the new ID, and
  // a stopped one stays stopped.
  QTest::addColumn<bool>("enabled");
  QTest::newRow("enabled") << true;
  QTest::newRow("disabled") << false;
}

void TConnectionsPageTest::rename() {
  QFETCH(bool, enabled);
  TPrompterScope prompter;
  // The ID "ab" begins with "a", so a rename that compared bare prefixes would also change the
  // rules and the connection of "ab".
  TPage page({FakeConnectionJSON("a", "Desk A", enabled, "", "Talk"), FakeConnectionJSON("ab", "Desk AB", false)});
  TConverterRuleFolder rules;
  // Both rules write to connection a, but just the first reads from it, so sources and
  // destinations are seen to be renamed independently.
  for (const char* source : {"a/logic/1", "ab/logic/1"}) {
    TConverterRule rule;
    rule.Init(source);
    rule.Destinations.push_back({"a/name", {}});
    rules.Rules.push_back(rule);
  }
  page.Engine->SetConverterRules(rules);
  // The rule side as the main window wires it: every rule follows and the rules are saved.
  std::vector<std::pair<std::string, std::string>> renamed;
  // The handler works on a local rule folder and hands it back with SetConverterRules, since
  // editing the local one alone would not reach the engine. The recorded pairs show how often it
  // was called and with which IDs.
  page.Page->OnConnectionRenamed = [&](const std::string& iOld, const std::string& iNew) {
    renamed.emplace_back(iOld, iNew);
    TConverterRuleFolder current = page.Engine->GetConverterRules();
    current.ForEachRule([&](TConverterRule& ioRule) { ioRule.RenameConnection(iOld, iNew); });
    page.Engine->SetConverterRules(current);
  };
  // ID and group change in one edit, so the node has to get its new identity and move to another
  // parent at the same time.
  page.Dialogs->Edit = [](IPersistentObject iConfig) -> std::optional<IPersistentObject> {
    iConfig->SetString("ID", "b");
    iConfig->SetString("Group", "Music");
    return iConfig;
  };
  page.Page->SetDisplayMode(cdmGroups);
  page.Page->SelectConnections({"a"});
  page.Page->acConnectionEdit()->trigger();

  QCOMPARE(prompter->Texts("error"), std::vector<std::string>());
  QCOMPARE(renamed, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}}));
  TConnectionInfo info;
  QVERIFY(!page.Engine->TryGetConnectionInfo("a", info));
  QCOMPARE(page.Engine->GetConnectionState("b").IsEnabled, enabled);
  QCOMPARE(page.Engine->GetConnectionState("b").State, enabled ? csRunning : csStopped);
  QVERIFY(!page.Page->ConnectionNode("a"));
  QVERIFY(page.Page->ConnectionNode("b"));
  QCOMPARE(page.Page->StatusForm("b")->ConnectionID(), std::string("b"));
  // Moved to its new group; the emptied one is gone.
  QCOMPARE(page.Page->ConnectionNode("b")->parent(), page.Page->GroupNode("Music"));
  QVERIFY(!page.Page->GroupNode("Talk"));

  std::vector<std::string> sources;
  page.Engine->GetConverterRules().ForEachRule(
      [&](const TConverterRule& iRule) { sources.push_back(iRule.Source + " -> " + iRule.Destinations[0].Parameter); });
  // In the second rule "ab/logic/1 -> a/name" becomes "ab/logic/1 -> b/name": the destination
  // follows, while the source keeps its longer ID.
  QCOMPARE(sources, (std::vector<std::string>{"b/logic/1 -> b/name", "ab/logic/1 -> b/name"}));
  std::string saved = page.ConfigFile();
  // The file escapes "/" as "\/".
  QVERIFY(saved.find(R"("b\/logic\/1")") != std::string::npos);
  QVERIFY(saved.find(R"("ab\/logic\/1")") != std::string::npos);
  // Both spacings after the colon are tried, so the check does not depend on how the JSON writer
  // formats the file.
  QVERIFY(saved.find("\"ID\":\"a\"") == std::string::npos && saved.find("\"ID\": \"a\"") == std::string::npos);
}

void TConnectionsPageTest::renameFailureKeepsTheOldConnection_data() {
  QTest::addColumn<QString>("failure");
  QTest::newRow("ID in use") << "duplicate";
  QTest::newRow("rules cannot follow") << "rules";
  QTest::newRow("new connection refused") << "add";
}

void TConnectionsPageTest::renameFailureKeepsTheOldConnection() {
  QFETCH(QString, failure);
  TPrompterScope prompter;
  TPage page({FakeConnectionJSON("a", "Desk A", true), FakeConnectionJSON("c", "Desk C", false)});
  int renames = 0;
  // The count goes up before the throw, so a call is recorded even when it fails. The exception
  // stands for rules that cannot be saved and must make the page undo the rename.
  page.Page->OnConnectionRenamed = [&](const std::string&, const std::string&) {
    ++renames;
    if (failure == "rules") throw Exception("Cannot save the rules");
  };
  // "duplicate" takes the ID of the other connection, "add" an empty ID that the engine has to
  // refuse, and "rules" the free ID "b", so that nothing but the handler can fail.
  std::string newID = failure == "duplicate" ? "c" : (failure == "add" ? "" : "b");
  page.Dialogs->Edit = [&](IPersistentObject iConfig) -> std::optional<IPersistentObject> {
    iConfig->SetString("ID", newID);
    return iConfig;
  };
  // Held from before the edit, so the checks below can tell the surviving form from one created
  // anew for the same ID.
  QPointer<TBaseConnectionStatusForm> oldForm = page.Page->StatusForm("a");
  page.Page->SelectConnections({"a"});
  page.Page->acConnectionEdit()->trigger();

  QCOMPARE(prompter->Texts("error").size(), size_t(1));
  if (failure == "duplicate") {
    QCOMPARE(prompter->Texts("error")[0], std::string("A connection with ID c already exists."));
    // The clash has to be found before the rules are asked to follow, or they would already point
    // to connection c.
    QCOMPARE(renames, 0);
    QCOMPARE(page.Engine->GetConnectionInfo("c").Description, std::string("Desk C"));
  }
  if (failure == "rules") QCOMPARE(prompter->Texts("error")[0], std::string("Cannot save the rules"));
  // The old connection as it was: running, with its node and its status view.
  QCOMPARE(page.Engine->GetConnectionState("a").State, csRunning);
  QVERIFY(page.Engine->GetConnectionState("a").IsEnabled);
  // Still two connections: neither was the old one lost, nor did a half-added new one stay behind.
  // The lookup of "b" below checks the same for the "rules" row.
  QCOMPARE(page.Engine->GetConnections().size(), size_t(2));
  QVERIFY(page.Page->ConnectionNode("a"));
  QVERIFY(!oldForm.isNull());
  QCOMPARE(page.Page->StatusForm("a"), oldForm.data());
  TConnectionInfo info;
  QVERIFY(!page.Engine->TryGetConnectionInfo("b", info));
  QVERIFY(page.ConfigFile().find("\"a\"") != std::string::npos);
}

void TConnectionsPageTest::windowStateFollowsTheConnection() {
  TPrompterScope prompter;
  TPage page({FakeConnectionJSON("a", "Desk A", false), FakeConnectionJSON("b", "Desk B", false)});
  // Gives both forms a known display mode, so there is a stored layout that the rename can carry
  // over.
  page.Page->StatusForm("a")->SetDisplayMode(pdmTree);
  page.Page->StatusForm("b")->SetDisplayMode(pdmTree);
  page.Dialogs->Edit = [](IPersistentObject iConfig) -> std::optional<IPersistentObject> {
    iConfig->SetString("ID", "a2");
    return iConfig;
  };
  page.Page->SelectConnections({"a"});
  page.Page->EditConnection();
  TIniFile& ini = WindowStateIni();
  // Renamed: the layout goes with it, and the old ID's sections are gone.
  QCOMPARE(ini.ReadString("StatusForm a2", "DisplayMode", ""), std::string("Tree"));
  QVERIFY(ini.SectionExists("StatusParameterColumns a2"));
  // The form made for the new ID has to take up the moved layout, not just leave it in the file.
  QCOMPARE(page.Page->StatusForm("a2")->DisplayMode(), pdmTree);
  // QVERIFY2 prints the section name when the check fails, which tells which pass of the loop it
  // was.
  for (const char* gone : {"StatusForm a", "StatusParameterColumns a"}) QVERIFY2(!ini.SectionExists(gone), gone);

  prompter->Confirmations = {true};
  page.Page->SelectConnections({"a2"});
  page.Page->RemoveConnections();
  for (const char* gone : {"StatusForm a2", "StatusParameterColumns a2"}) QVERIFY2(!ini.SectionExists(gone), gone);
  // Another connection's sections stay.
  page.Page->SelectConnections({});
  QVERIFY(page.Page->StatusForm("b"));
}

void TConnectionsPageTest::editWithTheSameIDReloads() {
  TPrompterScope prompter;
  TPage page({FakeConnectionJSON("a", "Desk A", true)});
  // The ID is left alone, so this edit goes through the reload and not through the rename.
  page.Dialogs->Edit = [](IPersistentObject iConfig) -> std::optional<IPersistentObject> {
    iConfig->SetString("Description", "Desk A2");
    iConfig->SetString("Location", "Studio 3");
    return iConfig;
  };
  page.Page->SetDisplayMode(cdmLocations);
  page.Page->SelectConnections({"a"});
  page.Page->EditConnection();
  QCOMPARE(page.Dialogs->Captions.back(), std::string("edit"));
  QCOMPARE(page.Page->ConnectionNode("a")->text(), QStringLiteral("Desk A2 (a)"));
  QCOMPARE(page.Page->ConnectionNode("a")->parent(), page.Page->GroupNode("Studio 3"));
  // Connection a had no location before, so the edit empties the "(not set)" node and it has to
  // disappear.
  QVERIFY(!page.Page->GroupNode(""));
  // After the reload the status view must hold the connection's parameters again and not an empty
  // model.
  QCOMPARE(page.Page->StatusForm("a")->Model()->ParameterCount(), size_t(12));
}

void TConnectionsPageTest::clearFreesStatusViewsBeforeTheEngine() {
  TPrompterScope prompter;
  TPage page({FakeConnectionJSON("a", "Desk A", true)});
  QPointer<TBaseConnectionStatusForm> form = page.Page->StatusForm("a");
  QVERIFY(!form.isNull());
  // Changes still on their way to the view when it goes.
  for (int i = 0; i < 200; ++i) FindFakeConnection(*page.Engine, "a")->Publish("level", TParameterValue(i * 0.5));
  // The engine and its connection keep running here. The fixture's destructor calls Clear again,
  // so a second call on an emptied page has to be harmless.
  page.Page->Clear();
  QVERIFY(form.isNull());
  QVERIFY(!page.Page->ConnectionNode("a"));
  // Whatever was posted for the view finds it gone.
  page.Engine->GetMessageBus().WaitUntilDispatched(std::chrono::seconds(5));
  QCoreApplication::processEvents();
}

void TConnectionsPageTest::mainWindowShutsDownUnderTraffic() {
  TPrompterScope prompter;
  TRootFolder root(ConfigJSON({FakeConnectionJSON("a", "Desk A", true), FakeConnectionJSON("b", "Desk B", true)}));
  OpenWindowState(root.Path());
  TMainFormOptions options;
  options.RootFolder = root.Path();
  // A fixed answer makes the window behave the same on desktops with and without a system tray.
  options.TrayAvailable = [] { return false; };
  auto form = std::make_unique<TMainForm>(options);
  form->show();
  // The list shows the started connections, not the state before the start.
  QCOMPARE(form->ConnectionsPage()->ConnectionNode("a")->text(), QStringLiteral("Desk A (a)"));
  QPointer<TBaseConnectionStatusForm> view = form->ConnectionsPage()->StatusForm("a");
  form->ConnectionsPage()->SelectConnections({"a"});
  // A plain pointer to a connection of the form's engine, so it is not used after Shutdown.
  TGuiFakeConnection* fake = FindFakeConnection(form->Engine(), "a");
  // The index runs through logic/1 to logic/8, and each third value is true, so the values keep
  // changing under the view.
  for (int i = 0; i < 500; ++i) fake->Publish("logic/" + std::to_string(i % 8 + 1), TParameterValue(i % 3 == 0));
  // Waits until a value has arrived in the view, which proves that the path from the connection to
  // the form is live before it is torn down.
  QVERIFY(WaitForGui([&] { return view->Model()->Find("logic/1")->State.ValueKnown; }));
  // Nothing waits for this second burst, so the shutdown can meet updates that are still under
  // way.
  for (int i = 0; i < 500; ++i) fake->Publish("level", TParameterValue(i * 0.1));
  // The views go before the engine stops the connections that still publish.
  form->Shutdown();
  QVERIFY(view.isNull());
  form.reset();
  // Events that outlived the window are delivered now, after view and engine are gone, and must
  // not touch either.
  QCoreApplication::processEvents();
}

// Supplies main() with the application object that widgets need and runs the slots. The generated
// .moc is included below because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(TConnectionsPageTest)
#include "ConnectionsPageTest.moc"
