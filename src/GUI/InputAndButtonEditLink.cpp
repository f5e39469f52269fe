#include "GUI/InputAndButtonEditLink.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QToolButton>

#include "GUI/GuiCommon.h"

namespace quintor {

QWidget* TInputAndButtonEditLink::createEditor(QWidget* iParent, const QStyleOptionViewItem&,
                                               const QModelIndex& iIndex) const {
  auto* panel = new QWidget(iParent);
  panel->setAutoFillBackground(true);
  auto* layout = new QHBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* edit = new QLineEdit(panel);
  edit->setObjectName(QStringLiteral("Edit"));
  auto* button = new QToolButton(panel);
  button->setObjectName(QStringLiteral("Button"));
  button->setText(QStringLiteral("..."));
  button->setFixedWidth(ButtonWidth);
  layout->addWidget(edit);
  layout->addWidget(button);
  panel->setFocusProxy(edit);
  const QPersistentModelIndex index(iIndex);
  connect(button, &QToolButton::clicked, panel, Guarded([this, panel, edit, index] {
            ButtonClicked(panel, *edit, index);
            edit->setFocus();
          }));
  return panel;
}

QLineEdit* TInputAndButtonEditLink::EditOf(QWidget* iEditor) { return iEditor->findChild<QLineEdit*>(); }

void TInputAndButtonEditLink::setEditorData(QWidget* iEditor, const QModelIndex& iIndex) const {
  EditOf(iEditor)->setText(iIndex.data(Qt::DisplayRole).toString());
}

void TInputAndButtonEditLink::setModelData(QWidget* iEditor, QAbstractItemModel* iModel,
                                           const QModelIndex& iIndex) const {
  iModel->setData(iIndex, EditOf(iEditor)->text(), Qt::EditRole);
}

void TInputAndButtonEditLink::updateEditorGeometry(QWidget* iEditor, const QStyleOptionViewItem& iOption,
                                                   const QModelIndex&) const {
  QRect bounds = iOption.rect;
  bounds.setHeight(std::max(bounds.height(), Height));
  iEditor->setGeometry(bounds);
}

void TInputAndButtonEditLink::ButtonClicked(QWidget*, QLineEdit&, const QModelIndex&) const {}

}  // namespace quintor
