// The web administration beside the open window: the real server on an ephemeral port, its
// calls run by the window's event loop. What the API changes shows in the window, what the
// window changes the API reads, and a dialog open while the API changes what it shows neither
// crashes nor writes back what it was opened with unasked.

#include <QAction>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardItem>
#include <QTest>
#include <QTreeView>
#include <QTreeWidget>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "Classes/Engine.h"
#include "Classes/EngineOperations.h"
#include "GUI/ConnectionsPage.h"
#include "GUI/ConverterPage.h"
#include "GUI/MainForm.h"
#include "GUI/RuleEditors.h"
#include "GUI/SettingsForm.h"
#include "GUI/StatusForm.h"
#include "GUI/WindowState.h"
#include "GuiTestSupport.h"
#include "HTTPTestClient.h"
#include "Protocols/Web/WebAdminConnection.h"
#include "Protocols/Web/WebAdminUsers.h"

using namespace quintor;
using namespace quintor::test;
using nlohmann::json;

namespace {

// TWindow gives this same text to the user store and to the login call, so the two cannot drift
// apart.
constexpr const char* kPassword = "desk and page 12.5";

using TReply = THTTPTestReply;

// The window with a web administration on an ephemeral port, one admin, and these connections.
struct TWindow {
  // Prepares the folder first, with configuration, web user and window state, and only then makes
  // the form on it. After the form is shown it takes the port from the running server and logs in,
  // so a test starts with a cookie and a CSRF token in hand. A failed check here returns from this
  // constructor only, with the test marked as failed.
  explicit TWindow(const std::vector<std::string>& iConnections, const std::string& iRulesJSON = {}) {
    std::vector<std::string> connections = iConnections;
    // Port 0 lets the system pick a free port, so a run does not collide with another server on
    // the machine. The ID "web" is the one looked up below and selected by the test that stops the
    // server.
    connections.push_back(R"({"Type":"WebAdmin","ID":"web","Port":0,"Enabled":true})");
    std::string config = ConfigJSON(connections);
    // ConfigJSON ends in the brace that closes the root object, so inserting at size() - 1 lands
    // just inside it: {"Connections":[]} becomes {"Connections":[],"ConverterRules":...}. Text
    // appended after that brace would not be valid JSON.
    if (!iRulesJSON.empty()) config.insert(config.size() - 1, R"(,"ConverterRules":)" + iRulesJSON);
    Root = std::make_unique<TRootFolder>(config);
    // The store is a temporary that is gone at the end of this statement, before the form exists.
    // The minimum hash cost keeps the many logins of this test quick.
    TWebAdminUserStore(Root->Path(), TPasswordHashCost::Minimum()).AddUser("anna", warAdmin, kPassword);
    OpenWindowState(Root->Path());
    TMainFormOptions options;
    options.RootFolder = Root->Path();
    // Answers the same on every desktop the test runs on, whether or not that desktop has a tray.
    options.TrayAvailable = [] { return false; };
    Form = std::make_unique<TMainForm>(options);
    Form->show();
    QVERIFY(QTest::qWaitForWindowExposed(Form.get()));
    // The cast gives null when the connection is not active or is of another class; the check
    // below then shows the engine's own error message, such as the reason for a failed start.
    auto* web = dynamic_cast<TWebAdminConnection*>(Form->Engine().GetActiveConnection("web"));
    QVERIFY2(web, Form->Engine().GetConnectionState("web").ErrorMessage.c_str());
    // The configuration holds 0, so the real port can be had only from the server that is
    // listening.
    Port = web->GetListeningPort();
    Origin = "http://127.0.0.1:" + std::to_string(Port);
    // Origin has to be set before this call, since Send adds it to requests other than GET. Cookie
    // and CSRF are still empty here, so Send leaves their headers out.
    TReply login = Api("POST", "/api/v1/session", json{{"user", "anna"}, {"password", kPassword}});
    QCOMPARE(login.Status, 200);
    const std::string setCookie = login.Header("set-cookie");
    // Only the name=value part goes back to the server: "s=1; Path=/" is cut to "s=1". Without a
    // semicolon find gives npos and substr keeps the whole text.
    Cookie = setCookie.substr(0, setCookie.find(';'));
    CSRF = login.JSON().value("csrfToken", "");
  }
  // Shut down explicitly while the members are still whole. A test that has already closed the
  // window comes through here a second time, so Shutdown has to bear being repeated.
  ~TWindow() { Form->Shutdown(); }

