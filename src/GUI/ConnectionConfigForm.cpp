#include "GUI/ConnectionConfigForm.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTabWidget>
#include <QTcpServer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

#include "Classes/BaseParameterConnection.h"
#include "Classes/Engine.h"
#include "Classes/FormatString.h"
#include "Classes/TCPConnection.h"
#include "GUI/GuiCommon.h"
#include "GUI/WindowState.h"

namespace quintor {

namespace {

std::map<std::type_index, TBaseConnectionConfigForm::TCreateForm>& Registry() {
  static std::map<std::type_index, TBaseConnectionConfigForm::TCreateForm> registry;
  return registry;
}

// Each value once, sorted, the empty one included once when a connection has it.
QStringList UniqueSorted(std::vector<std::string> iValues) {
  std::sort(iValues.begin(), iValues.end());
  iValues.erase(std::unique(iValues.begin(), iValues.end()), iValues.end());
  QStringList list;
  for (const auto& value : iValues) list << ToQ(value);
  return list;
}

TChooseFile& FileChooser() {
  static TChooseFile chooser = [](QWidget* iParent, const QString& iCaption, const QString& iCurrent,
                                  const QString& iFilter) -> std::optional<QString> {
    const QString file = QFileDialog::getOpenFileName(iParent, iCaption, iCurrent, iFilter);
    if (file.isEmpty()) return std::nullopt;
    return file;
  };
  return chooser;
}

void FillDropDown(QComboBox& ioCombo, const QStringList& iItems) {
  const QString current = ioCombo.currentText();
  ioCombo.clear();
  ioCombo.addItems(iItems);
  ioCombo.setCurrentText(current);
}

// A type without a dialog of its own: its family's dialog with every plain field of its table.
template <typename TBase>
class TGenericConnectionConfigForm final : public TBase {
 public:
  TGenericConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData, bool iIsNew)
      : TBase(iParent, iEngine, iConfigData, iIsNew) {
    this->AddRemainingFieldsGroup(this->GeneralLayout(), "Settings");
  }
};

}  // namespace

TChooseFile SetFileChooser(TChooseFile iChooser) {
  TChooseFile previous = std::move(FileChooser());
  FileChooser() = std::move(iChooser);
  return previous;
}

void AddFieldPage(QVBoxLayout* iPage, const std::function<void(QFormLayout*)>& iAdd) {
  auto* rows = new QFormLayout;
  rows->setRowWrapPolicy(QFormLayout::WrapAllRows);
  iPage->addLayout(rows);
  iAdd(rows);
}

TBaseConnectionConfigForm::TBaseConnectionConfigForm(QWidget* iParent, TEngine& iEngine,
                                                     TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : QDialog(iParent),
      fEngine(iEngine),
      fConfigData(iConfigData),
      fIsNew(iIsNew),
      fOriginalID(iConfigData.ID),
      fPreferencesSection("ConnectionConfig_" + iConfigData.GetTypeID()) {
  setWindowTitle(iIsNew ? QStringLiteral("Add Connection") : QStringLiteral("Edit Connection"));
  setMinimumSize(480, 512);
  auto* layout = new QVBoxLayout(this);
  fPages = new QTabWidget(this);
  layout->addWidget(fPages);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, Guarded([this] { TryAccept(); }));
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  fGeneralLayout = AddPage("General");
  QFormLayout* general = AddGroup(fGeneralLayout, "General");
  fID = new QLineEdit;
  fID->setObjectName(QStringLiteral("ID"));
  fDescription = new QLineEdit;
  fDescription->setObjectName(QStringLiteral("Description"));
  fLocation = new QComboBox;
  fLocation->setObjectName(QStringLiteral("Location"));
  fLocation->setEditable(true);
  fGroup = new QComboBox;
  fGroup->setObjectName(QStringLiteral("Group"));
  fGroup->setEditable(true);
  general->addRow(QStringLiteral("ID:"), fID);
  general->addRow(QStringLiteral("Description:"), fDescription);
  general->addRow(QStringLiteral("Location:"), fLocation);
  general->addRow(QStringLiteral("Group:"), fGroup);
  for (const char* key : {"ID", "Description", "Location", "Group"}) Claim(key);
  connect(fID, &QLineEdit::textEdited, this, Guarded([this] { ClearIDMark(); }));
}

