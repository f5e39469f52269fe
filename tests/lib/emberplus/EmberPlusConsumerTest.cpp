// The Ember+ consumer connection against the npm provider (EmberServer of emberplus-connection)
// and against a raw socket for keep-alives and broken input.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "BusRecorder.h"
#include "Classes/ParameterCache.h"
#include "Classes/TCPSocket.h"
#include "GlowTestWriter.h"
#include "Process.h"
#include "TestSupport.h"
#include "lib/emberplus/EmberPlusConsumer.h"
#include "lib/emberplus/GlowOutput.h"
#include "lib/emberplus/GlowReader.h"
#include "lib/emberplus/S101.h"

namespace quintor {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using TPath = std::vector<int32_t>;

// The PATH list is cut at each colon and the first directory holding an executable "node" wins:
// "/a:/b" tries /a/node, then /b/node. An unset PATH falls back to two common directories, and a
// search without a hit returns /usr/bin/node, so the caller gets a name to start in either case.
std::string NodeProgram() {
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/bin:/usr/local/bin";
  size_t start = 0;
  // The test is <= rather than <, so an empty last entry is looked at too: for "/a:" the start
  // reaches 3, the size of the list, and the candidate is plain "node" in the working directory.
  // Moving past the last end makes start larger than the size and ends the loop.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::filesystem::path candidate = std::filesystem::path(list.substr(start, end - start)) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "/usr/bin/node";
}

// Joins the numbers with dots, {1, 2} giving "1.2". The root has an empty path and gives "", which
// is why a request for the root's directory is recorded as "32@" with nothing after the sign.
std::string PathText(TGlowPath iPath) {
  std::string text;
  for (int32_t n : iPath) text += (text.empty() ? "" : ".") + std::to_string(n);
  return text;
}

// A provider on a raw socket: takes the consumer's link, records what it asks, sends what the
// test builds.
class TRawProvider {
 public:
  // Port 0 lets the system pick a free port, which Port() then reports to the consumer. Both
  // reader callbacks capture this, so the object has to stay where it was built. They run inside
  // ReadBytes, on the thread that calls ReadUntil, so the recorded lists need no lock.
  TRawProvider() {
    fListener.Listen(0, "127.0.0.1");
    fReader.OnCommand = [this](const SGlowCommand& iCommand, TGlowPath iPath) {
      fCommands.push_back(std::to_string(iCommand.Number) + "@" + PathText(iPath));
      // An invocation is recorded twice: as "33@path" in the list of commands, which keeps the
      // order among all commands, and whole in fInvocations, where its id can be read.
      if (iCommand.Number == kGlowCommandInvoke) fInvocations.push_back(iCommand);
    };
    fReader.OnOtherPackage = [this](std::span<const uint8_t> iPackage) {
      if (IsKeepAliveRequest(iPackage)) ++fKeepAliveRequests;
    };
  }
  int Port() const { return fListener.GetPort(); }

  // Takes the next link, the first one or a reconnect. The listener is asked in short slices until
  // WaitFor gives up, and a negative descriptor means nobody has connected yet. On failure the
  // recorded state of the previous link is left as it was.
  bool Accept() {
    int descriptor = -1;
    if (!test::WaitFor([&] { return (descriptor = fListener.Accept(100)) >= 0; })) return false;
    fSocket = std::make_unique<TTCPSocket>(descriptor);
    // Everything recorded belongs to one link. Half a frame left from the old link must not be
    // joined to the first bytes of the new one, and tests index fCommands from the first request
    // after the connect.
    fReader.Reset();
    fCommands.clear();
    fInvocations.clear();
    fKeepAliveRequests = 0;
    fClosed = false;
    return true;
  }

  // Reads until iDone holds; false after iTimeout. The end of the link sets fClosed.
  bool ReadUntil(const std::function<bool()>& iDone, std::chrono::milliseconds iTimeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + iTimeout;
    // The condition is tested before the end of the link and the deadline, so a condition met by
    // the last bytes received still counts as success, even when the link closed right behind
    // them.
    while (!iDone()) {
      if (fClosed || std::chrono::steady_clock::now() > deadline) return false;
      // The short wait keeps the loop turning while nothing arrives, so the deadline is noticed
      // and a condition that depends on another thread is tested again.
      if (!fSocket->WaitReadable(20)) continue;
      try {
        const std::string data = fSocket->ReadAvailable();
        // A socket that is readable but yields no data has been closed by the other side. The loop
        // goes round once more, so a test that waits for fClosed itself gets true rather than
        // false.
        if (data.empty()) {
          fClosed = true;
          continue;
        }
        fReader.ReadBytes(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
      } catch (const ESocketError&) {
        // A reset link is treated like an orderly close. The consumer may drop the link either
        // way, and the tests only ask whether it is gone.
        fClosed = true;
      }
    }
    return true;
  }

  // Writes the bytes as they are, without framing. Callers pass finished frames, from
  // TMessage::Bytes, S101EncodeMessage or one of the S101 keep-alive builders.
  void Send(const std::vector<uint8_t>& iBytes) { fSocket->Write(iBytes.data(), iBytes.size()); }

  TTCPListener fListener;
  std::unique_ptr<TTCPSocket> fSocket;
  TGlowReader fReader;
  std::vector<std::string> fCommands;  // "32@1.2"
  std::vector<SGlowCommand> fInvocations;
  int fKeepAliveRequests = 0;
  bool fClosed = false;
};

// Qualified elements written into one message.
class TMessage {
 public:
  // The package is opened here and closed in Bytes(), so one object makes one message: chain the
  // elements, then call Bytes() once at the end. Each element method returns the object itself,
  // which lets a temporary be chained within one expression.
  TMessage() { fOutput.BeginPackage(); }
  TMessage& Node(const TPath& iPath, const std::string& iIdentifier, bool iOnline = true) {
    SGlowNode node;
    node.Identifier = iIdentifier;
    node.IsOnline = iOnline;
    // The flags decide which fields go on the wire, whatever the struct holds. The online field is
    // written for online nodes too, so a later message can turn a node from offline to online
    // explicitly.
    fOutput.WriteQualifiedNode(node, GlowFieldFlag_Identifier | GlowFieldFlag_IsOnline, iPath);
    return *this;
  }
  TMessage& Parameter(const TPath& iPath, const std::string& iIdentifier, double iValue) {
    SGlowParameter parameter;
    parameter.Identifier = iIdentifier;
    parameter.Value.Type = GlowParameterType_Real;
    parameter.Value.Real = iValue;
    fOutput.WriteQualifiedParameter(parameter, GlowFieldFlag_Identifier | GlowFieldFlag_Value, iPath);
    return *this;
  }
  // Describes a meter and carries no value, so whatever the consumer publishes for it must come
  // from a stream collection. With a descriptor the parameter is a real, cut out of a packed
  // block. Without one it is an integer, to be divided by the factor: -65 with factor 10 is -6.5.
  TMessage& StreamParameter(const TPath& iPath, const std::string& iIdentifier, int32_t iStream,
                            std::optional<SGlowStreamDescriptor> iDescriptor, int32_t iFactor = 1) {
    SGlowParameter parameter;
    parameter.Identifier = iIdentifier;
    parameter.StreamIdentifier = iStream;
    // Declared writable on purpose: the stream test expects the consumer to publish the parameter
    // read-only all the same.
    parameter.Access = GlowAccess_ReadWrite;
    parameter.Factor = iFactor;
    parameter.Type = iDescriptor ? GlowParameterType_Real : GlowParameterType_Integer;
    uint32_t fields = GlowFieldFlag_Identifier | GlowFieldFlag_StreamIdentifier | GlowFieldFlag_Access |
                      GlowFieldFlag_Type | GlowFieldFlag_Factor;
    if (iDescriptor) {
      parameter.StreamDescriptor = *iDescriptor;
      fields |= GlowFieldFlag_StreamDescriptor;
    }
    fOutput.WriteQualifiedParameter(parameter, fields, iPath);
    return *this;
  }
  // Only the types of the arguments matter to the tests, so their names stay empty. An empty list
  // declares no arguments, and the consumer is then given "[]" to invoke the function.
  TMessage& Function(const TPath& iPath, const std::string& iIdentifier,
                     const std::vector<EGlowParameterType>& iArguments) {
    SGlowFunction function;
    function.Identifier = iIdentifier;
    for (EGlowParameterType type : iArguments) function.Arguments.push_back({type, ""});
    fOutput.WriteQualifiedFunction(function, GlowFunctionField_Identifier | GlowFunctionField_Arguments, iPath);
    return *this;
  }
  TMessage& StringParameter(const TPath& iPath, const std::string& iIdentifier, const std::string& iValue) {
    SGlowParameter parameter;
    parameter.Identifier = iIdentifier;
    parameter.Value.Type = GlowParameterType_String;
    parameter.Value.String = iValue;
    fOutput.WriteQualifiedParameter(parameter, GlowFieldFlag_Identifier | GlowFieldFlag_Value, iPath);
    return *this;
  }
  std::vector<uint8_t> Bytes() { return fOutput.FinishPackage(); }

