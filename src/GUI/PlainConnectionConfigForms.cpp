// The dialogs of the types whose settings are plain fields: each names its groups and captions
// and leaves the editors to the field table. Every field a dialog does not place itself lands in
// a last group, so a setting added to a table can always be edited.

#include <QFileDialog>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "Classes/Engine.h"
#include "GUI/ConnectionConfigForm.h"
#include "GUI/GuiCommon.h"
#include "Protocols/Airlite/AirliteConnection.h"
#include "Protocols/DHD2200/DHD2200Connection.h"
#include "Protocols/DHDREST/DHDRESTConnection.h"
#include "Protocols/K8055/K8055Connection.h"
#include "Protocols/Prodys/IkusNetConnection.h"
#include "Protocols/Prodys/ProntoNetControlConnection.h"
#include "Protocols/Web/HTTPClientConnection.h"
#include "Protocols/Web/MQTTConnection.h"
#include "Protocols/Web/XMLOutputConnection.h"
#include "lib/emberplus/EmberPlusConsumer.h"
#include "lib/emberplus/EmberPlusProvider.h"

namespace quintor {

class TEmberPlusProviderConnectionConfigForm final : public TBaseConnectionConfigForm {
 public:
  TEmberPlusProviderConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData,
                                         bool iIsNew)
      : TBaseConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew) {
    QFormLayout* server = AddGroup(GeneralLayout(), "Ember+ Provider");
    AddField(server, "Port", {.Caption = "Port:"});
    AddField(server, "BindIP", {.Caption = "Bind IP:"});
    AddListenPort("Port", "BindIP");
    AddField(server, "KeepaliveInterval", {.Caption = "Keep-alive interval (seconds):"});
    AddField(server, "ReadTimeout", {.Caption = "Read timeout (seconds):"});
    AddFieldPage(AddPage("Parameter Filter"), [this](QFormLayout* iRows) {
      AddField(iRows, "ParameterFilter", {.Caption = "Parameter Filter (Regular Expressions)"});
    });
    AddRemainingFieldsGroup(GeneralLayout(), "Settings");
  }
};

class TEmberPlusConsumerConnectionConfigForm final : public TBaseTCPConnectionConfigForm {
 public:
  TEmberPlusConsumerConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData,
                                         bool iIsNew)
      : TBaseTCPConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew) {
    QFormLayout* settings = AddGroup(GeneralLayout(), "Settings");
    AddField(settings, "MatrixSupport", {.Caption = "Matrix support:"});
    AddFieldPage(AddPage("Parameter Filter"), [this](QFormLayout* iRows) {
      AddField(iRows, "ParameterFilter", {.Caption = "Parameter Filter (one path prefix per line)"});
    });
    AddRemainingFields(settings);
  }
};

class TAirliteConnectionConfigForm final : public TBaseParameterConnectionConfigForm {
 public:
  TAirliteConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData, bool iIsNew)
      : TBaseParameterConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew) {
    QFormLayout* network = AddGroup(GeneralLayout(), "Network Connection to Controller Software");
    AddField(network, "Host", {.Caption = "IP/Hostname:"});
    AddField(network, "SendPort", {.Caption = "UDP Send Port:"});
    AddField(network, "ReceivePort", {.Caption = "UDP Receive Port:"});
    QFormLayout* library = AddGroup(GeneralLayout(), "Vendor Library");
    AddFileField(library, "LibraryPath", {.Caption = "Library Path:"}, QStringLiteral("Select Vendor Library"),
                 QStringLiteral("Libraries (*.so *.so.*);;Any File (*)"));
    AddRemainingFieldsGroup(GeneralLayout(), "Settings");
  }
};

