#include "GUI/StatusForm.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QShortcut>
#include <QStackedWidget>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <numeric>
#include <set>

#include "Classes/BaseConnection.h"
#include "Classes/Engine.h"
#include "Classes/Utils.h"
#include "GUI/Clipboard.h"
#include "GUI/EditParameterValueForm.h"
#include "GUI/GuiCommon.h"
#include "GUI/GuiReceiver.h"
#include "GUI/LogList.h"
#include "GUI/ViewText.h"
#include "GUI/WindowState.h"

namespace quintor {

// ---------------------------------------------------------------------------------------------
// The model

struct TParameterListModel::TNode {
  TParameterNodeData Data;
  std::string Key;  // the parameter ID, or the whole prefix of a prefix node
  TNode* Parent = nullptr;
  int Row = 0;
  bool Changed = false;
  std::vector<std::unique_ptr<TNode>> Children;
};

namespace {

std::string AfterLastSlash(const std::string& iText) {
  size_t slash = iText.rfind('/');
  return slash == std::string::npos ? iText : iText.substr(slash + 1);
}

QPixmap ArrowPixmap(bool iLeft, bool iRight) {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(40, 90, 160), 1.6));
  painter.drawLine(QPointF(2.5, 8), QPointF(13.5, 8));
  if (iLeft) painter.drawPolyline(QPolygonF({QPointF(6, 4.5), QPointF(2.5, 8), QPointF(6, 11.5)}));
  if (iRight) painter.drawPolyline(QPolygonF({QPointF(10, 4.5), QPointF(13.5, 8), QPointF(10, 11.5)}));
  return pixmap;
}

// The direction icon and, for a known Boolean, a square beside it (green true, grey false).
QIcon ParameterIcon(const TParameterNodeData& iData) {
  // 0 read, 1 write, 2 both; x3 for no square, true, false.
  static std::vector<QIcon> icons;
  if (icons.empty()) {
    for (int square = 0; square < 3; ++square) {
      for (int direction = 0; direction < 3; ++direction) {
        QPixmap pixmap(square ? 32 : 16, 16);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.drawPixmap(0, 0, ArrowPixmap(direction != 1, direction != 0));
        if (square) painter.fillRect(20, 3, 10, 10, square == 1 ? QColor(46, 204, 113) : QColor(160, 160, 160));
        icons.emplace_back(pixmap);
      }
    }
  }
  const TParameterFlags flags = iData.ParameterInfo.Flags;
  int direction = flags.Contains(tsCanWrite) ? (flags.Contains(tsCanRead) ? 2 : 1) : 0;
  int square = 0;
  if (iData.State.ValueKnown && iData.State.CurrentValue.ValueType == pvtBoolean)
    square = iData.State.CurrentValue.BooleanValue ? 1 : 2;
  return icons[static_cast<size_t>(square) * 3 + static_cast<size_t>(direction)];
}

}  // namespace

TParameterListModel::TParameterListModel(QObject* iParent)
    : QAbstractItemModel(iParent), fRoot(std::make_unique<TNode>()) {}

TParameterListModel::~TParameterListModel() = default;

TParameterListModel::TNode* TParameterListModel::NodeOf(const QModelIndex& iIndex) const {
  return iIndex.isValid() ? static_cast<TNode*>(iIndex.internalPointer()) : fRoot.get();
}

QModelIndex TParameterListModel::IndexOfNode(const TNode* iNode, int iColumn) const {
  if (!iNode || iNode == fRoot.get()) return {};
  return createIndex(iNode->Row, iColumn, const_cast<TNode*>(iNode));
}

QModelIndex TParameterListModel::index(int iRow, int iColumn, const QModelIndex& iParent) const {
  const TNode* parent = NodeOf(iParent);
  if (iRow < 0 || iColumn < 0 || iColumn >= pcCount || iRow >= static_cast<int>(parent->Children.size())) return {};
  return createIndex(iRow, iColumn, parent->Children[static_cast<size_t>(iRow)].get());
}

QModelIndex TParameterListModel::parent(const QModelIndex& iIndex) const {
  if (!iIndex.isValid()) return {};
  return IndexOfNode(NodeOf(iIndex)->Parent, 0);
}

int TParameterListModel::rowCount(const QModelIndex& iParent) const {
  if (iParent.isValid() && iParent.column() != 0) return 0;
  return static_cast<int>(NodeOf(iParent)->Children.size());
}

int TParameterListModel::columnCount(const QModelIndex&) const { return pcCount; }

