// The webhooks dialog: the 64 targets in a list, each edited in "Edit Webhook Target".

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "GUI/ConnectionConfigForm.h"
#include "GUI/GuiCommon.h"
#include "GUI/TargetList.h"
#include "Protocols/Web/WebhooksConnection.h"

namespace quintor {

// "Edit Webhook Target": the groups shown follow the method.
class TWebhookTargetForm final : public QDialog {
 public:
  TWebhookTargetForm(QWidget* iParent, const TWebhookTarget& iTarget) : QDialog(iParent) {
    setWindowTitle(QStringLiteral("Edit Webhook Target"));
    resize(520, 480);
    auto* layout = new QVBoxLayout(this);
    auto* fields = new QFormLayout;
    layout->addLayout(fields);
    fMethod = new QComboBox;
    for (int i = 0; i < TEnum<TWebhookMethod>::Count(); ++i)
      fMethod->addItem(ToQ(TEnum<TWebhookMethod>::ToCaption(TEnum<TWebhookMethod>::FromOrd(i))));
    fURL = new QLineEdit(ToQ(iTarget.URL));
    fUser = new QLineEdit(ToQ(iTarget.AuthUser));
    fPassword = new QLineEdit(ToQ(iTarget.AuthPassword));
    fPassword->setEchoMode(QLineEdit::Password);
    fields->addRow(QStringLiteral("Method:"), fMethod);
    fields->addRow(QStringLiteral("URL:"), fURL);
    fields->addRow(QStringLiteral("User:"), fUser);
    fields->addRow(QStringLiteral("Password:"), fPassword);

    fQuery = new QGroupBox(QStringLiteral("Query Parameters"));
    auto* query = new QVBoxLayout(fQuery);
    fParameters = new QTableWidget(0, 2);
    fParameters->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Value")});
    fParameters->horizontalHeader()->setStretchLastSection(true);
    fParameters->verticalHeader()->hide();
    for (const auto& parameter : iTarget.Parameters) AddParameter(parameter.Parameter, parameter.Value);
    query->addWidget(fParameters);
    auto* rowButtons = new QHBoxLayout;
    auto* add = new QPushButton(QStringLiteral("Add"));
    auto* remove = new QPushButton(QStringLiteral("Delete"));
    rowButtons->addWidget(add);
    rowButtons->addWidget(remove);
    rowButtons->addStretch();
    query->addLayout(rowButtons);
    layout->addWidget(fQuery);

    fPayloadGroup = new QGroupBox(QStringLiteral("Payload"));
    auto* payload = new QFormLayout(fPayloadGroup);
    fContentType = new QComboBox;
    for (int i = 0; i < TEnum<TWebhookContentType>::Count(); ++i)
      fContentType->addItem(ToQ(TEnum<TWebhookContentType>::ToCaption(TEnum<TWebhookContentType>::FromOrd(i))));
    fManualContentType = new QLineEdit(ToQ(iTarget.ManualContentType));
    fDestination = new QLineEdit(ToQ(iTarget.Destination));
    fPayload = new QPlainTextEdit(ToQ(iTarget.Payload));
    payload->addRow(QStringLiteral("Content Type:"), fContentType);
    payload->addRow(QString(), fManualContentType);
    payload->addRow(QStringLiteral("Destination:"), fDestination);
    payload->addRow(QStringLiteral("Payload:"), fPayload);
    layout->addWidget(fPayloadGroup);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(add, &QPushButton::clicked, this, Guarded([this] { AddParameter({}, {}); }));
    connect(remove, &QPushButton::clicked, this, Guarded([this] {
              if (fParameters->currentRow() >= 0) fParameters->removeRow(fParameters->currentRow());
            }));
    connect(fMethod, &QComboBox::currentIndexChanged, this, Guarded([this] { UpdateGroups(); }));
    connect(fContentType, &QComboBox::currentIndexChanged, this, Guarded([this] { UpdateGroups(); }));
    fMethod->setCurrentIndex(TEnum<TWebhookMethod>::ToOrd(iTarget.Method));
    fContentType->setCurrentIndex(TEnum<TWebhookContentType>::ToOrd(iTarget.ContentType));
    UpdateGroups();
    KeepTabForFocus(*this);
  }

