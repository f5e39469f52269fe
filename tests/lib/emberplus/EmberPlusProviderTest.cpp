// The Ember+ provider connection against the npm consumer (EmberClient of emberplus-connection)
// and against raw S101 sockets for the exact bytes, timing and misbehaving clients.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "BusRecorder.h"
#include "Classes/GatewayStatus.h"
#include "Classes/ParameterCache.h"
#include "Classes/TCPSocket.h"
#include "Classes/Utils.h"
#include "Process.h"
#include "TestSupport.h"
#include "lib/emberplus/EmberPlusProvider.h"
#include "lib/emberplus/GlowOutput.h"
#include "lib/emberplus/GlowReader.h"
#include "lib/emberplus/S101.h"

namespace quintor {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using TPath = std::vector<int32_t>;

// Finds the first executable node in the directories of PATH. With "/a:/b" it tries /a/node, then
// /b/node, and ends when start is 6, past the size of 5. The loop runs while start <= size so that
// an empty last entry, as in "/a:", gets its turn too; it stands for the current directory, as in
// a shell.
std::string NodeProgram() {
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/bin:/usr/local/bin";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::filesystem::path candidate = std::filesystem::path(list.substr(start, end - start)) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "/usr/bin/node";
}

// Makes byte lists comparable with fRaw. Building from iterators keeps zero bytes, at which a C
// string would end.
std::string Bytes(const std::vector<uint8_t>& iBytes) { return std::string(iBytes.begin(), iBytes.end()); }

// What the reference Ember+ libraries read alike, checked without our own codec: no content
// (+0), 0x40 (+inf), or binary base 2 with F = 0, the shortest exponent of at most two octets
// within the IEEE field (-1023..1024) and an odd mantissa of at most 53 bits. At 1024 only -inf
// (mantissa 1, negative) and NaN (mantissa 3); at -1023 only -0.0 (mantissa 1, negative) and
// subnormals (53 bits). Empty when the form is one of those.
std::string RealFormFault(std::span<const uint8_t> iContent) {
  if (iContent.empty()) return "";
  if (iContent.size() == 1) return iContent[0] == 0x40 ? "" : "one-octet special form";
  const uint8_t first = iContent[0];
  if ((first & 0xBC) != 0x80) return "not binary base 2 with F = 0";
  const size_t expLength = (first & 3) + 1;
  if (expLength > 2) return "exponent longer than two octets";
  if (iContent.size() <= 1 + expLength) return "no mantissa";
  const int exponent = expLength == 1 ? static_cast<int8_t>(iContent[1])
                                      : static_cast<int16_t>(static_cast<uint16_t>(iContent[1] << 8 | iContent[2]));
  if (expLength == 2 && exponent >= -128 && exponent <= 127) return "exponent not in its shortest form";
  if (exponent < -1023 || exponent > 1024) return "exponent outside the IEEE field";
  const auto mantissaBytes = iContent.subspan(1 + expLength);
  if (mantissaBytes[0] == 0) return "mantissa with a leading zero octet";
  if (mantissaBytes.size() > 7) return "mantissa beyond 53 bits";
  uint64_t mantissa = 0;
  for (uint8_t b : mantissaBytes) mantissa = mantissa << 8 | b;
  if ((mantissa & 1) == 0) return "mantissa with trailing zero bits";
  if (mantissa >> 53) return "mantissa beyond 53 bits";
  const bool negative = (first & 0x40) != 0;
  if (exponent == 1024 && !((mantissa == 1 && negative) || (mantissa == 3 && !negative))) return "not -inf or NaN";
  if (exponent == -1023 && !((mantissa == 1 && negative) || (mantissa >> 52) == 1)) return "not -0 or a subnormal";
  return "";
}

// Every REAL anywhere in a Glow message (Glow tags explicitly, so universal 9 is always a REAL).
void CheckReals(TBerReader& ioReader, std::vector<std::string>& oFaults) {
  TBerHeader header;
  while (ioReader.Next(header)) {
    if (header.Constructed) {
      ioReader.Enter(header);
      CheckReals(ioReader, oFaults);
      ioReader.Leave();
      continue;
    }
    if (header.Is(kBerUniversal, kBerReal)) {
      const std::vector<uint8_t> content = ioReader.ReadOctets(header);
      if (const std::string fault = RealFormFault(content); !fault.empty()) {
        std::string text = "REAL";
        BytesToHexText(content, 0, -1, text);
        text += ": ";
        text += fault;
        oFaults.push_back(std::move(text));
      }
      continue;
    }
    ioReader.Skip(header);
  }
}

// A consumer on a raw socket: sends what the test builds and decodes what comes back. Like a
// device built on the reference C library it takes no frame beyond 1024 bytes and no REAL in a
// form that library misreads: every such fault fails the test.
class TRawConsumer {
 public:
  struct TElement {
    TPath Path;
    bool IsParameter = false;
    uint32_t Fields = 0;
    SGlowParameter Parameter;
    std::string Identifier;
    uint8_t Slot = 0;
    bool IsOnline = true;
  };

  // iReceiveBuffer > 0: a socket receive buffer that small, so a consumer that stops reading
  // holds up the provider's writes at once.
  explicit TRawConsumer(int iPort, int iReceiveBuffer = 0) : fSocket(ConnectedDescriptor(iPort, iReceiveBuffer)) {
    fReader.OnNode = [this](const SGlowNode& iNode, uint32_t iFields, TGlowPath iPath) {
      fElements.push_back(
          {TPath(iPath.begin(), iPath.end()), false, iFields, {}, iNode.Identifier, fReader.Slot(), iNode.IsOnline});
    };
    fReader.OnParameter = [this](const SGlowParameter& iParameter, uint32_t iFields, TGlowPath iPath) {
      fElements.push_back({TPath(iPath.begin(), iPath.end()), true, iFields, iParameter, iParameter.Identifier,
                           fReader.Slot(), iParameter.IsOnline});
    };
    fReader.OnOtherPackage = [this](std::span<const uint8_t> iPackage) {
      fOtherPackages.emplace_back(iPackage.begin(), iPackage.end());
    };
    fFrames.OnMessage = [this](std::span<const uint8_t> iMessage) {
      fMessages.emplace_back(iMessage.begin(), iMessage.end());
      TBerReader reader(iMessage.data(), iMessage.size());
      CheckReals(reader, fFaults);
    };
  }
  ~TRawConsumer() { EXPECT_TRUE(fFaults.empty()) << ::testing::PrintToString(fFaults); }

