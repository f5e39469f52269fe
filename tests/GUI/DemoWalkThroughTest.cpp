// The demo configuration as its README walk-through uses it, from the window alone: the lamps
// its rules promise at start, and every step done with clicks on the logic walls, the rules
// firing where the user can see it (the other wall, the log page). The demo's servers are left
// off: their fixed ports may be taken by another run on this machine.

#include <QHeaderView>
#include <QStandardItem>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>

#include "Classes/Engine.h"
#include "GUI/ConnectionsPage.h"
#include "GUI/DHDECPStatusForm.h"
#include "GUI/LogList.h"
#include "GUI/MainForm.h"
#include "GUI/ParameterWall.h"
#include "GUI/WindowState.h"
#include "GuiTestSupport.h"

using namespace quintor;
using namespace quintor::test;

namespace {

// The demo's configuration with its listening servers switched off.
std::string DemoWithoutServers() {
  IPersistentObject config =
      LoadPersistentFromFile(std::string(QUINTOR_SOURCE_DIR) + "/examples/demo/config.json")->AsObject();
  IPersistentArray connections;
  if (!config->FindArray("Connections", connections)) return {};
  for (const auto& item : *connections) {
    IPersistentObject connection = item->AsObject();
    const std::string type = connection->FindString("Type", "");
    if (type == "VirtualCore")
      connection->SetBoolean("ECPServerEnabled", false);
    else
      connection->SetBoolean("Enabled", false);
  }
  return config->AsJSon(true);
}

struct TDemo {
  TDemo() : Root(DemoWithoutServers()) {
    OpenWindowState(Root.Path());
    TMainFormOptions options;
    options.RootFolder = Root.Path();
    options.TrayAvailable = [] { return false; };
    Form = std::make_unique<TMainForm>(options);
    Form->resize(1100, 760);
    Form->show();
    QVERIFY(QTest::qWaitForWindowExposed(Form.get()));
  }
  ~TDemo() { Form->Shutdown(); }

  TEngine& Engine() { return Form->Engine(); }
  TConnectionsPage& Page() { return *Form->ConnectionsPage(); }

  // What the cache says of a logic: "true", "false" or "unknown".
  std::string Logic(const std::string& iConnection, int iLogic) {
    TParameterState state;
    if (!Engine().GetParameterCache().TryGetParameterState(iConnection, "logic/" + std::to_string(iLogic), state) ||
        !state.ValueKnown)
      return "unknown";
    return state.CurrentValue.ToBoolean() ? "true" : "false";
  }
  bool WaitForLogic(const std::string& iConnection, int iLogic, const std::string& iValue) {
    return WaitForGui([&] { return Logic(iConnection, iLogic) == iValue; });
  }

  // Clicks the connection in the list and its "Logic Wall" tab; the wall shown.
  TParameterWall* OpenWall(const std::string& iConnection) {
    QStandardItem* node = Page().ConnectionNode(iConnection);
    if (!node) return nullptr;
    ClickIndex(*Page().List(), node->index());
    auto* view = dynamic_cast<TDHDECPStatusForm*>(Page().StatusForm(iConnection));
    if (!view || !view->isVisible()) return nullptr;
    QTabBar* tabs = view->Pages()->tabBar();
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(2).center());
    return view->Wall()->isVisible() ? view->Wall() : nullptr;
  }
  // A double-click on a cell; as a user would, waits until the wall shows the switch (a
  // second switch must start from what the first one set).
  static bool Switch(TParameterWall& iWall, int iCell, bool iExpectChange = true) {
    const QPoint centre = iWall.CellRect(iCell).center();
    const QColor before = Colour(iWall, iCell);
    QTest::mouseClick(&iWall, Qt::LeftButton, {}, centre);
    QTest::mouseDClick(&iWall, Qt::LeftButton, {}, centre);
    return !iExpectChange || WaitForGui([&] { return Colour(iWall, iCell) != before; });
  }
  static QColor Colour(TParameterWall& iWall, int iCell) {
    return iWall.Image().pixelColor(iWall.CellRect(iCell).center());
  }
  bool LogHas(const QString& iText) {
    TLogMessageTreeView* log = Form->LogView();
    QAbstractItemModel* model = log->model();
    for (int row = 0; row < model->rowCount(); ++row)
      if (model->index(row, TLogMessageModel::lcMessage).data().toString().contains(iText)) return true;
    return false;
  }

  TPrompterScope Prompter;
  TRootFolder Root;
  std::unique_ptr<TMainForm> Form;
};

}  // namespace

class TDemoWalkThroughTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void lampsAreRightAtStart();
  void walkThroughWithClicks();
};

