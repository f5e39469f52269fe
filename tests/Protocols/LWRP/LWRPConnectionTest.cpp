#include "Protocols/LWRP/LWRPConnection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>
#include <limits>

#include "BusRecorder.h"
#include "Classes/Engine.h"
#include "Classes/ParameterCache.h"
#include "ScriptedTcpPeer.h"

namespace quintor {
namespace {

using test::TScriptedTcpPeer;
using test::WaitFor;

std::string ParamsText(const TLWRPLine& iLine) {
  std::string text;
  for (const auto& param : iLine.Params) text += (text.empty() ? "" : "|") + param.Name + "=" + param.Value;
  return text;
}

std::string ArgsText(const TLWRPLine& iLine) {
  std::string text;
  for (const auto& arg : iLine.Args) text += (text.empty() ? "" : "|") + arg;
  return text;
}

TEST(LWRPLineTest, LinesSplitIntoCommandArgumentsAndNamedValues) {
  struct Case {
    std::string Line;
    bool Parsed;
    std::string Command, Args, Params;
  };
  const Case cases[] = {
      {R"(SRC 3 PSNM:"a\"b" RTPE:1)", true, "SRC", "3", "PSNM=a\"b|RTPE=1"},
      {"GPI 2 hlHLx", true, "GPI", "2|hlHLx", ""},
      {R"(  VER   DEVN:"Node 1 Studio"  SVER:2.1.5 )", true, "VER", "", "DEVN=Node 1 Studio|SVER=2.1.5"},
      // A colon first, or a token that starts quoted, is positional; a later name replaces the
      // earlier value in its place.
      {R"(X :abc "q:r" a:b c:d a:e)", true, "X", ":abc|\"q:r\"", "a=e|c=d"},
      {R"(MIX 1 2:-30 3:"")", true, "MIX", "1", "2=-30|3="},
      // A backslash before another backslash stays; the second one escapes the quote.
      {R"(X N:"a\\"b")", true, "X", "", R"(N=a\"b)"},
      // Only the quote the value began with and the last character go.
      {R"(X N:"open ended)", true, "X", "", "N=open ende"},
      {R"(X N:plain"quoted part")", true, "X", "", "N=plain\"quoted part\""},
      {"", false, "", "", ""},
      {"    ", false, "", "", ""},
  };
  TLWRPLine line;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    EXPECT_EQ(ParseLWRPLine(c.Line, line), c.Parsed);
    EXPECT_EQ(line.Command, c.Command);
    EXPECT_EQ(ArgsText(line), c.Args);
    EXPECT_EQ(ParamsText(line), c.Params);
  }
}

TEST(LWRPLineTest, EscapedValuesReadBackAndUnsendableOnesAreNamed) {
  const std::string texts[] = {"",       "plain", "say \"hi\"", "\"", "a\\\"b", "back\\slash", "two  spaces",
                               "\\\\\"", "x:y",   "a \" b",     "\\x"};
  TLWRPLine line;
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(LWRPQuotedValueProblem(text), "");
    ASSERT_TRUE(ParseLWRPLine("GPO 1 CMD:\"" + EscapeLWRPString(text) + "\" NEXT:1", line));
    EXPECT_EQ(ParamsText(line), "CMD=" + text + "|NEXT=1");
  }
  struct Bad {
    std::string Text, Problem;
  };
  const Bad bad[] = {
      {"a\r\nGPO 1 LLLLL", "it holds the control character 0D"},
      {"line\n", "it holds the control character 0A"},
      {"tab\there", "it holds the control character 09"},
      {std::string("nul\0", 4), "it holds the control character 00"},
      {"del\x7F", "it holds the control character 7F"},
      {"ends\\", "it ends with a backslash"},
  };
  for (const auto& b : bad) EXPECT_EQ(LWRPQuotedValueProblem(b.Text), b.Problem) << b.Text;
  EXPECT_EQ(LWRPAscii("Gr\xC3\xBC\xC3\x9F"
                      "e \xE2\x82\xAC!"),
            "Gr??e ?!");
}

