// Interoperability with an independent Ember+ implementation, the npm package
// emberplus-connection (installed by scripts/setup --peers): it encodes, we decode, and the
// other way round, exchanging S101 byte streams through files.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "TestSupport.h"
#include "lib/emberplus/GlowOutput.h"
#include "lib/emberplus/GlowReader.h"
#include "lib/emberplus/GlowTree.h"

namespace quintor {
namespace {

using TBytes = std::vector<uint8_t>;
using TPath = std::vector<int32_t>;
using nlohmann::json;

// Fixture for both directions of the exchange. RunPeer starts a node process and fails the test
// unless it exits with 0; PeerDecodes builds on it and turns our bytes into JSON objects. Data
// passes between the two implementations only as files in fTemp and as the script's output.
class EmberPlusPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest leave out the test body, so a missing package shows up
    // as one clear failure and not as a skipped test.
    if (!std::filesystem::exists(test::SourcePath("tests/peers/node_modules/emberplus-connection")))
      GTEST_FAIL() << "npm peer missing: run scripts/setup --peers";
  }

  // Runs the peer script; its standard output, or a failure with everything it printed.
  std::string RunPeer(const std::string& iArguments) {
    // Standard error is merged in so that a node stack trace ends up in the failure message. The
    // shell splits the string at blanks, so a path inside iArguments has to be free of them.
    const std::string command =
        "node " + test::SourcePath("tests/peers/emberplus-peer.js") + " " + iArguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // Reached only after end of file: closing the pipe earlier could end the script with a broken
    // pipe. The result is a wait status, and 0 means a normal exit with code 0.
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << output;
    return output;
  }

  // Our bytes decoded by the peer, one JSON object per element.
  std::vector<json> PeerDecodes(const TBytes& iBytes) {
    const std::string file = fTemp.File("ours.bin");
    test::WriteFileBytes(file, std::string(iBytes.begin(), iBytes.end()));
    std::vector<json> lines;
    std::istringstream output(RunPeer("decode " + file));
    for (std::string line; std::getline(output, line);) {
      // With exceptions switched off, a line that is not JSON gives a discarded value, and the
      // check below fails with the text of that line.
      json value = json::parse(line, nullptr, false);
      EXPECT_FALSE(value.is_discarded()) << line;
      // The peer wants contents in every matrix, but a connection request carries only the path
      // and the connections (as consumers send it); it decodes them all the same.
      if (value.contains("errors") && value["errors"].size() == 1 &&
          value["errors"][0].get<std::string>().starts_with("decode matrix: For required property 'contents'"))
        continue;
      // Any other error, or several at once, fails here. Lines skipped above are not returned, so
      // the indexes a caller uses count only the lines that got this far.
      EXPECT_FALSE(value.contains("errors")) << line;
      lines.push_back(value);
    }
    return lines;
  }

  test::TTempDir fTemp;
};