  // Sent from a thread of its own, as a browser would: the window's event loop runs meanwhile
  // and serves the engine call the request waits for.
  std::future<TReply> Send(const std::string& iMethod, const std::string& iPath, const json& iBody = nullptr) {
    // A null body, the default, is sent as no body at all, whereas an empty JSON object would be
    // sent as the two characters {}.
    THTTPTestRequest request{iMethod, iPath, iBody.is_null() ? std::string() : iBody.dump(), {}, {}};
    if (!Cookie.empty()) request.Headers.emplace_back("Cookie", Cookie);
    if (iMethod != "GET") {
      request.Headers.emplace_back("Origin", Origin);
      if (!CSRF.empty()) request.Headers.emplace_back("X-CSRF-Token", CSRF);
    }
    // The port and the request are copied into the new thread, so the caller may go on changing
    // this object. A future made by std::async waits for its thread when it is destroyed, so
    // dropping one early still holds the caller until the exchange ends.
    return std::async(std::launch::async, HTTPTestExchange, Port, request);
  }
  // Polls the future while running the event loop. A plain get() here would block the very thread
  // that has to run the engine call, and neither side would move on. After 20 seconds without an
  // answer the caller gets a default-made reply.
  TReply Api(const std::string& iMethod, const std::string& iPath, const json& iBody = nullptr) {
    std::future<TReply> reply = Send(iMethod, iPath, iBody);
    if (!WaitForGui([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000))
      return {};
    return reply.get();
  }

  TConnectionsPage& Connections() { return *Form->ConnectionsPage(); }
  // Gives an empty text for a missing node, so a wait can poll it while the list is being rebuilt.
  std::string NodeText(const std::string& iID) {
    QStandardItem* node = Connections().ConnectionNode(iID);
    return node ? FromQ(node->text()) : std::string();
  }

  // Members are destroyed from the last to the first: the form goes before the folder it works in,
  // and the prompter scope ends last, so whatever the closing form still asks or reports is
  // recorded instead of opening a real dialog. Keep this order when adding members.
  TPrompterScope Prompter;
  std::unique_ptr<TRootFolder> Root;
  std::unique_ptr<TMainForm> Form;
  int Port = 0;
  std::string Origin;
  std::string Cookie;
  std::string CSRF;
};

// Keeps the order of the list, and JSON arrays compare in order, so a comparison with the result
// checks the sorting as well. An entry without an id shows up as an empty text rather than being
// skipped.
json IDs(const json& iList) {
  json ids = json::array();
  for (const json& item : iList) ids.push_back(item.value("id", ""));
  return ids;
}

}  // namespace

// Qt Test runs these slots in turn; a slot ending in _data supplies the rows for the slot named
// before that ending, which then runs once for each row. Each test builds its own TWindow, so no
// connection, rule or login carries over from one to the next.
class TWebAdminDesktopTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void apiChangesShowInTheWindow();
  void windowChangesShowInTheApi();
  void rulesSetThroughTheApiShowInTheTree();
  void editDialogOpenWhileTheApiChangesItsConnection_data();
  void editDialogOpenWhileTheApiChangesItsConnection();
  void ruleEditorOpenWhileTheApiChangesTheRules_data();
  void ruleEditorOpenWhileTheApiChangesTheRules();
  void settingsDialogOpenWhileTheApiChangesTheSettings_data();
  void settingsDialogOpenWhileTheApiChangesTheSettings();
  void folderNameTypedWhileTheApiChangesTheRules();
  void aWaitingCallIsAnsweredWhenItsServerGoes_data();
  void aWaitingCallIsAnsweredWhenItsServerGoes();
};

