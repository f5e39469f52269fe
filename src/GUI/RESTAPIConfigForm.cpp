// The dialogs of the HTTP servers (the REST API, the web administration), apart from the other
// plain dialogs: the HTTP server's header and the HTTP client's both name a THTTPResponse of their own.

#include <QFileDialog>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "GUI/ConnectionConfigForm.h"
#include "Protocols/Web/RESTAPIConnection.h"
#include "Protocols/Web/WebAdminConnection.h"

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

// The generic rows, with the listening port checked before OK like every server's.
class TWebAdminConnectionConfigForm final : public TBaseConnectionConfigForm {
 public:
  TWebAdminConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData, bool iIsNew)
      : TBaseConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew) {
    QFormLayout* server = AddGroup(GeneralLayout(), "HTTP Server");
    AddField(server, "Port", {.Caption = "Port:"});
    AddField(server, "BindIP", {.Caption = "Bind IP:"});
    AddListenPort("Port", "BindIP");
    AddRemainingFields(server);
  }
};

namespace {
using TForm = TBaseConnectionConfigForm;
const bool sRegistered = TForm::Register<TRESTAPIConnectionConfigData, TRESTAPIConnectionConfigForm>() &&
                         TForm::Register<TWebAdminConnectionConfigData, TWebAdminConnectionConfigForm>();
}  // namespace

}  // namespace quintor
