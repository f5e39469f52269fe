#include "GUI/MainForm.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QSplitter>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <cstdio>

#include "Classes/Engine.h"
#include "Classes/EngineOperations.h"
#include "Classes/Exceptions.h"
#include "Classes/Redundancy.h"
#include "Classes/Utils.h"
#include "GUI/ConnectionsPage.h"
#include "GUI/ConverterPage.h"
#include "GUI/GuiCommon.h"
#include "GUI/GuiReceiver.h"
#include "GUI/LogList.h"
#include "GUI/SettingsForm.h"
#include "GUI/WindowState.h"

namespace quintor {

namespace {

constexpr const char* kBugReportText =
    "A bug report containing details about the current system state has been generated. Click \"Details\" to save "
    "or send it. Use this function only if instructed by the support team.";

QWidget* WithToolBar(QWidget* iPage, const std::vector<QAction*>& iActions) {
  auto* host = new QWidget;
  auto* layout = new QVBoxLayout(host);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* bar = new QToolBar(host);
  bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  for (QAction* action : iActions) {
    if (action)
      bar->addAction(action);
    else
      bar->addSeparator();
  }
  layout->addWidget(bar);
  layout->addWidget(iPage, 1);
  return host;
}

// Closing stops more than a window: every device link, the rules and the servers go with it.
constexpr const char* kCloseQuestion =
    "Really close application?\n\nEvery connection stops with it: devices, rules, the REST API, Ember+ and the MQTT "
    "bridge are not served until Quintor runs again.";

}  // namespace

QIcon QuintorIcon() {
  QPixmap pixmap(64, 64);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(46, 204, 113));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(2, 2, 60, 60, 12, 12);
  painter.setPen(Qt::white);
  QFont font(QStringLiteral("Liberation Sans"));
  font.setPixelSize(44);
  font.setBold(true);
  painter.setFont(font);
  painter.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("Q"));
  return QIcon(pixmap);
}

TMainForm::TMainForm(TMainFormOptions iOptions) : fOptions(std::move(iOptions)) {
  if (!fOptions.TrayAvailable) fOptions.TrayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  setWindowTitle(QStringLiteral("Quintor by Veskara"));
  setWindowIcon(QuintorIcon());
  resize(1100, 700);

  fLogView = new TLogMessageTreeView;
  fLogView->LogModel()->SetOriginCaption(QStringLiteral("Connection"));
  CreateActions();
  CreateEngine();

  fPages = new QTabWidget(this);
  fPages->addTab(WithToolBar(fConnectionsPage,
                             {fConnectionsPage->acConnectionAdd(), fConnectionsPage->acConnectionEdit(),
                              fConnectionsPage->acConnectionRemove(), nullptr, fConnectionsPage->acConnectionStart(),
                              fConnectionsPage->acConnectionStop(), fConnectionsPage->acConnectionRestart()}),
                 QStringLiteral("Connections"));
  fPages->addTab(
      WithToolBar(fConverterPage,
                  {fConverterPage->acRuleAdd(), fConverterPage->acRuleAddFolder(), fConverterPage->acRuleEdit(),
                   fConverterPage->acRuleDelete(), nullptr, fConverterPage->acRuleCopy(), fConverterPage->acRuleCut(),
                   fConverterPage->acRulePaste(), nullptr, fConverterPage->acRuleUndo(), fConverterPage->acRuleRedo()}),
      QStringLiteral("Converter"));
  auto* logPage = new QWidget;
  auto* logLayout = new QVBoxLayout(logPage);
  logLayout->setContentsMargins(0, 0, 0, 0);
  logLayout->setSpacing(0);
  logLayout->addWidget(fLogView->CreateFilterBar());
  logLayout->addWidget(fLogView, 1);
  fPages->addTab(logPage, QStringLiteral("Log"));
  setCentralWidget(fPages);
  CreateMenus();
  CreateTray();

  RestoreListLayout("MainFormLog", *fLogView->header(), false);
  RestoreListLayout("ConverterRules", *fConverterPage->Header(), false);
  fConverterPage->RestoreTreeState("ConverterRules");

  fTruncateTimer = new QTimer(this);
  fTruncateTimer->setInterval(5000);
  connect(fTruncateTimer, &QTimer::timeout, this, Guarded([this] { fLogView->Truncate(); }));
  fTruncateTimer->start();

  if (fOptions.StartConnections) {
    StartRedundancy();
    fEngine->StartEnabledConnections();
    if (fRedundancy) fRedundancy->Start();
  }
  // The list was filled before the connections started.
  fConnectionsPage->RepaintConnections();
}

