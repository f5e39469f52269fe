#include "Protocols/MIDI/MidiConnection.h"

#include <RtMidi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "BusRecorder.h"
#include "Classes/Engine.h"
#include "Classes/ParameterCache.h"
#include "FakeMidiDriver.h"

namespace quintor {
namespace {

using test::TFakeMidiDriver;
using test::WaitFor;

std::unique_ptr<TBaseConnectionConfigData> NewConfig(const std::string& iType, const std::string& iJSON = "{}") {
  auto config = TConnectionTypeRegistry::GetConnectionTypeInfo(iType).CreateConfigDataForConfig(
      ParsePersistentJSON(iJSON)->AsObject());
  config->ID = "midi";
  dynamic_cast<TBaseParameterConnectionConfigData&>(*config).MQTTEnabled = false;
  return config;
}

bool SequencerPresent() { return access("/dev/snd/seq", F_OK) == 0; }

TEST(MidiPortTest, ShortMessageLengthsAndPortNamesWithoutTheirNumbers) {
  struct LengthCase {
    uint8_t Status;
    size_t Length;
  };
  const LengthCase lengths[] = {
      {0x00, 0}, {0x7F, 0}, {0x80, 3}, {0x90, 3}, {0xAF, 3}, {0xB3, 3}, {0xC0, 2}, {0xCF, 2}, {0xD5, 2}, {0xE0, 3},
      {0xEF, 3}, {0xF0, 0}, {0xF1, 2}, {0xF2, 3}, {0xF3, 2}, {0xF6, 1}, {0xF7, 0}, {0xF8, 1}, {0xFA, 1}, {0xFF, 1},
  };
  for (const auto& c : lengths) EXPECT_EQ(MidiShortMessageLength(c.Status), c.Length) << int{c.Status};

  struct KeyCase {
    std::string Name, Key;
  };
  const KeyCase keys[] = {
      {"USB Keys:USB Keys MIDI 1 20:0", "USB Keys:USB Keys MIDI 1"},
      {"Midi Through:Midi Through Port-0 14:0", "Midi Through:Midi Through Port-0"},
      {"Desk 128:12", "Desk"},
      {"Desk 12", "Desk 12"},      // no colon: part of the name
      {"Desk 1:2a", "Desk 1:2a"},  // not numbers
      {"Desk :2", "Desk :2"},      // no client number
      {"Desk 2:", "Desk 2:"},      // no port number
      {"Desk", "Desk"},
      {"", ""},
  };
  for (const auto& c : keys) EXPECT_EQ(MidiPortKey(c.Name), c.Key) << c.Name;
}

TEST(MidiConfigTest, TypesParametersAndTheDeviceIndex) {
  for (const auto& [type, description, flag] :
       {std::tuple{"MidiInput", "MIDI Input", tsCanRead}, std::tuple{"MidiOutput", "MIDI Output", tsCanWrite}}) {
    SCOPED_TRACE(type);
    auto info = TConnectionTypeRegistry::GetConnectionTypeInfo(type);
    EXPECT_EQ(info.Category, "MIDI");
    EXPECT_EQ(info.Description, description);
    auto created = info.ConfigDataClass();
    auto& config = dynamic_cast<TBaseMidiConnectionConfigData&>(*created);
    EXPECT_EQ(config.DeviceIndex, 0);
    EXPECT_EQ(config.GetConfig()->FindInteger("DeviceIndex", -99), 0);

    auto list = config.GetParameterList();
    const bool output = std::string(type) == "MidiOutput";
    ASSERT_EQ(list.size(), 32768u + (output ? 1 : 0));
    // Status outer, data inner.
    const std::pair<size_t, std::string> samples[] = {
        {0, "0/0"}, {1, "0/1"}, {127, "0/127"}, {128, "1/0"}, {144 * 128 + 60, "144/60"}, {32767, "255/127"}};
    for (const auto& [index, id] : samples) EXPECT_EQ(list[index].ID, id);
    const auto& note = list[144 * 128 + 60];
    EXPECT_EQ(note.Caption, "Status 144 Data 60");
    EXPECT_EQ(note.Description, "");
    EXPECT_EQ(note.ValueDefinition.ValueType, pvtInteger);
    EXPECT_TRUE(note.ValueDefinition.IntegerRangeSet);
    EXPECT_EQ(note.ValueDefinition.IntegerRangeLow, 0);
    EXPECT_EQ(note.ValueDefinition.IntegerRangeHigh, 127);
    EXPECT_EQ(note.Flags, TParameterFlags{flag});
    if (output) {
      EXPECT_EQ(list.back().ID, "sysex");
      EXPECT_EQ(list.back().Caption, "SysEx");
      EXPECT_EQ(list.back().ValueDefinition.ValueType, pvtString);
      EXPECT_EQ(list.back().Flags, TParameterFlags{tsCanWrite});
    }

    // Stored: a number is read; a missing or mistyped member keeps what the object had.
    struct Case {
      std::string JSON;
      int Before, After;
    };
    const Case cases[] = {
        {R"({"DeviceIndex":3})", 0, 3},
        {R"({"DeviceIndex":-1})", 2, -1},
        {R"({})", 5, 5},
        {R"({"DeviceIndex":"2"})", 4, 4},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.JSON);
      config.DeviceIndex = c.Before;
      config.SetConfig(ParsePersistentJSON(c.JSON)->AsObject());
      EXPECT_EQ(config.DeviceIndex, c.After);
    }
  }
  // A configuration read fresh without the key uses port 0.
  EXPECT_EQ(dynamic_cast<TBaseMidiConnectionConfigData&>(*NewConfig("MidiOutput")).DeviceIndex, 0);
}

class MidiConnectionTest : public ::testing::Test {
 protected:
  MidiConnectionTest() : fCache(fBus), fRecorder(fBus) {
    fContext.MessageBus = &fBus;
    fContext.ParameterCache = &fCache;
    fDriver->SetPorts({"Keys:Keys MIDI 1 20:0", "Pads:Pads MIDI 1 24:0"},
                      {"Synth:Synth MIDI 1 28:0", "Lights:Lights MIDI 1 32:0"});
  }