 private:
  TGlowOutput fOutput;
};

std::vector<uint8_t> Result(int32_t iInvocationId, bool iSuccess, const std::vector<SGlowValue>& iValues) {
  return TGlowOutput().InvocationResultPackage(iInvocationId, iSuccess, iValues);
}

// Holds one consumer between a bus and a provider. Tests act on the consumer through bus messages
// and look at the recorder, the cache and what the provider received, rather than at its inner
// state. StartPeer is for tests against the npm provider; those with a raw provider call
// StartConsumer alone.
class EmberPlusConsumerTest : public ::testing::Test {
 protected:
  // The cache and the recorder take the bus in their constructors, so fBus must stay declared
  // before them. Both exist before any connection does, so they see its first messages.
  EmberPlusConsumerTest() : fCache(fBus), fRecorder(fBus) {
    fContext.MessageBus = &fBus;
    fContext.ParameterCache = &fCache;
  }
  // The connection goes first, while the bus, the cache, the context and the peer it works with
  // still exist.
  ~EmberPlusConsumerTest() override { fConnection.reset(); }

  void StartPeer() {
    ASSERT_TRUE(std::filesystem::exists(test::SourcePath("tests/peers/node_modules/emberplus-connection")))
        << "npm peer missing: run scripts/setup --peers";
    // The peer gets a free port and a command file as arguments, and its output goes to peer.out.
    // Commands travel through the one file and answers through the other, so the test needs no
    // pipe to the process.
    fPeerPort = test::FreeTcpPort();
    fPeer =
        std::make_unique<test::TProcess>(NodeProgram(),
                                         std::vector<std::string>{test::SourcePath("tests/peers/emberplus-provider.js"),
                                                                  std::to_string(fPeerPort), fTemp.File("commands")},
                                         std::vector<std::string>{}, fTemp.File("peer.out"));
    // The peer prints this line when it listens. Waiting for it means the consumer's first attempt
    // meets an open port instead of going through a reconnect.
    ASSERT_TRUE(test::WaitFor([&] { return PeerSaid(R"({"listening":true})"); })) << PeerOutput();
  }

  // Creates the connection through the type registry by its name and starts it. A zero for either
  // time leaves the consumer's own default in place. The setters come before Start, so the first
  // timer already runs with the shortened time.
  void StartConsumer(int iPort, const std::string& iConfig = "{}", int64_t iKeepaliveIntervalMs = 0,
                     int64_t iInvocationTimeoutMs = 0) {
    // The JSON is loaded first because loading sets every key of the config; host, port and ID are
    // then put over it. "ember" is the connection name that all lookups and messages of the
    // fixture use.
    fConfig.SetConfig(ParsePersistentJSON(iConfig)->AsObject());
    fConfig.ID = "ember";
    fConfig.Host = "127.0.0.1";
    fConfig.Port = iPort;
    fConnection =
        TConnectionTypeRegistry::GetConnectionTypeInfo("EmberPlusConsumer").ConnectionClass(fContext, fConfig);
    if (iKeepaliveIntervalMs > 0)
      static_cast<TEmberPlusConsumerConnection&>(*fConnection).SetKeepaliveIntervalMs(iKeepaliveIntervalMs);
    if (iInvocationTimeoutMs > 0)
      static_cast<TEmberPlusConsumerConnection&>(*fConnection).SetInvocationTimeoutMs(iInvocationTimeoutMs);
    fConnection->Start();
  }

  std::string PeerOutput() { return test::ReadFileBytes(fTemp.File("peer.out")); }
  // Searches everything the peer has printed since it started, so a line from an earlier step
  // matches at once: give each step a line of its own. The newline makes sure the line was written
  // to its end. The start is not tied, so the last part of a line is enough.
  bool PeerSaid(const std::string& iLine) { return PeerOutput().find(iLine + "\n") != std::string::npos; }
  // The file is opened for appending and closed again within the statement, so each command is on
  // disk before the test goes on and earlier commands stay in place.
  void PeerCommand(const std::string& iLine) { std::ofstream(fTemp.File("commands"), std::ios::app) << iLine << "\n"; }

  // Sends the value the way any other user of the bus would. What becomes of it shows only at the
  // provider or in a later state, so callers wait for one of the two.
  void Set(const std::string& iParameter, TParameterValue iValue) {
    fBus.PublishData(NullGUID, TSetParameterValueMessage("ember", iParameter, std::move(iValue), ""));
  }

  // The last published state of a parameter, as "type|text".
  std::string StateOf(const std::string& iParameter) {
    std::string result;
    for (const auto& s : fRecorder.States())
      if (s.Connection == "ember" && s.Parameter == iParameter)
        result = std::string(TEnumDeclaration<TParameterValueType>::Names[s.State.CurrentValue.ValueType]) + "|" +
                 s.State.CurrentValue.ToString();
    return result;
  }
  // Looks at the latest state on each try, so a value that is replaced quickly can be missed: wait
  // for values that stay. The long limit leaves room for a walk through the whole tree, which
  // takes a request and an answer per directory.
  bool WaitForState(const std::string& iParameter, const std::string& iState) {
    return test::WaitFor([&] { return StateOf(iParameter) == iState; }, 20s);
  }

