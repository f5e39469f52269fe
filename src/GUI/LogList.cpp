#include "GUI/LogList.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDate>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QLocale>
#include <QScrollBar>
#include <QTime>

#include <algorithm>
#include <set>

#include "EnumHelpers.h"
#include "GUI/Clipboard.h"
#include "GUI/GuiCommon.h"
#include "GUI/ViewText.h"

namespace quintor {

QString DateTimeDisplayText(TDateTime iDateTime) {
  TDateTimeParts parts = DecodeDateTime(iDateTime);
  QLocale locale;
  QDate date(parts.Year, parts.Month, parts.Day);
  QTime time(parts.Hour, parts.Minute, parts.Second);
  // The long time format ends in the zone ("t"), which a local time stamp does not have.
  QString timeFormat = locale.timeFormat(QLocale::LongFormat);
  timeFormat.remove(QLatin1Char('t'));
  return locale.toString(date, QLocale::ShortFormat) + QLatin1Char(' ') + time.toString(timeFormat.trimmed());
}

QStringList DateTimeSamples() {
  QStringList samples;
  QLocale locale;
  QString timeFormat = locale.timeFormat(QLocale::LongFormat);
  timeFormat.remove(QLatin1Char('t'));
  for (int month = 1; month <= 12; ++month)
    samples << locale.toString(QDate(2027, month, 28), QLocale::ShortFormat) + QLatin1Char(' ') +
                   QTime(23, 58, 58).toString(timeFormat.trimmed());
  return samples;
}

TLogMessageModel::TLogMessageModel(QObject* iParent) : QAbstractTableModel(iParent) {}

int TLogMessageModel::rowCount(const QModelIndex& iParent) const {
  return iParent.isValid() ? 0 : static_cast<int>(fMessages.size());
}

int TLogMessageModel::columnCount(const QModelIndex& iParent) const { return iParent.isValid() ? 0 : lcCount; }

QVariant TLogMessageModel::data(const QModelIndex& iIndex, int iRole) const {
  if (!iIndex.isValid()) return {};
  if (iRole == Qt::ForegroundRole) {
    // Errors stand out, warnings less, debug lines recede.
    switch (Message(iIndex.row()).Level) {
      case llError: return QBrush(QColor(200, 30, 30));
      case llWarning: return QBrush(QColor(176, 96, 0));
      case llDebug: return QApplication::palette().brush(QPalette::Disabled, QPalette::Text);
      default: return {};
    }
  }
  if (iRole != Qt::DisplayRole) return {};
  const TLogMessage& message = Message(iIndex.row());
  switch (iIndex.column()) {
    case lcTime: return DateTimeDisplayText(message.Timestamp);
    case lcLevel: return ToQ(TEnum<TLogLevel>::ToCaption(message.Level));
    case lcOrigin: return ToQ(message.Origin);
    case lcMessage: return ToQ(message.Text);
    default: return {};
  }
}

QVariant TLogMessageModel::headerData(int iSection, Qt::Orientation iOrientation, int iRole) const {
  if (iOrientation != Qt::Horizontal || iRole != Qt::DisplayRole) return {};
  switch (iSection) {
    case lcTime: return QStringLiteral("Time");
    case lcLevel: return QStringLiteral("Level");
    case lcOrigin: return fOriginCaption;
    case lcMessage: return QStringLiteral("Message");
    default: return {};
  }
}

void TLogMessageModel::Append(const TLogMessage& iMessage) {
  int row = static_cast<int>(fMessages.size());
  beginInsertRows({}, row, row);
  fMessages.push_back(iMessage);
  endInsertRows();
}

void TLogMessageModel::Truncate(size_t iMaxEntries) {
  if (fMessages.size() <= iMaxEntries) return;
  int excess = static_cast<int>(fMessages.size() - iMaxEntries);
  beginRemoveRows({}, 0, excess - 1);
  fMessages.erase(fMessages.begin(), fMessages.begin() + excess);
  endRemoveRows();
}

TLogMessageTreeView::TLogMessageTreeView(QWidget* iParent)
    : QTreeView(iParent), fModel(new TLogMessageModel(this)), fCopyAction(new QAction(QStringLiteral("Copy"), this)) {
  setModel(fModel);
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setAllColumnsShowFocus(true);
  header()->setStretchLastSection(true);
  setItemDelegate(new TFullTextDelegate(this));
  // The designed widths are the least; another font may need more.
  SizeColumnAtLeast(*this, *header(), TLogMessageModel::lcTime, 120, DateTimeSamples());
  QStringList levels;
  for (TLogLevel level : {llInfo, llWarning, llError, llDebug}) levels << ToQ(TEnum<TLogLevel>::ToCaption(level));
  SizeColumnAtLeast(*this, *header(), TLogMessageModel::lcLevel, 100, levels);
  header()->resizeSection(TLogMessageModel::lcOrigin, 150);
  header()->resizeSection(TLogMessageModel::lcMessage, 800);

  fCopyAction->setShortcut(QKeySequence::Copy);
  // Several views copy with Ctrl+C; each only while it has the focus.
  fCopyAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  fCopyAction->setEnabled(false);
  addAction(fCopyAction);
  setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(fCopyAction, &QAction::triggered, this, Guarded([this] { CopySelection(); }));
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
          Guarded([this] { fCopyAction->setEnabled(selectionModel()->hasSelection()); }));
}

