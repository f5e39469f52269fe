/*
 * Tests the DHD2200 protocol from single bytes up to a running engine: framing, code pages, the
 * connection and its configuration. The connection tests work from both ends. Set requests go in
 * over the message bus and leave as frames that a scripted TCP peer compares, while frames from
 * the peer come back as states that a recorder collects. Since the work happens on other threads,
 * many steps end with a marker, a request or frame with a known effect, and what came before it is
 * the step's result. Connect has to run first in a fixture test, because it accepts the link and
 * reads the start-up frames.
 */
#include "Protocols/DHD2200/DHD2200Connection.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <thread>

#include "BusRecorder.h"
#include "Classes/Engine.h"
#include "Classes/ParameterCache.h"
#include "ScriptedTcpPeer.h"

namespace quintor {
namespace {

using test::TScriptedTcpPeer;
using test::WaitFor;

std::string Hex(const std::string& iBytes) { return TScriptedTcpPeer::Hex(iBytes); }
std::string Bytes(const std::string& iHex) { return TScriptedTcpPeer::Bytes(iHex); }

// Feeds iStream in pieces of iPiece bytes; the messages as hex, and the dropped frames as
// "dropped <announced>/<received>".
std::vector<std::string> Decode(const std::string& iStream, size_t iPiece = 1 << 20) {
  // Messages and drops go into one list, so the comparisons also check the order in which the two
  // callbacks fire.
  std::vector<std::string> got;
  TDHD2200FrameReader reader(
      [&](const uint8_t* iData, size_t iLength) {
        got.push_back(Hex(std::string(reinterpret_cast<const char*>(iData), iLength)));
      },
      [&](size_t iAnnounced, size_t iReceived) {
        got.push_back("dropped " + std::to_string(iAnnounced) + "/" + std::to_string(iReceived));
      });
  // substr cuts the last piece to what is left: 10 bytes in pieces of 7 are fed as 7 and 3. The
  // default piece of 1 << 20 bytes is longer than the streams built here, so it feeds them in one
  // call.
  for (size_t at = 0; at < iStream.size(); at += iPiece) reader.Feed(std::string_view(iStream).substr(at, iPiece));
  return got;
}

// A byte b from F8 up travels as F8 followed by b - F0, so FA becomes F8 0A. The length counts the
// data before escaping: CB 03 00 FA announces 04 although five bytes follow. F7 is the last value
// that goes out as it is.
TEST(DHD2200FrameTest, BytesFromF8UpAreEscapedBothWays) {
  struct Case {
    std::string Data, Frame;
  };
  const Case cases[] = {
      {"4A 05 01", "FD 03 4A 05 01"},
      {"CB 02 01 2C", "FD 04 CB 02 01 2C"},
      {"CB 03 00 FA", "FD 04 CB 03 00 F8 0A"},
      {"CB 03 F7 F8", "FD 04 CB 03 F7 F8 08"},
      {"CB 03 FD FF", "FD 04 CB 03 F8 0D F8 0F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(EncodeDHD2200Packet(Bytes(c.Data))), c.Frame);
    EXPECT_EQ(Decode(Bytes(c.Frame)), std::vector<std::string>{c.Data}) << c.Frame;
  }
  // The length byte is escaped too.
  std::string longest(250, '\x11');
  // 250 is FA, so the length itself takes two bytes and the header three. The 0x11 bytes need no
  // escape, which makes 3 + 250 = 253 bytes.
  auto frame = EncodeDHD2200Packet(longest);
  EXPECT_EQ(Hex(frame.substr(0, 3)), "FD F8 0A");
  EXPECT_EQ(frame.size(), 3 + longest.size());
  EXPECT_EQ(Decode(frame, 7), std::vector<std::string>{Hex(longest)});
}

// The reader has to keep its state between calls, since a split may fall between FD and the length
// or between F8 and the byte it escapes. In "dropped 6/3" the frame announced 6 bytes and 3 (C9 01
// 00) had come when the next FD arrived. A frame that is merely incomplete gives neither a message
// nor a drop.
TEST(DHD2200FrameTest, StreamsSurviveSplitsGarbageAndFramesCutShort) {
  struct Case {
    std::string Stream;
    std::vector<std::string> Messages;
  };
  const Case cases[] = {
      // Bytes outside frames and empty messages are skipped.
      {"00 47 FF FD 00 FD 02 C9 01", {"C9 01"}},
      // A received F8 0D is FD, not a new frame.
      {"FD 03 4B 01 F8 0D FD 02 C9 02", {"4B 01 FD", "C9 02"}},
      // A length that runs past the data waits; a new start byte drops the frame cut short.
      {"FD 06 C9 01 00 FD 04 CB 01 01 2C", {"dropped 6/3", "CB 01 01 2C"}},
      {"FD F8", {}},
      {"FD 04 CB 01", {}},
  };
  for (const auto& c : cases) {
    // Pieces of 1 split at each possible place, and 1000 is longer than these streams, so it feeds
    // them whole.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{1000}}) {
      SCOPED_TRACE(c.Stream + " in pieces of " + std::to_string(piece));
      EXPECT_EQ(Decode(Bytes(c.Stream), piece), c.Messages);
    }
  }
}

TEST(DHD2200FrameTest, RandomMessagesRoundTripWhateverTheSplit) {
  // The fixed seed gives the same messages on each run, so a failure can be repeated.
  std::mt19937 random(2200);
  std::string stream;
  std::vector<std::string> sent;
  for (int i = 0; i < 500; ++i) {
    // Lengths run from 1 to 255: the length has to fit one byte, and the reader skips empty
    // messages, so one would be missing from the result.
    std::string data(1 + random() % 255, '\0');
    for (auto& byte : data) byte = static_cast<char>(random() % 256);
    stream += EncodeDHD2200Packet(data);
    sent.push_back(Hex(data));
  }
  EXPECT_EQ(Decode(stream, 13), sent);
  EXPECT_EQ(Decode(stream), sent);
}

TEST(DHD2200CodePageTest, SingleByteCodePagesDecodeAndOthersAreRefused) {
  TCodePage cp1252("CP1252");
  auto decode = [](const TCodePage& iPage, const std::string& iHex) {
    auto bytes = Bytes(iHex);
    return iPage.Decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  };
  // 0x81 has no character in CP1252 and becomes U+FFFD, the bytes EF BF BD. The literal is split
  // before the A because a hex escape takes all hex digits that follow it, and \xA4A would be read
  // as one escape.
  EXPECT_EQ(decode(cp1252, "80 20 E4 41 81"),
            "\xE2\x82\xAC \xC3\xA4"
            "A\xEF\xBF\xBD");
  EXPECT_EQ(decode(TCodePage("ISO-8859-15"), "A4 E4"), "\xE2\x82\xAC\xC3\xA4");
  EXPECT_EQ(decode(TCodePage("CP437"), "84"), "\xC3\xA4");
  struct Bad {
    std::string Name, Error;
  };
  // Two kinds of refusal with different texts: a name that is not known, and a known page in which
  // one byte is not always a whole character.
  const Bad bad[] = {
      {"NO-SUCH-PAGE", "Unknown code page: NO-SUCH-PAGE"},
      {"UTF-8", "Not a single-byte code page: UTF-8"},
      {"UTF-16LE", "Not a single-byte code page: UTF-16LE"},
      {"SHIFT_JIS", "Not a single-byte code page: SHIFT_JIS"},
  };
  for (const auto& b : bad) {
    try {
      TCodePage page(b.Name);
      ADD_FAILURE() << b.Name << " taken";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), b.Error);
    }
  }
}

