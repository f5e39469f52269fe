/*
 * Shows the converter rules as an editable tree and saves each change at once. The model owns a
 * tree of nodes built from the engine's rule folders; the page changes that tree, and FlushRules
 * collects it back into folders and hands the whole set to the engine, keeping the previous set as
 * an undo step. Changes made elsewhere are noticed by comparing the engine's rules revision with
 * the one last shown. Every refill frees all nodes, so a node pointer held across a dialog must be
 * checked against the fill counter and the revision before it is used.
 */
#include "GUI/ConverterPage.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QMimeData>
#include <QShortcut>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

#include "Classes/Engine.h"
#include "Classes/Exceptions.h"
#include "Classes/FormatString.h"
#include "Classes/IniFile.h"
#include "GUI/Clipboard.h"
#include "GUI/GuiCommon.h"
#include "GUI/RuleEditors.h"
#include "GUI/WindowState.h"

namespace quintor {

namespace {

// Drags stay inside one tree; the data only says that the drag is ours.
constexpr const char* kNodesMimeType = "application/x-quintor-rule-tree-nodes";

// Destinations and script share one cell: destinations A and B plus a script give "A, B, (LUA
// Script)". A rule with neither gives an empty text.
std::string ToText(const TConverterRule& iRule) {
  std::string text;
  for (const auto& destination : iRule.Destinations) text += (text.empty() ? "" : ", ") + destination.Parameter;
  if (!iRule.LUAScript.empty()) text += (text.empty() ? "" : ", ") + std::string("(LUA Script)");
  return text;
}

}  // namespace

// Searches the parent's children by address, so the cost grows with the number of siblings. The
// root has no parent and gives 0; -1 means the parent does not hold this node.
int TRuleNode::Row() const {
  if (!Parent) return 0;
  const auto& siblings = Parent->Children;
  for (size_t i = 0; i < siblings.size(); ++i)
    if (siblings[i].get() == this) return static_cast<int>(i);
  return -1;
}

// The walk starts at the node itself, so a node counts as inside itself. MoveSelected relies on
// this to refuse a drop of a node onto itself as well as onto something beneath it.
bool TRuleNode::IsInside(const TRuleNode* iAncestor) const {
  for (const TRuleNode* node = this; node; node = node->Parent)
    if (node == iAncestor) return true;
  return false;
}

// ---- model

TRuleTreeModel::TRuleTreeModel(TEngine& iEngine, QObject* iParent)
    : QAbstractItemModel(iParent), fEngine(iEngine), fRoot(std::make_unique<TRuleNode>()) {
  // The root is never shown and has no index of its own; it is the folder that holds the top-level
  // nodes, and code that asks for a parent folder may get it.
  fRoot->IsFolder = true;
}

std::unique_ptr<TRuleNode> TRuleTreeModel::NewRule(const TConverterRule& iRule) {
  auto node = std::make_unique<TRuleNode>();
  node->Rule = iRule;
  return node;
}

// Builds the whole subtree, folders before rules, which is the order MoveFoldersFirst keeps later.
// The parent pointers stay valid while the children vector grows, because the nodes live on the
// heap and only their unique_ptrs move.
std::unique_ptr<TRuleNode> TRuleTreeModel::NewFolder(const TConverterRuleFolder& iFolder) {
  auto node = std::make_unique<TRuleNode>();
  node->IsFolder = true;
  node->Name = iFolder.Name;
  for (const auto& folder : iFolder.Folders) {
    node->Children.push_back(NewFolder(folder));
    node->Children.back()->Parent = node.get();
  }
  for (const auto& rule : iFolder.Rules) {
    node->Children.push_back(NewRule(rule));
    node->Children.back()->Parent = node.get();
  }
  return node;
}

// Replaces the root and so destroys every node handed out before. The reset signals make the view
// drop its indexes, selection and expanded folders with them, which is why Reload notes those
// first.
void TRuleTreeModel::Load(const TConverterRuleFolder& iRoot) {
  beginResetModel();
  fRoot = NewFolder(iRoot);
  fRoot->Name.clear();
  endResetModel();
}

namespace {

// A folder keeps its subfolders and its rules in two separate lists, so the order among folders
// and the order among rules survive, but not how the two were mixed.
void CollectInto(const TRuleNode& iNode, TConverterRuleFolder& ioFolder) {
  if (!iNode.IsFolder) {
    ioFolder.Rules.push_back(iNode.Rule);
    return;
  }
  TConverterRuleFolder folder;
  folder.Name = iNode.Name;
  for (const auto& child : iNode.Children) CollectInto(*child, folder);
  ioFolder.Folders.push_back(std::move(folder));
}

}  // namespace

TConverterRuleFolder TRuleTreeModel::Collect() const {
  TConverterRuleFolder root;
  for (const auto& child : fRoot->Children) CollectInto(*child, root);
  return root;
}

// Copies the given nodes to the top level of a new folder wherever they stood in the tree. A
// folder among them brings everything beneath it.
TConverterRuleFolder TRuleTreeModel::Collect(const std::vector<TRuleNode*>& iNodes) {
  TConverterRuleFolder result;
  for (const TRuleNode* node : iNodes) CollectInto(*node, result);
  return result;
}

TRuleNode* TRuleTreeModel::Node(const QModelIndex& iIndex) const {
  return iIndex.isValid() ? static_cast<TRuleNode*>(iIndex.internalPointer()) : nullptr;
}

// The root has no index of its own and gives an invalid one, which Qt reads as the top level. That
// lets Insert, Remove and AllChanged pass any folder, the root included, as the parent.
QModelIndex TRuleTreeModel::IndexOf(const TRuleNode* iNode, int iColumn) const {
  if (!iNode || iNode == fRoot.get()) return {};
  return createIndex(iNode->Row(), iColumn, const_cast<TRuleNode*>(iNode));
}

// The node's address is stored in the index as its internal pointer, and Node reads it back. Such
// an index is therefore good only as long as the node lives.
QModelIndex TRuleTreeModel::index(int iRow, int iColumn, const QModelIndex& iParent) const {
  const TRuleNode* parent = iParent.isValid() ? Node(iParent) : fRoot.get();
  if (!parent || iRow < 0 || iRow >= static_cast<int>(parent->Children.size()) || iColumn < 0 || iColumn >= 3)
    return {};
  return createIndex(iRow, iColumn, parent->Children[iRow].get());
}

// Children of the root report no parent. Parents are given in column 0, because only that column
// has children, as rowCount also says.
QModelIndex TRuleTreeModel::parent(const QModelIndex& iIndex) const {
  TRuleNode* node = Node(iIndex);
  if (!node || !node->Parent || node->Parent == fRoot.get()) return {};
  return createIndex(node->Parent->Row(), 0, node->Parent);
}

int TRuleTreeModel::rowCount(const QModelIndex& iParent) const {
  if (iParent.column() > 0) return 0;
  const TRuleNode* node = iParent.isValid() ? Node(iParent) : fRoot.get();
  return node ? static_cast<int>(node->Children.size()) : 0;
}

int TRuleTreeModel::columnCount(const QModelIndex&) const { return 3; }

// A folder has no enabled state of its own; it is worked out from the rules at any depth. One
// enabled and one disabled rule give a partial tick, and a folder without rules shows as unticked.
Qt::CheckState TRuleTreeModel::FolderState(const TRuleNode& iFolder) const {
  bool anyEnabled = false;
  bool anyDisabled = false;
  std::function<void(const TRuleNode&)> visit = [&](const TRuleNode& iNode) {
    for (const auto& child : iNode.Children) {
      if (child->IsFolder)
        visit(*child);
      else
        (child->Rule.Enabled ? anyEnabled : anyDisabled) = true;
      // Both kinds are found, so nothing further can change the result. After a nested visit this
      // same test also ends the loops of the folders above.
      if (anyEnabled && anyDisabled) return;
    }
  };
  visit(iFolder);
  if (anyEnabled && anyDisabled) return Qt::PartiallyChecked;
  return anyEnabled ? Qt::Checked : Qt::Unchecked;
}

// Folders have a name and a box in the first column and nothing in the others. Rules fill all
// three columns, and their second line carries the caption of a parameter path.
QVariant TRuleTreeModel::data(const QModelIndex& iIndex, int iRole) const {
  const TRuleNode* node = Node(iIndex);
  if (!node) return {};
  int column = iIndex.column();
  if (node->IsFolder) {
    if ((iRole == Qt::DisplayRole || iRole == Qt::EditRole) && column == 0) return ToQ(node->Name);
    if (iRole == Qt::CheckStateRole && column == 0) return FolderState(*node);
    return {};
  }
  const TConverterRule& rule = node->Rule;
  switch (iRole) {
    case Qt::DisplayRole:
      if (column == 0) return ToQ(rule.Source);
      if (column == 1) return ToQ(ToText(rule));
      return ToQ(rule.Description);
    case Qt::CheckStateRole:
      if (column == 0) return rule.Enabled ? Qt::Checked : Qt::Unchecked;
      return {};
    case kSecondLineRole: {
      std::string path;
      if (column == 0) path = rule.Source;
      // A caption is shown only when there is exactly one destination; with several paths in the
      // cell a single caption could not tell which one it belongs to.
      if (column == 1 && rule.Destinations.size() == 1) path = rule.Destinations.front().Parameter;
      if (path.empty()) return {};
      std::string caption = fEngine.GetParameterCache().GetCaptionOfParameterPath(path, "");
      return caption.empty() ? QVariant() : QVariant(ToQ("(" + caption + ")"));
    }
    default: return {};
  }
}

// Sets the rules at any depth and reports each folder's direct children in one range, because a
// dataChanged range must lie under one parent. The starting node is not reported here;
// EmitChangedUpwards does that.
void TRuleTreeModel::SetEnabledBeneath(TRuleNode& ioNode, bool iEnabled) {
  if (!ioNode.IsFolder) {
    ioNode.Rule.Enabled = iEnabled;
    return;
  }
  for (auto& child : ioNode.Children) SetEnabledBeneath(*child, iEnabled);
  if (!ioNode.Children.empty()) {
    QModelIndex parent = IndexOf(&ioNode);
    Q_EMIT dataChanged(index(0, 0, parent), index(static_cast<int>(ioNode.Children.size()) - 1, 0, parent),
                       {Qt::CheckStateRole});
  }
}

// A folder's tick is derived from the rules beneath it, so a change to one rule can alter every
// folder above it. Each row on the way up is reported over all three columns, stopping before the
// root, which has no index.
void TRuleTreeModel::EmitChangedUpwards(TRuleNode* iNode) {
  for (TRuleNode* node = iNode; node && node != fRoot.get(); node = node->Parent) {
    QModelIndex at = IndexOf(node);
    Q_EMIT dataChanged(at, at.siblingAtColumn(2));
  }
}

// Handles the edits made in the view itself: the boxes and the folder names. Edited is emitted
// only after the node has changed, because the page answers by collecting and saving the whole
// tree.
bool TRuleTreeModel::setData(const QModelIndex& iIndex, const QVariant& iValue, int iRole) {
  TRuleNode* node = Node(iIndex);
  if (!node || iIndex.column() != 0) return false;
  if (iRole == Qt::CheckStateRole) {
    // A ticked box means enabled; a folder's box sets every rule beneath it.
    SetEnabledBeneath(*node, iValue.value<Qt::CheckState>() == Qt::Checked);
    EmitChangedUpwards(node);
    Q_EMIT Edited();
    return true;
  }
  if (iRole == Qt::EditRole && node->IsFolder) {
    std::string name = FromQ(iValue.toString());
    // An unchanged name counts as success but emits nothing, so leaving the editor without typing
    // causes no save.
    if (name == node->Name) return true;
    node->Name = name;
    EmitChangedUpwards(node);
    Q_EMIT Edited();
    return true;
  }
  return false;
}

Qt::ItemFlags TRuleTreeModel::flags(const QModelIndex& iIndex) const {
  const TRuleNode* node = Node(iIndex);
  // An invalid index stands for the space below the rows. It must accept drops, or nodes could not
  // be dragged there to reach the end of the top level.
  if (!node) return Qt::ItemIsDropEnabled;
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
  if (iIndex.column() == 0) {
    flags |= Qt::ItemIsUserCheckable;
    if (node->IsFolder) flags |= Qt::ItemIsEditable;
  }
  return flags;
}

QVariant TRuleTreeModel::headerData(int iSection, Qt::Orientation iOrientation, int iRole) const {
  if (iOrientation != Qt::Horizontal || iRole != Qt::DisplayRole) return {};
  static const char* const kTitles[] = {"From", "To", "Description"};
  return iSection >= 0 && iSection < 3 ? QString::fromLatin1(kTitles[iSection]) : QVariant();
}

Qt::DropActions TRuleTreeModel::supportedDropActions() const { return Qt::MoveAction | Qt::CopyAction; }

QStringList TRuleTreeModel::mimeTypes() const { return {QString::fromLatin1(kNodesMimeType)}; }

// The payload stays empty because the drop does not read it: MoveSelected takes the nodes from the
// selection. Qt takes ownership of the returned object.
QMimeData* TRuleTreeModel::mimeData(const QModelIndexList&) const {
  auto* data = new QMimeData;
  data->setData(QString::fromLatin1(kNodesMimeType), QByteArray());
  return data;
}

// Takes over the nodes and returns their addresses, which stay the same while the nodes are in the
// tree. A row that is negative or past the end appends: row 5 among 3 children becomes 3.
std::vector<TRuleNode*> TRuleTreeModel::Insert(TRuleNode* iParent, int iRow,
                                               std::vector<std::unique_ptr<TRuleNode>> iNodes) {
  std::vector<TRuleNode*> inserted;
  if (iNodes.empty()) return inserted;
  auto& children = iParent->Children;
  int row = iRow < 0 || iRow > static_cast<int>(children.size()) ? static_cast<int>(children.size()) : iRow;
  // Qt expects the last row inclusive: two nodes inserted at row 3 are announced as rows 3 to 4.
  beginInsertRows(IndexOf(iParent), row, row + static_cast<int>(iNodes.size()) - 1);
  for (auto& node : iNodes) {
    node->Parent = iParent;
    inserted.push_back(node.get());
  }
  children.insert(children.begin() + row, std::make_move_iterator(iNodes.begin()),
                  std::make_move_iterator(iNodes.end()));
  endInsertRows();
  return inserted;
}

// Each row is looked up just before its removal, since the earlier ones shift the rest. Erasing
// destroys the node and everything beneath it, so the list must not name a node below an earlier
// one; KeepSelectionAmongSiblings sees to that for the selection.
void TRuleTreeModel::Remove(const std::vector<TRuleNode*>& iNodes) {
  for (TRuleNode* node : iNodes) {
    TRuleNode* parent = node->Parent;
    int row = node->Row();
    if (!parent || row < 0) continue;
    beginRemoveRows(IndexOf(parent), row, row);
    parent->Children.erase(parent->Children.begin() + row);
    endRemoveRows();
  }
}

// Moves any number of nodes, adjacent or not, as one layout change. Nodes are handed over and not
// rebuilt, so their addresses stay valid for the caller. The anchor must be a child of iParent and
// must not be among the moved nodes.
void TRuleTreeModel::Move(const std::vector<TRuleNode*>& iNodes, TRuleNode* iParent, TRuleNode* iAnchor, bool iAfter) {
  Q_EMIT layoutAboutToBeChanged();
  // The persistent indexes hold the view's selection, current row and expanded folders. They are
  // noted as node and column before the change and given their new rows afterwards; without this
  // they would point at rows that now hold other nodes.
  QModelIndexList before = persistentIndexList();
  std::vector<std::pair<TRuleNode*, int>> kept;
  kept.reserve(before.size());
  for (const QModelIndex& index : before) kept.emplace_back(Node(index), index.column());

  std::vector<std::unique_ptr<TRuleNode>> moving;
  for (TRuleNode* node : iNodes) {
    auto& siblings = node->Parent->Children;
    auto it = std::find_if(siblings.begin(), siblings.end(), [&](const auto& iChild) { return iChild.get() == node; });
    moving.push_back(std::move(*it));
    siblings.erase(it);
  }
  auto& children = iParent->Children;
  size_t at = children.size();
  // Computed after the moving nodes were taken out, so that the anchor's row already allows for
  // the gaps. Moving A after C in A B C D leaves B C D, where C has row 1; the insertion at 2
  // gives B C A D.
  if (iAnchor) at = static_cast<size_t>(iAnchor->Row()) + (iAfter ? 1 : 0);
  for (auto& node : moving) node->Parent = iParent;
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(moving.begin()),
                  std::make_move_iterator(moving.end()));

