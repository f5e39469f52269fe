// The configuration of every registered connection type, driven by the types' own field tables:
// what is written is read back, new values survive a stored file, wrong classes and checked
// ranges are refused when a connection is created.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "Classes/BaseConnection.h"
#include "Classes/SimpleMQ.h"

namespace quintor {
namespace {

using TField = TConnectionConfigFields::TField;

// Structures a class writes itself: one stored sample each, in the order the class writes
// them, with every kind of entry the structure has.
struct TCustomSample {
  // Compared for an exact match with the ID of a registered connection type, such as "DHDECP".
  std::string Type;
  // The field's own key in the type's table. One type may have several samples, so a sample is
  // found by Type and Key together.
  std::string Key;
  // The bare value without its key. SetOtherValues wraps it as {"Key":value} before it is read.
  std::string JSON;
};

// Every one of the 48 channels is always written, with values that differ from the defaults.
std::string LevelDetectSample() {
  // The opening brace is already in the string, so a size above 1 means that one side has been
  // written and a comma is due before the next.
  std::string json = "{";
  for (const char* type : {"Input", "Output"}) {
    json += std::string(json.size() > 1 ? "," : "") + "\"" + type + "\":{";
    // Channel 1 gets Enabled true, SilenceLevel -41.25, SilenceDuration 1001, ClipLevel -1.5 and
    // ClipDuration 500. Every third channel has Enabled false, so both states of the flag are
    // stored. The fractions .25 and .5 are exact in binary, so no rounding can disturb the
    // comparison of the texts.
    for (int n = 1; n <= 24; ++n)
      json += (n > 1 ? "," : "") +
              Format(R"("%d":{"Enabled":%s,"SilenceLevel":%d.25,"SilenceDuration":%d,)", n, n % 3 ? "true" : "false",
                     -40 - n, 1000 + n) +
              Format(R"("ClipLevel":-%d.5,"ClipDuration":%d})", n, 500 * n);
    json += "}";
  }
  return json + "}";
}

// All 64 webhook targets are always written; the first two hold every kind of entry.
std::string WebhookTargetsSample() {
  // In these raw strings the \n of the second payload stays a backslash and an n, which the JSON
  // parser turns into a line break. The second target has no "Parameters" at all, while the first
  // has a list whose last entry is blank: a missing list and a blank entry must both come back as
  // they were.
  std::string json =
      R"([{"URL":"https://hooks.example/a?x=1","AuthUser":"studio","AuthPassword":"pw","Method":"POSTFormData",)"
      R"("ContentType":"application/xml","Destination":"","Payload":"<v>$VALUE</v>",)"
      R"("Parameters":[{"Parameter":"state","Value":"$VALUE"},{"Parameter":"","Value":""}]},)"
      R"({"URL":"http://chat/hook","AuthUser":"","AuthPassword":"","Method":"Mattermost","ContentType":"JSON",)"
      R"("Destination":"town-square","Payload":"Line 1\nLine 2"})";
  // Adds the 62 unused targets, 3 to 64. They must be spelled out because the sample is compared
  // as a whole with what the class writes, and that has all 64.
  for (int n = 3; n <= 64; ++n)
    json +=
        R"(,{"URL":"","AuthUser":"","AuthPassword":"","Method":"GET","ContentType":"","Destination":"","Payload":""})";
  return json + "]";
}

// One filled target and 63 blank ones, numbers 2 to 64, because the stored list has its full
// length here too.
std::string SMTPTargetsSample() {
  std::string json = R"([{"Recipient":"a@studio.example; b@studio.example","Subject":"Alarm $ID","Body":"$VALUE"})";
  for (int n = 2; n <= 64; ++n) json += R"(,{"Recipient":"","Subject":"","Body":""})";
  return json + "]";
}

// The samples are sparse on purpose: entries with some members left out, and numbers at the far
// end such as logic 4095, must come back without gaps being filled in. In "DefaultBody" JSON takes
// away only one level of escaping. What reaches the class still holds a backslash with an n for
// the line break and two backslashes for the one in the path.
const TCustomSample kCustomSamples[] = {
    {"DHDECP", "Logics",
     R"({"7":{"Name":"Mic 1","Description":"Studio mic","Request":true},"12":{"Name":"Red light"},)"
     R"("4095":{"Request":true}})"},
    {"DHDECP", "Channels", R"({"1":{"Description":"First"},"250":{"Name":"Ch 250","Description":"Last"}})"},
    {"DHDECP", "Faders", R"({"2":{"48":{"Name":"F 48"}},"4":{"1":{"Description":"Last mixer"}}})"},
    {"DHDECP", "Potentiometers", R"({"3":{"Name":"Gain"},"120":{"Description":"Last pot"}})"},
    {"DHDECP", "Routing",
     R"([{"AudioID":"00a1b2c3","Name":"Out","Description":"PGM","RightChannel":"00a1b2c4","Request":true},)"
     R"({"AudioID":"00000001"}])"},
    {"VirtualCore", "Logics",
     R"({"7":{"Name":"On Air","InitialValue":true,"Concatenation":"OR","Interlock":2,)"
     R"("Sources":[{"Logic":12,"Condition":"FallingEdge"},{"Logic":4095,"Condition":"High"}]},)"
     R"("12":{"Name":"","InitialValue":false,"Concatenation":"AND","Sources":[{"Logic":1,"Condition":"Low"}]}})"},
    {"LWRP", "LevelDetect", LevelDetectSample()},
    {"Webhooks", "Targets", WebhookTargetsSample()},
    // A stored line break and a stored backslash ("C:\new") both come back as written.
    {"SMTP", "DefaultBody", R"("Level $VALUE\\nC:\\\\new")"},
    {"SMTP", "Targets", SMTPTargetsSample()},
};

// The result points into the static table and stays valid for the whole run. A null result is a
// failure for SetOtherValues, but for the read-back test it only means that the field has no
// structure of its own to compare.
const TCustomSample* FindCustomSample(const std::string& iType, const std::string& iKey) {
  for (const auto& sample : kCustomSamples)
    if (sample.Type == iType && sample.Key == iKey) return &sample;
  return nullptr;
}

// A value of the field's kind that differs from its default, inside its range.
TConfigValue OtherValue(const TField& iField, const TConfigValue& iDefault) {
  // Each case must return something unlike iDefault, because the test later takes an unchanged
  // value as a sign that a field was not written.
  switch (iField.Kind) {
    case cfkInteger:
      // The first candidate that is in range and not the default wins. A range of 0..4095 with
      // default 0 gives 1234; a range of 0..100 with default 7 passes over 1234 and 7 and gives 1.
      for (int64_t candidate : {int64_t{1234}, int64_t{7}, iField.Min + 1, iField.Max - 1})
        if (candidate >= iField.Min && candidate <= iField.Max && TConfigValue(candidate) != iDefault) return candidate;
      // Reached when no candidate fits, for example in a range of a single value; the failure
      // below then names the field.
      break;
    // The quotes, the two-byte UTF-8 letter and the slash put the escaping to the test. The key at
    // the end makes the text differ from field to field, so two string members mixed up with each
    // other are noticed.
    case cfkString: return "Studio \"3\" \xC3\xBC/" + iField.Key;
    case cfkBoolean: return !std::get<bool>(iDefault);
    // An enum value is an index into EnumKeys, and the next one is taken, going round at the end:
    // with three keys, default 2 becomes 0. It takes at least two keys for the result to differ.
    case cfkEnum: return (std::get<int64_t>(iDefault) + 1) % static_cast<int64_t>(iField.EnumKeys.size());
    // The empty entry in the middle must keep its place; a reader or writer that drops empty
    // strings would shorten the list.
    case cfkStringList: return std::vector<std::string>{"first/" + iField.Key, "", "a/#"};
    // Objects and custom structures are dealt with in SetOtherValues before this function is
    // called, so a kind that ends up here is one the test does not know yet.
    default: break;
  }
  // ADD_FAILURE marks the test as failed but does not leave the function, and the ASSERT macros
  // cannot be used where a value is returned. The default is handed back just so that the caller
  // can go on.
  ADD_FAILURE() << iField.Key << ": no other value";
  return iDefault;
}

// Gives every field a value other than the new configuration's.
void SetOtherValues(const std::string& iType, const std::vector<TField>& iFields, TBaseConnectionConfigData& ioData) {
  for (const auto& field : iFields) {
    SCOPED_TRACE(field.Key);
    if (field.Kind == cfkObject) {
      // The children are set on the same data object: a nested object such as "MQTT" groups keys
      // in the stored form, while its fields work on the connection's own data.
      SetOtherValues(iType, field.Children, ioData);
    } else if (field.Kind == cfkCustom) {
      const auto* sample = FindCustomSample(iType, field.Key);
      // ASSERT leaves only this call. The remaining fields of this level stay unchanged, and the
      // caller carries on with a test already marked as failed. A new custom structure therefore
      // needs an entry in kCustomSamples first.
      ASSERT_TRUE(sample) << "no stored sample for the structure " << iType << "." << field.Key;
      // ReadCustom looks up its key itself, so it is given an object holding that key, for example
      // {"Logics":{...}}, and not the bare value.
      auto config = ParsePersistentJSON(R"({")" + field.Key + R"(":)" + sample->JSON + "}")->AsObject();
      field.ReadCustom(ioData, *config);
    } else {
      // Sets the value directly, without any JSON, so what GetConfig writes afterwards does not
      // depend on the reading code.
      field.Set(ioData, OtherValue(field, field.Default(ioData)));
    }
  }
}

// Keeps the order in which the object lists its members, which the comparison with the field table
// relies on.
std::vector<std::string> Names(const IPersistentObject& iObject) {
  std::vector<std::string> names;
  iObject->GetNames(names);
  return names;
}

// One full round from text to a new data object and back to text. Equal texts show that reader and
// writer agree, but not that they are complete: a key that both leave out goes unnoticed here,
// which is why the test also checks names and values.
std::string ReadBack(const TConnectionTypeInfo& iInfo, const std::string& iJSON) {
  auto data = iInfo.CreateConfigDataForConfig(ParsePersistentJSON(iJSON)->AsObject());
  return data->GetConfig()->AsJSon();
}

// The tests loop over this list and would pass without checking anything if it were empty. The few
// IDs named here guard against that; a missing one is reported and the loop still runs over the
// rest.
std::vector<TConnectionTypeInfo> RegisteredTypes() {
  auto types = TConnectionTypeRegistry::GetConnectionTypes();
  std::set<std::string> ids;
  for (const auto& info : types) ids.insert(info.ID);
  for (const char* id : {"EmberPlusProvider", "DHDECP", "EmberPlusConsumer", "VirtualCore", "MQTT", "RESTAPI"})
    EXPECT_TRUE(ids.count(id)) << id << " is not registered";
  return types;
}

// Makes the round twice for each type, first with the defaults and then with every field changed.
// The defaults alone would not do, since a field that is never read back has its default anyway.
TEST(ConnectionConfigTest, EveryTypeReadsBackWhatItWrites) {
  for (const auto& info : RegisteredTypes()) {
    SCOPED_TRACE(info.ID);
    auto data = info.ConfigDataClass();
    const auto& fields = data->GetConfigFields().Fields();

    // "Type", then the table's keys in order, base classes first.
    auto defaults = data->GetConfig();
    // "Type" is put in by hand because it is written in front of the fields and is not part of the
    // table.
    std::vector<std::string> expectedNames{"Type"};
    for (const auto& field : fields) expectedNames.push_back(field.Key);
    EXPECT_EQ(Names(defaults), expectedNames);
    // Must be an ASSERT: the next check copies the first five names and would run past the end of
    // a shorter list.
    ASSERT_GE(expectedNames.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(expectedNames.begin(), expectedNames.begin() + 5),
              (std::vector<std::string>{"Type", "ID", "Description", "Location", "Group"}));
    EXPECT_EQ(defaults->FindString("Type", ""), info.ID);
    // A new configuration has to lie within its own ranges; otherwise a connection could not be
    // created from its defaults.
    EXPECT_EQ(data->FindRangeError(), "");

    const std::string defaultJSON = defaults->AsJSon();
    EXPECT_EQ(ReadBack(info, defaultJSON), defaultJSON);

    SetOtherValues(info.ID, fields, *data);
    auto changed = data->GetConfig();
    // Every key holds something new, so a field that is written but not read (or read into
    // the wrong member) shows below.
    for (const auto& field : fields) {
      // Compared as one object, "MQTT" would count as changed as soon as a single member differed,
      // and would hide the others.
      if (field.Key == "MQTT") continue;  // checked per member below
      EXPECT_FALSE(changed->FindValue(field.Key)->Equals(defaults->FindValue(field.Key))) << field.Key;
    }
    // Types without a bridge, such as EmberPlusProvider, have no such object, and the loop then
    // has nothing to go through.
    auto mqtt = changed->FindObjectOrEmpty("MQTT");
    for (const auto& [name, value] : mqtt->Members())
      EXPECT_FALSE(value->Equals(defaults->FindObjectOrEmpty("MQTT")->FindValue(name))) << "MQTT." << name;
    EXPECT_EQ(data->FindRangeError(), "");

    const std::string changedJSON = changed->AsJSon();
    EXPECT_EQ(ReadBack(info, changedJSON), changedJSON);
    for (const auto& field : fields) {
      // The round trip cannot show a part of the sample that was lost on the first reading, since
      // it would be missing from both texts. Only the comparison with the sample itself brings
      // that to light.
      const auto* sample = FindCustomSample(info.ID, field.Key);
      if (!sample) continue;
      // The sample is parsed and written again so that both sides have the same spelling: the
      // writer puts a backslash before a slash, as in "Quantum\/IkusNet", while the samples have
      // plain slashes.
      EXPECT_EQ(changed->FindValue(field.Key)->AsJSon(), ParsePersistentJSON(sample->JSON)->AsJSon()) << field.Key;
    }

    // A copy goes through the same form.
    EXPECT_EQ(data->Clone()->GetConfig()->AsJSon(), changedJSON);
  }
}

// The stored form of a new connection of each type, as a configuration file holds it: a key
// renamed, dropped or moved, or a default changed, shows here.
std::string Repeated(const std::string& iElement, int iCount) {
  // The element is inserted as it is and must be valid JSON. A count of 0 gives "[]".
  std::string json = "[";
  for (int n = 0; n < iCount; ++n) json += (n ? "," : "") + iElement;
  return json + "]";
}

// The expected text for 24 channels on each of two sides, all alike. Members must stand in the
// order in which the class writes them, because whole texts are compared.
std::string LevelDetectDefaults() {
  const std::string channel =
      R"({"Enabled":false,"SilenceLevel":-60,"SilenceDuration":3000,"ClipLevel":-10,"ClipDuration":3000})";
  std::string json = "{";
  for (const char* side : {"Input", "Output"}) {
    json += std::string(json.size() > 1 ? "," : "") + "\"" + side + "\":{";
    // From the second channel on a comma comes before the quoted number, so channel 2 adds ,"2":
    // and then the shared channel text.
    for (int n = 1; n <= 24; ++n) json += (n > 1 ? ",\"" : "\"") + std::to_string(n) + "\":" + channel;
    json += "}";
  }
  return json + "}";
}

// The comparison is by text, so the order of keys, the form of numbers and the escaping count as
// well as the values. A deliberate change of a default or a key has to be repeated in this table.
TEST(ConnectionConfigTest, NewConnectionsAreStoredInTheirDocumentedForm) {
  struct Case {
    std::string Type;
    std::string JSON;  // with the ID "studio1"
  };
  // The LWRP entry starts with a raw string delimited by j, because its description has a closing
  // parenthesis right before a quote, which would end a plain raw string too early.
  const Case cases[] = {
      {"EmberPlusProvider",
       R"({"Type":"EmberPlusProvider","ID":"studio1","Description":"Ember+ Provider","Location":"",)"
       R"("Group":"","Port":9000,"BindIP":"","KeepaliveInterval":10,"ReadTimeout":20,"ParameterFilter":[]})"},
      {"DHDECP", R"({"Type":"DHDECP","ID":"studio1","Description":"DHD ECP","Location":"","Group":"",)"
                 R"("MQTT":{"Enabled":false,"ClientID":"","TopicPrefix":""},"Host":"","Port":2008,)"
                 R"("LevelNotification":"Channel","CrosspointNotification":false,"KeepaliveLogic":0,"Logics":{},)"
                 R"("Channels":{},"Faders":{},"Potentiometers":{},"Routing":[]})"},
      {"Airlite", R"({"Type":"Airlite","ID":"studio1","Description":"Airlite","Location":"","Group":"",)"
                  R"("MQTT":{"Enabled":false,"ClientID":"","TopicPrefix":""},"Host":"127.0.0.1","SendPort":19551,)"
                  R"("ReceivePort":19550,"LibraryPath":"libairlite.so"})"},
      {"Webstation", R"({"Type":"Webstation","ID":"studio1","Description":"Webstation","Location":"","Group":"",)"
                     R"("MQTT":{"Enabled":false,"ClientID":"","TopicPrefix":""},"Host":"127.0.0.1","SendPort":18153,)"
                     R"("ReceivePort":18152,"LibraryPath":"libairlite.so"})"},
      {"EmberPlusConsumer",
       R"({"Type":"EmberPlusConsumer","ID":"studio1","Description":"Ember+ Consumer","Location":"",)"
       R"("Group":"","MQTT":{"Enabled":false,"ClientID":"","TopicPrefix":""},"Host":"","Port":9000,)"
       R"("MatrixSupport":"Disabled","ParameterFilter":[]})"},
      {"VirtualCore", R"({"Type":"VirtualCore","ID":"studio1","Description":"Virtual Core","Location":"","Group":"",)"
                      R"("MQTT":{"Enabled":false,"ClientID":"","TopicPrefix":""},"Logics":{},"ECPServerEnabled":false,)"
                      R"("ECPServerPort":2008,"BindIP":""})"},
      {"MidiInput", R"({"Type":"MidiInput","ID":"studio1","Description":"MIDI Input","Location":"","Group":"",)"
                    R"("MQTT":{"Enabled":false,"ClientID":"","TopicPrefix":""},"DeviceIndex":0,"DeviceName":""})"},
      {"MidiOutput", R"({"Type":"MidiOutput","ID":"studio1","Description":"MIDI Output","Location":"","Group":"",)"
                     R"("MQTT":{"Enabled":false,"ClientID":"","TopicPrefix":""},"DeviceIndex":0,"DeviceName":""})"},
      {"MQTT", R"({"Type":"MQTT","ID":"studio1","Description":"MQTT Client","Location":"","Group":"",)"
               R"("MQTT":{"Enabled":false,"ClientID":"","TopicPrefix":""},"Host":"","Port":1883,"UseSSL":false,)"
               R"("ClientID":"","User":"","Password":"","SubscribedTopics":[],"PublishedTopics":[],)"
               R"("AllowAnyPublish":false})"},
      {"WebAdmin",
       R"({"Type":"WebAdmin","ID":"studio1","Description":"Web Administration","Location":"","Group":"",)"
       R"("Port":17080,"BindIP":"127.0.0.1","AllowedOrigins":[],"AllowedHosts":[],"IdleTimeoutMinutes":30,)"
       R"("SessionHours":12,"SecureCookie":false,"TLSCertificateFile":"","TLSKeyFile":"","DocumentRoot":""})"},
      {"XMLOutput", R"({"Type":"XMLOutput","ID":"studio1","Description":"XML File Output","Location":"","Group":"",)"
                    R"("MQTT":{"Enabled":false,"ClientID":"","TopicPrefix":""},"Filename":"","Template":""})"},
      {"ProntoNetControl",
       R"({"Type":"ProntoNetControl","ID":"studio1","Description":"ProntoNet Control Protocol",)"
       R"("Location":"","Group":"","MQTT":{"Enabled":false,"ClientID":"","TopicPrefix":""},"Host":"",)"
       R"("Port":50031,"PollInterval":2,"CodePage":"CP1252","LineCount":1})"},
      {"IkusNet", R"({"Type":"IkusNet","ID":"studio1","Description":"Quantum\/IkusNet","Location":"","Group":"",)"
                  R"("MQTT":{"Enabled":false,"ClientID":"","TopicPrefix":""},"Host":"","Port":50031,"PollInterval":2,)"
                  R"("CodePage":"CP1252","User":"","Password":"","CodecCount":0,"LineCount":0})"},
      {"SMTP", R"({"Type":"SMTP","ID":"studio1","Description":"SMTP","Location":"","Group":"",)"
               R"("MQTT":{"Enabled":false,"ClientID":"","TopicPrefix":""},"Host":"","Port":25,"Encryption":"None",)"
               R"("User":"","Password":"","SenderAddress":"","CAFile":"","DefaultRecipient":"",)"
               R"("DefaultSubject":"","DefaultBody":"","Targets":)" +
                   Repeated(R"({"Recipient":"","Subject":"","Body":""})", 64) + "}"},
      {"RESTAPI", R"({"Type":"RESTAPI","ID":"studio1","Description":"REST API","Location":"","Group":"","Port":17011,)"
                  R"("BindIP":"","DocumentRoot":"","AuthUser":"","AuthPassword":"","AuthToken":"",)"
                  R"("WebSocketParameters":[],"AllowedOrigins":[],"AllowedHosts":[]})"},
      {"DHDREST", R"({"Type":"DHDREST","ID":"studio1","Description":"DHD REST API","Location":"","Group":"",)"
                  R"("MQTT":{"Enabled":false,"ClientID":"","TopicPrefix":""},"Host":"","Port":80,"Token":""})"},
      {"LWRP", R"j({"Type":"LWRP","ID":"studio1","Description":"Livewire Routing Protocol (LWRP)","Location":"",)j"
               R"("Group":"","MQTT":{"Enabled":false,"ClientID":"","TopicPrefix":""},"Host":"","Port":93,)"
               R"("Password":"","DestinationCount":0,"SourceCount":0,"GPICount":0,"GPOCount":0,"MixpointCount":0,)"
               R"("InputCount":0,"InvertLogic":true,"WriteableGPIs":false,"FPSTATEnabled":false,)"
               R"("FPSTATInterval":15,"LevelDetect":)" +
                   LevelDetectDefaults() + "}"},
      {"DHD2200", R"({"Type":"DHD2200","ID":"studio1","Description":"DHD RM2200D","Location":"","Group":"",)"
                  R"("MQTT":{"Enabled":false,"ClientID":"","TopicPrefix":""},"Host":"","Port":2200,)"
                  R"("CodePage":"CP1252"})"},
      {"K8055", R"({"Type":"K8055","ID":"studio1","Description":"Velleman K8055\/VM110","Location":"","Group":"",)"
                R"("MQTT":{"Enabled":false,"ClientID":"","TopicPrefix":""},"CardAddress":0,"PollInterval":50})"},
      {"IOWarrior", R"({"Type":"IOWarrior","ID":"studio1","Description":"IOWarrior","Location":"","Group":"",)"
                    R"("MQTT":{"Enabled":false,"ClientID":"","TopicPrefix":""},"VendorID":0,"ProductID":0,"Serial":"",)"
                    R"("Path":"","BestMatch":false})"},
      {"StreamDeckHID",
       R"({"Type":"StreamDeckHID","ID":"studio1","Description":"Elgato Stream Deck HID","Location":"",)"
       R"("Group":"","MQTT":{"Enabled":false,"ClientID":"","TopicPrefix":""},"VendorID":0,"ProductID":0,)"
       R"("Serial":"","Path":"","BestMatch":false})"},
      {"HTTPClient", R"({"Type":"HTTPClient","ID":"studio1","Description":"HTTP Client","Location":"","Group":"",)"
                     R"("MQTT":{"Enabled":false,"ClientID":"","TopicPrefix":""},"URL":"","AuthUser":"",)"
                     R"("AuthPassword":"","AuthToken":"","PollingEnabled":true,"PollingInterval":5000,)"
                     R"("ParseMode":"None","CAFile":""})"},
      {"Webhooks",
       R"({"Type":"Webhooks","ID":"studio1","Description":"Webhooks","Location":"","Group":"",)"
       R"("MQTT":{"Enabled":false,"ClientID":"","TopicPrefix":""},"Targets":)" +
           Repeated(
               R"({"URL":"","AuthUser":"","AuthPassword":"","Method":"GET","ContentType":"","Destination":"","Payload":""})",
               64) +
           R"(,"CAFile":""})"},
  };
  // Collects the types that have a case, so that the loop at the end can report a registered type
  // nobody has added here.
  std::set<std::string> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Type);
    covered.insert(c.Type);
    const auto info = TConnectionTypeRegistry::GetConnectionTypeInfo(c.Type);
    auto data = info.ConfigDataClass();
    // The ID is set by hand to match the expected texts; all other values are left as the new
    // configuration has them.
    data->ID = "studio1";
    EXPECT_EQ(data->GetConfig()->AsJSon(), c.JSON);
    // The stored form read back is written unchanged.
    EXPECT_EQ(info.CreateConfigDataForConfig(ParsePersistentJSON(c.JSON)->AsObject())->GetConfig()->AsJSon(), c.JSON);
  }
  for (const auto& info : RegisteredTypes())
    EXPECT_TRUE(covered.count(info.ID)) << info.ID << " has no stored form here";
}