// Takes one connection through adding, renaming, starting, stopping and removing. The checks on
// the window come after a WaitForGui because the reply can arrive before the list has caught up.
void TWebAdminDesktopTest::apiChangesShowInTheWindow() {
  TWindow window({FakeConnectionJSON("a", "Desk A", false)});
  TConnectionsPage& page = window.Connections();

  // No Enabled is sent, and the new node is expected to read as disabled.
  TReply added = window.Api("POST", "/api/v1/connections",
                            {{"Type", "VirtualCore"}, {"ID", "vc2"}, {"Description", "Studio core 12.5"}});
  QCOMPARE(added.Status, 201);
  QVERIFY(WaitForGui([&] { return page.ConnectionNode("vc2") != nullptr; }));
  QCOMPARE(window.NodeText("vc2"), std::string("Studio core 12.5 (vc2) - disabled"));
  QVERIFY(page.StatusForm("vc2"));

  // Renamed while selected: the selection and the status page go with it.
  page.SelectConnections({"vc2"});
  // The path names the connection by its old ID and the body carries the new one; from here on
  // only vc3 is valid in a path.
  QCOMPARE(window.Api("PUT", "/api/v1/connections/vc2", {{"ID", "vc3"}, {"Description", "Studio core -6.5"}}).Status,
           200);
  QVERIFY(WaitForGui([&] { return page.ConnectionNode("vc3") != nullptr; }));
  QVERIFY(!page.ConnectionNode("vc2"));
  QCOMPARE(window.NodeText("vc3"), std::string("Studio core -6.5 (vc3) - disabled"));
  QCOMPARE(page.List()->currentIndex().data(TConnectionsPage::IDRole).toString(), QStringLiteral("vc3"));
  // QCOMPARE wants the same type on both sides, hence the cast to the base class.
  QCOMPARE(page.StatusPages()->currentWidget(), static_cast<QWidget*>(page.StatusForm("vc3")));
  QVERIFY(page.acConnectionStart()->isEnabled());

  // Started and stopped: the text, and the actions of the selection, follow.
  QCOMPARE(window.Api("POST", "/api/v1/connections/vc3/start").Status, 200);
  // Waits for the word to go rather than for an exact text, since what a started connection shows
  // depends on its state at that moment.
  QVERIFY(WaitForGui([&] { return window.NodeText("vc3").find("disabled") == std::string::npos; }));
  QVERIFY(WaitForGui([&] { return page.acConnectionStop()->isEnabled() && !page.acConnectionStart()->isEnabled(); }));
  QCOMPARE(window.Api("POST", "/api/v1/connections/vc3/stop").Status, 200);
  QVERIFY(WaitForGui([&] { return window.NodeText("vc3") == "Studio core -6.5 (vc3) - disabled"; }));

  // Changed while its status page shows: the page shows its new status view.
  page.SelectConnections({"a"});
  // Good only up to the change below, which may replace the status view; after it the view is
  // looked up again rather than compared with this pointer.
  TBaseConnectionStatusForm* before = page.StatusForm("a");
  QCOMPARE(page.StatusPages()->currentWidget(), static_cast<QWidget*>(before));
  QCOMPARE(window.Api("PUT", "/api/v1/connections/a", {{"Description", "Desk A 0.1"}}).Status, 200);
  QVERIFY(WaitForGui([&] { return window.NodeText("a") == "Desk A 0.1 (a) - disabled"; }));
  QVERIFY(page.StatusForm("a"));
  QCOMPARE(page.StatusPages()->currentWidget(), static_cast<QWidget*>(page.StatusForm("a")));
  QCOMPARE(page.List()->currentIndex().data(TConnectionsPage::IDRole).toString(), QStringLiteral("a"));

  // Removed: the node, its status view and the selection go.
  page.SelectConnections({"vc3"});
  QCOMPARE(window.Api("DELETE", "/api/v1/connections/vc3").Status, 200);
  QVERIFY(WaitForGui([&] { return page.ConnectionNode("vc3") == nullptr; }));
  QVERIFY(!page.StatusForm("vc3"));
  QVERIFY(!page.acConnectionEdit()->isEnabled());
  QCOMPARE(page.Model()->rowCount(), 2);  // a and web
  // None of these changes asked or reported anything at the window: whoever sits there is not
  // interrupted by what the API does.
  QVERIFY(window.Prompter->Entries.empty());
}