  QModelIndexList after;
  after.reserve(before.size());
  for (const auto& [node, column] : kept) after.append(IndexOf(node, column));
  changePersistentIndexList(before, after);
  Q_EMIT layoutChanged();
}

// Restores the order that NewFolder produces, so the tree looks the same now as after the next
// refill. The partition is stable, so folders and rules each keep their order: rule r1, folder F,
// rule r2 becomes F, r1, r2.
void TRuleTreeModel::MoveFoldersFirst(TRuleNode* iParent) {
  auto& children = iParent->Children;
  // Already in order: no layout signals, so the view need not lay itself out again.
  if (std::is_partitioned(children.begin(), children.end(), [](const auto& iChild) { return iChild->IsFolder; }))
    return;
  Q_EMIT layoutAboutToBeChanged();
  QModelIndexList before = persistentIndexList();
  std::vector<std::pair<TRuleNode*, int>> kept;
  for (const QModelIndex& index : before) kept.emplace_back(Node(index), index.column());
  std::stable_partition(children.begin(), children.end(), [](const auto& iChild) { return iChild->IsFolder; });
  QModelIndexList after;
  for (const auto& [node, column] : kept) after.append(IndexOf(node, column));
  changePersistentIndexList(before, after);
  Q_EMIT layoutChanged();
}

