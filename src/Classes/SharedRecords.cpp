#include "Classes/SharedRecords.h"

#include <algorithm>
#include <limits>

namespace quintor {

TConnectionInfo::TConnectionInfo(const IPersistentObject& iConfig) {
  if (!iConfig) return;
  ID = iConfig->FindString("ID", "");
  ConnectionType = iConfig->FindString("Type", "");
  Description = iConfig->FindString("Description", "");
  Location = iConfig->FindString("Location", "");
  Group = iConfig->FindString("Group", "");
}

TLogMessage::TLogMessage(TLogLevel iLevel, std::string iOrigin, std::string iText)
    : Timestamp(Now()), Level(iLevel), Origin(std::move(iOrigin)), Text(std::move(iText)) {}

IPersistentObject TLogMessage::ToPersistentObject() const {
  auto object = NewPersistentObject();
  object->SetString("Timestamp", DateTimeToISO8601(false, true, Timestamp));
  object->SetString("Level", TEnum<TLogLevel>::ToKey(Level));
  object->SetString("Message", Text);
  object->SetString("Origin", Origin);
  if (Data) object->SetObject("Data", Data->Clone()->AsObject());
  return object;
}

TLogMessage TLogMessage::FromPersistentObject(const IPersistentObject& iObject) {
  TLogMessage result;
  if (!iObject) return result;
  result.Timestamp = ISO8601ToDateTime(iObject->FindString("Timestamp", ""), 0);
  result.Level = TEnum<TLogLevel>::FromKey(iObject->FindString("Level", ""));
  result.Origin = iObject->FindString("Origin", "");
  result.Text = iObject->FindString("Message", "");
  IPersistentObject data;
  if (iObject->FindObject("Data", data)) result.Data = data->Clone()->AsObject();
  return result;
}

IPersistentObject TMQTTSettings::GetConfig() const {
  auto object = NewPersistentObject();
  object->SetString("Host", Host)
      .SetNumber("Port", Port)
      .SetBoolean("UseTLS", UseTLS)
      .SetString("User", User)
      .SetString("Password", Password)
      .SetString("Prefix", Prefix);
  return object;
}

void TMQTTSettings::SetConfig(const IPersistentObject& iConfig) {
  *this = TMQTTSettings();
  if (!iConfig) return;
  Host = iConfig->FindString("Host", Host);
  // A hand-edited file may hold any number; keep it inside the field's range.
  int64_t port = iConfig->FindInteger("Port", Port);
  Port = static_cast<int32_t>(std::clamp<int64_t>(port, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
  UseTLS = iConfig->FindBoolean("UseTLS", UseTLS);
  User = iConfig->FindString("User", "");
  Password = iConfig->FindString("Password", "");
  Prefix = iConfig->FindString("Prefix", "");
}

IPersistentObject TQuintorSettings::GetConfig() const {
  auto object = NewPersistentObject();
  object->SetObject("MQTT", MQTTSettings.GetConfig());
  return object;
}

void TQuintorSettings::SetConfig(const IPersistentObject& iConfig) {
  MQTTSettings.SetConfig(iConfig ? iConfig->FindObjectOrEmpty("MQTT") : NewPersistentObject());
}

TSetParameterValueMessage TSetParameterValueMessage::CreateWithSource(
    std::string iConnection, std::string iParameter, TParameterValue iValue, std::string iSourceConnection,
    std::string iSourceParameter, TParameterValue iSourceValue, std::string iDescription) {
  TSetParameterValueMessage result(std::move(iConnection), std::move(iParameter), std::move(iValue),
                                   std::move(iDescription));
  result.SourceConnection = std::move(iSourceConnection);
  result.SourceParameter = std::move(iSourceParameter);
  result.SourceValue = std::move(iSourceValue);
  return result;
}

}  // namespace quintor
