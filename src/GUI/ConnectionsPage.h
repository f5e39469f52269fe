#pragma once

// The "Connections" page: the connection list on the left (with its display modes), the
// status page of the selected connection on the right, and the connection actions.

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QAction;
class QSplitter;
class QStackedWidget;
class QTreeView;
class QStandardItemModel;

namespace quintor {

class TEngine;

class TConnectionsPage : public QWidget {
  Q_OBJECT

 public:
  using TParameterArrayEvent = std::function<void(const std::vector<std::string>& iPaths)>;

  TConnectionsPage(TEngine& iEngine, QWidget* iParent = nullptr);
  ~TConnectionsPage() override;

  // Fills the list from the engine (after TEngine::Initialize).
  void Fill();
  // Frees every status view and its bus receiver; called before the engine is finalised.
  void Clear();
  void UpdateActions();
  // Node texts and icons again (a sub-state changed).
  void RepaintConnections();

  QSplitter* Splitter() const { return fSplitter; }
  QAction* acConnectionAdd() const { return fAdd; }
  QAction* acConnectionEdit() const { return fEdit; }
  QAction* acConnectionRemove() const { return fRemove; }
  QAction* acConnectionStart() const { return fStart; }
  QAction* acConnectionStop() const { return fStop; }
  QAction* acConnectionRestart() const { return fRestart; }

  // Set by the main window: "Create Converter Rule" of a status view.
  TParameterArrayEvent OnCreateConverterRuleSource;
  TParameterArrayEvent OnCreateConverterRuleDestination;
  // Set by the main window: a connection's ID changed; the rules follow it and are saved.
  // Raises when that fails (the rename is then undone).
  std::function<void(const std::string& iOldID, const std::string& iNewID)> OnConnectionRenamed;

 private:
  TEngine& fEngine;
  QSplitter* fSplitter;
  QTreeView* fList;
  QStandardItemModel* fModel;
  QStackedWidget* fPages;
  QAction* fAdd;
  QAction* fEdit;
  QAction* fRemove;
  QAction* fStart;
  QAction* fStop;
  QAction* fRestart;
};

}  // namespace quintor