// The context holds just a message bus. That is enough because connections are only created and
// destroyed here, without being started.
class ConnectionConfigCreateTest : public ::testing::Test {
 protected:
  ConnectionConfigCreateTest() { fContext.MessageBus = &fBus; }

  // The error text of creating a connection of iInfo's type with iConfigData; empty when the
  // connection was created.
  std::string CreateError(const TConnectionTypeInfo& iInfo, TBaseConnectionConfigData& iConfigData) {
    try {
      // The checks under test run while the connection is being made. If it succeeds, the
      // connection is destroyed again on return, before the caller's configuration and the bus go
      // away.
      auto connection = iInfo.ConnectionClass(fContext, iConfigData);
      return {};
    } catch (const EConnectionError& e) {
      return e.what();
    }
  }

  TSimpleMQBus fBus;
  TConnectionContext fContext;
};

// The configuration of any other type is refused, even one with the same base class (which
// passes the checks of the connection bases).
TEST_F(ConnectionConfigCreateTest, AnotherTypesConfigurationIsRefused) {
  // Every type meets the configuration of each other type, in both directions: three types would
  // give six pairs.
  auto types = RegisteredTypes();
  for (const auto& info : types) {
    // The counter-check: a type must accept its own configuration, otherwise the refusals below
    // would say little.
    auto own = info.ConfigDataClass();
    // An XML output without a template and a file has nothing to write and is refused.
    if (info.ID == "XMLOutput")
      EXPECT_NE(CreateError(info, *own), "");
    else
      EXPECT_EQ(CreateError(info, *own), "") << info.ID;
    for (const auto& other : types) {
      if (other.ID == info.ID) continue;
      SCOPED_TRACE(info.ID + " with the configuration of " + other.ID);
      auto config = other.ConfigDataClass();
      // The exact text matters. It shows that the class is checked before the contents: an XML
      // output given a foreign configuration must complain about the class and not about its
      // missing template.
      EXPECT_EQ(CreateError(info, *config), "Invalid configuration data class");
    }
  }
}

