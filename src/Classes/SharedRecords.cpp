#include "Classes/SharedRecords.h"

#include <unistd.h>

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

void TLogMessage::AppendJSon(std::string& ioOut) const {
  ioOut += "{\"Timestamp\":";
  AppendJSonString(ioOut, DateTimeToISO8601(false, true, Timestamp));
  ioOut += ",\"Level\":";
  AppendJSonString(ioOut, TEnum<TLogLevel>::ToKey(Level));
  ioOut += ",\"Message\":";
  AppendJSonString(ioOut, Text);
  ioOut += ",\"Origin\":";
  AppendJSonString(ioOut, Origin);
  if (Data) {
    ioOut += ",\"Data\":";
    Data->AppendJSon(ioOut);
  }
  ioOut += '}';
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

const TConfigFieldTable<TMQTTSettings>& TMQTTSettings::ConfigFields() {
  using F = TConfigFieldBuilder<TMQTTSettings>;
  // A hand-edited file may hold any number: the port is kept inside an int's range; the broker
  // connection reports a port it cannot use.
  static const TConfigFieldTable<TMQTTSettings> sFields({
      F::String("Host", &TMQTTSettings::Host, "127.0.0.1"),
      F::Integer("Port", &TMQTTSettings::Port, 1883, 1, 65535, false),
      F::Boolean("UseTLS", &TMQTTSettings::UseTLS),
      F::String("User", &TMQTTSettings::User),
      F::String("Password", &TMQTTSettings::Password),
      F::String("Prefix", &TMQTTSettings::Prefix),
  });
  return sFields;
}

IPersistentObject TMQTTSettings::GetConfig() const {
  auto object = NewPersistentObject();
  ConfigFields().Write(*this, *object);
  return object;
}

void TMQTTSettings::SetConfig(const IPersistentObject& iConfig) {
  ConfigFields().SetDefaults(*this);
  if (iConfig) ConfigFields().Read(*this, *iConfig);
}

bool LogLevelPasses(TLogLevel iLevel, TLogLevel iMinimum) {
  // The enumeration's own order is not one of severity.
  auto severity = [](TLogLevel iValue) {
    switch (iValue) {
      case llDebug: return 0;
      case llInfo: return 1;
      case llWarning: return 2;
      case llError: return 3;
    }
    return 3;
  };
  return severity(iLevel) >= severity(iMinimum);
}

std::string LocalHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == 0) return "localhost";
  return name;
}

const TConfigFieldTable<TRedundancySettings>& TRedundancySettings::ConfigFields() {
  using F = TConfigFieldBuilder<TRedundancySettings>;
  static const TConfigFieldTable<TRedundancySettings> sFields({
      F::Boolean("Enabled", &TRedundancySettings::Enabled, false),
      F::Simple("Endpoints", cfkStringList, &TRedundancySettings::Endpoints,
                std::vector<std::string>{"http://127.0.0.1:2379"}),
      F::String("Group", &TRedundancySettings::Group, "quintor"),
      F::String("NodeName", &TRedundancySettings::NodeName, LocalHostName()),
      // etcd grants no lease shorter than about 2 s on its default timing.
      F::Integer("LeaseTTL", &TRedundancySettings::LeaseTTL, 3, 2, 3600, false, cirClampToRange),
  });
  return sFields;
}

const TConfigFieldTable<TQuintorSettings>& TQuintorSettings::ConfigFields() {
  using F = TConfigFieldBuilder<TQuintorSettings>;
  static const TConfigFieldTable<TQuintorSettings> sFields({
      F::Object("MQTT", &TQuintorSettings::MQTTSettings, TMQTTSettings::ConfigFields()),
      F::Integer("LogRetentionDays", &TQuintorSettings::LogRetentionDays, 30, 0, 1000000, false, cirClampToRange),
      F::Enum("LogLevel", &TQuintorSettings::LogLevel, llDebug),
      F::Boolean("Metrics", &TQuintorSettings::Metrics, true),
      F::Object("Redundancy", &TQuintorSettings::Redundancy, TRedundancySettings::ConfigFields()),
  });
  return sFields;
}

IPersistentObject TQuintorSettings::GetConfig() const {
  auto object = NewPersistentObject();
  ConfigFields().Write(*this, *object);
  return object;
}

void TQuintorSettings::SetConfig(const IPersistentObject& iConfig) {
  ConfigFields().SetDefaults(*this);
  if (iConfig) ConfigFields().Read(*this, *iConfig);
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
