#include "GuiTestSupport.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>

#include <algorithm>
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

namespace {

// iFirst is seen before iSecond when read as text: a row above it, or left of it in the same row.
bool ComesBefore(const QRect& iFirst, const QRect& iSecond) {
  if (iFirst.bottom() < iSecond.top()) return true;
  if (iSecond.bottom() < iFirst.top()) return false;
  return iFirst.left() < iSecond.left();
}

QString Name(const QWidget* iWidget) {
  if (!iWidget) return QStringLiteral("(none)");
  return QString::fromLatin1(iWidget->metaObject()->className()) + QLatin1Char(' ') + iWidget->objectName();
}

}  // namespace

QString TabOrderFault(QDialog& iDialog) {
  QTabWidget* pages = nullptr;
  for (QTabWidget* found : iDialog.findChildren<QTabWidget*>())
    if (!pages || found->isAncestorOf(pages)) pages = found;
  QTabBar* tabs = pages ? pages->tabBar() : nullptr;
  std::vector<QWidget*> buttons;
  if (auto* box = iDialog.findChild<QDialogButtonBox*>()) {
    for (QAbstractButton* button : box->buttons())
      if (button->isVisible() && button->isEnabled()) buttons.push_back(button);
    std::sort(buttons.begin(), buttons.end(), [](QWidget* iA, QWidget* iB) { return iA->x() < iB->x(); });
  }
  if (buttons.empty()) return QStringLiteral("no buttons");
  const int pageCount = tabs ? tabs->count() : 1;
  for (int page = 0; page < pageCount; ++page) {
    QWidget* area = &iDialog;
    QString where = iDialog.windowTitle() + QStringLiteral(": ");
    if (tabs) {
      QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(page).center());
      if (pages->currentIndex() != page) return where + QStringLiteral("page %1 not opened by a click").arg(page);
      area = pages->currentWidget();
      where = iDialog.windowTitle() + QLatin1Char('/') + tabs->tabText(page) + QStringLiteral(": ");
    }
    // From the last button round to it again.
    QWidget* start = buttons.back();
    start->setFocus(Qt::TabFocusReason);
    std::vector<QWidget*> walked;
    for (int step = 0;; ++step) {
      if (step == 300) return where + QStringLiteral("Tab never comes back");
      // The dialog's own focus, not the application's: a click on the window below that is
      // still queued on a busy machine can make that window the active one again after the
      // dialog showed, and the keys would walk it instead.
      QTest::keyClick(iDialog.focusWidget(), Qt::Key_Tab);
      QWidget* focused = iDialog.focusWidget();
      if (focused == start) break;
      if (!focused || std::find(walked.begin(), walked.end(), focused) != walked.end())
        return where + QStringLiteral("Tab stays on or meets again ") + Name(focused);
      walked.push_back(focused);
    }
    std::vector<QWidget*> tail;
    if (tabs) tail.push_back(tabs);
    tail.insert(tail.end(), buttons.begin(), buttons.end() - 1);
    if (walked.size() < tail.size() || !std::equal(tail.begin(), tail.end(), walked.end() - tail.size())) {
      QStringList names;
      for (QWidget* met : walked) names << Name(met);
      return where + QStringLiteral("the page tabs and the buttons do not come last, in order: ") +
             names.join(QStringLiteral(", "));
    }
    const std::vector<QWidget*> controls(walked.begin(), walked.end() - tail.size());
    for (QWidget* control : controls)
      if (!area->isAncestorOf(control) || (pages && pages->isAncestorOf(control) != (area != &iDialog)))
        return where + Name(control) + QStringLiteral(" is not on the page");
    for (size_t i = 1; i < controls.size(); ++i) {
      const QRect before(controls[i - 1]->mapTo(&iDialog, QPoint()), controls[i - 1]->size());
      const QRect after(controls[i]->mapTo(&iDialog, QPoint()), controls[i]->size());
      if (!ComesBefore(before, after))
        return where + Name(controls[i - 1]) + QStringLiteral(" comes before ") + Name(controls[i]);
    }
    // Every control the page shows is on the way (a part of one on the way counts, a spin box's edit).
    for (QWidget* control : area->findChildren<QWidget*>()) {
      if (!control->isVisibleTo(area) || !control->isEnabled() || !(control->focusPolicy() & Qt::TabFocus) ||
          control->focusProxy() || control == tabs || (area == &iDialog && pages && pages->isAncestorOf(control)))
        continue;
      if (std::find(buttons.begin(), buttons.end(), control) != buttons.end()) continue;
      bool inside = false;
      for (QWidget* met : controls) inside = inside || met == control || met->isAncestorOf(control);
      if (!inside) return where + Name(control) + QStringLiteral(" is never reached with Tab");
    }
  }
  return {};
}

QPushButton* Button(QWidget& iDialog, QDialogButtonBox::StandardButton iWhich) {
  auto* box = iDialog.findChild<QDialogButtonBox*>();
  return box ? box->button(iWhich) : nullptr;
}

QTreeWidgetItem* FindType(QTreeWidget& iTree, const QString& iCategory, const QString& iDescription) {
  for (QTreeWidgetItem* category : iTree.findItems(iCategory, Qt::MatchExactly))
    for (int i = 0; i < category->childCount(); ++i)
      if (category->child(i)->text(0) == iDescription) return category->child(i);
  return nullptr;
}

QString TabOrderFaults(const std::vector<TNamedDialogMaker>& iDialogs) {
  for (const auto& [name, make] : iDialogs) {
    std::unique_ptr<QDialog> dialog = make();
    dialog->show();
    if (!QTest::qWaitForWindowExposed(dialog.get())) return name + QStringLiteral(": never shown");
    const QString fault = TabOrderFault(*dialog);
    if (!fault.isEmpty()) return name + QStringLiteral(": ") + fault;
  }
  return {};
}

}  // namespace quintor::test
