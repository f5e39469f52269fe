// quintor_screens OUTDIR: the demo configuration in a real engine, each window and dialog of
// the desktop shown in turn and saved as OUTDIR/<name>.png. Run under Xvfb (scripts/screens).

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QTabWidget>
#include <QTcpServer>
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
#include "Classes/PersistentStorage.h"
#include "Classes/Startup.h"
#include "GUI/ConnectionConfigForm.h"
#include "GUI/ConnectionDialogs.h"
#include "GUI/ConnectionsPage.h"
#include "GUI/ConverterPage.h"
#include "GUI/DHDECPStatusForm.h"
#include "GUI/EditParameterValueForm.h"
#include "GUI/GuiCommon.h"
#include "GUI/MainForm.h"
#include "GUI/ParameterWall.h"
#include "GUI/RuleEditors.h"
#include "GUI/SelectConnectionTypeForm.h"
#include "GUI/SelectParameterPathForm.h"
#include "GUI/SettingsForm.h"
#include "GUI/StatusForm.h"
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

// The connection's status view on the "Connections" page (main has set the logics of the
// walk-through's first steps, so the list and the wall show values).
TBaseConnectionStatusForm* ShowStatusView(TScreenContext& ioContext, const std::string& iID) {
  ioContext.Form->Pages()->setCurrentIndex(0);
  TConnectionsPage* page = ioContext.Form->ConnectionsPage();
  page->SelectConnections({iID});
  Settle(300);
  return page->StatusForm(iID);
}

struct TScreen {
  const char* Name;
  std::function<void(TScreenContext&)> Show;
};

// A rule of the demo's folder "Demo".
TConverterRule DemoRule(TScreenContext& iContext, size_t iIndex) {
  TConverterRuleFolder rules = iContext.Form->Engine().GetConverterRules();
  if (rules.Folders.empty() || rules.Folders[0].Rules.size() <= iIndex) return {};
  return rules.Folders[0].Rules[iIndex];
}

