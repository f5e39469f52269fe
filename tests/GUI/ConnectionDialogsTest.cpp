// The connection dialogs: the type selection, the base dialog's rules (empty ID, pages, the
// location list, ports), a round trip through every registered type's dialog into the engine
// and its file, a stored type this program does not know, the MQTT topic check, and the
// Livewire node query against a scripted peer while the GUI thread runs on.

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "Classes/Engine.h"
#include "GUI/ConfigFieldEditors.h"
#include "GUI/ConnectionConfigForm.h"
#include "GUI/ConnectionDialogs.h"
#include "GUI/SelectConnectionTypeForm.h"
#include "GUI/WindowState.h"
#include "GuiTestSupport.h"
#include "ScriptedTcpPeer.h"

using namespace quintor;
using namespace quintor::test;

namespace {

// A root folder with its engine and window state.
struct TFixture {
  // Root is filled in the initializer list, before the window state and the engine are opened on
  // its path.
  explicit TFixture(const std::vector<std::string>& iConnections = {}) : Root(ConfigJSON(iConnections)) {
    OpenWindowState(Root.Path());
    Engine = std::make_unique<TEngine>(Root.Path());
    Engine->Initialize();
  }
  // Finalize() runs before the members are destroyed, while the folder and the prompter still
  // exist.
  ~TFixture() { Engine->Finalize(); }

  // The stored configuration as the file on disk says.
  IPersistentObject StoredConnection(const std::string& iID) const {
    // The file is loaded anew on each call, so the result shows what has been saved and not what
    // the engine holds in memory. A missing array or an unknown ID gives nullptr; with duplicate
    // IDs the first entry wins.
    IPersistentObject file = LoadPersistentFromFile(Engine->GetConfigFilename())->AsObject();
    IPersistentArray connections;
    if (!file->FindArray("Connections", connections)) return nullptr;
    for (const auto& item : *connections) {
      // Null entries and entries that are not objects are passed over, so one odd element does not
      // hide the connections after it.
      if (!item || item->GetType() != ptObject) continue;
      IPersistentObject object = DeepCopyPersistent(item)->AsObject();
      if (object->FindString("ID", "") == iID) return object;
    }
    return nullptr;
  }

  // Destroyed from the bottom up: the engine goes before the folder it works in, and the prompter
  // goes last.
  TPrompterScope Prompter;
  TRootFolder Root;
  std::unique_ptr<TEngine> Engine;
};

// A form with the data it edits. The form works on *Data, and moving the struct out of OpenForm()
// leaves both objects at their addresses. Data is declared first, so on destruction the form goes
// before it.
struct TOpenForm {
  std::unique_ptr<TBaseConnectionConfigData> Data;
  std::unique_ptr<TBaseConnectionConfigForm> Form;
};

// Looks up the type by the "Type" member, makes its data object from the configuration and builds
// the form on it. The form is not shown; a test that needs real clicks or exposure calls show()
// itself. iIsNew chooses between "Add Connection" and "Edit Connection" and decides whether the
// stored page is restored.
TOpenForm OpenForm(TEngine& iEngine, const IPersistentObject& iConfig, bool iIsNew) {
  TConnectionTypeInfo type = TConnectionTypeRegistry::GetConnectionTypeInfo(iConfig->FindString("Type", ""));
  TOpenForm open;
  open.Data = type.CreateConfigDataForConfig(iConfig);
  open.Form = TBaseConnectionConfigForm::Create(nullptr, iEngine, *open.Data, iIsNew);
  return open;
}

// Finds a control by its object name, which is the path of its field, such as "MQTT/ClientID". The
// result is null when the name is missing and also when the control is of another class than T;
// listeningPortInUseIsRefused() uses that to find out whether a type has a certain check box.
template <typename T>
T* Widget(QWidget& iForm, const char* iName) {
  return iForm.findChild<T*>(QString::fromLatin1(iName));
}

// Follows a path with slashes into nested objects. "MQTT/TopicPrefix" first moves to the object
// "MQTT", leaving "TopicPrefix" to be read from it; a path without a slash is read directly from
// iConfig. Callers have to be ready for a null result, as the Stored checks are.
IPersistentStorage NodeAt(const IPersistentObject& iConfig, const std::string& iPath) {
  IPersistentObject object = iConfig;
  std::string rest = iPath;
  for (size_t slash; (slash = rest.find('/')) != std::string::npos; rest = rest.substr(slash + 1))
    object = object->FindObjectOrEmpty(rest.substr(0, slash));
  return object->FindValue(rest);
}

}  // namespace

// Each test makes its own fixture where it needs an engine, so no connections carry over. Qt Test
// runs a slot ending in _data before its namesake, which is then called once for each row; the two
// names have to be changed together.
class TConnectionDialogsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void typeSelectionOffersOnlyTypes();
  void emptyIDKeepsTheDialogOpen();
  void newOpensFirstPageEditRestoresActiveTab();
  void locationListIsUniqueAndSorted();
  void parameterPlaceholdersFollowIDAndClientID();
  void unknownStoredTypeIsReportedAndKept();
  void portsOutsideTheRangeAreRefused_data();
  void portsOutsideTheRangeAreRefused();
  void everyTypeRoundTripsEachKindOfField_data();
  void everyTypeRoundTripsEachKindOfField();
  void mqttTopicsAreChecked();
  void secretsAreMaskedInEveryDialog();
  void listeningPortInUseIsRefused_data();
  void listeningPortInUseIsRefused();
  void aRunningServerKeepsItsOwnPort();
  void fileSettingsHaveABrowseButton_data();
  void fileSettingsHaveABrowseButton();
  void tabWalksEachPageInVisualOrder_data();
  void tabWalksEachPageInVisualOrder();
  void retrieveFromDeviceRunsOffTheGuiThread();
  void retrieveFromDeviceReportsAStrangeReply();
};