  TWebhookTarget Target() const {
    TWebhookTarget target;
    target.Method = TEnum<TWebhookMethod>::FromOrd(std::max(0, fMethod->currentIndex()));
    target.URL = FromQ(fURL->text().trimmed());
    target.AuthUser = FromQ(fUser->text());
    target.AuthPassword = FromQ(fPassword->text());
    target.ContentType = TEnum<TWebhookContentType>::FromOrd(std::max(0, fContentType->currentIndex()));
    target.ManualContentType = FromQ(fManualContentType->text());
    target.Destination = FromQ(fDestination->text());
    target.Payload = FromQ(fPayload->toPlainText());
    for (int row = 0; row < fParameters->rowCount(); ++row) {
      auto text = [&](int iColumn) {
        return fParameters->item(row, iColumn) ? FromQ(fParameters->item(row, iColumn)->text()) : "";
      };
      if (!text(0).empty()) target.Parameters.push_back({text(0), text(1)});
    }
    return target;
  }

 private:
  void AddParameter(const std::string& iName, const std::string& iValue) {
    const int row = fParameters->rowCount();
    fParameters->insertRow(row);
    fParameters->setItem(row, 0, new QTableWidgetItem(ToQ(iName)));
    fParameters->setItem(row, 1, new QTableWidgetItem(ToQ(iValue)));
  }
  void UpdateGroups() {
    const auto method = TEnum<TWebhookMethod>::FromOrd(std::max(0, fMethod->currentIndex()));
    fQuery->setVisible(method == wmGET || method == wmPOST || method == wmPOSTFormData);
    const bool raw = method == wmPOSTRaw || method == wmPUT;
    fPayloadGroup->setVisible(raw || method == wmMattermost);
    fContentType->setVisible(raw);
    fManualContentType->setVisible(raw && fContentType->currentIndex() == TEnum<TWebhookContentType>::ToOrd(wctManual));
    fDestination->setVisible(method == wmMattermost);
  }

  QComboBox* fMethod;
  QLineEdit* fURL;
  QLineEdit* fUser;
  QLineEdit* fPassword;
  QGroupBox* fQuery;
  QTableWidget* fParameters;
  QGroupBox* fPayloadGroup;
  QComboBox* fContentType;
  QLineEdit* fManualContentType;
  QLineEdit* fDestination;
  QPlainTextEdit* fPayload;
};

class TWebhooksConnectionConfigForm final : public TBaseParameterConnectionConfigForm {
 public:
  TWebhooksConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData, bool iIsNew)
      : TBaseParameterConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew) {
    QFormLayout* settings = AddGroup(GeneralLayout(), "Settings");
    AddFileField(settings, "CAFile", {.Caption = "CA File:"}, QStringLiteral("Select CA File"),
                 QStringLiteral("Certificates (*.pem *.crt *.cer);;Any File (*)"));
    AddRemainingFields(settings);
    Claim("Targets");
    fWork = Config().Targets;
    TTargetList::THooks hooks;
    hooks.Texts = [this](size_t iSlot) {
      const TWebhookTarget& target = fWork[iSlot];
      return std::vector<std::string>{TEnum<TWebhookMethod>::ToCaption(target.Method), target.URL};
    };
    hooks.Edit = [this](size_t iSlot) {
      TWebhookTargetForm form(this, fWork[iSlot]);
      if (form.exec() == QDialog::Accepted) fWork[iSlot] = form.Target();
    };
    hooks.CopyJSON = [this](size_t iSlot) { return WebhookTargetToClipboardText(fWork[iSlot]); };
    hooks.Paste = [this](size_t iSlot, const std::string& iJSON) {
      fWork[iSlot] = WebhookTargetFromClipboardText(iJSON);
      return true;
    };
    QVBoxLayout* page = AddPage("Targets");
    fTargets = new TTargetList({"Method", "URL"}, WebhookTargetCount, WebhookTargetClipboardFormat,
                               "TargetColumns " + iConfigData.ID, {}, std::move(hooks));
    page->addWidget(fTargets, 1);
  }

 protected:
  void DoLoad() override {
    TBaseParameterConnectionConfigForm::DoLoad();
    fWork = Config().Targets;
    fTargets->Refresh();
  }
  void DoSave() override {
    TBaseParameterConnectionConfigForm::DoSave();
    Config().Targets = fWork;
  }

 private:
  TWebhooksConnectionConfigData& Config() const { return dynamic_cast<TWebhooksConnectionConfigData&>(ConfigData()); }

  TWebhookTargetArray fWork;
  TTargetList* fTargets;
};

namespace {
const bool sRegistered =
    TBaseConnectionConfigForm::Register<TWebhooksConnectionConfigData, TWebhooksConnectionConfigForm>();
}  // namespace

}  // namespace quintor
