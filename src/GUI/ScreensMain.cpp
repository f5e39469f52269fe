// quintor_screens OUTDIR: the demo configuration in a real engine, each window and dialog of
// the desktop shown in turn and saved as OUTDIR/<name>.png. Run under Xvfb (scripts/screens).

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QScreen>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Classes/BaseConnection.h"
#include "Classes/Engine.h"
#include "Classes/Startup.h"
#include "GUI/ConnectionConfigForm.h"
#include "GUI/ConnectionDialogs.h"
#include "GUI/GuiCommon.h"
#include "GUI/MainForm.h"
#include "GUI/SelectConnectionTypeForm.h"
#include "GUI/SettingsForm.h"
#include "GUI/WindowState.h"
#include "Version.h"

using namespace quintor;

namespace {

// Lets the window draw itself (and the engine deliver what it has) for a while.
void Settle(int iMilliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < iMilliseconds) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
}

struct TScreenContext {
  QString OutFolder;
  TMainForm* Form = nullptr;
  int Failures = 0;

  // The whole screen, so that menus, pop-ups and hints are in the picture too.
  void Save(const QString& iName, QWidget* iWidget = nullptr) {
    Settle(300);
    QPixmap picture = iWidget ? iWidget->grab() : QGuiApplication::primaryScreen()->grabWindow(0);
    QString file = QDir(OutFolder).filePath(iName + QStringLiteral(".png"));
    if (!picture.save(file)) {
      std::fprintf(stderr, "quintor_screens: cannot write %s\n", qPrintable(file));
      ++Failures;
      return;
    }
    std::printf("%s\n", qPrintable(file));
  }
  // A dialog shown beside the main window, pictured alone.
  void SaveDialog(const QString& iName, QDialog& iDialog) {
    iDialog.show();
    iDialog.raise();
    Settle(300);
    Save(iName, &iDialog);
    iDialog.hide();
  }
};

struct TScreen {
  const char* Name;
  std::function<void(TScreenContext&)> Show;
};

// A connection type's dialog on a fresh configuration of the type, on page iPage.
void ShowConnectionDialog(TScreenContext& c, const std::string& iType, int iPage, const QString& iName) {
  TConnectionTypeInfo type = TConnectionTypeRegistry::GetConnectionTypeInfo(iType);
  std::unique_ptr<TBaseConnectionConfigData> data = type.CreateConfigDataForConfig(NewConnectionConfig(iType));
  data->ID = "studio-" + iType;
  data->Location = "Studio 1";
  auto form = TBaseConnectionConfigForm::Create(c.Form, c.Form->Engine(), *data, false);
  form->Pages()->setCurrentIndex(iPage);
  c.SaveDialog(iName, *form);
}

std::vector<TScreen> ConnectionDialogScreens() {
  std::vector<TScreen> screens;
  screens.push_back({"connection-type", [](TScreenContext& c) {
                       TSelectConnectionTypeForm form(c.Form);
                       form.setWindowTitle(QStringLiteral("Add Connection"));
                       auto found =
                           form.Tree()->findItems(QStringLiteral("DHD ECP"), Qt::MatchExactly | Qt::MatchRecursive);
                       if (!found.isEmpty()) form.Tree()->setCurrentItem(found.first());
                       c.SaveDialog(QStringLiteral("connection-type"), form);
                     }});
  static std::vector<std::string> names;
  names.clear();
  for (const auto& type : TConnectionTypeRegistry::GetConnectionTypes()) names.push_back("connection-" + type.ID);
  const auto types = TConnectionTypeRegistry::GetConnectionTypes();
  for (size_t i = 0; i < types.size(); ++i) {
    const std::string id = types[i].ID;
    screens.push_back(
        {names[i].c_str(), [id](TScreenContext& c) { ShowConnectionDialog(c, id, 0, ToQ("connection-" + id)); }});
  }
  screens.push_back({"connection-DHDECP-elements", [](TScreenContext& c) {
                       ShowConnectionDialog(c, "DHDECP", 2, QStringLiteral("connection-DHDECP-elements"));
                     }});
  screens.push_back({"connection-VirtualCore-logics", [](TScreenContext& c) {
                       ShowConnectionDialog(c, "VirtualCore", 2, QStringLiteral("connection-VirtualCore-logics"));
                     }});
  screens.push_back({"connection-LWRP-node", [](TScreenContext& c) {
                       ShowConnectionDialog(c, "LWRP", 2, QStringLiteral("connection-LWRP-node"));
                     }});
  screens.push_back({"connection-LWRP-levels", [](TScreenContext& c) {
                       ShowConnectionDialog(c, "LWRP", 3, QStringLiteral("connection-LWRP-levels"));
                     }});
  return screens;
}

