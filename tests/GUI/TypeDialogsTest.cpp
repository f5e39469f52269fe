// What the type dialogs do by hand beyond the field table: the DHD ECP element tabs with the
// Toolbox import and the right channel picker, the Livewire level grid, the virtual core's
// logic editor, the target lists of webhooks and e-mail with the clipboard, and the test
// e-mail sent off the GUI thread.

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>

#include "Classes/Engine.h"
#include "GUI/Clipboard.h"
#include "GUI/ConnectionDialogs.h"
#include "GUI/DHDECPConfigForm.h"
#include "GUI/VirtualCoreConfigForm.h"
#include "GUI/WindowState.h"
#include "GuiTestSupport.h"
#include "Protocols/DHDECP/ToolboxImport.h"
#include "Protocols/LWRP/LWRPConnection.h"
#include "Protocols/MIDI/MidiConnection.h"
#include "Protocols/Web/SMTPConnection.h"
#include "Protocols/Web/WebhooksConnection.h"
#include "ScriptedTcpPeer.h"

using namespace quintor;
using namespace quintor::test;

namespace {

struct TFixture {
  TFixture() : Root(ConfigJSON({})) {
    OpenWindowState(Root.Path());
    Engine = std::make_unique<TEngine>(Root.Path());
    Engine->Initialize();
  }
  ~TFixture() { Engine->Finalize(); }
  TPrompterScope Prompter;
  TRootFolder Root;
  std::unique_ptr<TEngine> Engine;
};

// The dialog of iData's class on iData itself.
std::unique_ptr<TBaseConnectionConfigForm> OpenOn(TFixture& iFixture, TBaseConnectionConfigData& iData) {
  return TBaseConnectionConfigForm::Create(nullptr, *iFixture.Engine, iData, false);
}

template <typename T>
std::unique_ptr<T> NewData(const std::string& iType) {
  auto data = TConnectionTypeRegistry::GetConnectionTypeInfo(iType).ConfigDataClass();
  return std::unique_ptr<T>(dynamic_cast<T*>(data.release()));
}

QPushButton* Button(QWidget& iForm, const char* iText) {
  for (auto* button : iForm.findChildren<QPushButton*>())
    if (button->text() == QString::fromLatin1(iText)) return button;
  return nullptr;
}

// Series 52 AudioIDs: bit 15 marks an output, bits 22-23 the signal type.
constexpr TDHDAudioID kMicL = 0x00010001;
constexpr TDHDAudioID kMicR = 0x00010002;
constexpr TDHDAudioID kStereoIn = 0x00410010;
constexpr TDHDAudioID kProgramOut = 0x00018001;
constexpr TDHDAudioID kGoneOut = 0x00018007;

const char* kTwoDevices =
    "[Logic.CoreA]\r\n0x0001=Wrong device\r\n"
    "[Logic.CoreB]\r\n0x1001=On Air\r\n0x0002=Mic Open\r\n0x1000=Skipped\r\n"
    "[Channels.CoreB.Mixer 1]\r\n0x0003=Mic 3;1;2\r\n"
    "[Potentiometer.CoreB]\r\n0x0005=Gain 5\r\n"
    "[Audio.CoreB]\r\n0x00010001=Mic L;x\r\n0x00010002=Mic R\r\n0x00410010=Stereo In\r\n0x00018001=PGM Out\r\n";

}  // namespace

class TTypeDialogsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void toolboxImportFillsTheWorkingCopyOnly();
  void toolboxImportCancelledOrRefused();
  void rightChannelIsPickedFromTheMonoInputs();
  void levelGridReadsCommasAndKeepsGarbageOut();
  void virtualCoreLogicEditor();
  void emailTargetsEditInPlaceAndThroughTheClipboard();
  void webhookTargetCopyLeavesThePasswordBehind();
  void targetDialogsTabInVisualOrder();
  void testEmailIsSentOffTheGuiThread();
  void uncPathInTheDefaultBodyRoundTrips();
  void midiDialogShowsTheChosenPortByPositionAndName();
};

