/*
 * Edits the elements of a DHD ECP connection (logics, channels, potentiometers, faders, routing)
 * in tables. DoLoad copies the element lists from the connection's data into fWork, FillTables and
 * FillRouting build the rows from it, and DoSave copies the lists back, so edits and toolbox
 * imports stay in fWork until then. Editable and checkable cells carry a kind and a list index as
 * item data, which CellChanged uses to find the entry to update. Setting cells from code also
 * signals a change, so the fill methods raise fFilling to keep CellChanged out. The right channel
 * column goes its own way, through a delegate that calls SetRightChannel.
 */
#include "GUI/DHDECPConfigForm.h"

#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Classes/Engine.h"
#include "Classes/IniFile.h"
#include "GUI/GuiCommon.h"
#include "GUI/InputAndButtonEditLink.h"
#include "Protocols/DHDECP/ToolboxImport.h"

namespace quintor {

namespace {

// Which element a table row edits.
enum TElementKind : uint8_t { ekLogic, ekChannel, ekPotentiometer, ekFader, ekRouting };
// The TElementKind of the cell. A cell without this role is ignored by CellChanged.
constexpr int kKindRole = Qt::UserRole + 1;
// Zero-based position in the fWork list named by the kind, not the table row. The two differ in
// the routing tables, where one list is split over two tables.
constexpr int kIndexRole = Qt::UserRole + 2;

// Routing columns; outputs end with "Req.", inputs with "Right Channel".
enum TRoutingColumn : uint8_t { rcAudioID, rcType, rcName, rcDescription, rcLast };

// Starts without rows; the fill methods set or insert them. Row height follows the font, so the
// tables stay compact at any text size.
QTableWidget* NewTable(const QStringList& iColumns, const char* iName) {
  auto* table = new QTableWidget(0, static_cast<int>(iColumns.size()));
  table->setObjectName(QString::fromLatin1(iName));
  table->setHorizontalHeaderLabels(iColumns);
  table->verticalHeader()->hide();
  table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 6);
  table->horizontalHeader()->setStretchLastSection(true);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  return table;
}

// Leaving out ItemIsEditable is what blocks typing; the cell can still be selected with its row.
// It carries no kind or index, so a change to it is not written to fWork.
QTableWidgetItem* ReadOnly(const QString& iText) {
  auto* item = new QTableWidgetItem(iText);
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  return item;
}

// The roles are set while the item is still outside a table, so they raise no itemChanged here.
QTableWidgetItem* Editable(const std::string& iText, TElementKind iKind, size_t iIndex) {
  auto* item = new QTableWidgetItem(ToQ(iText));
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable);
  item->setData(kKindRole, iKind);
  item->setData(kIndexRole, static_cast<qulonglong>(iIndex));
  return item;
}

// The box can be toggled but the text beside it cannot be edited. ItemIsUserCheckable also tells
// CellChanged to store Request rather than Description, since both cells of a row may share the
// same kind and index.
QTableWidgetItem* Check(bool iChecked, const QString& iText, TElementKind iKind, size_t iIndex) {
  auto* item = ReadOnly(iText);
  item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
  item->setCheckState(iChecked ? Qt::Checked : Qt::Unchecked);
  item->setData(kKindRole, iKind);
  item->setData(kIndexRole, static_cast<qulonglong>(iIndex));
  return item;
}

// The page gets its layout from the constructor argument, and the tab widget owns the page, so
// callers only add widgets to the returned layout.
QVBoxLayout* AddTab(QTabWidget* iTabs, const char* iCaption) {
  auto* page = new QWidget;
  iTabs->addTab(page, QString::fromLatin1(iCaption));
  return new QVBoxLayout(page);
}