// The 21 states of one fader's first LED and status message, in order, for the words given.
std::vector<std::string> AllBits(int iFader, uint16_t iLEDs, uint16_t iStatus) {
  std::vector<std::string> states;
  // The shift binds tighter than &, so this is (iWord >> iBit) & 1. For 0x5003 it gives true for
  // bits 0, 1, 12 and 14.
  auto flag = [](uint16_t iWord, int iBit) { return (iWord >> iBit & 1) ? "true" : "false"; };
  const std::string prefix = "fader/" + std::to_string(iFader) + "/";
  for (int bit = 0; bit < DHD2200LEDCount; ++bit) {
    states.push_back(prefix + "led/" + DHD2200LEDs[static_cast<size_t>(bit)].ID + "=" + flag(iLEDs, bit));
    // Bits 12 and 14 appear twice, as an LED and directly after it as the fader's cue or on. The
    // comparisons depend on this order.
    if (bit == 12) states.push_back(prefix + "cue=" + flag(iLEDs, bit));
    if (bit == 14) states.push_back(prefix + "on=" + flag(iLEDs, bit));
  }
  for (int bit = 0; bit < DHD2200StatusCount; ++bit)
    states.push_back(prefix + "status/" + DHD2200StatusFlags[static_cast<size_t>(bit)].ID + "=" + flag(iStatus, bit));
  return states;
}