QWidget* TLogMessageTreeView::CreateFilterBar() {
  if (fFilterEdit) return fFilterEdit->parentWidget();
  auto* bar = new QWidget;
  auto* layout = new QHBoxLayout(bar);
  layout->setContentsMargins(2, 2, 2, 2);
  fFilterEdit = new QLineEdit(bar);
  fFilterEdit->setObjectName(QStringLiteral("LogFilter"));
  fLevelBox = new QComboBox(bar);
  fLevelBox->setObjectName(QStringLiteral("LogLevel"));
  // The least level shown, most verbose first.
  fLevelBox->addItems({QStringLiteral("All levels"), QStringLiteral("Without debug"),
                       QStringLiteral("Warnings and errors"), QStringLiteral("Errors only")});
  layout->addWidget(fFilterEdit, 1);
  layout->addWidget(fLevelBox);
  auto* filter = new TViewFilter(*this, *fFilterEdit);
  auto levelShown = [this](const QModelIndex& iRow) {
    const TLogLevel level = fModel->Message(iRow.row()).Level;
    switch (fLevelBox->currentIndex()) {
      case 1: return level != llDebug;
      case 2: return level == llWarning || level == llError;
      case 3: return level == llError;
      default: return true;
    }
  };
  connect(fLevelBox, &QComboBox::currentIndexChanged, this, Guarded([filter, levelShown](int iIndex) {
            filter->SetExtraTest(iIndex == 0 ? std::function<bool(const QModelIndex&)>() : levelShown);
          }));
  return bar;
}

void TLogMessageTreeView::AddLog(const TLogMessage& iMessage) {
  QScrollBar* bar = verticalScrollBar();
  bool atBottom = fModel->rowCount() == 0 || bar->value() >= bar->maximum();
  fModel->Append(iMessage);
  if (atBottom) scrollToBottom();
}

void TLogMessageTreeView::Truncate() { fModel->Truncate(fMaxEntries); }

QString TLogMessageTreeView::SelectedRowsText() const {
  std::set<int> rows;
  for (const QModelIndex& index : selectionModel()->selectedRows()) rows.insert(index.row());
  QStringList lines;
  for (int row : rows) {
    const TLogMessage& message = fModel->Message(row);
    lines << DateTimeDisplayText(message.Timestamp) + QLatin1Char('\t') + ToQ(message.Origin) + QLatin1Char('\t') +
                 ToQ(TEnum<TLogLevel>::ToCaption(message.Level)) + QLatin1Char('\t') + ToQ(message.Text);
  }
  return lines.join(QLatin1Char('\n'));
}

void TLogMessageTreeView::CopySelection() {
  if (!selectionModel()->hasSelection()) return;
  PutTextOnClipboard(FromQ(SelectedRowsText()));
}

}  // namespace quintor