// The form is not shown here. Selections are made with setCurrentItem() and double-clicks by
// emitting the signal of the tree, which needs no geometry.
void TConnectionDialogsTest::typeSelectionOffersOnlyTypes() {
  TSelectConnectionTypeForm form;
  QTreeWidget* tree = form.Tree();
  QPushButton* ok = form.Buttons()->button(QDialogButtonBox::Ok);
  QStringList categories;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) categories << tree->topLevelItem(i)->text(0);
  QStringList sorted = categories;
  sorted.sort();
  QCOMPARE(categories, sorted);
  // removeDuplicates() returns how many entries it took out, so 0 means that no category is listed
  // twice. It changes the list and therefore comes after the comparison with the sorted one.
  QCOMPARE(categories.removeDuplicates(), 0);
  QVERIFY(categories.contains(QStringLiteral("DHD")));

  // The types of a category in registration order.
  QTreeWidgetItem* dhd = tree->findItems(QStringLiteral("DHD"), Qt::MatchExactly).first();
  QStringList dhdTypes;
  for (int i = 0; i < dhd->childCount(); ++i) dhdTypes << dhd->child(i)->text(0);
  QCOMPARE(dhdTypes, (QStringList{"DHD ECP", "DHD REST API", "DHD RM2200D"}));
  // The children of the categories add up to the number of registered types, so a type left out of
  // the tree shows up here.
  int typeCount = 0;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) typeCount += tree->topLevelItem(i)->childCount();
  QCOMPARE(typeCount, static_cast<int>(TConnectionTypeRegistry::GetConnectionTypes().size()));

  QVERIFY(!ok->isEnabled());
  tree->setCurrentItem(dhd);
  QVERIFY(!ok->isEnabled());
  QVERIFY(!form.GetSelectedTypeInfo());
  Q_EMIT tree->itemDoubleClicked(dhd, 0);
  // A QDialog starts with the result Rejected, so this shows that the double-click on a category
  // did not accept the form.
  QCOMPARE(form.result(), int(QDialog::Rejected));

  // The third type in registration order is the one shown as "DHD RM2200D"; its ID in the registry
  // is DHD2200.
  tree->setCurrentItem(dhd->child(2));
  QVERIFY(ok->isEnabled());
  QCOMPARE(form.GetSelectedTypeInfo()->ID, std::string("DHD2200"));
  Q_EMIT tree->itemDoubleClicked(dhd->child(2), 0);
  QCOMPARE(form.result(), int(QDialog::Accepted));
}

void TConnectionDialogsTest::emptyIDKeepsTheDialogOpen() {
  TFixture fixture;
  auto open = OpenForm(*fixture.Engine, NewConnectionConfig("DHDECP"), true);
  const std::string before = open.Data->ID;
  QCOMPARE(open.Form->windowTitle(), QStringLiteral("Add Connection"));
  // Three blanks count as empty. The description is changed as well, so that a refusal coming
  // after part of the fields had been saved would be noticed.
  Widget<QLineEdit>(*open.Form, "ID")->setText(QStringLiteral("   "));
  Widget<QLineEdit>(*open.Form, "Description")->setText(QStringLiteral("changed"));
  QVERIFY(!open.Form->TryAccept());
  QCOMPARE(fixture.Prompter->Texts("error"), std::vector<std::string>{"ID must not be empty."});
  QVERIFY(open.Form->result() != QDialog::Accepted);
  QCOMPARE(open.Data->ID, before);  // nothing saved
  QVERIFY(open.Data->Description != "changed");

  // The same form goes on after the refusal: the description typed before it is still there and is
  // saved together with the new ID.
  Widget<QLineEdit>(*open.Form, "ID")->setText(QStringLiteral("desk-1"));
  QVERIFY(open.Form->TryAccept());
  QCOMPARE(open.Form->result(), int(QDialog::Accepted));
  QCOMPARE(open.Data->ID, std::string("desk-1"));
  QCOMPARE(open.Data->Description, std::string("changed"));
}

void TConnectionDialogsTest::newOpensFirstPageEditRestoresActiveTab() {
  TFixture fixture;
  IPersistentObject lwrp = NewConnectionConfig("LWRP");
  {
    auto edit = OpenForm(*fixture.Engine, lwrp, false);
    QCOMPARE(edit.Form->windowTitle(), QStringLiteral("Edit Connection"));
    QCOMPARE(edit.Form->Pages()->tabText(3), QStringLiteral("Level Detection"));
    edit.Form->Pages()->setCurrentIndex(3);
    QVERIFY(edit.Form->TryAccept());
  }
  // The default of -1 tells a missing entry from a stored page 0.
  QCOMPARE(WindowStateIni().ReadInteger("ConnectionConfig_LWRP", "ActiveTab", -1), int64_t{3});
  // A new connection opens on page 0 although page 3 is stored. This form is dropped without being
  // accepted or rejected, and the next line still finds page 3.
  QCOMPARE(OpenForm(*fixture.Engine, lwrp, true).Form->Pages()->currentIndex(), 0);
  QCOMPARE(OpenForm(*fixture.Engine, lwrp, false).Form->Pages()->currentIndex(), 3);
  // Each type keeps its own page; cancelling stores the page too.
  QCOMPARE(OpenForm(*fixture.Engine, NewConnectionConfig("DHDECP"), false).Form->Pages()->currentIndex(), 0);
  {
    auto edit = OpenForm(*fixture.Engine, lwrp, false);
    edit.Form->Pages()->setCurrentIndex(1);
    edit.Form->reject();
  }
  QCOMPARE(OpenForm(*fixture.Engine, lwrp, false).Form->Pages()->currentIndex(), 1);
  // A stored page the dialog does not have opens the last one.
  WindowStateIni().WriteInteger("ConnectionConfig_LWRP", "ActiveTab", 17);
  // 17 is beyond the last page, so the dialog has to fall back to index count() - 1.
  auto edit = OpenForm(*fixture.Engine, lwrp, false);
  QCOMPARE(edit.Form->Pages()->currentIndex(), edit.Form->Pages()->count() - 1);
}