  static int ConnectedDescriptor(int iPort, int iReceiveBuffer) {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    if (iReceiveBuffer > 0) ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &iReceiveBuffer, sizeof iReceiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(iPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return descriptor;
  }

  void Send(const std::vector<uint8_t>& iBytes) { fSocket.Write(iBytes.data(), iBytes.size()); }

  // No mask and a mask of 0 are different messages: without iMask, HasDirFieldMask is false and
  // the 0 below is only a filler. The output is created per call, so a change of fSlot counts from
  // the next command on.
  void Command(const TPath& iPath, int32_t iNumber, std::optional<int32_t> iMask = std::nullopt,
               EGlowElementType iType = EGlowElementType::Node) {
    SGlowCommand command;
    command.Number = iNumber;
    command.HasDirFieldMask = iMask.has_value();
    command.DirFieldMask = iMask.value_or(0);
    TGlowOutput output(fSlot);
    output.BeginPackage();
    output.WriteQualifiedCommand(command, iPath, iType);
    Send(output.FinishPackage());
  }
  void GetDirectory(const TPath& iPath, std::optional<int32_t> iMask = std::nullopt) {
    Command(iPath, kGlowCommandGetDirectory, iMask);
  }

  // A keep-alive round trip: everything sent before it has been dealt with when it returns.
  bool Sync() {
    // Without this, a package from an earlier round trip would end the wait at once.
    fOtherPackages.clear();
    Send(S101EncodeKeepAliveRequest(fSlot));
    return ReadUntil([&] { return !fOtherPackages.empty(); });
  }

  // Sets a value the way a consumer does, with a parameter addressed by its full path that carries
  // the value field only.
  void WriteValue(const TPath& iPath, const TGlowTreeValue& iValue) {
    SGlowParameter parameter;
    iValue.ToGlowValue(parameter.Value);
    TGlowOutput output(fSlot);
    output.BeginPackage();
    output.WriteQualifiedParameter(parameter, GlowFieldFlag_Value, iPath);
    Send(output.FinishPackage());
  }

  // Reads until iDone holds; false after iTimeout or when the link ends.
  bool ReadUntil(const std::function<bool()>& iDone, std::chrono::milliseconds iTimeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + iTimeout;
    while (!iDone()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!fSocket.WaitReadable(20)) continue;
      try {
        const std::string data = fSocket.ReadAvailable();
        fRaw += data;
        for (char c : data) {
          const auto b = static_cast<uint8_t>(c);
          if (b == kS101Bof) fFrameBytes = 0;
          ++fFrameBytes;
          if (b == kS101Eof && fFrameBytes > kS101MaxFrameBytesSent)
            fFaults.push_back("frame of " + std::to_string(fFrameBytes) + " bytes");
        }
        fFrames.Feed(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
        fReader.ReadBytes(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
      } catch (const ESocketError&) {
        fClosed = true;
        return iDone();
      }
    }
    return true;
  }

  // The directory of iPath: asks and waits for the answer. Whatever came before (changes sent by
  // themselves) is read and put aside first, so it is not taken for the answer.
  std::vector<TElement> Directory(const TPath& iPath, std::optional<int32_t> iMask = std::nullopt) {
    EXPECT_TRUE(Sync());
    fElements.clear();
    GetDirectory(iPath, iMask);
    EXPECT_TRUE(ReadUntil([&] { return !fElements.empty(); }));
    return fElements;
  }

  // Numeric path of an identifier path, found by walking directories.
  TPath Resolve(const std::string& iIdentifierPath) {
    // For "Connections/Console1/name" this asks for the directories of the root, of Connections
    // and of Console1, and takes the matching child each time. The last element is not asked for
    // its own directory, but the walk subscribes the consumer to the parameters in the directories
    // it reads.
    TPath path;
    size_t start = 0;
    while (start <= iIdentifierPath.size()) {
      size_t slash = iIdentifierPath.find('/', start);
      if (slash == std::string::npos) slash = iIdentifierPath.size();
      const std::string piece = iIdentifierPath.substr(start, slash - start);
      bool found = false;
      for (const auto& e : Directory(path))
        if (e.Identifier == piece && e.Path.size() == path.size() + 1) {
          // The loop runs over a returned copy, so path may change here. Afterwards the length
          // test asks for one level more, so no other child of the same directory can match.
          path = e.Path;
          found = true;
        }
      // An empty path is also that of the root, so callers check for it before they send anything
      // to the result.
      if (!found) return {};
      start = slash + 1;
    }
    return path;
  }

  TTCPSocket fSocket;
  TGlowReader fReader;
  TS101Decoder fFrames;
  std::vector<std::vector<uint8_t>> fMessages;  // every Glow message, as BER
  uint8_t fSlot = 0;                            // what this consumer sends on
  std::vector<TElement> fElements;
  std::vector<std::vector<uint8_t>> fOtherPackages;
  std::string fRaw;
  bool fClosed = false;
  size_t fFrameBytes = 0;            // of the frame being received, BOF included
  std::vector<std::string> fFaults;  // frames too long, REALs in a misread form
};

// Runs a provider against a real bus and parameter cache. SetState plays the system reporting a
// value: it goes over the bus into the cache, and from there to consumers. A consumer's write
// takes the other way and ends as a set request in fRecorder, where nobody acts on it, so a served
// value changes only when a test calls SetState.
class EmberPlusProviderTest : public ::testing::Test {
 protected:
  EmberPlusProviderTest() : fCache(fBus), fRecorder(fBus) {
    fContext.MessageBus = &fBus;
    fContext.ParameterCache = &fCache;
    // The four parameters differ in type and access: level and name can be read and written, mute
    // only read, go only written. Of these only level gets a state here, so a test that needs a
    // known value elsewhere has to publish it.
    fCache.SetStaticParameters(
        "Console1",
        {TParameterInfo("channel/2/level", "Level", "", TParameterValueDefinition::NewFloat(), {tsCanRead, tsCanWrite}),
         TParameterInfo("channel/1/mute", "Mute", "", TParameterValueDefinition::NewBoolean(), {tsCanRead}),
         TParameterInfo("name", "", "", TParameterValueDefinition::NewString(), {tsCanRead, tsCanWrite}),
         TParameterInfo("go", "", "", TParameterValueDefinition::NewTrigger(), {tsCanWrite})});
    fCache.SetStaticParameters("Console2", {TParameterInfo("gain", "Gain", "", TParameterValueDefinition::NewInteger(),
                                                           {tsCanRead, tsCanWrite})});
    SetState("Console1", "channel/2/level", 12.5);
    // Published after level, so once it is in the cache, level has its value too. It is not
    // declared above, so it can get into the cache only through this message.
    SetState("Console1", "sentinel", true);
    EXPECT_TRUE(test::WaitFor([&] {
      TParameterState state;
      return fCache.TryGetParameterState("Console1", "sentinel", state);
    }));
  }

  // Ends the connection while the bus, the cache and the context it was given still exist.
  ~EmberPlusProviderTest() override { fConnection.reset(); }

  // Returning from here does not mean the cache has the value yet; a test that depends on it has
  // to wait, for instance with WaitForKnownState.
  void SetState(const std::string& iConnection, const std::string& iParameter, TParameterValue iValue) {
    TParameterState state;
    state.CurrentValue = std::move(iValue);
    state.ValueKnown = true;
    fBus.PublishData(NullGUID, TParameterStateChangeMessage(iConnection, iParameter, state));
  }

  // A declared parameter is in the cache before its state is: wait for the value itself.
  bool WaitForKnownState(const std::string& iConnection, const std::string& iParameter) {
    return test::WaitFor([&] {
      TParameterState state;
      return fCache.TryGetParameterState(iConnection, iParameter, state) && state.ValueKnown;
    });
  }

  // The cast holds because Create asks the registry for this very type; it needs a connection, so
  // Create or Start comes first.
  TEmberPlusProviderConnection& Provider() { return static_cast<TEmberPlusProviderConnection&>(*fConnection); }

  // Builds the connection without starting it, which leaves room for SetTiming or
  // SetMaxQueuedBytes. ID, port and address are set after the JSON is read, so iConfig cannot
  // change them.
  void Create(const std::string& iConfig = "{}") {
    fConfig.SetConfig(ParsePersistentJSON(iConfig)->AsObject());
    fConfig.ID = "ember";
    fConfig.Port = 0;  // the system picks a free one
    fConfig.BindIP = "127.0.0.1";
    fConnection =
        TConnectionTypeRegistry::GetConnectionTypeInfo("EmberPlusProvider").ConnectionClass(fContext, fConfig);
  }

  void Start(const std::string& iConfig = "{}") {
    Create(iConfig);
    fConnection->Start();
    // The port was requested as 0, so the real number is known only once the connection listens.
    fPort = Provider().GetListeningPort();
  }

  // One line per request, such as Console1|channel/2/level|pvtFloat|-6.5. The type name is part of
  // it, so a right value of the wrong type fails as well.
  std::vector<std::string> SetRequests() {
    std::vector<std::string> list;
    for (const auto& r : fRecorder.SetRequests())
      list.push_back(r.Connection + "|" + r.Parameter + "|" +
                     std::string(TEnumDeclaration<TParameterValueType>::Names[r.Value.ValueType]) + "|" +
                     r.Value.ToString());
    return list;
  }

  // Declared first because the cache and the recorder are constructed with it; members are
  // destroyed in reverse order, so it also outlives them.
  TSimpleMQBus fBus;
  TParameterCache fCache;
  test::TBusRecorder fRecorder;
  TConnectionContext fContext;
  TEmberPlusProviderConnectionConfigData fConfig;
  TConnectionPtr fConnection;
  int fPort = 0;
};

TEST(EmberPlusProviderConfigTest, KeysDefaultsAndRegistration) {
  TEmberPlusProviderConnectionConfigData config;
  EXPECT_EQ(config.Port, 9000);
  EXPECT_EQ(config.KeepaliveInterval, 10);
  EXPECT_EQ(config.ReadTimeout, 20);
  config.BindIP = "10.0.0.1";
  // The 3 in the filter list is not a string and is dropped, while its neighbours stay.
  config.SetConfig(ParsePersistentJSON(R"({"ID":"e","Port":9100,"ParameterFilter":["^a/",3,"b"]})")->AsObject());
  EXPECT_EQ(config.Port, 9100);
  EXPECT_EQ(config.BindIP, "10.0.0.1");  // missing: kept
  EXPECT_EQ(config.ParameterFilter, (std::vector<std::string>{"^a/", "b"}));
  // A missing filter empties the list, while the missing port and address keep their values, as
  // the JSON below shows with 9100 and 10.0.0.1.
  config.SetConfig(ParsePersistentJSON(R"({"ID":"e","ReadTimeout":30})")->AsObject());
  EXPECT_TRUE(config.ParameterFilter.empty());
  EXPECT_EQ(config.GetConfig()->AsJSon(),
            R"({"Type":"EmberPlusProvider","ID":"e","Description":"","Location":"","Group":"","Port":9100,)"
            R"("BindIP":"10.0.0.1","KeepaliveInterval":10,"ReadTimeout":30,"ParameterFilter":[]})");
  auto info = TConnectionTypeRegistry::GetConnectionTypeInfo("EmberPlusProvider");
  EXPECT_EQ(info.Category, "Ember+");
  EXPECT_EQ(info.Description, "Ember+ Provider");
}

TEST_F(EmberPlusProviderTest, InvalidFilterOrBusyPortRefusesToRun) {
  // The open parenthesis is not a valid regular expression. The filter is refused on construction,
  // whereas the ports below are refused only by Start.
  EXPECT_THROW(Create(R"({"ParameterFilter":["("]})"), EConnectionError);
  // A stored port outside the range is refused, not cast into it (70000 is not 4464).
  for (const char* port : {"70000", "-1", "4294967296"}) {
    SCOPED_TRACE(port);
    // 4294967296 is 2 to the power of 32: cut to 32 bits it would become 0, which asks for any
    // free port and would seem to work.
    TEmberPlusProviderConnectionConfigData bad;
    bad.SetConfig(
        ParsePersistentJSON(std::string(R"({"ID":"bad","BindIP":"127.0.0.1","Port":)") + port + "}")->AsObject());
    auto connection =
        TConnectionTypeRegistry::GetConnectionTypeInfo("EmberPlusProvider").ConnectionClass(fContext, bad);
    try {
      connection->Start();
      // Start has to throw. An exception of another type is not caught here and fails the test
      // too.
      ADD_FAILURE() << "started";
    } catch (const EConnectionError& e) {
      EXPECT_EQ(std::string(e.what()), Format("Invalid port: %d", bad.Port));
    }
  }
  Start();
  TEmberPlusProviderConnectionConfigData second;
  second.ID = "ember2";
  second.BindIP = "127.0.0.1";
  // The port the first provider really got, on the same address, so the second cannot listen
  // there.
  second.Port = fPort;
  auto other = TConnectionTypeRegistry::GetConnectionTypeInfo("EmberPlusProvider").ConnectionClass(fContext, second);
  EXPECT_THROW(other->Start(), EConnectionError);
}

// The npm EmberClient walks the tree, writes a value and receives the served state.
TEST_F(EmberPlusProviderTest, NpmConsumerWalksWritesAndReceivesUpdates) {
  ASSERT_TRUE(std::filesystem::exists(test::SourcePath("tests/peers/node_modules/emberplus-connection")))
      << "npm peer missing: run scripts/setup --peers";
  Start();
  test::TTempDir temp;
  const std::string output = temp.File("consumer.out");
  const std::string level = "Connections/Console1/channel/_2/level";
  // The arguments after the port are the path and value to write, then the path and value of the
  // update to wait for. The path says _2 where the parameter is called channel/2, because the
  // provider puts an underscore before a leading digit.
  test::TProcess consumer(NodeProgram(),
                          {test::SourcePath("tests/peers/emberplus-consumer.js"), "walk", std::to_string(fPort), level,
                           "-6.5", level, "0.1"},
                          {}, output);
  // The set request shows that the script is past its walk, so the tree can be read from the
  // output while the process still runs.
  ASSERT_TRUE(test::WaitFor([&] { return SetRequests().size() == 1; }, 20s)) << test::ReadFileBytes(output);
  // The request carries the system's own name, channel/2/level, and not the identifier the
  // consumer used.
  EXPECT_EQ(SetRequests()[0], "Console1|channel/2/level|pvtFloat|-6.5");

  json tree;
  // The output may hold other lines as well; those that are not JSON or have no tree are passed
  // over.
  std::istringstream lines(test::ReadFileBytes(output));
  for (std::string line; std::getline(lines, line);)
    if (auto value = json::parse(line, nullptr, false); value.contains("tree")) tree = value["tree"];
  std::map<std::string, json> byPath;
  for (const auto& e : tree) byPath[e["path"].get<std::string>()] = e;
  for (const char* path : {"Connections", "Connections/Console1", "Connections/Console1/channel",
                           "Connections/Console1/channel/_2", "Connections/Console2/gain"})
    EXPECT_TRUE(byPath.contains(path)) << path << "\n" << tree.dump();
  ASSERT_TRUE(byPath.contains(level)) << tree.dump();
  EXPECT_EQ(byPath[level]["description"], "Level");
  EXPECT_EQ(byPath[level]["access"], "READ_WRITE");
  EXPECT_EQ(byPath[level]["value"], 12.5);
  // If the path were missing, the map would supply a null value and this would fail as a plain
  // mismatch.
  EXPECT_EQ(byPath["Connections/Console1/channel/_1/mute"]["access"], "READ");

  // The update the script is waiting for; without it the process would not get to its normal end.
  SetState("Console1", "channel/2/level", 0.1);
  EXPECT_EQ(consumer.Wait(20s), 0) << test::ReadFileBytes(output);
  EXPECT_NE(test::ReadFileBytes(output).find(R"({"update":0.1})"), std::string::npos);
}

TEST_F(EmberPlusProviderTest, ServesValuesOnlyFromStatesAndRefusesReadOnlyWrites) {
  Start();
  TRawConsumer consumer(fPort);
  const TPath channel2 = consumer.Resolve("Connections/Console1/channel/_2");
  ASSERT_FALSE(channel2.empty());
  auto children = consumer.Directory(channel2);  // subscribes to level
  ASSERT_EQ(children.size(), 1u);
  const TPath level = children[0].Path;
  EXPECT_EQ(children[0].Identifier, "level");
  EXPECT_EQ(children[0].Parameter.Access, GlowAccess_ReadWrite);

  consumer.fElements.clear();
  consumer.WriteValue(level, TGlowTreeValue(-6.5));
  ASSERT_TRUE(test::WaitFor([&] { return SetRequests().size() == 1; }));
  EXPECT_EQ(SetRequests()[0], "Console1|channel/2/level|pvtFloat|-6.5");
  // The served value is still the reported one.
  auto again = consumer.Directory(channel2);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Parameter.Value.Real, 12.5);

  // The new state reaches the subscriber as a value-only message.
  consumer.fElements.clear();
  SetState("Console1", "channel/2/level", -20.0);
  ASSERT_TRUE(consumer.ReadUntil([&] { return !consumer.fElements.empty(); }));
  EXPECT_EQ(consumer.fElements[0].Path, level);
  EXPECT_EQ(consumer.fElements[0].Fields, uint32_t{GlowFieldFlag_Value});
  EXPECT_EQ(consumer.fElements[0].Parameter.Value.Real, -20.0);

  // Writes to a read-only parameter stay with us.
  const TPath mute = consumer.Resolve("Connections/Console1/channel/_1/mute");
  ASSERT_FALSE(mute.empty());
  consumer.fElements.clear();
  consumer.WriteValue(mute, TGlowTreeValue(true));
  ASSERT_TRUE(consumer.ReadUntil([&] { return !consumer.fElements.empty(); }));  // the answer
  const TPath go = consumer.Resolve("Connections/Console1/go");
  ASSERT_FALSE(go.empty());
  consumer.WriteValue(go, TGlowTreeValue::NewTrigger());
  ASSERT_TRUE(test::WaitFor([&] { return SetRequests().size() == 2; }));
  EXPECT_EQ(SetRequests()[1], "Console1|go|pvtBoolean|true");
  EXPECT_TRUE(fRecorder.WaitForLog("Write to read-only parameter Console1/channel/1/mute refused"));
}

TEST_F(EmberPlusProviderTest, LateParametersJoinWithTheirFirstStateAndTheFilterHolds) {
  Start(R"({"ParameterFilter":["^Console1/",""]})");
  // Published before the state of Console1: when that one shows up in the tree, this one has had
  // its turn, so its absence below is due to the filter and not to timing.
  SetState("Console2", "late", 5);
  SetState("Console1", "late", TParameterValue(int64_t{7}));
  TRawConsumer consumer(fPort);
  // The parameter joins only when its state arrives, some time after the start, so each attempt
  // walks the tree anew.
  ASSERT_TRUE(test::WaitFor([&] { return !consumer.Resolve("Connections/Console1/late").empty(); }));
  auto connections = consumer.Directory(consumer.Resolve("Connections"));
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].Identifier, "Console1");
  for (const auto& e : consumer.Directory(consumer.Resolve("Connections/Console1")))
    if (e.Identifier == "late") {
      EXPECT_EQ(e.Parameter.Value.Type, GlowParameterType_Integer);
      EXPECT_EQ(e.Parameter.Value.Integer, 7);
      // The parameter was never declared, only reported, so there is no description and the field
      // is left out of the message.
      EXPECT_FALSE(e.Fields & GlowFieldFlag_Description);
    }
}

TEST_F(EmberPlusProviderTest, DirectoryWithoutOrWithZeroMaskAnswersAllFields) {
  Start();
  TRawConsumer consumer(fPort);
  const TPath channel2 = consumer.Resolve("Connections/Console1/channel/_2");
  struct Case {
    std::optional<int32_t> Mask;
    uint32_t Fields;
  };
  // Only these four fields are compared; others the provider may send do not matter here.
  const uint32_t all =
      GlowFieldFlag_Identifier | GlowFieldFlag_Description | GlowFieldFlag_Value | GlowFieldFlag_Access;
  // The masks are numbers and not bits: 3 gives the identifier alone, not identifier and
  // description as 1 | 2 would, and 5 gives none of the four fields. No mask, 0 and -1 all mean
  // everything.
  for (const auto& c : {Case{std::nullopt, all}, Case{0, all}, Case{-1, all}, Case{1, GlowFieldFlag_Identifier},
                        Case{2, GlowFieldFlag_Description}, Case{3, GlowFieldFlag_Identifier},
                        Case{4, GlowFieldFlag_Value}, Case{5, 0}}) {
    auto children = consumer.Directory(channel2, c.Mask);
    ASSERT_EQ(children.size(), 1u);
    // 99 stands for the missing mask in a failure message, to tell it from a mask of 0.
    EXPECT_EQ(children[0].Fields & all, c.Fields) << c.Mask.value_or(99);
  }
}

// Consumers read an answer holding the current value as "write refused". A write that is carried
// out is answered by the device's own new state; only a refused write, or one that changes
// nothing, gets the current value at once.
TEST_F(EmberPlusProviderTest, WritesAreAnsweredByTheNewStateOrAtOnceWhenRefused) {
  SetState("Console1", "channel/1/mute", false);
  ASSERT_TRUE(WaitForKnownState("Console1", "channel/1/mute"));
  Start();
  TRawConsumer walker(fPort);
  const TPath level = walker.Resolve("Connections/Console1/channel/_2/level");
  const TPath mute = walker.Resolve("Connections/Console1/channel/_1/mute");
  const TPath go = walker.Resolve("Connections/Console1/go");
  ASSERT_FALSE(level.empty());
  ASSERT_FALSE(mute.empty());
  ASSERT_FALSE(go.empty());
  // Writes without a directory first: the write itself must bring the answer.
  TRawConsumer consumer(fPort);
  consumer.fSlot = 3;
  struct Case {
    const char* Name;
    TPath Path;
    TGlowTreeValue Written;
    std::optional<TGlowTreeValue> Answer;  // at once; none: nothing until the device reports
    std::string SetRequest;                // empty: none
  };
  const Case cases[] = {
      {"carried out", level, TGlowTreeValue(-6.5), std::nullopt, "Console1|channel/2/level|pvtFloat|-6.5"},
      {"the current value", level, TGlowTreeValue(12.5), TGlowTreeValue(12.5),
       "Console1|channel/2/level|pvtFloat|12.5"},
      {"read-only", mute, TGlowTreeValue(true), TGlowTreeValue(false), ""},
      {"trigger written as false", go, TGlowTreeValue(false), std::nullopt, "Console1|go|pvtBoolean|true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const size_t before = SetRequests().size();
    consumer.fElements.clear();
    consumer.WriteValue(c.Path, c.Written);
    ASSERT_TRUE(consumer.Sync());  // everything the write caused has arrived before the keep-alive answer
    if (c.Answer) {
      ASSERT_EQ(consumer.fElements.size(), 1u);
      EXPECT_EQ(consumer.fElements[0].Path, c.Path);
      EXPECT_EQ(consumer.fElements[0].Fields, uint32_t{GlowFieldFlag_Value});
      EXPECT_EQ(TGlowTreeValue::FromGlowValue(consumer.fElements[0].Parameter.Value), *c.Answer);
      EXPECT_EQ(consumer.fElements[0].Slot, 3);  // on the request's slot
    } else {
      EXPECT_TRUE(consumer.fElements.empty());
    }
    if (c.SetRequest.empty()) continue;
    ASSERT_TRUE(test::WaitFor([&] { return SetRequests().size() == before + 1; }));
    EXPECT_EQ(SetRequests().back(), c.SetRequest);
  }
  EXPECT_TRUE(fRecorder.WaitForLog("Write to read-only parameter Console1/channel/1/mute refused"));
  EXPECT_EQ(SetRequests().size(), 3u);

  // The device's report is the answer to the carried-out write.
  consumer.fElements.clear();
  SetState("Console1", "channel/2/level", -6.5);
  ASSERT_TRUE(consumer.ReadUntil([&] { return !consumer.fElements.empty(); }));
  EXPECT_EQ(consumer.fElements[0].Path, level);
  EXPECT_EQ(consumer.fElements[0].Parameter.Value.Real, -6.5);
}

// The answer to a refused write is the value served now, also after changes nobody was
// subscribed to.
TEST_F(EmberPlusProviderTest, RefusedWriteIsAnsweredWithTheNewestValueAfterUnwatchedChanges) {
  Start();
  TRawConsumer consumer(fPort);
  const TPath mute = consumer.Resolve("Connections/Console1/channel/_1/mute");  // subscribes it
  ASSERT_FALSE(mute.empty());
  consumer.fElements.clear();
  SetState("Console1", "channel/1/mute", false);
  ASSERT_TRUE(consumer.ReadUntil([&] { return !consumer.fElements.empty(); }));
  consumer.Command(mute, kGlowCommandUnsubscribe, std::nullopt, EGlowElementType::Parameter);
  ASSERT_TRUE(consumer.Sync());
  SetState("Console1", "channel/1/mute", true);  // nobody watches it now
  consumer.fElements.clear();
  SetState("Console1", "sentinel", false);  // still watched: the provider has taken the change before it
  ASSERT_TRUE(consumer.ReadUntil([&] { return !consumer.fElements.empty(); }));
  consumer.fElements.clear();
  consumer.WriteValue(mute, TGlowTreeValue(false));
  ASSERT_TRUE(consumer.ReadUntil([&] { return !consumer.fElements.empty(); }));
  EXPECT_EQ(TGlowTreeValue::FromGlowValue(consumer.fElements[0].Parameter.Value), TGlowTreeValue(true));
}

// A trigger is served as a writable trigger from its declaration on, also one declared while we
// run, and stays one when its connection reports a firing as true.
TEST_F(EmberPlusProviderTest, TriggersAreServedAsTriggersFromTheStart) {
  Start();
  fCache.DeclareDynamicParameter(
      "Console1", TParameterInfo("recall", "Recall", "", TParameterValueDefinition::NewTrigger(), {tsCanWrite}));
  TRawConsumer consumer(fPort);
  ASSERT_TRUE(test::WaitFor([&] { return !consumer.Resolve("Connections/Console1/recall").empty(); }));
  const TPath console1 = consumer.Resolve("Connections/Console1");
  auto triggers = [&] {
    std::map<std::string, TRawConsumer::TElement> found;
    for (const auto& e : consumer.Directory(console1))
      if (e.Identifier == "go" || e.Identifier == "recall") found[e.Identifier] = e;
    return found;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "before firing" : "after firing");
    const auto found = triggers();
    ASSERT_EQ(found.size(), 2u);
    for (const auto& [identifier, e] : found) {
      SCOPED_TRACE(identifier);
      ASSERT_TRUE(e.Fields & GlowFieldFlag_Type);
      EXPECT_EQ(e.Parameter.Type, GlowParameterType_Trigger);
      EXPECT_EQ(e.Parameter.Access, GlowAccess_Write);
      EXPECT_NE(e.Parameter.Value.Type, GlowParameterType_Boolean);
    }
    if (round == 0) {
      // How an Ember+ consumer connection reports a trigger of its device.
      consumer.fElements.clear();
      SetState("Console1", "go", true);
      SetState("Console1", "recall", true);
      ASSERT_TRUE(consumer.ReadUntil([&] { return consumer.fElements.size() >= 2; }));
    }
  }
  EXPECT_EQ(triggers().at("recall").Parameter.Description, "Recall");
}

// The npm consumer's setValue waits for the provider's answer: a refused write resolves instead of
// timing out.
TEST_F(EmberPlusProviderTest, NpmConsumerWriteToAReadOnlyParameterResolvesWithTheKeptValue) {
  ASSERT_TRUE(std::filesystem::exists(test::SourcePath("tests/peers/node_modules/emberplus-connection")))
      << "npm peer missing: run scripts/setup --peers";
  // Gives the provider a value to answer with, and one that differs from the true that is written.
  SetState("Console1", "channel/1/mute", false);
  ASSERT_TRUE(WaitForKnownState("Console1", "channel/1/mute"));
  Start();
  test::TTempDir temp;
  const std::string output = temp.File("consumer.out");
  test::TProcess consumer(NodeProgram(),
                          {test::SourcePath("tests/peers/emberplus-consumer.js"), "set", std::to_string(fPort),
                           "Connections/Console1/channel/_1/mute", "true"},
                          {}, output);
  EXPECT_EQ(consumer.Wait(30s), 0) << test::ReadFileBytes(output);
  // Resolved, not timed out. The value it shows is not checked here: the npm client writes the
  // typed value into its own tree node before sending, so which value the resolved node holds
  // depends on its event order; the exact answer is checked on a raw socket above.
  EXPECT_NE(test::ReadFileBytes(output).find(R"({"answer":)"), std::string::npos) << test::ReadFileBytes(output);
  // The consumer has had its answer and has ended, so a request passed on for this write would be
  // expected by now.
  EXPECT_TRUE(SetRequests().empty());
}

// While a connection's link is down its elements are served offline, and consumers that have seen
// them are told when that changes.
TEST_F(EmberPlusProviderTest, ElementsOfAConnectionWhoseLinkIsDownAreOffline) {
  TGatewayStatus status;
  for (const auto& [id, subState] : {std::pair{"Console2", cssNotConnected}, std::pair{"Console1", cssConnected}}) {
    TConnectionStatus running;
    running.ID = id;
    running.State = csRunning;
    status.SetConnection(running);
    status.SetSubState(id, std::atomic<TConnectionSubState>(subState));
  }
  fContext.Status = &status;
  Start();
  TRawConsumer consumer(fPort);
  const TPath level = consumer.Resolve("Connections/Console1/channel/_2/level");
  ASSERT_FALSE(level.empty());
  auto onlineOf = [&](const std::string& iIdentifierPath) {
    const size_t slash = iIdentifierPath.rfind('/');
    const TPath parent = consumer.Resolve(iIdentifierPath.substr(0, slash));
    for (const auto& e : consumer.Directory(parent))
      if (e.Identifier == iIdentifierPath.substr(slash + 1)) {
        EXPECT_TRUE(e.Fields & GlowFieldFlag_IsOnline) << iIdentifierPath;
        return e.IsOnline ? "online" : "offline";
      }
    return "missing";
  };
  // Down when we started.
  EXPECT_STREQ(onlineOf("Connections/Console2"), "offline");
  EXPECT_STREQ(onlineOf("Connections/Console2/gain"), "offline");
  EXPECT_STREQ(onlineOf("Connections/Console1"), "online");

  struct Case {
    TConnectionSubState State;
    const char* Expected;
  };
  for (const auto& c : {Case{cssNotConnected, "offline"}, Case{cssConnected, "online"}}) {
    SCOPED_TRACE(c.Expected);
    ASSERT_FALSE(consumer.Resolve("Connections/Console1/channel/_2/level").empty());  // sees all of it again
    consumer.fElements.clear();
    fBus.PublishData(NullGUID, TConnectionSubStateMessage("Console1", c.State));
    // The change reaches the consumer by itself: the node and the subscribed parameter below it.
    ASSERT_TRUE(consumer.ReadUntil([&] {
      return std::any_of(consumer.fElements.begin(), consumer.fElements.end(),
                         [&](const auto& e) { return e.Path == level; });
    }));
    std::map<std::string, bool> told;
    for (const auto& e : consumer.fElements) {
      EXPECT_EQ(e.Fields, uint32_t{GlowFieldFlag_IsOnline});
      told[std::to_string(e.Path.size())] = e.IsOnline;
    }
    const bool online = c.State == cssConnected;
    EXPECT_EQ(told, (std::map<std::string, bool>{{"2", online}, {"3", online}, {"4", online}, {"5", online}}));
    EXPECT_STREQ(onlineOf("Connections/Console1/channel/_2/level"), c.Expected);
    EXPECT_STREQ(onlineOf("Connections/Console2"), "offline");  // not its link
  }
  // A parameter that joins while its connection is down joins offline.
  fBus.PublishData(NullGUID, TConnectionSubStateMessage("Console1", cssNotConnected));
  SetState("Console1", "late", 5.5);
  ASSERT_TRUE(test::WaitFor([&] { return !consumer.Resolve("Connections/Console1/late").empty(); }));
  EXPECT_STREQ(onlineOf("Connections/Console1/late"), "offline");
  fConnection.reset();  // before the status it reports to
}

// What the cache knows of a parameter's values is served: an enumeration (a consumed device's,
// reported as float indexes) as an enumeration, integers as integers, ranges as ranges.
TEST_F(EmberPlusProviderTest, EnumerationsRangesAndIntegersAreServedAsDeclared) {
  TParameterValueDefinition mode = TParameterValueDefinition::NewInteger();
  mode.CaptionMapping = "0=Off\r\n1=On\r\n2=Auto";
  fCache.SetStaticParameters(
      "Desk", {TParameterInfo("mode", "Mode", "", mode, {tsCanRead, tsCanWrite}),
               TParameterInfo("gain", "Gain", "", TParameterValueDefinition::NewIntegerWithRange(-100, 100),
                              {tsCanRead, tsCanWrite}),
               TParameterInfo("trim", "Trim", "", TParameterValueDefinition::NewFloatWithRange(-20.0, 0.1),
                              {tsCanRead, tsCanWrite})});
  SetState("Desk", "mode", 2.0);
  SetState("Desk", "gain", -6.0);
  SetState("Desk", "trim", -6.5);
  ASSERT_TRUE(WaitForKnownState("Desk", "trim"));
  Start();
  TRawConsumer consumer(fPort);
  std::map<std::string, TRawConsumer::TElement> served;
  for (const auto& e : consumer.Directory(consumer.Resolve("Connections/Desk"))) served[e.Identifier] = e;
  ASSERT_EQ(served.size(), 3u);
  const SGlowParameter& m = served["mode"].Parameter;
  EXPECT_EQ(m.Type, GlowParameterType_Enum);
  EXPECT_EQ(m.Enumeration, "Off\nOn\nAuto");
  EXPECT_EQ(TGlowTreeValue::FromGlowValue(m.Value), TGlowTreeValue::NewEnum(2));
  const SGlowParameter& g = served["gain"].Parameter;
  EXPECT_EQ(g.Type, GlowParameterType_Integer);
  EXPECT_EQ(g.Value.Integer, -6);
  EXPECT_EQ(g.Minimum.Integer, -100);
  EXPECT_EQ(g.Maximum.Integer, 100);
  const SGlowParameter& t = served["trim"].Parameter;
  EXPECT_EQ(t.Type, GlowParameterType_Real);
  EXPECT_EQ(t.Minimum.Real, -20.0);
  EXPECT_EQ(t.Maximum.Real, 0.1);

  // Later states keep the form; a write of an index goes out as the index.
  consumer.fElements.clear();
  SetState("Desk", "mode", 1.0);
  ASSERT_TRUE(consumer.ReadUntil([&] { return !consumer.fElements.empty(); }));
  EXPECT_EQ(consumer.fElements[0].Parameter.Value.Type, GlowParameterType_Integer);  // an index travels as INTEGER
  EXPECT_EQ(consumer.fElements[0].Parameter.Value.Integer, 1);
  consumer.WriteValue(served["mode"].Path, TGlowTreeValue::NewEnum(0));
  ASSERT_TRUE(test::WaitFor([&] { return !SetRequests().empty(); }));
  EXPECT_EQ(SetRequests().back(), "Desk|mode|pvtFloat|0");
}

// A parameter that joined undeclared is served by its declaration from the change after it:
// the declaration on the bus counts at once, whatever the cache has stored by then.
TEST_F(EmberPlusProviderTest, DeclarationAfterTheFirstChangesServesTheNextChangeInItsForm) {
  Start();
  SetState("Console1", "fresh", 12.5);
  TRawConsumer consumer(fPort);
  ASSERT_TRUE(test::WaitFor([&] { return !consumer.Resolve("Connections/Console1/fresh").empty(); }));
  const TPath fresh = consumer.Resolve("Connections/Console1/fresh");
  consumer.Directory(consumer.Resolve("Connections/Console1"));  // subscribes to it
  for (const double value : {-6.5, 0.1}) {                       // undeclared: REAL, however often it changes
    consumer.fElements.clear();
    SetState("Console1", "fresh", value);
    ASSERT_TRUE(consumer.ReadUntil([&] { return !consumer.fElements.empty(); }));
    EXPECT_EQ(consumer.fElements[0].Path, fresh);
    EXPECT_EQ(consumer.fElements[0].Parameter.Value.Type, GlowParameterType_Real);
    EXPECT_EQ(consumer.fElements[0].Parameter.Value.Real, value);
  }
  TParameterValueDefinition mode = TParameterValueDefinition::NewInteger();
  mode.CaptionMapping = "0=Off\r\n1=On\r\n2=Auto";
  fBus.PublishData(NullGUID,
                   TDeclareParameterMessage("Console1", TParameterInfo("fresh", "Fresh", "", mode, {tsCanRead})));
  consumer.fElements.clear();
  SetState("Console1", "fresh", 2.0);
  ASSERT_TRUE(consumer.ReadUntil([&] {
    return std::any_of(consumer.fElements.begin(), consumer.fElements.end(), [&](const auto& e) {
      return e.Path == fresh && (e.Fields & GlowFieldFlag_Value) && e.Parameter.Value.Type != GlowParameterType_Real;
    });
  }));
  for (const auto& e : consumer.fElements) {
    if (e.Path != fresh || !(e.Fields & GlowFieldFlag_Value)) continue;
    EXPECT_EQ(e.Parameter.Value.Type, GlowParameterType_Integer);  // an index travels as INTEGER
    EXPECT_EQ(e.Parameter.Value.Integer, 2);
  }
}

// A consumed device's elements sit two levels deeper here. Those still within a Glow path are
// served; a directory whose children are all beyond it is answered as empty, with one log line,
// so the consumer does not wait for ever.
TEST_F(EmberPlusProviderTest, ElementsBeyondThePathLimitAreCutWithOneLogLine) {
  auto levels = [](size_t iCount) {
    std::string path;
    for (size_t i = 0; i < iCount; ++i) path += "d/";
    return path;
  };
  const size_t depth = kGlowMaxPathLength - 2;  // below Connections/Deep
  fCache.SetStaticParameters(
      "Deep", {TParameterInfo(levels(depth - 1) + "edge", "", "", TParameterValueDefinition::NewFloat(), {tsCanRead}),
               TParameterInfo(levels(depth) + "beyond", "", "", TParameterValueDefinition::NewFloat(), {tsCanRead})});
  Start();
  TRawConsumer consumer(fPort);
  const TPath last = consumer.Resolve("Connections/Deep/" + levels(depth - 1).substr(0, 2 * (depth - 1) - 1));
  ASSERT_EQ(last.size(), kGlowMaxPathLength - 1);
  const auto children = consumer.Directory(last);
  std::vector<std::string> names;
  names.reserve(children.size());
  for (const auto& e : children) names.push_back(e.Identifier + "@" + std::to_string(e.Path.size()));
  EXPECT_EQ(names, (std::vector<std::string>{"d@128", "edge@128"}));
  for (int i = 0; i < 2; ++i) {
    const auto cut = consumer.Directory(children[0].Path);  // its only child is one level too deep
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].Path, children[0].Path);
    EXPECT_EQ(cut[0].Fields, 0u);
  }
  const std::string line =
      "Elements deeper than 128 levels are not served (first: Connections/Deep/" + levels(depth) + "beyond)";
  EXPECT_TRUE(fRecorder.WaitForLog(line));
  ASSERT_TRUE(consumer.Sync());
  EXPECT_EQ(fRecorder.CountLog(line), 1u);
}

