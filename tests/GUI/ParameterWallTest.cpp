// The logic wall: cell geometry with halves to the even neighbour, colours sampled from the
// rendered image, hints, single-cell redraws, and the DHD views that feed it from the bus.

#include <QLabel>
#include <QTabWidget>
#include <QTest>

#include "Classes/Engine.h"
#include "GUI/DHDECPStatusForm.h"
#include "GUI/ParameterWall.h"
#include "GUI/WindowState.h"
#include "GuiTestSupport.h"

using namespace quintor;
using namespace quintor::test;

namespace {

TParameterState KnownState(const TParameterValue& iValue) {
  TParameterState state;
  state.CurrentValue = iValue;
  state.ValueKnown = true;
  state.StateUpdated = 45000.5;  // 2023-03-15 12:00
  return state;
}

QColor CentreColour(TParameterWall& ioWall, int iIndex) {
  return ioWall.Image().pixelColor(ioWall.CellRect(iIndex).center());
}

}  // namespace

class TParameterWallTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void geometry();
  void renderedCellsAndHints();
  void doubleClickSwitchesWritableCells_data();
  void doubleClickSwitchesWritableCells();
  void labelsOnlyOnTallCells();
  void changesRedrawOneCell();
  void dhdViewFeedsTheWall();
};

void TParameterWallTest::geometry() {
  TParameterWall wall(nullptr, "a", 64, 64);
  wall.resize(640, 640);
  // Ten pixels a cell: nine of colour and one of gap.
  QCOMPARE(wall.CellRect(4095), QRect(630, 630, 9, 9));
  QCOMPARE(wall.CellRect(0), QRect(0, 0, 9, 9));
  QCOMPARE(wall.CellRect(65), QRect(10, 10, 9, 9));
  QCOMPARE(wall.CellAt(QPoint(639, 639)), 4095);
  QCOMPARE(wall.CellAt(QPoint(15, 5)), 1);
  QCOMPARE(wall.CellAt(QPoint(5, 15)), 64);
  // Outside the control: clamped to the grid.
  QCOMPARE(wall.CellAt(QPoint(700, -3)), 63);
  QCOMPARE(wall.CellAt(QPoint(-5, 9000)), 4032);

  // 2.5 pixels a cell: 2.5 and 7.5 go to the even neighbours 2 and 8, 12.5 to 12 (half up
  // would give 3, 8 and 13).
  wall.resize(160, 160);
  QCOMPARE(wall.CellRect(1), QRect(2, 0, 2, 1));
  QCOMPARE(wall.CellRect(3).left(), 8);
  QCOMPARE(wall.CellRect(5).left(), 12);
  QCOMPARE(wall.CellRect(4).width(), 1);
}

