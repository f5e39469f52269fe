// The status view under load, offscreen: a publisher thread sends 10,000 parameter changes a
// second into an open view of 5,000 parameters (sorted by "Updated", the costliest case), and
// then 4,095 logic changes a second into its logic wall. Prints the event-loop turn (the gaps
// between the ticks of a 1 ms timer), the wall's frame time, and how many parameters do not
// show their last value after the burst (must be 0).
//
// bench_gui_status [--seconds N]

#include <QApplication>
#include <QElapsedTimer>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Classes/Engine.h"
#include "Classes/NumberText.h"
#include "Classes/Startup.h"
#include "GUI/DHDECPStatusForm.h"
#include "GUI/GuiCommon.h"
#include "GUI/ParameterWall.h"
#include "GUI/WindowState.h"

using namespace quintor;

namespace {

constexpr int kParameters = 5000;
constexpr int kLogics = 4095;

double Percentile(std::vector<double> iValues, double iFraction) {
  if (iValues.empty()) return 0;
  std::sort(iValues.begin(), iValues.end());
  size_t at = static_cast<size_t>(std::ceil(iFraction * static_cast<double>(iValues.size()))) - 1;
  return iValues[std::min(at, iValues.size() - 1)];
}

std::string ParameterID(int iIndex) {
  return iIndex <= kLogics ? "logic/" + std::to_string(iIndex) : "level/" + std::to_string(iIndex - kLogics);
}

// Publishes iPerSecond changes a second for iSeconds, paced per millisecond, each parameter in
// turn; iValue gives the value of the n-th change.
void Publish(TSimpleMQBus& ioBus, int iPerSecond, double iSeconds, int iCount,
             const std::function<TParameterValue(int64_t)>& iValue, int64_t& oSent) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  int64_t total = static_cast<int64_t>(iPerSecond * iSeconds);
  int64_t sent = 0;
  while (sent < total) {
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    int64_t due = std::min(total, static_cast<int64_t>(elapsed * iPerSecond) + 1);
    for (; sent < due; ++sent) {
      TParameterState state;
      state.CurrentValue = iValue(sent);
      state.ValueKnown = true;
      state.StateUpdated = Now();
      state.UpdateSeq = sent + 1;
      ioBus.PublishData(NullGUID, TParameterStateChangeMessage("vc", ParameterID(static_cast<int>(sent % iCount) + 1),
                                                               std::move(state)));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  oSent = sent;
}

// Runs the event loop while iPublish runs on its own thread; the gaps between the ticks of a
// 1 ms timer, in milliseconds. iFrame runs every 16 ms and returns its own duration.
struct TLoad {
  std::vector<double> Turns;
  std::vector<double> Frames;
};
TLoad RunUnderLoad(const std::function<void()>& iPublish, const std::function<double()>& iFrame) {
  TLoad load;
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    iPublish();
    done = true;
  });
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.nsecsElapsed();
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(1);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    qint64 now = clock.nsecsElapsed();
    load.Turns.push_back(static_cast<double>(now - last) / 1e6);
    last = now;
  });
  QTimer frame;
  frame.setTimerType(Qt::PreciseTimer);
  frame.setInterval(16);
  if (iFrame) QObject::connect(&frame, &QTimer::timeout, [&] { load.Frames.push_back(iFrame()); });
  tick.start();
  frame.start();
  while (!done) QApplication::processEvents(QEventLoop::AllEvents, 5);
  publisher.join();
  tick.stop();
  frame.stop();
  return load;
}