// Special values, subnormals and long texts, served to a consumer that checks every frame and
// every REAL (above) and reads back the values themselves.
TEST_F(EmberPlusProviderTest, SpecialRealsAndLongTextsReachAStrictConsumer) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* Parameter;
    TParameterValue Value;
  };
  const Case cases[] = {
      {"minus-zero", -0.0},
      {"minus-inf", -inf},
      {"plus-inf", inf},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"tiny", std::numeric_limits<double>::denorm_min()},
      {"subnormal", -3 * std::numeric_limits<double>::denorm_min()},
      {"tenth", 0.1},
      {"huge", 1e300},
      {"long-text", std::string(3000, 'n')},
      {"long-utf8", std::string(2000, 'x') + std::string(500, '\xC3') + "\xBC"},
  };
  for (const auto& c : cases) SetState("Strict", c.Parameter, c.Value);
  ASSERT_TRUE(WaitForKnownState("Strict", "long-utf8"));
  Start();
  TRawConsumer consumer(fPort);
  std::map<std::string, SGlowParameter> served;
  for (const auto& e : consumer.Directory(consumer.Resolve("Connections/Strict"))) served[e.Identifier] = e.Parameter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Parameter);
    ASSERT_TRUE(served.contains(c.Parameter));
    const SGlowValue& value = served[c.Parameter].Value;
    if (c.Value.ValueType == pvtString) {
      EXPECT_EQ(value.String, c.Value.StringValue);
    } else if (std::isnan(c.Value.FloatValue)) {
      EXPECT_TRUE(std::isnan(value.Real));
    } else {
      EXPECT_EQ(value.Real, c.Value.FloatValue);
      EXPECT_EQ(std::signbit(value.Real), std::signbit(c.Value.FloatValue));
    }
  }
  // Updates go the same way.
  consumer.fElements.clear();
  SetState("Strict", "minus-zero", -inf);
  SetState("Strict", "long-text", std::string(5000, '\xFF'));  // not UTF-8, but every byte escaped
  ASSERT_TRUE(consumer.ReadUntil([&] { return consumer.fElements.size() >= 2; }));
  EXPECT_EQ(consumer.fElements[0].Parameter.Value.Real, -inf);
  EXPECT_EQ(consumer.fElements[1].Parameter.Value.String, std::string(5000, '\xFF'));
  EXPECT_TRUE(consumer.fFaults.empty()) << ::testing::PrintToString(consumer.fFaults);
}