// An export is an INI file: one larger than any INI file we read is refused before it is read.
std::string ReadWholeFile(const std::string& iFileName) {
  std::error_code error;
  // The overload with an error code does not throw. When the size cannot be read, for example
  // because the file does not exist, the check is passed over and the open below reports the
  // problem. A file of exactly MaxFileSize bytes is accepted.
  const auto size = std::filesystem::file_size(iFileName, error);
  if (!error && size > TIniFile::MaxFileSize)
    throw Exception(Format("File \"%s\" is larger than %d bytes.", iFileName, TIniFile::MaxFileSize));
  std::ifstream in(iFileName, std::ios::binary);
  if (!in) throw Exception(Format("Cannot open file \"%s\".", iFileName));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw Exception(Format("Cannot read file \"%s\".", iFileName));
  return bytes.str();
}

// The right channel of a mono input: the AudioID typed or picked from the mono inputs.
class TRightChannelEditLink final : public TInputAndButtonEditLink {
 public:
  explicit TRightChannelEditLink(TDHDECPConnectionConfigForm& iForm) : TInputAndButtonEditLink(&iForm), fForm(iForm) {}

  // Shows the bare AudioID for editing, while the cell itself shows the AudioID with its caption;
  // a right channel of 0 gives an empty edit.
  void setEditorData(QWidget* iEditor, const QModelIndex& iIndex) const override {
    const TDHDAudioID right = Entry(iIndex).RightChannel;
    EditOf(iEditor)->setText(right ? ToQ(AudioIDToString(right)) : QString());
  }
  // Writes through the form instead of the model, because the cell text is a caption made from the
  // AudioID and not the value itself.
  void setModelData(QWidget* iEditor, QAbstractItemModel*, const QModelIndex& iIndex) const override {
    // Empty stores 0, and so does a text that is no AudioID.
    fForm.SetRightChannel(RoutingIndex(iIndex), StringToAudioID(FromQ(EditOf(iEditor)->text().trimmed())));
  }

 protected:
  // Only fills the edit; the choice reaches fWork when the editor's data is committed through
  // setModelData. Cancelling the selection leaves the typed text as it was.
  void ButtonClicked(QWidget*, QLineEdit& ioEdit, const QModelIndex&) const override {
    std::vector<std::string> items{"(none)"};
    int preselected = 0;
    const TDHDAudioID current = StringToAudioID(FromQ(ioEdit.text().trimmed()));
    for (const auto* input : fForm.MonoInputs()) {
      // Taken before the push, so items.size() is the position this input is about to get: the
      // first mono input becomes 1, after "(none)" at 0. Without a match "(none)" stays
      // preselected.
      if (input->AudioID == current) preselected = static_cast<int>(items.size());
      items.push_back(Format("%s - %s", AudioIDToString(input->AudioID), input->GetCaption()));
    }
    auto chosen = Prompter().SelectItem("Select Right Channel", "", items, preselected);
    if (!chosen) return;
    // Item 0 is "(none)", so the list is shifted by one: choosing item 3 takes MonoInputs()[2].
    // This relies on MonoInputs giving the same order as when the items were built.
    ioEdit.setText(*chosen == 0 ? QString() : ToQ(AudioIDToString(fForm.MonoInputs()[*chosen - 1]->AudioID)));
  }

 private:
  // The right channel cell has no index of its own, so it is read from the description cell in the
  // same row, which FillRouting fills for outputs and inputs alike.
  static size_t RoutingIndex(const QModelIndex& iIndex) {
    return iIndex.sibling(iIndex.row(), rcDescription).data(kIndexRole).toULongLong();
  }
  const TDHDECPRoutingConfig& Entry(const QModelIndex& iIndex) const {
    return fForm.Work().RoutingConfig.at(RoutingIndex(iIndex));
  }

  TDHDECPConnectionConfigForm& fForm;
};

}  // namespace

