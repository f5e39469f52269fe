// The rule tree with 10,000 rules in 500 folders, offscreen: opening the "Converter" page (the
// tree filled from the engine and shown), expanding every folder, and one drag-and-drop move
// (which saves the whole set).

#include <QApplication>
#include <QElapsedTimer>
#include <QItemSelectionModel>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "Classes/Engine.h"
#include "GUI/ConverterPage.h"
#include "GUI/GuiCommon.h"
#include "GUI/WindowState.h"

using namespace quintor;

// Fills a real engine with rules, puts the page on top of it and times three steps in a row on the
// same page, so each step starts from the state the one before left. Events are processed inside
// each timed span, because Qt leaves layout and painting to the event loop. The platform must be
// chosen before the application object exists, and a value already set in the environment wins.
// The move is checked in the engine before any figure is printed.
int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication application(argc, argv);
  KeepNumbersLocaleFree();
  std::string root =
      (std::filesystem::temp_directory_path() / ("quintor-bench-rules-" + std::to_string(getpid()))).string() + "/";
  std::filesystem::create_directories(root + "Log");
  OpenWindowState(root);
  {
    TEngine engine(root);
    engine.Initialize();
    TConverterRuleFolder rules;
    for (int f = 0; f < 500; ++f) {
      TConverterRuleFolder folder;
      folder.Name = "Folder " + std::to_string(f);
      for (int r = 0; r < 20; ++r) {
        TConverterRule rule;
        // Folder 3, rule 7 gives desk/logic/67, so the 10,000 sources are all different, while the
        // 20 destinations repeat in each folder.
        rule.Init("desk/logic/" + std::to_string(f * 20 + r));
        rule.Destinations.push_back({"core/logic/" + std::to_string(r), {}});
        rule.Description = "Rule " + std::to_string(r);
        folder.Rules.push_back(rule);
      }
      rules.Folders.push_back(folder);
    }
    engine.SetConverterRules(rules);

    QElapsedTimer timer;
    // Constructing the page counts as part of opening it.
    timer.start();
    TConverterPage page(engine);
    page.resize(1100, 700);
    page.Fill();
    page.show();
    QApplication::processEvents();
    double open = timer.nsecsElapsed() / 1e6;

    timer.restart();
    page.Tree()->expandAll();
    QApplication::processEvents();
    double expand = timer.nsecsElapsed() / 1e6;

    // Three rules of the last folder onto the first folder.
    TRuleTreeModel* model = page.Model();
    // The folders are the top rows of the model, so row 499 is the last of the 500.
    QModelIndex last = model->index(499, 0);
    auto* selection = page.Tree()->selectionModel();
    for (int r = 0; r < 3; ++r)
      selection->select(model->index(r, 0, last), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    timer.restart();
    bool moved = page.MoveSelected(model->index(0, 0), rdpOn);
    QApplication::processEvents();
    double move = timer.nsecsElapsed() / 1e6;
    // The first folder had 20 rules and gains 3. Asking the engine shows that the move was stored
    // and not only displayed.
    if (!moved || engine.GetConverterRules().Folders[0].Rules.size() != 23) {
      std::fprintf(stderr, "bench_gui_rules: the move did not happen\n");
      return 1;
    }
    std::printf("metric gui_rules_open_10000 %.1f ms\n", open);
    std::printf("metric gui_rules_expand_all_10000 %.1f ms\n", expand);
    std::printf("metric gui_rules_drag_drop_move_10000 %.1f ms\n", move);
    engine.Finalize();
  }
  // The scope above has ended, so the page and the engine are gone before their folder is deleted.
  std::filesystem::remove_all(root);
  return 0;
}
