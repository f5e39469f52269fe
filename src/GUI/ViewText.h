#pragma once

// Texts in list views that fit: columns as wide as their content needs with the font in use
// (the designed widths are the least they get), and the full text of a cut cell as its hint.

#include <QStringList>
#include <QStyledItemDelegate>

class QAbstractItemView;
class QHeaderView;

namespace quintor {

// Shows a cell's whole display text as its hint when the cell cuts it (and the model gives no
// hint of its own).
class TFullTextDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  bool helpEvent(QHelpEvent* iEvent, QAbstractItemView* iView, const QStyleOptionViewItem& iOption,
                 const QModelIndex& iIndex) override;
  // The text the hint of that cell shows: empty when it fits.
  QString CutText(const QAbstractItemView& iView, const QStyleOptionViewItem& iOption, const QModelIndex& iIndex) const;
};

// The width a column of iView needs to show every one of iSamples whole.
int ColumnWidthFor(const QAbstractItemView& iView, const QStringList& iSamples);
// Column iColumn at iDesigned pixels, or wider when iSamples need it.
void SizeColumnAtLeast(const QAbstractItemView& iView, QHeaderView& ioHeader, int iColumn, int iDesigned,
                       const QStringList& iSamples);

}  // namespace quintor