const std::string& TParameterListModel::ValueCaption(TParameterNodeData& ioData) const {
  if (!ioData.CacheValid) {
    ioData.CacheCaption = ioData.State.ValueKnown
                              ? ioData.State.CurrentValue.ToCaptionWithDefinition(ioData.ParameterInfo.ValueDefinition)
                              : std::string();
    ioData.CacheValid = true;
  }
  return ioData.CacheCaption;
}

QVariant TParameterListModel::data(const QModelIndex& iIndex, int iRole) const {
  if (!iIndex.isValid()) return {};
  TNode* node = NodeOf(iIndex);
  TParameterNodeData& data = node->Data;
  bool prefix = data.NodeType == ntPrefix;
  if (iRole == ParameterIDRole) return prefix ? QVariant() : QVariant(ToQ(node->Key));
  if (iRole == kFilterTextRole && iIndex.column() == pcParameter) return ToQ(node->Key);
  if (iRole == Qt::DecorationRole && iIndex.column() == pcParameter) {
    if (prefix) return QApplication::style()->standardIcon(QStyle::SP_DirIcon);
    return ParameterIcon(data);
  }
  // A value the connection has not reported says so, dimmed, instead of looking like an empty text.
  const bool unknown = !prefix && iIndex.column() == pcValue && !data.State.ValueKnown;
  if (unknown) {
    switch (iRole) {
      case Qt::DisplayRole: return UnknownValueText();
      case Qt::ToolTipRole: return UnknownValueHint();
      case Qt::ForegroundRole: return QApplication::palette().brush(QPalette::Disabled, QPalette::Text);
      case Qt::FontRole: {
        QFont font;
        font.setItalic(true);
        return font;
      }
      default: return {};
    }
  }
  if (iRole != Qt::DisplayRole && iRole != Qt::ToolTipRole) return {};
  switch (iIndex.column()) {
    case pcParameter:
      if (prefix) return ToQ(data.Prefix);
      return ToQ(fDisplayMode == pdmList ? data.ParameterInfo.ID : data.ParameterShortName);
    case pcDescription: return prefix ? QString() : ToQ(data.ParameterInfo.GetSummary());
    case pcValue: return prefix ? QString() : ToQ(ValueCaption(data));
    case pcUpdated:
      return prefix || data.State.StateUpdated <= 0 ? QString() : DateTimeDisplayText(data.State.StateUpdated);
    default: return {};
  }
}

QVariant TParameterListModel::headerData(int iSection, Qt::Orientation iOrientation, int iRole) const {
  if (iOrientation != Qt::Horizontal || iRole != Qt::DisplayRole) return {};
  switch (iSection) {
    case pcParameter: return QStringLiteral("Parameter");
    case pcDescription: return QStringLiteral("Description");
    case pcValue: return QStringLiteral("Value");
    case pcUpdated: return QStringLiteral("Updated");
    default: return {};
  }
}

void TParameterListModel::Clear() {
  beginResetModel();
  fChanged.clear();
  fParameterNodeMap.clear();
  fPrefixNodeMap.clear();
  fRoot = std::make_unique<TNode>();
  endResetModel();
}

void TParameterListModel::BeginBulk() {
  beginResetModel();
  fBulk = true;
}

void TParameterListModel::EndBulk() {
  fBulk = false;
  endResetModel();
}

TParameterListModel::TNode& TParameterListModel::AppendChild(TNode& ioParent, std::unique_ptr<TNode> iChild) {
  int row = static_cast<int>(ioParent.Children.size());
  iChild->Parent = &ioParent;
  iChild->Row = row;
  if (!fBulk) beginInsertRows(IndexOfNode(&ioParent, 0), row, row);
  ioParent.Children.push_back(std::move(iChild));
  if (!fBulk) endInsertRows();
  return *ioParent.Children.back();
}

TParameterListModel::TNode& TParameterListModel::PrefixNode(const std::string& iPrefix) {
  auto it = fPrefixNodeMap.find(iPrefix);
  if (it != fPrefixNodeMap.end()) return *it->second;
  size_t slash = iPrefix.rfind('/');
  TNode& parent = slash == std::string::npos ? *fRoot : PrefixNode(iPrefix.substr(0, slash));
  auto node = std::make_unique<TNode>();
  node->Key = iPrefix;
  node->Data.NodeType = ntPrefix;
  node->Data.Prefix = AfterLastSlash(iPrefix);
  TNode& added = AppendChild(parent, std::move(node));
  fPrefixNodeMap.emplace(iPrefix, &added);
  return added;
}

