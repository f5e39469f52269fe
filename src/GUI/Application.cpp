#include "GUI/Application.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QMetaObject>
#include <QSocketNotifier>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Classes/Engine.h"
#include "Classes/Startup.h"
#include "GUI/DesktopInstance.h"
#include "GUI/GuiCommon.h"
#include "GUI/MainForm.h"
#include "GUI/WindowState.h"

namespace quintor {

bool DesktopAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

namespace {

// SIGINT and SIGTERM (a logout, systemctl, Ctrl+C in the terminal) close the window without the
// question, so that the engine stops cleanly and the window state is written. Blocked before
// Qt starts its threads, so only this descriptor sees them.
int BlockTerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

void ActivateFromAnotherStart(TMainForm* iForm) {
  if (!iForm) return;
  iForm->Engine().Log(llInfo, "Another start asked for the window; it was brought to the front");
  iForm->Activate();
}

}  // namespace

int RunDesktop(int& ioArgc, char** iArgv, const TDesktopOptions& iOptions) {
  int signalFd = BlockTerminationSignals();
  QApplication application(ioArgc, iArgv);
  KeepNumbersLocaleFree();
  QApplication::setApplicationName(QStringLiteral("Quintor"));
  QApplication::setApplicationDisplayName(QStringLiteral("Quintor"));
  QApplication::setWindowIcon(QuintorIcon());
  // Closing the window asks first; hiding it in the tray must not end the program.
  QApplication::setQuitOnLastWindowClosed(false);

  std::unique_ptr<TMainForm> form;
  TDesktopInstance instance;
  try {
    if (!instance.Acquire([&form] { ActivateFromAnotherStart(form.get()); })) {
      std::fprintf(stderr, "quintor: the window is already open for this user; it was brought to the front\n");
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quintor: %s\n", e.what());
    return 1;
  }
  // A headless gateway of the same user counts too: one gateway per user.
  TSingleInstance gateway;
  try {
    if (!gateway.Acquire([&form] {
          QMetaObject::invokeMethod(
              qApp, [&form] { ActivateFromAnotherStart(form.get()); }, Qt::QueuedConnection);
        })) {
      std::fprintf(stderr,
                   "quintor: a gateway already runs for this user (root folder %s was asked for); "
                   "this start ends\n",
                   iOptions.RootFolder.c_str());
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quintor: cannot check for another instance: %s\n", e.what());
    return 1;
  }

  std::string aside = OpenWindowState(iOptions.RootFolder);
  TMainFormOptions options;
  options.RootFolder = iOptions.RootFolder;
  options.AttachLogSinks = iOptions.AttachLogSinks;
  options.DetachLogSinks = iOptions.DetachLogSinks;
  form = std::make_unique<TMainForm>(options);
  if (!aside.empty())
    form->Engine().Log(
        llError, "The unreadable window state file was kept as " + aside + "; the windows start with their defaults");
  std::unique_ptr<QSocketNotifier> signalNotifier;
  if (signalFd >= 0) {
    signalNotifier = std::make_unique<QSocketNotifier>(signalFd, QSocketNotifier::Read);
    QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &application, [&form, signalFd] {
      signalfd_siginfo info{};
      while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
      if (form) form->Shutdown();
      QApplication::quit();
    });
  }
  form->show();
  int result = QApplication::exec();
  signalNotifier.reset();
  if (signalFd >= 0) ::close(signalFd);
  form.reset();
  try {
    SaveWindowState();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quintor: cannot write %s: %s\n", WindowStateFileName().c_str(), e.what());
  }
  return result;
}

}  // namespace quintor
