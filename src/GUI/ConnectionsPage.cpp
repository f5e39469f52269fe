#include "GUI/ConnectionsPage.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTabBar>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

#include "Classes/BaseConnection.h"
#include "Classes/Engine.h"
#include "Classes/FormatString.h"
#include "Classes/Utils.h"
#include "GUI/ConnectionDialogs.h"
#include "GUI/GuiCommon.h"
#include "GUI/StatusForm.h"
#include "GUI/ViewText.h"
#include "GUI/WindowState.h"

namespace quintor {

namespace {

constexpr int SortKeyRole = 0x0104;

QAction* NewAction(QObject* iParent, const char* iCaption, const char* iHint) {
  auto* action = new QAction(QString::fromUtf8(iCaption), iParent);
  action->setStatusTip(QString::fromUtf8(iHint));
  action->setToolTip(QString::fromUtf8(iHint));
  return action;
}

// Siblings in natural order: "Desk 2" before "Desk 10".
class TConnectionItem : public QStandardItem {
 public:
  bool operator<(const QStandardItem& iOther) const override {
    return CompareTextLogical(FromQ(data(SortKeyRole).toString()), FromQ(iOther.data(SortKeyRole).toString())) < 0;
  }
};

// 0 disabled, 1 not connected, 2 connected, 3 error, 4 group.
QIcon StateIcon(int iIndex) {
  static std::vector<QIcon> icons;
  if (icons.empty()) {
    const QColor colours[] = {{150, 150, 150}, {255, 165, 0}, {46, 204, 113}, {231, 76, 60}};
    for (const QColor& colour : colours) {
      QPixmap pixmap(16, 16);
      pixmap.fill(Qt::transparent);
      QPainter painter(&pixmap);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setPen(colour.darker(130));
      painter.setBrush(colour);
      painter.drawEllipse(QRectF(2.5, 2.5, 11, 11));
      icons.emplace_back(pixmap);
    }
    QPixmap folder(16, 16);
    folder.fill(Qt::transparent);
    QPainter painter(&folder);
    painter.setPen(QColor(160, 120, 30));
    painter.setBrush(QColor(240, 200, 90));
    painter.drawRect(1, 4, 13, 9);
    painter.drawRect(1, 2, 5, 2);
    icons.emplace_back(folder);
  }
  return icons[static_cast<size_t>(std::clamp(iIndex, 0, 4))];
}

}  // namespace

TConnectionsPage::TConnectionsPage(TEngine& iEngine, QWidget* iParent)
    : QWidget(iParent),
      fEngine(iEngine),
      fSplitter(new QSplitter(Qt::Horizontal, this)),
      fList(new QTreeView),
      fModel(new QStandardItemModel(this)),
      fModeBar(new QTabBar),
      fPages(new QStackedWidget),
      fNoSelectionPage(new QLabel(QStringLiteral("Please select a connection from the list on the left."))),
      fDisabledPage(
          new QLabel(QStringLiteral("The selected connection is disabled. Click the Start button to enable it."))),
      fAdd(NewAction(this, "&Add...", "Add new connection")),
      fEdit(NewAction(this, "&Edit", "Edit the selected connection")),
      fRemove(NewAction(this, "&Remove", "Remove the selected connections")),
      fStart(NewAction(this, "&Start", "Start the selected connections")),
      fStop(NewAction(this, "St&op", "Stop the selected connections")),
      fRestart(NewAction(this, "Restar&t", "Restart the selected connections")) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(fSplitter);