class TXMLOutputConnectionConfigForm final : public TBaseParameterConnectionConfigForm {
 public:
  TXMLOutputConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData,
                                 bool iIsNew)
      : TBaseParameterConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew) {
    QFormLayout* output = AddGroup(GeneralLayout(), "Output");
    AddFieldWithPicker(output, "Filename", {.Caption = "Output File:"}, [this](QLineEdit& ioEdit) {
      QFileDialog dialog(this, QStringLiteral("Select Output File"), ioEdit.text(),
                         QStringLiteral("XML Files (*.xml);;Any File (*)"));
      dialog.setAcceptMode(QFileDialog::AcceptSave);
      dialog.setDefaultSuffix(QStringLiteral("xml"));
      if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        ioEdit.setText(dialog.selectedFiles().first());
    });
    AddFieldPage(AddPage("XML Template"), [this](QFormLayout* iRows) {
      AddField(iRows, "Template", {.Caption = "XML Template", .MultiLine = true});
    });
    AddRemainingFields(output);
  }
};

class TBaseProdysConnectionConfigForm : public TBaseTCPConnectionConfigForm {
 public:
  TBaseProdysConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData,
                                  bool iIsNew)
      : TBaseTCPConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew) {
    AddField(NetworkGroup(), "PollInterval", {.Caption = "Poll interval (seconds):"});
    fSettingsPage = AddPage("Settings");
  }

 protected:
  QVBoxLayout* SettingsPage() const { return fSettingsPage; }

 private:
  QVBoxLayout* fSettingsPage;
};

class TProntoNetControlConnectionConfigForm final : public TBaseProdysConnectionConfigForm {
 public:
  TProntoNetControlConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData,
                                        bool iIsNew)
      : TBaseProdysConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew) {
    QFormLayout* codec = AddGroup(SettingsPage(), "Codec Properties");
    AddField(codec, "LineCount", {.Caption = "Line count:"});
    AddRemainingFields(codec);
  }
};

class TIkusNetConnectionConfigForm final : public TBaseProdysConnectionConfigForm {
 public:
  TIkusNetConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData, bool iIsNew)
      : TBaseProdysConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew) {
    QFormLayout* authentication = AddGroup(SettingsPage(), "Authentication");
    AddField(authentication, "User", {.Caption = "User:"});
    AddField(authentication, "Password", {.Caption = "Password:", .Masked = true});
    QFormLayout* codec = AddGroup(SettingsPage(), "Codec Properties");
    AddField(codec, "CodecCount", {.Caption = "Codec count:", .Fallback = ifKeep});
    AddField(codec, "LineCount", {.Caption = "Line count:", .Fallback = ifKeep});
    AddRemainingFields(codec);
  }
};

class TDHDRESTConnectionConfigForm final : public TBaseParameterConnectionConfigForm {
 public:
  TDHDRESTConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData, bool iIsNew)
      : TBaseParameterConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew) {
    QFormLayout* network = AddGroup(GeneralLayout(), "Network Connection");
    AddField(network, "Host", {.Caption = "IP/Hostname:"});
    AddField(network, "Port", {.Caption = "Port:"});
    AddField(network, "Token", {.Caption = "Auth Token:"});
    AddRemainingFields(network);
  }
};

class TDHD2200ConnectionConfigForm final : public TBaseTCPConnectionConfigForm {
 public:
  TDHD2200ConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData, bool iIsNew)
      : TBaseTCPConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew) {
    AddRemainingFields(NetworkGroup());
  }
};

class TK8055ConnectionConfigForm final : public TBaseParameterConnectionConfigForm {
 public:
  TK8055ConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData, bool iIsNew)
      : TBaseParameterConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew) {
    QFormLayout* settings = AddGroup(GeneralLayout(), "K8055 Settings");
    AddField(settings, "CardAddress", {.Caption = "Card Address (0-3):"});
    AddField(settings, "PollInterval", {.Caption = "Poll interval (milliseconds):"});
    AddRemainingFields(settings);
  }
};

