#pragma once

// The "Connections" page: the connection list on the left (with its display modes), the
// status page of the selected connection on the right, and the connection actions.

#include <QWidget>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Classes/PersistentStorage.h"

class QAction;
class QSplitter;
class QStackedWidget;
class QStandardItem;
class QTabBar;
class QTreeView;
class QStandardItemModel;

namespace quintor {

class TBaseConnectionStatusForm;
class TEngine;
struct TConnectionInfo;
struct TEngineChange;

enum TConnectionDisplayMode : uint8_t { cdmList, cdmTypes, cdmLocations, cdmGroups };

// Threads: GUI thread only.
class TConnectionsPage : public QWidget {
  Q_OBJECT

 public:
  using TParameterArrayEvent = std::function<void(const std::vector<std::string>& iPaths)>;
  enum TNodeKind { nkConnection = 0, nkGroup = 1 };
  static constexpr int KindRole = 0x0101;
  static constexpr int IDRole = 0x0102;
  static constexpr int IconIndexRole = 0x0103;

  TConnectionsPage(TEngine& iEngine, QWidget* iParent = nullptr);
  ~TConnectionsPage() override;

  // Fills the list from the engine (after TEngine::Initialize).
  void Fill();
  // Frees every status view and its bus receiver; called before the engine is finalised.
  void Clear();
  void UpdateActions();
  // Node texts and icons again (a sub-state changed).
  void RepaintConnections();
  // The list after changes made elsewhere (the web administration): nodes for added
  // connections, none for removed ones, texts and groups of the rest again, and the status
  // views of the changed, started or stopped ones reloaded. The selection keeps what is left
  // of it; a rename (one connection gone, one new in the same changes) keeps it on the new ID.
  void FollowEngine(const std::vector<TEngineChange>& iChanges);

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
  // Set by the main window: a rename is complete (what else may name the old ID is offered a mend).
  std::function<void(const std::string& iOldID, const std::string& iNewID)> AfterConnectionRenamed;

  void AddConnection();
  void EditConnection();
  void RemoveConnections();
  void StartConnections();
  void StopConnections();
  void RestartConnections();

  TConnectionDisplayMode DisplayMode() const { return fDisplayMode; }
  void SetDisplayMode(TConnectionDisplayMode iMode);
  // Selects these connection nodes (the first becomes the current one).
  void SelectConnections(const std::vector<std::string>& iIDs);
  void SelectGroup(const std::string& iGroupText);
  // What the pop-up menu shows now (Start, Stop and Restart only when enabled).
  std::vector<QAction*> PopupActions() const;

  QTreeView* List() const { return fList; }
  QStandardItemModel* Model() const { return fModel; }
  QTabBar* DisplayModeBar() const { return fModeBar; }
  QStackedWidget* StatusPages() const { return fPages; }
  // The status view of a connection, or nullptr.
  TBaseConnectionStatusForm* StatusForm(const std::string& iID) const;
  QStandardItem* ConnectionNode(const std::string& iID) const;
  QStandardItem* GroupNode(const std::string& iGroupText) const;

 private:
  struct TConnectionNode {
    QStandardItem* Item = nullptr;
    TBaseConnectionStatusForm* Form = nullptr;
  };

  std::vector<QStandardItem*> SelectedNodes() const;
  // The connections of the selection, or none when its first node is a group.
  std::vector<std::string> SelectedConnections() const;
  // Those of iIDs the engine still has.
  std::vector<std::string> StillThere(const std::vector<std::string>& iIDs) const;
  std::string GroupText(const TConnectionInfo& iInfo) const;
  QStandardItem* GetGroupNode(const TConnectionInfo& iInfo);
  void AddNode(const std::string& iID);
  void CreateStatusView(TConnectionNode& ioNode, const std::string& iID);
  void FreeStatusView(TConnectionNode& ioNode);
  void RepaintNode(QStandardItem* iItem);
  void MoveToGroup(QStandardItem* iItem);
  void RemoveEmptyGroups();
  void ShowSelectedPage();
  void RenameConnection(const std::string& iOldID, const IPersistentObject& iNewConfig);
  void ShowPopup(const QPoint& iPosition);
  // The connection's sections of the window state under iNewID, or gone when it is empty.
  void MoveWindowState(const std::string& iOldID, const std::string& iNewID);
  // iQuestion followed by the connections it is about, one a line ("Desk A (a)").
  std::string QuestionNaming(const std::string& iQuestion, const std::vector<std::string>& iIDs) const;

  TEngine& fEngine;
  QSplitter* fSplitter;
  QTreeView* fList;
  QStandardItemModel* fModel;
  QTabBar* fModeBar;
  QStackedWidget* fPages;
  QWidget* fNoSelectionPage;
  QWidget* fDisabledPage;
  QAction* fAdd;
  QAction* fEdit;
  QAction* fRemove;
  QAction* fStart;
  QAction* fStop;
  QAction* fRestart;
  TConnectionDisplayMode fDisplayMode = cdmList;
  std::map<std::string, TConnectionNode> fConnectionNodes;
  std::map<std::string, QStandardItem*> fGroupNodes;
};

}  // namespace quintor
