// The REST API's dialog, apart from the other plain dialogs: the HTTP server's header and the
// HTTP client's both name a THTTPResponse of their own.

#include <QFileDialog>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "GUI/ConnectionConfigForm.h"
#include "Protocols/Web/RESTAPIConnection.h"

namespace quintor {

class TRESTAPIConnectionConfigForm final : public TBaseConnectionConfigForm {
 public:
  TRESTAPIConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData, bool iIsNew)
      : TBaseConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew) {
    QFormLayout* server = AddGroup(GeneralLayout(), "HTTP Server");
    AddField(server, "Port", {.Caption = "Port:"});
    AddField(server, "BindIP", {.Caption = "Bind IP:"});
    AddListenPort("Port", "BindIP");
    AddFieldWithPicker(server, "DocumentRoot", {.Caption = "Document Root:"}, [this](QLineEdit& ioEdit) {
      const QString folder =
          QFileDialog::getExistingDirectory(this, QStringLiteral("Select Document Root"), ioEdit.text());
      if (!folder.isEmpty()) ioEdit.setText(folder);
    });
    QFormLayout* authentication = AddGroup(GeneralLayout(), "Authentication");
    AddField(authentication, "AuthUser", {.Caption = "User:"});
    AddField(authentication, "AuthPassword", {.Caption = "Password:", .Masked = true});
    AddField(authentication, "AuthToken", {.Caption = "Token:"});
    AddFieldPage(AddPage("Parameter Filter (Regular Expressions)"), [this](QFormLayout* iRows) {
      AddField(iRows, "WebSocketParameters", {.Caption = "Parameters pushed to WebSocket clients:"});
    });
    AddFieldPage(AddPage("Allowed Origins"), [this](QFormLayout* iRows) {
      AddField(iRows, "AllowedOrigins", {.Caption = "Origins allowed besides the server's own (one per line):"});
      AddField(iRows, "AllowedHosts", {.Caption = "Names of this gateway besides its own (one per line):"});
    });
    AddRemainingFields(server);
  }
};

namespace {
const bool sRegistered =
    TBaseConnectionConfigForm::Register<TRESTAPIConnectionConfigData, TRESTAPIConnectionConfigForm>();
}  // namespace

}  // namespace quintor