  fList->setModel(fModel);
  fList->setHeaderHidden(true);
  fList->setSelectionMode(QAbstractItemView::ExtendedSelection);
  fList->setSelectionBehavior(QAbstractItemView::SelectRows);
  fList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  fList->setRootIsDecorated(false);
  fList->setContextMenuPolicy(Qt::CustomContextMenu);
  for (const char* caption : {"List", "Types", "Locations", "Groups"}) fModeBar->addTab(QString::fromUtf8(caption));
  fModeBar->setShape(QTabBar::RoundedSouth);
  fModeBar->setExpanding(false);
  // Every mode tab whole: no scroll arrows, and the list never narrower than its tabs.
  fModeBar->setUsesScrollButtons(false);
  fModeBar->setElideMode(Qt::ElideNone);
  fList->setItemDelegate(new TFullTextDelegate(fList));
  auto* left = new QWidget;
  auto* leftLayout = new QVBoxLayout(left);
  leftLayout->setContentsMargins(0, 0, 0, 0);
  leftLayout->setSpacing(0);
  leftLayout->addWidget(fList, 1);
  leftLayout->addWidget(fModeBar);
  left->setMinimumWidth(fModeBar->sizeHint().width());
  fSplitter->addWidget(left);
  fSplitter->addWidget(fPages);
  for (QWidget* page : {fNoSelectionPage, fDisabledPage}) {
    static_cast<QLabel*>(page)->setAlignment(Qt::AlignCenter);
    fPages->addWidget(page);
  }
  fSplitter->setStretchFactor(1, 1);
  fSplitter->setSizes({250, 750});

  connect(fAdd, &QAction::triggered, this, Guarded([this] { AddConnection(); }));
  connect(fEdit, &QAction::triggered, this, Guarded([this] { EditConnection(); }));
  connect(fRemove, &QAction::triggered, this, Guarded([this] { RemoveConnections(); }));
  connect(fStart, &QAction::triggered, this, Guarded([this] { StartConnections(); }));
  connect(fStop, &QAction::triggered, this, Guarded([this] { StopConnections(); }));
  connect(fRestart, &QAction::triggered, this, Guarded([this] { RestartConnections(); }));
  connect(fList->selectionModel(), &QItemSelectionModel::selectionChanged, this, Guarded([this] {
            UpdateActions();
            ShowSelectedPage();
          }));
  connect(fList, &QTreeView::doubleClicked, this, Guarded([this](const QModelIndex& iIndex) {
            if (iIndex.data(KindRole).toInt() == nkConnection) EditConnection();
          }));
  // The keys of a list: Return edits the connection, Delete removes the selection (asking first).
  for (const QKeySequence& key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
    auto* shortcut = new QShortcut(key, fList, nullptr, nullptr, Qt::WidgetShortcut);
    connect(shortcut, &QShortcut::activated, this, Guarded([this] {
              UpdateActions();
              if (fEdit->isEnabled()) EditConnection();
            }));
  }
  fRemove->setShortcut(QKeySequence::Delete);
  fRemove->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  fList->addAction(fRemove);
  connect(fList, &QTreeView::customContextMenuRequested, this,
          Guarded([this](const QPoint& iPosition) { ShowPopup(iPosition); }));
  connect(fModeBar, &QTabBar::currentChanged, this,
          Guarded([this](int iIndex) { SetDisplayMode(static_cast<TConnectionDisplayMode>(iIndex)); }));
  UpdateActions();
}

TConnectionsPage::~TConnectionsPage() { Clear(); }

void TConnectionsPage::Fill() {
  Clear();
  for (const TConnectionInfo& info : fEngine.GetConnections()) AddNode(info.ID);
  if (fDisplayMode != cdmList) fList->expandAll();
  // Wide enough for the names with their longest state suffix, up to a third of the window
  // (the stored width, when there is one, wins); a name cut even so shows whole as its hint.
  QStringList names;
  for (const TConnectionInfo& info : fEngine.GetConnections())
    names << ToQ(Format("%s (%s) - not connected", info.Description, info.ID));
  const int wanted = ColumnWidthFor(*fList, names) + std::max(fList->iconSize().width(), 16) + 24;
  const int total = std::max(fSplitter->width(), 1000);
  const int left = std::clamp(wanted, std::max(250, fModeBar->sizeHint().width()), std::max(250, total / 3));
  fSplitter->setSizes({left, total - left});
  UpdateActions();
}

