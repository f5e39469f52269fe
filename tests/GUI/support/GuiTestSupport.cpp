#include "GuiTestSupport.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolBar>

#include <filesystem>

#include "Classes/Engine.h"

namespace quintor::test {

namespace {

class TGuiFakeConfigData : public TConnectionConfigDataClass<TGuiFakeConfigData, TBaseParameterConnectionConfigData> {
 public:
  static const TConnectionClassAttributes& Attributes() {
    static const TConnectionClassAttributes s{.Parent = &TBaseParameterConnectionConfigData::Attributes(),
                                              .ID = "GuiFake",
                                              .Category = "Test",
                                              .Description = "Desktop test device"};
    return s;
  }

 protected:
  void DoEnumerateParameters(const TAddParameter& iAdd) const override {
    for (int i = 1; i <= 8; ++i)
      iAdd(TParameterInfo("logic/" + std::to_string(i), "Logic " + std::to_string(i), "",
                          TParameterValueDefinition::NewBoolean(), {tsCanRead, tsCanWrite}));
    iAdd(TParameterInfo("level", "Level", "", TParameterValueDefinition::NewFloat(), {tsCanRead}));
    iAdd(TParameterInfo("gain", "Gain", "", TParameterValueDefinition::NewFloat(), {tsCanWrite}));
    iAdd(TParameterInfo("name", "Name", "", TParameterValueDefinition::NewString(), {tsCanRead, tsCanWrite}));
    iAdd(TParameterInfo("channel/2/level", "Channel 2 Level", "", TParameterValueDefinition::NewFloat(),
                        {tsCanRead, tsCanWrite}));
  }
};

std::mutex gRequestsLock;
std::vector<TGuiFakeConnection::TRequest> gRequests;

const bool gRegistered = TConnectionTypeRegistry::RegisterConnectionType(
    TConnectionTypeInfo::Create<TGuiFakeConnection, TGuiFakeConfigData>());

std::string Escaped(const std::string& iText) {
  auto node = NewPersistentString(iText);
  return node->AsJSon();
}

}  // namespace

bool TRecordingPrompter::AskConfirmation(const std::string& iText, bool iDefaultYes) {
  Entries.push_back({"confirm", iText, iDefaultYes});
  if (Confirmations.empty()) return false;
  bool answer = Confirmations.front();
  Confirmations.pop_front();
  return answer;
}

void TRecordingPrompter::ShowError(const std::string& iText) { Entries.push_back({"error", iText, false}); }

void TRecordingPrompter::ShowInformation(const std::string& iText) { Entries.push_back({"information", iText, false}); }

std::optional<size_t> TRecordingPrompter::SelectItem(const std::string& iCaption, const std::string& iDescription,
                                                     const std::vector<std::string>& iItems, int) {
  Entries.push_back({"select", iCaption + (iDescription.empty() ? "" : ": " + iDescription), false});
  LastItems = iItems;
  if (Selections.empty()) return std::nullopt;
  auto answer = Selections.front();
  Selections.pop_front();
  return answer;
}

std::optional<std::string> TRecordingPrompter::InputQuery(const std::string& iCaption, const std::string& iPrompt,
                                                          const std::string& iDefault) {
  Entries.push_back({"input", iCaption + ": " + iPrompt, false});
  LastInputDefault = iDefault;
  if (Inputs.empty()) return std::nullopt;
  auto answer = Inputs.front();
  Inputs.pop_front();
  return answer;
}

std::vector<std::string> TRecordingPrompter::Texts(const std::string& iKind) const {
  std::vector<std::string> texts;
  for (const auto& entry : Entries)
    if (entry.Kind == iKind) texts.push_back(entry.Text);
  return texts;
}

TPrompterScope::TPrompterScope() {
  auto prompter = std::make_unique<TRecordingPrompter>();
  fPrompter = prompter.get();
  fPrevious = SetPrompter(std::move(prompter));
}

TPrompterScope::~TPrompterScope() { SetPrompter(std::move(fPrevious)); }

TRootFolder::TRootFolder(const std::string& iConfigJSON) : fPath(fDir.Path().string() + "/") {
  std::filesystem::create_directories(fPath + "Log");
  if (!iConfigJSON.empty()) WriteFileBytes(fPath + "config.json", iConfigJSON);
}

std::string FakeConnectionJSON(const std::string& iID, const std::string& iDescription, bool iEnabled,
                               const std::string& iLocation, const std::string& iGroup) {
  return "{\"Type\":\"GuiFake\",\"ID\":" + Escaped(iID) + ",\"Description\":" + Escaped(iDescription) +
         ",\"Location\":" + Escaped(iLocation) + ",\"Group\":" + Escaped(iGroup) +
         ",\"Enabled\":" + (iEnabled ? "true" : "false") + "}";
}

std::string ConfigJSON(const std::vector<std::string>& iConnections) {
  std::string text = "{\"Connections\":[";
  for (size_t i = 0; i < iConnections.size(); ++i) text += (i ? "," : "") + iConnections[i];
  return text + "]}";
}

TGuiFakeConnection::~TGuiFakeConnection() { StopParameterThreads(); }

void TGuiFakeConnection::DoStart() {}

void TGuiFakeConnection::DoSetParameter(TSetParameterInfo& ioInfo) {
  {
    std::lock_guard lock(gRequestsLock);
    gRequests.push_back({GetConnectionID(), ioInfo.Parameter, ioInfo.Value});
  }
  ioInfo.Handled = true;
  ioInfo.Echo = true;
  ioInfo.EchoValue = ioInfo.Value;
}

std::vector<TGuiFakeConnection::TRequest> TGuiFakeConnection::Requests() {
  std::lock_guard lock(gRequestsLock);
  return gRequests;
}

void TGuiFakeConnection::ClearRequests() {
  std::lock_guard lock(gRequestsLock);
  gRequests.clear();
}

TGuiFakeConnection* FindFakeConnection(TEngine& iEngine, const std::string& iID) {
  return dynamic_cast<TGuiFakeConnection*>(iEngine.GetActiveConnection(iID));
}

TModalSteps::TModalSteps(std::vector<TStep> iSteps, int iGraceMs)
    : fSteps(iSteps.begin(), iSteps.end()), fGraceMs(iGraceMs), fTimer(new QTimer) {
  fTimer->setInterval(10);
  QObject::connect(fTimer, &QTimer::timeout, [this] { Tick(); });
  fTimer->start();
}

TModalSteps::~TModalSteps() { delete fTimer; }

void TModalSteps::Tick() {
  QWidget* modal = QApplication::activeModalWidget();
  if (!modal || !modal->isVisible()) {
    fIdleMs = 0;
    return;
  }
  auto* dialog = qobject_cast<QDialog*>(modal);
  if (QTest::currentTestFailed() || (fSteps.empty() && (fIdleMs += 10) > fGraceMs)) {
    if (dialog) dialog->reject();
    return;
  }
  if (fSteps.empty()) return;
  TStep step = std::move(fSteps.front());
  fSteps.pop_front();
  fCaptions.push_back(modal->windowTitle().toStdString());
  step(*modal);
}

namespace {
QPoint RowPoint(QAbstractItemView& iView, const QModelIndex& iIndex) {
  iView.scrollTo(iIndex);
  return iView.visualRect(iIndex).center();
}
}  // namespace

void ClickIndex(QAbstractItemView& iView, const QModelIndex& iIndex) {
  QTest::mouseClick(iView.viewport(), Qt::LeftButton, {}, RowPoint(iView, iIndex));
}

void DoubleClickIndex(QAbstractItemView& iView, const QModelIndex& iIndex) {
  // What a mouse sends: QTest's double-click alone lacks the first press, which a view takes
  // as a plain press.
  const QPoint point = RowPoint(iView, iIndex);
  QTest::mouseClick(iView.viewport(), Qt::LeftButton, {}, point);
  QTest::mouseDClick(iView.viewport(), Qt::LeftButton, {}, point);
  QTest::mouseRelease(iView.viewport(), Qt::LeftButton, {}, point);
}

void ClickWidget(QWidget& iWidget) { QTest::mouseClick(&iWidget, Qt::LeftButton, {}, iWidget.rect().center()); }

void TypeInto(QWidget& iEdit, const QString& iText) {
  iEdit.setFocus(Qt::MouseFocusReason);
  QTest::keyClick(&iEdit, Qt::Key_A, Qt::ControlModifier);
  if (iText.isEmpty())
    QTest::keyClick(&iEdit, Qt::Key_Delete);
  else
    QTest::keyClicks(&iEdit, iText);
}

QWidget* ToolButtonFor(QWidget& iRoot, QAction* iAction) {
  for (QToolBar* bar : iRoot.findChildren<QToolBar*>())
    if (QWidget* button = bar->widgetForAction(iAction)) return button;
  return nullptr;
}

bool WaitForGui(const std::function<bool()>& iCondition, int iTimeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!iCondition()) {
    if (timer.elapsed() > iTimeoutMs) return iCondition();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

}  // namespace quintor::test