  template <typename TConnection>
  void Start(int iDeviceIndex, bool iStart = true, const std::string& iDeviceName = "") {
    fConnection.reset();
    fConfig = NewConfig(std::is_same_v<TConnection, TMidiInputConnection> ? "MidiInput" : "MidiOutput",
                        Format(R"({"DeviceIndex":%d,"DeviceName":"%s"})", iDeviceIndex, iDeviceName));
    auto connection = new TConnection(fContext, *fConfig, fDriver);
    fConnection = TConnectionPtr(connection);
    connection->SetPortWatchInterval(10);
    if (iStart) fConnection->Start();
  }
  void Set(const std::string& iParameter, const TParameterValue& iValue) {
    fBus.PublishData(NullGUID, TSetParameterValueMessage("midi", iParameter, iValue, ""));
  }
  std::vector<std::string> States() {
    std::vector<std::string> states;
    for (const auto& s : fRecorder.States())
      if (s.Connection == "midi")
        states.push_back(s.Parameter + "=" + s.State.CurrentValue.ToString() + " " +
                         TEnum<TParameterValueType>::ToKey(s.State.CurrentValue.ValueType));
    return states;
  }
  // A request that is always sent: once it is out, every request before it has been handled.
  void SendMarkerAndWait() {
    const size_t before = fDriver->Sent().size();
    Set("176/7", 64);
    ASSERT_TRUE(WaitFor([&] {
      auto sent = fDriver->Sent();
      return sent.size() > before &&
             std::find(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end(), "B0 07 40") != sent.end();
    }));
    ASSERT_TRUE(fRecorder.WaitForState("midi", "176/7", "64"));
    ASSERT_TRUE(fRecorder.Flush());
  }
  bool WaitForSubState(TConnectionSubState iState) {
    return WaitFor([&] { return fConnection->GetSubState() == iState; });
  }