TDHDECPConnectionConfigForm::TDHDECPConnectionConfigForm(QWidget* iParent, TEngine& iEngine,
                                                         TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseTCPConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew) {
  QFormLayout* settings = AddGroup(GeneralLayout(), "Settings");
  AddField(settings, "LevelNotification", {.Caption = "Fader level notification:"});
  AddField(settings, "KeepaliveLogic", {.Caption = "Keepalive Logic:", .Fallback = ifZero});

  QVBoxLayout* page = AddPage("Elements");
  auto* elements = new QTabWidget;
  elements->setObjectName(QStringLiteral("ElementTabs"));
  page->addWidget(elements);

  QVBoxLayout* logics = AddTab(elements, "Logics");
  logics->addWidget(new QLabel(QStringLiteral("Check a logic to request its state at startup.")));
  fLogics = NewTable({"Logic", "Toolbox Caption", "Description"}, "Logics");
  logics->addWidget(fLogics);
  fChannels = NewTable({"Channel", "Toolbox Caption", "Description"}, "Channels");
  AddTab(elements, "Channels")->addWidget(fChannels);
  fPotentiometers = NewTable({"Channel", "Toolbox Caption", "Description"}, "Potentiometers");
  AddTab(elements, "Potentiometers")->addWidget(fPotentiometers);
  auto* mixers = new QTabWidget;
  AddTab(elements, "Faders")->addWidget(mixers);
  for (int mixer = 1; mixer <= DHDECPMixerCount; ++mixer) {
    auto* table = NewTable({"Fader", "Description"}, "Faders");
    // Replaces the name given by NewTable, so that each mixer's table can be found on its own, as
    // "Mixer1", "Mixer2" and so on.
    table->setObjectName(ToQ(Format("Mixer%d", mixer)));
    // Mixers are numbered from 1, the array from 0: mixer 1 is kept in fFaders[0].
    fFaders[static_cast<size_t>(mixer) - 1] = table;
    mixers->addTab(table, ToQ(Format("Mixer %d", mixer)));
  }
  QVBoxLayout* routing = AddTab(elements, "Routing");
  auto* directions = new QTabWidget;
  routing->addWidget(directions);
  QVBoxLayout* outputs = AddTab(directions, "Outputs");
  outputs->addWidget(new QLabel(QStringLiteral("Check an output AudioID to request its source at startup.")));
  fOutputs = NewTable({"AudioID", "Type", "Toolbox Caption", "Description", "Req."}, "Outputs");
  outputs->addWidget(fOutputs);
  fInputs = NewTable({"AudioID", "Type", "Toolbox Caption", "Description", "Right Channel"}, "Inputs");
  // A view does not take ownership of a delegate set this way. The delegate holds a reference to
  // this form and must not be used after it is gone.
  fInputs->setItemDelegateForColumn(rcLast, new TRightChannelEditLink(*this));
  AddTab(directions, "Inputs")->addWidget(fInputs);
  auto* notification = new QFormLayout;
  routing->addLayout(notification);
  AddField(notification, "CrosspointNotification", {.Caption = "Enable routing crosspoint notification"});

  auto* buttons = new QHBoxLayout;
  auto* load = new QPushButton(QStringLiteral("Load Toolbox Data..."));
  load->setObjectName(QStringLiteral("LoadToolboxData"));
  buttons->addWidget(load);
  buttons->addStretch();
  page->addLayout(buttons);
  connect(load, &QPushButton::clicked, this, Guarded([this] { ChooseToolboxFile(); }));

  // Connected while the tables are still empty; later fills do raise itemChanged and depend on
  // fFilling to be ignored.
  for (QTableWidget* table : {fLogics, fChannels, fPotentiometers, fOutputs, fInputs})
    connect(table, &QTableWidget::itemChanged, this, Guarded([this](QTableWidgetItem* iItem) { CellChanged(iItem); }));
  for (QTableWidget* table : fFaders)
    connect(table, &QTableWidget::itemChanged, this, Guarded([this](QTableWidgetItem* iItem) { CellChanged(iItem); }));
  // These keys are the lists edited in the tables. They are claimed before AddRemainingFields
  // runs.
  for (const char* key : {"Logics", "Channels", "Faders", "Potentiometers", "Routing"}) Claim(key);
  AddRemainingFields(settings);
}