TEST_F(ConnectionConfigCreateTest, CheckedRangesAreRefusedAtCreation) {
  struct Case {
    std::string Type;
    // Holds only the keys under test; the others keep their defaults, so a refusal can be put down
    // to the value given here.
    std::string JSON;
    // Empty when the connection must be created.
    std::string Error;
  };
  // Values on both sides of a limit fix where it lies: 0 and 4095 pass, -1 and 4096 do not.
  // Numbers too large for an int must not turn into valid ones: 4294967308 is held as 2147483647
  // and refused, and port 4294967296, which is 2^32, is reported as -1.
  const Case cases[] = {
      {"DHDECP", R"({"KeepaliveLogic":4095})", ""},
      {"DHDECP", R"({"KeepaliveLogic":0})", ""},
      {"DHDECP", R"({"KeepaliveLogic":4096})", "Invalid KeepaliveLogic: 4096 (allowed: 0..4095)"},
      {"DHDECP", R"({"KeepaliveLogic":-1})", "Invalid KeepaliveLogic: -1 (allowed: 0..4095)"},
      // Used to wrap round into an int: 2^32 + 12 became logic 12.
      {"DHDECP", R"({"KeepaliveLogic":4294967308})", "Invalid KeepaliveLogic: 2147483647 (allowed: 0..4095)"},
      {"EmberPlusProvider", R"({"KeepaliveInterval":1,"ReadTimeout":1})", ""},
      {"EmberPlusProvider", R"({"ReadTimeout":0})", "Invalid ReadTimeout: 0 (allowed: 1..2147483647)"},
      {"EmberPlusProvider", R"({"KeepaliveInterval":-5})", "Invalid KeepaliveInterval: -5 (allowed: 1..2147483647)"},
      // Ports keep their own check and text.
      {"DHDECP", R"({"Port":70000})", "Invalid port: 70000"},
      {"EmberPlusConsumer", R"({"Port":4294967296})", "Invalid port: -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Type + " " + c.JSON);
    auto info = TConnectionTypeRegistry::GetConnectionTypeInfo(c.Type);
    // Reading does not refuse a value outside its range; the data object carries it along, and the
    // error comes only when a connection is created from it.
    auto data = info.CreateConfigDataForConfig(ParsePersistentJSON(c.JSON)->AsObject());
    EXPECT_EQ(CreateError(info, *data), c.Error);
  }
}

}  // namespace
}  // namespace quintor
