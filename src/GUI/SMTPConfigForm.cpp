// The e-mail dialog: the server, the defaults, the 64 targets, and "Send Test E-Mail", which
// sends off the GUI thread with the settings as they stand in the dialog.

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "GUI/ConnectionConfigForm.h"
#include "GUI/GuiCommon.h"
#include "GUI/GuiWorker.h"
#include "GUI/TargetList.h"
#include "Protocols/Web/SMTPConnection.h"

namespace quintor {

// "Edit SMTP Target"
class TSMTPTargetForm final : public QDialog {
 public:
  TSMTPTargetForm(QWidget* iParent, const TSMTPTarget& iTarget) : QDialog(iParent) {
    setWindowTitle(QStringLiteral("E-Mail Settings (leave empty to use defaults)"));
    resize(480, 360);
    auto* layout = new QVBoxLayout(this);
    auto* fields = new QFormLayout;
    layout->addLayout(fields);
    fRecipient = new QLineEdit(ToQ(iTarget.Recipient));
    fSubject = new QLineEdit(ToQ(iTarget.Subject));
    fBody = new QPlainTextEdit(ToQ(iTarget.Body));
    fields->addRow(QStringLiteral("Recipient:"), fRecipient);
    fields->addRow(QStringLiteral("Subject:"), fSubject);
    fields->addRow(QStringLiteral("Body:"), fBody);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    KeepTabForFocus(*this);
  }
  TSMTPTarget Target() const {
    return {FromQ(fRecipient->text()), FromQ(fSubject->text()), FromQ(fBody->toPlainText())};
  }

 private:
  QLineEdit* fRecipient;
  QLineEdit* fSubject;
  QPlainTextEdit* fBody;
};

class TSMTPConnectionConfigForm final : public TBaseParameterConnectionConfigForm {
 public:
  TSMTPConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData, bool iIsNew)
      : TBaseParameterConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew) {
    QFormLayout* server = AddGroup(GeneralLayout(), "SMTP Server");
    AddField(server, "Host", {.Caption = "Server:"});
    AddField(server, "Port", {.Caption = "Port:"});
    AddField(server, "Encryption", {.Caption = "Encryption:"});
    AddField(server, "User", {.Caption = "User:"});
    AddField(server, "Password", {.Caption = "Password:", .Masked = true});
    AddField(server, "SenderAddress", {.Caption = "Sender Address:"});
    AddFileField(server, "CAFile", {.Caption = "CA File:"}, QStringLiteral("Select CA File"),
                 QStringLiteral("Certificates (*.pem *.crt *.cer);;Any File (*)"));
    auto* row = new QHBoxLayout;
    auto* test = new QPushButton(QStringLiteral("Send Test E-Mail"));
    test->setObjectName(QStringLiteral("SendTestEmail"));
    auto* busy = new QProgressBar;
    busy->setRange(0, 0);
    row->addWidget(test);
    row->addWidget(busy);
    row->addStretch();
    server->addRow(row);
    fWorker = std::make_unique<TGuiWorker>(test, busy);
    connect(test, &QPushButton::clicked, this, Guarded([this] { SendTest(); }));

    QVBoxLayout* templatePage = AddPage("Template");
    QFormLayout* defaults = AddGroup(templatePage, "Defaults");
    AddField(defaults, "DefaultRecipient", {.Caption = "Recipient:"});
    AddField(defaults, "DefaultSubject", {.Caption = "Subject:"});
    fBody = new QPlainTextEdit;
    fBody->setObjectName(QStringLiteral("DefaultBody"));
    defaults->addRow(QStringLiteral("Body:"), fBody);
    Claim("DefaultBody");
    Claim("Targets");
    AddRemainingFields(server);

    TTargetList::THooks hooks;
    hooks.Texts = [this](size_t iSlot) {
      const TSMTPTarget& target = fWork[iSlot];
      QString body = ToQ(target.Body);
      body.replace(QLatin1String("\r\n"), QLatin1String(" ")).replace(QLatin1Char('\n'), QLatin1Char(' '));
      return std::vector<std::string>{target.Recipient, target.Subject, FromQ(body)};
    };
    hooks.Edit = [this](size_t iSlot) {
      TSMTPTargetForm form(this, fWork[iSlot]);
      if (form.exec() == QDialog::Accepted) fWork[iSlot] = form.Target();
    };
    hooks.CopyJSON = [this](size_t iSlot) { return SMTPTargetToClipboardText(fWork[iSlot]); };
    hooks.Paste = [this](size_t iSlot, const std::string& iJSON) {
      return SMTPTargetFromClipboardText(iJSON, fWork[iSlot]);
    };
    hooks.CellEdited = [this](size_t iSlot, int iColumn, const std::string& iText) {
      (iColumn == 0 ? fWork[iSlot].Recipient : fWork[iSlot].Subject) = iText;
    };
    fTargets = new TTargetList({"Recipient", "Subject", "Body"}, SMTPTargetCount, SMTPTargetClipboardFormat,
                               "TargetColumns " + iConfigData.ID, {0, 1}, std::move(hooks));
    AddPage("Targets")->addWidget(fTargets, 1);
  }

 protected:
  void DoLoad() override {
    TBaseParameterConnectionConfigForm::DoLoad();
    fWork = Config().Targets;
    fBody->setPlainText(ToQ(Config().DefaultBody));
    fTargets->Refresh();
  }
  void DoSave() override {
    TBaseParameterConnectionConfigForm::DoSave();
    Config().Targets = fWork;
    Config().DefaultBody = FromQ(fBody->toPlainText());
  }

 private:
  TSMTPConnectionConfigData& Config() const { return dynamic_cast<TSMTPConnectionConfigData&>(ConfigData()); }

  void SendTest() {
    const std::string error = DoValidate();
    if (!error.empty()) throw Exception(error);
    auto copy = SavedCopy();
    const auto& config = dynamic_cast<const TSMTPConnectionConfigData&>(*copy);
    auto recipient = Prompter().InputQuery("Send test e-mail", "Recipient address:", config.DefaultRecipient);
    if (!recipient) return;
    fWorker->Start([settings = config.SMTPSettings, to = *recipient](const std::atomic<bool>& iCancelled) {
      SendEmailNow(settings, {to, SMTPTestSubject, SMTPTestBody}, {}, [&iCancelled] { return iCancelled.load(); });
      return [] { Prompter().ShowInformation(SMTPTestSuccess); };
    });
  }

  TSMTPTargetArray fWork;
  QPlainTextEdit* fBody;
  TTargetList* fTargets;
  std::unique_ptr<TGuiWorker> fWorker;
};

namespace {
const bool sRegistered = TBaseConnectionConfigForm::Register<TSMTPConnectionConfigData, TSMTPConnectionConfigForm>();
}  // namespace

}  // namespace quintor