TMainForm::~TMainForm() { Shutdown(); }

void TMainForm::CreateActions() {
  fSettings = new QAction(QStringLiteral("Setti&ngs..."), this);
  fExit = new QAction(QStringLiteral("E&xit"), this);
  fBugReport = new QAction(QStringLiteral("Create &Bug Report"), this);
  fAbout = new QAction(QStringLiteral("&About"), this);
  connect(fSettings, &QAction::triggered, this, Guarded([this] { EditSettings(); }));
  connect(fExit, &QAction::triggered, this, Guarded([this] { close(); }));
  // There is no crash reporter behind it here: the error box the guard shows is the report.
  connect(fBugReport, &QAction::triggered, this, Guarded([] { throw Exception(kBugReportText); }));
  connect(fAbout, &QAction::triggered, this, Guarded([this] { ShowAbout(); }));
}

void TMainForm::CreateEngine() {
  auto attach = [this](TSimpleMQBus& iBus) {
    // Attached before the configuration is read, so what reading it logs is on the page too.
    fReceiver = std::make_unique<TGuiReceiver>(iBus);
    fReceiver->SubscribeData<TLogMessage>(
        [this](TSimpleMQReceiver&, const TLogMessage& iMessage) { fLogView->AddLog(iMessage); });
    if (fOptions.AttachLogSinks) fOptions.AttachLogSinks(iBus);
  };
  fEngine = std::make_unique<TEngine>(fOptions.RootFolder, attach);
  // The web administration's threads queue their engine calls; this window's event loop runs
  // them between its own events, so the engine stays on one thread.
  fOperations = std::make_unique<TEngineOperations>(*fEngine);
  fOperations->SetWakeUp([this] {
    if (!fServePosted.exchange(true)) QMetaObject::invokeMethod(this, "ServeEngineCalls", Qt::QueuedConnection);
  });
  fEngine->SetOperations(fOperations.get());
  fEngine->Initialize();
  fConnectionsPage = new TConnectionsPage(*fEngine);
  fConverterPage = new TConverterPage(*fEngine);
  fChangeObserver = fEngine->AddChangeObserver([this](const TEngineChange& iChange) {
    // The window's own actions update its pages themselves.
    if (fOperations->IsServing()) fForeignChanges.push_back(iChange);
  });
  fFollowTimer = new QTimer(this);
  fFollowTimer->setSingleShot(true);
  fFollowTimer->setInterval(100);
  connect(fFollowTimer, &QTimer::timeout, this, Guarded([this] { FollowEngineChanges(); }));
  fReceiver->SubscribeData<TConnectionSubStateMessage>(
      [this](TSimpleMQReceiver&, const TConnectionSubStateMessage&) { fConnectionsPage->RepaintConnections(); });
  fReceiver->SubscribeData<TConnectionStateMessage>(
      [this](TSimpleMQReceiver&, const TConnectionStateMessage&) { fConnectionsPage->RepaintConnections(); });
  fConnectionsPage->OnCreateConverterRuleSource = [this](const std::vector<std::string>& iPaths) {
    fPages->setCurrentIndex(1);
    fConverterPage->CreateRulesFromSources(iPaths);
  };
  fConnectionsPage->OnCreateConverterRuleDestination = [this](const std::vector<std::string>& iPaths) {
    fPages->setCurrentIndex(1);
    fConverterPage->CreateRulesToDestinations(iPaths);
  };
  fConnectionsPage->OnConnectionRenamed = [this](const std::string& iOldID, const std::string& iNewID) {
    fConverterPage->RenameConnection(iOldID, iNewID);
  };
  fConnectionsPage->AfterConnectionRenamed = [this](const std::string& iOldID, const std::string& iNewID) {
    fConverterPage->OfferScriptRename(iOldID, iNewID);
  };
  fConnectionsPage->Fill();
  fConverterPage->Fill();
}

void TMainForm::ServeEngineCalls() {
  // Cleared first: a call queued from now on posts again.
  fServePosted = false;
  if (fShutDown) return;
  RunGuarded([this] {
    fOperations->RunPending();
    FollowEngineChanges();
  });
}

