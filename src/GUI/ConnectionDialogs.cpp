#include "GUI/ConnectionDialogs.h"

#include "Classes/BaseConnection.h"
#include "GUI/GuiCommon.h"

namespace quintor {

namespace {

// Until the type dialogs exist: a type is chosen from a plain list and kept with its defaults.
class TStandardConnectionDialogs final : public IConnectionDialogs {
 public:
  std::optional<std::string> SelectConnectionType(QWidget*, const std::string& iCaption) override {
    std::vector<TConnectionTypeInfo> types = TConnectionTypeRegistry::GetConnectionTypes();
    std::vector<std::string> items;
    for (const auto& type : types) items.push_back(type.Category + " - " + type.Description);
    auto index = Prompter().SelectItem(iCaption, "Select Connection Type", items, -1);
    if (!index) return std::nullopt;
    return types[*index].ID;
  }
  std::optional<IPersistentObject> EditConnectionConfig(QWidget*, TEngine&, const IPersistentObject& iConfig,
                                                        bool) override {
    return DeepCopyPersistentObject(iConfig);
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