void TTypeDialogsTest::toolboxImportFillsTheWorkingCopyOnly() {
  TFixture fixture;
  auto data = NewData<TDHDECPConnectionConfigData>("DHDECP");
  data->Logic(1).Description = "Red light";
  data->RoutingConfig = {{kProgramOut, "Old name", "Program", 0, true}, {kGoneOut, "Gone", "Away", 0, true}};
  auto form = OpenOn(fixture, *data);
  auto& dhd = dynamic_cast<TDHDECPConnectionConfigForm&>(*form);
  const std::string file = fixture.Root.File("export.dpx");
  WriteFileBytes(file, kTwoDevices);

  fixture.Prompter->Selections = {1};
  dhd.LoadToolboxData(file);
  QCOMPARE(fixture.Prompter->Texts("information"),
           (std::vector<std::string>{ToolboxMultipleDevicesText, "Loaded 8 captions and AudioIDs."}));
  QCOMPARE(fixture.Prompter->Texts("select"), std::vector<std::string>{"Select Device"});
  QCOMPARE(fixture.Prompter->LastItems, (std::vector<std::string>{"CoreA", "CoreB"}));

  // The tables show the copy; the configuration waits for OK.
  QCOMPARE(dhd.Logics()->item(0, 1)->text(), QStringLiteral("On Air"));
  QCOMPARE(dhd.Logics()->item(0, 2)->text(), QStringLiteral("Red light"));
  QCOMPARE(dhd.Channels()->item(2, 1)->text(), QStringLiteral("Mic 3"));
  QCOMPARE(dhd.Potentiometers()->item(4, 1)->text(), QStringLiteral("Gain 5"));
  QCOMPARE(dhd.Outputs()->rowCount(), 1);
  QCOMPARE(dhd.Outputs()->item(0, 0)->text(), QStringLiteral("00018001"));
  QCOMPARE(dhd.Outputs()->item(0, 2)->text(), QStringLiteral("PGM Out"));
  QCOMPARE(dhd.Outputs()->item(0, 3)->text(), QStringLiteral("Program"));
  QCOMPARE(dhd.Outputs()->item(0, 4)->checkState(), Qt::Checked);
  QCOMPARE(dhd.Inputs()->rowCount(), 3);
  QCOMPARE(dhd.Inputs()->item(2, 1)->text(), QStringLiteral("Stereo"));
  QVERIFY(data->Logic(1).Name.empty());
  QCOMPARE(data->RoutingConfig.size(), size_t(2));

  // Descriptions and request boxes are edited in the tables.
  dhd.Logics()->item(1, 2)->setText(QStringLiteral("Mic door"));
  dhd.Logics()->item(1, 0)->setCheckState(Qt::Checked);
  dhd.Fader(3)->item(47, 1)->setText(QStringLiteral("Last fader"));
  dhd.Outputs()->item(0, 4)->setCheckState(Qt::Unchecked);
  QVERIFY(form->TryAccept());
  QCOMPARE(data->Logic(1).Name, std::string("On Air"));
  QCOMPARE(data->Logic(2).Description, std::string("Mic door"));
  QVERIFY(data->Logic(2).Request);
  QCOMPARE(data->Fader(3, 48).Description, std::string("Last fader"));
  QCOMPARE(data->RoutingConfig.size(), size_t(4));
  QCOMPARE(data->RoutingConfig.back().AudioID, kProgramOut);
  QCOMPARE(data->RoutingConfig.back().Description, std::string("Program"));
  QVERIFY(!data->RoutingConfig.back().Request);
}

void TTypeDialogsTest::toolboxImportCancelledOrRefused() {
  TFixture fixture;
  auto data = NewData<TDHDECPConnectionConfigData>("DHDECP");
  data->Logic(7).Name = "Kept";
  auto form = OpenOn(fixture, *data);
  auto& dhd = dynamic_cast<TDHDECPConnectionConfigForm&>(*form);
  const std::string file = fixture.Root.File("export.dpx");
  WriteFileBytes(file, kTwoDevices);
  dhd.LoadToolboxData(file);  // the device choice cancelled
  QCOMPARE(dhd.Work().LogicConfig[6].Name, std::string("Kept"));
  QCOMPARE(fixture.Prompter->Texts("information"), std::vector<std::string>{ToolboxMultipleDevicesText});

  WriteFileBytes(file, "[Channels.CoreB.Mixer 1]\n0x0003=Mic 3\n");
  RunGuarded([&] { dhd.LoadToolboxData(file); });
  RunGuarded([&] { dhd.LoadToolboxData(fixture.Root.File("missing.dpx")); });
  const auto errors = fixture.Prompter->Texts("error");
  QCOMPARE(errors.size(), size_t(2));
  QCOMPARE(errors[0], std::string(ToolboxNoLogicSectionText));
  QVERIFY(errors[1].find("missing.dpx") != std::string::npos);
  QCOMPARE(dhd.Logics()->item(6, 1)->text(), QStringLiteral("Kept"));
}