TBaseConnectionConfigForm::~TBaseConnectionConfigForm() = default;

QVBoxLayout* TBaseConnectionConfigForm::AddPage(const std::string& iCaption) {
  auto* page = new QWidget;
  page->setObjectName(ToQ(iCaption));
  auto* layout = new QVBoxLayout(page);
  fPages->addTab(page, ToQ(iCaption));
  return layout;
}

QFormLayout* TBaseConnectionConfigForm::AddGroup(QBoxLayout* iParent, const std::string& iCaption) {
  auto* group = new QGroupBox(ToQ(iCaption));
  group->setObjectName(ToQ(iCaption));
  auto* layout = new QFormLayout(group);
  iParent->addWidget(group);
  return layout;
}

TConfigFieldEditor* TBaseConnectionConfigForm::NewEditor(const std::string& iPath, const TFieldOptions& iOptions) {
  const TConnectionField* field = FindConfigField(fConfigData.GetConfigFields(), iPath);
  if (!field) return nullptr;
  auto editor = CreateConfigFieldEditor(iPath, *field, iOptions, nullptr);
  if (!editor) return nullptr;
  Claim(iPath);
  fEditors.push_back(std::move(editor));
  return fEditors.back().get();
}

TConfigFieldEditor* TBaseConnectionConfigForm::AddField(QFormLayout* iLayout, const std::string& iPath,
                                                        const TFieldOptions& iOptions) {
  TConfigFieldEditor* editor = NewEditor(iPath, iOptions);
  if (!editor) return nullptr;
  if (editor->HasOwnCaption())
    iLayout->addRow(editor->Widget());
  else
    iLayout->addRow(ToQ(editor->Caption()), editor->Widget());
  return editor;
}

TConfigFieldEditor* TBaseConnectionConfigForm::AddFieldWithPicker(QFormLayout* iLayout, const std::string& iPath,
                                                                  const TFieldOptions& iOptions,
                                                                  std::function<void(QLineEdit& ioEdit)> iPick) {
  TConfigFieldEditor* editor = NewEditor(iPath, iOptions);
  auto* edit = editor ? qobject_cast<QLineEdit*>(editor->Widget()) : nullptr;
  if (!edit) return editor;
  auto* line = new QWidget;
  auto* box = new QHBoxLayout(line);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(edit);
  auto* button = new QToolButton;
  button->setText(QStringLiteral("..."));
  button->setObjectName(edit->objectName() + QStringLiteral("Button"));
  box->addWidget(button);
  iLayout->addRow(ToQ(editor->Caption()), line);
  connect(button, &QToolButton::clicked, this, Guarded([edit, pick = std::move(iPick)] { pick(*edit); }));
  return editor;
}

TConfigFieldEditor* TBaseConnectionConfigForm::AddFileField(QFormLayout* iLayout, const std::string& iPath,
                                                            const TFieldOptions& iOptions, const QString& iCaption,
                                                            const QString& iFilter) {
  return AddFieldWithPicker(iLayout, iPath, iOptions, [this, iCaption, iFilter](QLineEdit& ioEdit) {
    if (std::optional<QString> file = FileChooser()(this, iCaption, ioEdit.text(), iFilter)) ioEdit.setText(*file);
  });
}

std::unique_ptr<TBaseConnectionConfigData> TBaseConnectionConfigForm::SavedCopy() const {
  std::unique_ptr<TBaseConnectionConfigData> copy = fConfigData.Clone();
  for (const auto& editor : fEditors) editor->Save(*copy);
  return copy;
}

void TBaseConnectionConfigForm::AddRemainingFieldsOf(QFormLayout* iLayout, const std::vector<TConnectionField>& iFields,
                                                     const std::string& iPrefix, bool& ioAdded) {
  for (const auto& field : iFields) {
    const std::string path = iPrefix + field.Key;
    if (fPlaced.count(path)) continue;
    if (field.Kind == cfkObject) {
      AddRemainingFieldsOf(iLayout, field.Children, path + "/", ioAdded);
      continue;
    }
    if (field.Kind == cfkCustom) continue;
    if (AddField(iLayout, path)) ioAdded = true;
  }
}