// A value mapping that turns a lamp's logic upside down.
TValueConversion InvertingMapping() {
  TValueConversion conversion;
  conversion.Configure(ctValueMapping);
  conversion.ValueMapping = {{"true", "false"}, {"false", "true"}};
  return conversion;
}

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
         TConverterPage* page = c.Form->ConverterPage();
         page->Tree()->expandAll();
         QModelIndex first = page->Model()->index(0, 0, page->Model()->index(0, 0));
         page->Tree()->selectionModel()->select(first, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
         page->Tree()->setCurrentIndex(first);
         c.Save(QStringLiteral("main-converter"));
       }},
      {"edit-rule",
       [](TScreenContext& c) {
         TConverterRule rule = DemoRule(c, 1);
         rule.Destinations.push_back({"desk/logic/5", {}});
         rule.Destinations.back().Conversions.resize(1);
         rule.Destinations.back().Conversions[0].Configure(ctNegate);
         TEditConverterRuleForm form(c.Form, rule, c.Form->Engine());
         c.SaveDialog(QStringLiteral("edit-rule"), form);
       }},
      {"edit-rule-lua",
       [](TScreenContext& c) {
         TEditConverterRuleForm form(c.Form, DemoRule(c, 3), c.Form->Engine());
         form.Pages()->setCurrentIndex(1);
         c.SaveDialog(QStringLiteral("edit-rule-lua"), form);
       }},
      {"edit-destination",
       [](TScreenContext& c) {
         TRuleDestination destination{"desk/logic/3", {InvertingMapping()}};
         TEditConverterRuleDestinationForm form(c.Form, destination, c.Form->Engine());
         c.SaveDialog(QStringLiteral("edit-destination"), form);
       }},
      {"edit-conversions",
       [](TScreenContext& c) {
         std::vector<TValueConversion> conversions = {InvertingMapping()};
         for (TConversionType type : {ctScale, ctNegate, ctFaderToDB}) {
           conversions.emplace_back();
           conversions.back().Configure(type);
         }
         conversions[1].ScaleFactor = 0.5;
         conversions[1].ScaleOffset = 10;
         TEditValueConversionsForm form(c.Form, conversions);
         c.SaveDialog(QStringLiteral("edit-conversions"), form);
       }},
      {"edit-conversion",
       [](TScreenContext& c) {
         const std::pair<const char*, TConversionType> kinds[] = {{"edit-conversion-mapping", ctValueMapping},
                                                                  {"edit-conversion-scale", ctScale},
                                                                  {"edit-conversion-fader", ctFaderToDB},
                                                                  {"edit-conversion-fixed", ctFixedValue},
                                                                  {"edit-conversion-filter", ctFilter}};
         for (const auto& [name, type] : kinds) {
           TValueConversion conversion;
           conversion.Configure(type);
           if (type == ctValueMapping) conversion = InvertingMapping();
           if (type == ctScale) conversion.ScaleFactor = 12.5;
           if (type == ctFixedValue) conversion.FixedValue = "on air";
           if (type == ctFilter) conversion.FilterValues = {"true", "^ON"};
           TEditValueConversionForm form(c.Form, conversion);
           c.SaveDialog(QString::fromLatin1(name), form);
         }
       }},
      {"select-parameter",
       [](TScreenContext& c) {
         TSelectParameterPathForm form(c.Form, {tsCanRead}, "desk/logic/2", c.Form->Engine());
         form.setWindowTitle(QStringLiteral("Select Source Parameter"));
         c.SaveDialog(QStringLiteral("select-parameter"), form);
       }},
      {"main-log",
       [](TScreenContext& c) {
         c.Form->Pages()->setCurrentIndex(2);
         c.Save(QStringLiteral("main-log"));
       }},
      {"status-list",
       [](TScreenContext& c) {
         TBaseConnectionStatusForm* form = ShowStatusView(c, "studio");
         form->SetDisplayMode(pdmList);
         c.Save(QStringLiteral("status-list"));
       }},
      {"status-tree",
       [](TScreenContext& c) {
         TBaseConnectionStatusForm* form = ShowStatusView(c, "studio");
         form->SetDisplayMode(pdmTree);
         c.Save(QStringLiteral("status-tree"));
         form->SetDisplayMode(pdmList);
       }},
      {"status-wall",
       [](TScreenContext& c) {
         TBaseConnectionStatusForm* form = ShowStatusView(c, "studio");
         form->Pages()->setCurrentIndex(2);
         c.Save(QStringLiteral("status-wall"));
         form->Pages()->setCurrentIndex(0);
       }},
      {"set-parameter-value",
       [](TScreenContext& c) {
         ShowStatusView(c, "studio");
         TParameterInfo info;
         c.Form->Engine().GetParameterCache().TryGetParameterInfo("studio", "logic/1", info);
         TEditParameterValueForm dialog(c.Form, info.ValueDefinition, TParameterValue(true));
         dialog.setWindowTitle(ToQ(info.GetSummary().empty() ? "Set Parameter Value" : info.GetSummary()));
         c.SaveDialog(QStringLiteral("set-parameter-value"), dialog);
         TEditParameterValueForm floatDialog(c.Form, TParameterValueDefinition::NewFloat(), TParameterValue(-6.5));
         c.SaveDialog(QStringLiteral("set-parameter-value-float"), floatDialog);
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

// A loopback port free at this moment (QTcpServer picks it, then lets it go).
int FreePort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  return server.serverPort();
}

// The demo's servers on free ports: its fixed ones are open to whatever else runs on this
// machine, and a stray client's logic sets would show in the pictures.
std::string WithFreePorts(const std::string& iConfig) {
  IPersistentObject config = ParsePersistentJSON(iConfig)->AsObject();
  IPersistentArray connections;
  if (!config->FindArray("Connections", connections)) return iConfig;
  for (const auto& item : *connections) {
    IPersistentObject connection = item->AsObject();
    for (const char* key : {"Port", "ECPServerPort"})
      if (connection->HasName(key)) connection->SetNumber(key, FreePort());
  }
  return config->AsJSon(true);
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
  std::ofstream(folder + "config.json", std::ios::binary) << WithFreePorts(config);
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
  // The demo's connections start and report their states; then the README's first steps (on
  // air, mic 1 and mic 2 open), so the pictures show the rules at work.
  Settle(2000);
  for (int logic : {10, 1, 2})
    form->Engine().GetMessageBus().PublishData(
        NullGUID, TSetParameterValueMessage("studio", "logic/" + std::to_string(logic), TParameterValue(true), ""));
  Settle(500);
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