void TParameterWallTest::renderedCellsAndHints() {
  TParameterWall wall(nullptr, "a", 64, 64);
  wall.resize(640, 640);
  for (int i = 1; i <= 4095; ++i) wall.SetParameter(i, "logic/" + std::to_string(i));
  wall.ParameterInfoReceived(
      TParameterInfo("logic/4095", "Logic 4095", "On Air", TParameterValueDefinition::NewBoolean(), {tsCanRead}));
  wall.ParameterStateReceived("logic/4095", KnownState(TParameterValue(true)));
  wall.ParameterStateReceived("logic/1", KnownState(TParameterValue(false)));
  // Any value that is not true is red: a string that converts to false, a float 0.
  wall.ParameterStateReceived("logic/64", KnownState(TParameterValue(0.0)));
  wall.ParameterStateReceived("logic/65", KnownState(TParameterValue(12.5)));

  QCOMPARE(CentreColour(wall, 4095), QColor(46, 204, 113));
  QCOMPARE(CentreColour(wall, 1), QColor(231, 76, 60));
  QCOMPARE(CentreColour(wall, 64), QColor(231, 76, 60));
  QCOMPARE(CentreColour(wall, 65), QColor(46, 204, 113));
  QCOMPARE(CentreColour(wall, 2), QColor(149, 164, 166));
  QCOMPARE(CentreColour(wall, 0), QColor(149, 164, 166));
  // The gap on the right and the bottom of each cell is the background.
  QCOMPARE(wall.Image().pixelColor(9, 5), QColor(64, 64, 64));
  QCOMPARE(wall.Image().pixelColor(5, 9), QColor(64, 64, 64));
  QCOMPARE(wall.Image().pixelColor(8, 8), QColor(149, 164, 166));

  QCOMPARE(wall.HintText(0), QString());
  QString hint = wall.HintText(4095);
  QStringList lines = hint.split('\n');
  QCOMPARE(lines.size(), 3);
  QCOMPARE(lines[0], QStringLiteral("4095 - Logic 4095 (On Air)"));
  QCOMPARE(lines[1], QStringLiteral("State: true"));
  QVERIFY(lines[2].startsWith(QStringLiteral("Updated: ")));
  QVERIFY(lines[2].contains(QStringLiteral("12:00")));
  // Not yet known: said so, and no time.
  QCOMPARE(wall.HintText(7), QStringLiteral("7\nState: unknown (no value reported yet)"));
  // A writable cell says how to switch it.
  wall.ParameterInfoReceived(
      TParameterInfo("logic/7", "Logic 7", "", TParameterValueDefinition::NewBoolean(), {tsCanRead, tsCanWrite}));
  QCOMPARE(wall.HintText(7).split('\n').last(), QStringLiteral("Double-click to switch it."));
}

void TParameterWallTest::doubleClickSwitchesWritableCells_data() {
  QTest::addColumn<int>("cell");
  QTest::addColumn<QString>("expected");  // the set request, empty for none
  // 1 writable, unknown; 2 writable, true; 3 writable, false; 4 writable, 12.5 (counts as true);
  // 5 read only, false; 0 unbound.
  QTest::newRow("unknown goes on") << 1 << "logic/1=true";
  QTest::newRow("true goes off") << 2 << "logic/2=false";
  QTest::newRow("false goes on") << 3 << "logic/3=true";
  QTest::newRow("a number that counts as true goes off") << 4 << "logic/4=false";
  QTest::newRow("read only stays") << 5 << "";
  QTest::newRow("unbound cell") << 0 << "";
}

void TParameterWallTest::doubleClickSwitchesWritableCells() {
  QFETCH(int, cell);
  QFETCH(QString, expected);
  TParameterWall wall(nullptr, "a", 64, 64);
  wall.resize(640, 640);
  wall.show();
  for (int i = 1; i <= 5; ++i) {
    wall.SetParameter(i, "logic/" + std::to_string(i));
    wall.ParameterInfoReceived(
        TParameterInfo("logic/" + std::to_string(i), "", "", TParameterValueDefinition::NewBoolean(),
                       i == 5 ? TParameterFlags{tsCanRead} : TParameterFlags{tsCanRead, tsCanWrite}));
  }
  wall.ParameterStateReceived("logic/2", KnownState(TParameterValue(true)));
  wall.ParameterStateReceived("logic/3", KnownState(TParameterValue(false)));
  wall.ParameterStateReceived("logic/4", KnownState(TParameterValue(12.5)));
  wall.ParameterStateReceived("logic/5", KnownState(TParameterValue(false)));
  QStringList requests;
  connect(&wall, &TParameterWall::SetRequested, this, [&](const std::string& iID, bool iValue) {
    requests << QString::fromStdString(iID) + (iValue ? "=true" : "=false");
  });
  const QPoint centre = wall.CellRect(cell).center();
  // A single click changes nothing: a lamp must not switch by a stray click.
  QTest::mouseClick(&wall, Qt::LeftButton, {}, centre);
  QVERIFY(requests.isEmpty());
  QTest::mouseDClick(&wall, Qt::LeftButton, {}, centre);
  QCOMPARE(requests, expected.isEmpty() ? QStringList() : QStringList{expected});
}