// What the connection sends on each new link: C9 with the fader number for faders 1 to 16, then CB
// 00.
const std::string kStartUp =
    "FD 02 C9 01 FD 02 C9 02 FD 02 C9 03 FD 02 C9 04 FD 02 C9 05 FD 02 C9 06 FD 02 C9 07 FD 02 C9 08 "
    "FD 02 C9 09 FD 02 C9 0A FD 02 C9 0B FD 02 C9 0C FD 02 C9 0D FD 02 C9 0E FD 02 C9 0F FD 02 C9 10 FD 02 CB 00";

class DHD2200ConnectionTest : public ::testing::Test {
 protected:
  // The cache and the recorder are built on fBus, so fBus has to stay declared before them.
  DHD2200ConnectionTest() : fCache(fBus), fRecorder(fBus) {
    fContext.MessageBus = &fBus;
    fContext.ParameterCache = &fCache;
  }

  void Connect(const std::string& iConfig = "{}") {
    // The JSON goes in first and the assignments below overwrite it, so a test's configuration
    // cannot point the connection away from the peer.
    fConfig.SetConfig(ParsePersistentJSON(iConfig)->AsObject());
    fConfig.ID = "rm";
    fConfig.Host = "127.0.0.1";
    fConfig.Port = fPeer.Port();
    fConfig.MQTTEnabled = false;
    // Creation by type name through the registry also shows that the type is registered.
    fConnection = TConnectionTypeRegistry::GetConnectionTypeInfo("DHD2200").ConnectionClass(fContext, fConfig);
    fConnection->Start();
    // A failed ASSERT returns from Connect only; the calling test is marked as failed but goes on.
    ASSERT_TRUE(fPeer.Accept());
    ASSERT_TRUE(fPeer.Expect(Bytes(kStartUp)));
  }
  // The cast to a reference throws std::bad_cast if the registry created another class.
  TDHD2200Connection& Connection() { return dynamic_cast<TDHD2200Connection&>(*fConnection); }
  void Set(const std::string& iParameter, const TParameterValue& iValue) {
    // "rm" has to match the ID given in Connect, or the request is meant for another connection.
    fBus.PublishData(NullGUID, TSetParameterValueMessage("rm", iParameter, iValue, ""));
  }
  void Flush() { ASSERT_TRUE(fRecorder.Flush()); }
  std::vector<std::string> States() {
    std::vector<std::string> states;
    for (const auto& s : fRecorder.States()) states.push_back(s.Parameter + "=" + s.State.CurrentValue.ToString());
    return states;
  }
  // Sends the frames (hex), then a marker frame, and returns what they published before it.
  std::vector<std::string> Receive(const std::string& iHex) {
    // The marker sets the source of fader 16 to FF FE, 65534, a value the tests must not use
    // themselves. The same marker serves call after call, so this counts on a source being
    // published again even when it has not changed.
    fRecorder.Clear();
    fPeer.Send(Bytes(iHex + " FD 04 CB 10 F8 0F F8 0E"));
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(WaitFor([&] {
      auto states = States();
      return !states.empty() && states.back() == "fader/16/source=65534";
    }));
    auto states = States();
    if (!states.empty()) states.pop_back();
    return states;
  }

