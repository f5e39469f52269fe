#include "GUI/SelectSingleItemForm.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "GUI/GuiCommon.h"

namespace quintor {

TSelectSingleItemForm::TSelectSingleItemForm(QWidget* iParent)
    : QDialog(iParent),
      fDescription(new QLabel(this)),
      fList(new QListWidget(this)),
      fButtons(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this)) {
  setWindowTitle(QStringLiteral("Select Item"));
  auto* layout = new QVBoxLayout(this);
  fDescription->setWordWrap(true);
  fDescription->hide();
  layout->addWidget(fDescription);
  layout->addWidget(fList);
  layout->addWidget(fButtons);
  fList->setSelectionMode(QAbstractItemView::SingleSelection);
  connect(fButtons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(fButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(fList, &QListWidget::itemSelectionChanged, this, Guarded([this] { UpdateOK(); }));
  connect(fList, &QListWidget::itemDoubleClicked, this, Guarded([this](QListWidgetItem* iItem) {
            if (iItem) {
              fList->setCurrentItem(iItem);
              accept();
            }
          }));
  UpdateOK();
}

void TSelectSingleItemForm::SetItems(const std::vector<std::string>& iItems) {
  fList->clear();
  for (const auto& item : iItems) fList->addItem(ToQ(item));
  UpdateOK();
}

void TSelectSingleItemForm::SetItemIndex(int iIndex) {
  if (iIndex >= 0 && iIndex < fList->count())
    fList->setCurrentRow(iIndex);
  else
    fList->clearSelection();
  UpdateOK();
}

void TSelectSingleItemForm::SetDescription(const std::string& iDescription) {
  fDescription->setText(ToQ(iDescription));
  fDescription->setVisible(!iDescription.empty());
}

int TSelectSingleItemForm::GetItemIndex() const {
  auto selected = fList->selectedItems();
  return selected.isEmpty() ? -1 : fList->row(selected.first());
}

void TSelectSingleItemForm::UpdateOK() { fButtons->button(QDialogButtonBox::Ok)->setEnabled(GetItemIndex() >= 0); }

}  // namespace quintor
