#include "GUI/SelectConnectionTypeForm.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <map>

#include "GUI/GuiCommon.h"

namespace quintor {

namespace {
constexpr int kTypeIndexRole = Qt::UserRole + 1;
}

TSelectConnectionTypeForm::TSelectConnectionTypeForm(QWidget* iParent)
    : QDialog(iParent), fTypes(TConnectionTypeRegistry::GetConnectionTypes()) {
  setWindowTitle(QStringLiteral("Select Connection Type"));
  resize(360, 440);
  auto* layout = new QVBoxLayout(this);
  fTree = new QTreeWidget(this);
  fTree->setHeaderHidden(true);
  layout->addWidget(fTree);
  fButtons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(fButtons);

  // std::map: the categories sorted, each once.
  std::map<std::string, QTreeWidgetItem*> categories;
  for (const auto& type : fTypes) categories.emplace(type.Category, nullptr);
  const QIcon folder = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
  for (auto& [name, item] : categories) {
    item = new QTreeWidgetItem(fTree, QStringList(ToQ(name)));
    item->setIcon(0, folder);
    item->setData(0, kTypeIndexRole, -1);
  }
  for (size_t i = 0; i < fTypes.size(); ++i) {
    auto* item = new QTreeWidgetItem(categories[fTypes[i].Category], QStringList(ToQ(fTypes[i].Description)));
    item->setData(0, kTypeIndexRole, static_cast<int>(i));
  }
  fTree->expandAll();

  // The selection, not the current item: a click makes the item current before it selects it,
  // so OK would still read the old selection.
  connect(fTree, &QTreeWidget::itemSelectionChanged, this, Guarded([this] { UpdateOK(); }));
  connect(fTree, &QTreeWidget::itemDoubleClicked, this, Guarded([this] {
            UpdateOK();
            if (fButtons->button(QDialogButtonBox::Ok)->isEnabled()) accept();
          }));
  connect(fButtons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(fButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  UpdateOK();
}

std::optional<TConnectionTypeInfo> TSelectConnectionTypeForm::GetSelectedTypeInfo() const {
  const QList<QTreeWidgetItem*> selected = fTree->selectedItems();
  if (selected.size() != 1) return std::nullopt;
  const QTreeWidgetItem* item = selected.front();
  const int index = item->data(0, kTypeIndexRole).toInt();
  if (index < 0) return std::nullopt;
  return fTypes[static_cast<size_t>(index)];
}

void TSelectConnectionTypeForm::UpdateOK() {
  fButtons->button(QDialogButtonBox::Ok)->setEnabled(GetSelectedTypeInfo().has_value());
}

}  // namespace quintor