bool TBaseConnectionConfigForm::AddRemainingFields(QFormLayout* iLayout) {
  bool added = false;
  AddRemainingFieldsOf(iLayout, fConfigData.GetConfigFields().Fields(), "", added);
  return added;
}

void TBaseConnectionConfigForm::AddRemainingFieldsGroup(QBoxLayout* iParent, const std::string& iCaption) {
  auto* group = new QGroupBox(ToQ(iCaption));
  group->setObjectName(ToQ(iCaption));
  auto* layout = new QFormLayout(group);
  if (AddRemainingFields(layout))
    iParent->addWidget(group);
  else
    delete group;
}

TConfigFieldEditor* TBaseConnectionConfigForm::FindEditor(const std::string& iPath) const {
  for (const auto& editor : fEditors)
    if (editor->Path() == iPath) return editor.get();
  return nullptr;
}

void TBaseConnectionConfigForm::Prepare() {
  // Pages of plain fields keep them at the top; a page with a list or text lets that grow.
  for (int i = 0; i < fPages->count(); ++i) {
    auto* layout = qobject_cast<QVBoxLayout*>(fPages->widget(i)->layout());
    if (!layout) continue;
    bool grows = false;
    for (int item = 0; item < layout->count(); ++item) {
      QWidget* widget = layout->itemAt(item)->widget();
      if (widget && !qobject_cast<QGroupBox*>(widget) &&
          (widget->sizePolicy().verticalPolicy() & QSizePolicy::ExpandFlag))
        grows = true;
      if (layout->stretch(item) > 0) grows = true;
    }
    if (!grows) layout->addStretch();
  }
  KeepTabForFocus(*this);
  DoLoad();
  FillDropDowns();
  const int last = fPages->count() - 1;
  const auto stored = WindowStateIni().ReadInteger(fPreferencesSection, "ActiveTab", fDesignedPage);
  fPages->setCurrentIndex(fIsNew ? 0 : static_cast<int>(std::clamp<int64_t>(stored, 0, last)));
}

void TBaseConnectionConfigForm::FillDropDowns() {
  std::vector<std::string> locations;
  std::vector<std::string> groups;
  for (const auto& connection : fEngine.GetConnections()) {
    locations.push_back(connection.Location);
    groups.push_back(connection.Group);
  }
  FillDropDown(*fLocation, UniqueSorted(std::move(locations)));
  FillDropDown(*fGroup, UniqueSorted(std::move(groups)));
}

void TBaseConnectionConfigForm::DoLoad() {
  fID->setText(ToQ(fConfigData.ID));
  fDescription->setText(ToQ(fConfigData.Description));
  fLocation->setCurrentText(ToQ(fConfigData.Location));
  fGroup->setCurrentText(ToQ(fConfigData.Group));
  for (const auto& editor : fEditors) editor->Load(fConfigData);
}

void TBaseConnectionConfigForm::DoSave() {
  fConfigData.ID = FromQ(fID->text().trimmed());
  fConfigData.Description = FromQ(fDescription->text());
  fConfigData.Location = FromQ(fLocation->currentText());
  fConfigData.Group = FromQ(fGroup->currentText());
  for (const auto& editor : fEditors) editor->Save(fConfigData);
}

std::string TBaseConnectionConfigForm::ValidateID() const {
  const std::string id = FromQ(fID->text().trimmed());
  if (id.empty()) return "ID must not be empty.";
  // Refused here rather than by the main window after the dialog closed, which would lose
  // everything typed. An edit may keep its own ID.
  TConnectionInfo existing;
  if ((fIsNew || id != fOriginalID) && fEngine.TryGetConnectionInfo(id, existing))
    return Format("A connection with ID %s already exists.", id);
  return {};
}