TDHDECPConnectionConfigForm::~TDHDECPConnectionConfigForm() = default;

void TDHDECPConnectionConfigForm::DoLoad() {
  TBaseTCPConnectionConfigForm::DoLoad();
  // The cast to a reference throws std::bad_cast for any other kind of connection data; the
  // registration at the end pairs this form with the right type.
  auto& config = dynamic_cast<TDHDECPConnectionConfigData&>(ConfigData());
  fWork = std::make_unique<TDHDECPConnectionConfigData>();
  // Needed beside the lists because FillRouting and MonoInputs use the device type to tell outputs
  // from inputs and to find the signal type of an AudioID.
  fWork->DeviceType = config.DeviceType;
  fWork->LogicConfig = config.LogicConfig;
  fWork->ChannelConfig = config.ChannelConfig;
  fWork->FaderConfig = config.FaderConfig;
  fWork->PotentiometerConfig = config.PotentiometerConfig;
  fWork->RoutingConfig = config.RoutingConfig;
  FillTables();
}

// Copies rather than moves, so fWork and the indexes in the cells stay usable after a save. A list
// added to the form must be copied both here and in DoLoad.
void TDHDECPConnectionConfigForm::DoSave() {
  TBaseTCPConnectionConfigForm::DoSave();
  auto& config = dynamic_cast<TDHDECPConnectionConfigData&>(ConfigData());
  config.LogicConfig = fWork->LogicConfig;
  config.ChannelConfig = fWork->ChannelConfig;
  config.FaderConfig = fWork->FaderConfig;
  config.PotentiometerConfig = fWork->PotentiometerConfig;
  config.RoutingConfig = fWork->RoutingConfig;
}

// Rebuilds all tables from fWork. Call it whenever the lists are replaced, since the cells hold
// indexes into them.
void TDHDECPConnectionConfigForm::FillTables() {
  fFilling = true;
  auto fillNamed = [](QTableWidget* iTable, const auto& iElements, TElementKind iKind) {
    iTable->setRowCount(static_cast<int>(iElements.size()));
    for (size_t i = 0; i < iElements.size(); ++i) {
      const int row = static_cast<int>(i);
      // Decided at compile time for each element type: one with a Request member gets a check box
      // beside its number, others a plain number. The number shown counts from 1, the stored index
      // from 0.
      if constexpr (requires { iElements[i].Request; })
        iTable->setItem(row, 0, Check(iElements[i].Request, QString::number(row + 1), iKind, i));
      else
        iTable->setItem(row, 0, ReadOnly(QString::number(row + 1)));
      iTable->setItem(row, 1, ReadOnly(ToQ(iElements[i].Name)));
      iTable->setItem(row, 2, Editable(iElements[i].Description, iKind, i));
    }
  };
  fillNamed(fLogics, fWork->LogicConfig, ekLogic);
  fillNamed(fChannels, fWork->ChannelConfig, ekChannel);
  fillNamed(fPotentiometers, fWork->PotentiometerConfig, ekPotentiometer);
  for (int mixer = 1; mixer <= DHDECPMixerCount; ++mixer) {
    QTableWidget* table = Fader(mixer);
    table->setRowCount(DHDECPFadersPerMixer);
    for (int fader = 1; fader <= DHDECPFadersPerMixer; ++fader) {
      // Faders of all mixers lie in one list, mixer after mixer. With n faders per mixer, fader 3
      // of mixer 2 has index n + 2. The list must hold an entry for every fader of every mixer.
      const size_t index = static_cast<size_t>((mixer - 1) * DHDECPFadersPerMixer + fader - 1);
      table->setItem(fader - 1, 0, ReadOnly(QString::number(fader)));
      table->setItem(fader - 1, 1, Editable(fWork->FaderConfig[index].Description, ekFader, index));
    }
  }
  // FillRouting raises and clears the flag itself. As a plain bool it does not nest: a call to
  // FillRouting before this line would clear it for the rest of this fill.
  fFilling = false;
  FillRouting();
}