void TConnectionDialogsTest::locationListIsUniqueAndSorted() {
  // "Studio B" and "News" occur twice, and one connection each lacks a location or a group. The
  // lists must show each name once, in order, with a single empty entry at the top.
  TFixture fixture(
      {FakeConnectionJSON("a", "A", false, "Studio B", "News"), FakeConnectionJSON("b", "B", false, "Studio A", "News"),
       FakeConnectionJSON("c", "C", false, "Studio B", ""), FakeConnectionJSON("d", "D", false, "", "Sport")});
  auto open = OpenForm(*fixture.Engine, NewConnectionConfig("MQTT"), true);
  auto items = [](QComboBox* iCombo) {
    QStringList list;
    for (int i = 0; i < iCombo->count(); ++i) list << iCombo->itemText(i);
    return list;
  };
  QCOMPARE(items(Widget<QComboBox>(*open.Form, "Location")), (QStringList{"", "Studio A", "Studio B"}));
  QCOMPARE(items(Widget<QComboBox>(*open.Form, "Group")), (QStringList{"", "News", "Sport"}));
  // A new connection starts without a location, and a typed one is taken.
  QCOMPARE(Widget<QComboBox>(*open.Form, "Location")->currentText(), QString());
  Widget<QComboBox>(*open.Form, "Location")->setCurrentText(QStringLiteral("Studio C"));
  QVERIFY(open.Form->TryAccept());
  QCOMPARE(open.Data->Location, std::string("Studio C"));
}

// The placeholders form a chain. The client ID falls back to the connection ID, and the topic
// prefix falls back to the client ID when one is typed, else to the connection ID. With ID
// "poller" both show "poller"; after typing "bridge-7" as client ID the prefix shows "bridge-7",
// and clearing it brings "poller" back.
void TConnectionDialogsTest::parameterPlaceholdersFollowIDAndClientID() {
  TFixture fixture;
  auto open = OpenForm(*fixture.Engine, NewConnectionConfig("HTTPClient"), false);
  auto* id = Widget<QLineEdit>(*open.Form, "ID");
  auto* client = Widget<QLineEdit>(*open.Form, "MQTT/ClientID");
  auto* prefix = Widget<QLineEdit>(*open.Form, "MQTT/TopicPrefix");
  QCOMPARE(open.Form->Pages()->tabText(1), QStringLiteral("MQTT Bridge"));
  // setText() emits textChanged but not textEdited, so the dialog has to follow the former for
  // these checks to hold.
  id->setText(QStringLiteral("poller"));
  QCOMPARE(client->placeholderText(), QStringLiteral("poller"));
  QCOMPARE(prefix->placeholderText(), QStringLiteral("poller"));
  client->setText(QStringLiteral("bridge-7"));
  QCOMPARE(prefix->placeholderText(), QStringLiteral("bridge-7"));
  QCOMPARE(client->placeholderText(), QStringLiteral("poller"));
  client->clear();
  QCOMPARE(prefix->placeholderText(), QStringLiteral("poller"));
}

void TConnectionDialogsTest::unknownStoredTypeIsReportedAndKept() {
  // No registered type has the name "Gone". "Secret" is an extra member with a fraction, so that
  // both dropping it and rounding it would be seen.
  const std::string gone =
      R"({"Type":"Gone","ID":"old","Description":"Retired box","Location":"","Group":"","Enabled":false,"Secret":12.5})";
  TFixture fixture({gone, FakeConnectionJSON("a", "A", false)});
  auto dialogs = CreateStandardConnectionDialogs();
  // The unknown type makes the edit call fail inside RunGuarded(), and the failure is expected to
  // arrive at the prompter as an error text.
  RunGuarded([&] {
    dialogs->EditConnectionConfig(nullptr, *fixture.Engine, fixture.Engine->GetConnectionConfig("old"), false);
  });
  QCOMPARE(fixture.Prompter->Texts("error"), std::vector<std::string>{"Unknown connection type: Gone"});

  // Saves of other changes keep the entry with every member it had.
  fixture.Engine->AddConnection(NewConnectionConfig("XMLOutput"));
  // The second of two changes to other connections, after one was added. Each gives the engine an
  // occasion to write the file, and the entry it cannot interpret has to come through.
  IPersistentObject changed = fixture.Engine->GetConnectionConfig("a");
  changed->SetString("Description", "A2");
  fixture.Engine->SetConnectionConfig("a", changed);
  // Read from the file and not from the engine, since the file is where the members could be lost.
  IPersistentObject stored = fixture.StoredConnection("old");
  QVERIFY(stored);
  QCOMPARE(stored->FindString("Type", ""), std::string("Gone"));
  QCOMPARE(stored->FindString("Description", ""), std::string("Retired box"));
  QCOMPARE(stored->FindNumber("Secret", 0), 12.5);
}

