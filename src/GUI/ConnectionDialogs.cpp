#include "GUI/ConnectionDialogs.h"

#include "Classes/BaseConnection.h"
#include "GUI/ConnectionConfigForm.h"
#include "GUI/GuiCommon.h"
#include "GUI/SelectConnectionTypeForm.h"

namespace quintor {

namespace {

// The registered types' dialogs, shown modally.
class TStandardConnectionDialogs final : public IConnectionDialogs {
 public:
  std::optional<std::string> SelectConnectionType(QWidget* iParent, const std::string& iCaption) override {
    TSelectConnectionTypeForm form(iParent);
    if (!iCaption.empty()) form.setWindowTitle(ToQ(iCaption));
    if (form.exec() != QDialog::Accepted) return std::nullopt;
    auto type = form.GetSelectedTypeInfo();
    if (!type) return std::nullopt;
    return type->ID;
  }
  std::optional<IPersistentObject> EditConnectionConfig(QWidget* iParent, TEngine& iEngine,
                                                        const IPersistentObject& iConfig, bool iIsNew) override {
    // Raises "Unknown connection type: %s" for a stored type this program does not know; the
    // entry itself stays as it is.
    TConnectionTypeInfo type = TConnectionTypeRegistry::GetConnectionTypeInfo(iConfig->FindString("Type", ""));
    std::unique_ptr<TBaseConnectionConfigData> data = type.CreateConfigDataForConfig(iConfig);
    auto form = TBaseConnectionConfigForm::Create(iParent, iEngine, *data, iIsNew);
    if (form->exec() != QDialog::Accepted) return std::nullopt;
    auto edited = data->GetConfig();
    // Where the connection runs in a redundant pair is the engine's key, not the type's.
    if (auto runOn = iConfig->FindString("RunOn", ""); !runOn.empty()) edited->SetString("RunOn", runOn);
    return edited;
  }
};

std::unique_ptr<IConnectionDialogs>& Current() {
  static std::unique_ptr<IConnectionDialogs> dialogs = CreateStandardConnectionDialogs();
  return dialogs;
}

}  // namespace

std::unique_ptr<IConnectionDialogs> CreateStandardConnectionDialogs() {
  return std::make_unique<TStandardConnectionDialogs>();
}

IConnectionDialogs& ConnectionDialogs() { return *Current(); }

std::unique_ptr<IConnectionDialogs> SetConnectionDialogs(std::unique_ptr<IConnectionDialogs> iDialogs) {
  std::unique_ptr<IConnectionDialogs> previous = std::move(Current());
  Current() = iDialogs ? std::move(iDialogs) : CreateStandardConnectionDialogs();
  return previous;
}

IPersistentObject NewConnectionConfig(const std::string& iTypeID) {
  TConnectionTypeInfo type = TConnectionTypeRegistry::GetConnectionTypeInfo(iTypeID);
  std::unique_ptr<TBaseConnectionConfigData> data = type.ConfigDataClass();
  IPersistentObject config = data->GetConfig();
  config->SetString("Type", iTypeID);
  return config;
}

}  // namespace quintor
