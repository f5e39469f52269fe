#include "Classes/SharedRecords.h"

#include <gtest/gtest.h>

namespace quintor {
namespace {

std::vector<std::string> NamesOf(const IPersistentObject& iObject) {
  std::vector<std::string> names;
  iObject->GetNames(names);
  return names;
}

TEST(SharedRecordsTest, MQTTSettingsDefaultsFromEmptyOrMistypedObject) {
  struct Case {
    const char* Name;
    std::string JSON;
  };
  const Case cases[] = {
      {"empty", "{}"},
      {"mistyped", R"({"Host": true, "Port": "x", "UseTLS": "yes", "User": [], "Password": {}, "Prefix": null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TMQTTSettings settings;
    settings.Host = "broker";
    settings.Port = 1;
    settings.UseTLS = true;
    settings.User = settings.Password = settings.Prefix = "old";
    settings.SetConfig(ParsePersistentJSON(c.JSON)->AsObject());
    EXPECT_EQ(settings.Host, "127.0.0.1");
    EXPECT_EQ(settings.Port, 1883);
    EXPECT_FALSE(settings.UseTLS);
    EXPECT_EQ(settings.User, "");
    EXPECT_EQ(settings.Password, "");
    EXPECT_EQ(settings.Prefix, "");
  }
}

TEST(SharedRecordsTest, QuintorSettingsRoundTripAndMissingMQTTObject) {
  TQuintorSettings settings;
  settings.MQTTSettings = {"mqtt.example", 8883, true, "user", "secret", "studio/a"};
  settings.LogRetentionDays = 7;
  settings.LogLevel = llWarning;
  settings.Metrics = false;
  auto config = settings.GetConfig();
  EXPECT_EQ(NamesOf(config),
            (std::vector<std::string>{"MQTT", "LogRetentionDays", "LogLevel", "Metrics", "Redundancy"}));
  auto mqtt = config->FindObjectOrEmpty("MQTT");
  EXPECT_EQ(NamesOf(mqtt), (std::vector<std::string>{"Host", "Port", "UseTLS", "User", "Password", "Prefix"}));
  EXPECT_EQ(mqtt->FindValue("Port")->GetType(), ptNumber);
  EXPECT_EQ(mqtt->FindValue("UseTLS")->GetType(), ptBoolean);

  TQuintorSettings read;
  read.SetConfig(ParsePersistentJSON(config->AsJSon())->AsObject());
  EXPECT_EQ(read.MQTTSettings.Host, "mqtt.example");
  EXPECT_EQ(read.MQTTSettings.Port, 8883);
  EXPECT_TRUE(read.MQTTSettings.UseTLS);
  EXPECT_EQ(read.MQTTSettings.User, "user");
  EXPECT_EQ(read.MQTTSettings.Password, "secret");
  EXPECT_EQ(read.MQTTSettings.Prefix, "studio/a");
  EXPECT_EQ(read.LogRetentionDays, 7);
  EXPECT_EQ(read.LogLevel, llWarning);
  EXPECT_FALSE(read.Metrics);

  for (const char* json : {"{}", R"({"MQTT": "broker"})", R"({"MQTT": [1]})"}) {
    SCOPED_TRACE(json);
    read.SetConfig(ParsePersistentJSON(json)->AsObject());
    EXPECT_EQ(read.MQTTSettings.Host, "127.0.0.1");
    EXPECT_EQ(read.MQTTSettings.Port, 1883);
    EXPECT_EQ(read.MQTTSettings.Prefix, "");
    // Settings files from before these keys keep every log line for 30 days, with metrics.
    EXPECT_EQ(read.LogRetentionDays, 30);
    EXPECT_EQ(read.LogLevel, llDebug);
    EXPECT_TRUE(read.Metrics);
  }
}

TEST(SharedRecordsTest, RedundancySettingsDefaultOffAndRoundTrip) {
  TQuintorSettings settings;
  settings.SetConfig(ParsePersistentJSON("{}")->AsObject());
  // A gateway whose file says nothing about redundancy runs alone, as before.
  EXPECT_FALSE(settings.Redundancy.Enabled);
  EXPECT_EQ(settings.Redundancy.Endpoints, (std::vector<std::string>{"http://127.0.0.1:2379"}));
  EXPECT_EQ(settings.Redundancy.Group, "quintor");
  EXPECT_EQ(settings.Redundancy.NodeName, LocalHostName());
  EXPECT_EQ(settings.Redundancy.LeaseTTL, 3);
  EXPECT_EQ(NamesOf(settings.GetConfig()->FindObjectOrEmpty("Redundancy")),
            (std::vector<std::string>{"Enabled", "Endpoints", "Group", "NodeName", "LeaseTTL"}));

  settings.SetConfig(ParsePersistentJSON(R"({"Redundancy":{"Enabled":true,"Endpoints":["http://10.0.0.1:2379",)"
                                         R"(7,"http://10.0.0.2:2379"],"Group":"studio-b","NodeName":"gw-2",)"
                                         R"("LeaseTTL":5}})")
                         ->AsObject());
  TQuintorSettings read;
  read.SetConfig(ParsePersistentJSON(settings.GetConfig()->AsJSon())->AsObject());
  EXPECT_TRUE(read.Redundancy.Enabled);
  EXPECT_EQ(read.Redundancy.Endpoints, (std::vector<std::string>{"http://10.0.0.1:2379", "http://10.0.0.2:2379"}));
  EXPECT_EQ(read.Redundancy.Group, "studio-b");
  EXPECT_EQ(read.Redundancy.NodeName, "gw-2");
  EXPECT_EQ(read.Redundancy.LeaseTTL, 5);

  // etcd cannot keep a lease shorter than about two seconds; an hour bounds how long a dead
  // active can hold the group.
  struct Case {
    const char* JSON;
    int TTL;
  };
  for (const auto& c :
       {Case{R"({"Redundancy":{"LeaseTTL":1}})", 2}, Case{R"({"Redundancy":{"LeaseTTL":-4}})", 2},
        Case{R"({"Redundancy":{"LeaseTTL":86400}})", 3600}, Case{R"({"Redundancy":{"LeaseTTL":"3"}})", 3}}) {
    SCOPED_TRACE(c.JSON);
    read.SetConfig(ParsePersistentJSON(c.JSON)->AsObject());
    EXPECT_EQ(read.Redundancy.LeaseTTL, c.TTL);
  }
}

TEST(SharedRecordsTest, LogMessageObjectKeysAndOrder) {
  TLogMessage message(llWarning, "", "Line \"one\"");
  message.Timestamp = 44259.2132;  // 2021-03-04 05:06:04.xxx
  auto object = message.ToPersistentObject();
  EXPECT_EQ(NamesOf(object), (std::vector<std::string>{"Timestamp", "Level", "Message", "Origin"}));
  EXPECT_EQ(object->FindString("Level", ""), "Warning");
  EXPECT_EQ(object->FindString("Origin", "missing"), "");
  EXPECT_EQ(object->FindString("Message", ""), "Line \"one\"");
  EXPECT_EQ(object->FindString("Timestamp", "").size(), std::string("2021-03-04T05:06:07.089").size());

  message.Data = ParsePersistentJSON(R"({"a": 1})")->AsObject();
  object = message.ToPersistentObject();
  EXPECT_EQ(NamesOf(object), (std::vector<std::string>{"Timestamp", "Level", "Message", "Origin", "Data"}));
  EXPECT_NE(object->FindValue("Data"), message.Data);  // a copy, not the sender's tree
  EXPECT_EQ(object->FindValue("Data")->AsJSon(), R"({"a":1})");
}

// The log line is written without the tree; it must be the tree's text to the byte.
TEST(SharedRecordsTest, LogMessageLineIsTheObjectsText) {
  struct TCase {
    TLogLevel Level;
    const char* Origin;
    const char* Text;
    const char* Data;
  };
  const std::vector<TCase> cases = {
      {llInfo, "", "Converter: corea/logic/1 (true) -> coreb/logic/1 (true)", nullptr},
      {llWarning, "dhd1", "Error setting logic/3: Device not ready", nullptr},
      {llError, "mq\"1", "Tab\there, line\nbreak, back\\slash, \xC3\xBC, \xF0\x9F\x8E\x9A", nullptr},
      {llDebug, "web", "", R"({"gain":-6.5,"list":[12.5,"a/b",null,true],"empty":{}})"},
  };
  for (const auto& c : cases) {
    TLogMessage message(c.Level, c.Origin, c.Text);
    message.Timestamp = 44259.2548274306;
    if (c.Data) message.Data = ParsePersistentJSON(c.Data)->AsObject();
    std::string line = "prefix ";
    message.AppendJSon(line);
    EXPECT_EQ(line, "prefix " + message.ToPersistentObject()->AsJSon(false, true)) << c.Text;
  }
}

TEST(SharedRecordsTest, LogMessageTimestampAtZeroIsStillWritten) {
  TLogMessage message;
  EXPECT_EQ(message.ToPersistentObject()->FindString("Timestamp", ""), "1899-12-30T00:00:00.000");
}

TEST(SharedRecordsTest, LogMessageReadBack) {
  auto read = TLogMessage::FromPersistentObject(
      ParsePersistentJSON(
          R"({"Timestamp": "2021-03-04T05:06:07.089", "Level": "Debug", "Message": "m", "Origin": "dhd1", "Data": {"x": true}})")
          ->AsObject());
  EXPECT_EQ(DateTimeToISO8601(false, true, read.Timestamp), "2021-03-04T05:06:07.089");
  EXPECT_EQ(read.Level, llDebug);
  EXPECT_EQ(read.Text, "m");
  EXPECT_EQ(read.Origin, "dhd1");
  ASSERT_TRUE(read.Data);
  EXPECT_EQ(read.Data->AsJSon(), R"({"x":true})");

  auto sparse = TLogMessage::FromPersistentObject(ParsePersistentJSON(R"({"Level": "Info"})")->AsObject());
  EXPECT_EQ(sparse.Timestamp, 0);
  EXPECT_EQ(sparse.Text, "");
  EXPECT_EQ(sparse.Origin, "");
  EXPECT_FALSE(sparse.Data);

  for (const char* json : {R"({"Level": "Fatal"})", R"({})"}) {
    SCOPED_TRACE(json);
    try {
      TLogMessage::FromPersistentObject(ParsePersistentJSON(json)->AsObject());
      FAIL() << "no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Invalid Key");
    }
  }
}

TEST(SharedRecordsTest, LogMessageCreateTakesCurrentTime) {
  TDateTime before = Now();
  TLogMessage message(llError, "lwrp1", "text");
  TDateTime after = Now();
  EXPECT_GE(message.Timestamp, before);
  EXPECT_LE(message.Timestamp, after);
  EXPECT_FALSE(message.Data);
}

TEST(SharedRecordsTest, SetParameterValueMessageSourceFields) {
  TSetParameterValueMessage plain("dhd1", "logic/1", TParameterValue(true), "rule");
  EXPECT_EQ(plain.Connection, "dhd1");
  EXPECT_EQ(plain.Parameter, "logic/1");
  EXPECT_TRUE(plain.Value.AsBoolean());
  EXPECT_EQ(plain.Description, "rule");
  EXPECT_EQ(plain.SourceConnection, "");
  EXPECT_EQ(plain.SourceParameter, "");
  EXPECT_FALSE(plain.SourceValue.IsSet);

  auto sourced = TSetParameterValueMessage::CreateWithSource("dhd1", "logic/1", TParameterValue(true), "lwrp", "gpi/2",
                                                             TParameterValue(int64_t{7}), "rule");
  EXPECT_EQ(sourced.SourceConnection, "lwrp");
  EXPECT_EQ(sourced.SourceParameter, "gpi/2");
  EXPECT_TRUE(sourced.SourceValue.IsSet);
  EXPECT_EQ(sourced.SourceValue.AsInteger(), 7);
  EXPECT_EQ(sourced.Description, "rule");
}

TEST(SharedRecordsTest, ConnectionInfoFromConfig) {
  TConnectionInfo info(
      ParsePersistentJSON(
          R"({"Type": "DHDECP", "ID": "dhd1", "Description": "Studio A", "Group": false, "Enabled": true})")
          ->AsObject());
  EXPECT_EQ(info.ID, "dhd1");
  EXPECT_EQ(info.ConnectionType, "DHDECP");
  EXPECT_EQ(info.Description, "Studio A");
  EXPECT_EQ(info.Location, "");
  EXPECT_EQ(info.Group, "");
}

TEST(SharedRecordsTest, EnumerationKeys) {
  EXPECT_EQ(TEnum<TConnectionState>::ToKey(csError), "Error");
  EXPECT_EQ(TEnum<TConnectionSubState>::ToKey(cssNotConnected), "NotConnected");
  EXPECT_EQ(static_cast<int>(qosExactlyOnce), 2);
}

}  // namespace
}  // namespace quintor
