/*
 * Tests the ECP protocol: 16-byte frames, audio IDs, the configuration with its parameter list,
 * and a connection that talks to a scripted TCP peer. The connection tests publish set requests on
 * the bus and compare the frames the peer gets, or send frames from the peer and compare the
 * states a recorder collects. Frames and states are handled in order, so a known last frame or
 * request tells when the earlier ones are done. Connect only accepts the link; the frames sent at
 * the start depend on the configuration, and a test that has some reads them first.
 */
#include "Protocols/DHDECP/DHDECPConnection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>

#include "BusRecorder.h"
#include "Classes/ParameterCache.h"
#include "ScriptedTcpPeer.h"

namespace quintor {
namespace {

using test::TScriptedTcpPeer;
using test::WaitFor;

// The hex bytes, padded with zeros to one 16-byte frame.
std::string Frame(const std::string& iHex) {
  std::string bytes = TScriptedTcpPeer::Bytes(iHex);
  // Only ever lengthens: without the check, resize would cut a text longer than one frame.
  if (bytes.size() < ECPFrameSize) bytes.resize(ECPFrameSize, '\0');
  return bytes;
}

TEST(ECPFrameTest, EncodingPadsShortMessagesAndClearsReservedIDBits) {
  struct Case {
    uint32_t ID;
    std::string Data;
    std::string Expected;
  };
  // A frame is the data length, a zero byte, four bytes of ID with the high byte first, and room
  // for ten data bytes. F10E0000 loses its top three bits and goes out as 110E0000. Ten data bytes
  // fill the 16 exactly; eleven are neither padded nor cut and make 17.
  const Case cases[] = {
      {0x110E0000, "", "00 00 11 0E 00 00 00 00 00 00 00 00 00 00 00 00"},
      {0x110E0000, TScriptedTcpPeer::Bytes("01 2C"), "02 00 11 0E 00 00 01 2C 00 00 00 00 00 00 00 00"},
      {0xF10E0000, TScriptedTcpPeer::Bytes("01 2C 01"), "03 00 11 0E 00 00 01 2C 01 00 00 00 00 00 00 00"},
      {0x01F50000, std::string(10, '\x7F'), "0A 00 01 F5 00 00 7F 7F 7F 7F 7F 7F 7F 7F 7F 7F"},
      {0x01F50000, std::string(11, '\x7F'), "0B 00 01 F5 00 00 7F 7F 7F 7F 7F 7F 7F 7F 7F 7F 7F"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TScriptedTcpPeer::Hex(EncodeECPMessage(c.ID, c.Data)), c.Expected) << std::hex << c.ID;
}

TEST(ECPFrameTest, DecodingKeepsOnlyTheDeclaredDataAndRefusesOverlongLengths) {
  std::string frame = Frame("03 00 11 0E 00 00 01 2C 01 FF FF");
  TECPMessage message;
  ASSERT_TRUE(DecodeECPFrame(reinterpret_cast<const uint8_t*>(frame.data()), message));
  EXPECT_EQ(message.ID, ECPLogicID);
  EXPECT_EQ(message.Length, 3);
  // Words are read high byte first: 01 2C is 256 + 44 = 300.
  EXPECT_EQ(message.Word(0), 300);
  EXPECT_EQ(message.Data[2], 1);
  EXPECT_EQ(message.Data[3], 0);  // bytes beyond the length do not count
  // One more than the ten data bytes a frame can hold; the frame is refused, not shortened.
  frame[0] = 11;
  EXPECT_FALSE(DecodeECPFrame(reinterpret_cast<const uint8_t*>(frame.data()), message));
  // 01F5 is the first crosspoint ID, with 01F4 just below it. FFFF passes as well, so the test is
  // not for one value.
  EXPECT_TRUE(IsECPCrosspointID(0x01F50000) && IsECPCrosspointID(0xFFFF0000) && !IsECPCrosspointID(0x01F40000));
}

TEST(DHDAudioIDTest, DeviceTypesDecideDirectionSignalTypeAndBase) {
  struct Case {
    TDHDAudioID ID;
    TDHDECPDeviceType Device;
    bool Output;
    TDHDECPSignalType Type;
    TDHDAudioID Base;
    std::vector<std::string> Suffixes;
  };
  // On the Series 52 the two bits 0x00C00000 give the signal type: 00 mono, 01 stereo, 10
  // surround, 11 unknown. The base is the ID without them, so 00418000 becomes 00018000, and its
  // 0x8000 marks an output. The RM4200D uses other bits: 00001400 is a stereo output with base
  // 00000400.
  const Case cases[] = {
      {0x00010005, dtSeries52, false, stMono, 0x00010005, {""}},
      {0x00418000, dtSeries52, true, stStereo, 0x00018000, {" L", " R"}},
      {0x00818000, dtSeries52, true, stSurround, 0x00018000, {" FL", " FR", " C", " LF", " RL", " RR"}},
      {0x00C10001, dtSeries52, false, stUnknown, 0x00010001, {}},
      {0x00001400, dtRM4200D, true, stStereo, 0x00000400, {" L", " R"}},
      {0x00000001, dtRM4200D, false, stMono, 0x00000001, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(AudioIDToString(c.ID));
    EXPECT_EQ(IsOutputAudioID(c.ID, c.Device), c.Output);
    EXPECT_EQ(GetAudioIDSignalType(c.ID, c.Device), c.Type);
    EXPECT_EQ(GetBaseAudioID(c.ID, c.Device), c.Base);
    EXPECT_EQ(GetMonoChannelSuffixes(c.ID, c.Device), c.Suffixes);
    // There has to be one mono ID for each suffix, and none for an unknown signal type.
    EXPECT_EQ(GetMonoAudioIDs(c.ID, c.Device).size(), c.Suffixes.size());
  }
  EXPECT_EQ(AudioIDToString(0x1802A), "0001802a");
  TDHDAudioID id = 0;
  EXPECT_TRUE(TryStringToAudioID("0001802A", id));
  EXPECT_EQ(id, 0x1802Au);
  // Nine digits do not fit an ID and are refused, not cut to eight.
  EXPECT_FALSE(TryStringToAudioID("12345678a", id));
  EXPECT_FALSE(TryStringToAudioID("", id));
  // Unreadable text gives 0 here, which looks the same as a real ID of 0; TryStringToAudioID tells
  // the two apart.
  EXPECT_EQ(StringToAudioID("xyz"), 0u);
}

// A small console: a stereo output (bus 1), a 5.1 output, a mono output, two mono inputs, a
// stereo input and a 5.1 input.
constexpr const char* kRouting = R"([
  {"AudioID":"00418000","Name":"PGM","Request":true},
  {"AudioID":"00818010","Name":"Surround Out"},
  {"AudioID":"00018020","Name":"Mono Out"},
  {"AudioID":"00010005","Name":"Mic 1"},
  {"AudioID":"00010006","Name":"Mic 2","RightChannel":"00010005"},
  {"AudioID":"00410010","Description":"CD"},
  {"AudioID":"00810020","Name":"Server 5.1"}])";

TEST(DHDECPConfigTest, ConfigurationRoundTripsAndWritesOnlyWhatCarriesSomething) {
  TDHDECPConnectionConfigData config;
  config.SetConfig(ParsePersistentJSON(std::string(R"({"ID":"d","LevelNotification":"Fader","KeepaliveLogic":12,
      "Logics":{"3":{"Name":"Mic","Request":true},"4096":{"Name":"x"},"0":{"Name":"y"}},
      "Faders":{"2":{"48":{"Description":"Last"}}},"Routing":)") +
                                       kRouting + "}")
                       ->AsObject());
  // Not in the JSON, so this is the default.
  EXPECT_EQ(config.Port, 2008);
  EXPECT_EQ(config.LevelNotification, lnFader);
  EXPECT_EQ(config.KeepaliveLogic, 12);
  EXPECT_TRUE(config.Logic(3).Request);
  EXPECT_EQ(config.Fader(2, 48).Description, "Last");
  ASSERT_EQ(config.RoutingConfig.size(), 7u);
  EXPECT_EQ(config.RoutingConfig[4].RightChannel, 0x10005u);
  auto saved = config.GetConfig();
  // The entries for 4096 and 0 are gone because logics run from 1 to 4095.
  EXPECT_EQ(saved->FindObjectOrEmpty("Logics")->AsJSon(), R"({"3":{"Name":"Mic","Request":true}})");
  EXPECT_EQ(saved->FindObjectOrEmpty("Faders")->AsJSon(), R"({"2":{"48":{"Description":"Last"}}})");
  // Entries that carry nothing are left out, so the 250 channels leave an empty object.
  EXPECT_EQ(saved->FindObjectOrEmpty("Channels")->AsJSon(), "{}");
  EXPECT_EQ(saved->FindString("LevelNotification", ""), "Fader");
  TDHDECPConnectionConfigData copy;
  copy.SetConfig(saved);
  // Saving, loading and saving again has to give the same text, so a setting that is written but
  // not read back shows up here.
  EXPECT_EQ(copy.GetConfig()->AsJSon(), saved->AsJSon());

  TDHDECPConnectionConfigData fallback;
  fallback.SetConfig(ParsePersistentJSON(R"({"LevelNotification":"Loud"})")->AsObject());
  // An unknown word falls back to Channel and raises no error.
  EXPECT_EQ(fallback.LevelNotification, lnChannel);
}

TEST(DHDECPConfigTest, ParametersInDeclaredOrderWithLevelFlagsAndRoutingPickLists) {
  TDHDECPConnectionConfigData config;
  config.SetConfig(
      ParsePersistentJSON(std::string(R"({"LevelNotification":"None","Routing":)") + kRouting + "}")->AsObject());
  auto list = config.GetParameterList();
  // 4095 logics; 250 channels and 4 * 48 = 192 faders with 3 parameters each; 120 potentiometers;
  // then routing: 2 channels of the stereo output, 6 of the 5.1 output, the mono output, and the 2
  // outputs as a whole. The indices below are sums of these parts.
  ASSERT_EQ(list.size(), 4095u + 250 * 3 + 192 * 3 + 120 + 2 + 6 + 1 + 2);
  EXPECT_EQ(list[0].ID, "logic/1");
  EXPECT_EQ(list[4095].ID, "channel/1/start");
  EXPECT_EQ(list[4097].Caption, "Channel 1 Level");
  EXPECT_FALSE(list[4097].Flags.Contains(tsCanRead));  // no level notification: write-only
  EXPECT_EQ(list[4095 + 750].ID, "mixer/1/fader/1/start");
  EXPECT_EQ(list[4095 + 750 + 576].ID, "potentiometer/1");
  // Levels travel as signed 16-bit hundredths, so the lowest is -32768 / 100.
  EXPECT_EQ(list[4097].ValueDefinition.FloatRangeLow, -327.68);

  size_t routing = 4095 + 750 + 576 + 120;
  std::vector<std::string> ids, descriptions;
  for (size_t i = routing; i < list.size(); ++i) {
    ids.push_back(list[i].ID + " " + list[i].Caption);
    descriptions.push_back(list[i].Description);
  }
  // Single channels come first, in order of their IDs, and the whole stereo and 5.1 outputs after
  // them. The channels of 00818010 are its base 00018010 plus 0 to 5.
  EXPECT_EQ(
      ids,
      (std::vector<std::string>{
          "routing/00018000 Routing 00018000", "routing/00018001 Routing 00018001", "routing/00018010 Routing 00018010",
          "routing/00018011 Routing 00018011", "routing/00018012 Routing 00018012", "routing/00018013 Routing 00018013",
          "routing/00018014 Routing 00018014", "routing/00018015 Routing 00018015", "routing/00018020 Routing 00018020",
          "routing/00418000 Routing 00418000 (stereo)", "routing/00818010 Routing 00818010 (5.1)"}));
  // A channel's description is the output's name with the channel's suffix; index 6 is the fifth
  // channel of the 5.1 output, RL.
  EXPECT_EQ(descriptions[1], "PGM R");
  EXPECT_EQ(descriptions[6], "Surround Out RL");
  const auto& mono = list[routing].ValueDefinition;
  // Three entries of eight digits and a line break, 30 characters. A single channel can take
  // single channels only, so the stereo input 00410010 is offered as 00010010 and 00010011.
  EXPECT_EQ(mono.StringPickList.substr(0, 30), "00010005\r\n00010006\r\n00010010\r\n");
  EXPECT_NE(mono.CaptionMapping.find("00010011=00010011 - CD R\r\n"), std::string::npos);
  const auto& whole = list.back().ValueDefinition;
  // A whole output offers the inputs as they are configured, not split into channels.
  EXPECT_EQ(whole.StringPickList, "00010005\r\n00010006\r\n00410010\r\n00810020\r\n");
  EXPECT_NE(whole.CaptionMapping.find("00410010=00410010 - CD\r\n"), std::string::npos);
  EXPECT_TRUE(list.back().Flags.Contains(tsCanRequest));
}

// One connection between a bus and a TCP peer, new for each test. The members are destroyed from
// last to first, so moving a declaration changes the teardown.
class DHDECPConnectionTest : public ::testing::Test {
 protected:
  DHDECPConnectionTest() : fCache(fBus), fRecorder(fBus) {
    fContext.MessageBus = &fBus;
    fContext.ParameterCache = &fCache;
  }