void TConnectionsPage::Clear() {
  fPages->setCurrentWidget(fNoSelectionPage);
  for (auto& [id, node] : fConnectionNodes) FreeStatusView(node);
  fConnectionNodes.clear();
  fGroupNodes.clear();
  fModel->clear();
}

TBaseConnectionStatusForm* TConnectionsPage::StatusForm(const std::string& iID) const {
  auto it = fConnectionNodes.find(iID);
  return it == fConnectionNodes.end() ? nullptr : it->second.Form;
}

QStandardItem* TConnectionsPage::ConnectionNode(const std::string& iID) const {
  auto it = fConnectionNodes.find(iID);
  return it == fConnectionNodes.end() ? nullptr : it->second.Item;
}

QStandardItem* TConnectionsPage::GroupNode(const std::string& iGroupText) const {
  auto it = fGroupNodes.find(iGroupText);
  return it == fGroupNodes.end() ? nullptr : it->second;
}

std::string TConnectionsPage::GroupText(const TConnectionInfo& iInfo) const {
  switch (fDisplayMode) {
    case cdmTypes: return iInfo.ConnectionType;
    case cdmLocations: return iInfo.Location;
    case cdmGroups: return iInfo.Group;
    default: return {};
  }
}

QStandardItem* TConnectionsPage::GetGroupNode(const TConnectionInfo& iInfo) {
  if (fDisplayMode == cdmList) return fModel->invisibleRootItem();
  std::string text = GroupText(iInfo);
  auto it = fGroupNodes.find(text);
  if (it != fGroupNodes.end()) return it->second;
  auto* group = new TConnectionItem;
  group->setData(nkGroup, KindRole);
  group->setData(ToQ(text), IDRole);
  // A type is shown by its description ("Ember+ Provider"); one this program does not know, by its ID.
  std::string caption = text;
  if (fDisplayMode == cdmTypes) {
    for (const TConnectionTypeInfo& type : TConnectionTypeRegistry::GetConnectionTypes())
      if (type.ID == text && !type.Description.empty()) caption = type.Description;
  }
  group->setData(ToQ(caption), SortKeyRole);
  group->setData(4, IconIndexRole);
  group->setText(caption.empty() ? QStringLiteral("(not set)") : ToQ(caption));
  group->setIcon(StateIcon(4));
  group->setEditable(false);
  fModel->invisibleRootItem()->appendRow(group);
  fModel->invisibleRootItem()->sortChildren(0);
  fGroupNodes.emplace(text, group);
  return group;
}

void TConnectionsPage::AddNode(const std::string& iID) {
  TConnectionInfo info = fEngine.GetConnectionInfo(iID);
  auto* item = new TConnectionItem;
  item->setData(nkConnection, KindRole);
  item->setData(ToQ(iID), IDRole);
  item->setEditable(false);
  QStandardItem* parent = GetGroupNode(info);
  parent->appendRow(item);
  TConnectionNode& node = fConnectionNodes[iID];
  node.Item = item;
  CreateStatusView(node, iID);
  RepaintNode(item);
  parent->sortChildren(0);
}

void TConnectionsPage::CreateStatusView(TConnectionNode& ioNode, const std::string& iID) {
  TBaseConnectionStatusForm* form = TBaseConnectionStatusForm::CreateStatusForm(nullptr, fEngine, iID);
  form->fOnCreateConverterRuleSource = [this](const std::vector<std::string>& iPaths) {
    if (OnCreateConverterRuleSource) OnCreateConverterRuleSource(iPaths);
  };
  form->fOnCreateConverterRuleDestination = [this](const std::vector<std::string>& iPaths) {
    if (OnCreateConverterRuleDestination) OnCreateConverterRuleDestination(iPaths);
  };
  fPages->addWidget(form);
  ioNode.Form = form;
}

