#include "GUI/ViewText.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLineEdit>
#include <QTimer>
#include <QToolTip>
#include <QTreeView>

#include <algorithm>

namespace quintor {

QString TFullTextDelegate::CutText(const QAbstractItemView& iView, const QStyleOptionViewItem& iOption,
                                   const QModelIndex& iIndex) const {
  QStyleOptionViewItem option(iOption);
  initStyleOption(&option, iIndex);
  if (option.text.isEmpty()) return {};
  const QStyle* style = iView.style();
  // A list view lays an item out as wide as its text: what the viewport cuts off is cut too.
  const QRect textRect =
      style->subElementRect(QStyle::SE_ItemViewItemText, &option, &iView).intersected(iView.viewport()->rect());
  // The style keeps a margin on each side of the text.
  const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &iView) + 1;
  const QString firstLine = option.text.section(QLatin1Char('\n'), 0, 0);
  if (option.fontMetrics.horizontalAdvance(firstLine) <= textRect.width() - 2 * margin) return {};
  return option.text;
}

bool TFullTextDelegate::helpEvent(QHelpEvent* iEvent, QAbstractItemView* iView, const QStyleOptionViewItem& iOption,
                                  const QModelIndex& iIndex) {
  if (!iEvent || !iView || iEvent->type() != QEvent::ToolTip || !iIndex.isValid())
    return QStyledItemDelegate::helpEvent(iEvent, iView, iOption, iIndex);
  const QVariant own = iIndex.data(Qt::ToolTipRole);
  if (own.isValid() && own.toString() != iIndex.data(Qt::DisplayRole).toString())
    return QStyledItemDelegate::helpEvent(iEvent, iView, iOption, iIndex);
  const QString text = CutText(*iView, iOption, iIndex);
  if (text.isEmpty()) {
    QToolTip::hideText();
    return true;
  }
  QToolTip::showText(iEvent->globalPos(), text, iView, iView->visualRect(iIndex));
  return true;
}

int ColumnWidthFor(const QAbstractItemView& iView, const QStringList& iSamples) {
  const QFontMetrics metrics(iView.font());
  int widest = 0;
  for (const QString& sample : iSamples) widest = std::max(widest, metrics.horizontalAdvance(sample));
  // The item's margins on both sides, and the header's resize handle.
  const int margin = 2 * (iView.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &iView) + 1);
  return widest + margin + 8;
}

void SizeColumnAtLeast(const QAbstractItemView& iView, QHeaderView& ioHeader, int iColumn, int iDesigned,
                       const QStringList& iSamples) {
  ioHeader.resizeSection(iColumn, std::max(iDesigned, ColumnWidthFor(iView, iSamples)));
}

}  // namespace quintor

namespace quintor {

namespace {
// The caption drawn beneath a path (the rule tree's second line).
constexpr int kSecondLine = Qt::UserRole + 100;
}  // namespace

TViewFilter::TViewFilter(QTreeView& iView, QLineEdit& iEdit)
    : QObject(&iView), fView(iView), fRecheck(new QTimer(this)) {
  iEdit.setPlaceholderText(QStringLiteral("Filter..."));
  iEdit.setClearButtonEnabled(true);
  connect(&iEdit, &QLineEdit::textChanged, this, [this](const QString& iText) {
    fText = iText.trimmed();
    Apply();
  });
  // Changed values may match now, or no longer: checked again at most ten times a second.
  fRecheck->setSingleShot(true);
  fRecheck->setInterval(100);
  connect(fRecheck, &QTimer::timeout, this, [this] { Apply(); });
  QAbstractItemModel* model = iView.model();
  connect(model, &QAbstractItemModel::rowsInserted, this,
          [this](const QModelIndex& iParent, int iFirst, int iLast) { ApplyToRows(iParent, iFirst, iLast); });
  connect(model, &QAbstractItemModel::dataChanged, this, [this] {
    if (!fText.isEmpty() && !fRecheck->isActive()) fRecheck->start();
  });
  connect(model, &QAbstractItemModel::modelReset, this, [this] { Apply(); });
  connect(model, &QAbstractItemModel::layoutChanged, this, [this] {
    if (!fText.isEmpty() || fExtraTest) Apply();
  });
}

void TViewFilter::SetExtraTest(std::function<bool(const QModelIndex& iRow)> iTest) {
  fExtraTest = std::move(iTest);
  Apply();
}

bool TViewFilter::Matches(const QModelIndex& iRow) const {
  if (fText.isEmpty()) return true;
  const QAbstractItemModel* model = iRow.model();
  for (int column = 0; column < model->columnCount(iRow.parent()); ++column) {
    const QModelIndex cell = model->index(iRow.row(), column, iRow.parent());
    for (int role : {int(Qt::DisplayRole), kSecondLine, kFilterTextRole})
      if (cell.data(role).toString().contains(fText, Qt::CaseInsensitive)) return true;
  }
  return false;
}

bool TViewFilter::ApplyTo(const QModelIndex& iRow, bool iParentMatched) {
  QAbstractItemModel* model = fView.model();
  // Inside a folder whose own text matches, everything is shown (that passes the extra test).
  const bool matched = iParentMatched || (!fText.isEmpty() && Matches(iRow));
  bool shown = (matched || Matches(iRow)) && (!fExtraTest || fExtraTest(iRow));
  for (int row = 0; row < model->rowCount(iRow); ++row)
    if (ApplyTo(model->index(row, 0, iRow), matched)) shown = true;
  fView.setRowHidden(iRow.row(), iRow.parent(), !shown);
  return shown;
}

void TViewFilter::ApplyToRows(const QModelIndex& iParent, int iFirst, int iLast) {
  if (fText.isEmpty() && !fExtraTest) return;
  QAbstractItemModel* model = fView.model();
  bool parentMatched = false;
  for (QModelIndex parent = iParent; parent.isValid(); parent = parent.parent())
    if (!fText.isEmpty() && Matches(parent)) parentMatched = true;
  bool any = false;
  for (int row = iFirst; row <= iLast; ++row)
    if (ApplyTo(model->index(row, 0, iParent), parentMatched)) any = true;
  // A folder hidden so far shows once something in it does.
  for (QModelIndex parent = iParent; any && parent.isValid(); parent = parent.parent())
    fView.setRowHidden(parent.row(), parent.parent(), false);
}

void TViewFilter::Apply() {
  QAbstractItemModel* model = fView.model();
  fView.setUpdatesEnabled(false);
  for (int row = 0; row < model->rowCount(); ++row) ApplyTo(model->index(row, 0), false);
  fView.setUpdatesEnabled(true);
  // The current row stays in sight, so the selection is where the user left it.
  if (fView.currentIndex().isValid()) fView.scrollTo(fView.currentIndex());
}

}  // namespace quintor