// Adds a connection with mouse and keys, as a user would, then reads it back over HTTP, and does
// the same for rules.
void TWebAdminDesktopTest::windowChangesShowInTheApi() {
  TWindow window({FakeConnectionJSON("a", "Desk A", false)});
  // The steps have to be in place before the click below: that click returns only when the dialogs
  // are closed, and the steps run from a timer inside the dialogs' own event loops. The first step
  // picks the type, the second fills in the connection.
  TModalSteps steps(
      {[](QWidget& iDialog) {
         auto* tree = iDialog.findChild<QTreeWidget*>();
         QVERIFY(tree);
         QTreeWidgetItem* type = FindType(*tree, QStringLiteral("Test"), QStringLiteral("Desktop test device"));
         QVERIFY(type);
         // The category clicked, then down onto its first type and Return.
         QTreeWidgetItem* category = type->parent();
         ClickIndex(*tree, tree->model()->index(tree->indexOfTopLevelItem(category), 0));
         QTest::keyClick(tree, Qt::Key_Down);
         // Pressing Down must have landed on the wanted type; otherwise Return would accept
         // another one and the second step would fill in the wrong dialog.
         QCOMPARE(tree->currentItem(), type);
         QTest::keyClick(tree, Qt::Key_Return);
       },
       [](QWidget& iDialog) {
         TypeInto(*iDialog.findChild<QLineEdit*>(QStringLiteral("ID")), QStringLiteral("studio-2"));
         TypeInto(*iDialog.findChild<QLineEdit*>(QStringLiteral("Description")), QStringLiteral("Studio 2 desk"));
         ClickWidget(*Button(iDialog, QDialogButtonBox::Ok));
       }});
  QWidget* add = ToolButtonFor(*window.Form, window.Connections().acConnectionAdd());
  QVERIFY(add);
  ClickWidget(*add);
  // Zero left proves that both dialogs came up; a dialog that never opened would leave its step
  // here.
  QCOMPARE(steps.Remaining(), size_t(0));

  TReply list = window.Api("GET", "/api/v1/connections");
  QCOMPARE(list.Status, 200);
  // The new connection is expected between a and web although it was added last: the reply follows
  // the IDs, not the order of adding.
  QVERIFY2(IDs(list.JSON()) == json::array({"a", "studio-2", "web"}), list.Body.c_str());
  TReply one = window.Api("GET", "/api/v1/connections/studio-2");
  QCOMPARE(one.JSON()["config"].value("Description", ""), std::string("Studio 2 desk"));

  // Rules made in the window are the ones the API reads.
  window.Form->ConverterPage()->CreateRulesFromSources({"a/logic/1", "studio-2/logic/2"});
  json rules = window.Api("GET", "/api/v1/rules").JSON();
  QCOMPARE(rules["Rules"].size(), size_t(2));
  QCOMPARE(rules["Rules"][1].value("Source", ""), std::string("studio-2/logic/2"));
}