void TParameterWallTest::labelsOnlyOnTallCells() {
  auto darkPixels = [](int iSize) {
    TParameterWall wall(nullptr, "a", 64, 64);
    wall.resize(iSize, iSize);
    QRect cell = wall.CellRect(100);
    int dark = 0;
    for (int y = cell.top(); y <= cell.bottom(); ++y)
      for (int x = cell.left(); x <= cell.right(); ++x)
        if (wall.Image().pixelColor(x, y).lightness() < 60) ++dark;
    return dark;
  };
  QCOMPARE(darkPixels(64 * 11), 0);
  QVERIFY(darkPixels(64 * 12) > 0);
}

void TParameterWallTest::changesRedrawOneCell() {
  TParameterWall wall(nullptr, "a", 64, 64);
  wall.resize(640, 640);
  for (int i = 1; i <= 4095; ++i) wall.SetParameter(i, "logic/" + std::to_string(i));
  wall.Image();
  size_t rebuilds = wall.FullRebuilds();
  QCOMPARE(wall.CellsDrawn(), size_t(0));
  wall.ParameterStateReceived("logic/300", KnownState(TParameterValue(true)));
  wall.ParameterStateReceived("unbound", KnownState(TParameterValue(true)));
  QCOMPARE(wall.CellsDrawn(), size_t(1));
  QCOMPARE(wall.FullRebuilds(), rebuilds);
  QCOMPARE(CentreColour(wall, 300), QColor(46, 204, 113));
  wall.resize(320, 320);
  wall.Image();
  QCOMPARE(wall.FullRebuilds(), rebuilds + 1);
  QCOMPARE(CentreColour(wall, 300), QColor(46, 204, 113));
}

void TParameterWallTest::dhdViewFeedsTheWall() {
  TPrompterScope prompter;
  TRootFolder root(ConfigJSON({R"({"Type":"VirtualCore","ID":"vc","Description":"Core","Enabled":false})"}));
  OpenWindowState(root.Path());
  auto engine = std::make_unique<TEngine>(root.Path());
  engine->Initialize();
  TParameterState known = KnownState(TParameterValue(true));
  // Known before the view opens: the cache feeds the wall.
  engine->GetMessageBus().PublishData(NullGUID, TParameterStateChangeMessage("vc", "logic/12", known));
  QVERIFY(WaitForGui([&] {
    TParameterState state;
    return engine->GetParameterCache().TryGetParameterState("vc", "logic/12", state) && state.ValueKnown;
  }));
  {
    std::unique_ptr<TBaseConnectionStatusForm> form(
        TBaseConnectionStatusForm::CreateStatusForm(nullptr, *engine, "vc"));
    auto* view = dynamic_cast<TDHDECPStatusForm*>(form.get());
    QVERIFY(view);
    QCOMPARE(view->Pages()->tabText(2), QStringLiteral("Logic Wall"));
    // The page explains its colours.
    auto* legend = view->Pages()->widget(2)->findChild<QWidget*>(QStringLiteral("WallLegend"));
    QVERIFY(legend);
    QStringList legendTexts;
    for (QLabel* label : legend->findChildren<QLabel*>())
      if (!label->text().isEmpty()) legendTexts << label->text();
    QVERIFY2(legendTexts.contains(QStringLiteral("unknown / not in use")), qPrintable(legendTexts.join('|')));
    TParameterWall& wall = *view->Wall();
    wall.resize(640, 640);
    QCOMPARE(CentreColour(wall, 12), QColor(46, 204, 113));
    engine->GetMessageBus().PublishData(NullGUID, TParameterStateChangeMessage("vc", "logic/4095", KnownState(false)));
    // Another connection's logic does not reach this wall.
    engine->GetMessageBus().PublishData(NullGUID, TParameterStateChangeMessage("other", "logic/13", known));
    QVERIFY(WaitForGui([&] { return CentreColour(wall, 4095) == QColor(231, 76, 60); }));
    QCOMPARE(CentreColour(wall, 13), QColor(149, 164, 166));
    // The list of the view got it too.
    QVERIFY(view->Model()->Find("logic/4095")->State.ValueKnown);
  }
  engine->Finalize();
}

QTEST_MAIN(TParameterWallTest)
#include "ParameterWallTest.moc"
