#pragma once

// TMainForm: the program's window. It creates and owns the engine, hosts the pages
// "Connections", "Converter" and "Log", and takes the engine down before it goes.

#include <QMainWindow>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Classes/Engine.h"

class QAction;
class QLabel;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;

namespace quintor {

class TConnectionsPage;
class TConverterPage;
class TEngineOperations;
class TGuiReceiver;
class TRedundancy;
class TLogMessageTreeView;
class TSimpleMQBus;

struct TMainFormOptions {
  std::string RootFolder;  // ends with "/", exists with its "Log" folder
  // Further log sinks (standard error), attached before the configuration is read and
  // detached before the engine goes.
  std::function<void(TSimpleMQBus&)> AttachLogSinks;
  std::function<void()> DetachLogSinks;
  // Whether minimising may hide the window in the tray; tests replace it.
  std::function<bool()> TrayAvailable;
  // False: the engine is created but no connection is started (screenshots, tests).
  bool StartConnections = true;
};

// Threads: GUI thread only.
class TMainForm : public QMainWindow {
  Q_OBJECT

 public:
  explicit TMainForm(TMainFormOptions iOptions);
  ~TMainForm() override;

  // Brings the window back from the tray or the task bar and to the front (a second start).
  void Activate();
  // Saves the window state and takes the engine down; the window closes after it. Runs once.
  void Shutdown();

  // The "Settings" dialog; its result goes to the engine on OK.
  void EditSettings();
  void ApplySettings(const class TEditSettingsForm& iForm);
  void ShowAbout();

  TEngine& Engine() { return *fEngine; }
  // The engine's calls from other threads (the web administration), run on this window's
  // event loop.
  TEngineOperations& Operations() { return *fOperations; }
  QTabWidget* Pages() const { return fPages; }
  TConnectionsPage* ConnectionsPage() const { return fConnectionsPage; }
  TConverterPage* ConverterPage() const { return fConverterPage; }
  TLogMessageTreeView* LogView() const { return fLogView; }
  QSystemTrayIcon* TrayIcon() const { return fTrayIcon; }
  QAction* acSettings() const { return fSettings; }
  QAction* acExit() const { return fExit; }
  QAction* acBugReport() const { return fBugReport; }
  QAction* acAbout() const { return fAbout; }

 protected:
  void closeEvent(QCloseEvent* iEvent) override;
  void changeEvent(QEvent* iEvent) override;
  void showEvent(QShowEvent* iEvent) override;

 private Q_SLOTS:
  // Runs the queued engine calls, then shows what they changed. Posted by name from the
  // callers' threads: no object of theirs crosses into this thread.
  void ServeEngineCalls();

 private:
  void CreateActions();
  void CreateMenus();
  void CreateTray();
  void CreateEngine();
  void RestoreFromTray();
  // With "Redundancy" on: the election, and the role in the status bar.
  void StartRedundancy();
  // The pages follow the changes made through the engine's calls (not by this window). Under
  // an open dialog, question or menu, or a folder name typed in place, they wait until it
  // closes: its code still holds what it showed.
  void FollowEngineChanges();

  TMainFormOptions fOptions;
  std::unique_ptr<TEngine> fEngine;
  std::unique_ptr<TEngineOperations> fOperations;
  std::atomic<bool> fServePosted{false};  // a wake-up is on its way
  int fChangeObserver = 0;
  std::vector<TEngineChange> fForeignChanges;
  QTimer* fFollowTimer = nullptr;
  std::unique_ptr<TGuiReceiver> fReceiver;
  std::unique_ptr<TRedundancy> fRedundancy;
  QLabel* fRoleLabel = nullptr;
  QTabWidget* fPages = nullptr;
  TConnectionsPage* fConnectionsPage = nullptr;
  TConverterPage* fConverterPage = nullptr;
  TLogMessageTreeView* fLogView = nullptr;
  QTimer* fTruncateTimer = nullptr;
  QSystemTrayIcon* fTrayIcon = nullptr;
  QAction* fSettings = nullptr;
  QAction* fExit = nullptr;
  QAction* fBugReport = nullptr;
  QAction* fAbout = nullptr;
  bool fShown = false;
  bool fShutDown = false;
};

// The program's icon, drawn (there are no image files to ship).
QIcon QuintorIcon();

}  // namespace quintor