TEST(LWRPLineTest, ReaderJoinsSplitLinesDecodesHighBytesAndDropsOverlongLines) {
  std::vector<std::string> lines;
  std::vector<size_t> dropped;
  TLWRPLineReader reader([&](std::string_view iLine) { lines.emplace_back(iLine); },
                         [&](size_t iLength) { dropped.push_back(iLength); });
  reader.Feed("VER DEVN:a\r\nGPI 1 hl");
  reader.Feed("HLx\r");
  reader.Feed("\n\nSRC 1 PSNM:\"Caf\xE9\"\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"VER DEVN:a", "GPI 1 hlHLx", "", "SRC 1 PSNM:\"Caf\xEF\xBF\xBD\""}));

  // A line one byte too long goes, in pieces or whole, and what follows it comes through.
  lines.clear();
  const std::string longest(LWRPMaxLineLength, 'A');
  reader.Feed(longest + "\n");
  for (size_t at = 0; at <= LWRPMaxLineLength; at += 4096) {
    reader.Feed(std::string(std::min<size_t>(4096, LWRPMaxLineLength + 1 - at), 'B'));
    EXPECT_LE(reader.PendingBytes(), LWRPMaxLineLength);
  }
  reader.Feed("\nVER DEVN:after\n");
  reader.Feed(std::string(3 * LWRPMaxLineLength, 'C') + "\r\nFPSTAT TEMP:40\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), LWRPMaxLineLength);
  EXPECT_EQ(lines[1], "VER DEVN:after");
  EXPECT_EQ(lines[2], "FPSTAT TEMP:40");
  EXPECT_EQ(dropped, (std::vector<size_t>{LWRPMaxLineLength + 1, 3 * LWRPMaxLineLength + 1}));
  EXPECT_EQ(reader.PendingBytes(), 0u);
}

// A node with a little of everything: 8 sources, 4 destinations, 2 GPI and 2 GPO ports, a
// 3 x 3 mixer, 2 inputs with AES sync.
constexpr const char* kNode = R"({"Password":"s3cret!","SourceCount":8,"DestinationCount":4,"GPICount":2,
    "GPOCount":2,"MixpointCount":3,"InputCount":2,"WriteableGPIs":true})";

class LWRPConnectionTest : public ::testing::Test {
 protected:
  LWRPConnectionTest() : fCache(fBus), fRecorder(fBus) {
    fContext.MessageBus = &fBus;
    fContext.ParameterCache = &fCache;
  }

  void Start(const std::string& iConfig) {
    fConfig.SetConfig(ParsePersistentJSON(iConfig)->AsObject());
    fConfig.ID = "lw";
    fConfig.Host = "127.0.0.1";
    fConfig.Port = fPeer.Port();
    fConfig.MQTTEnabled = false;
    fConnection = TConnectionTypeRegistry::GetConnectionTypeInfo("LWRP").ConnectionClass(fContext, fConfig);
    fConnection->Start();
  }
  // Starts, accepts the link and reads the lines sent on connect up to the last iCommand line.
  void Connect(const std::string& iConfig, const std::string& iLastOnConnect) {
    Start(iConfig);
    ASSERT_TRUE(fPeer.Accept());
    ASSERT_TRUE(ReadUntil(iLastOnConnect));
  }
  bool ReadUntil(const std::string& iLine) {
    std::string got;
    while (got.find(iLine + "\r\n") == std::string::npos) {
      auto more = fPeer.ReadFor(std::chrono::seconds(10), 1);
      if (more.empty()) {
        ADD_FAILURE() << "no " << iLine << " after " << got;
        return false;
      }
      got += more;
    }
    return true;
  }
  void Set(const std::string& iParameter, const TParameterValue& iValue) {
    fBus.PublishData(NullGUID, TSetParameterValueMessage("lw", iParameter, iValue, ""));
  }
  void Flush() { ASSERT_TRUE(fRecorder.Flush()); }
  std::vector<std::string> States() {
    std::vector<std::string> states;
    for (const auto& s : fRecorder.States()) states.push_back(s.Parameter + "=" + s.State.CurrentValue.ToString());
    return states;
  }
  bool WaitForState(const std::string& iState) {
    return WaitFor([&] {
      auto states = States();
      return std::find(states.begin(), states.end(), iState) != states.end();
    });
  }
  // Sends the lines, then a marker line, and returns what they published before the marker.
  std::vector<std::string> Receive(const std::string& iLines) {
    fRecorder.Clear();
    fPeer.Send(iLines + "VER DEVN:marker\r\n");
    EXPECT_TRUE(WaitForState("device/name=marker"));
    auto states = States();
    states.pop_back();
    return states;
  }