// The call replaces the whole rule tree. One rule from the configuration and two made in the
// window give three root rows; afterwards a single folder with one rule is left.
void TWebAdminDesktopTest::rulesSetThroughTheApiShowInTheTree() {
  const std::string rules = R"({"Rules":[{"Source":"a/logic/1","Destinations":[{"Parameter":"a/logic/2"}]}]})";
  TWindow window({FakeConnectionJSON("a", "Desk A", false)}, rules);
  TConverterPage& page = *window.Form->ConverterPage();
  // A change of the window's own first, so there is a step back to lose.
  page.CreateRulesFromSources({"a/logic/5", "a/logic/6"});
  QVERIFY(page.acRuleUndo()->isEnabled());

  // json::array is spelt out so that these one-entry lists are sent as arrays; braces around a
  // single value can also be read as that value itself.
  json set = {
      {"Folders",
       json::array({{{"Name", "Studio 2"},
                     {"Rules", json::array({{{"Source", "a/logic/3"},
                                             {"Description", "Mic 12.5 on"},
                                             {"Destinations", json::array({{{"Parameter", "a/logic/4"}}})}}})}}})}};
  QCOMPARE(window.Api("PUT", "/api/v1/rules", set).Status, 200);
  // The old tree had three root rows, so a count of one can only be the new tree.
  QVERIFY(WaitForGui([&] { return page.Model()->rowCount() == 1; }));
  QModelIndex folder = page.Model()->index(0, 0);
  QCOMPARE(folder.data().toString(), QStringLiteral("Studio 2"));
  QCOMPARE(page.Model()->rowCount(folder), 1);
  QCOMPARE(page.Model()->index(0, 0, folder).data().toString(), QStringLiteral("a/logic/3"));
  QCOMPARE(page.Model()->index(0, 1, folder).data().toString(), QStringLiteral("a/logic/4"));
  QCOMPARE(page.Model()->index(0, 2, folder).data().toString(), QStringLiteral("Mic 12.5 on"));
  // Undoing the window's step now would silently drop the API's rules.
  QVERIFY(!page.acRuleUndo()->isEnabled());

  // The window's next change builds on the API's rules.
  page.CreateRulesToDestinations({"a/logic/7", "a/logic/8"});
  TConverterRuleFolder engine = window.Form->Engine().GetConverterRules();
  QCOMPARE(engine.GetRuleCount(), 3);
  QCOMPARE(engine.Folders.at(0).Rules.at(0).Description, std::string("Mic 12.5 on"));
}

void TWebAdminDesktopTest::editDialogOpenWhileTheApiChangesItsConnection_data() {
  QTest::addColumn<bool>("remove");
  QTest::addColumn<bool>("overwrite");  // the answer to the question about a changed one
  QTest::newRow("removed") << true << false;
  QTest::newRow("changed, keep that change") << false << false;
  QTest::newRow("changed, save over it") << false << true;
}