  TSimpleMQBus fBus;
  TParameterCache fCache;
  test::TBusRecorder fRecorder;
  TConnectionContext fContext;
  std::shared_ptr<TFakeMidiDriver> fDriver = std::make_shared<TFakeMidiDriver>();
  std::unique_ptr<TBaseConnectionConfigData> fConfig;
  TConnectionPtr fConnection;  // last: stopped before the driver and the bus
};

TEST_F(MidiConnectionTest, InputPublishesEveryShortMessageAsStatusAndFirstDataByte) {
  Start<TMidiInputConnection>(1);
  EXPECT_EQ(fDriver->OpenLog(), std::vector<std::string>{"in Pads:Pads MIDI 1 24:0"});
  EXPECT_EQ(fConnection->GetSubState(), cssConnected);
  struct Case {
    TMidiBytes Bytes;
    std::vector<std::string> States;
  };
  const Case cases[] = {
      {{0x90, 0x3C, 0x64}, {"144/60=100 Integer"}},
      // The same again: published again, for repeated notes.
      {{0x90, 0x3C, 0x64}, {"144/60=100 Integer"}},
      {{0xF8}, {"248/0=0 Integer"}},
      {{0xF8}, {"248/0=0 Integer"}},
      // Active Sensing: a rule may watch that the device is alive.
      {{0xFE}, {"254/0=0 Integer"}},
      {{0xFE}, {"254/0=0 Integer"}},
      {{0xB2, 0x07, 0x5A}, {"178/7=90 Integer"}},
      {{0xC5, 0x0C}, {"197/12=0 Integer"}},
      {{0x80, 0x3C, 0x00}, {"128/60=0 Integer"}},
      // Data bytes are seven bits wide whatever arrives.
      {{0x90, 0xBC, 0xE4}, {"144/60=100 Integer"}},
      // A SysEx message or a stray data byte is no short message.
      {{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, {}},
      {{0xF0, 0x01}, {}},
      {{0x3C, 0x64}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(test::HexBytes(c.Bytes));
    fRecorder.Clear();
    ASSERT_TRUE(fDriver->Receive(c.Bytes));
    ASSERT_TRUE(fRecorder.Flush());
    EXPECT_EQ(States(), c.States);
  }
}

TEST_F(MidiConnectionTest, OutputSendsOnlyValidShortMessages) {
  Start<TMidiOutputConnection>(0);
  EXPECT_EQ(fDriver->OpenLog(), std::vector<std::string>{"out Synth:Synth MIDI 1 28:0"});
  struct Case {
    std::string Parameter;
    TParameterValue Value;
    std::string Sent;     // empty: nothing
    std::string Echo;     // empty: none
    std::string Warning;  // empty: none
  };
  const Case cases[] = {
      {"144/60", 127, "90 3C 7F", "144/60=127 Integer", ""},
      {"144/60", "100", "90 3C 64", "144/60=100 Integer", ""},
      {"144/60", TParameterValue::NewTrigger(), "90 3C 01", "144/60=1 Integer", ""},
      {"144/60", true, "90 3C 01", "144/60=1 Integer", ""},
      {"144/60", 12.5, "90 3C 0C", "144/60=12 Integer", ""},
      {"144/0", 0, "90 00 00", "144/0=0 Integer", ""},
      {"239/127", 127, "EF 7F 7F", "239/127=127 Integer", ""},
      // As long as the status says: a longer message would leave stray data bytes behind.
      {"192/5", 0, "C0 05", "192/5=0 Integer", ""},
      {"208/99", 7, "D0 63", "208/99=7 Integer", ""},
      {"248/0", 0, "F8", "248/0=0 Integer", ""},
      {"242/16", 3, "F2 10 03", "242/16=3 Integer", ""},
      // Each refusal on its own parameter: the warnings of one parameter are rate-limited.
      {"144/200", 1, "", "", "Set request for 144/200 not sent: data byte 200 is not 0..127"},
      {"144/128", 1, "", "", "Set request for 144/128 not sent: data byte 128 is not 0..127"},
      {"256/1", 1, "", "", "Set request for 256/1 not sent: status byte 256 is not 128..255"},
      {"127/1", 1, "", "", "Set request for 127/1 not sent: status byte 127 is not 128..255"},
      {"0/0", 0, "", "", "Set request for 0/0 not sent: status byte 0 is not 128..255"},
      {"240/1", 1, "", "", "Set request for 240/1 not sent: status byte 240 starts no short message"},
      {"247/0", 0, "", "", "Set request for 247/0 not sent: status byte 247 starts no short message"},
      {"144/61", -1, "", "", "Set request for 144/61 not sent: value -1 is not 0..127"},
      {"144/62", 300, "", "", "Set request for 144/62 not sent: value 300 is not 0..127"},
      {"144/63", 128, "", "", "Set request for 144/63 not sent: value 128 is not 0..127"},
      {"144/64", int64_t{4294967396}, "", "", "Set request for 144/64 not sent: value 4294967396 is not 0..127"},
      {"99999999999999999999/1", 1, "", "",
       "Set request for 99999999999999999999/1 not sent: status byte 99999999999999999999 is not 128..255"},
      // Not the connection's parameters: left alone without a word.
      {"SysEx", "F0 01 F7", "", "", ""},
      {"144/60/1", 1, "", "", ""},
      {"x144/60", 1, "", "", ""},
      {"-144/60", 1, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Parameter + "=" + c.Value.ToString());
    fRecorder.Clear();
    const size_t before = fDriver->Sent().size();
    Set(c.Parameter, c.Value);
    SendMarkerAndWait();
    auto sent = fDriver->Sent();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<std::string> expected;
    if (!c.Sent.empty()) expected.push_back(c.Sent);
    expected.push_back("B0 07 40");
    EXPECT_EQ(sent, expected);
    std::vector<std::string> echoes;
    if (!c.Echo.empty()) echoes.push_back(c.Echo);
    echoes.push_back("176/7=64 Integer");
    EXPECT_EQ(States(), echoes);
    std::vector<std::string> warnings;
    for (const auto& log : fRecorder.LogTexts())
      if (log.starts_with("Warning: ")) warnings.push_back(log.substr(9));
    EXPECT_EQ(warnings, c.Warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.Warning});
  }
}

TEST_F(MidiConnectionTest, SysExTextsAreSentWholeOrRefused) {
  Start<TMidiOutputConnection>(1);
  const std::string frame =
      "Set request for sysex not sent: a SysEx message starts with F0, ends with F7 and holds data bytes only";
  struct Case {
    std::string Text;
    std::string Sent;     // empty: refused
    std::string Warning;  // the first refusal of its kind; later ones within a second are held back
  };
  const Case cases[] = {
      {"F0 7E 7F 06 01 F7", "sysex F0 7E 7F 06 01 F7", ""},
      {"f07e7f0601f7", "sysex F0 7E 7F 06 01 F7", ""},
      {" F0 4 3 1 0 F 7 ", "sysex F0 43 10 F7", ""},
      {"F0F7", "sysex F0 F7", ""},
      {"F07E7", "", "Set request for sysex not sent: 'F07E7' is not whole hex bytes"},  // half a byte
      {"", "", ""},
      {" ", "", ""},
      {"F0 GG F7", "", ""},
      {"F0\t7E F7", "", ""},  // only blanks are left out
      {"0xF0 F7", "", ""},
      {"F0 7E 7F", "", frame},  // not ended
      {"7E 7F F7", "", ""},     // not started
      {"F0 7E 90 F7", "", ""},  // a status byte inside would end it early
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.Text + "'");
    fRecorder.Clear();
    const size_t before = fDriver->Sent().size();
    Set("sysex", c.Text);
    SendMarkerAndWait();
    if (!c.Sent.empty()) {
      ASSERT_TRUE(WaitFor([&] { return fDriver->Sent().size() == before + 2; }));
    }
    auto sent = fDriver->Sent();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    // The SysEx worker and the set worker each keep their order; between them either may be first.
    std::vector<std::string> expected{"B0 07 40"};
    if (!c.Sent.empty()) expected.push_back(c.Sent);
    std::sort(sent.begin(), sent.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sent, expected);
    auto states = States();
    EXPECT_EQ(std::count(states.begin(), states.end(), "sysex=" + c.Text + " String"), c.Sent.empty() ? 0 : 1);
    std::vector<std::string> warnings;
    for (const auto& log : fRecorder.LogTexts())
      if (log.starts_with("Warning: ")) warnings.push_back(log.substr(9));
    if (!c.Sent.empty()) {
      EXPECT_EQ(warnings, std::vector<std::string>{});
    }
    if (!c.Warning.empty()) {
      EXPECT_EQ(warnings, std::vector<std::string>{c.Warning});
    }
  }
}

TEST_F(MidiConnectionTest, OneSysExMessageAtATimeAndEachSentOnce) {
  fDriver->SetAutoFinish(false);
  Start<TMidiOutputConnection>(0);
  const std::string first = "F0 43 10 4C 00 00 7E 00 F7";
  const std::string second = "F0 7E 7F 09 01 F7";
  const std::string third = "F0 41 10 42 12 40 00 7F 00 41 F7";
  Set("sysex", first);
  Set("sysex", second);
  Set("sysex", third);
  SendMarkerAndWait();
  ASSERT_TRUE(WaitFor([&] { return fDriver->Unfinished() == 1; }));
  auto sysex = [&] {
    std::vector<std::string> list;
    for (const auto& sent : fDriver->Sent())
      if (sent.starts_with("sysex ")) list.push_back(sent.substr(6));
    return list;
  };
  // Short messages are not held up behind a SysEx message in flight.
  SendMarkerAndWait();
  EXPECT_EQ(sysex(), std::vector<std::string>{first});
  ASSERT_TRUE(fDriver->FinishSysEx());
  ASSERT_TRUE(WaitFor([&] { return sysex().size() == 2; }));
  EXPECT_EQ(sysex(), (std::vector<std::string>{first, second}));
  ASSERT_TRUE(fDriver->FinishSysEx());
  ASSERT_TRUE(WaitFor([&] { return sysex().size() == 3; }));
  ASSERT_TRUE(fDriver->FinishSysEx());
  // Nothing is sent twice: a later request is the next thing out.
  Set("sysex", "F0 01 F7");
  ASSERT_TRUE(WaitFor([&] { return sysex().size() == 4; }));
  EXPECT_EQ(sysex(), (std::vector<std::string>{first, second, third, "F0 01 F7"}));
  EXPECT_TRUE(fRecorder.Flush());
  auto states = States();
  EXPECT_EQ(std::count(states.begin(), states.end(), "sysex=" + first + " String"), 1);
}

TEST_F(MidiConnectionTest, ADeviceIndexOfMinusOneRefusesTheConnection) {
  for (const char* type : {"MidiInput", "MidiOutput"}) {
    SCOPED_TRACE(type);
    auto config = NewConfig(type, R"({"DeviceIndex":-1})");
    try {
      auto connection = TConnectionTypeRegistry::GetConnectionTypeInfo(type).ConnectionClass(fContext, *config);
      ADD_FAILURE() << "created";
    } catch (const EConnectionError& e) {
      EXPECT_STREQ(e.what(), "Device is not set");
    }
  }
}

TEST_F(MidiConnectionTest, APortThatGoesAwayIsOpenedAgainWhenItComesBack) {
  // Input: the keyboard at position 1 is unplugged; later it comes back with new numbers at
  // position 0.
  Start<TMidiInputConnection>(1);
  ASSERT_TRUE(fDriver->Receive({0x90, 0x3C, 0x64}));
  ASSERT_TRUE(fRecorder.WaitForState("midi", "144/60", "100"));
  fDriver->SetPorts({"Keys:Keys MIDI 1 20:0"}, {});
  ASSERT_TRUE(WaitForSubState(cssNotConnected));
  EXPECT_TRUE(WaitFor([&] { return fDriver->OpenCount() == 0; }));
  EXPECT_TRUE(fRecorder.WaitForLog("MIDI port Pads:Pads MIDI 1 24:0 has gone"));
  fDriver->SetPorts({"Pads:Pads MIDI 1 36:0", "Keys:Keys MIDI 1 20:0"}, {});
  ASSERT_TRUE(WaitForSubState(cssConnected));
  ASSERT_TRUE(fDriver->Receive({0x90, 0x3C, 0x21}));
  EXPECT_TRUE(fRecorder.WaitForState("midi", "144/60", "33"));
  EXPECT_EQ(fDriver->OpenLog(), (std::vector<std::string>{"in Pads:Pads MIDI 1 24:0", "in Pads:Pads MIDI 1 36:0"}));
  // Unplugged and plugged in again between two looks: new numbers, so it is opened anew.
  fDriver->SetPorts({"Pads:Pads MIDI 1 40:0"}, {});
  ASSERT_TRUE(WaitFor([&] { return fDriver->OpenLog().size() == 3; }));
  EXPECT_EQ(fDriver->OpenLog().back(), "in Pads:Pads MIDI 1 40:0");
  EXPECT_EQ(fDriver->OpenCount(), 1);

  // Output: a request while the port is away is not sent and not echoed.
  fDriver->SetPorts({}, {"Synth:Synth MIDI 1 28:0", "Lights:Lights MIDI 1 32:0"});
  Start<TMidiOutputConnection>(0);
  fDriver->SetPorts({}, {});
  ASSERT_TRUE(WaitForSubState(cssNotConnected));
  fRecorder.Clear();
  Set("144/60", 127);
  ASSERT_TRUE(fRecorder.WaitForLog("Set request for 144/60 not sent: the MIDI port is not open"));
  fDriver->SetPorts({}, {"Lights:Lights MIDI 1 32:0", "Synth:Synth MIDI 1 44:0"});
  ASSERT_TRUE(WaitForSubState(cssConnected));
  SendMarkerAndWait();
  EXPECT_EQ(fDriver->OpenLog().back(), "out Synth:Synth MIDI 1 44:0");
  auto states = States();
  EXPECT_EQ(std::count(states.begin(), states.end(), "144/60=127 Integer"), 0);
}

// After a restart with another device plugged in first, the positions have moved: the port of
// the stored name is opened, and a port that is not the one chosen is said to be another.
TEST_F(MidiConnectionTest, TheStoredPortNameWinsOverItsPosition) {
  struct Case {
    std::vector<std::string> Ports;
    int Index;
    std::string Name;
    std::string Opened;
    std::string Warning;  // empty: none
  };
  const Case cases[] = {
      {{"Keys:Keys MIDI 1 20:0", "Pads:Pads MIDI 1 24:0"}, 1, "Pads:Pads MIDI 1 24:0", "in Pads:Pads MIDI 1 24:0", ""},
      // Another device plugged in ahead: found by name, wherever it is, new numbers or not.
      {{"Drums:Drums MIDI 1 16:0", "Keys:Keys MIDI 1 20:0", "Pads:Pads MIDI 1 28:0"},
       1,
       "Pads:Pads MIDI 1 24:0",
       "in Pads:Pads MIDI 1 28:0",
       "MIDI port Pads:Pads MIDI 1 24:0 is at position 2 now, not at 1"},
      // Not there at all: the position, with a warning that it is another port.
      {{"Drums:Drums MIDI 1 16:0", "Keys:Keys MIDI 1 20:0"},
       1,
       "Pads:Pads MIDI 1 24:0",
       "in Keys:Keys MIDI 1 20:0",
       "MIDI port 1 is Keys:Keys MIDI 1 20:0, not Pads:Pads MIDI 1 24:0 as chosen"},
      // Stored before names were: the position, as always.
      {{"Drums:Drums MIDI 1 16:0", "Keys:Keys MIDI 1 20:0"}, 1, "", "in Keys:Keys MIDI 1 20:0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Opened);
    fConnection.reset();
    fRecorder.Clear();
    const size_t opened = fDriver->OpenLog().size();
    fDriver->SetPorts(c.Ports, {});
    Start<TMidiInputConnection>(c.Index, true, c.Name);
    ASSERT_TRUE(WaitForSubState(cssConnected));
    ASSERT_EQ(fDriver->OpenLog().size(), opened + 1);
    EXPECT_EQ(fDriver->OpenLog().back(), c.Opened);
    ASSERT_TRUE(fRecorder.Flush());
    std::vector<std::string> warnings;
    for (const auto& log : fRecorder.Logs())
      if (log.Level == llWarning) warnings.push_back(log.Text);
    EXPECT_EQ(warnings, c.Warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.Warning});
  }
  // Both are stored.
  auto& config = dynamic_cast<TBaseMidiConnectionConfigData&>(*fConfig);
  config.DeviceName = "Pads:Pads MIDI 1 24:0";
  auto reread = NewConfig("MidiInput", config.GetConfig()->AsJSon());
  EXPECT_EQ(dynamic_cast<TBaseMidiConnectionConfigData&>(*reread).DeviceName, "Pads:Pads MIDI 1 24:0");
  EXPECT_EQ(dynamic_cast<TBaseMidiConnectionConfigData&>(*reread).DeviceIndex, 1);
}

TEST_F(MidiConnectionTest, AMissingPortLeavesTheConnectionRunningNotConnected) {
  struct Case {
    std::string Name;
    bool NoSystem;
    std::string Log;
  };
  const Case cases[] = {
      {"no such port", false, "MIDI port 5 is not present"},
      {"no MIDI system", true, "MIDI ports not available: no MIDI system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fConnection.reset();
    fRecorder.Clear();
    fDriver->SetNoSystem(c.NoSystem);
    fDriver->SetPorts({"Keys:Keys MIDI 1 20:0"}, {});
    Start<TMidiInputConnection>(5);
    EXPECT_EQ(fConnection->GetSubState(), cssNotConnected);
    EXPECT_TRUE(fRecorder.WaitForLog(c.Log));
    // Said once, not at every look.
    ASSERT_TRUE(WaitFor([&] { return fRecorder.Flush() && fRecorder.CountLog(c.Log) == 1; }));
    // Six ports: the sixth comes, and is opened.
    fDriver->SetNoSystem(false);
    fDriver->SetPorts({"a 1:0", "b 2:0", "c 3:0", "d 4:0", "e 5:0", "f 6:0"}, {});
    ASSERT_TRUE(WaitForSubState(cssConnected));
    EXPECT_EQ(fDriver->OpenLog().back(), "in f 6:0");
    EXPECT_EQ(fRecorder.CountLog(c.Log), 1u);
  }
}

// The RtMidi driver itself: on a machine without a sequencer (a container) the connection still
// starts, and says why it has no port.
TEST_F(MidiConnectionTest, RtMidiWithoutThePortStartsNotConnected) {
  for (const char* type : {"MidiInput", "MidiOutput"}) {
    SCOPED_TRACE(type);
    fConnection.reset();
    fRecorder.Clear();
    fConfig = NewConfig(type, R"({"DeviceIndex":999})");
    fConnection = TConnectionTypeRegistry::GetConnectionTypeInfo(type).ConnectionClass(fContext, *fConfig);
    ASSERT_NO_THROW(fConnection->Start());
    EXPECT_EQ(fConnection->GetSubState(), cssNotConnected);
    EXPECT_TRUE(fRecorder.WaitForLog(SequencerPresent()
                                         ? "MIDI port 999 is not present"
                                         : "MIDI ports not available: ALSA sequencer not available (/dev/snd/seq is "
                                           "missing)"));
  }
  if (!SequencerPresent()) {
    EXPECT_TRUE(EnumerateMidiPorts(mdInput).empty());
  }
}

// Real ports on the ALSA sequencer: a virtual port of the test's own feeds the input connection
// and takes what the output connection sends.
TEST_F(MidiConnectionTest, RtMidiPortsCarryMessagesBothWays) {
  if (!SequencerPresent()) GTEST_SKIP() << "ALSA sequencer not available (/dev/snd/seq is missing): no real MIDI port";
  auto driver = NewRtMidiDriver();
  const std::string name = "Quintor test " + std::to_string(getpid());

  RtMidiOut source(RtMidi::LINUX_ALSA, "Quintor test source");
  source.openVirtualPort(name);
  auto inputs = driver->ListPorts(mdInput);
  auto at = std::find_if(inputs.begin(), inputs.end(),
                         [&](const auto& iPort) { return iPort.find(name) != std::string::npos; });
  ASSERT_NE(at, inputs.end());
  fConfig = NewConfig("MidiInput", Format(R"({"DeviceIndex":%d})", static_cast<int>(at - inputs.begin())));
  fConnection = TConnectionPtr(new TMidiInputConnection(fContext, *fConfig, driver));
  fConnection->Start();
  ASSERT_EQ(fConnection->GetSubState(), cssConnected);
  const unsigned char note[] = {0x90, 0x3C, 0x64};
  source.sendMessage(note, sizeof(note));
  EXPECT_TRUE(fRecorder.WaitForState("midi", "144/60", "100"));
  const unsigned char clock[] = {0xF8};
  source.sendMessage(clock, sizeof(clock));
  EXPECT_TRUE(fRecorder.WaitForState("midi", "248/0", "0"));
  const unsigned char sensing[] = {0xFE};
  source.sendMessage(sensing, sizeof(sensing));
  EXPECT_TRUE(fRecorder.WaitForState("midi", "254/0", "0"));
  fConnection.reset();

  std::mutex lock;
  std::vector<std::string> received;
  std::pair<std::mutex*, std::vector<std::string>*> sinkData{&lock, &received};
  RtMidiIn sink(RtMidi::LINUX_ALSA, "Quintor test sink");
  sink.ignoreTypes(false, false, true);
  sink.setCallback(
      [](double, std::vector<unsigned char>* iMessage, void* iUser) {
        auto& [mutex, list] = *static_cast<std::pair<std::mutex*, std::vector<std::string>*>*>(iUser);
        std::lock_guard guard(*mutex);
        list->push_back(test::HexBytes(iMessage->data(), iMessage->size()));
      },
      &sinkData);
  sink.openVirtualPort(name);
  auto outputs = driver->ListPorts(mdOutput);
  at = std::find_if(outputs.begin(), outputs.end(),
                    [&](const auto& iPort) { return iPort.find(name) != std::string::npos; });
  ASSERT_NE(at, outputs.end());
  fConfig = NewConfig("MidiOutput", Format(R"({"DeviceIndex":%d})", static_cast<int>(at - outputs.begin())));
  fConnection = TConnectionPtr(new TMidiOutputConnection(fContext, *fConfig, driver));
  fConnection->Start();
  ASSERT_EQ(fConnection->GetSubState(), cssConnected);
  Set("144/60", 127);
  Set("sysex", "F0 7E 7F 06 01 F7");
  auto count = [&] {
    std::lock_guard guard(lock);
    return received.size();
  };
  ASSERT_TRUE(WaitFor([&] { return count() >= 2; }));
  std::lock_guard guard(lock);
  EXPECT_EQ(received, (std::vector<std::string>{"90 3C 7F", "F0 7E 7F 06 01 F7"}));
}

TEST(MidiEngineTest, BothTypesStartFromAConfigurationFile) {
  test::TTempDir dir;
  std::filesystem::create_directories(dir.Path() / "Log");
  test::WriteFileBytes(dir.File("config.json"), R"({"Connections":[
      {"Type":"MidiInput","ID":"keys","Enabled":true,"DeviceIndex":998,"MQTT":{"Enabled":false}},
      {"Type":"MidiOutput","ID":"synth","Enabled":true,"DeviceIndex":999,"MQTT":{"Enabled":false}},
      {"Type":"MidiOutput","ID":"none","Enabled":true,"DeviceIndex":-1,"MQTT":{"Enabled":false}}]})");
  TEngine engine(dir.Path().string() + "/");
  test::TBusRecorder recorder(engine.GetMessageBus());
  engine.Initialize();
  engine.StartEnabledConnections();
  EXPECT_TRUE(recorder.WaitForLog("Error starting connection: Device is not set"));
  for (const char* id : {"keys", "synth"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(engine.GetConnectionState(id).State, csRunning);
    EXPECT_EQ(engine.GetConnectionState(id).SubState, cssNotConnected);
  }
  EXPECT_EQ(engine.GetConnectionState("none").State, csError);
  engine.Finalize();
}

}  // namespace
}  // namespace quintor