void TRuleTreeModel::NodeChanged(TRuleNode* iNode) { EmitChangedUpwards(iNode); }

// For changes that touch many rules at once but neither add nor move any. Each folder's children
// get their own signal, as a range cannot span several parents.
void TRuleTreeModel::AllChanged() {
  std::function<void(TRuleNode&)> visit = [&](TRuleNode& iNode) {
    if (iNode.Children.empty()) return;
    QModelIndex parent = IndexOf(&iNode);
    Q_EMIT dataChanged(index(0, 0, parent), index(static_cast<int>(iNode.Children.size()) - 1, 2, parent));
    for (auto& child : iNode.Children) visit(*child);
  };
  visit(*fRoot);
}

// ---- view

TRuleTreeView::TRuleTreeView(TConverterPage& iPage, QWidget* iParent) : QTreeView(iParent), fPage(iPage) {
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setDragEnabled(true);
  setAcceptDrops(true);
  setDropIndicatorShown(true);
  setDragDropMode(QAbstractItemView::DragDrop);
  setDefaultDropAction(Qt::MoveAction);
  // Double-click is left out of the triggers because the page uses it to open the rule editor.
  // Only folders carry the editable flag, so in-place editing concerns their names alone.
  setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
}

// Drags from elsewhere are refused, another tree's included: the drop moves this tree's own
// selection and would ignore what was dragged.
void TRuleTreeView::dragEnterEvent(QDragEnterEvent* iEvent) {
  if (iEvent->source() != this) {
    iEvent->ignore();
    return;
  }
  QTreeView::dragEnterEvent(iEvent);
}