TParameterNodeData& TParameterListModel::FindOrAdd(const std::string& iParameterID, bool& oAdded) {
  auto it = fParameterNodeMap.find(iParameterID);
  oAdded = it == fParameterNodeMap.end();
  if (!oAdded) return it->second->Data;
  size_t slash = iParameterID.rfind('/');
  // A parameter "a/" or "/a" has an empty segment; it still gets its place.
  TNode& parent = fDisplayMode == pdmTree && slash != std::string::npos && slash > 0
                      ? PrefixNode(iParameterID.substr(0, slash))
                      : *fRoot;
  auto node = std::make_unique<TNode>();
  node->Key = iParameterID;
  node->Data.ParameterInfo.ID = iParameterID;
  node->Data.ParameterShortName = AfterLastSlash(iParameterID);
  TNode& added = AppendChild(parent, std::move(node));
  fParameterNodeMap.emplace(iParameterID, &added);
  return added.Data;
}

TParameterNodeData* TParameterListModel::Find(const std::string& iParameterID) {
  auto it = fParameterNodeMap.find(iParameterID);
  return it == fParameterNodeMap.end() ? nullptr : &it->second->Data;
}

void TParameterListModel::MarkChanged(const std::string& iParameterID) {
  auto it = fParameterNodeMap.find(iParameterID);
  if (it == fParameterNodeMap.end()) return;
  TNode* node = it->second;
  node->Data.CacheValid = false;
  if (node->Changed || fBulk) return;
  node->Changed = true;
  fChanged.push_back(node);
}

void TParameterListModel::FlushChanges() {
  if (fChanged.empty()) return;
  // One notice per parent for the span of its changed rows: thousands of changes a second
  // must not become thousands of notices.
  std::unordered_map<TNode*, std::pair<int, int>> spans;
  for (TNode* node : fChanged) {
    node->Changed = false;
    auto [it, inserted] = spans.try_emplace(node->Parent, node->Row, node->Row);
    if (!inserted) {
      it->second.first = std::min(it->second.first, node->Row);
      it->second.second = std::max(it->second.second, node->Row);
    }
  }
  fChanged.clear();
  for (const auto& [parent, span] : spans) {
    QModelIndex parentIndex = IndexOfNode(parent, 0);
    Q_EMIT dataChanged(index(span.first, 0, parentIndex), index(span.second, pcCount - 1, parentIndex));
  }
}

std::vector<std::string> TParameterListModel::ParameterIDs() const {
  std::vector<std::string> ids;
  std::function<void(const TNode&)> walk = [&](const TNode& iNode) {
    for (const auto& child : iNode.Children) {
      if (child->Data.NodeType == ntParameter) ids.push_back(child->Key);
      walk(*child);
    }
  };
  walk(*fRoot);
  return ids;
}

void TParameterListModel::SetDisplayMode(TParameterDisplayMode iMode) {
  std::vector<TParameterNodeData> kept;
  for (const std::string& id : ParameterIDs()) kept.push_back(fParameterNodeMap.at(id)->Data);
  BeginBulk();
  fChanged.clear();
  fParameterNodeMap.clear();
  fPrefixNodeMap.clear();
  fRoot = std::make_unique<TNode>();
  fDisplayMode = iMode;
  for (TParameterNodeData& data : kept) {
    bool added = false;
    FindOrAdd(data.ParameterInfo.ID, added) = std::move(data);
  }
  EndBulk();
}

QModelIndex TParameterListModel::IndexOf(const std::string& iParameterID, int iColumn) const {
  auto it = fParameterNodeMap.find(iParameterID);
  return it == fParameterNodeMap.end() ? QModelIndex() : IndexOfNode(it->second, iColumn);
}

const TParameterNodeData* TParameterListModel::ParameterAt(const QModelIndex& iIndex) const {
  if (!iIndex.isValid() || iIndex.model() != this) return nullptr;
  const TNode* node = NodeOf(iIndex);
  return node->Data.NodeType == ntParameter ? &node->Data : nullptr;
}