void TConnectionsPage::FreeStatusView(TConnectionNode& ioNode) {
  if (!ioNode.Form) return;
  if (fPages->currentWidget() == ioNode.Form) fPages->setCurrentWidget(fNoSelectionPage);
  fPages->removeWidget(ioNode.Form);
  // At once, not later: its receiver must be off the bus before the engine may go.
  delete ioNode.Form;
  ioNode.Form = nullptr;
}

void TConnectionsPage::RepaintNode(QStandardItem* iItem) {
  std::string id = FromQ(iItem->data(IDRole).toString());
  TConnectionInfo info;
  if (!fEngine.TryGetConnectionInfo(id, info)) return;
  TConnectionStateInfo state = fEngine.GetConnectionState(id);
  std::string text = info.Description + " (" + id + ")";
  int icon = 0;
  switch (state.State) {
    case csStopped: text += " - disabled"; break;
    case csError:
      text += " - error";
      icon = 3;
      break;
    case csRunning:
      if (state.SubState == cssConnected) {
        icon = 2;
      } else {
        text += " - not connected";
        icon = 1;
      }
      break;
  }
  if (iItem->text() != ToQ(text)) iItem->setText(ToQ(text));
  if (iItem->data(IconIndexRole).toInt() != icon || !iItem->data(IconIndexRole).isValid()) {
    iItem->setData(icon, IconIndexRole);
    iItem->setIcon(StateIcon(icon));
  }
  iItem->setData(ToQ(info.Description), SortKeyRole);
  // Grey unless selected: the view draws a selected row in the highlight's text colour.
  if (state.IsEnabled)
    iItem->setData(QVariant(), Qt::ForegroundRole);
  else
    iItem->setForeground(palette().brush(QPalette::Disabled, QPalette::Text));
}

void TConnectionsPage::RepaintConnections() {
  for (auto& [id, node] : fConnectionNodes) RepaintNode(node.Item);
  UpdateActions();
}

std::vector<QStandardItem*> TConnectionsPage::SelectedNodes() const {
  // In the order of the list, so that "the first selected" is the topmost.
  std::vector<QStandardItem*> nodes;
  QItemSelectionModel* selection = fList->selectionModel();
  std::function<void(QStandardItem*)> walk = [&](QStandardItem* iParent) {
    for (int row = 0; row < iParent->rowCount(); ++row) {
      QStandardItem* child = iParent->child(row);
      if (selection->isSelected(child->index())) nodes.push_back(child);
      walk(child);
    }
  };
  walk(fModel->invisibleRootItem());
  return nodes;
}

std::vector<std::string> TConnectionsPage::SelectedConnections() const {
  std::vector<QStandardItem*> nodes = SelectedNodes();
  std::vector<std::string> ids;
  if (nodes.empty() || nodes.front()->data(KindRole).toInt() != nkConnection) return ids;
  for (QStandardItem* node : nodes)
    if (node->data(KindRole).toInt() == nkConnection) ids.push_back(FromQ(node->data(IDRole).toString()));
  return ids;
}

void TConnectionsPage::UpdateActions() {
  std::vector<QStandardItem*> nodes = SelectedNodes();
  std::vector<std::string> ids = SelectedConnections();
  bool anyRunning = false;
  bool allStopped = !ids.empty();
  bool allActive = !ids.empty();
  for (const std::string& id : ids) {
    TConnectionState state = fEngine.GetConnectionState(id).State;
    anyRunning = anyRunning || state == csRunning;
    allStopped = allStopped && state == csStopped;
    allActive = allActive && (state == csRunning || state == csError);
  }
  fEdit->setEnabled(nodes.size() == 1 && ids.size() == 1);
  fRemove->setEnabled(!ids.empty() && !anyRunning);
  fStart->setEnabled(allStopped);
  fStop->setEnabled(allActive);
  fRestart->setEnabled(allActive);
}

std::vector<QAction*> TConnectionsPage::PopupActions() const {
  std::vector<QAction*> actions = {fAdd, fEdit, fRemove};
  for (QAction* action : {fStart, fStop, fRestart})
    if (action->isEnabled()) actions.push_back(action);
  return actions;
}