// An empty error column means that the value has to be accepted. The rows test both sides of each
// limit: 0 is refused and 1 accepted, 65535 accepted and 65536 refused. Text that is no number
// gets a different message, which quotes what was typed.
void TConnectionDialogsTest::portsOutsideTheRangeAreRefused_data() {
  QTest::addColumn<QString>("type");
  QTest::addColumn<QString>("field");
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("error");
  const char* tooBig = "Port must be a number from 1 to 65535 (not 65536).";
  const char* zero = "Port must be a number from 1 to 65535 (not 0).";
  QTest::newRow("TCP 65536") << "DHDECP"
                             << "Port"
                             << "65536" << tooBig;
  QTest::newRow("TCP 0") << "LWRP"
                         << "Port"
                         << "0" << zero;
  QTest::newRow("TCP text") << "EmberPlusConsumer"
                            << "Port"
                            << "x1"
                            << "Port: 'x1' is not a valid integer value";
  QTest::newRow("TCP empty") << "DHD2200"
                             << "Port"
                             << ""
                             << "Port: '' is not a valid integer value";
  QTest::newRow("TCP 65535") << "DHDECP"
                             << "Port"
                             << "65535"
                             << "";
  QTest::newRow("TCP 1") << "IkusNet"
                         << "Port"
                         << "1"
                         << "";
  // Listeners too: 0 would leave the user guessing which port the system chose.
  QTest::newRow("listener 0") << "RESTAPI"
                              << "Port"
                              << "0" << zero;
  QTest::newRow("listener 99999") << "EmberPlusProvider"
                                  << "Port"
                                  << "99999"
                                  << "Port must be a number from 1 to 65535 (not 99999).";
  // The message names the field by a caption and not by its key: ECPServerPort is reported as
  // "Port", ReceivePort in the next row as "UDP Receive Port".
  QTest::newRow("ECP server 70000") << "VirtualCore"
                                    << "ECPServerPort"
                                    << "70000"
                                    << "Port must be a number from 1 to 65535 (not 70000).";
  QTest::newRow("UDP receive 0") << "Webstation"
                                 << "ReceivePort"
                                 << "0"
                                 << "UDP Receive Port must be a number from 1 to 65535 (not 0).";
  QTest::newRow("SMTP 65536") << "SMTP"
                              << "Port"
                              << "65536" << tooBig;
  QTest::newRow("MQTT 0") << "MQTT"
                          << "Port"
                          << "0" << zero;
  QTest::newRow("DHD REST 8080") << "DHDREST"
                                 << "Port"
                                 << "8080"
                                 << "";
}

void TConnectionDialogsTest::portsOutsideTheRangeAreRefused() {
  QFETCH(QString, type);
  QFETCH(QString, field);
  QFETCH(QString, text);
  QFETCH(QString, error);
  TFixture fixture;
  auto open = OpenForm(*fixture.Engine, NewConnectionConfig(FromQ(type)), true);
  auto* edit = Widget<QLineEdit>(*open.Form, FromQ(field).c_str());
  QVERIFY(edit);
  open.Form->show();
  // From another page: a refused field is shown wherever the user was.
  open.Form->Pages()->setCurrentIndex(open.Form->Pages()->count() - 1);
  edit->setText(text);
  const bool accepted = open.Form->TryAccept();
  if (error.isEmpty()) {
    QVERIFY(accepted);
    // Reads the accepted value back from the data object through the field's own Get(), so the
    // number must have passed from the edit line into the data.
    QCOMPARE(std::get<int64_t>(FindConfigField(open.Data->GetConfigFields(), FromQ(field))->Get(*open.Data)),
             int64_t{text.toInt()});
  } else {
    QVERIFY(!accepted);
    QCOMPARE(fixture.Prompter->Texts("error"), std::vector<std::string>{FromQ(error)});
    // The page that holds the field must have become the current one again.
    QVERIFY(open.Form->Pages()->currentWidget()->isAncestorOf(edit));
    // focusWidget() of the form names the child that has or would get the focus, so the check
    // holds even if the window is not the active one.
    QCOMPARE(open.Form->focusWidget(), edit);
  }
}

void TConnectionDialogsTest::everyTypeRoundTripsEachKindOfField_data() {
  QTest::addColumn<QString>("type");
  // The rows come from the registry, so a newly registered type is tested without any change here.
  for (const auto& type : TConnectionTypeRegistry::GetConnectionTypes()) QTest::newRow(type.ID.c_str()) << ToQ(type.ID);
}