void TDHDECPConnectionConfigForm::FillRouting() {
  fFilling = true;
  fOutputs->setRowCount(0);
  fInputs->setRowCount(0);
  // Splits the one routing list over two tables in list order. For an output, an input and an
  // output, the last entry lands in row 1 of fOutputs but keeps index 2, which is why its cells
  // store i and not the row.
  for (size_t i = 0; i < fWork->RoutingConfig.size(); ++i) {
    const TDHDECPRoutingConfig& entry = fWork->RoutingConfig[i];
    const bool output = IsOutputAudioID(entry.AudioID, fWork->DeviceType);
    const TDHDECPSignalType type = GetAudioIDSignalType(entry.AudioID, fWork->DeviceType);
    QTableWidget* table = output ? fOutputs : fInputs;
    const int row = table->rowCount();
    table->insertRow(row);
    table->setItem(row, rcAudioID, ReadOnly(ToQ(AudioIDToString(entry.AudioID))));
    table->setItem(row, rcType, ReadOnly(ToQ(TEnum<TDHDECPSignalType>::ToCaption(type))));
    table->setItem(row, rcName, ReadOnly(ToQ(entry.Name)));
    table->setItem(row, rcDescription, Editable(entry.Description, ekRouting, i));
    if (output) {
      table->setItem(row, rcLast, Check(entry.Request, QString(), ekRouting, i));
    } else {
      // Carries no kind, so CellChanged ignores it; the delegate stores its value. Only mono
      // inputs can have a right channel, so for other types the cell stays empty and cannot be
      // edited.
      QTableWidgetItem* right =
          ReadOnly(ToQ(type == stMono && entry.RightChannel ? MonoInputCaption(entry.RightChannel) : ""));
      if (type == stMono) right->setFlags(right->flags() | Qt::ItemIsEditable);
      table->setItem(row, rcLast, right);
    }
  }
  fFilling = false;
}

void TDHDECPConnectionConfigForm::CellChanged(QTableWidgetItem* iItem) {
  // Skips changes made by the form itself and cells that stand for no stored value, such as the
  // right channel.
  if (fFilling || !iItem->data(kKindRole).isValid()) return;
  const auto kind = static_cast<TElementKind>(iItem->data(kKindRole).toInt());
  const size_t index = iItem->data(kIndexRole).toULongLong();
  const bool checked = iItem->checkState() == Qt::Checked;
  const std::string text = FromQ(iItem->text());
  // Logic and routing rows can have a check cell and a description cell with the same kind and
  // index; this flag decides which member is written.
  const bool isCheck = (iItem->flags() & Qt::ItemIsUserCheckable) != 0;
  switch (kind) {
    case ekLogic:
      if (isCheck)
        fWork->LogicConfig.at(index).Request = checked;
      else
        fWork->LogicConfig.at(index).Description = text;
      break;
    case ekChannel: fWork->ChannelConfig.at(index).Description = text; break;
    case ekPotentiometer: fWork->PotentiometerConfig.at(index).Description = text; break;
    case ekFader: fWork->FaderConfig.at(index).Description = text; break;
    case ekRouting:
      if (isCheck)
        fWork->RoutingConfig.at(index).Request = checked;
      else
        fWork->RoutingConfig.at(index).Description = text;
      break;
  }
}