void TConnectionsPage::ShowPopup(const QPoint& iPosition) {
  UpdateActions();
  QMenu menu(this);
  for (QAction* action : PopupActions()) {
    if (action != fAdd && action != fEdit && action != fRemove && menu.actions().size() == 3) menu.addSeparator();
    menu.addAction(action);
  }
  menu.exec(fList->viewport()->mapToGlobal(iPosition));
}

void TConnectionsPage::ShowSelectedPage() {
  std::vector<QStandardItem*> nodes = SelectedNodes();
  if (nodes.size() != 1 || nodes.front()->data(KindRole).toInt() != nkConnection) {
    fPages->setCurrentWidget(fNoSelectionPage);
    return;
  }
  TBaseConnectionStatusForm* form = StatusForm(FromQ(nodes.front()->data(IDRole).toString()));
  fPages->setCurrentWidget(form ? static_cast<QWidget*>(form) : fDisabledPage);
}

void TConnectionsPage::SelectConnections(const std::vector<std::string>& iIDs) {
  QItemSelection selection;
  for (const std::string& id : iIDs)
    if (QStandardItem* item = ConnectionNode(id)) selection.select(item->index(), item->index());
  fList->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  if (!iIDs.empty())
    if (QStandardItem* first = ConnectionNode(iIDs.front())) {
      fList->selectionModel()->setCurrentIndex(first->index(), QItemSelectionModel::NoUpdate);
      fList->scrollTo(first->index());
    }
}