void Drain(TEngine& ioEngine) {
  ioEngine.GetMessageBus().WaitUntilDispatched(std::chrono::seconds(30));
  QElapsedTimer clock;
  clock.start();
  // The view's receiver and its 100 ms timer: a few turns more.
  while (clock.elapsed() < 400) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  double seconds = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = TextToFloat(argv[i + 1]).value_or(seconds);
  QApplication application(argc, argv);
  KeepNumbersLocaleFree();

  std::string root =
      (std::filesystem::temp_directory_path() / ("bench-gui-status-" + std::to_string(getpid()))).string() + "/";
  std::filesystem::remove_all(root);
  CreateRootFolders(root);
  std::ofstream(root + "config.json")
      << R"({"Connections":[{"Type":"VirtualCore","ID":"vc","Description":"Core","Enabled":false}]})";
  OpenWindowState(root);
  int failures = 0;
  {
    TEngine engine(root);
    engine.Initialize();
    std::vector<TParameterInfo> infos;
    for (int i = 1; i <= kParameters; ++i)
      infos.emplace_back(ParameterID(i), "Parameter " + std::to_string(i), "",
                         i <= kLogics ? TParameterValueDefinition::NewBoolean() : TParameterValueDefinition::NewFloat(),
                         TParameterFlags{tsCanRead, tsCanWrite});
    engine.GetParameterCache().SetStaticParameters("vc", infos);

    std::unique_ptr<TBaseConnectionStatusForm> form(TBaseConnectionStatusForm::CreateStatusForm(nullptr, engine, "vc"));
    auto* view = dynamic_cast<TDHDECPStatusForm*>(form.get());
    form->resize(1100, 760);
    form->show();
    QApplication::processEvents();

    // Every parameter gets a float or Boolean; the last change of each is known from its index.
    auto listValue = [](int64_t iSent) -> TParameterValue {
      int index = static_cast<int>(iSent % kParameters) + 1;
      if (index <= kLogics) return TParameterValue(iSent / kParameters % 2 == 0);
      return TParameterValue(static_cast<double>(iSent) * 0.5 - 6.5);
    };
    int64_t sent = 0;
    TLoad list =
        RunUnderLoad([&] { Publish(engine.GetMessageBus(), 10000, seconds, kParameters, listValue, sent); }, {});
    Drain(engine);
    std::vector<std::string> last(kParameters + 1);
    for (int64_t n = std::max<int64_t>(0, sent - kParameters); n < sent; ++n)
      last[static_cast<size_t>(n % kParameters) + 1] = listValue(n).ToCaption();
    int lost = 0;
    TParameterListModel* model = form->Model();
    for (int i = 1; i <= kParameters; ++i) {
      QString shown = model->IndexOf(ParameterID(i), TParameterListModel::pcValue).data().toString();
      if (FromQ(shown) != last[static_cast<size_t>(i)]) ++lost;
    }

    // The wall page in front; the list keeps taking the changes behind it.
    form->Pages()->setCurrentIndex(2);
    QApplication::processEvents();
    TParameterWall* wall = view ? view->Wall() : nullptr;
    auto logicValue = [](int64_t iSent) -> TParameterValue { return TParameterValue(iSent / kLogics % 2 == 1); };
    int64_t logicSent = 0;
    TLoad walls =
        RunUnderLoad([&] { Publish(engine.GetMessageBus(), kLogics, seconds, kLogics, logicValue, logicSent); },
                     [&] {
                       QElapsedTimer frame;
                       frame.start();
                       if (wall) wall->repaint();
                       return static_cast<double>(frame.nsecsElapsed()) / 1e6;
                     });
    Drain(engine);
    int wallLost = 0;
    for (int i = 1; wall && i <= kLogics; ++i) {
      int64_t lastN = logicSent - 1 - ((logicSent - 1) % kLogics - (i - 1) + kLogics) % kLogics;
      QColor expected = logicValue(lastN).ToBoolean() ? TParameterWall::TrueColor() : TParameterWall::FalseColor();
      if (wall->Image().pixelColor(wall->CellRect(i).center()) != expected) ++wallLost;
    }

    std::printf("list: %lld changes into %d parameters in %.1f s; wall: %lld logic changes\n",
                static_cast<long long>(sent), kParameters, seconds, static_cast<long long>(logicSent));
    std::printf("metric gui_status_turn_p50 %.2f ms\n", Percentile(list.Turns, 0.50));
    std::printf("metric gui_status_turn_p99 %.2f ms\n", Percentile(list.Turns, 0.99));
    std::printf("metric gui_status_turn_max %.2f ms\n", Percentile(list.Turns, 1.0));
    std::printf("metric gui_status_lost %d parameters\n", lost);
    std::printf("metric gui_wall_turn_p99 %.2f ms\n", Percentile(walls.Turns, 0.99));
    std::printf("metric gui_wall_frame_p50 %.3f ms\n", Percentile(walls.Frames, 0.50));
    std::printf("metric gui_wall_frame_p99 %.3f ms\n", Percentile(walls.Frames, 0.99));
    std::printf("metric gui_wall_lost %d cells\n", wallLost);
    if (lost || wallLost || !view) failures = 1;
    form.reset();
    engine.Finalize();
  }
  std::filesystem::remove_all(root);
  return failures;
}