std::vector<TScreen> Screens() {
  std::vector<TScreen> screens = {
      {"main-connections",
       [](TScreenContext& c) {
         c.Form->Pages()->setCurrentIndex(0);
         c.Save(QStringLiteral("main-connections"));
       }},
      {"main-converter",
       [](TScreenContext& c) {
         c.Form->Pages()->setCurrentIndex(1);
         c.Save(QStringLiteral("main-converter"));
       }},
      {"main-log",
       [](TScreenContext& c) {
         c.Form->Pages()->setCurrentIndex(2);
         c.Save(QStringLiteral("main-log"));
       }},
      {"settings",
       [](TScreenContext& c) {
         TEditSettingsForm form(c.Form, c.Form->Engine().GetSettings());
         c.SaveDialog(QStringLiteral("settings"), form);
       }},
  };
  for (auto& screen : ConnectionDialogScreens()) screens.push_back(std::move(screen));
  return screens;
}

std::string ReadText(const std::string& iFile) {
  std::ifstream in(iFile, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh root folder holding the demo configuration.
std::string PrepareDemoRoot() {
  QString root = QDir::temp().filePath(QStringLiteral("quintor-screens-%1").arg(QCoreApplication::applicationPid()));
  QDir(root).removeRecursively();
  std::string folder = root.toStdString() + "/";
  CreateRootFolders(folder);
  std::string config = ReadText(std::string(QUINTOR_SOURCE_DIR) + "/examples/demo/config.json");
  for (size_t at = config.find("@ROOT@"); at != std::string::npos; at = config.find("@ROOT@", at))
    config.replace(at, 6, folder);
  std::ofstream(folder + "config.json", std::ios::binary) << config;
  return folder;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  KeepNumbersLocaleFree();
  if (argc < 2) {
    std::fprintf(stderr, "Usage: quintor_screens OUTDIR\n");
    return 2;
  }
  TScreenContext context;
  context.OutFolder = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(context.OutFolder);
  // Nothing asks: a question would wait for a user who is not there.
  struct TSilentPrompter final : IPrompter {
    bool AskConfirmation(const std::string&, bool) override { return true; }
    void ShowError(const std::string& iText) override { std::fprintf(stderr, "error: %s\n", iText.c_str()); }
    void ShowInformation(const std::string&) override {}
    std::optional<size_t> SelectItem(const std::string&, const std::string&, const std::vector<std::string>&,
                                     int) override {
      return std::nullopt;
    }
  };
  SetPrompter(std::make_unique<TSilentPrompter>());

  std::string root = PrepareDemoRoot();
  OpenWindowState(root);
  TMainFormOptions options;
  options.RootFolder = root;
  options.TrayAvailable = [] { return false; };
  auto form = std::make_unique<TMainForm>(options);
  context.Form = form.get();
  form->setGeometry(0, 0, 1280, 800);
  form->show();
  // The demo's connections start and report their states.
  Settle(2000);
  for (const TScreen& screen : Screens()) {
    try {
      screen.Show(context);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quintor_screens: %s: %s\n", screen.Name, e.what());
      ++context.Failures;
    }
  }
  form->Shutdown();
  form.reset();
  QDir(QString::fromStdString(root)).removeRecursively();
  return context.Failures == 0 ? 0 : 1;
}