// Opens the dialog on a stored configuration, changes the first field of each kind, confirms,
// hands the result to the engine and finds every change in the engine and in the file.
void TConnectionDialogsTest::everyTypeRoundTripsEachKindOfField() {
  QFETCH(QString, type);
  TFixture fixture;
  IPersistentObject config = NewConnectionConfig(FromQ(type));
  const std::string id = config->FindString("ID", "");
  // The dialog is opened on what the engine returns for this ID and not on the object made above,
  // so the round trip starts from a stored connection.
  fixture.Engine->AddConnection(config);
  auto open = OpenForm(*fixture.Engine, fixture.Engine->GetConnectionConfig(id), false);

  // One change made in the dialog: the path of the field and a check of the stored node. The same
  // check is applied to the engine's copy and to the one in the file. The lambdas copy their
  // expected values, because they run after the loop that created them.
  struct TChange {
    std::string Path;
    std::function<bool(const IPersistentStorage&)> Stored;
  };
  std::vector<TChange> changes;
  std::set<TConfigFieldKind> kinds;
  for (const auto& editor : open.Form->Editors()) {
    const TConnectionField& field = editor->Field();
    // The first editor of each kind is changed; later fields of a kind already seen keep their
    // values.
    if (kinds.count(field.Kind)) continue;
    kinds.insert(field.Kind);
    QWidget* widget = editor->Widget();
    const TConfigValue before = field.Get(*open.Data);
    switch (field.Kind) {
      case cfkInteger: {
        const int64_t old = std::get<int64_t>(before);
        // A port is limited to 1..65535 whatever Min and Max its field declares, because the
        // dialog refuses values outside that range. A field shown in hexadecimal is limited to
        // four digits, FFFF.
        const bool port = field.IntegerRead == cirPort;
        const int64_t min = port ? 1 : field.Min;
        const int64_t max = port ? 65535 : (editor->Options().Hex ? 0xFFFF : field.Max);
        // A step of 7 where the range allows, else of 1 (a card address is 0..3).
        int64_t value = old + 7 <= max ? old + 7 : old - 7 >= min ? old - 7 : old + 1 <= max ? old + 1 : old - 1;
        // With a range of 0..3 an old value of 0 becomes 1 and 3 becomes 2, since no step of 7
        // fits. A port of 65535 becomes 65528. An unchanged value would let the later checks pass
        // without any saving.
        QVERIFY2(value != old, editor->Path().c_str());
        // A hexadecimal field is filled the way it is read: 17 is typed as "0011" there and as
        // "17" in a decimal field.
        qobject_cast<QLineEdit*>(widget)->setText(
            ToQ(editor->Options().Hex ? Format("%.4x", value) : Format("%d", value)));
        changes.push_back({editor->Path(), [value](const IPersistentStorage& iNode) {
                             return iNode && iNode->GetType() == ptNumber && iNode->AsNumber()->GetIntValue() == value;
                           }});
        break;
      }
      case cfkString: {
        // The letter outside ASCII tests the conversion between QString and std::string, the
        // number inside must not turn the value into a number, and the path makes the text unique,
        // so that a value saved to the wrong field is noticed.
        const std::string value = "Änderung 12.5 " + editor->Path();
        // A string field may have a single-line or a multi-line editor. The cast gives null for
        // the latter, which then takes the other branch.
        if (auto* line = qobject_cast<QLineEdit*>(widget))
          line->setText(ToQ(value));
        else
          qobject_cast<QPlainTextEdit*>(widget)->setPlainText(ToQ(value));
        changes.push_back({editor->Path(), [value](const IPersistentStorage& iNode) {
                             return iNode && iNode->GetType() == ptString && iNode->AsString()->GetValue() == value;
                           }});
        break;
      }
      case cfkBoolean: {
        const bool value = !std::get<bool>(before);
        qobject_cast<QCheckBox*>(widget)->setChecked(value);
        changes.push_back({editor->Path(), [value](const IPersistentStorage& iNode) {
                             return iNode && iNode->GetType() == ptBoolean && iNode->AsBoolean()->GetValue() == value;
                           }});
        break;
      }
      case cfkEnum: {
        const auto count = static_cast<int64_t>(field.EnumKeys.size());
        // Moves to the next key and wraps round at the end: with three keys, index 2 becomes 0.
        // The row in the combo box has to match the position in EnumKeys, while the stored value
        // is the key itself, a string.
        const int64_t value = (std::get<int64_t>(before) + 1) % count;
        qobject_cast<QComboBox*>(widget)->setCurrentIndex(static_cast<int>(value));
        const std::string key = field.EnumKeys[static_cast<size_t>(value)];
        changes.push_back({editor->Path(), [key](const IPersistentStorage& iNode) {
                             return iNode && iNode->GetType() == ptString && iNode->AsString()->GetValue() == key;
                           }});
        break;
      }
      case cfkStringList: {
        // Empty lines and lines of blanks are dropped, but the blank at the end of "beta/2 "
        // stays. Four typed lines thus give an array of two.
        qobject_cast<QPlainTextEdit*>(widget)->setPlainText(QStringLiteral("alpha/1\n\n  \nbeta/2 "));
        changes.push_back({editor->Path(), [](const IPersistentStorage& iNode) {
                             if (!iNode || iNode->GetType() != ptArray) return false;
                             IPersistentArray array = iNode->AsArray();
                             return array->GetCount() == 2 && array->GetItem(0)->AsString()->GetValue() == "alpha/1" &&
                                    array->GetItem(1)->AsString()->GetValue() == "beta/2 ";
                           }});
        break;
      }
      // These kinds have no generic editor, so meeting one among Editors() is a failure and not
      // something to skip.
      case cfkObject:
      case cfkCustom: QFAIL("no generic editor for this kind"); break;
    }
  }
  // Every type has strings (the bridge or a host) and the parameter types the bridge switch.
  QVERIFY(kinds.count(cfkString));
  const bool accepted = open.Form->TryAccept();
  // Fetched so that a refusal shows the message the user would have seen and not merely that
  // TryAccept() returned false.
  const auto errors = fixture.Prompter->Texts("error");
  QVERIFY2(accepted, errors.empty() ? "" : errors.front().c_str());

  IPersistentObject result = open.Data->GetConfig();
  // The lookups below still use the old ID, so this relies on the ID not being among the fields
  // changed in the loop.
  fixture.Engine->SetConnectionConfig(id, result);
  IPersistentObject inEngine = fixture.Engine->GetConnectionConfig(id);
  IPersistentObject inFile = fixture.StoredConnection(id);
  QVERIFY(inFile);
  for (const auto& change : changes) {
    // The path is part of the failure text, with a prefix telling whether the value was lost on
    // the way into the engine or on the way to the file.
    QVERIFY2(change.Stored(NodeAt(inEngine, change.Path)), ("engine: " + change.Path).c_str());
    QVERIFY2(change.Stored(NodeAt(inFile, change.Path)), ("file: " + change.Path).c_str());
  }
  QCOMPARE(inFile->FindString("Type", ""), FromQ(type));
}