  test::TTempDir fTemp;
  TSimpleMQBus fBus;
  TParameterCache fCache;
  test::TBusRecorder fRecorder;
  TConnectionContext fContext;
  TEmberPlusConsumerConnectionConfigData fConfig;
  std::unique_ptr<test::TProcess> fPeer;
  int fPeerPort = 0;
  TConnectionPtr fConnection;
};

TEST(EmberPlusConsumerConfigTest, KeysDefaultsAndRegistration) {
  TEmberPlusConsumerConnectionConfigData config;
  EXPECT_EQ(config.Port, 9000);
  config.SetConfig(
      ParsePersistentJSON(R"({"ID":"c","Host":"h","MatrixSupport":"Expand","ParameterFilter":["A/B",1]})")->AsObject());
  EXPECT_EQ(config.Port, 9000);
  EXPECT_EQ(config.MatrixSupport, msExpand);
  // The number 1 in the list is dropped and the string beside it kept: one wrong entry does not
  // cost the whole filter.
  EXPECT_EQ(config.ParameterFilter, std::vector<std::string>{"A/B"});
  // Loading over an existing config starts from the defaults again: the unknown name gives
  // msDisabled and not the msExpand from before, and the filter, absent here, is empty in the text
  // written below.
  config.SetConfig(ParsePersistentJSON(R"({"ID":"c","MatrixSupport":"Bogus"})")->AsObject());
  EXPECT_EQ(config.MatrixSupport, msDisabled);
  config.MatrixSupport = msSimple;
  const std::string text = config.GetConfig()->AsJSon();
  EXPECT_NE(text.find(R"("MatrixSupport":"Simple","ParameterFilter":[])"), std::string::npos) << text;
  EXPECT_EQ(TEnum<TEmberPlusMatrixSupport>::ToCaption(msExpand), "Extended (one parameter per target)");
  auto info = TConnectionTypeRegistry::GetConnectionTypeInfo("EmberPlusConsumer");
  EXPECT_EQ(info.Category, "Ember+");
  EXPECT_EQ(info.Description, "Ember+ Consumer");
}

// A stored port outside the range is refused at start, not cast into it (70000 is not 4464).
TEST(EmberPlusConsumerConfigTest, PortOutsideTheRangeRefusesToRun) {
  TSimpleMQBus bus;
  TConnectionContext context;
  context.MessageBus = &bus;
  // Each value would turn into a usable port if it were cut to size: 4294967297 is 2^32 + 1 and
  // would become 1 in 32 bits, -1 would become 65535 in 16 bits. Port 0 is refused as well, since
  // it names no port to connect to.
  for (const char* port : {"70000", "0", "-1", "4294967297"}) {
    SCOPED_TRACE(port);
    TEmberPlusConsumerConnectionConfigData config;
    config.SetConfig(
        ParsePersistentJSON(std::string(R"({"ID":"c","Host":"127.0.0.1","Port":)") + port + "}")->AsObject());
    // Refused by the constructor or by the start: either way the engine keeps it from running.
    try {
      auto connection =
          TConnectionTypeRegistry::GetConnectionTypeInfo("EmberPlusConsumer").ConnectionClass(context, config);
      connection->Start();
      ADD_FAILURE() << "started";
    } catch (const EConnectionError& e) {
      EXPECT_EQ(std::string(e.what()), Format("Invalid port: %d", config.Port));
    }
  }
}

TEST_F(EmberPlusConsumerTest, ParametersMapWithAccessTypeAndFactor) {
  StartPeer();
  StartConsumer(fPeerPort);
  ASSERT_TRUE(WaitForState("Mixer/Gain", "pvtFloat|12.5")) << PeerOutput();
  TParameterInfo info;
  ASSERT_TRUE(fCache.TryGetParameterInfo("ember", "Mixer/Gain", info));
  EXPECT_EQ(info.Caption, "Gain");
  EXPECT_TRUE(info.Flags.Contains(tsCanRead) && info.Flags.Contains(tsCanWrite));
  EXPECT_EQ(info.ValueDefinition.ValueType, pvtInteger);
  EXPECT_TRUE(WaitForState("Mixer/Label", "pvtString|Mic"));
  EXPECT_TRUE(WaitForState("Mixer/Blob", "pvtString|0A FF"));
  EXPECT_TRUE(WaitForState("Mixer/Trim", "pvtFloat|12.5"));
  ASSERT_TRUE(fCache.TryGetParameterInfo("ember", "Mixer/Trim", info));
  EXPECT_EQ(info.ValueDefinition.ValueType, pvtFloat);
  // Ranges and enumerations reach the declarations, for the provider to serve them again.
  EXPECT_TRUE(info.ValueDefinition.FloatRangeSet);
  EXPECT_EQ(info.ValueDefinition.FloatRangeLow, -20.0);
  EXPECT_EQ(info.ValueDefinition.FloatRangeHigh, 0.1);
  EXPECT_TRUE(WaitForState("Mixer/Mode", "pvtFloat|2"));
  ASSERT_TRUE(fCache.TryGetParameterInfo("ember", "Mixer/Mode", info));
  EXPECT_EQ(info.ValueDefinition.ValueType, pvtInteger);
  EXPECT_EQ(info.ValueDefinition.CaptionMapping, "0=Off\r\n1=On\r\n2=Auto");
  EXPECT_TRUE(WaitForState("Mixer/Pan", "pvtFloat|0"));
  ASSERT_TRUE(fCache.TryGetParameterInfo("ember", "Mixer/Pan", info));
  EXPECT_TRUE(info.ValueDefinition.IntegerRangeSet);
  EXPECT_EQ(info.ValueDefinition.IntegerRangeLow, -100);
  EXPECT_EQ(info.ValueDefinition.IntegerRangeHigh, 100);

  struct Case {
    std::string Parameter;
    TParameterValue Value;
    std::string PeerLine;
  };
  const Case cases[] = {
      {"Mixer/Gain", 7.29, R"({"set":"1.3","value":72})"},
      {"Mixer/Ratio", 0.57, R"({"set":"1.7","value":57})"},  // 56.99999999999999 is 57
      {"Mixer/Gain", -7.29, R"({"set":"1.3","value":-72})"},
      {"Mixer/Label", TParameterValue(int64_t{5}), R"({"set":"1.8","value":"5"})"},
      {"Mixer/Trim", -6.5, R"({"set":"1.10","value":-6.5})"},
      {"Mixer/Trim", 0.1, R"({"set":"1.10","value":0.1})"},
      {"Mixer/Trim", std::string("-20"), R"({"set":"1.10","value":-20})"},
      {"Mixer/Trim", 1e-3, R"({"set":"1.10","value":0.001})"},
      {"Mixer/Trim", 1e300, R"({"set":"1.10","value":1e+300})"},
      // Texts (from REST or MQTT) on integer parameters, as the numbers they spell.
      {"Monitor/Volume", std::string("17.7"), R"({"set":"2.0","value":18})"},
      {"Monitor/Volume", std::string(" -2.5"), R"({"set":"2.0","value":-3})"},
      // (64-bit values are checked in the mapping's own test: the peer reads 32 bits.)
      {"Mixer/Gain", std::string("7.29"), R"({"set":"1.3","value":72})"},
  };
  for (const auto& c : cases) {
    Set(c.Parameter, c.Value);
    EXPECT_TRUE(test::WaitFor([&] { return PeerSaid(c.PeerLine); })) << c.PeerLine << "\n" << PeerOutput();
  }
  // Octets are not written, unknown paths are not ours, and a text that is no number is no 0.
  Set("Monitor/Volume", std::string("loud"));
  EXPECT_TRUE(fRecorder.WaitForLog("Set Monitor/Volume to \"loud\" refused: not a number"));
  Set("Mixer/Blob", std::string("00"));
  Set("Mixer/Nothing", 1.0);
  Set("Mixer/Gain", 1.0);
  EXPECT_TRUE(test::WaitFor([&] { return PeerSaid(R"({"set":"1.3","value":10})"); }));
  EXPECT_EQ(PeerOutput().find(R"("set":"1.9")"), std::string::npos);
  EXPECT_EQ(PeerOutput().find(R"({"set":"2.0","value":0})"), std::string::npos);
}

TEST_F(EmberPlusConsumerTest, FilterIsAPlainPrefixInBothDirections) {
  StartPeer();
  // The filter is compared as text, not by path parts, so "Mixer/Ch1" lets Ch10 through as well.
  // It also works the other way round: Mixer is itself the beginning of the filter and has to be
  // walked to reach Ch1.
  StartConsumer(fPeerPort, R"({"ParameterFilter":["Mixer/Ch1"]})");
  EXPECT_TRUE(WaitForState("Mixer/Ch1/Level", "pvtFloat|5"));
  EXPECT_TRUE(WaitForState("Mixer/Ch10/Level", "pvtFloat|6"));
  // Gain does not begin with the filter, but it arrives with the directory of Mixer, which had to
  // be asked for anyway, and is published with it.
  EXPECT_TRUE(WaitForState("Mixer/Gain", "pvtFloat|12.5"));
  // Ch2 sits beside Ch10 in the same directory: had it been walked, its level would be here too.
  EXPECT_EQ(StateOf("Mixer/Ch2/Level"), "");
  EXPECT_EQ(StateOf("Monitor/Volume"), "");
}

TEST_F(EmberPlusConsumerTest, MatrixSimpleFormReadsAndWritesAllConnections) {
  StartPeer();
  StartConsumer(fPeerPort, R"({"MatrixSupport":"Simple"})");
  ASSERT_TRUE(WaitForState("Router", "pvtString|1:3,4")) << PeerOutput();
  // The peer keys connections by target, so each piece names its own.
  Set("Router", std::string("2:5 +1:6  -4:3 junk"));
  EXPECT_TRUE(test::WaitFor([&] {
    return PeerSaid(
        R"({"matrix":"3","connections":[{"target":1,"sources":[6],"operation":"CONNECT"},)"
        R"({"target":2,"sources":[5],"operation":"ABSOLUTE"},{"target":4,"sources":[3],"operation":"DISCONNECT"}]})");
  })) << PeerOutput();
}

TEST_F(EmberPlusConsumerTest, MatrixExpandFormHasOneParameterPerTarget) {
  StartPeer();
  StartConsumer(fPeerPort, R"({"MatrixSupport":"Expand"})");
  ASSERT_TRUE(WaitForState("Router/1", "pvtString|3,4")) << PeerOutput();
  PeerCommand("connect 4 2,3");
  ASSERT_TRUE(WaitForState("Router/4", "pvtString|2,3"));
  TParameterInfo info;
  ASSERT_TRUE(fCache.TryGetParameterInfo("ember", "Router/4", info));
  EXPECT_TRUE(info.Flags.Contains(tsCanRead) && info.Flags.Contains(tsCanWrite));
  // The matrix keeps an entry of its own in the cache, but one that cannot be read: the
  // connections are in the parameters of the targets.
  ASSERT_TRUE(fCache.TryGetParameterInfo("ember", "Router", info));
  EXPECT_FALSE(info.Flags.Contains(tsCanRead));

  // An empty text is a valid value and not an omission: it replaces the sources with none and so
  // disconnects the target.
  Set("Router/4", std::string(""));
  EXPECT_TRUE(test::WaitFor([&] {
    return PeerSaid(R"({"matrix":"3","connections":[{"target":4,"sources":[],"operation":"ABSOLUTE"}]})");
  })) << PeerOutput();
  // Spaces around the text are ignored and the sign comes before the sources. The target is not
  // repeated, as the parameter's name already gives it.
  Set("Router/4", std::string(" +7 "));
  EXPECT_TRUE(test::WaitFor([&] {
    return PeerSaid(R"({"matrix":"3","connections":[{"target":4,"sources":[7],"operation":"CONNECT"}]})");
  })) << PeerOutput();
}

TEST_F(EmberPlusConsumerTest, ReconnectWalksAgainAndRestoresValues) {
  StartPeer();
  StartConsumer(fPeerPort);
  ASSERT_TRUE(WaitForState("Mixer/Gain", "pvtFloat|12.5"));
  PeerCommand("drop");
  // Looks through the whole record instead of asking for the present state, since the consumer may
  // have connected again between two tries.
  ASSERT_TRUE(test::WaitFor([&] {
    for (const auto& s : fRecorder.SubStates())
      if (s.Connection == "ember" && s.State == cssNotConnected) return true;
    return false;
  })) << PeerOutput();
  // The values change after the drop, so seeing them proves that they came over the new link and
  // were not left from the first walk. 130 is the provider's whole number, published as 13 after
  // the factor of 10.
  PeerCommand("update 1.3 130");
  PeerCommand("update 1.10 -20");
  ASSERT_TRUE(WaitForState("Mixer/Gain", "pvtFloat|13")) << PeerOutput();
  ASSERT_TRUE(WaitForState("Mixer/Trim", "pvtFloat|-20")) << PeerOutput();
  // Writing has to work on the new link too: 2.0 goes out as 20, so the factor is known again
  // after the second walk.
  Set("Mixer/Gain", 2.0);
  EXPECT_TRUE(test::WaitFor([&] { return PeerSaid(R"({"set":"1.3","value":20})"); })) << PeerOutput();
}

// A raw provider: the first thing asked is the root's directory; a keep-alive request is
// answered at once with the exact bytes; broken frames are logged and the link stays.
TEST_F(EmberPlusConsumerTest, AnswersKeepAliveAndSurvivesBrokenInput) {
  TRawProvider raw;
  StartConsumer(raw.Port());
  ASSERT_TRUE(raw.Accept());
  TTCPSocket& provider = *raw.fSocket;
  provider.SetReadTimeout(5000);
  TGlowReader reader;
  std::vector<std::string> commands;
  reader.OnCommand = [&](const SGlowCommand& iCommand, TGlowPath iPath) {
    commands.push_back(std::to_string(iCommand.Number) + "@" + std::to_string(iPath.size()));
  };
  ASSERT_TRUE(test::WaitFor([&] {
    if (provider.WaitReadable(50)) {
      const std::string data = provider.ReadAvailable();
      reader.ReadBytes(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    }
    return !commands.empty();
  }));
  EXPECT_EQ(commands, std::vector<std::string>{"32@0"});
  provider.Write(std::string("\xFE\x00\x0E\x01\x01\x94\xE4\xFF", 8));
  provider.Write(std::string("\xFE\x00\x0E\x00\x01\xC0\x01\x02\x1F\x02\x60\x03\x00\x00\xFF", 15));  // bad CRC
  provider.Write(std::string("\xFE\x00\x0E\x01\x01\x94\xE4\xFF", 8));
  const std::string response("\xFE\x00\x0E\x02\x01\xFD\xDC\xCE\xFF", 9);
  // The consumer's own keep-alive request (its timer fires once at the start) may come first.
  const std::string ownRequest("\xFE\x00\x0E\x01\x01\x94\xE4\xFF", 8);
  std::string answers;
  while (answers.size() < response.size() * 2) {
    std::string frame = provider.ReadExact(ownRequest.size());
    if (frame == ownRequest) continue;
    frame += provider.ReadExact(1);
    answers += frame;
  }
  EXPECT_EQ(answers, response + response);
  EXPECT_TRUE(test::WaitFor([&] {
    for (const auto& log : fRecorder.Logs())
      if (log.Level == llError && log.Text.starts_with("EmberPlus error")) return true;
    return false;
  }));
  EXPECT_EQ(fConnection->GetSubState(), cssConnected);
}

// A provider that sends broken frames, broken BER and random bytes at full speed gets at most one
// line a second, with the count of those held back; the link stays and keep-alives are answered.
TEST_F(EmberPlusConsumerTest, BrokenInputAtLineRateIsLoggedOnceASecond) {
  TRawProvider raw;
  StartConsumer(raw.Port());
  ASSERT_TRUE(raw.Accept());
  TTCPSocket& provider = *raw.fSocket;
  provider.SetReadTimeout(5000);
  std::string burst;
  std::mt19937 random(38);
  for (int i = 0; i < 200; ++i) {
    burst += std::string("\xFE\x00\x0E\x00\x01\xC0\x01\x02\x1F\x02\x60\x03\x00\x00\xFF", 15);  // bad CRC
    burst += std::string("\xFE\x00\x0E\x00\x01\xC0\x01\x02\x1F\x02\x60\x85\x01\x02\xFF", 15);  // bad BER
    for (int j = 0; j < 40; ++j) burst += static_cast<char>(random() & 0xFF);
  }
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  size_t bursts = 0;
  while (std::chrono::steady_clock::now() < until) {
    provider.Write(burst);
    ++bursts;
    while (provider.WaitReadable(0)) provider.ReadAvailable();  // its requests and keep-alives
  }
  // Still answered: a keep-alive after the garbage.
  provider.Write(std::string("\xFE\x00\x0E\x01\x01\x94\xE4\xFF", 8));
  const std::string response("\xFE\x00\x0E\x02\x01\xFD\xDC\xCE\xFF", 9);
  std::string received;
  ASSERT_TRUE(test::WaitFor([&] {
    if (provider.WaitReadable(20)) received += provider.ReadAvailable();
    return received.find(response) != std::string::npos;
  }));
  size_t errors = 0;
  bool counted = false;
  for (const auto& log : fRecorder.Logs()) {
    if (log.Level != llError) continue;
    ++errors;
    counted |= log.Text.find("similar messages suppressed") != std::string::npos;
  }
  EXPECT_GT(bursts, 10u);
  EXPECT_GE(errors, 1u);
  EXPECT_LE(errors, 6u);  // at most a line a second for each kind of fault
  EXPECT_TRUE(counted);
  EXPECT_EQ(fConnection->GetSubState(), cssConnected);
}

// Nodes that are offline are not walked; they are walked once they report themselves online.
TEST_F(EmberPlusConsumerTest, OfflineNodesAreWalkedWhenTheyComeOnline) {
  TRawProvider provider;
  StartConsumer(provider.Port());
  ASSERT_TRUE(provider.Accept());
  ASSERT_TRUE(provider.ReadUntil([&] { return provider.fCommands.size() == 1; }));
  EXPECT_EQ(provider.fCommands[0], "32@");
  // Both nodes travel in one message, so the consumer meets them together and has to tell them
  // apart by the online field alone.
  provider.Send(TMessage().Node({1}, "Desk").Node({2}, "Spare", false).Bytes());
  ASSERT_TRUE(provider.ReadUntil([&] { return provider.fCommands.size() == 2; }));
  EXPECT_EQ(provider.fCommands[1], "32@1");
  provider.Send(TMessage().Parameter({1, 0}, "Trim", 12.5).Bytes());
  // The consumer decided about both nodes before it asked for Desk, so a request for Spare
  // would be here by now.
  ASSERT_TRUE(WaitForState("Desk/Trim", "pvtFloat|12.5"));
  // The condition never holds, so this call reads for the full 200 ms, collects whatever still
  // comes and returns false; the result has no meaning here.
  provider.ReadUntil([] { return false; }, 200ms);
  EXPECT_EQ(provider.fCommands.size(), 2u);

  // The node was already known by name, so it is the change to online that must trigger the
  // request for its directory.
  provider.Send(TMessage().Node({2}, "Spare", true).Bytes());
  ASSERT_TRUE(provider.ReadUntil([&] { return provider.fCommands.size() == 3; }));
  EXPECT_EQ(provider.fCommands[2], "32@2");
  provider.Send(TMessage().Parameter({2, 4}, "Gain", -6.5).Bytes());
  EXPECT_TRUE(WaitForState("Spare/Gain", "pvtFloat|-6.5"));
}

// A trigger parameter's later value-only updates are still triggers, whatever value they carry;
// so is an enumerated parameter's integer an index.
TEST_F(EmberPlusConsumerTest, TypesStayForValueOnlyUpdates) {
  TRawProvider provider;
  StartConsumer(provider.Port());
  ASSERT_TRUE(provider.Accept());
  ASSERT_TRUE(provider.ReadUntil([&] { return !provider.fCommands.empty(); }));
  TGlowOutput output;
  output.BeginPackage();
  SGlowParameter go;
  go.Identifier = "Go";
  go.Type = GlowParameterType_Trigger;
  go.Access = GlowAccess_ReadWrite;
  // Go declares its type outright. Mode, below, declares none and is known as an enumeration only
  // by its list of entries. The consumer has to remember both, because the updates that follow
  // repeat neither.
  output.WriteQualifiedParameter(go, GlowFieldFlag_Identifier | GlowFieldFlag_Type | GlowFieldFlag_Access, TPath{1});
  SGlowParameter mode;
  mode.Identifier = "Mode";
  mode.Enumeration = "Off\nOn\nAuto";
  mode.Value.Type = GlowParameterType_Integer;
  mode.Value.Integer = 1;
  output.WriteQualifiedParameter(mode, GlowFieldFlag_Identifier | GlowFieldFlag_Enumeration | GlowFieldFlag_Value,
                                 TPath{2});
  provider.Send(output.FinishPackage());
  TParameterInfo info;
  ASSERT_TRUE(test::WaitFor([&] { return fCache.TryGetParameterInfo("ember", "Go", info); }));
  EXPECT_EQ(info.ValueDefinition.ValueType, pvtTrigger);
  ASSERT_TRUE(WaitForState("Mode", "pvtFloat|1"));

  // The updates carry the value alone, as providers send them.
  output.BeginPackage();
  SGlowParameter update;
  update.Value.Type = GlowParameterType_Integer;
  update.Value.Integer = 5;
  // Only the value flag is set, so identifier and type stay off the wire and the consumer must
  // find the parameter by its path. The integer 5 on a trigger is published as true, the 2 on Mode
  // as an index.
  output.WriteQualifiedParameter(update, GlowFieldFlag_Value, TPath{1});
  update.Value.Integer = 2;
  output.WriteQualifiedParameter(update, GlowFieldFlag_Value, TPath{2});
  provider.Send(output.FinishPackage());
  EXPECT_TRUE(WaitForState("Go", "pvtBoolean|true")) << StateOf("Go");
  EXPECT_TRUE(WaitForState("Mode", "pvtFloat|2"));
  Set("Go", TParameterValue(true));
  Set("Mode", 1.0);
  std::vector<std::string> values;
  // The handler is put in place only now and counts what the consumer writes back. The path at the
  // front tells the two writes apart, and the number after it is the type of the value on the
  // wire.
  provider.fReader.OnParameter = [&](const SGlowParameter& iParameter, uint32_t, TGlowPath iPath) {
    values.push_back(PathText(iPath) + " " + std::to_string(iParameter.Value.Type));
  };
  ASSERT_TRUE(provider.ReadUntil([&] { return values.size() == 2; }));
  // A trigger is written as NULL (no type of its own), the index as an integer.
  EXPECT_EQ(values, (std::vector<std::string>{"1 0", "2 1"}));
}

// A directory answer with one broken parameter in the middle: its neighbours are published, the
// broken field is dropped with one log line, the link stays.
TEST_F(EmberPlusConsumerTest, ABrokenElementInADirectoryCostsOnlyItself) {
  TRawProvider provider;
  StartConsumer(provider.Port());
  ASSERT_TRUE(provider.Accept());
  ASSERT_TRUE(provider.ReadUntil([&] { return !provider.fCommands.empty(); }));
  // The message is built from bare BER elements so that an access number outside the enumeration
  // can be put in.
  TBerWriter w;
  w.Begin(kBerApplication, 0);
  w.Begin(kBerApplication, 11);
  auto parameter = [&](int32_t iNumber, const std::string& iIdentifier, double iValue, int64_t iAccess) {
    w.BeginContext(0);
    w.Begin(kBerApplication, 9);
    w.WriteContextRelativeOid(0, TPath{iNumber});
    w.BeginContext(1);
    w.Begin(kBerUniversal, kBerSet);
    w.WriteContextUtf8(0, iIdentifier);
    w.WriteContextReal(2, iValue);
    w.WriteContextInteger(5, iAccess);
    // Closes the four levels opened for this parameter: two context tags, the element and the set
    // of its contents. The two levels around all parameters are closed after the last one.
    test::EndLevels(w, 4);
  };
  parameter(1, "a", 12.5, 3);
  parameter(2, "b", 0.1, 4);  // no such access
  parameter(3, "c", -6.5, 1);
  w.End();
  w.End();
  std::vector<uint8_t> frames;
  S101EncodeMessage(w.TakeBytes(), 0, frames);
  provider.Send(frames);
  EXPECT_TRUE(WaitForState("a", "pvtFloat|12.5"));
  EXPECT_TRUE(WaitForState("b", "pvtFloat|0.1"));
  EXPECT_TRUE(WaitForState("c", "pvtFloat|-6.5"));
  TParameterInfo info;
  ASSERT_TRUE(fCache.TryGetParameterInfo("ember", "b", info));
  // The value of b sits in the same set as the broken access and is still published, so skipping
  // ends at the field and does not reach its element.
  EXPECT_FALSE(info.Flags.Contains(tsCanWrite));  // the access was dropped, not guessed
  EXPECT_TRUE(fRecorder.WaitForLog("EmberPlus error 9: enumeration value out of range (field skipped)"));
  EXPECT_EQ(fConnection->GetSubState(), cssConnected);
}

// The matrix text "2:5 +1:6 -1:3" sends three connections in one message, two of them on the
// same target; a connections-only update then keeps the matrix as it was declared.
TEST_F(EmberPlusConsumerTest, MatrixTextSendsEveryPieceAndKeepsTheMatrix) {
  TRawProvider provider;
  std::vector<std::string> connections;
  // Turns each connection into a line such as "3 2:5 op0": path of the matrix, target, sources,
  // operation. It is set before the consumer starts, so no connection can slip by unrecorded.
  provider.fReader.OnConnection = [&](const SGlowConnection& iConnection, TGlowPath iPath) {
    std::string sources;
    for (int32_t source : iConnection.Sources) sources += (sources.empty() ? "" : ",") + std::to_string(source);
    connections.push_back(PathText(iPath) + " " + std::to_string(iConnection.Target) + ":" + sources + " op" +
                          std::to_string(iConnection.Operation));
  };
  StartConsumer(provider.Port(), R"({"MatrixSupport":"Simple"})");
  ASSERT_TRUE(provider.Accept());
  ASSERT_TRUE(provider.ReadUntil([&] { return !provider.fCommands.empty(); }));
  TGlowOutput output;
  output.BeginPackage();
  SGlowMatrix matrix;
  matrix.Identifier = "Router";
  matrix.Description = "Video router";
  matrix.TargetCount = 8;
  matrix.SourceCount = 8;
  output.WriteQualifiedMatrix(matrix, TPath{3});
  output.WriteConnectionsPrefix(TPath{3});
  output.WriteConnection({1, {3, 4}, GlowConnectionOperation_Absolute, GlowConnectionDisposition_Tally});
  output.WriteConnection({2, {7}, GlowConnectionOperation_Absolute, GlowConnectionDisposition_Pending});
  output.WriteConnectionsSuffix();
  provider.Send(output.FinishPackage());
  ASSERT_TRUE(WaitForState("Router", "pvtString|1:3,4"));  // the pending take is not shown as made
  TParameterInfo info;
  ASSERT_TRUE(fCache.TryGetParameterInfo("ember", "Router", info));
  // The description becomes the caption when there is one, while the identifier stays the name
  // under which the parameter is found.
  EXPECT_EQ(info.Caption, "Video router");

  Set("Router", std::string("2:5 +1:6 -1:3"));
  ASSERT_TRUE(provider.ReadUntil([&] { return connections.size() == 3; })) << connections.size();
  // Unlike the npm peer, the raw reader reports the pieces one by one and in order, so two pieces
  // for target 1 remain visible: first source 6 is added (op1), then source 3 removed (op2).
  EXPECT_EQ(connections, (std::vector<std::string>{"3 2:5 op0", "3 1:6 op1", "3 1:3 op2"}));
}

// A StreamCollection message, as meters arrive.
std::vector<uint8_t> Streams(const std::vector<std::pair<int32_t, std::function<void(TBerWriter&)>>>& iEntries) {
  TBerWriter w;
  w.Begin(kBerApplication, 0);
  w.Begin(kBerApplication, 6);
  for (const auto& [identifier, value] : iEntries) {
    w.BeginContext(0);
    w.Begin(kBerApplication, 5);
    w.WriteContextInteger(0, identifier);
    w.BeginContext(1);
    value(w);
    test::EndLevels(w, 3);
  }
  w.End();
  w.End();
  std::vector<uint8_t> frames;
  S101EncodeMessage(w.Bytes(), 0, frames);
  return frames;
}

// Meters: stream parameters are subscribed, read from stream collections (packed ones by their
// descriptor) and published read-only, at most 25 times a second each with the latest value last.
TEST_F(EmberPlusConsumerTest, StreamParametersArePublishedFromStreamCollections) {
  TRawProvider provider;
  StartConsumer(provider.Port());
  ASSERT_TRUE(provider.Accept());
  ASSERT_TRUE(provider.ReadUntil([&] { return !provider.fCommands.empty(); }));
  // In and Out share stream 7: In takes the four bytes from offset 0, Out the two from offset 4.
  // Gain has stream 9 to itself, with whole numbers and a factor of 10.
  provider.Send(TMessage()
                    .StreamParameter({1}, "In", 7, SGlowStreamDescriptor{GlowStreamFormat_Float32LE, 0})
                    .StreamParameter({2}, "Out", 7, SGlowStreamDescriptor{GlowStreamFormat_Int16BE, 4})
                    .StreamParameter({3}, "Gain", 9, std::nullopt, 10)
                    .Bytes());
  ASSERT_TRUE(provider.ReadUntil([&] { return provider.fCommands.size() == 4; }))
      << ::testing::PrintToString(provider.fCommands);
  // One directory request for the root, then a subscription (command 30) for each stream
  // parameter, in the order in which they were declared.
  EXPECT_EQ(provider.fCommands, (std::vector<std::string>{"32@", "30@1", "30@2", "30@3"}));
  TParameterInfo info;
  ASSERT_TRUE(test::WaitFor([&] { return fCache.TryGetParameterInfo("ember", "Gain", info); }));
  EXPECT_TRUE(info.Flags.Contains(tsCanRead));
  EXPECT_FALSE(info.Flags.Contains(tsCanWrite));

  // -20.0 as float32 little-endian, then -1234 as int16 big-endian.
  const std::vector<uint8_t> packed = {0x00, 0x00, 0xA0, 0xC1, 0xFB, 0x2E};
  provider.Send(
      Streams({{7, [&](TBerWriter& w) { w.WriteOctets(packed); }}, {9, [](TBerWriter& w) { w.WriteInteger(-65); }}}));
  EXPECT_TRUE(WaitForState("In", "pvtFloat|-20"));
  EXPECT_TRUE(WaitForState("Out", "pvtFloat|-1234"));
  EXPECT_TRUE(WaitForState("Gain", "pvtFloat|-6.5"));

  // Counts every published state of Gain, equal values included, so it measures how often the
  // consumer publishes and not how often the value changes.
  auto countGain = [&] {
    size_t count = 0;
    for (const auto& state : fRecorder.States()) count += state.Connection == "ember" && state.Parameter == "Gain";
    return count;
  };
  const size_t before = countGain();
  std::vector<std::pair<int32_t, std::function<void(TBerWriter&)>>> burst;
  // All 200 values are in one message and so arrive practically at once. At 25 a second there are
  // 40 ms between two states, which leaves room for a handful and not for 200.
  for (int i = 1; i <= 200; ++i) burst.push_back({9, [i](TBerWriter& w) { w.WriteInteger(-i); }});
  provider.Send(Streams(burst));
  // Waiting for the last value comes before counting, so the count covers the whole burst. It also
  // shows that the limit holds back values in between and not the final one.
  EXPECT_TRUE(WaitForState("Gain", "pvtFloat|-20"));  // the last of the burst, 200 / 10
  EXPECT_LE(countGain() - before, 10u);
}

// The consumer asks a silent provider for keep-alives itself and drops the link after three
// unanswered ones, without waiting for TCP to notice; any byte from the provider counts as an answer.
TEST_F(EmberPlusConsumerTest, KeepAlivesNoticeAProviderThatStopsAnswering) {
  TRawProvider provider;
  // An interval of 100 ms instead of the default lets the test sit through several unanswered
  // requests in well under a second.
  StartConsumer(provider.Port(), "{}", 100);
  ASSERT_TRUE(provider.Accept());
  // Two requests answered: the link stays.
  for (int answered = 1; answered <= 2; ++answered) {
    // Each pass waits for one more request before answering, so an answer belongs to a request
    // already sent and sets the count of unanswered ones back.
    ASSERT_TRUE(provider.ReadUntil([&] { return provider.fKeepAliveRequests >= answered; }));
    provider.Send(S101EncodeKeepAliveResponse());
  }
  // Then silence: three more requests and the link is dropped.
  ASSERT_TRUE(provider.ReadUntil([&] { return provider.fClosed; }, 20s) || provider.fClosed);
  // At least five rather than exactly five: the number of requests depends on how the timer and
  // the answers fall against each other.
  EXPECT_GE(provider.fKeepAliveRequests, 5);  // 2 answered, then 3 unanswered
  EXPECT_TRUE(fRecorder.WaitForLog("No answer to 3 keep-alive requests; reconnecting"));
  // The consumer connects again and walks from the root.
  ASSERT_TRUE(provider.Accept());
  EXPECT_TRUE(provider.ReadUntil([&] { return !provider.fCommands.empty() && provider.fCommands[0] == "32@"; }));
}

// A provider whose every node has a thousand child nodes: directories are asked for a few at a
// time, the walk stops at its bound with one warning, and the link and the values known stay.
TEST_F(EmberPlusConsumerTest, AnEndlessTreeStopsTheWalkAndKeepsTheLink) {
  TRawProvider provider;
  fConfig.SetConfig(ParsePersistentJSON("{}")->AsObject());
  fConfig.ID = "ember";
  fConfig.Host = "127.0.0.1";
  fConfig.Port = provider.Port();
  fConnection = TConnectionTypeRegistry::GetConnectionTypeInfo("EmberPlusConsumer").ConnectionClass(fContext, fConfig);
  static_cast<TEmberPlusConsumerConnection&>(*fConnection).SetMaxTreeElements(5000);
  fConnection->Start();
  ASSERT_TRUE(provider.Accept());

  auto pathOf = [](const std::string& iCommand) {
    TPath path;
    const std::string text = iCommand.substr(iCommand.find('@') + 1);
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('.', start);
      if (end == std::string::npos) end = text.size();
      path.push_back(std::stoi(text.substr(start, end - start)));
      start = end + 1;
    }
    return path;
  };
  const std::string warning = "Tree walk stopped: more than 5000 nodes";
  size_t answered = 0;
  size_t mostWaiting = 0;
  for (int round = 0; round < 200 && !fRecorder.HasLog(warning); ++round) {
    ASSERT_TRUE(provider.ReadUntil([&] { return provider.fCommands.size() > answered; }));
    // A moment for the consumer to send all it would send unanswered.
    provider.ReadUntil([] { return false; }, 100ms);
    mostWaiting = std::max(mostWaiting, provider.fCommands.size() - answered);
    for (; answered < provider.fCommands.size(); ++answered) {
      const TPath parent = pathOf(provider.fCommands[answered]);
      TMessage answer;
      for (int32_t i = 0; i < 1000; ++i) {
        TPath child = parent;
        child.push_back(i);
        answer.Node(child, "n" + std::to_string(i));
      }
      if (parent.empty()) answer.Parameter({1000}, "level", 12.5);
      provider.Send(answer.Bytes());
    }
  }
  ASSERT_TRUE(fRecorder.WaitForLog(warning));
  EXPECT_LE(mostWaiting, TEmberPlusConsumer::MaxDirectoriesInFlight);
  EXPECT_GE(mostWaiting, 2u);  // asked in parallel, not one by one
  // Nothing more is asked for once the walk has stopped.
  provider.ReadUntil([] { return false; }, 300ms);
  const size_t asked = provider.fCommands.size();
  for (; answered < asked; ++answered)
    provider.Send(TMessage().Node(pathOf(provider.fCommands[answered]), "x").Bytes());
  provider.ReadUntil([] { return false; }, 300ms);
  EXPECT_EQ(provider.fCommands.size(), asked);
  EXPECT_FALSE(provider.fClosed);
  // The link carries values as before.
  provider.Send(TMessage().Parameter({1000}, "level", -6.5).Bytes());
  EXPECT_TRUE(WaitForState("level", "pvtFloat|-6.5"));
  EXPECT_EQ(fRecorder.CountLog(warning), 1u);
  EXPECT_FALSE(fRecorder.HasLog("Write buffer overflow"));
}

// Functions are string parameters: a JSON array of arguments invokes them (each argument of its
// declared type, or of its JSON kind when the function declares none) and a successful result
// becomes the state as a JSON array; a failure is logged and leaves the state alone; arguments
// that do not fit are logged and never sent.
TEST_F(EmberPlusConsumerTest, FunctionsAreInvokedWithJsonArgumentsAndPublishTheirResults) {
  StartPeer();
  StartConsumer(fPeerPort);
  TParameterInfo info;
  // Loose (5.6) comes later in the directory than Add (5.1), so once it is in the cache, Add can
  // be looked up without waiting again.
  ASSERT_TRUE(test::WaitFor([&] { return fCache.TryGetParameterInfo("ember", "Funcs/Loose", info); }, 20s))
      << PeerOutput();
  ASSERT_TRUE(fCache.TryGetParameterInfo("ember", "Funcs/Add", info));
  EXPECT_EQ(info.Caption, "Add function");
  // The description is built from the declared arguments and results with their types and names,
  // so a user can see what the JSON array must contain.
  EXPECT_EQ(info.Description, "(real a, real b) -> (real sum)");
  EXPECT_EQ(info.ValueDefinition.ValueType, pvtString);
  EXPECT_TRUE(info.Flags.Contains(tsCanRead) && info.Flags.Contains(tsCanWrite));

  struct Case {
    std::string Function;
    std::string Arguments;
    std::string PeerLine;
    std::string State;
  };
  // The order of the cases matters: invocation ids are given out in sequence over all functions,
  // and each expected line holds its id. A real result keeps its decimal point ("[6.0]") while an
  // integer result has none (the 6 from Describe).
  const Case cases[] = {
      {"Add", "[12.5, -6.5]", R"({"invoke":"5.1","id":1,"args":[12.5,-6.5],"types":["REAL","REAL"]})", "[6.0]"},
      // 12 goes as a real because the function says so.
      {"Add", "[12, 0.1]", R"({"invoke":"5.1","id":2,"args":[12,0.1],"types":["REAL","REAL"]})", "[12.1]"},
      {"Describe", R"([3, "abc", true])",
       R"({"invoke":"5.2","id":3,"args":[3,"abc",true],"types":["INTEGER","STRING","BOOLEAN"]})",
       R"(["abc x3",6,false])"},
      {"Loose", R"([7, 2.5, "x", false])",
       R"({"invoke":"5.6","id":4,"args":[7,2.5,"x",false],"types":["INTEGER","REAL","STRING","BOOLEAN"]})",
       R"([7,2.5,"x",false])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Arguments);
    Set("Funcs/" + c.Function, c.Arguments);
    EXPECT_TRUE(test::WaitFor([&] { return PeerSaid(c.PeerLine); })) << PeerOutput();
    EXPECT_TRUE(WaitForState("Funcs/" + c.Function, "pvtString|" + c.State)) << StateOf("Funcs/" + c.Function);
  }

  // Takes id 5. The function answers with a failure, so the log line ends with its empty list of
  // results and no state appears.
  Set("Funcs/Fail", std::string("[]"));
  EXPECT_TRUE(fRecorder.WaitForLog("Function Funcs/Fail failed (invocation 5): []"));
  EXPECT_EQ(StateOf("Funcs/Fail"), "");

  // Each entry goes with the reason at the same place in the second array, so the two must be
  // extended together. They cover text that is no array, text after the array, a wrong count,
  // wrong types for declared arguments, and a nested array where nothing is declared.
  const std::pair<std::string, std::string> bad[] = {
      {"Add", "12.5"},
      {"Add", "[12.5, -6.5] x"},
      {"Add", "[12.5]"},
      {"Add", R"([12.5, "x"])"},
      {"Describe", R"([2.5, "abc", true])"},
      {"Describe", R"([2, "abc", 1])"},
      {"Loose", "[[1], 2]"},
  };
  const char* reasons[] = {
      "the arguments are not a JSON array",   "the arguments are not a JSON array", "expected 2 arguments, got 1",
      "argument 2 must be a number",          "argument 1 must be an integer",      "argument 3 must be true or false",
      "an argument is an array or an object",
  };
  for (size_t i = 0; i < std::size(bad); ++i) {
    SCOPED_TRACE(bad[i].second);
    Set("Funcs/" + bad[i].first, bad[i].second);
    EXPECT_TRUE(fRecorder.WaitForLog("Function Funcs/" + bad[i].first + " not invoked: " + reasons[i]));
  }
  Set("Funcs/Add", std::string("[-20, 0.001]"));
  EXPECT_TRUE(WaitForState("Funcs/Add", "pvtString|[-19.999]"));
  // Five good invocations and this one reached the peer, none of the bad ones.
  const std::string output = PeerOutput();
  size_t invokes = 0;
  for (size_t at = output.find(R"("invoke")"); at != std::string::npos; at = output.find(R"("invoke")", at + 1))
    ++invokes;
  EXPECT_EQ(invokes, 6u) << output;
  // The id is 6, right after the failed call: texts that were refused did not use up an id.
  EXPECT_TRUE(PeerSaid(R"({"invoke":"5.1","id":6,"args":[-20,0.001],"types":["REAL","REAL"]})")) << output;
}

// Invocations wait for their results: at most 64 of them (one more gives up the oldest) and each
// only until its time is up; a result that comes later is logged and not published, and the
// ones still waiting when the link drops are counted.
TEST_F(EmberPlusConsumerTest, WaitingInvocationsAreBoundedAndTimedOut) {
  TRawProvider provider;
  // The zero keeps the default keep-alive interval. The 4000 ms must be long enough for 65
  // invocations and the first two results, yet short enough for the test to wait for the timeout.
  StartConsumer(provider.Port(), "{}", 0, 4000);
  ASSERT_TRUE(provider.Accept());
  ASSERT_TRUE(provider.ReadUntil([&] { return !provider.fCommands.empty(); }));
  provider.Send(TMessage().Function({2}, "Slow", {}).Bytes());
  TParameterInfo info;
  ASSERT_TRUE(test::WaitFor([&] { return fCache.TryGetParameterInfo("ember", "Slow", info); }));

  // One more than the limit of 64. The provider answers none of them yet, so the last one pushes
  // out the oldest, id 1, and ids 2 to 65 remain.
  for (int i = 0; i < 65; ++i) Set("Slow", std::string("[]"));
  ASSERT_TRUE(provider.ReadUntil([&] { return provider.fInvocations.size() == 65; })) << provider.fInvocations.size();
  for (int i = 0; i < 65; ++i) EXPECT_EQ(provider.fInvocations[i].InvocationId, i + 1);
  EXPECT_EQ(provider.fCommands.back(), "33@2");
  EXPECT_TRUE(fRecorder.WaitForLog("Function Slow: invocation 1 given up, 64 invocations waiting"));

  SGlowValue text;
  text.Type = GlowParameterType_String;
  text.String = "abc";
  SGlowValue real;
  real.Type = GlowParameterType_Real;
  real.Real = 12.5;
  provider.Send(Result(1, true, {real}));
  EXPECT_TRUE(fRecorder.WaitForLog("Result of invocation 1 matches no waiting invocation"));
  // Invocation 2 is now the oldest one waiting, and its result is still accepted: only the surplus
  // one was given up. Two values of different types make one JSON array.
  provider.Send(Result(2, true, {real, text}));
  EXPECT_TRUE(WaitForState("Slow", R"(pvtString|[12.5,"abc"])"));

  EXPECT_TRUE(fRecorder.WaitForLog("Function Slow: no result for invocation 3 within 4000 ms"));
  provider.Send(Result(3, true, {text}));
  EXPECT_TRUE(fRecorder.WaitForLog("Result of invocation 3 matches no waiting invocation"));
  // The late text "abc" must not appear: the state is still the one from invocation 2.
  EXPECT_EQ(StateOf("Slow"), R"(pvtString|[12.5,"abc"])");

  // Invocations 4 to 65 time out in the same check as 3 or a later one (their lines are rate
  // limited): wait until none waits.
  auto& consumer = static_cast<TEmberPlusConsumerConnection&>(*fConnection);
  ASSERT_TRUE(test::WaitFor([&] { return consumer.GetWaitingInvocationCount() == 0; }));
  // With none waiting any more, this single call, the 66th, accounts for the count of 1 in the log
  // line after the socket is closed.
  Set("Slow", std::string("[]"));
  ASSERT_TRUE(provider.ReadUntil([&] { return provider.fInvocations.size() == 66; }));
  provider.fSocket.reset();
  EXPECT_TRUE(fRecorder.WaitForLog("Link lost with 1 function invocations unanswered"));
}

// Expand form with labels: each target parameter is captioned with its target's label (also when
// the label changes later), and sources may be named by their labels in what is set.
TEST_F(EmberPlusConsumerTest, MatrixExpandFormNamesTargetsAndSourcesByTheirLabels) {
  StartPeer();
  StartConsumer(fPeerPort, R"({"MatrixSupport":"Expand"})");
  ASSERT_TRUE(WaitForState("Router/1", "pvtString|3,4")) << PeerOutput();
  // A missing parameter gives "(none)", so it cannot be mistaken for one whose caption is empty,
  // and a failed test shows which of the two it was.
  auto caption = [&](const std::string& iParameter) {
    TParameterInfo info;
    return fCache.TryGetParameterInfo("ember", iParameter, info) ? info.Caption : std::string("(none)");
  };
  // The labels are walked after the matrix: the declared target gets its caption then.
  EXPECT_TRUE(test::WaitFor([&] { return caption("Router/1") == "Studio Out"; })) << caption("Router/1");
  PeerCommand("connect 4 2,3");
  ASSERT_TRUE(WaitForState("Router/4", "pvtString|2,3"));
  // No wait is needed here: the labels have been walked already, so the parameter for target 4 has
  // its caption from the moment it is created.
  EXPECT_EQ(caption("Router/4"), "Monitor Out");
  // The label is an ordinary parameter of the peer, the one numbered 4 among the target labels, so
  // a change to it has to be carried over to the caption of Router/4.
  PeerCommand("update 4.1.4 \"Control Room\"");
  EXPECT_TRUE(test::WaitFor([&] { return caption("Router/4") == "Control Room"; })) << caption("Router/4");

  struct Case {
    std::string Text;
    std::string PeerLine;
  };
  // Sources are separated by commas because a label may contain spaces. Names and numbers can be
  // mixed and keep their order: "-Playout,2" gives 7, then 2. One sign at the front holds for the
  // whole list.
  const Case cases[] = {
      {"Cam 2, Playout", R"({"target":4,"sources":[2,7],"operation":"ABSOLUTE"})"},
      {" +Cam 3 ", R"({"target":4,"sources":[3],"operation":"CONNECT"})"},
      {"-Playout,2", R"({"target":4,"sources":[7,2],"operation":"DISCONNECT"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    Set("Router/4", c.Text);
    EXPECT_TRUE(test::WaitFor([&] { return PeerSaid(R"({"matrix":"3","connections":[)" + c.PeerLine + "]}"); }))
        << PeerOutput();
  }
  // One unknown name refuses the whole text: source 2 is not connected on its own, since that
  // would replace the target's sources with half of what was asked.
  Set("Router/4", std::string("Cam 2,Nobody"));
  EXPECT_TRUE(fRecorder.WaitForLog("Matrix target Router/4: no source is labelled \"Nobody\""));
  // A valid write to another target acts as a marker: when it has arrived, anything sent for the
  // refused text would be in the output before it.
  Set("Router/1", std::string("7"));
  EXPECT_TRUE(test::WaitFor(
      [&] { return PeerSaid(R"({"matrix":"3","connections":[{"target":1,"sources":[7],"operation":"ABSOLUTE"}]})"); }));
  EXPECT_EQ(PeerOutput().find("Nobody"), std::string::npos);
  EXPECT_EQ(PeerOutput().find(R"("sources":[2],"operation":"ABSOLUTE")"), std::string::npos);
}

// Labels the walk found before the matrix that names their place still caption its targets; a
// matrix without labels keeps bare numbers and takes no names.
TEST_F(EmberPlusConsumerTest, LabelsFoundBeforeTheirMatrixStillNameItsTargets) {
  TRawProvider provider;
  std::vector<std::string> connections;
  provider.fReader.OnConnection = [&](const SGlowConnection& iConnection, TGlowPath iPath) {
    std::string sources;
    for (int32_t source : iConnection.Sources) sources += (sources.empty() ? "" : ",") + std::to_string(source);
    connections.push_back(PathText(iPath) + " " + std::to_string(iConnection.Target) + ":" + sources);
  };
  StartConsumer(provider.Port(), R"({"MatrixSupport":"Expand"})");
  ASSERT_TRUE(provider.Accept());
  ASSERT_TRUE(provider.ReadUntil([&] { return !provider.fCommands.empty(); }));
  // The last number in a label's path is the target or source it names: 7.1.5 names target 5 "Line
  // Out" and 7.2.9 names source 9 "Phone". At this point the consumer sees them as plain string
  // parameters.
  provider.Send(TMessage()
                    .Node({7}, "names")
                    .Node({7, 1}, "targets")
                    .Node({7, 2}, "sources")
                    .StringParameter({7, 1, 5}, "t5", "Line Out")
                    .StringParameter({7, 2, 9}, "s9", "Phone")
                    .Bytes());
  TParameterInfo info;
  // The last element of the message is waited for, so all labels are known before the matrix that
  // refers to them is sent.
  ASSERT_TRUE(test::WaitFor([&] { return fCache.TryGetParameterInfo("ember", "names/sources/s9", info); }));

  TGlowOutput output;
  output.BeginPackage();
  SGlowMatrix matrix;
  matrix.Identifier = "Audio";
  matrix.TargetCount = 8;
  matrix.SourceCount = 12;
  output.WriteQualifiedMatrix(matrix, TPath{3});
  // Plain has the same size and the same connection as Audio but gets no label location, so any
  // difference in the captions comes from the labels alone.
  matrix.Identifier = "Plain";
  output.WriteQualifiedMatrix(matrix, TPath{4});
  output.WriteConnectionsPrefix(TPath{3});
  output.WriteConnection({5, {9}, GlowConnectionOperation_Absolute, GlowConnectionDisposition_Tally});
  output.WriteConnectionsSuffix();
  output.WriteConnectionsPrefix(TPath{4});
  output.WriteConnection({5, {9}, GlowConnectionOperation_Absolute, GlowConnectionDisposition_Tally});
  output.WriteConnectionsSuffix();
  std::vector<uint8_t> frames = output.FinishPackage();
  // The label location of matrix 3 ([10] labels: SEQUENCE OF [0] Label { [0] basePath, [1]
  // description }) is written by hand: the output writes no labels.
  TBerWriter w;
  test::BeginQualifiedContents(w, 17, TPath{3});
  w.WriteContextUtf8(0, "Audio");
  w.BeginContext(10);
  w.Begin(kBerUniversal, kBerSequence);
  w.BeginContext(0);
  w.Begin(kBerApplication, 18);
  w.WriteContextRelativeOid(0, TPath{7});
  w.WriteContextUtf8(1, "Primary");
  // Four of these ten levels are opened in the lines above; the others belong to the qualified
  // element begun by BeginQualifiedContents.
  test::EndLevels(w, 10);
  std::vector<uint8_t> labels;
  S101EncodeMessage(w.TakeBytes(), 0, labels);
  // The frames with the label location go ahead of the matrix and its connections, so matrix 3
  // already knows where its labels are when the parameter for target 5 is created.
  labels.insert(labels.end(), frames.begin(), frames.end());
  provider.Send(labels);
  ASSERT_TRUE(WaitForState("Audio/5", "pvtString|9"));
  ASSERT_TRUE(WaitForState("Plain/5", "pvtString|9"));
  ASSERT_TRUE(fCache.TryGetParameterInfo("ember", "Audio/5", info));
  EXPECT_EQ(info.Caption, "Line Out");
  ASSERT_TRUE(fCache.TryGetParameterInfo("ember", "Plain/5", info));
  EXPECT_EQ(info.Caption, "");

  Set("Audio/5", std::string("Phone"));
  ASSERT_TRUE(provider.ReadUntil([&] { return connections.size() == 1; }));
  Set("Plain/5", std::string("Phone"));  // not a number, and Plain has no labels: not handled
  // The number is taken as it stands. Since the recorded list ends with exactly two connections,
  // one from each matrix, the name set on Plain just before produced nothing at the provider.
  Set("Plain/5", std::string("9"));
  ASSERT_TRUE(provider.ReadUntil([&] { return connections.size() == 2; }));
  EXPECT_EQ(connections, (std::vector<std::string>{"3 5:9", "4 5:9"}));
}

}  // namespace
}  // namespace quintor
