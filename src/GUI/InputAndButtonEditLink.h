#pragma once

// The in-place cell editor of the list controls: an edit field with a "..." button at its
// right; a descendant opens a picker from the button and writes the result into the edit.

#include <QStyledItemDelegate>

class QLineEdit;

namespace quintor {

class TInputAndButtonEditLink : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  static constexpr int Height = 21;
  static constexpr int ButtonWidth = 21;

  QWidget* createEditor(QWidget* iParent, const QStyleOptionViewItem& iOption,
                        const QModelIndex& iIndex) const override;
  // Prepare: the cell's text into the edit.
  void setEditorData(QWidget* iEditor, const QModelIndex& iIndex) const override;
  // End: the edit's text into the cell.
  void setModelData(QWidget* iEditor, QAbstractItemModel* iModel, const QModelIndex& iIndex) const override;
  void updateEditorGeometry(QWidget* iEditor, const QStyleOptionViewItem& iOption,
                            const QModelIndex& iIndex) const override;

  static QLineEdit* EditOf(QWidget* iEditor);

 protected:
  // The "..." button; iEdit is the editor's field. Pickers are parented to the editor so that
  // the loss of focus does not end the editing first.
  virtual void ButtonClicked(QWidget* iEditor, QLineEdit& ioEdit, const QModelIndex& iIndex) const;
};

}  // namespace quintor