  // Members are destroyed from last to first, so this order is also the order of the teardown: the
  // recorder and the cache go before the bus they use.
  TScriptedTcpPeer fPeer;
  TSimpleMQBus fBus;
  TParameterCache fCache;
  test::TBusRecorder fRecorder;
  TConnectionContext fContext;
  TDHD2200ConnectionConfigData fConfig;
  TConnectionPtr fConnection;  // last: stopped before the peer and the bus
};

TEST_F(DHD2200ConnectionTest, SetRequestsSendWholeFramesAndEchoOnAndCue) {
  Connect();
  struct Case {
    std::string Parameter;
    TParameterValue Value;
    std::string Frame;  // empty: not handled, nothing sent
    std::string Echo;   // empty: no echo
  };
  // A source goes out high byte first: 300 is 0x012C, sent as 01 2C. 250.75 is cut to 250, not
  // rounded to 251, and its low byte FA then needs the escape.
  const Case cases[] = {
      {"fader/5/on", true, "FD 03 4A 05 01", "fader/5/on=true"},
      {"fader/16/cue", "false", "FD 03 49 10 00", "fader/16/cue=false"},
      {"fader/2/source", 300, "FD 04 CB 02 01 2C", ""},
      {"fader/2/source", "300", "FD 04 CB 02 01 2C", ""},
      {"fader/3/source", 250.75, "FD 04 CB 03 00 F8 0A", ""},
      {"fader/3/source", 65535, "FD 04 CB 03 F8 0F F8 0F", ""},
      {"fader/3/source", 0, "FD 04 CB 03 00 00", ""},
      {"fader/3/source", 65536, "", ""},
      {"fader/3/source", -1, "", ""},
      {"fader/3/source", "many", "", ""},
      {"fader/3/source", std::numeric_limits<double>::infinity(), "", ""},
      {"fader/17/on", true, "", ""},
      {"fader/0/cue", true, "", ""},
      {"fader/1/led/cue", true, "", ""},
      {"main/button/ok", true, "", ""},
  };
  std::vector<std::string> logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Parameter + "=" + c.Value.ToString());
    fRecorder.Clear();
    Set(c.Parameter, c.Value);
    // A request sent afterwards shows that nothing else went out before it.
    Set("fader/1/cue", true);
    EXPECT_TRUE(fPeer.Expect(Bytes(c.Frame + (c.Frame.empty() ? "" : " ") + "FD 03 49 01 01")));
    // The worker publishes echoes in the order of the requests.
    ASSERT_TRUE(WaitFor([&] {
      auto states = States();
      return !states.empty() && states.back() == "fader/1/cue=true";
    }));
    auto states = States();
    // Two states are the echo and the marker's echo; one alone is the marker's, so the case had
    // none.
    EXPECT_EQ(states.size() > 1 ? states[0] : "", c.Echo);
    // Collected here because the next round clears the recorder.
    for (auto& log : fRecorder.LogTexts()) logs.push_back(log);
  }
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "Warning: Set request for fader/3/source not sent: 65536 is no source number (0..65535)"),
            logs.end());
}

