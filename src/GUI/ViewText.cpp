#include "GUI/ViewText.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QToolTip>

#include <algorithm>

namespace quintor {

QString TFullTextDelegate::CutText(const QAbstractItemView& iView, const QStyleOptionViewItem& iOption,
                                   const QModelIndex& iIndex) const {
  QStyleOptionViewItem option(iOption);
  initStyleOption(&option, iIndex);
  if (option.text.isEmpty()) return {};
  const QStyle* style = iView.style();
  const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &option, &iView);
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
