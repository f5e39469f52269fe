#pragma once

// The "Converter" page: the rule tree of folders and rules and the rule actions. The tree is
// the editing copy of the engine's rules; every change goes to the engine as a whole new set,
// and a set the engine cannot save puts the tree back to the rules the engine kept.

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QStringList>
#include <QTreeView>
#include <QWidget>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Classes/ConverterRule.h"

class QAction;
class QLineEdit;
class QHeaderView;

namespace quintor {

class TEngine;

struct TRuleNode {
  bool IsFolder = false;
  std::string Name;     // folders
  TConverterRule Rule;  // rules
  TRuleNode* Parent = nullptr;
  std::vector<std::unique_ptr<TRuleNode>> Children;  // folders only; folders first

  int Row() const;
  bool IsInside(const TRuleNode* iAncestor) const;  // itself or beneath it
};

// Columns "From", "To", "Description"; check boxes on column 0 (three-state on folders,
// derived from the rules beneath); folder names edited in place.
class TRuleTreeModel : public QAbstractItemModel {
  Q_OBJECT

 public:
  TRuleTreeModel(TEngine& iEngine, QObject* iParent);

  void Load(const TConverterRuleFolder& iRoot);
  // The tree (or only iNodes with everything inside them) as a folder, in tree order.
  TConverterRuleFolder Collect() const;
  static TConverterRuleFolder Collect(const std::vector<TRuleNode*>& iNodes);

  TRuleNode* Root() const { return fRoot.get(); }
  TRuleNode* Node(const QModelIndex& iIndex) const;
  QModelIndex IndexOf(const TRuleNode* iNode, int iColumn = 0) const;

  // Inserts at iRow of iParent (-1: at the end); the new nodes, in order.
  std::vector<TRuleNode*> Insert(TRuleNode* iParent, int iRow, std::vector<std::unique_ptr<TRuleNode>> iNodes);
  void Remove(const std::vector<TRuleNode*>& iNodes);
  // Moves iNodes (siblings) before or after iAnchor, or to the end of iParent when iAnchor is
  // null; expansion and selection stay with the nodes.
  void Move(const std::vector<TRuleNode*>& iNodes, TRuleNode* iParent, TRuleNode* iAnchor, bool iAfter);
  void MoveFoldersFirst(TRuleNode* iParent);
  void NodeChanged(TRuleNode* iNode);
  void AllChanged();

  static std::unique_ptr<TRuleNode> NewRule(const TConverterRule& iRule);
  static std::unique_ptr<TRuleNode> NewFolder(const TConverterRuleFolder& iFolder);

  QModelIndex index(int iRow, int iColumn, const QModelIndex& iParent = {}) const override;
  QModelIndex parent(const QModelIndex& iIndex) const override;
  int rowCount(const QModelIndex& iParent = {}) const override;
  int columnCount(const QModelIndex& iParent = {}) const override;
  QVariant data(const QModelIndex& iIndex, int iRole) const override;
  bool setData(const QModelIndex& iIndex, const QVariant& iValue, int iRole) override;
  Qt::ItemFlags flags(const QModelIndex& iIndex) const override;
  QVariant headerData(int iSection, Qt::Orientation iOrientation, int iRole) const override;
  Qt::DropActions supportedDropActions() const override;
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& iIndexes) const override;

 Q_SIGNALS:
  // A check box or a folder name was changed through the view.
  void Edited();

 private:
  Qt::CheckState FolderState(const TRuleNode& iFolder) const;
  void SetEnabledBeneath(TRuleNode& ioNode, bool iEnabled);
  void EmitChangedUpwards(TRuleNode* iNode);

  TEngine& fEngine;
  std::unique_ptr<TRuleNode> fRoot;
};

// Where dropped nodes go, as the tree reports it.
enum TRuleDropPosition { rdpAbove, rdpBelow, rdpOn, rdpEmptySpace };

class TConverterPage;

class TRuleTreeView : public QTreeView {
  Q_OBJECT

 public:
  TRuleTreeView(TConverterPage& iPage, QWidget* iParent);
  bool EditingInPlace() const { return state() == EditingState; }

 protected:
  void dragEnterEvent(QDragEnterEvent* iEvent) override;
  void dragMoveEvent(QDragMoveEvent* iEvent) override;
  void dropEvent(QDropEvent* iEvent) override;

 private:
  TConverterPage& fPage;
};

class TConverterPage : public QWidget {
  Q_OBJECT

 public:
  TConverterPage(TEngine& iEngine, QWidget* iParent = nullptr);
  ~TConverterPage() override;