void TTypeDialogsTest::rightChannelIsPickedFromTheMonoInputs() {
  TFixture fixture;
  auto data = NewData<TDHDECPConnectionConfigData>("DHDECP");
  data->RoutingConfig = {
      {kMicR, "Mic R", "", 0, false}, {kStereoIn, "Stereo", "", 0, false}, {kMicL, "Mic L", "Host", 0x00077777, false}};
  auto form = OpenOn(fixture, *data);
  auto& dhd = dynamic_cast<TDHDECPConnectionConfigForm&>(*form);
  QTableWidget* inputs = dhd.Inputs();
  // A stored right channel that is no known mono input shows "?"; a stereo input has none.
  QCOMPARE(inputs->item(2, 4)->text(), QStringLiteral("?"));
  QVERIFY(!(inputs->item(1, 4)->flags() & Qt::ItemIsEditable));
  QVERIFY(inputs->item(2, 4)->flags() & Qt::ItemIsEditable);

  QAbstractItemDelegate* delegate = inputs->itemDelegateForColumn(4);
  const QModelIndex cell = inputs->model()->index(2, 4);
  QStyleOptionViewItem option;
  std::unique_ptr<QWidget> editor(delegate->createEditor(inputs->viewport(), option, cell));
  delegate->setEditorData(editor.get(), cell);
  auto* edit = editor->findChild<QLineEdit*>();
  QCOMPARE(edit->text(), QStringLiteral("00077777"));
  fixture.Prompter->Selections = {2};
  editor->findChild<QToolButton*>()->click();
  // "(none)", then the mono inputs sorted by AudioID; the stereo input is not offered.
  QCOMPARE(fixture.Prompter->LastItems, (std::vector<std::string>{"(none)", "00010001 - Host", "00010002 - Mic R"}));
  QCOMPARE(edit->text(), QStringLiteral("00010002"));
  delegate->setModelData(editor.get(), inputs->model(), cell);
  QCOMPARE(inputs->item(2, 4)->text(), QStringLiteral("00010002 - Mic R"));

  // "(none)" empties the edit, which stores 0.
  fixture.Prompter->Selections = {0};
  editor->findChild<QToolButton*>()->click();
  QCOMPARE(edit->text(), QString());
  delegate->setModelData(editor.get(), inputs->model(), cell);
  QCOMPARE(dhd.Work().RoutingConfig[2].RightChannel, TDHDAudioID{0});
  edit->setText(QStringLiteral("10001"));
  delegate->setModelData(editor.get(), inputs->model(), cell);
  QVERIFY(form->TryAccept());
  QCOMPARE(data->RoutingConfig[2].RightChannel, TDHDAudioID{0x00010001});
}