// GetDirectory on the root of an empty tree is answered with an empty root.
TEST_F(EmberPlusProviderTest, EmptyRootIsAnswered) {
  // No parameter matches this filter, and without parameters there are no nodes either.
  Start(R"({"ParameterFilter":["^Nothing/"]})");
  TRawConsumer consumer(fPort);
  consumer.GetDirectory({});
  // The answer holds no elements, so fElements stays empty and only the raw message shows that it
  // came.
  ASSERT_TRUE(consumer.ReadUntil([&] { return !consumer.fMessages.empty(); }));
  EXPECT_EQ(consumer.fMessages[0], (std::vector<uint8_t>{0x60, 0x02, 0x6B, 0x00}));
}

// A consumer that addresses a parameter directly is subscribed to it; Unsubscribe ends a
// subscription; answers go out on the slot of the request.
TEST_F(EmberPlusProviderTest, SubscriptionsFollowDirectoriesAndUnsubscribeOnTheRequestsSlot) {
  Start();
  TRawConsumer walker(fPort);
  const TPath level = walker.Resolve("Connections/Console1/channel/_2/level");  // subscribes level
  const TPath name = walker.Resolve("Connections/Console1/name");               // subscribes name
  ASSERT_FALSE(level.empty());
  ASSERT_FALSE(name.empty());

  TRawConsumer direct(fPort);
  direct.fSlot = 5;
  // The path is that of the parameter itself, not of its parent node, so the answer is the
  // parameter. This consumer walked nothing, so the update further down can only come from a
  // subscription made by this request.
  const auto answer = direct.Directory(level);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].Path, level);
  EXPECT_EQ(answer[0].Parameter.Value.Real, 12.5);
  EXPECT_EQ(answer[0].Slot, 5);
  direct.fElements.clear();
  SetState("Console1", "channel/2/level", -20.0);
  ASSERT_TRUE(direct.ReadUntil([&] { return !direct.fElements.empty(); }));
  EXPECT_EQ(direct.fElements[0].Path, level);
  EXPECT_EQ(direct.fElements[0].Parameter.Value.Real, -20.0);
  // A keep-alive is answered on its slot too.
  ASSERT_TRUE(direct.Sync());
  EXPECT_EQ(direct.fOtherPackages[0][0], 5);

  walker.Command(level, kGlowCommandUnsubscribe, std::nullopt, EGlowElementType::Parameter);
  // Unsubscribe has no answer of its own. The round trip makes sure it has been handled before the
  // new states are published; otherwise the level update could still go out rightly.
  ASSERT_TRUE(walker.Sync());
  walker.fElements.clear();
  direct.fElements.clear();
  SetState("Console1", "channel/2/level", 0.1);
  SetState("Console1", "name", std::string("after"));
  // The walker is still subscribed to name, so its update marks the point up to which everything
  // sent to the walker has been read.
  ASSERT_TRUE(walker.ReadUntil([&] { return !walker.fElements.empty() && walker.fElements.back().Path == name; }));
  for (const auto& e : walker.fElements) EXPECT_NE(e.Path, level);  // sent before name, had it been sent
  // The walker's Unsubscribe must leave the subscriptions of other consumers alone.
  ASSERT_TRUE(direct.ReadUntil([&] { return !direct.fElements.empty(); }));
  EXPECT_EQ(direct.fElements[0].Parameter.Value.Real, 0.1);
}