// The pointers lead into fWork->RoutingConfig and hold only until that list is changed or
// replaced. Use them at once and do not keep them.
std::vector<const TDHDECPRoutingConfig*> TDHDECPConnectionConfigForm::MonoInputs() const {
  std::vector<const TDHDECPRoutingConfig*> inputs;
  for (const auto& entry : fWork->RoutingConfig)
    if (!IsOutputAudioID(entry.AudioID, fWork->DeviceType) &&
        GetAudioIDSignalType(entry.AudioID, fWork->DeviceType) == stMono)
      inputs.push_back(&entry);
  // Sorted by AudioID for the selection list; entries with equal AudioIDs keep their routing
  // order, so repeated calls on unchanged data give the same positions.
  std::stable_sort(inputs.begin(), inputs.end(), [](auto* a, auto* b) { return a->AudioID < b->AudioID; });
  return inputs;
}

// Gives "?" for an AudioID that is not among the mono inputs, which can happen when one is typed
// by hand. With duplicates the first match counts.
std::string TDHDECPConnectionConfigForm::MonoInputCaption(TDHDAudioID iAudioID) const {
  for (const auto* input : MonoInputs())
    if (input->AudioID == iAudioID) return Format("%s - %s", AudioIDToString(iAudioID), input->GetCaption());
  return "?";
}

// An AudioID of 0 removes the right channel and empties the cell. Any other value is stored even
// when no mono input has it. An index outside the routing list makes at() throw before a cell is
// touched.
void TDHDECPConnectionConfigForm::SetRightChannel(size_t iRoutingIndex, TDHDAudioID iAudioID) {
  fWork->RoutingConfig.at(iRoutingIndex).RightChannel = iAudioID;
  // Only the cell: the table stays as it is while its editor closes.
  for (int row = 0; row < fInputs->rowCount(); ++row) {
    // Rows are matched by stored index, because an input's row number is lower than its list index
    // as soon as an output precedes it.
    if (fInputs->item(row, rcDescription)->data(kIndexRole).toULongLong() != iRoutingIndex) continue;
    fFilling = true;
    fInputs->item(row, rcLast)->setText(ToQ(iAudioID ? MonoInputCaption(iAudioID) : ""));
    fFilling = false;
  }
}

void TDHDECPConnectionConfigForm::ChooseToolboxFile() {
  const QString file =
      QFileDialog::getOpenFileName(this, QStringLiteral("Load Toolbox Data"), QString(),
                                   QStringLiteral("Ext. DHD AudioID/LogicID Export (*.dpx);;Any file (*)"));
  // The dialog returns an empty name when it is cancelled.
  if (file.isEmpty()) return;
  LoadToolboxData(FromQ(file));
}

// Reads the whole file before the import starts, so a file that is too large or cannot be opened
// raises while fWork is still untouched.
void TDHDECPConnectionConfigForm::LoadToolboxData(const std::string& iFileName) {
  const std::string bytes = ReadWholeFile(iFileName);
  // Lets the import ask the user which device to take; a cancelled selection is passed on as an
  // empty optional.
  auto choose = [](const std::vector<std::string>& iDevices) -> std::optional<size_t> {
    Prompter().ShowInformation(ToolboxMultipleDevicesText);
    return Prompter().SelectItem(ToolboxSelectDeviceCaption, "", iDevices, 0);
  };
  // Works on fWork, so the connection's own data changes only when the form is saved.
  const TToolboxImportResult result = ImportToolboxData(bytes, choose, *fWork);
  if (!result.Imported) return;
  if (!result.Note.empty()) Engine().Log(llWarning, result.Note);
  Prompter().ShowInformation(Format(ToolboxLoadedText, result.Count));
  // The cells still show the old entries and hold their indexes, so the tables are rebuilt from
  // the imported lists.
  FillTables();
}

namespace {
// Exists for its initialiser, which registers this form for its configuration type during static
// initialisation; the value itself is not used here.
const bool sRegistered =
    TBaseConnectionConfigForm::Register<TDHDECPConnectionConfigData, TDHDECPConnectionConfigForm>();
}  // namespace

}  // namespace quintor