  // iPrepare runs between creation and start.
  void Connect(const std::string& iConfig = "{}", const std::function<void(TDHDECPConnection&)>& iPrepare = nullptr) {
    // The ID, address and port below overwrite whatever the JSON holds, so the connection ends up
    // at fPeer.
    fConfig.SetConfig(ParsePersistentJSON(iConfig)->AsObject());
    fConfig.ID = "ecp";
    fConfig.Host = "127.0.0.1";
    fConfig.Port = fPeer.Port();
    fConfig.MQTTEnabled = false;
    fConnection = TConnectionTypeRegistry::GetConnectionTypeInfo("DHDECP").ConnectionClass(fContext, fConfig);
    // Before Start, so that a setting such as the keep-alive interval is in place when the link
    // comes up.
    if (iPrepare) iPrepare(dynamic_cast<TDHDECPConnection&>(*fConnection));
    fConnection->Start();
    // Frames sent at the start stay unread here; a test has to expect them before its own.
    ASSERT_TRUE(fPeer.Accept());
  }
  void Set(const std::string& iParameter, const TParameterValue& iValue) {
    // The name is the ID set in Connect; a change to one has to be made to both.
    fBus.PublishData(NullGUID, TSetParameterValueMessage("ecp", iParameter, iValue, ""));
  }
  // Everything published on the bus before this call has reached the recorder afterwards.
  void Flush() { ASSERT_TRUE(fRecorder.Flush()); }
  // The states published so far, "path=value" in order.
  std::vector<std::string> States() {
    std::vector<std::string> states;
    for (const auto& s : fRecorder.States()) states.push_back(s.Parameter + "=" + s.State.CurrentValue.ToString());
    return states;
  }
  // Looks through everything since the last Clear, not just the newest state, so a value that was
  // published earlier and has changed since also counts.
  bool WaitForState(const std::string& iState) {
    return WaitFor([&] {
      auto states = States();
      return std::find(states.begin(), states.end(), iState) != states.end();
    });
  }