// We declare no functions; an Invoke still gets an InvocationResult (a failure) so the consumer
// does not wait for ever: addressed as consumers do, inside a QualifiedFunction, or inside a node.
TEST_F(EmberPlusProviderTest, InvokeIsAnsweredWithAFailure) {
  Start();
  for (EGlowElementType type : {EGlowElementType::Function, EGlowElementType::Node}) {
    SCOPED_TRACE(static_cast<int>(type));
    // A new consumer for each type, so that the first message in fMessages is the answer to this
    // Invoke.
    TRawConsumer consumer(fPort);
    consumer.fSlot = 2;
    SGlowCommand invoke;
    invoke.Number = kGlowCommandInvoke;
    invoke.HasInvocationId = true;
    // The consumer uses the id to match a result to its call, so the answer has to bring it back.
    invoke.InvocationId = 77;
    TGlowOutput output(2);
    output.BeginPackage();
    output.WriteQualifiedCommand(invoke, TPath{0, 9}, type);
    consumer.Send(output.FinishPackage());
    ASSERT_TRUE(consumer.ReadUntil([&] { return !consumer.fMessages.empty(); }));
    EXPECT_EQ(consumer.fMessages[0], (std::vector<uint8_t>{0x60, 0x0C, 0x77, 0x0A, 0xA0, 0x03, 0x02, 0x01, 0x4D, 0xA1,
                                                           0x03, 0x01, 0x01, 0x00}));
    // The slot is the byte right after the start byte of the frame.
    EXPECT_EQ(static_cast<uint8_t>(consumer.fRaw[1]), 2);  // on the request's slot
  }
}