void TConnectionDialogsTest::mqttTopicsAreChecked() {
  TFixture fixture;
  auto open = OpenForm(*fixture.Engine, NewConnectionConfig("MQTT"), true);
  auto* subscribed = Widget<QPlainTextEdit>(*open.Form, "SubscribedTopics");
  auto* published = Widget<QPlainTextEdit>(*open.Form, "PublishedTopics");
  open.Form->show();
  // The first line is a valid filter, since + stands for one whole level. The other two are wrong
  // because # may stand only at the end, yet only the first wrong line is to be reported.
  subscribed->setPlainText(QStringLiteral("studio/+/on air\nbad/#/tail\nalso/#/bad"));
  // Valid as a filter but not as a topic to publish to, which may not contain wildcards. This
  // error has to wait until the subscribed topics are right.
  published->setPlainText(QStringLiteral("studio/+"));
  QVERIFY(!open.Form->TryAccept());
  // The message names the page, which is opened with the list focused.
  QCOMPARE(open.Form->Pages()->tabText(open.Form->Pages()->currentIndex()), QStringLiteral("Subscribed Topics"));
  QCOMPARE(open.Form->focusWidget(), subscribed);
  subscribed->setPlainText(QStringLiteral("studio/#"));
  QVERIFY(!open.Form->TryAccept());
  QCOMPARE(open.Form->Pages()->tabText(open.Form->Pages()->currentIndex()), QStringLiteral("Published Topics"));
  QCOMPARE(open.Form->focusWidget(), published);
  // Two attempts, two messages: each refusal stops at the first fault.
  QCOMPARE(fixture.Prompter->Texts("error"),
           (std::vector<std::string>{"Subscribed Topics: \"bad/#/tail\" is not a valid topic filter",
                                     "Published Topics: \"studio/+\" is not a valid topic"}));
  // After two refusals nothing has reached the data, not even the subscribed topics, which were
  // already valid at the second attempt.
  QVERIFY(open.Data->GetConfig()->FindArrayOrEmpty("SubscribedTopics")->GetCount() == 0);
  published->setPlainText(QStringLiteral("studio/1/tally"));
  QVERIFY(open.Form->TryAccept());
}

void TConnectionDialogsTest::secretsAreMaskedInEveryDialog() {
  TFixture fixture;
  // Collects what the loop has checked. The loop alone would also pass if IsSecretKey() matched
  // nothing or a field got another name, so a list of known secrets is compared with it at the
  // end.
  QStringList masked;
  for (const auto& type : TConnectionTypeRegistry::GetConnectionTypes()) {
    auto open = OpenForm(*fixture.Engine, NewConnectionConfig(type.ID), true);
    for (QLineEdit* edit : open.Form->findChildren<QLineEdit*>()) {
      const std::string key = FromQ(edit->objectName());
      // The object name is the field path, so the same rule that recognises a secret key decides
      // which edit lines must hide their text.
      if (!IsSecretKey(key)) continue;
      QVERIFY2(edit->echoMode() == QLineEdit::Password, (type.ID + ": " + key).c_str());
      masked << ToQ(type.ID + "/" + key);
    }
  }
  // The tokens were shown in clear before; the passwords always were masked.
  for (const char* secret : {"RESTAPI/AuthToken", "RESTAPI/AuthPassword", "DHDREST/Token", "HTTPClient/AuthToken",
                             "SMTP/Password", "MQTT/Password"})
    QVERIFY2(masked.contains(QString::fromLatin1(secret)), qPrintable(masked.join(' ')));
}

void TConnectionDialogsTest::listeningPortInUseIsRefused_data() {
  QTest::addColumn<QString>("type");
  QTest::addColumn<QString>("field");
  QTest::newRow("REST API") << "RESTAPI"
                            << "Port";
  QTest::newRow("web administration") << "WebAdmin"
                                      << "Port";
  QTest::newRow("Ember+ provider") << "EmberPlusProvider"
                                   << "Port";
  QTest::newRow("virtual core's ECP server") << "VirtualCore"
                                             << "ECPServerPort";
}

// Typed and clicked as a user would: the port another program holds, then OK.
void TConnectionDialogsTest::listeningPortInUseIsRefused() {
  // First a refusal while another socket holds the port, then acceptance in the same dialog once
  // the socket is closed. A type with an ECPServerEnabled box is also tried with the server
  // switched off.
  QFETCH(QString, type);
  QFETCH(QString, field);
  TFixture fixture;
  QTcpServer other;
  // Port 0 lets the system pick a free one. The socket keeps it until other.close(), so the port
  // stays taken for the first part of the test.
  QVERIFY(other.listen(QHostAddress::LocalHost, 0));
  const QString taken = QString::number(other.serverPort());
  auto openDialog = [&] {
    auto open = OpenForm(*fixture.Engine, NewConnectionConfig(FromQ(type)), true);
    open.Form->show();
    // The lambda returns a value, so QVERIFY, which contains a plain return, cannot be used in it.
    // A warning is logged instead.
    if (!QTest::qWaitForWindowExposed(open.Form.get())) qWarning("The dialog was not shown");
    TypeInto(*Widget<QLineEdit>(*open.Form, "ID"), type + QStringLiteral("1"));
    // The same address the other socket listens on, so that the two really compete for the port.
    TypeInto(*Widget<QLineEdit>(*open.Form, "BindIP"), QStringLiteral("127.0.0.1"));
    TypeInto(*Widget<QLineEdit>(*open.Form, FromQ(field).c_str()), taken);
    return open;
  };
  auto clickOK = [](QWidget& iForm) {
    ClickWidget(*iForm.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok));
  };
  auto open = openDialog();
  // Null for types without this box, which skip the block and go straight to the refusal.
  if (auto* enabled = Widget<QCheckBox>(*open.Form, "ECPServerEnabled")) {
    // Off, the port is not listened on and not checked.
    auto toggle = [](QCheckBox& iBox) {
      iBox.setFocus(Qt::TabFocusReason);
      QTest::keyClick(&iBox, Qt::Key_Space);
    };
    if (enabled->isChecked()) toggle(*enabled);
    QVERIFY(!enabled->isChecked());
    clickOK(*open.Form);
    QCOMPARE(open.Form->result(), int(QDialog::Accepted));
    QVERIFY(fixture.Prompter->Texts("error").empty());
    open = openDialog();
    // The earlier pointer belonged to the form that has just been replaced, so the box is looked
    // up again.
    enabled = Widget<QCheckBox>(*open.Form, "ECPServerEnabled");
    if (!enabled->isChecked()) toggle(*enabled);
    QVERIFY(enabled->isChecked());
  }
  // From another page: the refusal opens the port's own.
  QTabBar* tabs = open.Form->Pages()->tabBar();
  // A real click on the centre of the last tab, whose position depends on how many pages the type
  // has.
  QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(tabs->count() - 1).center());
  QCOMPARE(open.Form->Pages()->currentIndex(), tabs->count() - 1);
  clickOK(*open.Form);
  QVERIFY(open.Form->isVisible());
  QCOMPARE(
      fixture.Prompter->Texts("error"),
      std::vector<std::string>{"Port " + FromQ(taken) +
                               " is already in use on this computer: another program or connection listens on it."});
  auto* port = Widget<QLineEdit>(*open.Form, FromQ(field).c_str());
  QCOMPARE(open.Form->focusWidget(), port);
  // A control on a page that is not current is not visible, so this also shows that the page with
  // the port was opened.
  QVERIFY(port->isVisible());
  // Nothing in the dialog is changed before the second OK. That it is accepted now shows that the
  // port is tested anew on each OK and no earlier result is kept.
  other.close();
  clickOK(*open.Form);
  QCOMPARE(open.Form->result(), int(QDialog::Accepted));
  QVERIFY(!open.Form->isVisible());
}