void TMainForm::FollowEngineChanges() {
  if (fShutDown || fForeignChanges.empty()) return;
  if (QApplication::activeModalWidget() || QApplication::activePopupWidget() || fConverterPage->EditingInPlace()) {
    fFollowTimer->start();
    return;
  }
  std::vector<TEngineChange> changes;
  changes.swap(fForeignChanges);
  bool connections = false;
  bool rules = false;
  for (const TEngineChange& change : changes) {
    rules = rules || change.Kind == eckRules;
    connections = connections || (change.Kind != eckRules && change.Kind != eckSettings);
  }
  if (connections) fConnectionsPage->FollowEngine(changes);
  if (rules) fConverterPage->FollowEngine();
}

void TMainForm::StartRedundancy() {
  const TRedundancySettings settings = fEngine->GetSettings().Redundancy;
  if (!settings.Enabled) return;
  // Standby until etcd says otherwise.
  fEngine->SetActive(false);
  try {
    fRedundancy = std::make_unique<TRedundancy>(*fEngine, settings, [this](std::function<void()> iTask) {
      QMetaObject::invokeMethod(
          this,
          [this, task = std::move(iTask)] {
            if (!fShutDown) task();
          },
          Qt::QueuedConnection);
    });
  } catch (const std::exception& e) {
    fEngine->Log(llError, Format("Redundancy: cannot start: %s; this gateway stays standby", std::string(e.what())));
  }
  fRoleLabel = new QLabel(this);
  statusBar()->addPermanentWidget(fRoleLabel);
  auto* timer = new QTimer(this);
  timer->setInterval(500);
  connect(timer, &QTimer::timeout, this, [this] {
    if (!fRedundancy) return fRoleLabel->setText(QStringLiteral("Standby"));
    std::string active = fRedundancy->GetActiveNode();
    fRoleLabel->setText(fRedundancy->GetRole() == rrActive ? QStringLiteral("Active")
                        : active.empty()                   ? QStringLiteral("Standby")
                                                           : QStringLiteral("Standby (active is %1)").arg(ToQ(active)));
  });
  timer->start();
}

void TMainForm::CreateMenus() {
  QMenu* connection = menuBar()->addMenu(QStringLiteral("&Connection"));
  connection->addAction(fConnectionsPage->acConnectionAdd());
  connection->addAction(fConnectionsPage->acConnectionEdit());
  connection->addAction(fConnectionsPage->acConnectionRemove());
  connection->addSeparator();
  connection->addAction(fConnectionsPage->acConnectionStart());
  connection->addAction(fConnectionsPage->acConnectionStop());
  connection->addAction(fConnectionsPage->acConnectionRestart());
  connection->addSeparator();
  connection->addAction(fSettings);
  connection->addSeparator();
  connection->addAction(fExit);
  QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
  help->addAction(fBugReport);
  help->addAction(fAbout);
}

void TMainForm::CreateTray() {
  fTrayIcon = new QSystemTrayIcon(QuintorIcon(), this);
  fTrayIcon->setToolTip(QStringLiteral("Quintor"));
  auto* menu = new QMenu(this);
  QAction* restore = menu->addAction(QStringLiteral("Restore"));
  QFont bold = restore->font();
  bold.setBold(true);
  restore->setFont(bold);  // the default item
  QAction* exit = menu->addAction(QStringLiteral("Exit"));
  connect(restore, &QAction::triggered, this, Guarded([this] { RestoreFromTray(); }));
  connect(exit, &QAction::triggered, this, Guarded([this] { close(); }));
  fTrayIcon->setContextMenu(menu);
  connect(fTrayIcon, &QSystemTrayIcon::activated, this, Guarded([this](QSystemTrayIcon::ActivationReason iReason) {
            if (iReason == QSystemTrayIcon::Trigger || iReason == QSystemTrayIcon::DoubleClick) RestoreFromTray();
          }));
}

void TMainForm::RestoreFromTray() {
  fTrayIcon->hide();
  Activate();
}

void TMainForm::Activate() {
  if (isMinimized() || !isVisible()) {
    if (windowState() & Qt::WindowMaximized)
      showMaximized();
    else
      showNormal();
  }
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  raise();
  activateWindow();
}