void TRuleTreeView::dragMoveEvent(QDragMoveEvent* iEvent) {
  if (iEvent->source() != this) {
    iEvent->ignore();
    return;
  }
  QTreeView::dragMoveEvent(iEvent);
}

// Replaces Qt's drop handling entirely: the base class is not called, so the model never receives
// the data. The drop position is translated and the page moves the selected nodes itself.
void TRuleTreeView::dropEvent(QDropEvent* iEvent) {
  if (iEvent->source() != this) {
    iEvent->ignore();
    return;
  }
  QModelIndex target = indexAt(iEvent->position().toPoint());
  TRuleDropPosition position = rdpEmptySpace;
  switch (dropIndicatorPosition()) {
    case QAbstractItemView::AboveItem: position = rdpAbove; break;
    case QAbstractItemView::BelowItem: position = rdpBelow; break;
    case QAbstractItemView::OnItem: position = rdpOn; break;
    case QAbstractItemView::OnViewport: position = rdpEmptySpace; break;
  }
  // Any index left over here is discarded, so a drop on empty space does not depend on what
  // indexAt found.
  if (position == rdpEmptySpace) target = {};
  RunGuarded([&] { fPage.MoveSelected(target.siblingAtColumn(0), position); });
  // The nodes were moved here; a move reported to Qt would make it remove them from the source.
  iEvent->setDropAction(Qt::CopyAction);
  iEvent->accept();
  // The base class would have ended the dragging state and erased the drop indicator; as it is not
  // called, both are done here.
  setState(NoState);
  viewport()->update();
}

// ---- page

TConverterPage::TConverterPage(TEngine& iEngine, QWidget* iParent)
    : QWidget(iParent),
      fEngine(iEngine),
      fModel(new TRuleTreeModel(iEngine, this)),
      fTree(new TRuleTreeView(*this, this)),
      fAdd(new QAction(QStringLiteral("Add &Rule..."), this)),
      fAddFolder(new QAction(QStringLiteral("Add &Folder"), this)),
      fEdit(new QAction(QStringLiteral("&Edit"), this)),
      fDelete(new QAction(QStringLiteral("De&lete"), this)),
      fCopy(new QAction(QStringLiteral("C&opy"), this)),
      fCut(new QAction(QStringLiteral("Cu&t"), this)),
      fPaste(new QAction(QStringLiteral("&Paste"), this)),
      fUndoAction(new QAction(QStringLiteral("&Undo"), this)),
      fRedoAction(new QAction(QStringLiteral("Re&do"), this)) {
  SetRuleEditorEngine(&iEngine);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // This must come before the connections to the selection model below, because setModel gives the
  // view a new one.
  fTree->setModel(fModel);
  fTree->setItemDelegate(new TTwoLineDelegate(fTree));
  fTree->header()->setStretchLastSection(true);
  fTree->header()->resizeSection(0, 200);
  fTree->header()->resizeSection(1, 142);
  fTree->setContextMenuPolicy(Qt::ActionsContextMenu);
  fFilterEdit = new QLineEdit;
  fFilterEdit->setObjectName(QStringLiteral("RuleFilter"));
  new TViewFilter(*fTree, *fFilterEdit);
  layout->addWidget(fFilterEdit);
  layout->addWidget(fTree);

  fCopy->setShortcut(QKeySequence::Copy);
  fCut->setShortcut(QKeySequence::Cut);
  fPaste->setShortcut(QKeySequence::Paste);
  fDelete->setShortcut(QKeySequence::Delete);
  fUndoAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
  fRedoAction->setShortcuts({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), QKeySequence(Qt::CTRL | Qt::Key_Y)});
  for (QAction* action : {fAdd, fAddFolder, fEdit, fDelete, fCopy, fCut, fPaste, fUndoAction, fRedoAction}) {
    // The shortcuts belong to the tree, not to the page, so with the focus in the filter field
    // Ctrl+C, Ctrl+V and Delete still act on the text there.
    action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    fTree->addAction(action);
  }
  connect(fAdd, &QAction::triggered, this, Guarded([this] { AddRule(); }));
  connect(fAddFolder, &QAction::triggered, this, Guarded([this] { AddFolder(); }));
  connect(fEdit, &QAction::triggered, this, Guarded([this] { EditRule(); }));
  connect(fDelete, &QAction::triggered, this, Guarded([this] { DeleteSelected(); }));
  connect(fCopy, &QAction::triggered, this, Guarded([this] { CopySelected(); }));
  connect(fCut, &QAction::triggered, this, Guarded([this] { CutSelected(); }));
  connect(fPaste, &QAction::triggered, this, Guarded([this] { Paste(); }));
  connect(fUndoAction, &QAction::triggered, this, Guarded([this] { Undo(); }));
  connect(fRedoAction, &QAction::triggered, this, Guarded([this] { Redo(); }));
  connect(fTree->selectionModel(), &QItemSelectionModel::selectionChanged, this, Guarded([this] {
            // First narrows the selection, then sets the actions, so that they are judged by the
            // selection that remains.
            KeepSelectionAmongSiblings();
            UpdateActions();
          }));
  connect(fTree->selectionModel(), &QItemSelectionModel::currentChanged, this, Guarded([this] { UpdateActions(); }));
  // Return edits the focused rule (F2 renames a folder in place, Delete deletes).
  for (const QKeySequence& key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
    // Bound to the tree widget alone: while a folder name is being typed the editor has the focus,
    // and Return has to end the typing and not open a rule.
    auto* shortcut = new QShortcut(key, fTree, nullptr, nullptr, Qt::WidgetShortcut);
    connect(shortcut, &QShortcut::activated, this, Guarded([this] {
              UpdateActions();
              if (fEdit->isEnabled()) EditRule();
            }));
  }
  connect(fTree, &QTreeView::doubleClicked, this, Guarded([this](const QModelIndex& iIndex) {
            TRuleNode* node = fModel->Node(iIndex);
            // Folders are left to the tree, which expands or collapses them on a double-click.
            if (node && !node->IsFolder) EditRule();
          }));
  // The view is in the middle of its own event: a tree refilled after a failed save waits.
  connect(fModel, &TRuleTreeModel::Edited, this, Guarded([this] { FlushRules(true); }));
  connect(QApplication::clipboard(), &QClipboard::dataChanged, this, Guarded([this] { UpdateActions(); }));
  UpdateActions();
}

TConverterPage::~TConverterPage() = default;

QHeaderView* TConverterPage::Header() const { return fTree->header(); }