TEST_F(DHD2200ConnectionTest, ReceivedButtonsSourcesAndLCDLines) {
  Connect();
  struct Case {
    std::string Frames;
    std::vector<std::string> States;
  };
  // The third data byte of a fader button counts ten codes to a fader: 0x22 is 34 = 3 * 10 + 4,
  // the fourth button of fader 4, and 0x9B is 155 = 15 * 10 + 5, the fifth of fader 16. So 0xA1,
  // 161, would belong to a fader 17, and 06 lies past the fifth button of fader 1. A state byte of
  // 02 reads as false.
  const Case cases[] = {
      {"FD 04 47 02 22 01", {"fader/4/button/cue=true"}},
      {"FD 04 47 00 05 00 FD 04 47 03 9B 01", {"fader/1/button/on=false", "fader/16/button/on=true"}},
      {"FD 04 47 08 01 01 FD 04 47 08 20 02", {"main/button/default=true", "main/button/talk2=false"}},
      // Buttons that do not exist, and wrong lengths.
      {"FD 04 47 08 21 01 FD 04 47 08 00 01 FD 04 47 04 22 01 FD 04 47 00 A1 01 FD 04 47 00 06 01 "
       "FD 04 47 00 0A 01 FD 05 47 02 22 01 00",
       {}},
      {"FD 04 CB 05 01 2C FD 04 CB 01 F8 0F F8 0F", {"fader/5/source=300", "fader/1/source=65535"}},
      {"FD 04 CB 00 01 2C FD 04 CB 11 01 2C FD 03 CB 05 01", {}},
      // Text in the code page; a count beyond the bytes present takes the bytes present.
      {"FD 09 4B 01 06 43 61 66 E9 20 80", {"main/lcd/1=Caf\xC3\xA9 \xE2\x82\xAC"}},
      {"FD 06 4B 02 10 4F 6E 21", {"main/lcd/2=On!"}},
      {"FD 06 4B 02 01 4F 6E 21", {"main/lcd/2=O"}},
      {"FD 03 4B 01 00", {"main/lcd/1="}},
      {"FD 06 4B 03 02 4F 6E 21 FD 02 4B 01 FD 01 C9 FD 05 C9 01 00 00 00", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Frames);
    EXPECT_EQ(Receive(c.Frames), c.States);
  }
}

TEST_F(DHD2200ConnectionTest, FaderStatusPublishesEverythingFirstThenChangesAndAgainAfterReconnect) {
  Connect(R"({"CodePage":"ISO-8859-15"})");
  // LEDs 0x5003: input level, input error, cue, channel on; status 0x0005: input mute, faderstart.
  const std::string first = "FD 06 C9 03 50 03 00 05";
  EXPECT_EQ(Receive(first), AllBits(3, 0x5003, 0x0005));
  // The same words again publish nothing. The next message goes from 0x5003 to 0x4803, which sets
  // bit 11 and clears bit 12, and the changes come in bit order: select before cue.
  EXPECT_EQ(Receive(first), std::vector<std::string>{});
  // Cue off, select on, timer on.
  EXPECT_EQ(Receive("FD 06 C9 03 48 03 00 07"),
            (std::vector<std::string>{"fader/3/led/select=true", "fader/3/led/cue=false", "fader/3/cue=false",
                                      "fader/3/status/timer=true"}));
  // Another fader still starts with everything.
  EXPECT_EQ(Receive("FD 06 C9 10 00 00 00 00"), AllBits(16, 0, 0));
  // A4 is the euro sign in ISO-8859-15 but not in the default CP1252, so this shows that the
  // configured page is used.
  EXPECT_EQ(Receive("FD 04 4B 01 01 A4"), std::vector<std::string>{"main/lcd/1=\xE2\x82\xAC"});

  // The link goes while a frame is half through.
  fPeer.Send(Bytes("FD 06 C9 03"));
  fPeer.Drop();
  ASSERT_TRUE(fPeer.Accept());
  ASSERT_TRUE(fPeer.Expect(Bytes(kStartUp)));
  // Fader 3 reported these same words before the drop and still publishes all 21 states: what was
  // remembered ends with the link, and so does the half frame.
  EXPECT_EQ(Receive("FD 06 C9 03 48 03 00 07"), AllBits(3, 0x4803, 0x0007));
  EXPECT_EQ(Receive("FD 06 C9 03 48 03 00 07"), std::vector<std::string>{});
  EXPECT_EQ(fPeer.AcceptedCount(), 2);
}