// The peer writes a whole stream to a file, the reader's callbacks build a TGlowTree from it, and
// the checks then look at the tree, at the copied matrix message and at the list of events.
TEST_F(EmberPlusPeerTest, WeDecodeWhatThePeerEncodes) {
  const std::string file = fTemp.File("peer.bin");
  RunPeer("encode " + file);
  const std::string bytes = test::ReadFileBytes(file);

  // The tree as a consumer builds it, fed in uneven chunks like TCP would deliver it.
  TGlowTree tree;
  std::vector<std::string> events;
  TGlowReader reader;
  // Drops the last number of the path and looks up the rest: {1, 12} gives the node at {1}, and
  // {1} gives the root. The callbacks use the result unchecked, so this relies on the stream
  // bringing a parent before its children.
  auto parentOf = [&](TGlowPath iPath) -> TGlowTreeNode* {
    TGlowTreeElement* parent;
    if (!tree.TryFindElementByPath(iPath.first(iPath.size() - 1), parent)) return nullptr;
    return dynamic_cast<TGlowTreeNode*>(parent);
  };
  reader.OnNode = [&](const SGlowNode& iNode, uint32_t iFields, TGlowPath iPath) {
    parentOf(iPath)->AddNodeWithNumber(iPath.back(), iNode.Identifier)->ReadGlowNode(iNode, iFields);
  };
  reader.OnParameter = [&](const SGlowParameter& iParameter, uint32_t iFields, TGlowPath iPath) {
    // The stream brings Mixer/Gain more than once. A repeated parameter has to update the element
    // already in the tree, with iFields telling which fields the message carried.
    TGlowTreeElement* existing;
    if (tree.TryFindElementByPath(iPath, existing)) {
      dynamic_cast<TGlowTreeParameter*>(existing)->ReadGlowParameter(iParameter, iFields);
      return;
    }
    parentOf(iPath)
        ->AddParameterWithNumber(iPath.back(), iParameter.Identifier)
        ->ReadGlowParameter(iParameter, iFields);
  };
  // Set by OnMatrix and used by OnConnection without looking at the path, so connections go to the
  // matrix seen last and must come after it. glowMatrix keeps the message itself, to compare it
  // with what the tree made of it.
  TGlowTreeMatrix* matrix = nullptr;
  SGlowMatrix glowMatrix;
  reader.OnMatrix = [&](const SGlowMatrix& iMatrix, TGlowPath iPath) {
    glowMatrix = iMatrix;
    matrix = parentOf(iPath)->AddMatrixWithNumber(iPath.back(), iMatrix.Identifier);
    matrix->ReadGlowMatrix(iMatrix);
  };
  reader.OnConnection = [&](const SGlowConnection& iConnection, TGlowPath) { matrix->ReadGlowConnection(iConnection); };
  // Commands and keep-alives leave nothing in the tree; they go into one list, which also fixes
  // their order.
  reader.OnCommand = [&](const SGlowCommand& iCommand, TGlowPath iPath) {
    events.push_back("command " + std::to_string(iCommand.Number) + " at depth " + std::to_string(iPath.size()));
  };
  reader.OnOtherPackage = [&](std::span<const uint8_t> iPackage) {
    if (IsKeepAliveRequest(iPackage)) events.push_back("keep-alive request");
  };
  // The fixed seed gives the same chunk sizes in every run, so a failure can be repeated.
  std::mt19937 random(3);
  for (size_t offset = 0; offset < bytes.size();) {
    // Sizes run from 1 to 700 (a random 1399 gives 699 + 1, 1400 gives 0 + 1), capped by what is
    // left. The cuts fall anywhere in a frame, so the reader has to keep unfinished data between
    // calls.
    const size_t n = std::min<size_t>(1 + random() % 700, bytes.size() - offset);
    reader.ReadBytes(std::span(reinterpret_cast<const uint8_t*>(bytes.data()) + offset, n));
    offset += n;
  }

  // ASSERT cannot be used in a lambda that returns a value, so callers check the pointer; the cast
  // also gives null when the path leads to a node.
  auto parameter = [&](const std::string& iIdentifierPath) {
    TGlowTreeElement* element;
    EXPECT_TRUE(tree.TryFindElementByIdentifierPath(iIdentifierPath, element)) << iIdentifierPath;
    return dynamic_cast<TGlowTreeParameter*>(element);
  };
  TGlowTreeElement* mixer;
  ASSERT_TRUE(tree.TryFindElementByPath(TPath{1}, mixer));
  EXPECT_EQ(mixer->Description(), "Main mixer");

  TGlowTreeParameter* gain = parameter("Mixer/Gain");
  ASSERT_NE(gain, nullptr);
  EXPECT_EQ(gain->Value(), TGlowTreeValue(int64_t{-130}));  // the later qualified update
  // In Ember+ the shown value is the integer divided by the factor: -130 stands for -13.0, and the
  // limits -1000 and 100 for -100.0 and 10.0. The tree keeps the undivided integers.
  EXPECT_EQ(gain->GetEffectiveFactor(), 10);
  EXPECT_EQ(gain->Access(), GlowAccess_ReadWrite);
  EXPECT_EQ(gain->Minimum().Integer, -1000);
  EXPECT_EQ(gain->Maximum().Integer, 100);
  EXPECT_EQ(gain->Description(), "Gain");

  struct Case {
    const char* Path;
    TGlowTreeValue Value;
    EGlowParameterType Effective;
  };
  // Reals are compared exactly. 12.5 and -6.5 are short binary fractions, while 0.1 and 1e-3 fill
  // the whole mantissa, so lost low bits would show. Go has no value at all, so its type can only
  // come from the declared type.
  const Case cases[] = {
      {"Mixer/Level", TGlowTreeValue(12.5), GlowParameterType_Real},
      {"Mixer/Name", TGlowTreeValue("Mic \xC3\xA4 1"), GlowParameterType_String},
      {"Mixer/Mute", TGlowTreeValue(true), GlowParameterType_Boolean},
      {"Mixer/Mode", TGlowTreeValue::NewEnum(2), GlowParameterType_Enum},
      {"Mixer/Blob", TGlowTreeValue::NewOctets({0x0A, 0xFF}), GlowParameterType_Octets},
      {"Mixer/Go", TGlowTreeValue::NewNone(), GlowParameterType_Trigger},
      {"Mixer/Negative", TGlowTreeValue(-6.5), GlowParameterType_Real},
      {"Mixer/Tenth", TGlowTreeValue(0.1), GlowParameterType_Real},
      {"Mixer/Milli", TGlowTreeValue(1e-3), GlowParameterType_Real},
      {"Mixer/Minus20", TGlowTreeValue(-20.0), GlowParameterType_Real},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    TGlowTreeParameter* p = parameter(c.Path);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Value(), c.Value);
    EXPECT_EQ(p->GetEffectiveParameterType(), c.Effective);
  }
  EXPECT_EQ(parameter("Mixer/Level")->Minimum().Real, -20.0);
  EXPECT_EQ(parameter("Mixer/Level")->Maximum().Real, 0.1);
  // Entries are separated by line feeds and counted from 0, so the value 2 of Mixer/Mode means
  // Auto.
  EXPECT_EQ(parameter("Mixer/Mode")->Enumeration(), "Off\nOn\nAuto");
  // A 5000-byte string travels in several packets.
  TGlowTreeElement* name;
  ASSERT_TRUE(tree.TryFindElementByPath(TPath{1, 12}, name));
  // The last character takes two bytes in UTF-8, which makes 5002 bytes in all; standing at the
  // very end, it also shows that the tail of the last packet was kept.
  EXPECT_EQ(dynamic_cast<TGlowTreeParameter*>(name)->Value().StringValue, std::string(5000, 'x') + "\xC3\xBC");

  ASSERT_NE(matrix, nullptr);
  EXPECT_EQ(matrix->Description(), "Video router");
  EXPECT_EQ(glowMatrix.Description, "Video router");
  EXPECT_EQ(matrix->MatrixType(), GlowMatrixType_NToN);
  EXPECT_EQ(matrix->AddressingMode(), GlowMatrixAddressingMode_NonLinear);
  EXPECT_EQ(matrix->SourceCount(), 3);
  EXPECT_EQ(glowMatrix.Targets, (TPath{0, 1}));
  EXPECT_EQ(glowMatrix.Sources, (TPath{0, 1, 2}));
  EXPECT_EQ(matrix->GetTargets(), (TPath{0, 1}));
  // Two sources on one target are legal only because the matrix is N to N; target 1 exists but has
  // no connection.
  EXPECT_EQ(matrix->GetSourcesOfTarget(0), (TPath{1, 2}));
  EXPECT_TRUE(matrix->GetSourcesOfTarget(1).empty());

  // Depth 0 means the command was addressed to the root.
  EXPECT_EQ(events, (std::vector<std::string>{"command 32 at depth 0", "keep-alive request"}));
}