void TConnectionsPage::SelectGroup(const std::string& iGroupText) {
  QStandardItem* group = GroupNode(iGroupText);
  if (!group) return;
  fList->selectionModel()->setCurrentIndex(group->index(),
                                           QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void TConnectionsPage::SetDisplayMode(TConnectionDisplayMode iMode) {
  if (fModeBar->currentIndex() != iMode) fModeBar->setCurrentIndex(iMode);
  if (iMode == fDisplayMode) return;
  std::vector<std::string> selected = SelectedConnections();
  std::vector<QStandardItem*> items;
  for (auto& [id, node] : fConnectionNodes) {
    QStandardItem* parent = node.Item->parent() ? node.Item->parent() : fModel->invisibleRootItem();
    items.push_back(parent->takeRow(node.Item->row()).first());
  }
  fModel->removeRows(0, fModel->rowCount());
  fGroupNodes.clear();
  fDisplayMode = iMode;
  for (QStandardItem* item : items)
    GetGroupNode(fEngine.GetConnectionInfo(FromQ(item->data(IDRole).toString())))->appendRow(item);
  fList->setRootIsDecorated(iMode != cdmList);
  fList->expandAll();
  fModel->invisibleRootItem()->sortChildren(0);
  SelectConnections(selected);
  UpdateActions();
  ShowSelectedPage();
}

void TConnectionsPage::MoveToGroup(QStandardItem* iItem) {
  TConnectionInfo info = fEngine.GetConnectionInfo(FromQ(iItem->data(IDRole).toString()));
  QStandardItem* current = iItem->parent() ? iItem->parent() : fModel->invisibleRootItem();
  QStandardItem* target = GetGroupNode(info);
  if (target == current) return;
  target->appendRow(current->takeRow(iItem->row()));
  if (target != fModel->invisibleRootItem()) fList->expand(target->index());
}

void TConnectionsPage::RemoveEmptyGroups() {
  for (auto it = fGroupNodes.begin(); it != fGroupNodes.end();) {
    if (it->second->rowCount() == 0) {
      fModel->removeRow(it->second->row());
      it = fGroupNodes.erase(it);
    } else {
      ++it;
    }
  }
}

void TConnectionsPage::FollowEngine(const std::vector<TEngineChange>& iChanges) {
  std::vector<std::string> selected = SelectedConnections();
  std::vector<std::string> removed;
  std::vector<std::string> added;
  TConnectionInfo info;
  for (const auto& [id, node] : fConnectionNodes)
    if (!fEngine.TryGetConnectionInfo(id, info)) removed.push_back(id);
  for (const TConnectionInfo& connection : fEngine.GetConnections())
    if (!fConnectionNodes.count(connection.ID)) added.push_back(connection.ID);
  const bool renamed = removed.size() == 1 && added.size() == 1;
  // Removed and added again under the same ID (a backup restored): maybe of another type, so
  // its node and status view are made anew.
  for (const TEngineChange& change : iChanges)
    if (change.Kind == eckConnectionRemoved && fEngine.TryGetConnectionInfo(change.ConnectionID, info) &&
        fConnectionNodes.count(change.ConnectionID) &&
        std::find(removed.begin(), removed.end(), change.ConnectionID) == removed.end()) {
      removed.push_back(change.ConnectionID);
      added.push_back(change.ConnectionID);
    }

  for (const std::string& id : removed) {
    auto it = fConnectionNodes.find(id);
    FreeStatusView(it->second);
    QStandardItem* item = it->second.Item;
    fConnectionNodes.erase(it);
    const bool again = std::find(added.begin(), added.end(), id) != added.end();
    if (!again) MoveWindowState(id, renamed ? added.front() : std::string());
    QStandardItem* parent = item->parent() ? item->parent() : fModel->invisibleRootItem();
    parent->removeRow(item->row());
    auto was = std::find(selected.begin(), selected.end(), id);
    if (was != selected.end() && !again) {
      if (renamed)
        *was = added.front();
      else
        selected.erase(was);
    }
  }
  for (const std::string& id : added) {
    AddNode(id);
    if (fDisplayMode != cdmList) fList->expand(GetGroupNode(fEngine.GetConnectionInfo(id))->index());
  }
  // A changed configuration may even be of another type (a backup restored): its status view
  // is made anew; a started or stopped one reloads its parameters.
  std::set<std::string> changed;
  std::set<std::string> reload;
  for (const TEngineChange& change : iChanges) {
    if (change.Kind == eckConnectionChanged) changed.insert(change.ConnectionID);
    if (change.Kind == eckConnectionStarted || change.Kind == eckConnectionStopped) reload.insert(change.ConnectionID);
  }
  for (auto& [id, node] : fConnectionNodes) {
    RepaintNode(node.Item);
    MoveToGroup(node.Item);
    if (std::find(added.begin(), added.end(), id) != added.end()) continue;
    if (changed.count(id)) {
      FreeStatusView(node);
      CreateStatusView(node, id);
    } else if (reload.count(id) && node.Form) {
      node.Form->ReloadParameters();
    }
  }
  RemoveEmptyGroups();
  fModel->invisibleRootItem()->sortChildren(0);
  if (selected != SelectedConnections()) SelectConnections(selected);
  UpdateActions();
  ShowSelectedPage();
}

void TConnectionsPage::AddConnection() {
  std::optional<std::string> type = ConnectionDialogs().SelectConnectionType(this, "Add Connection");
  if (!type) return;
  IPersistentObject config = NewConnectionConfig(*type);
  std::optional<IPersistentObject> edited = ConnectionDialogs().EditConnectionConfig(this, fEngine, config, true);
  if (!edited) return;
  std::string id = (*edited)->FindString("ID", "");
  TConnectionInfo existing;
  if (fEngine.TryGetConnectionInfo(id, existing)) {
    Prompter().ShowError(Format("A connection with ID %s already exists.", id));
    return;
  }
  TConnectionInfo info = fEngine.AddConnection(*edited);
  AddNode(info.ID);
  if (fDisplayMode != cdmList) fList->expand(GetGroupNode(info)->index());
  SelectConnections({info.ID});
  fList->setFocus();
  UpdateActions();
}

void TConnectionsPage::EditConnection() {
  std::vector<std::string> ids = SelectedConnections();
  QModelIndex current = fList->currentIndex();
  std::string id = current.isValid() && current.data(KindRole).toInt() == nkConnection
                       ? FromQ(current.data(IDRole).toString())
                       : (ids.size() == 1 ? ids.front() : std::string());
  if (id.empty() || !ConnectionNode(id)) return;
  IPersistentObject config = fEngine.GetConnectionConfig(id);
  const IPersistentObject opened = DeepCopyPersistentObject(config);
  std::optional<IPersistentObject> edited = ConnectionDialogs().EditConnectionConfig(this, fEngine, config, false);
  if (!edited) return;
  // The web administration may have changed or removed it while the dialog was open: a removed
  // one is not brought back, and a changed one is only overwritten when the user says so.
  TConnectionInfo stillThere;
  if (!fEngine.TryGetConnectionInfo(id, stillThere)) {
    Prompter().ShowError(
        Format("The connection %s was removed through the web administration while it was being edited; the "
               "changes were not saved.",
               id));
    return;
  }
  if (!fEngine.GetConnectionConfig(id)->Equals(opened) &&
      !AskConfirmation(Format("The connection %s was changed through the web administration while it was being "
                              "edited.\n\nSave your changes over that change?",
                              id),
                       false))
    return;
  std::string newID = (*edited)->FindString("ID", "");
  std::string renamedFrom;
  if (newID == id) {
    fEngine.SetConnectionConfig(id, *edited);
    if (TBaseConnectionStatusForm* form = StatusForm(id)) form->ReloadParameters();
  } else {
    TConnectionInfo existing;
    if (fEngine.TryGetConnectionInfo(newID, existing)) {
      Prompter().ShowError(Format("A connection with ID %s already exists.", newID));
      return;
    }
    RenameConnection(id, *edited);
    renamedFrom = id;
    id = newID;
  }
  QStandardItem* item = ConnectionNode(id);
  if (!item) return;
  RepaintNode(item);
  MoveToGroup(item);
  RemoveEmptyGroups();
  SelectConnections({id});
  UpdateActions();
  ShowSelectedPage();
  if (!renamedFrom.empty() && AfterConnectionRenamed) AfterConnectionRenamed(renamedFrom, id);
}

void TConnectionsPage::RenameConnection(const std::string& iOldID, const IPersistentObject& iNewConfig) {
  // The old connection goes only once the new one exists and the rules name it; until then
  // every failure puts the old one back as it was.
  bool wasEnabled = fEngine.GetConnectionState(iOldID).IsEnabled;
  auto restoreOld = [&] {
    if (wasEnabled) fEngine.StartConnection(iOldID);
  };
  if (wasEnabled) fEngine.StopConnection(iOldID);
  TConnectionInfo added;
  try {
    added = fEngine.AddConnection(iNewConfig);
  } catch (...) {
    restoreOld();
    throw;
  }
  const std::string& newID = added.ID;
  bool rulesRenamed = false;
  try {
    if (OnConnectionRenamed) OnConnectionRenamed(iOldID, newID);
    rulesRenamed = true;
    fEngine.RemoveConnection(iOldID);
  } catch (...) {
    if (rulesRenamed && OnConnectionRenamed) {
      try {
        OnConnectionRenamed(newID, iOldID);
      } catch (...) {
        // The first error is the one to show; the rules name the new ID and stay so.
      }
    }
    fEngine.RemoveConnection(newID);
    restoreOld();
    throw;
  }

  auto node = fConnectionNodes.extract(iOldID);
  FreeStatusView(node.mapped());
  MoveWindowState(iOldID, newID);
  node.key() = newID;
  auto& moved = fConnectionNodes.insert(std::move(node)).position->second;
  moved.Item->setData(ToQ(newID), IDRole);
  if (wasEnabled) fEngine.StartConnection(newID);
  CreateStatusView(moved, newID);
}

std::string TConnectionsPage::QuestionNaming(const std::string& iQuestion, const std::vector<std::string>& iIDs) const {
  // The question says which: a multi-selection is easily larger than what the user meant.
  std::string text = iQuestion + "\n";
  for (const std::string& id : iIDs) {
    TConnectionInfo info;
    text += "\n" + (fEngine.TryGetConnectionInfo(id, info) && !info.Description.empty()
                        ? Format("%s (%s)", info.Description, id)
                        : id);
  }
  return text;
}

namespace {

// The window-state sections that belong to one connection.
std::vector<std::string> ConnectionSections(const std::string& iID) {
  return {"StatusForm " + iID, "StatusParameterColumns " + iID, "TargetColumns " + iID};
}

}  // namespace

void TConnectionsPage::MoveWindowState(const std::string& iOldID, const std::string& iNewID) {
  // A removed connection leaves nothing behind; a renamed one keeps its layout under its new ID.
  TIniFile& ini = WindowStateIni();
  const std::vector<std::string> from = ConnectionSections(iOldID);
  const std::vector<std::string> to = iNewID.empty() ? std::vector<std::string>() : ConnectionSections(iNewID);
  for (size_t i = 0; i < from.size(); ++i) {
    if (!to.empty())
      for (const auto& [key, value] : ini.SectionValues(from[i])) ini.WriteString(to[i], key, value);
    ini.EraseSection(from[i]);
  }
}

void TConnectionsPage::RemoveConnections() {
  std::vector<std::string> ids = SelectedConnections();
  if (ids.empty() || !AskConfirmation(QuestionNaming("Remove the selected connections?", ids), false)) return;
  fList->selectionModel()->clearSelection();
  fPages->setCurrentWidget(fNoSelectionPage);
  for (const std::string& id : ids) {
    auto it = fConnectionNodes.find(id);
    if (it == fConnectionNodes.end()) continue;
    FreeStatusView(it->second);
    QStandardItem* item = it->second.Item;
    fConnectionNodes.erase(it);
    // Removed through the web administration while the question was open: only its node is left.
    TConnectionInfo info;
    if (fEngine.TryGetConnectionInfo(id, info)) fEngine.RemoveConnection(id);
    MoveWindowState(id, {});
    QStandardItem* parent = item->parent() ? item->parent() : fModel->invisibleRootItem();
    parent->removeRow(item->row());
  }
  RemoveEmptyGroups();
  UpdateActions();
}

std::vector<std::string> TConnectionsPage::StillThere(const std::vector<std::string>& iIDs) const {
  // A question's answer may come after the web administration removed some of them.
  std::vector<std::string> ids;
  TConnectionInfo info;
  for (const std::string& id : iIDs)
    if (fEngine.TryGetConnectionInfo(id, info)) ids.push_back(id);
  return ids;
}

void TConnectionsPage::StartConnections() {
  for (const std::string& id : SelectedConnections()) {
    fEngine.StartConnection(id);
    if (TBaseConnectionStatusForm* form = StatusForm(id)) form->ReloadParameters();
  }
  RepaintConnections();
}

void TConnectionsPage::StopConnections() {
  std::vector<std::string> ids = SelectedConnections();
  if (ids.empty() || !AskConfirmation(QuestionNaming("Stop the selected connections?", ids), true)) return;
  ids = StillThere(ids);
  for (const std::string& id : ids) {
    fEngine.StopConnection(id);
    if (TBaseConnectionStatusForm* form = StatusForm(id)) form->ReloadParameters();
  }
  RepaintConnections();
}

void TConnectionsPage::RestartConnections() {
  std::vector<std::string> ids = SelectedConnections();
  if (ids.empty() || !AskConfirmation(QuestionNaming("Restart the selected connections?", ids), true)) return;
  ids = StillThere(ids);
  for (const std::string& id : ids) fEngine.StopConnection(id);
  for (const std::string& id : ids) {
    fEngine.StartConnection(id);
    if (TBaseConnectionStatusForm* form = StatusForm(id)) form->ReloadParameters();
  }
  RepaintConnections();
}

}  // namespace quintor