void TTypeDialogsTest::levelGridReadsCommasAndKeepsGarbageOut() {
  TFixture fixture;
  auto data = NewData<TLWRPConnectionConfigData>("LWRP");
  auto form = OpenOn(fixture, *data);
  auto* grid = form->findChild<QTableWidget*>(QStringLiteral("LevelDetection"));
  QCOMPARE(grid->rowCount(), 48);
  QCOMPARE(grid->item(0, 0)->text(), QStringLiteral("Input 1"));
  QCOMPARE(grid->item(24, 0)->text(), QStringLiteral("Output 1"));
  QCOMPARE(grid->item(0, 1)->text(), QStringLiteral("-60.0"));
  grid->item(0, 1)->setText(QStringLiteral("-42,5"));
  QCOMPARE(grid->item(0, 1)->text(), QStringLiteral("-42.5"));
  grid->item(25, 3)->setText(QStringLiteral("loud"));
  QCOMPARE(grid->item(25, 3)->text(), QStringLiteral("-10.0"));
  grid->item(25, 4)->setText(QStringLiteral("1250"));
  grid->item(25, 2)->setText(QStringLiteral("soon"));
  grid->item(24, 0)->setCheckState(Qt::Checked);
  QVERIFY(form->TryAccept());
  QCOMPARE(data->LevelConfig(ldtInput, 1).SilenceLevel, -42.5);
  QCOMPARE(data->LevelConfig(ldtOutput, 2).ClipLevel, -10.0);
  QCOMPARE(data->LevelConfig(ldtOutput, 2).ClipDuration, 1250);
  QCOMPARE(data->LevelConfig(ldtOutput, 2).SilenceDuration, 3000);
  QVERIFY(data->LevelConfig(ldtOutput, 1).Enabled);
  QVERIFY(!data->LevelConfig(ldtInput, 1).Enabled);
}

void TTypeDialogsTest::virtualCoreLogicEditor() {
  TFixture fixture;
  auto data = NewData<TVirtualCoreConnectionConfigData>("VirtualCore");
  data->Logic(1).Name = "Mic 1";
  data->Logic(2).Name = "Mic 2";
  data->Logic(9).Interlock = 12;
  auto form = OpenOn(fixture, *data);
  auto& core = dynamic_cast<TVirtualCoreConnectionConfigForm&>(*form);
  QTableWidget* list = core.LogicList();
  QCOMPARE(list->rowCount(), VirtualCoreLogicCount);
  QCOMPARE(list->item(8, 3)->text(), QStringLiteral("12"));
  QCOMPARE(list->item(0, 2)->text(), QString());  // an input logic shows no concatenation

  core.SelectLogic(3);
  auto* label = form->findChild<QLineEdit*>(QStringLiteral("Label"));
  QTest::keyClicks(label, QStringLiteral("Any mic"));
  form->findChild<QComboBox*>(QStringLiteral("Concatenation"))->setCurrentIndex(1);  // OR
  core.AddSources({1, 2}, lcRisingEdge);
  QCOMPARE(list->item(2, 1)->text(), QStringLiteral("Any mic"));
  QCOMPARE(list->item(2, 2)->text(), QStringLiteral("OR"));
  QCOMPARE(core.SourceList()->rowCount(), 2);
  QCOMPARE(core.SourceList()->item(1, 0)->text(), QStringLiteral("2 - Mic 2"));
  QCOMPARE(core.SourceList()->item(1, 1)->text(), QStringLiteral("Rising Edge"));

  // The interlock box off stores no bus.
  core.SelectLogic(9);
  auto* interlock = form->findChild<QSpinBox*>();
  QCOMPARE(interlock->value(), 12);
  for (auto* box : form->findChildren<QCheckBox*>())
    if (box->text() == QStringLiteral("Interlock Logic Bus No.:")) box->setChecked(false);
  QCOMPARE(list->item(8, 3)->text(), QString());
  QVERIFY(form->TryAccept());
  QCOMPARE(data->Logic(3).Name, std::string("Any mic"));
  QCOMPARE(data->Logic(3).Concatenation, lcOr);
  QCOMPARE(data->Logic(3).Sources.size(), size_t(2));
  QCOMPARE(data->Logic(3).Sources[0].Logic, 1);
  QCOMPARE(data->Logic(3).Sources[1].Condition, lcRisingEdge);
  QCOMPARE(data->Logic(9).Interlock, 0);
}