void TConnectionDialogsTest::aRunningServerKeepsItsOwnPort() {
  QTcpServer probe;
  QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
  // Read before close(), since a closed server reports port 0. Closing then frees the port for the
  // REST API connection.
  const int port = probe.serverPort();
  probe.close();
  TFixture fixture(
      {R"({"Type":"RESTAPI","ID":"web","Enabled":true,"BindIP":"127.0.0.1","Port":)" + std::to_string(port) + "}"});
  fixture.Engine->StartEnabledConnections();
  // The connection must really be running and so hold its port. Otherwise the port would be free
  // and the dialog would have no conflict to overlook.
  QCOMPARE(fixture.Engine->GetConnectionState("web").State, csRunning);
  auto open = OpenForm(*fixture.Engine, fixture.Engine->GetConnectionConfig("web"), false);
  // Its own port is in use by itself: no conflict.
  QVERIFY(open.Form->TryAccept());
  QVERIFY(fixture.Prompter->Texts("error").empty());
}

void TConnectionDialogsTest::fileSettingsHaveABrowseButton_data() {
  QTest::addColumn<QString>("type");
  QTest::addColumn<QString>("field");
  QTest::newRow("HTTP client CA file") << "HTTPClient"
                                       << "CAFile";
  QTest::newRow("SMTP CA file") << "SMTP"
                                << "CAFile";
  QTest::newRow("Webhooks CA file") << "Webhooks"
                                    << "CAFile";
  QTest::newRow("Airlite library") << "Airlite"
                                   << "LibraryPath";
  QTest::newRow("Webstation library") << "Webstation"
                                      << "LibraryPath";
}

void TConnectionDialogsTest::fileSettingsHaveABrowseButton() {
  QFETCH(QString, type);
  QFETCH(QString, field);
  TFixture fixture;
  // The name contains a blank, so the path has to reach the field and the configuration without
  // being split or quoted.
  const std::string chosen = fixture.Root.File("studio ca.pem");
  WriteFileBytes(chosen, "x");
  auto open = OpenForm(*fixture.Engine, NewConnectionConfig(FromQ(type)), true);
  open.Form->show();
  auto* edit = Widget<QLineEdit>(*open.Form, FromQ(field).c_str());
  // The button is named after its field: CAFile has CAFileButton beside it.
  auto* button = open.Form->findChild<QWidget*>(field + QStringLiteral("Button"));
  QVERIFY(edit && button);
  // Brings up the first page, where the button is expected, so that the mouse click can reach it.
  open.Form->Pages()->setCurrentWidget(open.Form->Pages()->widget(0));
  QStringList asked;
  // Replaces the file dialog by a function that notes what it is asked and returns the prepared
  // path. The former chooser is kept to be put back.
  TChooseFile previous = SetFileChooser([&](QWidget*, const QString& iCaption, const QString& iCurrent,
                                            const QString& iFilter) -> std::optional<QString> {
    asked << iCaption << iCurrent << iFilter;
    return ToQ(chosen);
  });
  ClickWidget(*button);
  // Put back before the checks: a failing check leaves the function at once, and the installed
  // lambda refers to local variables that would then be gone.
  SetFileChooser(previous);
  // Each call adds three texts, so three entries mean that the chooser was asked exactly once.
  QCOMPARE(asked.size(), 3);
  QVERIFY(asked[0].startsWith(QStringLiteral("Select ")));
  // The chooser is offered the present content of the field: the library types start with a
  // default name, the CA file fields are empty.
  QCOMPARE(asked[1], QString::fromStdString(FromQ(field) == "LibraryPath" ? "libairlite.so" : ""));
  QVERIFY(asked[2].endsWith(QStringLiteral("Any File (*)")));
  QCOMPARE(edit->text(), ToQ(chosen));
  QVERIFY(open.Form->TryAccept());
  QCOMPARE(open.Data->GetConfig()->FindString(FromQ(field), ""), chosen);
}

void TConnectionDialogsTest::tabWalksEachPageInVisualOrder_data() {
  QTest::addColumn<QString>("type");
  for (const auto& type : TConnectionTypeRegistry::GetConnectionTypes()) QTest::newRow(type.ID.c_str()) << ToQ(type.ID);
}