  TScriptedTcpPeer fPeer;
  TSimpleMQBus fBus;
  TParameterCache fCache;
  test::TBusRecorder fRecorder;
  TConnectionContext fContext;
  TLWRPConnectionConfigData fConfig;
  TConnectionPtr fConnection;  // last: stopped before the peer and the bus
};

TEST_F(LWRPConnectionTest, OnConnectSendsTheCommandsInOrderWithLevelThresholdsAndPolls) {
  // Halves of tenths round to even: -122.5 -> -122 (not -123), -477.5 -> -478 (not -477).
  Start(R"({"Password":"s3cret!","SourceCount":1,"DestinationCount":1,"GPICount":1,"GPOCount":1,
      "MixpointCount":1,"InputCount":1,"FPSTATEnabled":true,"FPSTATInterval":0,"LevelDetect":{
      "Input":{"2":{"Enabled":true,"ClipLevel":-12.25,"ClipDuration":1500,"SilenceLevel":-47.75,
               "SilenceDuration":10000}},
      "Output":{"24":{"Enabled":true}}}})");
  ASSERT_TRUE(fPeer.Accept());
  EXPECT_TRUE(fPeer.Expect(
      "LOGIN s3cret!\r\nVER\r\nSRC\r\nSTAT SRC\r\nDST\r\nSTAT DST\r\nADD GPI\r\nADD GPO\r\nMIX\r\nSTAT ICH\r\n"
      "LVL ICH 2 CLIP.LEVEL:-122 CLIP.TIME:1500 LOW.LEVEL:-478 LOW.TIME:10000\r\n"
      "LVL OCH 24 CLIP.LEVEL:-100 CLIP.TIME:3000 LOW.LEVEL:-600 LOW.TIME:3000\r\n"
      "FPSTAT\r\n"));
  // An interval below a second polls once a second, not in a tight loop.
  EXPECT_EQ(dynamic_cast<TLWRPConnection&>(*fConnection).FPSTATIntervalMs(), 1000);
  EXPECT_TRUE(fPeer.Expect("FPSTAT\r\n"));
  EXPECT_TRUE(fRecorder.WaitForLog("FPSTAT interval of 0 s raised to 1 s"));

  // Without counts only the login and the version request go out.
  fConnection.reset();
  Start(R"({})");
  ASSERT_TRUE(fPeer.Accept());
  EXPECT_TRUE(fPeer.Expect("LOGIN \r\nVER\r\n"));
  EXPECT_EQ(fPeer.ReadFor(std::chrono::milliseconds(300)), "");
  Flush();
  for (const auto& log : fRecorder.LogTexts()) EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