void TDemoWalkThroughTest::lampsAreRightAtStart() {
  TDemo demo;
  // The guest mic is off, so its ready lamp is lit from the first moment; the rest is dark.
  QVERIFY(demo.WaitForLogic("desk", 3, "true"));
  TParameterWall* desk = demo.OpenWall("desk");
  QVERIFY(desk);
  QVERIFY(WaitForGui([&] { return TDemo::Colour(*desk, 3) == TParameterWall::TrueColor(); }));
  QCOMPARE(TDemo::Colour(*desk, 1), TParameterWall::UnknownColor());
  // In the parameter list a logic never reported says so instead of showing nothing.
  auto* view = demo.Page().StatusForm("desk");
  QCOMPARE(view->Model()->IndexOf("logic/1", TParameterListModel::pcValue).data().toString(),
           QStringLiteral("unknown"));
  QCOMPARE(demo.Logic("studio", 21), std::string("unknown"));
  // Of the studio core's logics only "Guest mic off" is on; the rest has not been reported.
  QVERIFY(demo.WaitForLogic("studio", 5, "true"));
  QStringList reported;
  for (int logic = 1; logic <= 4095; ++logic)
    if (demo.Logic("studio", logic) != "unknown")
      reported << QString::number(logic) + "=" + QString::fromStdString(demo.Logic("studio", logic));
  QCOMPARE(reported, QStringList{"5=true"});
  // And so the studio wall shows it, the first thing the walk-through opens.
  TParameterWall* studio = demo.OpenWall("studio");
  QVERIFY(studio);
  QVERIFY(WaitForGui([&] { return TDemo::Colour(*studio, 5) == TParameterWall::TrueColor(); }));
  QCOMPARE(TDemo::Colour(*studio, 1), TParameterWall::UnknownColor());
  QCOMPARE(TDemo::Colour(*studio, 10), TParameterWall::UnknownColor());
}

void TDemoWalkThroughTest::walkThroughWithClicks() {
  TDemo demo;
  TParameterWall* studio = demo.OpenWall("studio");
  QVERIFY(studio);
  // On air, then mic 1 open: "Mic open on air" goes on and its rule lights the red light.
  QVERIFY(TDemo::Switch(*studio, 10));
  QVERIFY(demo.WaitForLogic("studio", 10, "true"));
  QCOMPARE(demo.Logic("desk", 1), std::string("unknown"));
  QVERIFY(TDemo::Switch(*studio, 1));
  QVERIFY(demo.WaitForLogic("studio", 21, "true"));
  QVERIFY(demo.WaitForLogic("desk", 1, "true"));
  QVERIFY(WaitForGui([&] { return TDemo::Colour(*studio, 21) == TParameterWall::TrueColor(); }));
  QVERIFY(WaitForGui([&] { return demo.LogHas(QStringLiteral("Converter: studio/logic/21")); }));

  // Mic 2's tally follows it while on air.
  QVERIFY(TDemo::Switch(*studio, 2));
  QVERIFY(demo.WaitForLogic("desk", 2, "true"));
  // The guest mic on puts the ready lamp out; off again lights it.
  QVERIFY(demo.WaitForLogic("desk", 3, "true"));
  QVERIFY(TDemo::Switch(*studio, 3));
  QVERIFY(demo.WaitForLogic("desk", 3, "false"));
  QVERIFY(TDemo::Switch(*studio, 3));
  QVERIFY(demo.WaitForLogic("desk", 3, "true"));
  // The jingle's script sets its lamp.
  QVERIFY(TDemo::Switch(*studio, 4));
  QVERIFY(demo.WaitForLogic("desk", 4, "true"));
  QVERIFY(WaitForGui([&] { return demo.LogHas(QStringLiteral("LUA: jingle start\ttrue")); }));

  // Mic 1 closed: the red light stays, mic 2 is still open; with mic 2 closed too it goes out.
  // Cell 21 is computed, so double-clicking it does nothing; the jingle switched off after it
  // shows that its turn has passed.
  QVERIFY(TDemo::Switch(*studio, 1));
  QVERIFY(TDemo::Switch(*studio, 2));
  QVERIFY(demo.WaitForLogic("desk", 2, "false"));
  QVERIFY(demo.WaitForLogic("desk", 1, "false"));
  QVERIFY(TDemo::Switch(*studio, 21, false));
  QVERIFY(TDemo::Switch(*studio, 4));
  QVERIFY(demo.WaitForLogic("desk", 4, "false"));
  QCOMPARE(demo.Logic("studio", 21), std::string("false"));

  // The other wall shows what the rules did.
  TParameterWall* desk = demo.OpenWall("desk");
  QVERIFY(desk);
  QVERIFY(WaitForGui([&] { return TDemo::Colour(*desk, 1) == TParameterWall::FalseColor(); }));
  QCOMPARE(TDemo::Colour(*desk, 2), TParameterWall::FalseColor());
  QCOMPARE(TDemo::Colour(*desk, 3), TParameterWall::TrueColor());
}

QTEST_MAIN(TDemoWalkThroughTest)
#include "DemoWalkThroughTest.moc"