// A fader switched on seconds after it was asked for would start a source on air.
TEST_F(DHD2200ConnectionTest, SetRequestsWhileTheLinkIsDownFailAtOnceAndNeverGoOutLater) {
  Connect();
  const int port = fPeer.Port();
  // Listening stops before the drop; otherwise the connection could reconnect at once and the
  // requests below would be sent.
  fPeer.StopListening();
  fPeer.Drop();
  ASSERT_TRUE(fRecorder.WaitForLog("Unable to connect: Connection refused"));
  fRecorder.Clear();
  Set("fader/5/on", true);
  Set("fader/2/source", 300);
  ASSERT_TRUE(fRecorder.WaitForLog("Error setting fader/2/source: Not connected"));
  Flush();
  // Requests are worked off in order, so the error for fader 2 shows that the one for fader 5 was
  // handled before it.
  EXPECT_EQ(fRecorder.CountLog("Error setting fader/5/on: Not connected"), 1u);
  EXPECT_EQ(States(), std::vector<std::string>{});  // no echo of a fader that was never switched

  TScriptedTcpPeer device(port);
  ASSERT_TRUE(device.Accept(std::chrono::seconds(15)));
  EXPECT_TRUE(device.Expect(Bytes(kStartUp)));
  // A request kept for later would show up in this half second after the start-up frames.
  EXPECT_EQ(TScriptedTcpPeer::Hex(device.ReadFor(std::chrono::milliseconds(500))), "");
  fConnection.reset();  // before the device it talks to
}

TEST_F(DHD2200ConnectionTest, FramesOfThreadsSendingAtOnceNeverInterleave) {
  Connect();
  // Below 65536, so a frame's number fits the two bytes after the sender.
  constexpr int kPerThread = 20000;
  // Two senders and the set-request worker at once; every frame says who sent it and its
  // number, with bytes that need escaping so frames differ in length.
  auto sender = [&](int iWho) {
    for (int i = 0; i < kPerThread; ++i)
      Connection().SendDHD2200Packet(std::string{static_cast<char>(0xCB), static_cast<char>(iWho),
                                                 static_cast<char>(i >> 8), static_cast<char>(i & 0xFF)});
  };
  // The sender's byte 0xF9 is itself escaped, while 0x05 of the other thread is not.
  std::thread first(sender, 0xF9);
  std::thread second(sender, 0x05);
  // The count is in the high byte and the low byte is FD, the frame's start byte, so each of these
  // frames needs an escape. The largest value, 255 * 256 + 253 = 65533, is still a source number.
  for (int i = 0; i < 256; ++i) Set("fader/7/source", i * 256 + 0xFD);
  first.join();
  second.join();
  // Serves for the total size only; the order in which the frames of three senders arrive is open.
  std::string expected;
  for (int i = 0; i < kPerThread; ++i) {
    expected += EncodeDHD2200Packet(std::string{'\xCB', '\xF9', static_cast<char>(i >> 8), static_cast<char>(i)});
    expected += EncodeDHD2200Packet(std::string{'\xCB', '\x05', static_cast<char>(i >> 8), static_cast<char>(i)});
  }
  for (int i = 0; i < 256; ++i)
    expected += EncodeDHD2200Packet(std::string{'\xCB', '\x07', static_cast<char>(i), '\xFD'});
  const std::string got = fPeer.ReadFor(std::chrono::seconds(30), expected.size());
  ASSERT_EQ(got.size(), expected.size());

  // Read strictly: each frame whole, each sender's frames in its own order.
  std::map<int, int> next;
  size_t at = 0;
  // Undoes the escape: after F8 the next byte plus F0 is the value, so 0D gives FD. at() throws at
  // the end of the data instead of reading past it.
  auto byte = [&]() -> int {
    int value = static_cast<uint8_t>(got.at(at++));
    return value == 0xF8 ? static_cast<uint8_t>(got.at(at++) + 0xF0) : value;
  };
  int frames = 0;
  while (at < got.size()) {
    // Read without byte(), because a start byte is not escaped; an FD within the data would arrive
    // as F8 0D.
    ASSERT_EQ(static_cast<uint8_t>(got[at++]), 0xFD) << "frame " << frames;
    ASSERT_EQ(byte(), 4);
    ASSERT_EQ(byte(), 0xCB);
    int who = byte();
    // Two statements, since the operands of one | may be evaluated in either order and each call
    // of byte() moves on.
    int number = byte() << 8;
    number |= byte();
    if (who == 0x07) number >>= 8;  // the worker's frames count in the high byte
    // A new map entry starts at 0, so each sender has to count 0, 1, 2 and so on; a lost, repeated
    // or overtaken frame fails here.
    ASSERT_EQ(number, next[who]++) << "sender " << who;
    ++frames;
  }
  EXPECT_EQ(frames, 2 * kPerThread + 256);
}