// Every package goes into one stream that the peer decodes in a single run, so the order of the
// append calls decides which line each check below looks at.
TEST_F(EmberPlusPeerTest, ThePeerDecodesWhatWeEncode) {
  TBytes stream;
  auto append = [&](const TBytes& iBytes) { stream.insert(stream.end(), iBytes.begin(), iBytes.end()); };

  // A provider's answer, written from our tree.
  TGlowTree tree;
  // Creates the nodes on the way as well. Each is the first child of its parent, hence the path
  // 0.0.0 for 3dB, whose identifier goes out as _3dB.
  TGlowTreeParameter* level = tree.FindOrCreateParameter("Connections/Console1/3dB/level");
  level->SetDescription("Level");
  level->SetValue(TGlowTreeValue(-6.5));
  level->SetAccess(GlowAccess_ReadWrite);
  TGlowTreeParameter* name = tree.FindOrCreateParameter("Connections/Console1/3dB/name");
  name->SetValue(TGlowTreeValue(std::string(3000, 'n')));  // several packets
  TGlowTreeParameter* on = tree.FindOrCreateParameter("Connections/Console1/3dB/on");
  on->SetValue(TGlowTreeValue(true));
  TGlowTreeParameter* counter = tree.FindOrCreateParameter("Connections/Console1/3dB/counter");
  counter->SetValue(TGlowTreeValue(int64_t{-2000000000}));
  TGlowOutput output;
  // The 3dB node goes first, then its parameters, each in a package of its own. The two nodes
  // above it are not sent: every element carries its full path and can be decoded alone.
  for (TGlowTreeElement* element : std::vector<TGlowTreeElement*>{level->Parent(), level, name, on, counter}) {
    output.BeginPackage();
    element->WriteGlowOutput(output, GlowFieldFlag_All);
    append(output.FinishPackage());
  }

  // Ordinary reals and the special values, one parameter each (the peer has no -0.0).
  const double reals[] = {0.0,
                          12.5,
                          -6.5,
                          0.1,
                          -20.0,
                          1e-3,
                          1e300,
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN()};
  // Unlike the elements above, all ten parameters share one package, with the paths 9.0 to 9.9.
  output.BeginPackage();
  for (size_t i = 0; i < std::size(reals); ++i) {
    SGlowParameter p;
    p.Value.Type = GlowParameterType_Real;
    p.Value.Real = reals[i];
    output.WriteQualifiedParameter(p, GlowFieldFlag_Value, TPath{9, static_cast<int32_t>(i)});
  }
  append(output.FinishPackage());

  // What a consumer sends: GetDirectory on the root and on a node, a value, matrix connections.
  output.BeginPackage();
  // A default SGlowCommand is a GetDirectory, number 32, as the checks below confirm.
  output.WriteQualifiedCommand(SGlowCommand(), TPath{}, EGlowElementType::Node);
  append(output.FinishPackage());
  output.BeginPackage();
  output.WriteQualifiedCommand(SGlowCommand(), TPath{0, 0}, EGlowElementType::Node);
  append(output.FinishPackage());
  output.BeginPackage();
  // Prefix and suffix enclose the connections in one matrix element, so the three arrive as a
  // single line with three entries.
  output.WriteConnectionsPrefix(TPath{2});
  output.WriteConnection({1, {3, 4}, GlowConnectionOperation_Absolute, GlowConnectionDisposition_Tally});
  output.WriteConnection({2, {5}, GlowConnectionOperation_Connect, GlowConnectionDisposition_Tally});
  output.WriteConnection({7, {}, GlowConnectionOperation_Disconnect, GlowConnectionDisposition_Tally});
  output.WriteConnectionsSuffix();
  append(output.FinishPackage());
  append(S101EncodeKeepAliveRequest());
  append(S101EncodeKeepAliveResponse());

  const std::vector<json> lines = PeerDecodes(stream);
  // 5 tree elements, 10 reals, 1 root command, 2 lines for the node command, 1 matrix and 2
  // keep-alives make 21.
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[0]["path"], "0.0.0");
  EXPECT_EQ(lines[0]["identifier"], "_3dB");
  EXPECT_EQ(lines[0]["type"], "NODE");
  EXPECT_EQ(lines[1]["path"], "0.0.0.0");
  EXPECT_EQ(lines[1]["identifier"], "level");
  EXPECT_EQ(lines[1]["description"], "Level");
  EXPECT_EQ(lines[1]["value"], -6.5);
  EXPECT_EQ(lines[1]["access"], "READ_WRITE");
  EXPECT_EQ(lines[1]["parameterType"], "REAL");
  EXPECT_EQ(lines[2]["value"], std::string(3000, 'n'));
  EXPECT_EQ(lines[3]["value"], true);
  EXPECT_EQ(lines[3]["parameterType"], "BOOLEAN");
  EXPECT_EQ(lines[4]["value"], -2000000000);

  // JSON has no infinities and no NaN, so these come back as strings, which also lets NaN be
  // compared for equality. The integer 0 equals 0.0 here, as nlohmann compares numbers by value.
  const json expectedReals[] = {0, 12.5, -6.5, 0.1, -20.0, 1e-3, 1e300, "Infinity", "-Infinity", "NaN"};
  for (size_t i = 0; i < std::size(reals); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[5 + i]["path"], "9." + std::to_string(i));
    EXPECT_EQ(lines[5 + i]["value"], expectedReals[i]);
  }
  // Comparing the whole object also rules out extra keys. A root command has no container, so it
  // takes one line where the node command takes two.
  EXPECT_EQ(lines[15], json::parse(R"({"path":"","type":"COMMAND","number":32})"));
  EXPECT_EQ(lines[16]["type"], "NODE");  // the command's container
  EXPECT_EQ(lines[17]["path"], "0.0");
  EXPECT_EQ(lines[17]["number"], 32);
  EXPECT_EQ(lines[18]["path"], "2");
  EXPECT_EQ(lines[18]["connections"], json::parse(R"([
      {"target":1,"sources":[3,4],"operation":"ABSOLUTE"},
      {"target":2,"sources":[5],"operation":"CONNECT"},
      {"target":7,"sources":[],"operation":"DISCONNECT"}])"));
  EXPECT_EQ(lines[19], json::parse(R"({"keepalive":"request"})"));
  EXPECT_EQ(lines[20], json::parse(R"({"keepalive":"response"})"));
}

}  // namespace
}  // namespace quintor