void TConverterPage::Fill() {
  // The revision is read before the rules. Should the rules change between the two calls, the tree
  // then counts as stale and is filled again; the other way round the change would go unnoticed.
  fShownRevision = fEngine.GetRulesRevision();
  // Tells code that waited for a dialog that its node pointers are gone. The revision alone
  // cannot, because a refill in the meantime brings it up to date again.
  ++fFills;
  fModel->Load(fEngine.GetConverterRules());
  SizeColumnsToRules();
  UpdateActions();
}

bool TConverterPage::EditingInPlace() const { return fTree->EditingInPlace(); }

bool TConverterPage::Stale() const { return fEngine.GetRulesRevision() != fShownRevision; }

// Undo steps are whole rule sets from before the outside change, so going back to one would
// silently drop that change. When the revision still matches, the steps and the tree are left
// alone.
void TConverterPage::FollowEngine() {
  if (!Stale()) return;
  fUndo.clear();
  fRedo.clear();
  Reload();
}

// Does not return: it shows the engine's rules and then throws. Callers depend on this, because
// their node pointers are freed by the reload and must not be used afterwards.
void TConverterPage::RefuseStaleChange(const char* iWhat) {
  Reload();
  fUndo.clear();
  fRedo.clear();
  UpdateActions();
  throw Exception(
      Format("The rules were changed through the web administration while %s; the tree now shows them "
             "as they are, and this change was not saved.",
             std::string(iWhat)));
}

void TConverterPage::SizeColumnsToRules() {
  // "From" and "To" as wide as their longest text (folded folders included), at least the
  // designed widths and at most three times those, so "Description" keeps its room; a
  // text cut even so shows whole as the cell's hint. A stored layout still wins over this.
  const QFontMetrics metrics(fTree->font());
  const int indentation = fTree->indentation();
  int from = 0;
  int to = 0;
  std::function<void(const QModelIndex&, int)> walk = [&](const QModelIndex& iParent, int iDepth) {
    for (int row = 0; row < fModel->rowCount(iParent); ++row) {
      const QModelIndex index = fModel->index(row, 0, iParent);
      const QModelIndex target = fModel->index(row, 1, iParent);
      // Each line of a cell: the path, and the caption beneath it.
      for (int role : {int(Qt::DisplayRole), kSecondLineRole}) {
        // Depth starts at 1 because top-level rows are indented too. With an indentation of 20, a
        // text 250 wide inside a top-level folder has depth 2 and needs 40 + 250 = 290.
        from = std::max(from, iDepth * indentation + metrics.horizontalAdvance(index.data(role).toString()));
        to = std::max(to, metrics.horizontalAdvance(target.data(role).toString()));
      }
      walk(index, iDepth + 1);
    }
  };
  walk({}, 1);
  // The margins of a cell, and the check box beside the source.
  const int margin = ColumnWidthFor(*fTree, {});
  const int checkBox = fTree->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, fTree) + 6;
  // Filled before the window is laid out: the cap cannot wait for the tree's own width.
  const int third = fTree->viewport()->width() / 3;
  QHeaderView* header = fTree->header();
  // The upper limit is the larger of a third of the view and three times the designed width. For
  // the first column that is 600 until the view is wider than 1800; for the second it is 426.
  header->resizeSection(0, std::clamp(from + margin + checkBox, 200, std::max(third, 3 * 200)));
  header->resizeSection(1, std::clamp(to + margin, 142, std::max(third, 3 * 142)));
}

// The selection arrives in no useful order, so it is sorted by row, which makes copies, moves and
// deletions follow the tree from top to bottom. Different parents are ordered by address, merely
// to keep siblings together.
std::vector<TRuleNode*> TConverterPage::SelectedNodes() const {
  std::vector<TRuleNode*> nodes;
  for (const QModelIndex& index : fTree->selectionModel()->selectedRows(0))
    if (TRuleNode* node = fModel->Node(index)) nodes.push_back(node);
  std::sort(nodes.begin(), nodes.end(), [](const TRuleNode* a, const TRuleNode* b) {
    if (a->Parent != b->Parent) return a->Parent < b->Parent;
    return a->Row() < b->Row();
  });
  return nodes;
}

void TConverterPage::UpdateActions() {
  std::vector<TRuleNode*> selected = SelectedNodes();
  fAdd->setEnabled(true);
  fAddFolder->setEnabled(true);
  // The selection is kept to siblings and folders stand before rules, so if a folder is selected
  // at all, it is the first node and editing is off.
  fEdit->setEnabled(!selected.empty() && !selected.front()->IsFolder);
  fDelete->setEnabled(!selected.empty());
  fCopy->setEnabled(true);
  fCut->setEnabled(true);
  fPaste->setEnabled(ClipboardHasFormat(cfConverterRuleFolder) || ClipboardHasFormat(cfParameter));
  fUndoAction->setEnabled(!fUndo.empty());
  fRedoAction->setEnabled(!fRedo.empty());
}

// Moves one step between the two histories. With A and B in fUndo and C in the engine, an undo
// saves B, leaves A in fUndo and puts C on fRedo; a redo is the same with the two swapped.
void TConverterPage::StepTo(std::deque<TConverterRuleFolder>& ioFrom, std::deque<TConverterRuleFolder>& ioTo) {
  if (ioFrom.empty()) return;
  if (Stale()) RefuseStaleChange("this step was taken");
  TConverterRuleFolder current = fEngine.GetConverterRules();
  // Saved like any change; when that fails the step stays where it was.
  fEngine.SetConverterRules(ioFrom.back());
  ioFrom.pop_back();
  ioTo.push_back(std::move(current));
  Reload();
  UpdateActions();
}

void TConverterPage::Undo() { StepTo(fUndo, fRedo); }

void TConverterPage::Redo() { StepTo(fRedo, fUndo); }