TEST_F(LWRPConnectionTest, ReceivedLinesBecomeStatesWithinTheConfiguredCounts) {
  Connect(std::string(kNode).replace(1, 0, R"("FPSTATEnabled":true,)"), "FPSTAT");
  struct Case {
    std::string Lines;
    std::vector<std::string> States;
  };
  const Case cases[] = {
      {"VER LWRP:1.4.2 DEVN:\"Studio 3 \\\"B\\\"\" PRODUCT:xNode MODEL:AES SVER:2.1.5\r\n",
       {"device/name=Studio 3 \"B\"", "device/product=xNode", "device/model=AES", "device/version=2.1.5"}},
      {"SRC 3 PSNM:\"a\\\"b\" RTPE:1\r\n", {"source/3/name=a\"b", "source/3/enabled=true"}},
      {"SRC 8 RTPA:\"239.192.0.8\" NCHN:2 INGN:-45 RTPE:0\n",
       {"source/8/enabled=false", "source/8/address=239.192.0.8", "source/8/channels=2", "source/8/gain=-4.5"}},
      // Gains and channel counts that are no numbers publish nothing (not 0 dB).
      {"DST 4 NAME:Out ADDR:\"239.192.1.4\" NCHN:two OUGN:loud\r\n",
       {"destination/4/name=Out", "destination/4/address=239.192.1.4"}},
      {"DST 1 OUGN:125 NCHN:1\r\n", {"destination/1/channels=1", "destination/1/gain=12.5"}},
      {"STAT DST 2 STREAM:UP RADDR:\"239.192.0.9\"\r\nSTAT SRC 5 ADDR:\"10.0.0.5\"\r\n"
       "STAT ICH 2 AESSYNC:OK\r\nSTAT ICH 1 AESSYNC:BAD\r\n",
       {"destination/2/up=true", "destination/2/receiveaddress=239.192.0.9", "source/5/sendaddress=10.0.0.5",
        "input/2/aessync=true", "input/1/aessync=false"}},
      {"FPSTAT TEMP:41.5 PSU:1 POE:0 NET0:1 NET1:0\r\nFPSTAT TEMP:hot\r\n",
       {"status/psu=true", "status/poe=false", "status/net0=true", "status/net1=false", "status/temperature=41.5"}},
      {"GPO 2 CMD:\"Mic \\\"on\\\"\"\r\n", {"gpo/2/message=Mic \"on\""}},
      // Outside the configured counts, malformed or unknown: nothing, and nothing is made to
      // hold them (a table sized from the port number would take gigabytes here).
      {"SRC 9 PSNM:x\r\nSRC 0 PSNM:x\r\nDST 5 NAME:x\r\nGPI 3 HHHHH\r\nGPO 2000000000 LLLLL\r\n"
       "GPI 99999999999 HHHHH\r\nMIX 4 1:0\r\nSTAT DST 5 STREAM:UP\r\nSTAT ICH 3 AESSYNC:OK\r\n"
       "STAT SRC 9 ADDR:x\r\nSRC PSNM:x\r\nSRC x PSNM:x\r\nGPI 1 HHHH\r\nGPI 1 HHHHH extra\r\n"
       "src 1 PSNM:x\r\nLVL ICH 1.L LOW\r\nBEGIN\r\nERROR 1000 bad command\r\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Lines);
    EXPECT_EQ(Receive(c.Lines), c.States);
  }
  EXPECT_TRUE(fRecorder.WaitForLog("GPO port 2000000000 ignored: outside the configured count"));
  EXPECT_EQ(fPeer.AcceptedCount(), 1);
}

TEST_F(LWRPConnectionTest, PinTextsPublishEveryPinFirstThenOnlyMarkedChanges) {
  struct Case {
    bool InvertLogic;
    std::vector<std::string> First, Again;
  };
  const Case cases[] = {
      {true,
       {"gpi/2/pin/1=false", "gpi/2/pin/2=true", "gpi/2/pin/3=false", "gpi/2/pin/4=true"},
       {"gpi/2/pin/3=false", "gpi/2/pin/4=true"}},
      {false,
       {"gpi/2/pin/1=true", "gpi/2/pin/2=false", "gpi/2/pin/3=true", "gpi/2/pin/4=false"},
       {"gpi/2/pin/3=true", "gpi/2/pin/4=false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.InvertLogic);
    fConnection.reset();
    Connect(R"({"GPICount":2,"InvertLogic":)" + std::string(c.InvertLogic ? "true" : "false") + "}", "ADD GPI");
    EXPECT_EQ(Receive("GPI 2 hlHLx\r\n"), c.First);
    EXPECT_EQ(Receive("GPI 2 hlHLx\r\n"), c.Again);
    // Each port keeps its own text.
    EXPECT_EQ(Receive("GPI 1 xxxxh\r\n").size(), 1u);
  }
}

TEST_F(LWRPConnectionTest, MixpointsPublishOnlyWhatChangedAndAlarmsTrackBothSides) {
  Connect(R"({"MixpointCount":3,"LevelDetect":{"Input":{"7":{"Enabled":true}}}})",
          "LVL ICH 7 CLIP.LEVEL:-100 CLIP.TIME:3000 LOW.LEVEL:-600 LOW.TIME:3000");
  EXPECT_EQ(Receive("MIX 1 2:-30\r\n"),
            (std::vector<std::string>{"mixer/1/1=-1000", "mixer/1/2=-30", "mixer/1/3=-1000"}));
  EXPECT_EQ(Receive("MIX 1 2:-30\r\n"), std::vector<std::string>{});
  // Names that are not plain input numbers, or beyond the mixer, are no inputs.
  EXPECT_EQ(Receive("MIX 1 2:-30 3:0 02:5 4:7 1:off\r\n"), std::vector<std::string>{"mixer/1/3=0"});
  EXPECT_EQ(Receive("MIX 3 1:-64\r\n"),
            (std::vector<std::string>{"mixer/3/1=-64", "mixer/3/2=-1000", "mixer/3/3=-1000"}));

  EXPECT_EQ(Receive("LVL ICH 7.L LOW\r\n"),
            (std::vector<std::string>{"input/7/silence/left=true", "input/7/silence/any=true"}));
  EXPECT_EQ(Receive("LVL ICH 7.R LOW\r\n"),
            (std::vector<std::string>{"input/7/silence/right=true", "input/7/silence/both=true"}));
  EXPECT_EQ(Receive("LVL ICH 7.L NO-LOW\r\n"),
            (std::vector<std::string>{"input/7/silence/left=false", "input/7/silence/both=false"}));
  EXPECT_EQ(Receive("LVL ICH 07.R CLIP\r\n"),
            (std::vector<std::string>{"input/7/clip/right=true", "input/7/clip/any=true"}));
  // Channels without detection, other sides, events and shapes are ignored.
  EXPECT_EQ(Receive("LVL ICH 8.L LOW\r\nLVL OCH 7.L LOW\r\nLVL ICH 7.C LOW\r\nLVL ICH 7.L QUIET\r\n"
                    "LVL ICH 7 LOW\r\nLVL ICH 25.L LOW\r\nLVL ICH 7.L LOW x\r\n"),
            std::vector<std::string>{});
}

TEST_F(LWRPConnectionTest, SetRequestsSendOneSafeLineOrNothing) {
  Connect(kNode, "STAT ICH");
  struct Case {
    std::string Parameter;
    TParameterValue Value;
    std::string Line;  // empty: not sent
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"gpo/1/pin/3", true, "GPO 1 xxLxx"},
      {"gpo/2/pin/5", "false", "GPO 2 xxxxH"},
      {"gpo/3/pin/1", true, ""},
      {"gpo/1/pin/6", true, ""},
      {"gpo/1/pin/0", true, ""},
      {"gpo/2/message", "say \"hi\"", R"(GPO 2 CMD:"say \"hi\"")"},
      {"gpo/2/message",
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       R"(GPO 2 CMD:"Gr??e")"},
      {"gpo/2/message", "a\r\nGPO 1 LLLLL", ""},
      {"gpo/2/message", "x\\", ""},
      {"gpi/1/pin/2", false, "GPI 1 xHxxx"},
      {"gpi/2/message", 42, R"(GPI 2 CMD:"42")"},
      {"gpi/3/message", "x", ""},
      {"destination/4/gain", -3.25, "DST 4 OUGN:-32"},
      {"destination/4/gain", "0.05", "DST 4 OUGN:0"},
      {"destination/4/gain", "loud", ""},
      {"destination/4/gain", nan, ""},
      {"destination/4/gain", 1e300, ""},
      {"destination/4/name", "Studio \"A\"", R"(DST 4 NAME:"Studio \"A\"")"},
      {"destination/4/name", "tab\there", ""},
      {"destination/12/address", "239.192.0.1", R"(DST 12 ADDR:"239.192.0.1")"},
      {"destination/4/channels", 2, "DST 4 NCHN:2"},
      {"destination/4/channels", "two", ""},
      {"destination/4/up", true, ""},
      {"destination/0/name", "x", ""},
      {"destination/99999999999/name", "x", ""},
      {"source/7/enabled", true, "SRC 7 RTPE:1"},
      {"source/7/enabled", "false", "SRC 7 RTPE:0"},
      {"source/7/gain", 12.5, "SRC 7 INGN:125"},
      {"source/7/gain", -0.15, "SRC 7 INGN:-2"},
      {"source/7/name", "Mic 1", R"(SRC 7 PSNM:"Mic 1")"},
      {"source/7/address", "239.192.0.7", R"(SRC 7 RTPA:"239.192.0.7")"},
      {"source/7/channels", 2, ""},
      {"mixer/2/1", -1000, "MIX 2 1"},
      {"mixer/2/1", -2000, "MIX 2 1"},
      {"mixer/2/1", 0, "MIX 2 1:0"},
      {"mixer/2/3", "-30", "MIX 2 3:-30"},
      {"mixer/4/1", 0, ""},
      {"mixer/1/0", 0, ""},
      {"mixer/1/1", "off", ""},
      {"unknown/1", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Parameter + "=" + c.Value.ToString());
    Set(c.Parameter, c.Value);
    // A request sent afterwards shows that nothing else went out before it.
    Set("gpo/1/pin/1", false);
    std::string expected = c.Line.empty() ? "" : c.Line + "\r\n";
    EXPECT_TRUE(fPeer.Expect(expected + "GPO 1 Hxxxx\r\n"));
  }
  Flush();
  EXPECT_TRUE(fRecorder.HasLog("Set request for gpo/2/message not sent: it holds the control character 0D"));
  EXPECT_TRUE(fRecorder.HasLog("Set request for gpo/2/message not sent: it ends with a backslash"));
  EXPECT_TRUE(fRecorder.HasLog("Set request for destination/4/name not sent: it holds the control character 09"));
  EXPECT_EQ(States(), std::vector<std::string>{});  // nothing is echoed
}

TEST_F(LWRPConnectionTest, ReadOnlyGPIsAndPasswordsThatWouldSplitTheLogin) {
  Connect(R"({"GPICount":2})", "ADD GPI");
  Set("gpi/1/pin/1", true);
  Set("gpi/1/message", "x");
  EXPECT_TRUE(fPeer.Expect("GPI 1 CMD:\"x\"\r\n"));

  fConnection.reset();
  fConfig.SetConfig(ParsePersistentJSON(R"({"Password":"pw\r\nADD GPO"})")->AsObject());
  try {
    TConnectionTypeRegistry::GetConnectionTypeInfo("LWRP").ConnectionClass(fContext, fConfig);
    ADD_FAILURE() << "created";
  } catch (const EConnectionError& e) {
    EXPECT_STREQ(e.what(), "Invalid password: it holds a control character");
  }
}

TEST_F(LWRPConnectionTest, OverlongLineIsDroppedAndTheLinkGoesOn) {
  Connect(kNode, "STAT ICH");
  // One send, after Receive clears the recorder: the warning is not lost to the clearing.
  EXPECT_EQ(Receive("VER DEVN:\"" + std::string(LWRPMaxLineLength + 100, 'x') + "\"\r\nVER SVER:9\r\n"),
            std::vector<std::string>{"device/version=9"});
  EXPECT_TRUE(fRecorder.HasLog(
      Format("Received line of %d bytes dropped: longer than %d", LWRPMaxLineLength + 112, LWRPMaxLineLength)));
  EXPECT_EQ(fPeer.AcceptedCount(), 1);
}

TEST_F(LWRPConnectionTest, ReconnectSendsTheStartAgainAndCorrectsPinsThatChangedMeanwhile) {
  Connect(std::string(kNode).replace(1, 0, R"("FPSTATEnabled":true,"FPSTATInterval":3600,)"), "FPSTAT");
  EXPECT_EQ(Receive("GPI 1 HLHLH\r\nMIX 2 1:-6\r\n").size(), 5u + 3u);
  // A line cut off by the lost link must not prefix the first line of the next one.
  fPeer.Send("VER DEVN:cut");
  fPeer.Drop();
  ASSERT_TRUE(fPeer.Accept());
  EXPECT_TRUE(
      fPeer.Expect("LOGIN s3cret!\r\nVER\r\nSRC\r\nSTAT SRC\r\nDST\r\nSTAT DST\r\nADD GPI\r\nADD GPO\r\n"
                   "MIX\r\nSTAT ICH\r\nFPSTAT\r\n"));
  // Pin 2 of GPI 1 went high during the outage: the node's first text tells it (in lower case,
  // as unchanged on this link), and only that pin differs from what was shown. GPI 2 was never
  // shown; the mixpoint seen before the loss still counts.
  EXPECT_EQ(Receive("GPI 1 hhhlh\r\nGPI 2 lLlll\r\nMIX 2 1:-6 2:0\r\n"),
            (std::vector<std::string>{"gpi/1/pin/2=false", "gpi/2/pin/1=true", "gpi/2/pin/2=true", "gpi/2/pin/3=true",
                                      "gpi/2/pin/4=true", "gpi/2/pin/5=true", "mixer/2/2=0"}));
  // From then on lower case marks unchanged pins again, and marked pins publish as always.
  EXPECT_EQ(Receive("GPI 1 hhhLh\r\nGPI 2 lllll\r\n"), std::vector<std::string>{"gpi/1/pin/4=true"});
  EXPECT_TRUE(WaitFor([&] { return fConnection->GetSubState() == cssConnected; }));
  Set("gpo/1/pin/1", true);
  EXPECT_TRUE(fPeer.Expect("GPO 1 Lxxxx\r\n"));
}

TEST(LWRPRetrieveTest, CountsComeFromTheVersionAnswerWithoutLogin) {
  struct Case {
    std::string Reply;
    std::string Result;  // the counts, or the error text
  };
  const Case cases[] = {
      {"VER LWRP:1.4.2 DEVN:\"Node\" NSRC:8 NDST:4 NGPI:2 NGPO:6 MIX:3\r\n", "4 8 2 6 3 0"},
      {"VER NSRC:x NDST:12\n", "12 0 0 0 0 0"},
      {"ERROR 1000 \"bad command\"\r\n", "Unexpected reply: ERROR 1000 \"bad command\""},
      {"\r\n", "Unexpected reply: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Reply);
    TScriptedTcpPeer peer;
    auto result = std::async(std::launch::async, [&] {
      try {
        auto n = RetrieveLWRPNodeCounts("127.0.0.1", peer.Port());
        return Format("%d %d %d %d %d %d", n.Destinations, n.Sources, n.GPIs, n.GPOs, n.Mixpoints, n.Inputs);
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    });
    EXPECT_TRUE(peer.Accept());
    EXPECT_TRUE(peer.Expect("VER\r\n"));
    peer.Send(c.Reply);
    EXPECT_EQ(result.get(), c.Result);
  }
  // Nobody listening: the socket's own error, at once.
  int port;
  {
    TScriptedTcpPeer closed;
    port = closed.Port();
  }
  EXPECT_THROW(RetrieveLWRPNodeCounts("127.0.0.1", port), ESocketError);
}

TEST(LWRPEngineTest, StartsFromAConfigurationFile) {
  test::TTempDir dir;
  TScriptedTcpPeer peer;
  std::filesystem::create_directories(dir.Path() / "Log");
  test::WriteFileBytes(dir.File("config.json"), Format(R"({"Connections":[{"Type":"LWRP","ID":"node","Enabled":true,
      "Host":"127.0.0.1","Port":%d,"GPICount":2,"InvertLogic":false,"MQTT":{"Enabled":false}}]})",
                                                       peer.Port()));
  TEngine engine(dir.Path().string() + "/");
  test::TBusRecorder recorder(engine.GetMessageBus());
  engine.Initialize();
  engine.StartEnabledConnections();
  ASSERT_TRUE(peer.Accept());
  EXPECT_TRUE(peer.Expect("LOGIN \r\nVER\r\nADD GPI\r\n"));
  peer.Send("GPI 2 LLLLH\r\n");
  EXPECT_TRUE(recorder.WaitForState("node", "gpi/2/pin/5", "true"));
  engine.Finalize();
}

