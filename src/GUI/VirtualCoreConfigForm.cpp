#include "GUI/VirtualCoreConfigForm.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include "GUI/GuiCommon.h"

namespace quintor {

namespace {

QTableWidget* NewList(const QStringList& iColumns, const char* iName) {
  auto* table = new QTableWidget(0, static_cast<int>(iColumns.size()));
  table->setObjectName(QString::fromLatin1(iName));
  table->setHorizontalHeaderLabels(iColumns);
  table->verticalHeader()->hide();
  table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 6);
  table->horizontalHeader()->setStretchLastSection(true);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  return table;
}

void SetCell(QTableWidget* iTable, int iRow, int iColumn, const std::string& iText) {
  if (auto* item = iTable->item(iRow, iColumn))
    item->setText(ToQ(iText));
  else
    iTable->setItem(iRow, iColumn, new QTableWidgetItem(ToQ(iText)));
}

const TLogicConfig& LogicAt(const TLogicConfigArray& iLogics, int iLogic) {
  return iLogics.at(static_cast<size_t>(iLogic) - 1);
}

}  // namespace

TVirtualCoreConnectionSelectLogicSourceForm::TVirtualCoreConnectionSelectLogicSourceForm(
    QWidget* iParent, const TLogicConfigArray& iLogics, bool iMultiple, const TLogicSource& iSource)
    : QDialog(iParent) {
  setWindowTitle(QStringLiteral("Select Source"));
  resize(420, 520);
  auto* layout = new QVBoxLayout(this);
  fList = NewList({"#", "Label"}, "Logics");
  fList->setSelectionMode(iMultiple ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
  fList->setRowCount(static_cast<int>(iLogics.size()));
  for (int row = 0; row < fList->rowCount(); ++row) {
    SetCell(fList, row, 0, Format("%d", row + 1));
    SetCell(fList, row, 1, iLogics[static_cast<size_t>(row)].Name);
  }
  layout->addWidget(fList);
  auto* group = new QGroupBox(QStringLiteral("Condition"));
  auto* radios = new QHBoxLayout(group);
  fConditions = new QButtonGroup(this);
  for (int i = 0; i < TEnum<TLogicCondition>::Count(); ++i) {
    auto* radio = new QRadioButton(ToQ(TEnum<TLogicCondition>::ToCaption(TEnum<TLogicCondition>::FromOrd(i))));
    fConditions->addButton(radio, i);
    radios->addWidget(radio);
  }
  fConditions->button(TEnum<TLogicCondition>::ToOrd(iSource.Condition))->setChecked(true);
  layout->addWidget(group);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  if (iSource.Logic >= 1 && iSource.Logic <= fList->rowCount()) {
    fList->selectRow(iSource.Logic - 1);
    fList->scrollToItem(fList->item(iSource.Logic - 1, 0));
  }
}

std::vector<int> TVirtualCoreConnectionSelectLogicSourceForm::SelectedLogics() const {
  std::vector<int> logics;
  for (const QModelIndex& index : fList->selectionModel()->selectedRows()) logics.push_back(index.row() + 1);
  std::sort(logics.begin(), logics.end());
  return logics;
}

TLogicCondition TVirtualCoreConnectionSelectLogicSourceForm::Condition() const {
  return TEnum<TLogicCondition>::FromOrd(std::max(0, fConditions->checkedId()));
}

TVirtualCoreConnectionConfigForm::TVirtualCoreConnectionConfigForm(QWidget* iParent, TEngine& iEngine,
                                                                   TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseParameterConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew) {
  QFormLayout* external = AddGroup(GeneralLayout(), "External Protocols");
  AddField(external, "ECPServerEnabled", {.Caption = "Enable DHD ECP server"});
  AddField(external, "ECPServerPort", {.Caption = "Port:", .Fallback = ifKeep});
  AddField(external, "BindIP", {.Caption = "Bind IP:"});
  AddListenPort("ECPServerPort", "BindIP", "ECPServerEnabled");
  AddRemainingFields(external);
  Claim("Logics");

  QVBoxLayout* page = AddPage("Logics");
  auto* splitter = new QSplitter(Qt::Vertical);
  page->addWidget(splitter, 1);
  fList = NewList({"#", "Label", "Conc.", "IL Bus"}, "LogicList");
  fList->setSelectionMode(QAbstractItemView::SingleSelection);
  splitter->addWidget(fList);

  auto* editor = new QWidget;
  auto* editorLayout = new QVBoxLayout(editor);
  auto* fields = new QFormLayout;
  editorLayout->addLayout(fields);
  fLabel = new QLineEdit;
  fLabel->setObjectName(QStringLiteral("Label"));
  fields->addRow(QStringLiteral("Label:"), fLabel);
  auto* interlock = new QHBoxLayout;
  fInterlockOn = new QCheckBox(QStringLiteral("Interlock Logic Bus No.:"));
  fInterlock = new QSpinBox;
  fInterlock->setRange(1, VirtualCoreMaxInterlockBus);
  interlock->addWidget(fInterlockOn);
  interlock->addWidget(fInterlock);
  interlock->addStretch();
  fields->addRow(interlock);
  fConcatenation = new QComboBox;
  fConcatenation->setObjectName(QStringLiteral("Concatenation"));
  fConcatenation->addItems({QStringLiteral("AND"), QStringLiteral("OR")});
  fields->addRow(QStringLiteral("Concatenation:"), fConcatenation);
  fSources = NewList({"Logic", "Condition"}, "Sources");
  editorLayout->addWidget(fSources);
  auto* buttons = new QHBoxLayout;
  auto* add = new QPushButton(QStringLiteral("Add..."));
  auto* edit = new QPushButton(QStringLiteral("Edit"));
  auto* remove = new QPushButton(QStringLiteral("Delete"));
  for (auto* button : {add, edit, remove}) buttons->addWidget(button);
  buttons->addStretch();
  editorLayout->addLayout(buttons);
  splitter->addWidget(editor);

  connect(fList, &QTableWidget::currentCellChanged, this, Guarded([this](int iRow) { SelectLogic(iRow + 1); }));
  connect(fLabel, &QLineEdit::textEdited, this, Guarded([this] { EditorChanged(); }));
  connect(fInterlockOn, &QCheckBox::toggled, this, Guarded([this] { EditorChanged(); }));
  connect(fInterlock, &QSpinBox::valueChanged, this, Guarded([this] { EditorChanged(); }));
  connect(fConcatenation, &QComboBox::currentIndexChanged, this, Guarded([this] { EditorChanged(); }));
  connect(add, &QPushButton::clicked, this, Guarded([this] { AddSource(); }));
  connect(edit, &QPushButton::clicked, this, Guarded([this] { EditSource(); }));
  connect(fSources, &QTableWidget::cellDoubleClicked, this, Guarded([this] { EditSource(); }));
  connect(remove, &QPushButton::clicked, this, Guarded([this] { DeleteSource(); }));
}

void TVirtualCoreConnectionConfigForm::DoLoad() {
  TBaseParameterConnectionConfigForm::DoLoad();
  fWork = dynamic_cast<TVirtualCoreConnectionConfigData&>(ConfigData()).LogicConfig;
  FillList();
  SelectLogic(1);
}

void TVirtualCoreConnectionConfigForm::DoSave() {
  TBaseParameterConnectionConfigForm::DoSave();
  dynamic_cast<TVirtualCoreConnectionConfigData&>(ConfigData()).LogicConfig = fWork;
}

void TVirtualCoreConnectionConfigForm::FillList() {
  fList->setRowCount(static_cast<int>(fWork.size()));
  for (int logic = 1; logic <= fList->rowCount(); ++logic) UpdateRow(logic);
}

void TVirtualCoreConnectionConfigForm::UpdateRow(int iLogic) {
  const TLogicConfig& logic = LogicAt(fWork, iLogic);
  const int row = iLogic - 1;
  SetCell(fList, row, 0, Format("%d", iLogic));
  SetCell(fList, row, 1, logic.Name);
  SetCell(fList, row, 2, logic.Sources.empty() ? "" : TEnum<TLogicConcatenation>::ToCaption(logic.Concatenation));
  SetCell(fList, row, 3, logic.Interlock > 0 ? Format("%d", logic.Interlock) : "");
}

void TVirtualCoreConnectionConfigForm::SelectLogic(int iLogic) {
  if (iLogic < 1 || iLogic > static_cast<int>(fWork.size())) iLogic = 0;
  fCurrent = iLogic;
  if (fCurrent && fList->currentRow() != fCurrent - 1) fList->selectRow(fCurrent - 1);
  ShowLogic();
}

void TVirtualCoreConnectionConfigForm::ShowLogic() {
  fShowing = true;
  const TLogicConfig empty;
  const TLogicConfig& logic = fCurrent ? LogicAt(fWork, fCurrent) : empty;
  fLabel->setText(ToQ(logic.Name));
  fInterlockOn->setChecked(logic.Interlock > 0);
  fInterlock->setValue(logic.Interlock > 0 ? logic.Interlock : 1);
  fInterlock->setEnabled(logic.Interlock > 0);
  fConcatenation->setCurrentIndex(TEnum<TLogicConcatenation>::ToOrd(logic.Concatenation));
  FillSources();
  fShowing = false;
}

void TVirtualCoreConnectionConfigForm::FillSources() {
  const TLogicConfig empty;
  const TLogicConfig& logic = fCurrent ? LogicAt(fWork, fCurrent) : empty;
  fSources->setRowCount(static_cast<int>(logic.Sources.size()));
  for (int row = 0; row < fSources->rowCount(); ++row) {
    const TLogicSource& source = logic.Sources[static_cast<size_t>(row)];
    const bool known = source.Logic >= 1 && source.Logic <= static_cast<int>(fWork.size());
    SetCell(fSources, row, 0, Format("%d - %s", source.Logic, known ? LogicAt(fWork, source.Logic).Name : ""));
    SetCell(fSources, row, 1, TEnum<TLogicCondition>::ToCaption(source.Condition));
  }
}

void TVirtualCoreConnectionConfigForm::EditorChanged() {
  if (fShowing || !fCurrent) return;
  TLogicConfig& logic = fWork.at(static_cast<size_t>(fCurrent) - 1);
  logic.Name = FromQ(fLabel->text());
  fInterlock->setEnabled(fInterlockOn->isChecked());
  // Unchecked stores no bus.
  logic.Interlock = fInterlockOn->isChecked() ? fInterlock->value() : 0;
  logic.Concatenation = TEnum<TLogicConcatenation>::FromOrd(std::max(0, fConcatenation->currentIndex()));
  UpdateRow(fCurrent);
}

void TVirtualCoreConnectionConfigForm::AddSources(const std::vector<int>& iLogics, TLogicCondition iCondition) {
  if (!fCurrent) return;
  auto& sources = fWork.at(static_cast<size_t>(fCurrent) - 1).Sources;
  for (int logic : iLogics) sources.push_back({logic, iCondition});
  UpdateRow(fCurrent);
  FillSources();
}

void TVirtualCoreConnectionConfigForm::AddSource() {
  if (!fCurrent) return;
  TVirtualCoreConnectionSelectLogicSourceForm form(this, fWork, true, {});
  if (form.exec() != QDialog::Accepted) return;
  AddSources(form.SelectedLogics(), form.Condition());
}

void TVirtualCoreConnectionConfigForm::EditSource() {
  const int row = fSources->currentRow();
  if (!fCurrent || row < 0) return;
  TLogicSource& source = fWork.at(static_cast<size_t>(fCurrent) - 1).Sources.at(static_cast<size_t>(row));
  TVirtualCoreConnectionSelectLogicSourceForm form(this, fWork, false, source);
  if (form.exec() != QDialog::Accepted || form.SelectedLogics().empty()) return;
  source = {form.SelectedLogics().front(), form.Condition()};
  FillSources();
}

void TVirtualCoreConnectionConfigForm::DeleteSource() {
  const int row = fSources->currentRow();
  if (!fCurrent || row < 0) return;
  auto& sources = fWork.at(static_cast<size_t>(fCurrent) - 1).Sources;
  sources.erase(sources.begin() + row);
  UpdateRow(fCurrent);
  FillSources();
}

namespace {
const bool sRegistered =
    TBaseConnectionConfigForm::Register<TVirtualCoreConnectionConfigData, TVirtualCoreConnectionConfigForm>();
}  // namespace

}  // namespace quintor