class THTTPClientConnectionConfigForm final : public TBaseParameterConnectionConfigForm {
 public:
  THTTPClientConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData,
                                  bool iIsNew)
      : TBaseParameterConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew) {
    QFormLayout* request = AddGroup(GeneralLayout(), "HTTP Request");
    AddField(request, "URL", {.Caption = "URL:"});
    AddField(request, "AuthUser", {.Caption = "User:"});
    AddField(request, "AuthPassword", {.Caption = "Password:", .Masked = true});
    AddField(request, "AuthToken", {.Caption = "Token:"});
    AddFileField(request, "CAFile", {.Caption = "CA File:"}, QStringLiteral("Select CA File"),
                 QStringLiteral("Certificates (*.pem *.crt *.cer);;Any File (*)"));
    QFormLayout* polling = AddGroup(GeneralLayout(), "Polling");
    AddField(polling, "PollingEnabled", {.Caption = "Enable polling"});
    AddField(polling, "PollingInterval", {.Caption = "Polling interval (milliseconds):"});
    AddField(polling, "ParseMode", {.Caption = "Parse mode:"});
    AddRemainingFields(polling);
  }
};

class TMQTTConnectionConfigForm final : public TBaseParameterConnectionConfigForm {
 public:
  TMQTTConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData, bool iIsNew)
      : TBaseParameterConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew) {
    QFormLayout* broker = AddGroup(GeneralLayout(), "Broker");
    AddField(broker, "Host", {.Caption = "Host:"});
    AddField(broker, "Port", {.Caption = "Port:"});
    AddField(broker, "UseSSL", {.Caption = "Use SSL connection"});
    AddField(broker, "ClientID", {.Caption = "Client ID:"});
    AddField(broker, "User", {.Caption = "User:"});
    AddField(broker, "Password", {.Caption = "Password:", .Masked = true});
    AddFieldPage(AddPage("Subscribed Topics"), [this](QFormLayout* iRows) {
      AddField(iRows, "SubscribedTopics", {.Caption = "Subscribed topics (one per line):"});
    });
    AddFieldPage(AddPage("Published Topics"), [this](QFormLayout* iRows) {
      AddField(iRows, "PublishedTopics", {.Caption = "Published topics (one per line):"});
      AddField(iRows, "AllowAnyPublish", {.Caption = "Allow dynamic publish to topics not listed here"});
    });
    AddRemainingFields(broker);
  }

 protected:
  std::string DoValidate() override {
    std::string error = TBaseParameterConnectionConfigForm::DoValidate();
    if (!error.empty()) return error;
    auto copy = SavedCopy();
    error = dynamic_cast<TMQTTConnectionConfigData&>(*copy).ValidateTopics();
    if (error.empty()) return error;
    // Named by its page: the two lists look alike. A filter error is about the subscriptions.
    const bool subscribed = error.find("topic filter") != std::string::npos;
    if (TConfigFieldEditor* editor = FindEditor(subscribed ? "SubscribedTopics" : "PublishedTopics"))
      SetInvalidControl(editor->Widget());
    return (subscribed ? "Subscribed Topics: " : "Published Topics: ") + error;
  }
};

namespace {
using TForm = TBaseConnectionConfigForm;
const bool sRegistered =
    TForm::Register<TEmberPlusProviderConnectionConfigData, TEmberPlusProviderConnectionConfigForm>() &&
    TForm::Register<TEmberPlusConsumerConnectionConfigData, TEmberPlusConsumerConnectionConfigForm>() &&
    TForm::Register<TAirliteConnectionConfigData, TAirliteConnectionConfigForm>() &&
    TForm::Register<TWebstationConnectionConfigData, TAirliteConnectionConfigForm>() &&
    TForm::Register<TXMLOutputConnectionConfigData, TXMLOutputConnectionConfigForm>() &&
    TForm::Register<TProntoNetControlConnectionConfigData, TProntoNetControlConnectionConfigForm>() &&
    TForm::Register<TIkusNetConnectionConfigData, TIkusNetConnectionConfigForm>() &&
    TForm::Register<TDHDRESTConnectionConfigData, TDHDRESTConnectionConfigForm>() &&
    TForm::Register<TDHD2200ConnectionConfigData, TDHD2200ConnectionConfigForm>() &&
    TForm::Register<TK8055ConnectionConfigData, TK8055ConnectionConfigForm>() &&
    TForm::Register<THTTPClientConnectionConfigData, THTTPClientConnectionConfigForm>() &&
    TForm::Register<TMQTTConnectionConfigData, TMQTTConnectionConfigForm>();
}  // namespace

}  // namespace quintor