void TTypeDialogsTest::emailTargetsEditInPlaceAndThroughTheClipboard() {
  TFixture fixture;
  auto data = NewData<TSMTPConnectionConfigData>("SMTP");
  data->ID = "mail-1";
  data->Targets[0] = {"", "Alarm", "Line one\nLine two"};
  {
    auto form = OpenOn(fixture, *data);
    auto* targets = form->findChild<QTableWidget*>(QStringLiteral("Targets"));
    QCOMPARE(targets->rowCount(), SMTPTargetCount);
    QCOMPARE(targets->item(0, 3)->text(), QStringLiteral("Line one Line two"));
    QVERIFY(!(targets->item(0, 3)->flags() & Qt::ItemIsEditable));
    targets->item(0, 1)->setText(QStringLiteral("desk@example.org"));
    targets->selectRow(0);
    Button(*form, "Copy")->click();
    QVERIFY(ClipboardHasFormat(SMTPTargetClipboardFormat));
    QVERIFY(ClipboardText().find("desk@example.org") != std::string::npos);
    targets->selectRow(5);
    Button(*form, "Paste")->click();
    QCOMPARE(targets->item(5, 2)->text(), QStringLiteral("Alarm"));
    // Plain text that is no target is refused with the clipboard's error.
    PutOnClipboard({{SMTPTargetClipboardFormat, ParsePersistentJSON("[1, 2]")}}, "[1, 2]");
    targets->selectRow(6);
    Button(*form, "Paste")->click();
    QCOMPARE(fixture.Prompter->Texts("error"), std::vector<std::string>{"Cannot read clipboard data: 0"});
    targets->horizontalHeader()->resizeSection(1, 210);
    QVERIFY(form->TryAccept());
  }
  QCOMPARE(data->Targets[0].Recipient, std::string("desk@example.org"));
  QCOMPARE(data->Targets[5].Recipient, std::string("desk@example.org"));
  QCOMPARE(data->Targets[5].Body, std::string("Line one\nLine two"));
  QCOMPARE(data->Targets[6].Subject, std::string());
  QVERIFY(WindowStateIni().ReadString("TargetColumns mail-1", "ColumnWidths", "").find(",210,") != std::string::npos);
}

void TTypeDialogsTest::webhookTargetCopyLeavesThePasswordBehind() {
  TFixture fixture;
  auto data = NewData<TWebhooksConnectionConfigData>("Webhooks");
  data->Targets[0].URL = "https://hooks.example.org/a";
  data->Targets[0].AuthPassword = "s3cret";
  data->Targets[0].Method = wmPUT;
  auto form = OpenOn(fixture, *data);
  auto* targets = form->findChild<QTableWidget*>(QStringLiteral("Targets"));
  QCOMPARE(targets->item(0, 1)->text(), QStringLiteral("HTTP PUT"));
  targets->selectRow(0);
  Button(*form, "Copy")->click();
  QVERIFY(ClipboardText().find("s3cret") == std::string::npos);
  targets->selectRow(63);
  Button(*form, "Paste")->click();
  QCOMPARE(targets->item(63, 2)->text(), QStringLiteral("https://hooks.example.org/a"));
  QVERIFY(form->TryAccept());
  QCOMPARE(data->Targets[63].URL, std::string("https://hooks.example.org/a"));
  QCOMPARE(data->Targets[63].Method, wmPUT);
  QCOMPARE(data->Targets[63].AuthPassword, std::string());
  QCOMPARE(data->Targets[0].AuthPassword, std::string("s3cret"));
}

void TTypeDialogsTest::testEmailIsSentOffTheGuiThread() {
  TFixture fixture;
  TScriptedTcpPeer server;
  auto data = NewData<TSMTPConnectionConfigData>("SMTP");
  data->SMTPSettings.Host = "127.0.0.1";
  data->SMTPSettings.Port = server.Port();
  data->DefaultRecipient = "ops@example.org";
  auto form = OpenOn(fixture, *data);
  auto* send = form->findChild<QPushButton*>(QStringLiteral("SendTestEmail"));
  fixture.Prompter->Inputs = {std::string("night@example.org")};
  send->click();
  QCOMPARE(fixture.Prompter->LastInputDefault, std::string("ops@example.org"));
  QCOMPARE(fixture.Prompter->Texts("input"), std::vector<std::string>{"Send test e-mail: Recipient address:"});
  // The server has not greeted yet: the click came back and the button waits.
  QVERIFY(!send->isEnabled());
  QVERIFY(server.Accept());
  server.Send("421 Service not available\r\n");
  server.Drop();
  QVERIFY(WaitForGui([&] { return send->isEnabled(); }, 60000));
  QCOMPARE(fixture.Prompter->Texts("error").size(), size_t(1));
  QVERIFY(fixture.Prompter->Texts("information").empty());

  // Cancelling the recipient question sends nothing.
  send->click();
  QVERIFY(send->isEnabled());
  QCOMPARE(fixture.Prompter->Texts("input").size(), size_t(2));
}

