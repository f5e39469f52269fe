/*
 * Shows a fixed number of slots as table rows, while the data itself stays behind the hooks given
 * to the constructor. Cell texts are pulled through the Texts hook one slot at a time; changes go
 * out through CellEdited for a single cell, or through Edit and Paste for a slot, whose row is
 * then read again. Table row and slot are the same number, but table column 0 holds the row
 * number, so a hook's column is the table column minus one.
 */
#include "GUI/TargetList.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "Classes/Exceptions.h"
#include "GUI/Clipboard.h"
#include "GUI/GuiCommon.h"
#include "GUI/WindowState.h"

namespace quintor {

// iEditableColumns counts from the first entry of iColumns, leaving out the number column. The
// Texts hook must be set and ready, because the constructor already fills every row.
TTargetList::TTargetList(const std::vector<std::string>& iColumns, size_t iSlots, const char* iClipboardFormat,
                         const std::string& iLayoutSection, std::vector<int> iEditableColumns, THooks iHooks)
    : fSlots(iSlots),
      fClipboardFormat(iClipboardFormat),
      fLayoutSection(iLayoutSection),
      fEditableColumns(std::move(iEditableColumns)),
      fHooks(std::move(iHooks)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  fTable = new QTableWidget(static_cast<int>(iSlots), static_cast<int>(iColumns.size()) + 1);
  fTable->setObjectName(QStringLiteral("Targets"));
  QStringList headers{QStringLiteral("#")};
  for (const auto& column : iColumns) headers << ToQ(column);
  fTable->setHorizontalHeaderLabels(headers);
  fTable->verticalHeader()->hide();
  fTable->verticalHeader()->setDefaultSectionSize(fTable->fontMetrics().height() + 6);
  fTable->setSelectionBehavior(QAbstractItemView::SelectRows);
  fTable->setSelectionMode(QAbstractItemView::SingleSelection);
  fTable->horizontalHeader()->setSectionsMovable(true);
  fTable->horizontalHeader()->setStretchLastSection(true);
  // Double click is left out of the triggers, since it is handled below.
  fTable->setEditTriggers(fEditableColumns.empty()
                              ? QAbstractItemView::NoEditTriggers
                              : QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
  layout->addWidget(fTable);
  auto* buttons = new QHBoxLayout;
  auto* copy = new QPushButton(QStringLiteral("Copy"));
  auto* paste = new QPushButton(QStringLiteral("Paste"));
  buttons->addWidget(copy);
  buttons->addWidget(paste);
  buttons->addStretch();
  layout->addLayout(buttons);
  connect(copy, &QPushButton::clicked, this, Guarded([this] { Copy(); }));
  connect(paste, &QPushButton::clicked, this, Guarded([this] { Paste(); }));
  // Column 0 gives -1 here, which matches no column of iColumns, so a double click on the row
  // number opens Edit as well.
  connect(fTable, &QTableWidget::cellDoubleClicked, this, Guarded([this](int iRow, int iColumn) {
            const bool inPlace =
                std::find(fEditableColumns.begin(), fEditableColumns.end(), iColumn - 1) != fEditableColumns.end();
            if (inPlace) return;
            fHooks.Edit(static_cast<size_t>(iRow));
            RefreshSlot(static_cast<size_t>(iRow));
          }));
  connect(fTable, &QTableWidget::itemChanged, this, Guarded([this](QTableWidgetItem* iItem) {
            if (fFilling || iItem->column() == 0 || !fHooks.CellEdited) return;
            fHooks.CellEdited(static_cast<size_t>(iItem->row()), iItem->column() - 1, FromQ(iItem->text()));
          }));
  Refresh();
  RestoreListLayout(fLayoutSection, *fTable->horizontalHeader(), false);
}

// The table still exists here: child widgets are deleted later, by the QWidget destructor.
TTargetList::~TTargetList() { SaveListLayout(fLayoutSection, *fTable->horizontalHeader(), false); }

void TTargetList::Refresh() {
  for (size_t slot = 0; slot < fSlots; ++slot) RefreshSlot(slot);
}

void TTargetList::RefreshSlot(size_t iSlot) {
  // setItem makes the table emit itemChanged; without the flag, texts just read would go back to
  // CellEdited as user edits.
  fFilling = true;
  const int row = static_cast<int>(iSlot);
  auto* number = new QTableWidgetItem(QString::number(row + 1));
  number->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  fTable->setItem(row, 0, number);
  const std::vector<std::string> texts = fHooks.Texts(iSlot);
  for (size_t i = 0; i < texts.size(); ++i) {
    auto* item = new QTableWidgetItem(ToQ(texts[i]));
    const bool editable =
        std::find(fEditableColumns.begin(), fEditableColumns.end(), static_cast<int>(i)) != fEditableColumns.end();
    item->setFlags(editable ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable
                            : Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    // The table owns the new item and deletes the one it replaces, so no item pointer may be kept
    // across a refresh. Text 0 lands in table column 1.
    fTable->setItem(row, static_cast<int>(i) + 1, item);
  }
  fFilling = false;
}

// Returns -1 when no row is selected.
int TTargetList::CurrentSlot() const {
  const auto rows = fTable->selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.first().row();
}

void TTargetList::Copy() {
  const int slot = CurrentSlot();
  if (slot < 0) return;
  const std::string json = fHooks.CopyJSON(static_cast<size_t>(slot));
  PutOnClipboard({{fClipboardFormat, ParsePersistentJSON(json)}}, json);
}

void TTargetList::Paste() {
  const int slot = CurrentSlot();
  if (slot < 0 || !ClipboardHasFormat(fClipboardFormat)) return;
  IPersistentStorage node = ReadClipboardJSON(fClipboardFormat);
  // The null test must come first, as AsJSon is called on the node. A hook returning false ends in
  // the same exception, and the row is then not refreshed.
  if (!node || !fHooks.Paste(static_cast<size_t>(slot), node->AsJSon()))
    throw Exception(Format("Cannot read clipboard data: %d", 0));
  RefreshSlot(static_cast<size_t>(slot));
}

}  // namespace quintor