  TScriptedTcpPeer fPeer;
  TSimpleMQBus fBus;
  TParameterCache fCache;
  test::TBusRecorder fRecorder;
  TConnectionContext fContext;
  TDHDECPConnectionConfigData fConfig;
  TConnectionPtr fConnection;  // last: stopped before the peer and the bus
};

TEST_F(DHDECPConnectionTest, StartUpSubscribesAndRequestsLogicsOneAtATime) {
  Connect(std::string(R"({"LevelNotification":"Fader","CrosspointNotification":true,
      "Logics":{"300":{"Request":true},"5":{"Request":true},"7":{"Request":true}},"Routing":)") +
          kRouting + "}");
  // 01 asks for fader levels; a connection set to Channel sends 02 here, and one set to None sends
  // no such frame.
  EXPECT_TRUE(fPeer.Expect(Frame("01 00 11 03 00 00 01")));
  EXPECT_TRUE(fPeer.Expect(Frame("01 00 01 F5 00 00 01")));
  // Logics are asked for in order of number, so 5 comes first although 300 stands first in the
  // JSON. The next request waits for the answer to this one.
  EXPECT_TRUE(fPeer.Expect(Frame("02 00 11 0E 00 00 00 05")));
  // The stereo output with Request is asked for channel by channel, without waiting for the
  // logic's answer. The other outputs have no Request and are not asked for.
  EXPECT_TRUE(fPeer.Expect(Frame("05 00 01 F5 00 00 00 01 80 00 00")));
  EXPECT_TRUE(fPeer.Expect(Frame("05 00 01 F5 00 00 00 01 80 01 00")));

  // An answer for another logic does not advance the queue; the head's answer does.
  fPeer.Send(Frame("03 00 11 0E 00 00 00 07 01"));
  fPeer.Send(Frame("03 00 11 0E 00 00 00 05 00"));
  EXPECT_TRUE(fPeer.Expect(Frame("02 00 11 0E 00 00 00 07")));
  // Had the first answer advanced the queue, logic 300's request would come before this set.
  Set("logic/9", true);
  EXPECT_TRUE(fPeer.Expect(Frame("03 00 11 0E 00 00 00 09 01")));
  fPeer.Send(Frame("03 00 11 0E 00 00 00 07 01"));
  // Logic 300 is 01 2C, and its turn comes only now that 7 has been answered.
  EXPECT_TRUE(fPeer.Expect(TScriptedTcpPeer::Bytes("02 00 11 0E 00 00 01 2C 00 00 00 00 00 00 00 00")));
  // The answers are also published as states.
  ASSERT_TRUE(WaitForState("logic/5=false"));
  EXPECT_TRUE(WaitForState("logic/7=true"));
}

TEST_F(DHDECPConnectionTest, UnansweredLogicRequestIsDroppedAfterTimeout) {
  Connect(R"({"LevelNotification":"None","Logics":{"10":{"Request":true},"20":{"Request":true}}})");
  EXPECT_TRUE(fPeer.Expect(Frame("02 00 11 0E 00 00 00 0A")));
  // Logic 20 can be asked for only once the unanswered request for 10 has been given up, so the
  // wait here has to be longer than the connection's own timeout.
  EXPECT_TRUE(fPeer.Expect(Frame("02 00 11 0E 00 00 00 14"), std::chrono::seconds(15)));
  EXPECT_TRUE(fRecorder.WaitForLog("No answer to the request for logic 10"));
}

TEST_F(DHDECPConnectionTest, KeepaliveRequestsItsLogicOnEveryTick) {
  // 50 ms instead of the usual interval, so that several ticks fit into a short test.
  Connect(R"({"LevelNotification":"None","KeepaliveLogic":4095})",
          [](TDHDECPConnection& iConnection) { iConnection.SetKeepaliveInterval(std::chrono::milliseconds(50)); });
  // The first comes at once; the later ones only from a timer that keeps ticking.
  for (int tick = 0; tick < 4; ++tick) EXPECT_TRUE(fPeer.Expect(Frame("02 00 11 0E 00 00 0F FF"))) << "tick " << tick;
  // A link that must answer within the keep-alive gets a read timeout.
  auto& ecp = dynamic_cast<TDHDECPConnection&>(*fConnection);
  // Stays at 60000 although the interval was set to 50 ms: the shorter interval does not shorten
  // the timeout.
  EXPECT_EQ(ecp.GetTCPClient().GetReadTimeout(), 60000);
  EXPECT_EQ(fConnection->GetSubState(), cssConnected);
}

TEST_F(DHDECPConnectionTest, CrosspointsOfUnconfiguredOutputsArePublishedUpToABound) {
  Connect(std::string(R"({"LevelNotification":"None","CrosspointNotification":true,"Routing":)") + kRouting + "}");
  ASSERT_TRUE(fPeer.Expect(Frame("01 00 01 F5 00 00 01")));
  // The data is the output's ID followed by the input's, four bytes each.
  auto crosspoint = [](uint32_t iOutput, uint32_t iInput) {
    return EncodeECPMessage(0x01F50000, ECPDWord(iOutput) + ECPDWord(iInput));
  };
  const size_t bound = TDHDECPConnection::MaxUnconfiguredOutputs;
  std::string stream;
  // None of these IDs, from 00020000 up, is in kRouting, so each one takes a place within the
  // bound.
  for (uint32_t i = 0; i < bound; ++i) stream += crosspoint(0x00020000 + i, 0x00010005);
  fPeer.Send(stream);
  ASSERT_TRUE(fRecorder.WaitForStates(bound, std::chrono::seconds(60)));
  // One output more is not followed; outputs seen already and configured ones still are.
  fPeer.Send(crosspoint(0x00030000, 0x00010006) + crosspoint(0x00020007, 0x00010006) +
             crosspoint(0x00018020, 0x00010006));
  // The configured output was sent last, so its state shows that the two crosspoints before it
  // have been handled.
  ASSERT_TRUE(WaitForState("routing/00018020=00010006"));
  Flush();
  auto states = States();
  // Three crosspoints followed the first batch and only two states were added: the one for
  // 00030000 is missing.
  ASSERT_EQ(states.size(), bound + 2);
  EXPECT_EQ(states[0], "routing/00020000=00010005");
  EXPECT_EQ(states[bound - 1], Format("routing/%.8x=00010005", 0x00020000 + bound - 1));
  EXPECT_EQ(states[bound], "routing/00020007=00010006");
  EXPECT_EQ(states[bound + 1], "routing/00018020=00010006");
  EXPECT_TRUE(fRecorder.HasLog(
      Format("Crosspoint of output 00030000 ignored: %d outputs outside the configuration reported already", bound)));
}

TEST_F(DHDECPConnectionTest, SetRequestsSendExactFramesAndEchoAsDeclared) {
  Connect(std::string(R"({"LevelNotification":"Fader","Routing":)") + kRouting + "}");
  // The frames of the start are read first, or they would be taken for the answer to the first
  // case.
  ASSERT_TRUE(fPeer.Expect(Frame("01 00 11 03 00 00 01")));
  ASSERT_TRUE(fPeer.Expect(Frame("05 00 01 F5 00 00 00 01 80 00 00")));  // the requested output's channels
  ASSERT_TRUE(fPeer.Expect(Frame("05 00 01 F5 00 00 00 01 80 01 00")));
  struct Case {
    std::string Parameter;
    TParameterValue Value;
    std::string Frame;  // empty: not handled, nothing sent
    std::string Echo;   // empty: no echo
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Levels are hundredths and are limited to the range: -400 goes out as 80 00, and the echo tells
  // the limited value, -327.68. 0.125 is 12.5 hundredths and goes out as 0C, 12. Mixers and faders
  // count from 0 on the wire, so mixer 2, fader 1 is 01 00, while channel 7 is 10 07. With fader
  // notification the channels are echoed and the mixer faders are not. NaN and infinity are not
  // sent.
  const Case cases[] = {
      {"logic/300", true, "03 00 11 0E 00 00 01 2C 01", ""},
      {"logic/300", "false", "03 00 11 0E 00 00 01 2C 00", ""},
      {"logic/4096", true, "", ""},
      {"logic/0", true, "", ""},
      {"channel/7/level", -400.0, "04 00 11 03 00 00 10 07 80 00", "channel/7/level=-327.68"},
      {"channel/7/level", nan, "", ""},
      {"channel/7/level", "1e999", "", ""},  // reads as infinity
      {"channel/251/start", true, "", ""},
      {"channel/3/start", 1, "03 00 11 02 00 00 10 03 01", "channel/3/start=true"},
      {"channel/3/pfl", true, "03 00 11 16 00 00 10 03 01", "channel/3/pfl=true"},
      {"channel/3/gain", true, "", ""},
      {"mixer/2/fader/1/start", true, "03 00 11 02 00 00 01 00 01", ""},
      {"mixer/2/fader/1/level", 0.125, "04 00 11 03 00 00 01 00 00 0C", ""},
      {"mixer/5/fader/1/start", true, "", ""},
      {"mixer/1/fader/49/pfl", true, "", ""},
      {"potentiometer/0", 1.0, "", ""},
      {"potentiometer/120", 1.5, "04 00 11 10 00 00 00 78 00 96", "potentiometer/120=1.5"},
      {"potentiometer/1", -std::numeric_limits<double>::infinity(), "", ""},
      {"routing/00018020", "00010005", "08 00 01 F5 00 00 00 01 80 20 00 01 00 05", "routing/00018020=00010005"},
      {"routing/00018020", "nothex", "", ""},
      {"unknown", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Parameter + "=" + c.Value.ToString());
    fRecorder.Clear();
    Set(c.Parameter, c.Value);
    // A handled request that is sent afterwards shows that nothing else went out before it.
    Set("logic/1", true);
    // Frame would turn an empty text into sixteen zero bytes, which no case sends, so the check
    // has to be skipped.
    if (!c.Frame.empty()) {
      EXPECT_TRUE(fPeer.Expect(Frame(c.Frame)));
    }
    EXPECT_TRUE(fPeer.Expect(Frame("03 00 11 0E 00 00 00 01 01")));
    Flush();
    auto states = States();
    // A logic that is set is not echoed, so the marker adds no state and the first one, if there
    // is one, belongs to the case.
    EXPECT_EQ(states.empty() ? "" : states[0], c.Echo);
  }
}

TEST_F(DHDECPConnectionTest, ReceivedStatesArePublishedAndFramesSurviveSplitReads) {
  Connect(R"({"LevelNotification":"Channel"})");
  ASSERT_TRUE(fPeer.Expect(Frame("01 00 11 03 00 00 02")));
  // FF 38 is -200 as a signed word, a level of -2. 01 02 is mixer 2, fader 3, and 03 2F is mixer
  // 4, fader 48, both counted from 0. The last two frames, a channel's start and a logic whose ID
  // has reserved bits set, are not among the expected states.
  std::string stream = Frame("03 00 11 0E 00 00 00 2A 01") + Frame("04 00 11 03 00 00 10 05 FF 38") +
                       Frame("04 00 11 03 00 00 01 02 00 64") + Frame("03 00 11 02 00 00 03 2F 01") +
                       Frame("03 00 11 02 00 00 10 05 01") + Frame("03 00 F1 0E 00 00 00 2B 01");
  // 7 does not divide 16, so the cuts fall at different places in the frames, within the ID as
  // well as within the data.
  for (size_t at = 0; at < stream.size(); at += 7) fPeer.Send(stream.substr(at, 7));
  ASSERT_TRUE(WaitFor([&] { return States().size() == 4; }));
  EXPECT_EQ(States(), (std::vector<std::string>{"logic/42=true", "channel/5/level=-2", "mixer/2/fader/3/level=1",
                                                "mixer/4/fader/48/start=true"}));
}

TEST_F(DHDECPConnectionTest, OutOfRangeNumbersAndOverlongFramesAreDroppedWithADebugLine) {
  Connect(R"({"LevelNotification":"None"})");
  const char* bad[] = {
      "03 00 11 0E 00 00 00 00 01",     // logic 0
      "03 00 11 0E 00 00 10 00 01",     // logic 4096
      "04 00 11 03 00 00 10 00 00 64",  // channel 0
      "04 00 11 03 00 00 10 FB 00 64",  // channel 251
      "04 00 11 03 00 00 04 00 00 64",  // mixer 5
      "03 00 11 02 00 00 00 30 01",     // fader 49
      "0B 00 11 0E 00 00 00 01 01",     // length beyond the frame
  };
  for (const char* frame : bad) fPeer.Send(Frame(frame));
  fPeer.Send(Frame("03 00 11 0E 00 00 0F FF 01"));
  // Sent after the bad frames, so its state shows that they have been dealt with and that the
  // connection still reads on.
  ASSERT_TRUE(WaitForState("logic/4095=true"));
  EXPECT_EQ(States(), std::vector<std::string>{"logic/4095=true"});
  // One line per kind of fault within a second: logic, channel, mixer, fader and length.
  size_t debug = 0;
  // Adds 1 for each debug line. The seven frames give five, since the two logics share one kind of
  // fault and so do the two channels.
  for (const auto& log : fRecorder.Logs()) debug += log.Level == llDebug;
  EXPECT_EQ(debug, 5U);
  // The first fault of a kind is written out at once, so the line names logic 0 and not 4096.
  EXPECT_TRUE(fRecorder.HasLog("ECP state of logic 0 ignored: out of range"));
  EXPECT_TRUE(fRecorder.HasLog("ECP message 110E0000 ignored: length 11 exceeds the frame"));
}

// A broken console that sends garbage at full speed, then a flood of valid changes: the log
// gets a few lines a second with the count of those held back, not one per frame, and every
// logic ends at the last state the console sent.
TEST_F(DHDECPConnectionTest, GarbageAndFloodsAtLineRateCostAFewLogLinesAndKeepTheLastStates) {
  Connect(R"({"LevelNotification":"None"})");
  std::mt19937 random(1234);
  // 50000 frames, 800,000 bytes. The seed is fixed, so each run sends the same garbage.
  std::string garbage(ECPFrameSize * 50000, '\0');
  for (auto& byte : garbage) byte = static_cast<char>(random() & 0xFF);
  // Every frame at least says a length beyond the frame, whatever else the bytes hold.
  for (size_t at = 0; at < garbage.size(); at += ECPFrameSize) garbage[at] = static_cast<char>(11 + (at / 16) % 200);
  fPeer.Send(garbage);
  constexpr int kLogics = 40;
  constexpr int kRounds = 500;
  std::string changes;
  // The value flips with each round, so all 40 * 500 = 20000 frames are real changes and none can
  // be passed over as a repetition.
  for (int round = 0; round < kRounds; ++round)
    for (int logic = 1; logic <= kLogics; ++logic)
      changes += Frame(Format("03 00 11 0E 00 00 %.2X %.2X %.2X", logic >> 8, logic & 0xFF, (round + logic) % 2));
  changes += Frame("03 00 11 0E 00 00 0F FF 01");  // the end of the flood: logic 4095 on
  fPeer.Send(changes);
  // Logic 4095 is outside the 40 that flip, so its state can only come from the last frame.
  ASSERT_TRUE(fRecorder.WaitForState("ecp", "logic/4095", "true"));
  auto states = fRecorder.States();
  std::map<std::string, std::string> last;
  // Later states overwrite earlier ones, which leaves the final state of each logic.
  for (const auto& state : states) last[state.Parameter] = state.State.CurrentValue.ToString();
  // The last round is 499: logic 1 ends at 500 % 2 = 0, off, and logic 2 at 501 % 2 = 1, on.
  for (int logic = 1; logic <= kLogics; ++logic)
    EXPECT_EQ(last[Format("logic/%d", logic)], (kRounds - 1 + logic) % 2 ? "true" : "false") << logic;
  size_t lines = 0, refusals = 0;
  for (const auto& log : fRecorder.Logs()) {
    // Counts the connection's lines whatever their text, so that a flood of another kind of
    // message would be noticed too.
    lines += log.Origin == "ecp";
    refusals += log.Text.find("exceeds the frame") != std::string::npos;
  }
  // 50,000 refused frames: a line at the start and at most one a second after, with the count.
  EXPECT_GE(refusals, 1U);
  EXPECT_LT(lines, 40U);
}

TEST_F(DHDECPConnectionTest, StereoOutputsAggregateTheirChannels) {
  Connect(std::string(R"({"LevelNotification":"None","CrosspointNotification":true,"Routing":)") + kRouting + "}");
  ASSERT_TRUE(fPeer.Expect(Frame("01 00 01 F5 00 00 01")));
  ASSERT_TRUE(fPeer.Expect(Frame("05 00 01 F5 00 00 00 01 80 00 00")));
  ASSERT_TRUE(fPeer.Expect(Frame("05 00 01 F5 00 00 00 01 80 01 00")));
  // Both channels from the stereo input's two channels (signal-type bits are masked off).
  fPeer.Send(Frame("08 00 01 F5 00 00 00 41 80 00 00 41 00 10"));
  fPeer.Send(Frame("08 00 FF F5 00 00 00 01 80 01 00 01 00 11"));
  // The sources 00010010 and 00010011 are the left and right channel of the stereo input, so the
  // whole output is shown as that one input.
  ASSERT_TRUE(WaitForState("routing/00418000=00410010"));
  // Two different mono inputs: joined, left first.
  fPeer.Send(Frame("08 00 01 F5 00 00 00 01 80 01 00 01 00 05"));
  // The left channel changes after the right one and still stands first: the order in the text is
  // that of the channels, not of arrival.
  fPeer.Send(Frame("08 00 01 F5 00 00 00 01 80 00 00 01 00 06"));
  ASSERT_TRUE(WaitForState("routing/00418000=00010006+00010005"));
  // The first crosspoint publishes only its channel, because the other half of the output is not
  // known yet. From the second on, each change publishes the channel and then the whole.
  // 00010010+00010005 is the state in between, when only the right channel has moved.
  EXPECT_EQ(States(), (std::vector<std::string>{"routing/00018000=00010010", "routing/00018001=00010011",
                                                "routing/00418000=00410010", "routing/00018001=00010005",
                                                "routing/00418000=00010010+00010005", "routing/00018000=00010006",
                                                "routing/00418000=00010006+00010005"}));
}

TEST_F(DHDECPConnectionTest, SettingAggregatedOutputsRoutesEveryChannelAndEchoesTheWhole) {
  Connect(std::string(R"({"LevelNotification":"None","Routing":)") + kRouting + "}");
  // Both requests for the stereo output are read here, so that the loop below starts with its own
  // frames.
  ASSERT_TRUE(fPeer.Expect(Frame("05 00 01 F5 00 00 00 01 80 00 00")));
  ASSERT_TRUE(fPeer.Expect(Frame("05 00 01 F5 00 00 00 01 80 01 00")));
  struct Case {
    std::string Parameter, Value;
    std::vector<std::string> Crosspoints;  // "output input" per frame
    std::string Combined;
  };
  // A mono input goes to both channels of a stereo output and is echoed as a pair, since the two
  // sources do not form one stereo input. A stereo input on a 5.1 output feeds the first two
  // channels, and the other four get 00000000. Only when the input has as many channels as the
  // output does the echo name a single ID.
  const Case cases[] = {
      {"routing/00418000", "00010005", {"00018000 00010005", "00018001 00010005"}, "00010005+00010005"},
      {"routing/00418000", "00410010", {"00018000 00010010", "00018001 00010011"}, "00410010"},
      {"routing/00418000", "00010006+00010005", {"00018000 00010006", "00018001 00010005"}, "00010006+00010005"},
      {"routing/00818010",
       "00410010",
       {"00018010 00010010", "00018011 00010011", "00018012 00000000", "00018013 00000000", "00018014 00000000",
        "00018015 00000000"},
       "00010010+00010011+00000000+00000000+00000000+00000000"},
      {"routing/00818010",
       "00810020",
       {"00018010 00010020", "00018011 00010021", "00018012 00010022", "00018013 00010023", "00018014 00010024",
        "00018015 00010025"},
       "00810020"},
      {"routing/00818010", "00010005+00010006", {}, ""},  // wrong number of parts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Parameter + "=" + c.Value);
    fRecorder.Clear();
    Set(c.Parameter, c.Value);
    // The marker: for the case with the wrong number of parts its frame has to be the first to
    // arrive, which shows that none of the six channels was touched.
    Set("logic/1", true);
    for (const auto& crosspoint : c.Crosspoints) EXPECT_TRUE(fPeer.Expect(Frame("08 00 01 F5 00 00 " + crosspoint)));
    EXPECT_TRUE(fPeer.Expect(Frame("03 00 11 0E 00 00 00 01 01")));
    Flush();
    auto states = States();
    // One echo for each channel and one for the whole, which comes last. A refused value gives no
    // state at all.
    EXPECT_EQ(states.size(), c.Crosspoints.size() + (c.Combined.empty() ? 0 : 1));
    if (!c.Combined.empty()) {
      EXPECT_EQ(states.back(), c.Parameter + "=" + c.Combined);
    }
  }
}

}  // namespace
}  // namespace quintor