// A UNC path in the default body: shown as written, kept through the dialog and the file (the
// stored form doubles every backslash).
void TTypeDialogsTest::uncPathInTheDefaultBodyRoundTrips() {
  TFixture fixture;
  auto data = NewData<TSMTPConnectionConfigData>("SMTP");
  data->DefaultBody = "Log in \\\\server\\share\\on-air";
  {
    auto form = OpenOn(fixture, *data);
    auto* body = form->findChild<QPlainTextEdit*>(QStringLiteral("DefaultBody"));
    QVERIFY(body);
    QCOMPARE(body->toPlainText(), QStringLiteral("Log in \\\\server\\share\\on-air"));
    body->setPlainText(body->toPlainText() + QStringLiteral("\nsee \\\\nas\\n"));
    QVERIFY(form->TryAccept());
  }
  const std::string expected = "Log in \\\\server\\share\\on-air\nsee \\\\nas\\n";
  QCOMPARE(data->DefaultBody, expected);
  const auto stored = data->GetConfig();
  QCOMPARE(stored->FindString("DefaultBody", ""),
           std::string("Log in \\\\\\\\server\\\\share\\\\on-air\\nsee \\\\\\\\nas\\\\n"));
  auto reread = NewData<TSMTPConnectionConfigData>("SMTP");
  reread->SetConfig(ParsePersistentJSON(stored->AsJSon())->AsObject());
  QCOMPARE(reread->DefaultBody, expected);
}

// The port chosen is shown by its position and its name, also when it is not attached now (no
// MIDI system here lists none), and saving without a new choice keeps both.
void TTypeDialogsTest::midiDialogShowsTheChosenPortByPositionAndName() {
  TFixture fixture;
  auto data = NewData<TMidiInputConnectionConfigData>("MidiInput");
  data->DeviceIndex = 3;
  data->DeviceName = "Pads:Pads MIDI 1 24:0";
  {
    auto form = OpenOn(fixture, *data);
    auto* chosen = form->findChild<QLabel*>(QStringLiteral("DeviceName"));
    QVERIFY(chosen);
    QCOMPARE(chosen->text(), QStringLiteral("port 3, Pads:Pads MIDI 1 24:0"));
    QVERIFY(form->TryAccept());
  }
  QCOMPARE(data->DeviceIndex, 3);
  QCOMPARE(data->DeviceName, std::string("Pads:Pads MIDI 1 24:0"));
}

// A target's own dialog, opened by a double-click on its number, with the Tab key alone.
void TTypeDialogsTest::targetDialogsTabInVisualOrder() {
  for (const char* type : {"SMTP", "Webhooks"}) {
    TFixture fixture;
    auto data = TConnectionTypeRegistry::GetConnectionTypeInfo(type).ConfigDataClass();
    data->ID = std::string("target-") + type;
    auto form = OpenOn(fixture, *data);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    auto* targets = form->findChild<QTableWidget*>(QStringLiteral("Targets"));
    QVERIFY(targets);
    for (int page = 0; page < form->Pages()->count(); ++page)
      if (form->Pages()->widget(page)->isAncestorOf(targets)) form->Pages()->setCurrentIndex(page);
    QString fault = QStringLiteral("(not opened)");
    TModalSteps steps({[&](QWidget& iDialog) {
      fault = TabOrderFault(static_cast<QDialog&>(iDialog));
      static_cast<QDialog&>(iDialog).reject();
    }});
    DoubleClickIndex(*targets, targets->model()->index(0, 0));
    QVERIFY(WaitForGui([&] { return steps.Remaining() == 0; }));
    QVERIFY2(fault.isEmpty(), qPrintable(QString::fromLatin1(type) + QStringLiteral(": ") + fault));
  }
}

QTEST_MAIN(TTypeDialogsTest)
#include "TypeDialogsTest.moc"