TEST(LWRPConfigTest, ParametersFollowTheCountsAndLevelDetectionRoundTrips) {
  TLWRPConnectionConfigData config;
  config.SetConfig(ParsePersistentJSON(R"({"SourceCount":2,"DestinationCount":1,"GPICount":1,"GPOCount":1,
      "MixpointCount":2,"InputCount":1,"FPSTATEnabled":true,"WriteableGPIs":false,
      "LevelDetect":{"Output":{"3":{"Enabled":true,"ClipLevel":-0.5,"ClipDuration":250}}}})")
                       ->AsObject());
  EXPECT_EQ(config.Port, 93);
  EXPECT_TRUE(config.InvertLogic);
  const auto& level = config.LevelConfig(ldtOutput, 3);
  EXPECT_EQ(level.ClipLevel, -0.5);
  EXPECT_EQ(level.ClipDuration, 250);
  EXPECT_EQ(level.SilenceLevel, -60.0);
  auto list = config.GetParameterList();
  ASSERT_EQ(list.size(), 4u + 5 + 2 * 6 + 6 + 6 + 6 + 4 + 1 + 8);
  EXPECT_EQ(list[4].ID, "status/temperature");
  EXPECT_EQ(list[10].Caption, "Source 1 enabled");
  EXPECT_EQ(list[14].ID, "source/1/sendaddress");
  EXPECT_FALSE(list[14].Flags.Contains(tsCanWrite));
  EXPECT_EQ(list[23].ID, "destination/1/channels");
  EXPECT_TRUE(list[23].Flags.Contains(tsCanWrite));
  EXPECT_EQ(list[27].ID, "gpi/1/pin/1");
  EXPECT_FALSE(list[27].Flags.Contains(tsCanWrite));
  EXPECT_EQ(list[32].ID, "gpi/1/message");
  EXPECT_TRUE(list[32].Flags.Contains(tsCanWrite));
  EXPECT_EQ(list[39].Caption, "Mixpoint Output 1 Input 1");
  EXPECT_EQ(list[43].ID, "input/1/aessync");
  EXPECT_EQ(list[44].ID, "output/3/silence/left");
  EXPECT_EQ(list.back().Caption, "Output 3 Clipping Both Channels");

  // All 48 channels are written; a stored file reads back the same.
  auto saved = config.GetConfig();
  auto channels = saved->FindObjectOrEmpty("LevelDetect")->FindObjectOrEmpty("Input");
  EXPECT_EQ(channels->GetCount(), 24);
  EXPECT_EQ(channels->FindObjectOrEmpty("24")->AsJSon(),
            R"({"Enabled":false,"SilenceLevel":-60,"SilenceDuration":3000,"ClipLevel":-10,"ClipDuration":3000})");
  TLWRPConnectionConfigData copy;
  copy.SetConfig(saved);
  EXPECT_EQ(copy.GetConfig()->AsJSon(), saved->AsJSon());
}

}  // namespace
}  // namespace quintor