void TMainForm::changeEvent(QEvent* iEvent) {
  QMainWindow::changeEvent(iEvent);
  if (iEvent->type() != QEvent::WindowStateChange || !isMinimized()) return;
  // Without a tray to bring it back from, a hidden window would be lost.
  if (!fOptions.TrayAvailable()) return;
  fTrayIcon->show();
  QTimer::singleShot(0, this, [this] {
    if (isMinimized()) hide();
  });
}

void TMainForm::showEvent(QShowEvent* iEvent) {
  QMainWindow::showEvent(iEvent);
  if (fShown) return;
  fShown = true;
  RestoreFormPlacement("MainForm", *this, false);
  int width = static_cast<int>(WindowStateIni().ReadInteger("MainForm", "ConnectionsWidth", -1));
  QSplitter* splitter = fConnectionsPage->Splitter();
  if (width > 0 && splitter->count() >= 2) {
    QList<int> sizes = splitter->sizes();
    int total = 0;
    for (int size : sizes) total += size;
    splitter->setSizes({width, std::max(total - width, 1)});
  }
}

void TMainForm::closeEvent(QCloseEvent* iEvent) {
  if (!fShutDown && !AskConfirmation(kCloseQuestion, false)) {
    iEvent->ignore();
    return;
  }
  Shutdown();
  iEvent->accept();
  // The program ends with its window (hidden in the tray, it keeps running).
  QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

void TMainForm::Shutdown() {
  if (fShutDown) return;
  fShutDown = true;
  // Calls still queued are dropped (their callers are told the gateway is closing), and none is
  // taken any more: they all run on this thread, so none is halfway now.
  fOperations->Close();
  fEngine->RemoveChangeObserver(fChangeObserver);
  fForeignChanges.clear();
  fFollowTimer->stop();
  fTruncateTimer->stop();
  SaveFormPlacement("MainForm", *this);
  SaveListLayout("ConverterRules", *fConverterPage->Header(), false);
  fConverterPage->SaveTreeState("ConverterRules");
  SaveListLayout("MainFormLog", *fLogView->header(), false);
  QList<int> sizes = fConnectionsPage->Splitter()->sizes();
  if (!sizes.isEmpty()) WindowStateIni().WriteInteger("MainForm", "ConnectionsWidth", sizes.first());

  // The status views and their receivers go before the engine; Qt would delete them only after
  // this window's destructor, when the engine is long gone.
  fReceiver.reset();
  fConnectionsPage->Clear();
  delete fPages;
  fPages = nullptr;
  fConnectionsPage = nullptr;
  fConverterPage = nullptr;
  fLogView = nullptr;
  // The lease goes back only once the connections let go of their devices.
  if (fRedundancy) fRedundancy->Stop();
  fEngine->Finalize();
  if (fRedundancy) fRedundancy->Release();
  fRedundancy.reset();
  fEngine->GetMessageBus().WaitUntilDispatched(std::chrono::seconds(2));
  if (fOptions.DetachLogSinks) fOptions.DetachLogSinks();
  fEngine.reset();
  fOperations.reset();
  try {
    SaveWindowState();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quintor: cannot write %s: %s\n", WindowStateFileName().c_str(), e.what());
  }
}

void TMainForm::EditSettings() {
  TEditSettingsForm form(this, fEngine->GetSettings());
  if (form.exec() == QDialog::Accepted) ApplySettings(form);
}

void TMainForm::ApplySettings(const TEditSettingsForm& iForm) {
  // Only the broker is the dialog's: every other setting is taken as the engine has it now, so
  // a change made through the web administration while the dialog was open stays.
  TQuintorSettings settings = fEngine->GetSettings();
  const IPersistentObject given = iForm.GivenSettings().MQTTSettings.GetConfig();
  if (!settings.MQTTSettings.GetConfig()->Equals(given) &&
      !AskConfirmation("The broker settings were changed through the web administration while this dialog was "
                       "open.\n\nSave yours over them?",
                       false))
    return;
  settings.MQTTSettings = iForm.GetSettings().MQTTSettings;
  fEngine->SetSettings(settings);
}

void TMainForm::ShowAbout() {
  Prompter().ShowInformation(
      "Quintor Version " + GetVersionText(true, true) +
      "\nA control gateway for radio and TV studios.\nConnections, rules, MQTT, REST and Ember+.");
}

}  // namespace quintor