TEST_F(EmberPlusProviderTest, KeepAliveRequestIsAnsweredWithTheExactResponse) {
  Start();
  TRawConsumer consumer(fPort);
  // Literal bytes and not our own encoder: a mistake shared by encoder and decoder would otherwise
  // cancel out.
  consumer.Send({0xFE, 0x00, 0x0E, 0x01, 0x01, 0x94, 0xE4, 0xFF});
  const std::string response = Bytes({0xFE, 0x00, 0x0E, 0x02, 0x01, 0xFD, 0xDC, 0xCE, 0xFF});
  ASSERT_TRUE(consumer.ReadUntil([&] { return consumer.fRaw.size() >= response.size(); }));
  EXPECT_EQ(consumer.fRaw, response);
}

TEST_F(EmberPlusProviderTest, SilentConsumerGetsOneKeepAliveThenIsDropped) {
  Create();
  // Has to come before Start. The short times let the silent consumer run out of time within the
  // 1500 ms loop below.
  Provider().SetTiming(300, 600, 20);
  fConnection->Start();
  fPort = Provider().GetListeningPort();
  TRawConsumer silent(fPort);
  TRawConsumer talking(fPort);
  const std::string request = Bytes({0xFE, 0x00, 0x0E, 0x01, 0x01, 0x94, 0xE4, 0xFF});
  // The talking one answers every keep-alive and speaks on its own too, so it stays.
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    // A response nobody asked for still counts as a sign of life.
    talking.Send({0xFE, 0x00, 0x0E, 0x02, 0x01, 0xFD, 0xDC, 0xCE, 0xFF});
    // The condition never holds, so this just reads for 100 ms. It also paces the loop, which thus
    // speaks about ten times a second.
    talking.ReadUntil([] { return false; }, 100ms);
  }
  // The silent socket is read only now. What the provider sent has waited in the system's buffer
  // and is delivered before the end of the link is noticed.
  ASSERT_TRUE(silent.ReadUntil([&] { return silent.fClosed; }));
  EXPECT_EQ(silent.fRaw, request);  // one request, nothing else
  EXPECT_FALSE(talking.fClosed);
  EXPECT_TRUE(fRecorder.WaitForLog("Disconnect from 127.0.0.1"));
  // Two connected, one timed out, and the one still counted below is the talking one.
  EXPECT_EQ(fRecorder.CountLog("Read timeout from 127.0.0.1"), 1u);
  EXPECT_EQ(fRecorder.CountLog("Connect from 127.0.0.1"), 2u);
  EXPECT_EQ(Provider().GetClientCount(), 1u);
}