void TBaseConnectionConfigForm::MarkIDInvalid(const std::string& iError) {
  fPages->setCurrentIndex(0);
  fID->setProperty("invalid", true);
  fID->setStyleSheet(QStringLiteral("QLineEdit { border: 2px solid rgb(231, 76, 60); }"));
  fID->setToolTip(ToQ(iError));
  fID->setFocus(Qt::OtherFocusReason);
  fID->selectAll();
}

void TBaseConnectionConfigForm::ClearIDMark() {
  if (!fID->property("invalid").toBool()) return;
  fID->setProperty("invalid", false);
  fID->setStyleSheet({});
  fID->setToolTip({});
}

std::string TBaseConnectionConfigForm::DoValidate() {
  if (std::string error = ValidateID(); !error.empty()) return error;
  for (const auto& editor : fEditors) {
    std::string error = editor->Validate();
    if (!error.empty()) {
      SetInvalidControl(editor->Widget());
      return error;
    }
  }
  return ValidateListenPorts();
}

void TBaseConnectionConfigForm::AddListenPort(std::string iPortPath, std::string iBindPath, std::string iEnabledPath) {
  fListenPorts.push_back({std::move(iPortPath), std::move(iBindPath), std::move(iEnabledPath)});
}

std::string TBaseConnectionConfigForm::ValidateListenPorts() {
  if (fListenPorts.empty()) return {};
  const std::unique_ptr<TBaseConnectionConfigData> typed = SavedCopy();
  const std::unique_ptr<TBaseConnectionConfigData> stored = fConfigData.Clone();
  const TConnectionConfigFields& fields = typed->GetConfigFields();
  // This connection may hold its own port now: that is no conflict.
  TConnectionInfo existing;
  const bool runs = !fIsNew && fEngine.TryGetConnectionInfo(fOriginalID, existing) &&
                    fEngine.GetConnectionState(fOriginalID).State != csStopped;
  for (const TListenPort& listen : fListenPorts) {
    const TConnectionField* port = FindConfigField(fields, listen.Port);
    const TConnectionField* bind = FindConfigField(fields, listen.Bind);
    const TConnectionField* enabled = listen.Enabled.empty() ? nullptr : FindConfigField(fields, listen.Enabled);
    if (!port || (enabled && !std::get<bool>(enabled->Get(*typed)))) continue;
    const int64_t number = std::get<int64_t>(port->Get(*typed));
    if (runs && number == std::get<int64_t>(port->Get(*stored))) continue;
    const QString address = bind ? ToQ(std::get<std::string>(bind->Get(*typed))).trimmed() : QString();
    QTcpServer probe;
    if (probe.listen(address.isEmpty() ? QHostAddress::Any : QHostAddress(address), static_cast<quint16>(number)))
      continue;
    if (probe.serverError() != QAbstractSocket::AddressInUseError) continue;
    if (TConfigFieldEditor* editor = FindEditor(listen.Port)) SetInvalidControl(editor->Widget());
    return Format("Port %d is already in use on this computer: another program or connection listens on it.", number);
  }
  return {};
}

void TBaseConnectionConfigForm::ShowControl(QWidget* iControl) {
  for (int i = 0; i < fPages->count(); ++i)
    if (fPages->widget(i)->isAncestorOf(iControl)) fPages->setCurrentIndex(i);
  iControl->setFocus(Qt::OtherFocusReason);
  if (auto* edit = qobject_cast<QLineEdit*>(iControl)) edit->selectAll();
}

bool TBaseConnectionConfigForm::TryAccept() {
  fInvalidControl = nullptr;
  const std::string error = DoValidate();
  if (!error.empty()) {
    if (std::string idError = ValidateID(); !idError.empty())
      MarkIDInvalid(idError);
    else if (fInvalidControl)
      ShowControl(fInvalidControl);
    Prompter().ShowError(error);
    return false;
  }
  DoSave();
  accept();
  return true;
}

void TBaseConnectionConfigForm::showEvent(QShowEvent* iEvent) {
  QDialog::showEvent(iEvent);
  if (!fFirstShow) return;
  fFirstShow = false;
  RestoreFormPlacement(fPreferencesSection, *this, false);
  RunGuarded([this] { DoAfterShow(); });
}