  // Fills the tree from the engine's rules.
  void Fill();
  // The tree again after the rules were changed elsewhere (the web administration), with its
  // open folders and current row kept by position. The steps back go: each would silently undo
  // that change. Nothing when the engine's rules are the ones the tree was made from.
  void FollowEngine();
  // A folder name is being typed in place (a refill now would drop it).
  bool EditingInPlace() const;
  void UpdateActions();
  // From a status view: new rules with these sources, or with each path as the only
  // destination; inserted last at the root (one rule goes through the rule editor first).
  void CreateRulesFromSources(const std::vector<std::string>& iPaths);
  void CreateRulesToDestinations(const std::vector<std::string>& iPaths);

  // Every rule naming iOldID's parameters names iNewID's instead; the new rules go to the
  // engine and are saved. Raises when saving fails, and the engine and the tree keep the rules
  // they had.
  void RenameConnection(const std::string& iOldID, const std::string& iNewID);
  // After a rename: the rules whose Lua scripts still name iOldID's parameters in quoted paths
  // ('old/...' or "old/..."), listed in a question that offers to replace those literals.
  // Other mentions (built paths, comments outside quotes) are the script author's.
  void OfferScriptRename(const std::string& iOldID, const std::string& iNewID);

  // The open folders and the current row, kept in the window state's section iSection as row
  // paths ("0", "0.2"): restored at start (nothing stored yet: the top-level folders open),
  // saved when the window goes.
  void RestoreTreeState(const std::string& iSection);
  void SaveTreeState(const std::string& iSection) const;

  // A step back or forth through the saved changes of the rules (Ctrl+Z, Ctrl+Shift+Z); each
  // is saved like any change.
  void Undo();
  void Redo();
  QAction* acRuleUndo() const { return fUndoAction; }
  QAction* acRuleRedo() const { return fRedoAction; }

  // The rule actions (also behind the tool bar and the pop-up menu).
  void AddRule();
  void AddFolder();
  void EditRule();
  void DeleteSelected();
  void CopySelected();
  void CutSelected();
  void Paste();
  // Moves the selected nodes as a drop at iTarget would; false when refused (into their own
  // subtree, or onto themselves).
  bool MoveSelected(const QModelIndex& iTarget, TRuleDropPosition iPosition);

  QHeaderView* Header() const;
  TRuleTreeView* Tree() const { return fTree; }
  TRuleTreeModel* Model() const { return fModel; }
  QLineEdit* FilterEdit() const { return fFilterEdit; }
  QAction* acRuleAdd() const { return fAdd; }
  QAction* acRuleAddFolder() const { return fAddFolder; }
  QAction* acRuleEdit() const { return fEdit; }
  QAction* acRuleDelete() const { return fDelete; }
  QAction* acRuleCopy() const { return fCopy; }
  QAction* acRuleCut() const { return fCut; }
  QAction* acRulePaste() const { return fPaste; }

 private:
  // The selected nodes in tree order (siblings only), at least the ones in column 0.
  std::vector<TRuleNode*> SelectedNodes() const;
  // Where new items go: before a focused rule, last in a focused folder, else last at the root.
  void GetInsertPosition(TRuleNode*& oParent, int& oRow) const;
  void InsertAndSelect(std::vector<std::unique_ptr<TRuleNode>> iNodes, TRuleNode* iParent, int iRow);
  void Select(const std::vector<TRuleNode*>& iNodes);
  void KeepSelectionAmongSiblings();
  // The whole tree to the engine; when it cannot be saved the tree is refilled from the
  // engine's rules (at once, or after the current event when iDefer) and the error raised.
  void FlushRules(bool iDefer = false);
  void SizeColumnsToRules();
  void StepTo(std::deque<TConverterRuleFolder>& ioFrom, std::deque<TConverterRuleFolder>& ioTo);
  QStringList ExpandedPaths() const;
  void ExpandPath(const QString& iPath);
  void AddNewRules(std::vector<TConverterRule> iRules);
  // Fill, keeping the open folders and the current row.
  void Reload();
  // The engine's rules have changed since the tree was made from them (or saved).
  bool Stale() const;
  // Raises the message that a change of the window was not saved because the rules had been
  // changed elsewhere; the tree shows the engine's rules then.
  [[noreturn]] void RefuseStaleChange(const char* iWhat);

  TEngine& fEngine;
  TRuleTreeModel* fModel;
  TRuleTreeView* fTree;
  QLineEdit* fFilterEdit = nullptr;
  QAction* fAdd;
  QAction* fAddFolder;
  QAction* fEdit;
  QAction* fDelete;
  QAction* fCopy;
  QAction* fCut;
  QAction* fPaste;
  QAction* fUndoAction;
  QAction* fRedoAction;
  static constexpr size_t kUndoSteps = 100;
  std::deque<TConverterRuleFolder> fUndo;
  std::deque<TConverterRuleFolder> fRedo;
  bool fRestrictingSelection = false;
  // The engine's rules revision the tree shows, and how often the tree was filled (a fill
  // frees every node, so a pointer held across a dialog is checked against it).
  uint64_t fShownRevision = 0;
  uint64_t fFills = 0;
};

}  // namespace quintor