// One address gets its share of the places; another address is still let in.
TEST_F(EmberPlusProviderTest, OneAddressTakesOnlyItsShareOfThePlaces) {
  Create();
  fConnection->Start();
  fPort = Provider().GetListeningPort();
  std::vector<std::unique_ptr<TTCPSocket>> held;
  held.reserve(17);
  for (int i = 0; i < 17; ++i) held.push_back(std::make_unique<TTCPSocket>(test::ConnectFrom("127.0.0.1", fPort)));
  EXPECT_TRUE(fRecorder.WaitForLog("Ember+ connection from 127.0.0.1 refused: 16 clients connected from that address"));
  TTCPSocket other(test::ConnectFrom("127.0.0.2", fPort));
  EXPECT_TRUE(fRecorder.WaitForLog("Connect from 127.0.0.2"));
  EXPECT_EQ(fRecorder.CountLog("Connect from 127.0.0.1"), 16u);
}

// A client that never reads is dropped once its socket has taken nothing for the lag time; the
// one that reads gets every value meanwhile.
TEST_F(EmberPlusProviderTest, ConsumerThatStopsReadingIsDroppedWithoutHoldingOthers) {
  Create();
  Provider().SetBacklogLimit(1000, 1000);
  fConnection->Start();
  fPort = Provider().GetListeningPort();

  TRawConsumer reading(fPort);
  const TPath console1 = reading.Resolve("Connections/Console1");
  reading.Directory(console1);  // subscribes to name

  // The stuck one: a tiny receive buffer, subscribes, never reads again.
  TRawConsumer stuck(fPort, 4096);
  stuck.GetDirectory(console1);
  ASSERT_TRUE(test::WaitFor([&] { return Provider().GetClientCount() == 2; }));

  // Paced by the reading client, so only the stuck one can fall behind.
  const std::string filler(1000, 'x');
  const std::string dropped = "Ember+ consumer 127.0.0.1 has read nothing for 1 s; disconnected";
  int sent = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!fRecorder.HasLog(dropped) && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 20; ++i) SetState("Console1", "name", filler + std::to_string(++sent));
    const std::string last = filler + std::to_string(sent);
    ASSERT_TRUE(reading.ReadUntil([&] {
      return !reading.fElements.empty() && reading.fElements.back().Parameter.Value.String == last;
    })) << sent;
    reading.fElements.clear();
  }
  EXPECT_EQ(fRecorder.CountLog(dropped), 1u);
  EXPECT_TRUE(test::WaitFor([&] { return Provider().GetClientCount() == 1; }));
  SetState("Console1", "name", std::string("after"));
  EXPECT_TRUE(reading.ReadUntil(
      [&] { return !reading.fElements.empty() && reading.fElements.back().Parameter.Value.String == "after"; }));
  stuck.fFaults.clear();  // it read nothing, not even whole frames
}

// A consumer that keeps asking (here: invoking) without reading is dropped once the answers it
// left unread pass the byte bound, with one line; they never grow beyond it.
TEST_F(EmberPlusProviderTest, ConsumerThatAsksWithoutReadingIsDroppedAtTheByteBound) {
  Create();
  Provider().SetBacklogLimit(1000, 60000, 64 * 1024);
  fConnection->Start();
  fPort = Provider().GetListeningPort();
  TRawConsumer other(fPort);
  const TPath level = other.Resolve("Connections/Console1/channel/_2/level");
  ASSERT_FALSE(level.empty());
  TRawConsumer asking(fPort, 4096);
  std::vector<uint8_t> burst;
  for (int i = 0; i < 100; ++i) {
    SGlowCommand invoke;
    invoke.Number = kGlowCommandInvoke;
    invoke.HasInvocationId = true;
    invoke.InvocationId = i;
    TGlowOutput output;
    output.BeginPackage();
    output.WriteQualifiedCommand(invoke, TPath{0, 9}, EGlowElementType::Function);
    const std::vector<uint8_t> bytes = output.FinishPackage();
    burst.insert(burst.end(), bytes.begin(), bytes.end());
  }
  const std::string dropped = "Ember+ consumer 127.0.0.1 does not read; disconnected";
  size_t mostWaiting = 0;
  try {
    for (int i = 0; i < 2000 && !fRecorder.HasLog(dropped); ++i) {
      asking.Send(burst);
      mostWaiting = std::max(mostWaiting, Provider().GetWaitingCount());
    }
  } catch (const ESocketError&) {
    // Cut off while sending: what we are after.
  }
  EXPECT_TRUE(fRecorder.WaitForLog(dropped));
  EXPECT_EQ(fRecorder.CountLog(dropped), 1u);
  EXPECT_LE(mostWaiting, size_t{64 * 1024 / 10});  // no answer is shorter than 10 bytes
  EXPECT_TRUE(test::WaitFor([&] { return Provider().GetClientCount() == 1; }));
  other.fElements.clear();
  SetState("Console1", "channel/2/level", 0.1);
  EXPECT_TRUE(other.ReadUntil([&] { return !other.fElements.empty(); }));
  asking.fFaults.clear();
}

// The values each consumer has seen, by path, as the number that ends each text; a value older
// than one seen before (they only grow here) is a fault.
class TValueLedger {
 public:
  void Take(TRawConsumer& ioConsumer) {
    for (const auto& e : ioConsumer.fElements) {
      if (!e.IsParameter) continue;
      if (!(e.Fields & GlowFieldFlag_Value)) {
        fValues.try_emplace(e.Path, -1);  // listed before its first state
        continue;
      }
      const std::string& text = e.Parameter.Value.String;
      const int64_t value = std::stoll(text.substr(text.find_last_not_of("0123456789") + 1));
      auto [it, isNew] = fValues.try_emplace(e.Path, value);
      if (isNew) continue;
      if (value < it->second) ++fStale;
      it->second = value;
    }
    ioConsumer.fElements.clear();
  }
  // Every one of iCount parameters holds iValue.
  bool AllAre(size_t iCount, int64_t iValue) const {
    return fValues.size() == iCount &&
           std::all_of(fValues.begin(), fValues.end(), [&](const auto& v) { return v.second == iValue; });
  }
  std::map<TPath, int64_t> fValues;
  size_t fStale = 0;
};

// A consumer that stops reading while every parameter changes at full speed costs one waiting
// entry per parameter, never one per change: when it reads at last it gets every parameter's
// final value and never a value older than one it had. A consumer that reads gets them meanwhile.
TEST_F(EmberPlusProviderTest, ConsumerThatDoesNotReadCostsOneEntryPerParameterAndGetsEveryFinalValue) {
  constexpr int kParameters = 10000;
  constexpr int kRounds = 20;
  const std::string padding(100, 'v');  // about 25 MB of updates for the one that does not read
  std::vector<TParameterInfo> bulk;
  bulk.reserve(kParameters);
  for (int i = 0; i < kParameters; ++i)
    bulk.emplace_back("p" + std::to_string(i), "", "", TParameterValueDefinition::NewString(),
                      TParameterFlags{tsCanRead});
  fCache.SetStaticParameters("Bulk", bulk);
  Create();
  Provider().SetBacklogLimit(1000, 120000);   // behind for much longer than this test runs
  Provider().SetTiming(60000, 120000, 1000);  // and silent too
  fConnection->Start();
  fPort = Provider().GetListeningPort();

  TRawConsumer reading(fPort);
  const TPath bulkPath = reading.Resolve("Connections/Bulk");
  ASSERT_FALSE(bulkPath.empty());
  TValueLedger readingLedger;
  reading.GetDirectory(bulkPath);
  ASSERT_TRUE(reading.ReadUntil([&] {
    readingLedger.Take(reading);
    return readingLedger.fValues.size() == kParameters;
  }));
  TRawConsumer stuck(fPort, 4096);
  stuck.GetDirectory(bulkPath);  // subscribes them all; the answer itself already fills its buffers
  ASSERT_TRUE(test::WaitFor([&] { return Provider().GetClientCount() == 2; }));

  // Every parameter changes kRounds times at full speed; the reading consumer reads as it goes.
  size_t mostWaiting = 0;
  auto lastValue = [](int iRound) { return int64_t{iRound} * 1000 + 7; };
  for (int round = 1; round <= kRounds; ++round) {
    for (int i = 0; i < kParameters; ++i)
      SetState("Bulk", "p" + std::to_string(i), TParameterValue(padding + std::to_string(lastValue(round))));
    reading.ReadUntil(
        [&] {
          readingLedger.Take(reading);
          mostWaiting = std::max(mostWaiting, Provider().GetWaitingCount());
          return false;
        },
        20ms);
  }
  ASSERT_TRUE(reading.ReadUntil(
      [&] {
        readingLedger.Take(reading);
        mostWaiting = std::max(mostWaiting, Provider().GetWaitingCount());
        return readingLedger.AllAre(kParameters, lastValue(kRounds));
      },
      30s));
  EXPECT_EQ(readingLedger.fStale, 0u);
  // One entry per parameter and consumer at most, whatever the number of changes.
  EXPECT_LE(mostWaiting, size_t{2 * kParameters + 10});
  EXPECT_GT(Provider().GetCoalescedCount(), size_t{kParameters});
  EXPECT_EQ(Provider().GetClientCount(), 2u);

  TValueLedger stuckLedger;
  ASSERT_TRUE(stuck.ReadUntil(
      [&] {
        stuckLedger.Take(stuck);
        return stuckLedger.AllAre(kParameters, lastValue(kRounds));
      },
      30s));
  EXPECT_EQ(stuckLedger.fStale, 0u);
  EXPECT_TRUE(test::WaitFor([&] { return Provider().GetWaitingCount() == 0; }));
}