// With Tab alone, on each page: its controls top to bottom (left to right in a row), then the
// page tabs, then OK and Cancel, and round again; every control of the page is met once.
void TConnectionDialogsTest::tabWalksEachPageInVisualOrder() {
  QFETCH(QString, type);
  TFixture fixture;
  auto open = OpenForm(*fixture.Engine, NewConnectionConfig(FromQ(type)), true);
  open.Form->show();
  QVERIFY(QTest::qWaitForWindowExposed(open.Form.get()));
  // An empty text means that the order is right; otherwise it describes the fault and becomes the
  // failure message.
  const QString fault = TabOrderFault(*open.Form);
  QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void TConnectionDialogsTest::retrieveFromDeviceRunsOffTheGuiThread() {
  TFixture fixture;
  // Declared before the form, so the peer is still there when the form is destroyed at the end.
  TScriptedTcpPeer peer;
  IPersistentObject config = NewConnectionConfig("LWRP");
  config->SetString("Host", "127.0.0.1");
  config->SetNumber("Port", peer.Port());
  auto open = OpenForm(*fixture.Engine, config, false);
  auto* retrieve = Widget<QPushButton>(*open.Form, "RetrieveFromDevice");
  auto* busy = Widget<QProgressBar>(*open.Form, "RetrieveBusy");
  auto* destinations = Widget<QLineEdit>(*open.Form, "DestinationCount");
  // The form is not shown in this test, so isVisible() would be false in any case. isHidden()
  // tells whether the bar itself has been hidden.
  QVERIFY(busy->isHidden());

  // The click returns while the node has not even been reached, and the event loop goes on.
  retrieve->click();
  QVERIFY(!retrieve->isEnabled());
  QVERIFY(!busy->isHidden());
  // The timer can fire only when the event loop runs. The peer has not accepted or answered
  // anything yet, so its firing shows that the query is not blocking the GUI thread.
  bool timerRan = false;
  QTimer::singleShot(0, [&] { timerRan = true; });
  QVERIFY(WaitForGui([&] { return timerRan; }));
  QVERIFY(peer.Accept());
  QVERIFY(peer.Expect("VER\r\n"));
  // The request has been sent but not answered, so the field must still hold its old value.
  QCOMPARE(destinations->text(), QStringLiteral("0"));
  // NSRC, NDST, NGPI, NGPO and INP fill the counts of sources, destinations, GPIs, GPOs and
  // inputs. The values all differ, so two swapped fields would be noticed.
  peer.Send("VER LWRP:1.4.3 DEVN:\"Node 7\" SYSV:2.1 NSRC:8 NDST:12 NGPI:4 NGPO:6 INP:2\r\n");
  // The button coming back on marks the end of the query; the fields may be read from then on.
  QVERIFY(WaitForGui([&] { return retrieve->isEnabled(); }));
  QVERIFY(busy->isHidden());
  QCOMPARE(destinations->text(), QStringLiteral("12"));
  QCOMPARE(Widget<QLineEdit>(*open.Form, "SourceCount")->text(), QStringLiteral("8"));
  QCOMPARE(Widget<QLineEdit>(*open.Form, "GPICount")->text(), QStringLiteral("4"));
  QCOMPARE(Widget<QLineEdit>(*open.Form, "GPOCount")->text(), QStringLiteral("6"));
  QCOMPARE(Widget<QLineEdit>(*open.Form, "MixpointCount")->text(), QStringLiteral("0"));  // no MIX key
  QCOMPARE(Widget<QLineEdit>(*open.Form, "InputCount")->text(), QStringLiteral("2"));
  QVERIFY(fixture.Prompter->Texts("error").empty());
  QVERIFY(open.Form->TryAccept());

  // A dialog closed while its query waits ends the query without a word.
  retrieve->click();
  QVERIFY(peer.Accept());
  QVERIFY(peer.Expect("VER\r\n"));
  // The connection is dropped with the request unanswered and the form is destroyed right after
  // it, so the end of the query may come when there is no form left to report to.
  peer.Drop();
  open.Form.reset();
  // Gives events still queued by the query the chance to run. An error raised by them would be
  // found by the next check.
  QCoreApplication::processEvents();
  QVERIFY(fixture.Prompter->Texts("error").empty());
}

void TConnectionDialogsTest::retrieveFromDeviceReportsAStrangeReply() {
  TFixture fixture;
  TScriptedTcpPeer peer;
  IPersistentObject config = NewConnectionConfig("LWRP");
  config->SetString("Host", "127.0.0.1");
  config->SetNumber("Port", peer.Port());
  auto open = OpenForm(*fixture.Engine, config, false);
  auto* retrieve = Widget<QPushButton>(*open.Form, "RetrieveFromDevice");
  retrieve->click();
  QVERIFY(peer.Accept());
  QVERIFY(peer.Expect("VER\r\n"));
  peer.Send("ERROR 1000 \"no such command\"\r\n");
  // The reply comes in through the event loop, so the message has to be waited for. The reply is
  // quoted in it without its line end.
  QVERIFY(WaitForGui([&] { return !fixture.Prompter->Texts("error").empty(); }));
  QCOMPARE(fixture.Prompter->Texts("error"),
           std::vector<std::string>{"Unexpected reply: ERROR 1000 \"no such command\""});
  QVERIFY(retrieve->isEnabled());
  // A reply that cannot be used leaves the counts as they were.
  QCOMPARE(Widget<QLineEdit>(*open.Form, "SourceCount")->text(), QStringLiteral("0"));

  // A port that no socket can use is refused before anything is sent.
  Widget<QLineEdit>(*open.Form, "Port")->setText(QStringLiteral("70000"));
  retrieve->click();
  // Checked without waiting: the refusal has to come during the click itself. back() is used
  // because the message about the strange reply is still the first in the list.
  QCOMPARE(fixture.Prompter->Texts("error").back(), std::string("Port must be a number from 1 to 65535 (not 70000)."));
  QVERIFY(retrieve->isEnabled());
}

QTEST_MAIN(TConnectionDialogsTest)
#include "ConnectionDialogsTest.moc"