// The double-click opens the dialog and returns only when it is closed, so the API call is made
// from within the step, while the dialog's loop runs. The second connection is there to show that
// a neighbour stays untouched.
void TWebAdminDesktopTest::editDialogOpenWhileTheApiChangesItsConnection() {
  QFETCH(bool, remove);
  QFETCH(bool, overwrite);
  TWindow window({FakeConnectionJSON("a", "Desk A", false), FakeConnectionJSON("b", "Desk B", false)});
  TConnectionsPage& page = window.Connections();
  // The answer is queued beforehand because the question comes up during the click on OK. In the
  // "removed" row no question is expected and the answer stays unused.
  window.Prompter->Confirmations.push_back(overwrite);
  int status = 0;
  bool nodeWhileOpen = false;
  TModalSteps steps({[&](QWidget& iDialog) {
    QCOMPARE(iDialog.windowTitle(), QStringLiteral("Edit Connection"));
    TypeInto(*iDialog.findChild<QLineEdit*>(QStringLiteral("Description")), QStringLiteral("Desk A from the window"));
    // The outcome is stored here and compared after the dialog is gone. A failing check inside the
    // step would leave the step before OK is clicked.
    status = remove ? window.Api("DELETE", "/api/v1/connections/a").Status
                    : window.Api("PUT", "/api/v1/connections/a", {{"Description", "Desk A from the page"}}).Status;
    // The list waits for the dialog: its code still holds the node it was opened on.
    nodeWhileOpen = page.ConnectionNode("a") != nullptr;
    ClickWidget(*Button(iDialog, QDialogButtonBox::Ok));
  }});
  page.SelectConnections({"a"});
  DoubleClickIndex(*page.List(), page.ConnectionNode("a")->index());
  QCOMPARE(steps.Remaining(), size_t(0));
  QCOMPARE(status, 200);
  QVERIFY(nodeWhileOpen);

  TEngine& engine = window.Form->Engine();
  TConnectionInfo info;
  if (remove) {
    // Comparing the whole list also proves that there was exactly one message.
    QCOMPARE(window.Prompter->Texts("error"),
             std::vector<std::string>{"The connection a was removed through the web administration while it was "
                                      "being edited; the changes were not saved."});
    QVERIFY(!engine.TryGetConnectionInfo("a", info));
    QVERIFY(WaitForGui([&] { return page.ConnectionNode("a") == nullptr; }));
  } else {
    QCOMPARE(window.Prompter->Texts("confirm"),
             std::vector<std::string>{"The connection a was changed through the web administration while it was "
                                      "being edited.\n\nSave your changes over that change?"});
    // With overwrite the text typed in the window must win; without it the API's text must stay,
    // in the engine and in the list alike.
    const std::string expected = overwrite ? "Desk A from the window" : "Desk A from the page";
    QCOMPARE(engine.GetConnectionInfo("a").Description, expected);
    QVERIFY(WaitForGui([&] { return window.NodeText("a") == expected + " (a) - disabled"; }));
  }
  QCOMPARE(engine.GetConnectionInfo("b").Description, std::string("Desk B"));
  QVERIFY(page.ConnectionNode("b"));
}

void TWebAdminDesktopTest::ruleEditorOpenWhileTheApiChangesTheRules_data() {
  QTest::addColumn<bool>("keepEditedRule");  // the API's tree still holds the rule being edited
  QTest::newRow("another rule added") << true;
  QTest::newRow("the edited rule deleted") << false;
}