// One consumer asking for a large directory again and again holds up nobody else: its answers are
// built on its own writer a slice at a time, and the same question while one is waiting is
// answered once. The other consumer's updates arrive in order and promptly (figures: bench).
TEST_F(EmberPlusProviderTest, ConsumerAskingForALargeDirectoryAgainAndAgainDelaysNobody) {
  constexpr int kParameters = 3000;
  std::vector<TParameterInfo> big;
  big.reserve(kParameters);
  for (int i = 0; i < kParameters; ++i)
    big.emplace_back("parameter-" + std::to_string(i), "A parameter with a description", "",
                     TParameterValueDefinition::NewFloat(), TParameterFlags{tsCanRead, tsCanWrite});
  fCache.SetStaticParameters("Big", big);
  Start();
  TRawConsumer normal(fPort);
  const TPath level = normal.Resolve("Connections/Console1/channel/_2/level");
  const TPath bigPath = normal.Resolve("Connections/Big");
  ASSERT_FALSE(level.empty());
  ASSERT_FALSE(bigPath.empty());

  // The greedy one asks and reads on its own thread until told to stop.
  std::atomic<bool> stop{false};
  std::atomic<size_t> answers{0};
  std::atomic<bool> greedyDropped{false};
  std::thread greedy([&] {
    TRawConsumer consumer(fPort);
    std::vector<uint8_t> request;
    {
      TGlowOutput output;
      output.BeginPackage();
      SGlowCommand command;
      command.Number = kGlowCommandGetDirectory;
      output.WriteQualifiedCommand(command, bigPath, EGlowElementType::Node);
      request = output.FinishPackage();
    }
    std::vector<uint8_t> burst;
    for (int i = 0; i < 64; ++i) burst.insert(burst.end(), request.begin(), request.end());
    try {
      while (!stop && !consumer.fClosed) {
        consumer.Send(burst);
        consumer.ReadUntil([&] { return consumer.fMessages.size() > 0; }, 50ms);
        answers += consumer.fMessages.size();
        consumer.fMessages.clear();
        consumer.fElements.clear();
      }
    } catch (const ESocketError&) {
      consumer.fClosed = true;
    }
    greedyDropped = consumer.fClosed;
    consumer.fFaults.clear();  // its last answer may be cut off when it stops
  });
  struct TJoin {
    std::atomic<bool>& Stop;
    std::thread& Thread;
    ~TJoin() {
      Stop = true;
      if (Thread.joinable()) Thread.join();
    }
  } join{stop, greedy};
  ASSERT_TRUE(test::WaitFor([&] { return answers > 2; }, 20s));

  std::vector<double> delays;
  for (int i = 1; i <= 40; ++i) {
    const double value = -6.5 + i * 0.1;
    normal.fElements.clear();
    const auto sent = std::chrono::steady_clock::now();
    SetState("Console1", "channel/2/level", value);
    ASSERT_TRUE(normal.ReadUntil([&] {
      return std::any_of(normal.fElements.begin(), normal.fElements.end(),
                         [&](const auto& e) { return e.Path == level && e.Parameter.Value.Real == value; });
    }));
    delays.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
    for (const auto& e : normal.fElements) EXPECT_EQ(e.Parameter.Value.Real, value);  // nothing older after it
  }
  stop = true;
  greedy.join();
  EXPECT_FALSE(greedyDropped);  // it reads all it asks for
  std::sort(delays.begin(), delays.end());
  // Generous: the greedy consumer used to hold every update up by 0.2 s at the median.
  EXPECT_LT(delays[delays.size() / 2], 0.05) << "max " << delays.back();
  EXPECT_GT(Provider().GetCoalescedCount(), 0u);  // the repeated questions were collapsed
}

// A consumer that sends broken frames and writes to a read-only parameter at full speed gets at
// most one line of each a second, with the count of those held back; it is still served.
TEST_F(EmberPlusProviderTest, ComplaintsAtLineRateAreLoggedOnceASecond) {
  Start();
  TRawConsumer consumer(fPort);
  const TPath mute = consumer.Resolve("Connections/Console1/channel/_1/mute");
  ASSERT_FALSE(mute.empty());
  std::vector<uint8_t> burst;
  {
    SGlowParameter parameter;
    TGlowTreeValue(true).ToGlowValue(parameter.Value);
    TGlowOutput output;
    output.BeginPackage();
    output.WriteQualifiedParameter(parameter, GlowFieldFlag_Value, mute);
    std::vector<uint8_t> write = output.FinishPackage();
    std::vector<uint8_t> badCrc = write;
    badCrc[badCrc.size() - 2] ^= 0x01;
    std::vector<uint8_t> badBer = {0xFE, 0x00, 0x0E, 0x00, 0x01, 0xC0, 0x01, 0x02, 0x1F, 0x02, 0x60, 0x85};
    for (int i = 0; i < 50; ++i)
      for (const std::vector<uint8_t>* part : {&write, &badCrc, &badBer})
        burst.insert(burst.end(), part->begin(), part->end());
  }
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  size_t bursts = 0;
  while (std::chrono::steady_clock::now() < until) {
    consumer.Send(burst);
    ++bursts;
    consumer.ReadUntil([] { return false; }, 1ms);  // the answers to the writes
    consumer.fElements.clear();
  }
  ASSERT_TRUE(consumer.Sync());
  size_t decodeLines = 0, refusalLines = 0;
  for (const auto& line : fRecorder.LogTexts()) {
    decodeLines += line.find("Ember+ consumer 127.0.0.1: ") != std::string::npos;
    refusalLines += line.find("Write to read-only parameter Console1/channel/1/mute refused") != std::string::npos;
  }
  EXPECT_GT(bursts, 10u);
  EXPECT_GE(decodeLines, 1u);
  EXPECT_LE(decodeLines, 4u);
  EXPECT_GE(refusalLines, 1u);
  EXPECT_LE(refusalLines, 4u);
  bool counted = false;
  for (const auto& line : fRecorder.LogTexts())
    counted |= line.find("similar messages suppressed") != std::string::npos;
  EXPECT_TRUE(counted);
  // Still served.
  EXPECT_EQ(consumer.Directory(mute).size(), 1u);
}

// Writers are woken once for a run of changes, not once per change: whatever the run's length,
// the run's last value reaches every consumer as soon as the run ends (a wake held and never
// given would leave it waiting for the writers' one-second idle look), and no consumer gets a
// value older than one it had.
TEST_F(EmberPlusProviderTest, RunOfChangesReachesEveryConsumerAsSoonAsItEnds) {
  Start();
  std::vector<std::unique_ptr<TRawConsumer>> consumers;
  TPath level;
  for (int i = 0; i < 3; ++i) {
    consumers.push_back(std::make_unique<TRawConsumer>(fPort));
    const TPath channel2 = consumers.back()->Resolve("Connections/Console1/channel/_2");
    ASSERT_FALSE(channel2.empty());
    level = consumers.back()->Resolve("Connections/Console1/channel/_2/level");
    consumers.back()->Directory(channel2);  // subscribes to level
  }
  ASSERT_FALSE(level.empty());
  for (const int runLength : {1, 7, 31, 32, 33, 300, 1000}) {
    for (auto& consumer : consumers) {
      ASSERT_TRUE(consumer->Sync());
      consumer->fElements.clear();
    }
    const double last = runLength * 0.1 - 6.5;
    for (int i = 1; i <= runLength; ++i) SetState("Console1", "channel/2/level", i * 0.1 - 6.5);
    const auto ended = std::chrono::steady_clock::now();
    for (auto& consumer : consumers) {
      double newest = -1e9;
      size_t older = 0;
      ASSERT_TRUE(consumer->ReadUntil([&] {
        for (const auto& e : consumer->fElements) {
          if (e.Path != level || !(e.Fields & GlowFieldFlag_Value)) continue;
          if (e.Parameter.Value.Real < newest) ++older;
          newest = std::max(newest, e.Parameter.Value.Real);
        }
        consumer->fElements.clear();
        return newest == last;
      })) << runLength;
      EXPECT_EQ(older, 0u) << runLength;
    }
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
    EXPECT_LT(waited, 0.5) << "run of " << runLength;
  }
}

}  // namespace
}  // namespace quintor