TEST(DHD2200EngineTest, StartsFromAConfigurationFile) {
  // Locals are destroyed in reverse order, so the engine goes before the peer it talks to and the
  // directory it works in.
  test::TTempDir dir;
  TScriptedTcpPeer peer;
  std::filesystem::create_directories(dir.Path() / "Log");
  test::WriteFileBytes(dir.File("config.json"), Format(R"({"Connections":[{"Type":"DHD2200","ID":"desk","Enabled":true,
      "Host":"127.0.0.1","Port":%d,"CodePage":"CP1250","MQTT":{"Enabled":false}}]})",
                                                       peer.Port()));
  TEngine engine(dir.Path().string() + "/");
  // Attached before the connections start, so that it can see their first states.
  test::TBusRecorder recorder(engine.GetMessageBus());
  engine.Initialize();
  engine.StartEnabledConnections();
  ASSERT_TRUE(peer.Accept());
  EXPECT_TRUE(peer.Expect(Bytes(kStartUp)));
  // 0xA5 is A with ogonek in the configured code page (the yen sign in CP1252).
  peer.Send(Bytes("FD 04 4B 02 01 A5"));
  // C4 84 is the UTF-8 form of U+0104.
  EXPECT_TRUE(recorder.WaitForState("desk", "main/lcd/2", "\xC4\x84"));
  engine.Finalize();
}

TEST(DHD2200ConfigTest, ParametersInOrderAndCodePageCheckedAtCreation) {
  TDHD2200ConnectionConfigData config;
  config.InitNew();
  EXPECT_EQ(config.Port, 2200);
  EXPECT_EQ(config.CodePage, "CP1252");
  auto list = config.GetParameterList();
  // 2 LCD lines, 32 main buttons, and for each fader 3 settable parameters, 5 buttons, 15 LEDs and
  // 4 status flags. The indices below follow from this: fader 1 starts at 2 + 32 = 34, its buttons
  // at 37 and its LEDs at 42.
  ASSERT_EQ(list.size(), 2u + 32 + 16 * (3 + 5 + 15 + 4));
  EXPECT_EQ(list[1].Caption, "LCD Line 2");
  EXPECT_EQ(list[2].ID, "main/button/default");
  EXPECT_EQ(list[33].Caption, "Main Button Talk 2");
  EXPECT_EQ(list[34].ID, "fader/1/source");
  EXPECT_TRUE(list[34].Flags.Contains(tsCanWrite));
  EXPECT_EQ(list[37].Caption, "Fader 1 Button Program 1");
  EXPECT_EQ(list[42].ID, "fader/1/led/inputlevel");
  EXPECT_FALSE(list[42].Flags.Contains(tsCanWrite));
  EXPECT_EQ(list.back().Caption, "Fader 16 Status Enable Load Channel Setup");

  TSimpleMQBus bus;
  TConnectionContext context;
  context.MessageBus = &bus;
  // The page is checked when the connection is created, so neither a peer nor a call of Start is
  // needed to see the refusal.
  config.CodePage = "UTF-8";
  try {
    TConnectionTypeRegistry::GetConnectionTypeInfo("DHD2200").ConnectionClass(context, config);
    ADD_FAILURE() << "created";
  } catch (const EConnectionError& e) {
    EXPECT_STREQ(e.what(), "Not a single-byte code page: UTF-8");
  }
}

}  // namespace
}  // namespace quintor