void TParameterListModel::SortChildren(TNode& ioNode, int iColumn, Qt::SortOrder iOrder) {
  std::vector<std::unique_ptr<TNode>>& children = ioNode.Children;
  if (children.size() > 1) {
    // Keys once per node, not once per comparison.
    struct TKey {
      std::string Text;
      double Number = 0;
    };
    std::vector<TKey> keys(children.size());
    for (size_t i = 0; i < children.size(); ++i) {
      const TNode& child = *children[i];
      const TParameterNodeData& data = child.Data;
      if (data.NodeType == ntPrefix) {
        keys[i].Text = data.Prefix;
        continue;
      }
      switch (iColumn) {
        case pcDescription: keys[i].Text = data.ParameterInfo.GetSummary(); break;
        case pcValue: keys[i].Text = data.State.GetCurrentValueCaption(); break;
        case pcUpdated: keys[i].Number = data.State.StateUpdated; break;
        default: keys[i].Text = child.Key; break;
      }
    }
    std::vector<size_t> order(children.size());
    std::iota(order.begin(), order.end(), size_t{0});
    bool numeric = iColumn == pcUpdated;
    // Prefix nodes first, whatever the direction; then by key. Equal keys keep their order, so
    // the comparison is a strict weak ordering and the outcome does not depend on the sort.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      bool prefixA = children[a]->Data.NodeType == ntPrefix;
      bool prefixB = children[b]->Data.NodeType == ntPrefix;
      if (prefixA != prefixB) return prefixA;
      int compared = 0;
      if (numeric && !prefixA)
        compared = keys[a].Number < keys[b].Number ? -1 : (keys[a].Number > keys[b].Number ? 1 : 0);
      else
        compared = CompareTextLogical(keys[a].Text, keys[b].Text);
      return iOrder == Qt::AscendingOrder ? compared < 0 : compared > 0;
    });
    std::vector<std::unique_ptr<TNode>> sorted;
    sorted.reserve(children.size());
    for (size_t i : order) sorted.push_back(std::move(children[i]));
    children = std::move(sorted);
  }
  for (size_t i = 0; i < children.size(); ++i) {
    children[i]->Row = static_cast<int>(i);
    SortChildren(*children[i], iColumn, iOrder);
  }
}

