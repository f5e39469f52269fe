#pragma once

// Texts in list views that fit: columns as wide as their content needs with the font in use
// (the designed widths are the least they get), and the full text of a cut cell as its hint.

#include <QStringList>
#include <QStyledItemDelegate>

#include <functional>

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

class QLineEdit;
class QTimer;
class QTreeView;

namespace quintor {

// Extra text a model may give a row for the filter to find (a parameter's whole path where the
// tree shows only its last part).
inline constexpr int kFilterTextRole = Qt::UserRole + 101;

// A filter box over a tree view: rows whose texts (any column, the caption beneath included)
// contain the box's text, compared without case, stay shown, with their parents; the others are
// hidden. Selection and current row are left as they are. New and changed rows are filtered as
// they come; iExtraTest, when given, must also pass (a level filter, say).
class TViewFilter : public QObject {
  Q_OBJECT

 public:
  TViewFilter(QTreeView& iView, QLineEdit& iEdit);
  void SetExtraTest(std::function<bool(const QModelIndex& iRow)> iTest);
  // Filters every row again (after the extra test changed).
  void Apply();
  const QString& Text() const { return fText; }
  // A row passes the text alone (with its texts beneath it).
  bool Matches(const QModelIndex& iRow) const;

 private:
  // True when the row or one beneath it is shown; iParentMatched: a folder above matched.
  bool ApplyTo(const QModelIndex& iRow, bool iParentMatched);
  void ApplyToRows(const QModelIndex& iParent, int iFirst, int iLast);

  QTreeView& fView;
  QString fText;
  std::function<bool(const QModelIndex&)> fExtraTest;
  QTimer* fRecheck;
};

}  // namespace quintor