// Reduces the selection to the children of one folder, so that no selected node lies beneath
// another. Remove and Move need this: handling a folder already takes everything inside it along.
void TConverterPage::KeepSelectionAmongSiblings() {
  if (fRestrictingSelection) return;
  QItemSelectionModel* selection = fTree->selectionModel();
  QModelIndexList rows = selection->selectedRows(0);
  if (rows.size() < 2) return;
  QModelIndex current = fTree->currentIndex().siblingAtColumn(0);
  // The current row decides which folder's children stay, as it is normally the one just clicked.
  // If it is not itself selected, the first selected row decides.
  QModelIndex parent = selection->isSelected(current) ? current.parent() : rows.front().parent();
  // Deselecting emits selectionChanged, which calls this method again; the flag makes that inner
  // call return at once.
  fRestrictingSelection = true;
  for (const QModelIndex& row : rows)
    if (row.parent() != parent) selection->select(row, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
  fRestrictingSelection = false;
}

// New nodes go to the end of the focused folder, or directly before the focused rule. With nothing
// focused they go to the end of the top level; row -1 means append, as Insert reads it.
void TConverterPage::GetInsertPosition(TRuleNode*& oParent, int& oRow) const {
  TRuleNode* focused = fModel->Node(fTree->currentIndex());
  if (!focused) {
    oParent = fModel->Root();
    oRow = -1;
  } else if (focused->IsFolder) {
    oParent = focused;
    oRow = -1;
  } else {
    oParent = focused->Parent;
    oRow = focused->Row();
  }
}

void TConverterPage::Select(const std::vector<TRuleNode*>& iNodes) {
  QItemSelection selection;
  for (TRuleNode* node : iNodes) {
    QModelIndex index = fModel->IndexOf(node);
    selection.select(index, index.siblingAtColumn(2));
  }
  // An empty list leaves the selection and the current row as they are.
  if (iNodes.empty()) return;
  // The current row is set without touching the selection, so that the next call can select all
  // the nodes together.
  fTree->selectionModel()->setCurrentIndex(fModel->IndexOf(iNodes.front()), QItemSelectionModel::NoUpdate);
  fTree->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
  fTree->scrollTo(fModel->IndexOf(iNodes.front()));
}

// The shared last step of everything that adds nodes. The new nodes are selected before saving; if
// the save fails, FlushRules refills the tree, which removes them again, and throws.
void TConverterPage::InsertAndSelect(std::vector<std::unique_ptr<TRuleNode>> iNodes, TRuleNode* iParent, int iRow) {
  std::vector<TRuleNode*> inserted = fModel->Insert(iParent, iRow, std::move(iNodes));
  fModel->MoveFoldersFirst(iParent);
  if (iParent != fModel->Root()) fTree->expand(fModel->IndexOf(iParent));
  Select(inserted);
  FlushRules();
}

// Saves the whole tree and records the previous rules as one undo step. On failure the tree goes
// back to the engine's rules and the exception reaches the caller. With iDefer the refill waits
// for the event loop, for callers that are still inside an event of the view.
void TConverterPage::FlushRules(bool iDefer) {
  // The tree holds a change made on rules that were replaced meanwhile (a dialog or question
  // was open): saving it whole would silently undo the other change.
  if (Stale()) {
    // Throws here when not deferred, so the timer below is started only for the deferred case.
    if (!iDefer) RefuseStaleChange("the change was made");
    QTimer::singleShot(0, this, Guarded([this] { RefuseStaleChange("the change was made"); }));
    return;
  }
  try {
    TConverterRuleFolder before = fEngine.GetConverterRules();
    TConverterRuleFolder after = fModel->Collect();
    fEngine.SetConverterRules(after);
    // Saving moves the engine's revision on; noting it here keeps the page from taking its own
    // change for someone else's.
    fShownRevision = fEngine.GetRulesRevision();
    // Each saved change is one step back; a new change ends what could be redone.
    if (!(before == after)) {
      fUndo.push_back(std::move(before));
      // The history is bounded: beyond kUndoSteps the oldest step is dropped.
      if (fUndo.size() > kUndoSteps) fUndo.pop_front();
      fRedo.clear();
    }
  } catch (const std::exception&) {
    // The engine kept its rules; so does the tree.
    if (iDefer)
      QTimer::singleShot(0, this, Guarded([this] { Fill(); }));
    else
      Fill();
    throw;
  }
  UpdateActions();
}

void TConverterPage::AddRule() {
  TConverterRule rule;
  rule.Init();
  std::optional<TConverterRule> edited = RuleEditorDialogs().EditRule(this, rule, true);
  if (!edited) return;
  // A new rule is added to the rules as they are now, whatever changed while it was written.
  if (Stale()) Reload();
  // The position is asked for only now, since a reload frees the node that a position taken before
  // the dialog would point to.
  TRuleNode* parent = nullptr;
  int row = -1;
  GetInsertPosition(parent, row);
  std::vector<std::unique_ptr<TRuleNode>> nodes;
  nodes.push_back(TRuleTreeModel::NewRule(*edited));
  InsertAndSelect(std::move(nodes), parent, row);
}

void TConverterPage::AddFolder() {
  TRuleNode* parent = nullptr;
  int row = -1;
  GetInsertPosition(parent, row);
  TConverterRuleFolder folder;
  folder.Name = "New Folder";
  std::vector<std::unique_ptr<TRuleNode>> nodes;
  nodes.push_back(TRuleTreeModel::NewFolder(folder));
  // Noted before the vector is handed over. The address stays valid through the insertion and the
  // sorting of folders before rules, so the new folder can be found again for the in-place
  // editing.
  TRuleNode* node = nodes.front().get();
  InsertAndSelect(std::move(nodes), parent, row);
  // Saved already; the name typed in place is saved when the editing ends.
  QModelIndex index = fModel->IndexOf(node);
  if (index.isValid()) fTree->edit(index);
}

// Edits the focused rule, or the first selected one when the focus is on a folder or on nothing.
void TConverterPage::EditRule() {
  TRuleNode* node = fModel->Node(fTree->currentIndex());
  if (!node || node->IsFolder) {
    std::vector<TRuleNode*> selected = SelectedNodes();
    if (selected.empty() || selected.front()->IsFolder) return;
    node = selected.front();
  }
  // A copy, because the node may be freed while the editor is open; it also serves to find the
  // same rule again in a refilled tree.
  const TConverterRule original = node->Rule;
  const uint64_t fills = fFills;
  std::optional<TConverterRule> edited = RuleEditorDialogs().EditRule(this, original, false);
  if (!edited) return;
  if (fills != fFills || Stale()) {
    // The rules were changed elsewhere while the editor was open: the edit goes to the same
    // rule in the new tree when it is still there unchanged (the first such), else nowhere.
    if (Stale()) Reload();
    node = nullptr;
    std::function<void(TRuleNode&)> find = [&](TRuleNode& ioNode) {
      if (!node && !ioNode.IsFolder && ioNode.Rule == original) node = &ioNode;
      for (auto& child : ioNode.Children) find(*child);
    };
    find(*fModel->Root());
    if (!node)
      throw Exception(
          "The rule was changed or deleted through the web administration while it was being edited; the "
          "changes were not saved.");
  }
  node->Rule = *edited;
  fModel->NodeChanged(node);
  FlushRules();
}

void TConverterPage::DeleteSelected() {
  std::vector<TRuleNode*> nodes = SelectedNodes();
  if (nodes.empty()) return;
  int count = TRuleTreeModel::Collect(nodes).GetRuleCount();
  const uint64_t fills = fFills;
  if (!AskConfirmation(Format("Are you sure that you want to delete the selected %d rule(s)?", count), false)) return;
  // Either test alone is not enough: the tree may have been refilled already, or the engine may
  // have changed without a refill yet. In both cases the selected nodes no longer stand for the
  // current rules.
  if (fills != fFills || Stale()) RefuseStaleChange("the question was open");
  fModel->Remove(nodes);
  FlushRules();
}

void TConverterPage::CopySelected() {
  TConverterRuleFolder folder = TRuleTreeModel::Collect(SelectedNodes());
  std::vector<std::string> paths;
  folder.ForEachRule([&](const TConverterRule& iRule) { paths.push_back(iRule.Source); });
  // Two formats are offered: the rules with their folders for pasting into this tree, and the
  // source paths for places that take parameters.
  PutOnClipboard({{cfConverterRuleFolder, folder.SaveToConfig()}, {cfParameter, PathsToJSON(paths)}},
                 PathsPlainText(paths));
}

void TConverterPage::CutSelected() {
  // The nodes are fetched before copying and removed after it, since removal destroys the rules
  // that are to be copied.
  std::vector<TRuleNode*> nodes = SelectedNodes();
  CopySelected();
  if (nodes.empty()) return;
  fModel->Remove(nodes);
  FlushRules();
}

// Prefers rules over plain paths, as CopySelected offers both and only the first keeps the
// destinations, scripts and folders. From paths, each one becomes the source of a new rule.
void TConverterPage::Paste() {
  std::vector<std::unique_ptr<TRuleNode>> nodes;
  if (ClipboardHasFormat(cfConverterRuleFolder)) {
    IPersistentStorage node = ReadClipboardJSON(cfConverterRuleFolder);
    // Clipboard content that cannot be read as an object leaves the tree unchanged.
    if (!node || node->GetType() != ptObject) return;
    TConverterRuleFolder folder;
    folder.LoadFromConfig(node->AsObject());
    for (const auto& sub : folder.Folders) nodes.push_back(TRuleTreeModel::NewFolder(sub));
    for (const auto& rule : folder.Rules) nodes.push_back(TRuleTreeModel::NewRule(rule));
  } else {
    for (const auto& path : ReadClipboardPaths()) {
      TConverterRule rule;
      rule.Init(path);
      nodes.push_back(TRuleTreeModel::NewRule(rule));
    }
  }
  if (nodes.empty()) return;
  TRuleNode* parent = nullptr;
  int row = -1;
  GetInsertPosition(parent, row);
  InsertAndSelect(std::move(nodes), parent, row);
}

// Returns false, with nothing changed, when nothing is selected or when the target is one of the
// moved nodes or lies inside one; a folder moved into itself would be cut off from the tree.
bool TConverterPage::MoveSelected(const QModelIndex& iTarget, TRuleDropPosition iPosition) {
  std::vector<TRuleNode*> nodes = SelectedNodes();
  if (nodes.empty()) return false;
  TRuleNode* target = iPosition == rdpEmptySpace ? nullptr : fModel->Node(iTarget);
  for (TRuleNode* node : nodes)
    if (target && target->IsInside(node)) return false;
  TRuleNode* parent = fModel->Root();
  TRuleNode* anchor = nullptr;
  bool after = false;
  if (target) {
    if (iPosition == rdpOn && target->IsFolder) {
      parent = target;
    } else {
      // Covers drops above and below a node, and also drops on a rule: a rule cannot hold others,
      // so the nodes are placed directly before it.
      parent = target->Parent;
      anchor = target;
      after = iPosition == rdpBelow;
    }
  }
  fModel->Move(nodes, parent, anchor, after);
  fModel->MoveFoldersFirst(parent);
  if (parent != fModel->Root()) fTree->expand(fModel->IndexOf(parent));
  // The nodes are the same objects as before the move, so the old pointers can be selected again.
  Select(nodes);
  FlushRules();
  return true;
}

// A single rule is shown in the editor first and is dropped if that is cancelled. Several are
// added as they are, at the end of the top level, without a dialog for each.
void TConverterPage::AddNewRules(std::vector<TConverterRule> iRules) {
  if (iRules.empty()) return;
  if (iRules.size() == 1) {
    std::optional<TConverterRule> edited = RuleEditorDialogs().EditRule(this, iRules.front(), true);
    if (!edited) return;
    iRules.front() = *edited;
  }
  if (Stale()) Reload();
  std::vector<std::unique_ptr<TRuleNode>> nodes;
  nodes.reserve(iRules.size());
  for (const auto& rule : iRules) nodes.push_back(TRuleTreeModel::NewRule(rule));
  InsertAndSelect(std::move(nodes), fModel->Root(), -1);
}

void TConverterPage::CreateRulesFromSources(const std::vector<std::string>& iPaths) {
  std::vector<TConverterRule> rules;
  for (const auto& path : iPaths) {
    rules.emplace_back();
    rules.back().Init(path);
  }
  AddNewRules(std::move(rules));
}

void TConverterPage::CreateRulesToDestinations(const std::vector<std::string>& iPaths) {
  std::vector<TConverterRule> rules;
  for (const auto& path : iPaths) {
    rules.emplace_back();
    rules.back().Init();
    rules.back().Destinations.push_back({path, {}});
  }
  AddNewRules(std::move(rules));
}

// Saves without FlushRules, which would record the rules with the old ID as an undo step. If
// saving throws, the nodes still hold the old ID, matching the engine.
void TConverterPage::RenameConnection(const std::string& iOldID, const std::string& iNewID) {
  // The steps kept name the old ID: going back to one would break the rules' paths.
  fUndo.clear();
  fRedo.clear();
  // The rules as the engine has them: a change made elsewhere is renamed too, not undone.
  if (Stale()) Reload();
  TConverterRuleFolder renamed = fModel->Collect();
  renamed.ForEachRule([&](TConverterRule& ioRule) { ioRule.RenameConnection(iOldID, iNewID); });
  // Saved first: when that fails nothing has changed, here or in the engine.
  fEngine.SetConverterRules(renamed);
  fShownRevision = fEngine.GetRulesRevision();
  // The same rename is applied to the nodes themselves instead of refilling, so the selection and
  // the expanded folders stay as they are and node pointers remain valid.
  std::function<void(TRuleNode&)> visit = [&](TRuleNode& ioNode) {
    if (!ioNode.IsFolder) ioNode.Rule.RenameConnection(iOldID, iNewID);
    for (auto& child : ioNode.Children) visit(*child);
  };
  visit(*fModel->Root());
  fModel->AllChanged();
}

namespace {

// iScript with every quoted literal that starts with iOldID + "/" starting with iNewID + "/";
// oCount tells how many.
std::string ReplaceQuotedConnection(const std::string& iScript, const std::string& iOldID, const std::string& iNewID,
                                    size_t& oCount) {
  oCount = 0;
  std::string result;
  result.reserve(iScript.size());
  const std::string old = iOldID + "/";
  for (size_t i = 0; i < iScript.size(); ++i) {
    const char c = iScript[i];
    result += c;
    // The slash is part of the comparison, so the ID "a" does not match a literal that starts with
    // "ab/". A quote at the very end is harmless: comparing from the end of the string is allowed
    // and finds no match.
    if ((c == '\'' || c == '"') && iScript.compare(i + 1, old.size(), old) == 0) {
      result += iNewID + "/";
      // Skips the old ID and its slash; the loop's own step passes the quote. Renaming "a" to "b"
      // in 'a/x' copies the quote, adds "b/", skips 2 characters and goes on at x, giving 'b/x'.
      i += old.size();
      ++oCount;
    }
  }
  return result;
}

}  // namespace

// Scripts are free text, so a rename there is offered and not done unasked. The first pass only
// counts the matches to find the rules concerned; the scripts are rewritten after the user agrees,
// in one save and therefore one undo step.
void TConverterPage::OfferScriptRename(const std::string& iOldID, const std::string& iNewID) {
  if (iOldID.empty() || iOldID == iNewID) return;
  std::vector<TRuleNode*> naming;
  std::function<void(TRuleNode&)> visit = [&](TRuleNode& ioNode) {
    size_t count = 0;
    if (!ioNode.IsFolder) ReplaceQuotedConnection(ioNode.Rule.LUAScript, iOldID, iNewID, count);
    if (count > 0) naming.push_back(&ioNode);
    for (auto& child : ioNode.Children) visit(*child);
  };
  visit(*fModel->Root());
  if (naming.empty()) return;
  std::string list;
  for (const TRuleNode* node : naming)
    list += "\n- " + (node->Rule.Description.empty() ? node->Rule.Source : node->Rule.Description);
  const std::string question = Format(
      "The connection %s is now %s. The rules were changed; these rule scripts still name \"%s/...\" in quoted "
      "paths:\n%s\n\nReplace \"%s/\" with \"%s/\" in those quoted paths?",
      iOldID, iNewID, iOldID, list, iOldID, iNewID);
  const uint64_t fills = fFills;
  if (!AskConfirmation(question, false)) return;
  // The list holds node pointers from before the question. This throws when they may be outdated,
  // before the loop touches them.
  if (fills != fFills || Stale()) RefuseStaleChange("the question was open");
  for (TRuleNode* node : naming) {
    size_t count = 0;
    node->Rule.LUAScript = ReplaceQuotedConnection(node->Rule.LUAScript, iOldID, iNewID, count);
    fModel->NodeChanged(node);
  }
  FlushRules();
}

namespace {

// Describes a place in the tree by row numbers from the top: "2.0.1" is the second child of the
// first child of the third top-level row. An invalid index gives an empty text.
QString RowPath(const QModelIndex& iIndex) {
  QStringList rows;
  for (QModelIndex index = iIndex; index.isValid(); index = index.parent()) rows.prepend(QString::number(index.row()));
  return rows.join(QLatin1Char('.'));
}

// The way back from RowPath. A path that leads to a missing row gives an invalid index, as does an
// empty one. It finds a position, not a particular rule: after a change, another node may stand
// there.
QModelIndex IndexAtPath(const QAbstractItemModel& iModel, const QString& iPath) {
  QModelIndex index;
  for (const QString& part : iPath.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
    bool ok = false;
    const int row = part.toInt(&ok);
    if (!ok || row < 0 || row >= iModel.rowCount(index)) return {};
    index = iModel.index(row, 0, index);
  }
  return index;
}

}  // namespace

// Fills the tree while keeping its look: expanded folders and the current row are noted as row
// paths, because the indexes and nodes do not survive the refill. Of a multiple selection only the
// current row is selected again.
void TConverterPage::Reload() {
  const QStringList expanded = ExpandedPaths();
  const QString current = RowPath(fTree->currentIndex());
  Fill();
  for (const QString& path : expanded) ExpandPath(path);
  if (QModelIndex index = IndexAtPath(*fModel, current); index.isValid())
    fTree->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// Lists each folder before those inside it. Collapsed folders are not searched, so folders that
// were open inside a collapsed one are forgotten.
QStringList TConverterPage::ExpandedPaths() const {
  QStringList expanded;
  std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& iParent) {
    for (int row = 0; row < fModel->rowCount(iParent); ++row) {
      const QModelIndex index = fModel->index(row, 0, iParent);
      if (!fTree->isExpanded(index)) continue;
      expanded << RowPath(index);
      walk(index);
    }
  };
  walk({});
  return expanded;
}

void TConverterPage::ExpandPath(const QString& iPath) {
  if (QModelIndex index = IndexAtPath(*fModel, iPath); index.isValid()) fTree->expand(index);
}

void TConverterPage::SaveTreeState(const std::string& iSection) const {
  TIniFile& ini = WindowStateIni();
  // The paths hold only digits and dots, so a comma can separate them without any escaping.
  ini.WriteString(iSection, "ExpandedFolders", FromQ(ExpandedPaths().join(QLatin1Char(','))));
  ini.WriteString(iSection, "CurrentRow", FromQ(RowPath(fTree->currentIndex())));
}

// Needs a filled tree, since the stored row paths are looked up in it; those that no longer lead
// anywhere are passed over.
void TConverterPage::RestoreTreeState(const std::string& iSection) {
  const TIniFile& ini = WindowStateIni();
  // Tests whether the entry exists, not whether it is empty: an existing but empty list means that
  // all folders were collapsed, which is different from nothing having been stored yet.
  if (!ini.ValueExists(iSection, "ExpandedFolders")) {
    // The first start: the folders at the top open, so the demo's rules are in sight.
    for (int row = 0; row < fModel->rowCount(); ++row) fTree->expand(fModel->index(row, 0));
    return;
  }
  for (const QString& path :
       ToQ(ini.ReadString(iSection, "ExpandedFolders", "")).split(QLatin1Char(','), Qt::SkipEmptyParts))
    if (QModelIndex index = IndexAtPath(*fModel, path); index.isValid()) fTree->expand(index);
  const QModelIndex current = IndexAtPath(*fModel, ToQ(ini.ReadString(iSection, "CurrentRow", "")));
  if (!current.isValid()) return;
  fTree->selectionModel()->setCurrentIndex(current, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  fTree->scrollTo(current);
}

}  // namespace quintor