// The edited rule is first in the starting tree. In one row the API's tree still holds an
// identical rule and the edit is applied to it; in the other that rule is missing and the edit has
// to be refused.
void TWebAdminDesktopTest::ruleEditorOpenWhileTheApiChangesTheRules() {
  QFETCH(bool, keepEditedRule);
  const json edited = {{"Source", "a/logic/1"}, {"Description", "Mic -6.5"}};
  const json added = {{"Source", "a/logic/3"}, {"Description", "added through the page"}};
  TWindow window({FakeConnectionJSON("a", "Desk A", false)}, json{{"Rules", json::array({edited})}}.dump());
  TConverterPage& page = *window.Form->ConverterPage();
  int status = 0;
  TModalSteps steps({[&](QWidget& iDialog) {
    auto* editor = qobject_cast<TEditConverterRuleForm*>(&iDialog);
    QVERIFY(editor);
    TypeInto(*editor->DescriptionEdit(), QStringLiteral("Mic 0.1 from the window"));
    // The PUT sends a full tree, so leaving the edited rule out is what deletes it.
    json rules = {{"Rules", keepEditedRule ? json::array({edited, added}) : json::array({added})}};
    status = window.Api("PUT", "/api/v1/rules", rules).Status;
    ClickWidget(*editor->Buttons()->button(QDialogButtonBox::Ok));
  }});
  // The selection is set through the model rather than with a click, and the actions are then
  // brought up to date by hand so that Edit is enabled before it is triggered.
  page.Tree()->selectionModel()->setCurrentIndex(page.Model()->index(0, 0),
                                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  page.UpdateActions();
  QVERIFY(page.acRuleEdit()->isEnabled());
  page.acRuleEdit()->trigger();
  QCOMPARE(steps.Remaining(), size_t(0));
  QCOMPARE(status, 200);

  // Neither change is lost unseen: the edit lands on its rule among the API's, or is refused.
  TConverterRuleFolder engine = window.Form->Engine().GetConverterRules();
  // The tree in the window and the engine's rules must agree in either row; an old tree left on
  // show would hold another number of rules after a deletion.
  QCOMPARE(static_cast<int>(page.Model()->Collect().GetRuleCount()), engine.GetRuleCount());
  if (keepEditedRule) {
    QCOMPARE(engine.GetRuleCount(), 2);
    QCOMPARE(engine.Rules.at(0).Description, std::string("Mic 0.1 from the window"));
    QCOMPARE(engine.Rules.at(1).Description, std::string("added through the page"));
    QVERIFY(window.Prompter->Texts("error").empty());
  } else {
    QCOMPARE(engine.GetRuleCount(), 1);
    QCOMPARE(engine.Rules.at(0).Description, std::string("added through the page"));
    QCOMPARE(window.Prompter->Texts("error"),
             std::vector<std::string>{"The rule was changed or deleted through the web administration while it was "
                                      "being edited; the changes were not saved."});
  }
}

void TWebAdminDesktopTest::settingsDialogOpenWhileTheApiChangesTheSettings_data() {
  QTest::addColumn<bool>("broker");  // the API changes the broker too, not only the log retention
  QTest::addColumn<bool>("overwrite");
  QTest::newRow("other settings") << false << false;
  QTest::newRow("the broker, keep that change") << true << false;
  QTest::newRow("the broker, save over it") << true << true;
}

// The dialog always changes the broker host. The question is due only if the API changed the host
// too; a change to another setting has to survive without one.
void TWebAdminDesktopTest::settingsDialogOpenWhileTheApiChangesTheSettings() {
  QFETCH(bool, broker);
  QFETCH(bool, overwrite);
  TWindow window({FakeConnectionJSON("a", "Desk A", false)});
  window.Prompter->Confirmations.push_back(overwrite);
  int status = 0;
  TModalSteps steps({[&](QWidget& iDialog) {
    auto* form = qobject_cast<TEditSettingsForm*>(&iDialog);
    QVERIFY(form);
    TypeInto(*form->HostEdit(), QStringLiteral("broker.window"));
    // The retention is changed in every row; the host is added only for the rows where both sides
    // change the same setting.
    json change = {{"LogRetentionDays", 12}};
    if (broker) change["MQTT"] = {{"Host", "broker.page"}};
    status = window.Api("PUT", "/api/v1/settings", change).Status;
    ClickWidget(*form->Buttons()->button(QDialogButtonBox::Ok));
  }});
  window.Form->acSettings()->trigger();
  QCOMPARE(steps.Remaining(), size_t(0));
  QCOMPARE(status, 200);
  const TQuintorSettings& settings = window.Form->Engine().GetSettings();
  // What the dialog does not show is never written back from it.
  QCOMPARE(settings.LogRetentionDays, 12);
  // Without a broker change by the API, or with leave to overwrite, the typed host wins. Of the
  // three rows only broker = true with overwrite = false gives "broker.page".
  QCOMPARE(settings.MQTTSettings.Host, std::string(!broker || overwrite ? "broker.window" : "broker.page"));
  QCOMPARE(window.Prompter->Texts("confirm").size(), size_t(broker ? 1 : 0));
}

// Here no dialog is open: the edit runs in the tree itself, so the update from the API has to wait
// for the in-place editor instead.
void TWebAdminDesktopTest::folderNameTypedWhileTheApiChangesTheRules() {
  TWindow window({FakeConnectionJSON("a", "Desk A", false)});
  // The rules page has to be in front, since the name is typed into an editor inside its tree.
  window.Form->Pages()->setCurrentIndex(1);
  TConverterPage& page = *window.Form->ConverterPage();
  page.acRuleAddFolder()->trigger();
  QVERIFY(WaitForGui([&] { return page.EditingInPlace(); }));
  json rules = {{"Rules", json::array({{{"Source", "a/logic/3"}, {"Description", "page rule 0.1"}}})}};
  QCOMPARE(window.Api("PUT", "/api/v1/rules", rules).Status, 200);
  // The name being typed is not thrown away under the user's fingers.
  QVERIFY(page.EditingInPlace());
  // The one row is still the new folder. The API's tree has one row as well, so the wait at the
  // end compares the text and not just the count.
  QCOMPARE(page.Model()->rowCount(), 1);
  // Item views place their in-place editors inside the viewport, which is why the search starts
  // there.
  auto* editor = page.Tree()->viewport()->findChild<QLineEdit*>();
  QVERIFY(editor);
  TypeInto(*editor, QStringLiteral("Studio 12.5"));
  QTest::keyClick(editor, Qt::Key_Return);
  // Typed on a copy the API replaced: not saved, and said so; the tree shows the API's rules.
  QVERIFY(WaitForGui([&] { return !window.Prompter->Texts("error").empty(); }));
  QCOMPARE(window.Prompter->Texts("error"),
           std::vector<std::string>{"The rules were changed through the web administration while the change was "
                                    "made; the tree now shows them as they are, and this change was not saved."});
  QVERIFY(WaitForGui(
      [&] { return page.Model()->rowCount() == 1 && page.Model()->index(0, 0).data().toString() == "a/logic/3"; }));
  TConverterRuleFolder engine = window.Form->Engine().GetConverterRules();
  // The folder must not have reached the engine, not even with an empty or default name.
  QVERIFY(engine.Folders.empty());
  QCOMPARE(engine.GetRuleCount(), 1);
  QCOMPARE(engine.Rules.at(0).Description, std::string("page rule 0.1"));
}

void TWebAdminDesktopTest::aWaitingCallIsAnsweredWhenItsServerGoes_data() {
  QTest::addColumn<bool>("closeWindow");  // else the web administration is stopped from the window
  QTest::newRow("the window closes") << true;
  QTest::newRow("stopped from the window") << false;
}

// A request is left hanging on purpose, then its server is taken away. The HTTP thread must get an
// answer instead of waiting for an event loop that will not come back to it.
void TWebAdminDesktopTest::aWaitingCallIsAnsweredWhenItsServerGoes() {
  QFETCH(bool, closeWindow);
  TWindow window({FakeConnectionJSON("a", "Desk A", false)});
  // Queued while the window's loop is busy elsewhere; then the window goes (or stops the
  // server) before it serves the call.
  std::future<TReply> waiting = window.Send("GET", "/api/v1/connections");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits without processing events, so the call is queued but cannot run. The deadline keeps a
  // request that never arrives from hanging the test; the check below then fails with a count of
  // 0.
  while (window.Form->Operations().GetQueuedCount() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  QCOMPARE(window.Form->Operations().GetQueuedCount(), size_t(1));
  if (closeWindow) {
    window.Form->Shutdown();
  } else {
    window.Connections().SelectConnections({"web"});
    window.Connections().UpdateActions();
    // Stopping the web administration from the window asks first; without a queued answer the
    // prompter says no and the server would go on running.
    window.Prompter->Confirmations.push_back(true);
    window.Connections().acConnectionStop()->trigger();
    QCOMPARE(window.Form->Engine().GetConnectionState("web").State, csStopped);
  }
  // A plain wait that does not run the event loop: the answer has to come from the shutdown or
  // stop itself.
  QCOMPARE(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  TReply reply = waiting.get();
  QCOMPARE(reply.Status, 503);
  QCOMPARE(reply.JSON().value("error", ""), std::string("The gateway is stopping"));
  // The wake-ups posted for it find nothing left to run.
  QCoreApplication::processEvents();
  if (!closeWindow) QCOMPARE(window.Form->Operations().GetQueuedCount(), size_t(0));
}

// Supplies main with a QApplication and runs the slots. The include after it is needed because the
// class with Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(TWebAdminDesktopTest)
#include "WebAdminDesktopTest.moc"