void TParameterListModel::sort(int iColumn, Qt::SortOrder iOrder) {
  Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  QModelIndexList before = persistentIndexList();
  std::vector<std::pair<TNode*, int>> nodes;
  nodes.reserve(static_cast<size_t>(before.size()));
  for (const QModelIndex& index : before) nodes.emplace_back(NodeOf(index), index.column());
  SortChildren(*fRoot, iColumn, iOrder);
  QModelIndexList after;
  after.reserve(before.size());
  for (const auto& [node, column] : nodes) after.push_back(IndexOfNode(node, column));
  changePersistentIndexList(before, after);
  Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// ---------------------------------------------------------------------------------------------
// The view

namespace {

struct TFormClassInfo {
  const TConnectionClassAttributes* ConfigDataClass;
  TBaseConnectionStatusForm::TFormClass FormClass;
};

std::vector<TFormClassInfo>& FormClasses() {
  static std::vector<TFormClassInfo> classes;
  return classes;
}

QAction* NewAction(QWidget* iOwner, const char* iCaption) {
  auto* action = new QAction(QString::fromUtf8(iCaption), iOwner);
  action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  return action;
}

}  // namespace

void TBaseConnectionStatusForm::Register(const TConnectionClassAttributes& iConfigDataClass, TFormClass iFormClass) {
  FormClasses().push_back({&iConfigDataClass, std::move(iFormClass)});
}

TBaseConnectionStatusForm::TFormClass TBaseConnectionStatusForm::FindFormClass(
    const TConnectionClassAttributes& iConfigDataClass) {
  for (const TFormClassInfo& info : FormClasses())
    if (info.ConfigDataClass == &iConfigDataClass) return info.FormClass;
  return [](QWidget* iParent, TEngine& iEngine, const std::string& iConnectionID) {
    return new TBaseConnectionStatusForm(iParent, iEngine, iConnectionID);
  };
}

TBaseConnectionStatusForm* TBaseConnectionStatusForm::CreateStatusForm(QWidget* iParent, TEngine& iEngine,
                                                                       const std::string& iConnectionID) {
  TConnectionTypeInfo type;
  if (TConnectionTypeRegistry::TryGetConnectionTypeInfo(iEngine.GetConnectionInfo(iConnectionID).ConnectionType,
                                                        type)) {
    std::unique_ptr<TBaseConnectionConfigData> node = type.ConfigDataClass();
    return FindFormClass(node->GetClassAttributes())(iParent, iEngine, iConnectionID);
  }
  return new TBaseConnectionStatusForm(iParent, iEngine, iConnectionID);
}

TBaseConnectionStatusForm::TBaseConnectionStatusForm(QWidget* iParent, TEngine& iEngine, std::string iConnectionID)
    : QWidget(iParent),
      fEngine(iEngine),
      fConnectionID(std::move(iConnectionID)),
      fIniSection("StatusForm " + fConnectionID),
      fModel(new TParameterListModel(this)),
      fStrip(new QLabel(this)),
      fPages(new QTabWidget(this)),
      fParameterStack(new QStackedWidget),
      fList(new QTreeView),
      fModeBar(new QTabBar),
      fLogTreeView(new TLogMessageTreeView),
      fDebugLogBox(new QCheckBox(QStringLiteral("Enable parameter debug log"))),
      fSortTimer(new QTimer(this)),
      fTruncateTimer(new QTimer(this)),
      fCopyPath(NewAction(fList, "Copy Path")),
      fRuleSource(NewAction(fList, "Create Converter Rule (as Source)")),
      fRuleDestination(NewAction(fList, "Create Converter Rule (as Destination)")),
      fSetValueAction(NewAction(fList, "Set Value...")) {
  fRunValueDialog = [](TEditParameterValueForm& ioForm) { return ioForm.exec() == QDialog::Accepted; };

  fStrip->setWordWrap(true);
  fStrip->setAutoFillBackground(true);
  fStrip->setMargin(8);

  fList->setModel(fModel);
  fList->setSelectionMode(QAbstractItemView::ExtendedSelection);
  fList->setSelectionBehavior(QAbstractItemView::SelectRows);
  fList->setAllColumnsShowFocus(true);
  fList->setUniformRowHeights(true);
  fList->setIconSize(QSize(32, 16));
  QHeaderView* header = fList->header();
  header->setStretchLastSection(false);
  header->resizeSection(TParameterListModel::pcParameter, 120);
  header->resizeSection(TParameterListModel::pcDescription, 300);
  header->resizeSection(TParameterListModel::pcValue, 150);
  SizeColumnAtLeast(*fList, *header, TParameterListModel::pcUpdated, 116, DateTimeSamples());
  fList->setItemDelegate(new TFullTextDelegate(fList));
  header->setSectionsClickable(true);
  header->setSortIndicatorShown(true);
  header->setSortIndicator(TParameterListModel::pcUpdated, Qt::DescendingOrder);

  auto* empty = new QLabel(QStringLiteral("This connection does not currently expose any parameters."));
  empty->setAlignment(Qt::AlignCenter);
  fParameterStack->addWidget(fList);
  fParameterStack->addWidget(empty);
  fModeBar->addTab(QStringLiteral("List"));
  fModeBar->addTab(QStringLiteral("Tree"));
  fModeBar->setShape(QTabBar::RoundedSouth);
  auto* parameterPage = new QWidget;
  auto* parameterLayout = new QVBoxLayout(parameterPage);
  parameterLayout->setContentsMargins(0, 0, 0, 0);
  parameterLayout->setSpacing(0);
  fFilterEdit = new QLineEdit;
  fFilterEdit->setObjectName(QStringLiteral("ParameterFilter"));
  new TViewFilter(*fList, *fFilterEdit);
  parameterLayout->addWidget(fFilterEdit);
  parameterLayout->addWidget(fParameterStack, 1);
  parameterLayout->addWidget(fModeBar);
  fPages->addTab(parameterPage, QStringLiteral("Parameters"));

  // The view shows one connection: its origin column would say the same on every row.
  fLogTreeView->setColumnHidden(TLogMessageModel::lcOrigin, true);
  auto* logPage = new QWidget;
  auto* logLayout = new QVBoxLayout(logPage);
  logLayout->setContentsMargins(0, 0, 0, 0);
  logLayout->addWidget(fLogTreeView->CreateFilterBar());
  logLayout->addWidget(fLogTreeView, 1);
  logLayout->addWidget(fDebugLogBox);
  fPages->addTab(logPage, QStringLiteral("Log"));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(fStrip);
  layout->addWidget(fPages, 1);

  for (QAction* action : {fCopyPath, fRuleSource, fRuleDestination, fSetValueAction}) fList->addAction(action);
  fCopyPath->setShortcut(QKeySequence::Copy);
  fList->setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(fCopyPath, &QAction::triggered, this, Guarded([this] { CopyPath(); }));
  connect(fRuleSource, &QAction::triggered, this, Guarded([this] { CreateRulesAsSource(); }));
  connect(fRuleDestination, &QAction::triggered, this, Guarded([this] { CreateRulesAsDestination(); }));
  connect(fSetValueAction, &QAction::triggered, this, Guarded([this] { SetValue(); }));
  connect(fList, &QTreeView::doubleClicked, this, Guarded([this](const QModelIndex& iIndex) {
            const TParameterNodeData* node = fModel->ParameterAt(iIndex);
            if (node && node->ParameterInfo.Flags.Contains(tsCanWrite)) {
              SelectParameters({node->ParameterInfo.ID});
              SetValue();
            }
          }));
  // Return sets the value of the selected parameter, as a double-click does.
  for (const QKeySequence& key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
    auto* shortcut = new QShortcut(key, fList, nullptr, nullptr, Qt::WidgetShortcut);
    connect(shortcut, &QShortcut::activated, this, Guarded([this] { SetValue(); }));
  }
  connect(fList->selectionModel(), &QItemSelectionModel::selectionChanged, this, Guarded([this] { UpdateActions(); }));
  connect(header, &QHeaderView::sortIndicatorChanged, this,
          Guarded([this](int iColumn, Qt::SortOrder iOrder) { fModel->sort(iColumn, iOrder); }));
  connect(fModeBar, &QTabBar::currentChanged, this, Guarded([this](int iIndex) {
            if (!fDontUpdate) SetDisplayMode(iIndex == 1 ? pdmTree : pdmList);
          }));
  // Prefix nodes made by a late parameter open like the others.
  connect(fModel, &QAbstractItemModel::rowsInserted, this,
          [this](const QModelIndex& iInsertedUnder, int iFirst, int iLast) {
            RunGuarded([&] {
              if (fModel->DisplayMode() != pdmTree) return;
              for (int row = iFirst; row <= iLast; ++row) {
                QModelIndex index = fModel->index(row, 0, iInsertedUnder);
                if (!fModel->ParameterAt(index)) fList->expand(index);
              }
            });
          });

  fSortTimer->setInterval(100);
  connect(fSortTimer, &QTimer::timeout, this, Guarded([this] { SortTick(); }));
  fSortTimer->start();
  fTruncateTimer->setInterval(5000);
  connect(fTruncateTimer, &QTimer::timeout, this, Guarded([this] { fLogTreeView->Truncate(); }));
  fTruncateTimer->start();

  fMessageReceiver = std::make_unique<TGuiReceiver>(fEngine.GetMessageBus());
  fMessageReceiver->SubscribeData<TDeclareParameterMessage>(
      [this](TSimpleMQReceiver&, const TDeclareParameterMessage& iMessage) {
        if (iMessage.Connection == fConnectionID) DeclareParameterReceived(iMessage);
      });
  fMessageReceiver->SubscribeData<TParameterStateChangeMessage>(
      [this](TSimpleMQReceiver&, const TParameterStateChangeMessage& iMessage) {
        if (iMessage.Connection == fConnectionID) ParameterStateReceived(iMessage);
      });
  fMessageReceiver->SubscribeData<TConnectionStateMessage>(
      [this](TSimpleMQReceiver&, const TConnectionStateMessage& iMessage) {
        if (iMessage.Connection == fConnectionID) UpdateWarningStrip();
      });
  fMessageReceiver->SubscribeData<TConnectionSubStateMessage>(
      [this](TSimpleMQReceiver&, const TConnectionSubStateMessage& iMessage) {
        if (iMessage.Connection == fConnectionID) UpdateWarningStrip();
      });
  fMessageReceiver->SubscribeData<TLogMessage>([this](TSimpleMQReceiver&, const TLogMessage& iMessage) {
    if (iMessage.Origin == fConnectionID) fLogTreeView->AddLog(iMessage);
  });

  RestoreListLayout("StatusParameterColumns " + fConnectionID, *header, true);
  std::string mode = WindowStateIni().ReadString(fIniSection, "DisplayMode", "List");
  fDontUpdate = true;
  fModel->SetDisplayMode(mode == "Tree" ? pdmTree : pdmList);
  fModeBar->setCurrentIndex(fModel->DisplayMode() == pdmTree ? 1 : 0);
  fDontUpdate = false;
  ReloadParameters();
  UpdateWarningStrip();
  UpdateActions();
}

TBaseConnectionStatusForm::~TBaseConnectionStatusForm() {
  // Off the bus before anything it feeds goes.
  fMessageReceiver.reset();
  fSortTimer->stop();
  fTruncateTimer->stop();
  WindowStateIni().WriteString(fIniSection, "DisplayMode", fModel->DisplayMode() == pdmTree ? "Tree" : "List");
  SaveListLayout("StatusParameterColumns " + fConnectionID, *fList->header(), true);
}

void TBaseConnectionStatusForm::ReloadParameters() {
  fModel->Clear();
  fModel->BeginBulk();
  for (const TParameterCacheItem& item : fEngine.GetParameterCache().GetParameterCache(fConnectionID)) {
    bool added = false;
    TParameterNodeData& node = fModel->FindOrAdd(item.Info.ID, added);
    node.ParameterInfo = item.Info;
    node.State = item.State;
  }
  fModel->EndBulk();
  QHeaderView* header = fList->header();
  fModel->sort(header->sortIndicatorSection(), header->sortIndicatorOrder());
  if (fModel->DisplayMode() == pdmTree) fList->expandAll();
  fForceSort = false;
  fNeedsSort = false;
  ShowListOrEmptyText();
  UpdateActions();
}

void TBaseConnectionStatusForm::ShowListOrEmptyText() {
  fParameterStack->setCurrentIndex(fModel->ParameterCount() == 0 ? 1 : 0);
}

void TBaseConnectionStatusForm::RequestSort(bool iForced) {
  fNeedsSort = true;
  if (iForced) fForceSort = true;
}

void TBaseConnectionStatusForm::DeclareParameterReceived(const TDeclareParameterMessage& iMessage) {
  bool added = false;
  TParameterNodeData& node = fModel->FindOrAdd(iMessage.Info.ID, added);
  node.ParameterInfo = iMessage.Info;
  fModel->MarkChanged(iMessage.Info.ID);
  ShowListOrEmptyText();
  RequestSort(true);
  UpdateActions();
}

void TBaseConnectionStatusForm::ParameterStateReceived(const TParameterStateChangeMessage& iMessage) {
  bool added = false;
  TParameterNodeData& node = fModel->FindOrAdd(iMessage.Parameter, added);
  node.State = iMessage.State;
  fModel->MarkChanged(iMessage.Parameter);
  RequestSort(added);
  if (added) ShowListOrEmptyText();
  if (fDebugLogBox->isChecked())
    fLogTreeView->AddLog(
        TLogMessage(llDebug, fConnectionID, iMessage.Parameter + " -> " + iMessage.State.CurrentValue.ToCaption()));
}

void TBaseConnectionStatusForm::SortTick() {
  fModel->FlushChanges();
  if (!fNeedsSort) return;
  QHeaderView* header = fList->header();
  int column = header->sortIndicatorSection();
  if (!fForceSort && column != TParameterListModel::pcValue && column != TParameterListModel::pcUpdated) return;
  fModel->sort(column, header->sortIndicatorOrder());
  fNeedsSort = false;
  fForceSort = false;
}

void TBaseConnectionStatusForm::UpdateWarningStrip() {
  TConnectionStateInfo state = fEngine.GetConnectionState(fConnectionID);
  QPalette palette = fStrip->palette();
  QColor background;
  QColor text = Qt::black;
  QString message;
  if (state.State == csStopped) {
    background = QApplication::palette().color(QPalette::Button);
    text = QApplication::palette().color(QPalette::ButtonText);
    message = QStringLiteral("The connection is currently stopped. Please click Start to enabled it.");
  } else if (state.State == csError) {
    background = Qt::red;
    text = Qt::white;
    message = QStringLiteral("Error starting device: ") + ToQ(state.ErrorMessage);
  } else if (state.SubState == cssNotConnected) {
    background = QColor(255, 165, 0);
    message = QStringLiteral("The device is not currently connected! Please check error log for details.");
  } else {
    fStrip->hide();
    return;
  }
  palette.setColor(QPalette::Window, background);
  palette.setColor(QPalette::WindowText, text);
  fStrip->setPalette(palette);
  fStrip->setText(message);
  fStrip->show();
}

std::vector<const TParameterNodeData*> TBaseConnectionStatusForm::SelectedParameters() const {
  std::vector<const TParameterNodeData*> result;
  QModelIndexList rows = fList->selectionModel()->selectedRows();
  std::sort(rows.begin(), rows.end());
  for (const QModelIndex& index : rows) result.push_back(fModel->ParameterAt(index));
  return result;
}

std::vector<std::string> TBaseConnectionStatusForm::SelectedPaths() const {
  std::vector<std::string> paths;
  for (const TParameterNodeData* node : SelectedParameters())
    if (node) paths.push_back(fConnectionID + "/" + node->ParameterInfo.ID);
  return paths;
}

TParameterInfo TBaseConnectionStatusForm::GetSelectedParameterInfo() const {
  for (const TParameterNodeData* node : SelectedParameters())
    if (node) return node->ParameterInfo;
  return {};
}

void TBaseConnectionStatusForm::UpdateActions() {
  std::vector<const TParameterNodeData*> selected = SelectedParameters();
  // A selected prefix node is no parameter: the actions that need parameters only go with none.
  bool onlyParameters =
      !selected.empty() && std::all_of(selected.begin(), selected.end(), [](auto* iData) { return iData; });
  auto all = [&](TParameterFlag iFlag) {
    return onlyParameters && std::all_of(selected.begin(), selected.end(), [&](const TParameterNodeData* iData) {
             return iData->ParameterInfo.Flags.Contains(iFlag);
           });
  };
  bool one = onlyParameters && selected.size() == 1;
  fCopyPath->setEnabled(one);
  fRuleSource->setEnabled(all(tsCanRead));
  fRuleDestination->setEnabled(all(tsCanWrite));
  fSetValueAction->setEnabled(one && all(tsCanWrite));
}

void TBaseConnectionStatusForm::SelectParameters(const std::vector<std::string>& iParameterIDs) {
  QItemSelection selection;
  for (const std::string& id : iParameterIDs) {
    QModelIndex index = fModel->IndexOf(id);
    if (index.isValid()) selection.select(index, fModel->IndexOf(id, TParameterListModel::pcCount - 1));
  }
  fList->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  if (!iParameterIDs.empty()) {
    QModelIndex first = fModel->IndexOf(iParameterIDs.front());
    if (first.isValid()) {
      fList->selectionModel()->setCurrentIndex(first, QItemSelectionModel::NoUpdate);
      fList->scrollTo(first);
    }
  }
  UpdateActions();
}

void TBaseConnectionStatusForm::SetDisplayMode(TParameterDisplayMode iMode) {
  if (iMode == fModel->DisplayMode()) return;
  std::string focused;
  if (const TParameterNodeData* node = fModel->ParameterAt(fList->currentIndex())) focused = node->ParameterInfo.ID;
  fModel->SetDisplayMode(iMode);
  QHeaderView* header = fList->header();
  fModel->sort(header->sortIndicatorSection(), header->sortIndicatorOrder());
  if (iMode == pdmTree) fList->expandAll();
  fDontUpdate = true;
  fModeBar->setCurrentIndex(iMode == pdmTree ? 1 : 0);
  fDontUpdate = false;
  if (!focused.empty()) SelectParameters({focused});
  UpdateActions();
}

void TBaseConnectionStatusForm::CopyPath() {
  std::vector<std::string> paths = SelectedPaths();
  if (paths.size() != 1) return;
  IPersistentArray array = NewPersistentArray();
  array->AddString(paths.front());
  PutOnClipboard({{cfParameter, array}}, paths.front());
}

void TBaseConnectionStatusForm::CreateRulesAsSource() {
  UpdateActions();
  if (!fRuleSource->isEnabled() || !fOnCreateConverterRuleSource) return;
  fOnCreateConverterRuleSource(SelectedPaths());
}

void TBaseConnectionStatusForm::CreateRulesAsDestination() {
  UpdateActions();
  if (!fRuleDestination->isEnabled() || !fOnCreateConverterRuleDestination) return;
  fOnCreateConverterRuleDestination(SelectedPaths());
}

void TBaseConnectionStatusForm::SetValue() {
  UpdateActions();
  if (!fSetValueAction->isEnabled()) return;
  const TParameterNodeData* node = SelectedParameters().front();
  TParameterInfo info = node->ParameterInfo;
  TParameterValue current = node->State.ValueKnown ? node->State.CurrentValue : TParameterValue();
  TEditParameterValueForm form(this, info.ValueDefinition, current);
  std::string summary = info.GetSummary();
  if (!summary.empty()) form.setWindowTitle(ToQ(summary));
  if (!fRunValueDialog(form)) return;
  PublishSetValue(info.ID, form.GetValue());
}

void TBaseConnectionStatusForm::PublishSetValue(const std::string& iParameterID, const TParameterValue& iValue) {
  fMessageReceiver->Receiver().PublishData(TSetParameterValueMessage(fConnectionID, iParameterID, iValue, ""));
}

}  // namespace quintor