void TBaseConnectionConfigForm::done(int iResult) {
  if (!fClosed) {
    fClosed = true;
    WindowStateIni().WriteInteger(fPreferencesSection, "ActiveTab", fPages->currentIndex());
    if (!fFirstShow) SaveFormPlacement(fPreferencesSection, *this);
  }
  QDialog::done(iResult);
}

bool TBaseConnectionConfigForm::Register(std::type_index iConfigDataClass, TCreateForm iCreate) {
  Registry()[iConfigDataClass] = std::move(iCreate);
  return true;
}

std::unique_ptr<TBaseConnectionConfigForm> TBaseConnectionConfigForm::Create(QWidget* iParent, TEngine& iEngine,
                                                                             TBaseConnectionConfigData& iConfigData,
                                                                             bool iIsNew) {
  std::unique_ptr<TBaseConnectionConfigForm> form;
  auto found = Registry().find(typeid(iConfigData));
  if (found != Registry().end())
    form = found->second(iParent, iEngine, iConfigData, iIsNew);
  else if (dynamic_cast<TBaseTCPConnectionConfigData*>(&iConfigData))
    form = std::make_unique<TGenericConnectionConfigForm<TBaseTCPConnectionConfigForm>>(iParent, iEngine, iConfigData,
                                                                                        iIsNew);
  else if (dynamic_cast<TBaseParameterConnectionConfigData*>(&iConfigData))
    form = std::make_unique<TGenericConnectionConfigForm<TBaseParameterConnectionConfigForm>>(iParent, iEngine,
                                                                                              iConfigData, iIsNew);
  else
    form = std::make_unique<TGenericConnectionConfigForm<TBaseConnectionConfigForm>>(iParent, iEngine, iConfigData,
                                                                                     iIsNew);
  form->Prepare();
  return form;
}

TBaseParameterConnectionConfigForm::TBaseParameterConnectionConfigForm(QWidget* iParent, TEngine& iEngine,
                                                                       TBaseConnectionConfigData& iConfigData,
                                                                       bool iIsNew)
    : TBaseConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew) {
  QVBoxLayout* page = AddPage("MQTT Bridge");
  auto* text = new QLabel(QStringLiteral(
      "When enabled, the connection will publish parameter changes and listen for parameter updates on the MQTT "
      "broker defined in the global settings."));
  text->setWordWrap(true);
  page->addWidget(text);
  auto* switchRow = new QFormLayout;
  page->addLayout(switchRow);
  AddField(switchRow, "MQTT/Enabled", {.Caption = "Enable MQTT Bridge"});
  QFormLayout* settings = AddGroup(page, "Settings");
  if (auto* prefix = AddField(settings, "MQTT/TopicPrefix", {.Caption = "Topic Prefix:"}))
    fTopicPrefix = qobject_cast<QLineEdit*>(prefix->Widget());
  if (auto* client = AddField(settings, "MQTT/ClientID", {.Caption = "Client ID:"}))
    fClientID = qobject_cast<QLineEdit*>(client->Widget());
  connect(fID, &QLineEdit::textChanged, this, Guarded([this] { UpdatePlaceholders(); }));
  if (fClientID) connect(fClientID, &QLineEdit::textChanged, this, Guarded([this] { UpdatePlaceholders(); }));
}

void TBaseParameterConnectionConfigForm::UpdatePlaceholders() {
  // What the bridge uses while the fields stay empty.
  if (fClientID) fClientID->setPlaceholderText(fID->text());
  if (fTopicPrefix)
    fTopicPrefix->setPlaceholderText(fClientID && !fClientID->text().isEmpty() ? fClientID->text() : fID->text());
}

TBaseTCPConnectionConfigForm::TBaseTCPConnectionConfigForm(QWidget* iParent, TEngine& iEngine,
                                                           TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseParameterConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew) {
  fNetworkGroup = AddGroup(GeneralLayout(), "Network Connection");
  AddField(fNetworkGroup, "Host", {.Caption = "IP/Hostname:"});
  AddField(fNetworkGroup, "Port", {.Caption = "Port:"});
}

}  // namespace quintor
