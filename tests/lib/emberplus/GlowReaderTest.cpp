/*
 * Feeds the Glow reader S101 streams and compares what its callbacks deliver. The messages come
 * from TGlowOutput, from a TBerWriter driven by hand, or from literal bytes; bare BER goes through
 * Framed first, while FinishPackage returns frames already. TRecorder turns callbacks into text
 * lines in the order they arrive and keeps copies of most elements for closer checks. Tests with
 * broken input put good data behind or around the fault, to show that the reader reports the error
 * and still delivers the rest.
 */
#include "lib/emberplus/GlowReader.h"

#include <gtest/gtest.h>

#include <functional>

#include "GlowTestWriter.h"
#include "lib/emberplus/GlowOutput.h"

namespace quintor {
namespace {

using TBytes = std::vector<uint8_t>;
using TPath = std::vector<int32_t>;

// Records every callback as one line of text, so a whole decode is compared at once.
struct TRecorder {
  TGlowReader Reader;
  // One list for all callbacks, so the order between nodes, parameters, commands and connections
  // is compared too.
  std::vector<std::string> Lines;
  // The lists by kind count just their own callbacks: Parameters[1] is the second parameter,
  // wherever its line stands in Lines.
  std::vector<SGlowParameter> Parameters;
  std::vector<SGlowMatrix> Matrices;
  std::vector<SGlowFunction> Functions;
  std::vector<SGlowCommand> Commands;
  std::vector<SGlowInvocationResult> Results;

  // The path {1, 3} gives "1.3". The root's empty path gives "", which is why some expected lines
  // have two blanks in a row.
  static std::string PathText(TGlowPath iPath) {
    std::string text;
    for (int32_t n : iPath) text += (text.empty() ? "" : ".") + std::to_string(n);
    return text;
  }
  // The callbacks capture this, so a recorder must stay where it was built. The reader of a copy
  // would still write into the lists of the original.
  TRecorder() {
    // The number at the end is the mask of received fields. A node that merely holds a command has
    // no identifier and the mask 0, as in "node 1.2  0".
    Reader.OnNode = [this](const SGlowNode& iNode, uint32_t iFields, TGlowPath iPath) {
      Lines.push_back("node " + PathText(iPath) + " " + iNode.Identifier + " " + std::to_string(iFields));
    };
    Reader.OnParameter = [this](const SGlowParameter& iParameter, uint32_t iFields, TGlowPath iPath) {
      Lines.push_back("parameter " + PathText(iPath) + " " + iParameter.Identifier + " " + std::to_string(iFields));
      Parameters.push_back(iParameter);
    };
    Reader.OnMatrix = [this](const SGlowMatrix& iMatrix, TGlowPath iPath) {
      Lines.push_back("matrix " + PathText(iPath) + " " + iMatrix.Identifier);
      Matrices.push_back(iMatrix);
    };
    // The path is that of the matrix. Operation and sources follow the target, as in "connection 7
    // 4 op0 1 300"; the disposition is left out and so is not compared.
    Reader.OnConnection = [this](const SGlowConnection& iConnection, TGlowPath iPath) {
      std::string sources;
      for (int32_t s : iConnection.Sources) sources += " " + std::to_string(s);
      Lines.push_back("connection " + PathText(iPath) + " " + std::to_string(iConnection.Target) + " op" +
                      std::to_string(iConnection.Operation) + sources);
    };
    // The path names the element the command is meant for, without a number for the command
    // itself. The mask is added only if it was received, so a missing mask differs from one of -1.
    Reader.OnCommand = [this](const SGlowCommand& iCommand, TGlowPath iPath) {
      Lines.push_back("command " + PathText(iPath) + " " + std::to_string(iCommand.Number) +
                      (iCommand.HasDirFieldMask ? " mask " + std::to_string(iCommand.DirFieldMask) : ""));
      Commands.push_back(iCommand);
    };
    Reader.OnFunction = [this](const SGlowFunction& iFunction, uint32_t iFields, TGlowPath iPath) {
      Lines.push_back("function " + PathText(iPath) + " " + iFunction.Identifier + " " + std::to_string(iFields));
      Functions.push_back(iFunction);
    };
    // Results carry no path; the invocation identifier is what ties them to their call.
    Reader.OnInvocationResult = [this](const SGlowInvocationResult& iResult) {
      Lines.push_back("result " + std::to_string(iResult.InvocationId) + (iResult.Success ? " success" : " failure"));
      Results.push_back(iResult);
    };
    // Packages other than keep-alive requests are told apart by their third byte, which is 2 for a
    // keep-alive response.
    Reader.OnOtherPackage = [this](std::span<const uint8_t> iPackage) {
      Lines.push_back(IsKeepAliveRequest(iPackage) ? "keep-alive request" : "other " + std::to_string(iPackage[2]));
    };
  }
  // Gives "" on success and the error text otherwise. Just EEmberPlusError is caught; another
  // exception goes on to the test.
  std::string Read(const TBytes& iBytes) {
    try {
      Reader.ReadBytes(iBytes);
      return "";
    } catch (const EEmberPlusError& e) {
      return e.what();
    }
  }
};

// For bare BER messages. Bytes from FinishPackage are framed already and must not pass through
// here a second time.
TBytes Framed(const TBytes& iMessage) {
  TBytes frames;
  S101EncodeMessage(iMessage, 0, frames);
  return frames;
}

TEST(GlowReaderTest, EverythingTheOutputWritesIsReadBackWithItsPath) {
  TGlowOutput output;
  // Has to come before the first write: an output without an open package throws.
  output.BeginPackage();
  SGlowNode node;
  node.Identifier = "Mixer";
  node.Description = "Main mixer";
  output.WriteQualifiedNode(node, GlowFieldFlag_Identifier | GlowFieldFlag_Description, TPath{1});

  SGlowParameter p;
  p.Identifier = "Gain";
  p.Description = "Gain";
  p.Value.Type = GlowParameterType_Integer;
  // Value and bounds are raw device integers. Neither side applies the factor 10 set below, so
  // -125 must come back as -125 and not as -12.5.
  p.Value.Integer = -125;
  // The bounds have different types on purpose: each carries its own, so the maximum has to come
  // back as a real beside an integer minimum.
  p.Minimum = {GlowParameterType_Integer, -1000, 0};
  p.Maximum = {GlowParameterType_Real, 0, 10.5};
  p.Access = GlowAccess_ReadWrite;
  p.Format = "%d dB";
  p.Factor = 10;
  p.IsOnline = false;
  p.Formula = "$/10\n$*10";
  p.Step = 2;
  p.Default.Type = GlowParameterType_Integer;
  p.Type = GlowParameterType_Integer;
  p.StreamIdentifier = 17;
  p.SchemaIdentifiers = "de.l-s-b.emberplus.x";
  // The fourteen low field bits without the enumeration, which p does not set, plus the schema
  // identifiers. The expected line repeats this mask, so a field lost or added on the way changes
  // the text.
  output.WriteQualifiedParameter(p, (0x3FFF & ~GlowFieldFlag_Enumeration) | GlowFieldFlag_SchemaIdentifiers,
                                 TPath{1, 3});

  SGlowParameter e;
  e.Value.Type = GlowParameterType_Integer;
  e.Value.Integer = 2;
  // The value above is written as an integer. Because the parameter has an enumeration map, the
  // reader has to hand it out as an enumeration index.
  e.EnumMap = {{"Off", 0}, {"On", 1}, {"Auto", 2}};
  output.WriteQualifiedParameter(e, GlowFieldFlag_Value | GlowFieldFlag_EnumMap, TPath{1, 4});
  SGlowParameter octets;
  octets.Value.Type = GlowParameterType_Octets;
  // 0xFE and 0xFF mark the start and end of an S101 frame, so they must be escaped on the way out
  // and restored on the way in. The 0x00 shows that octets do not end at a zero.
  octets.Value.Octets = {0x00, 0xFF, 0xFE};
  output.WriteQualifiedParameter(octets, GlowFieldFlag_Value, TPath{1, 5});
  SGlowParameter trigger;
  trigger.Value.Type = GlowParameterType_Trigger;
  output.WriteQualifiedParameter(trigger, GlowFieldFlag_Value, TPath{1, 6});

  SGlowCommand getDirectory;
  // The command is wrapped in an empty qualified node with the path 1.2, so the reader reports
  // that node before the command. The default command number is 32, GetDirectory.
  output.WriteQualifiedCommand(getDirectory, TPath{1, 2}, EGlowElementType::Node);
  getDirectory.HasDirFieldMask = true;
  getDirectory.DirFieldMask = kGlowDirFieldMaskAll;
  // With an empty path there is no element to wrap the command in. It stands directly in the root,
  // and just the command's own line is expected.
  output.WriteQualifiedCommand(getDirectory, TPath{}, EGlowElementType::Node);
  output.WriteQualifiedCommand(getDirectory, TPath{7}, EGlowElementType::Matrix);

  SGlowMatrix matrix;
  matrix.Identifier = "Router";
  matrix.Type = GlowMatrixType_NToN;
  matrix.AddressingMode = GlowMatrixAddressingMode_NonLinear;
  matrix.TargetCount = 2;
  matrix.SourceCount = 3;
  matrix.Targets = {4, 9};
  // 300 takes two content bytes as a BER integer, while the other numbers take one.
  matrix.Sources = {1, 2, 300};
  matrix.ParametersLocation.Kind = SGlowParametersLocation::EKind::BasePath;
  matrix.ParametersLocation.BasePath = {7, 1};
  output.WriteQualifiedMatrix(matrix, TPath{7});
  // The prefix opens matrix 7 again and the suffix closes it, with the connections in between. For
  // the reader this is a further matrix element without contents, hence the second bare "matrix 7
  // " line.
  output.WriteConnectionsPrefix(TPath{7});
  output.WriteConnection({4, {1, 300}, GlowConnectionOperation_Absolute, GlowConnectionDisposition_Tally});
  // A connection without sources has to arrive too, here as "op2" with nothing behind it.
  output.WriteConnection({9, {}, GlowConnectionOperation_Disconnect, GlowConnectionDisposition_Locked});
  output.WriteConnectionsSuffix();
  const TBytes frames = output.FinishPackage();

  TRecorder recorder;
  // An assertion rather than an expectation, because the indexing below needs the elements to be
  // there.
  ASSERT_EQ(recorder.Read(frames), "");
  EXPECT_EQ(recorder.Lines, (std::vector<std::string>{
                                "node 1 Mixer 3",
                                "parameter 1.3 Gain " + std::to_string((0x3FFF & ~GlowFieldFlag_Enumeration) |
                                                                       GlowFieldFlag_SchemaIdentifiers),
                                "parameter 1.4  " + std::to_string(GlowFieldFlag_Value | GlowFieldFlag_EnumMap),
                                "parameter 1.5  4",
                                "parameter 1.6  4",
                                "node 1.2  0",  // the command's container, with no fields
                                "command 1.2 32",
                                "command  32 mask -1",
                                "command 7 32 mask -1",
                                "matrix 7 ",  // a matrix comes after its children, before its connections
                                "matrix 7 Router",
                                "matrix 7 ",
                                "connection 7 4 op0 1 300",
                                "connection 7 9 op2",
                            }));
  const SGlowParameter& back = recorder.Parameters[0];
  EXPECT_EQ(back.Value.Integer, -125);
  EXPECT_EQ(back.Minimum.Integer, -1000);
  EXPECT_EQ(back.Maximum.Real, 10.5);
  EXPECT_EQ(back.Access, GlowAccess_ReadWrite);
  EXPECT_EQ(back.Format, "%d dB");
  EXPECT_EQ(back.Factor, 10);
  EXPECT_FALSE(back.IsOnline);
  EXPECT_EQ(back.Formula, "$/10\n$*10");
  EXPECT_EQ(back.Step, 2);
  EXPECT_EQ(back.Type, GlowParameterType_Integer);
  EXPECT_EQ(back.StreamIdentifier, 17);
  EXPECT_EQ(back.SchemaIdentifiers, "de.l-s-b.emberplus.x");
  // An integer of an enumerated parameter is an enumeration index.
  EXPECT_EQ(recorder.Parameters[1].Value.Type, GlowParameterType_Enum);
  EXPECT_EQ(recorder.Parameters[1].EnumMap.size(), 3u);
  EXPECT_EQ(recorder.Parameters[1].EnumMap[2], (std::pair<std::string, int64_t>{"Auto", 2}));
  EXPECT_EQ(recorder.Parameters[2].Value.Octets, (TBytes{0x00, 0xFF, 0xFE}));
  EXPECT_EQ(recorder.Parameters[3].Value.Type, GlowParameterType_None);  // a trigger is written as NULL
  // Index 1 is the matrix with contents. Index 0 is the container of the GetDirectory command and
  // index 2 that of the connections.
  EXPECT_EQ(recorder.Matrices[1].Type, GlowMatrixType_NToN);
  EXPECT_EQ(recorder.Matrices[1].Targets, (TPath{4, 9}));
  EXPECT_EQ(recorder.Matrices[1].Sources, (TPath{1, 2, 300}));
  EXPECT_EQ(recorder.Matrices[1].ParametersLocation.BasePath, (TPath{7, 1}));
}

TEST(GlowReaderTest, GetDirectoryOnTheRootIsThePublishedMessage) {
  TGlowOutput output;
  output.BeginPackage();
  output.WriteQualifiedCommand(SGlowCommand(), TPath{}, EGlowElementType::Node);
  output.FinishPackage();
  // From the outside in: root 0x60, element collection 0x6B, entry 0xA0, Command 0x62, and its
  // number as INTEGER 0x20, which is 32. The lengths shrink from 0x0B to 0x03 with each level.
  EXPECT_EQ(output.Message(), (TBytes{0x60, 0x0B, 0x6B, 0x09, 0xA0, 0x07, 0x62, 0x05, 0xA0, 0x03, 0x02, 0x01, 0x20}));
}

// A plain (not qualified) tree in indefinite lengths, as some providers send it, with a
// function (read with its path) and a template (skipped) in between.
TEST(GlowReaderTest, PlainTreesInIndefiniteLengthsGiveFullPaths) {
  // clang-format off
  const TBytes message = {
    0x60, 0x80, 0x6B, 0x80,
      0xA0, 0x80, 0x63, 0x80,                                   // Node
        0xA0, 0x03, 0x02, 0x01, 0x02,                           //   number 2
        0xA1, 0x80, 0x31, 0x80, 0xA0, 0x05, 0x0C, 0x03, 'a', 'b', 'c', 0x00, 0x00, 0x00, 0x00,
        0xA2, 0x80, 0x64, 0x80,                                 //   children
          0xA0, 0x80, 0x73, 0x80, 0xA0, 0x03, 0x02, 0x01, 0x09, 0x00, 0x00, 0x00, 0x00,  // Function 9
          0xA0, 0x80, 0x61, 0x80,                               //   Parameter
            0xA0, 0x03, 0x02, 0x01, 0x05,                       //     number 5
            0xA1, 0x80, 0x31, 0x80,
              0xA2, 0x03, 0x01, 0x01, 0xFF,                     //     value true
              0xAD, 0x03, 0x02, 0x01, 0x04,                     //     type boolean
            0x00, 0x00, 0x00, 0x00,
            0xA2, 0x80, 0x64, 0x80,                             //     children of a parameter
              0xA0, 0x80, 0x62, 0x80, 0xA0, 0x03, 0x02, 0x01, 0x20, 0x00, 0x00, 0x00, 0x00,  // Command
            0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00,
      0xA0, 0x80, 0x78, 0x80, 0xA0, 0x03, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00,  // Template: skipped
    0x00, 0x00, 0x00, 0x00,
  };
  // clang-format on
  TRecorder recorder;
  ASSERT_EQ(recorder.Read(Framed(message)), "");
  // The mask 2052 is 2048 + 4, type and value. The paths are put together from the numbers of the
  // enclosing elements, 2 and then 5, and the template leaves no line.
  EXPECT_EQ(recorder.Lines,
            (std::vector<std::string>{"node 2 abc 1", "function 2.9  0", "parameter 2.5  2052", "command 2.5 32"}));
  EXPECT_TRUE(recorder.Parameters[0].Value.Boolean);
}

// The faulty message and a good one go to the reader in a single call, so the good node can arrive
// only if the reader goes on behind the fault.
TEST(GlowReaderTest, BadMessagesAreReportedAndTheStreamGoesOn) {
  TGlowOutput output;
  output.BeginPackage();
  SGlowNode node;
  node.Identifier = "ok";
  output.WriteQualifiedNode(node, GlowFieldFlag_Identifier, TPath{1});
  const TBytes good = output.FinishPackage();

  // A node whose path holds one number beyond the path limit.
  TBytes deep;
  {
    TBerWriter w;
    w.Begin(kBerApplication, 0);
    w.Begin(kBerApplication, 11);
    w.BeginContext(0);
    w.Begin(kBerApplication, 10);
    w.WriteContextRelativeOid(0, std::vector<int32_t>(kGlowMaxPathLength + 1, 1));
    // The count must match the levels still open: root, collection, entry and node.
    // WriteContextRelativeOid leaves none open.
    test::EndLevels(w, 4);
    deep = w.TakeBytes();
  }
  // A node in plain form below a qualified one whose path is at the limit.
  TBytes deepChild;
  {
    TBerWriter w;
    w.Begin(kBerApplication, 0);
    w.Begin(kBerApplication, 11);
    w.BeginContext(0);
    w.Begin(kBerApplication, 10);
    // Exactly at the limit of 128, so this node is accepted and reported. The child with number 5
    // would have a path of 129 numbers and is refused, which makes one emitted element for this
    // row.
    w.WriteContextRelativeOid(0, std::vector<int32_t>(kGlowMaxPathLength, 1));
    w.BeginContext(1);
    w.Begin(kBerUniversal, kBerSet);
    w.WriteContextUtf8(0, "edge");
    w.End();
    w.End();
    w.BeginContext(2);
    w.Begin(kBerApplication, 4);
    w.BeginContext(0);
    w.Begin(kBerApplication, 3);
    w.WriteContextInteger(0, 5);
    // Four levels down to the qualified node and four more for the children, the collection, the
    // entry and the child. The contents were closed above.
    test::EndLevels(w, 8);
    deepChild = w.TakeBytes();
  }

  struct Case {
    const char* Name;
    TBytes Message;
    const char* Error;
    size_t Emitted;  // elements handed out before the fault
  };
  // In the truncated row the root announces 5 bytes and 4 follow. In the string row the tag 0x0C,
  // a UTF8String, stands where 0x02 for an INTEGER belongs, and the content byte 0xFF of the last
  // row is -1.
  const Case cases[] = {
      {"path beyond 128 numbers", deep, "EmberPlus error 8: path longer than 128 numbers (element skipped)", 0},
      {"child beyond 128 numbers", deepChild, "EmberPlus error 8: path longer than 128 numbers (element skipped)", 1},
      {"truncated BER", {0x60, 0x05, 0x6B, 0x03, 0xA0, 0x01}, "EmberPlus error 6: value beyond its container", 0},
      {"string where a number belongs",
       {0x60, 0x0B, 0x6B, 0x09, 0xA0, 0x07, 0x63, 0x05, 0xA0, 0x03, 0x0C, 0x01, 'x'},
       "EmberPlus error 9: INTEGER expected (element skipped)",
       0},
      {"node without number",
       {0x60, 0x06, 0x6B, 0x04, 0xA0, 0x02, 0x63, 0x00},
       "EmberPlus error 9: node without number (element skipped)",
       0},
      {"negative number",
       {0x60, 0x0B, 0x6B, 0x09, 0xA0, 0x07, 0x63, 0x05, 0xA0, 0x03, 0x02, 0x01, 0xFF},
       "EmberPlus error 9: negative element number (element skipped)",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRecorder recorder;
    TBytes stream = Framed(c.Message);
    stream.insert(stream.end(), good.begin(), good.end());
    // The error surfaces after the whole chunk has been worked through, so the good node behind it
    // is already recorded when Read returns the text.
    EXPECT_EQ(recorder.Read(stream), c.Error);
    // One more than Emitted for the good node. The assertion also keeps back() away from an empty
    // list.
    ASSERT_EQ(recorder.Lines.size(), c.Emitted + 1);
    EXPECT_EQ(recorder.Lines.back(), "node 1 ok 1");
  }
}

// A directory answer of three parameters whose middle one is broken: only the broken field (or,
// when its address is broken, the element) is lost; the neighbours arrive whole.
TEST(GlowReaderTest, ABrokenElementOrFieldCostsOnlyItself) {
  using TWrite = std::function<void(TBerWriter&)>;
  // Writes the qualified parameter 1.iNumber with an identifier and a real value. iExtra runs
  // while the contents SET is still open, so the broken field lands beside the good ones.
  auto parameter = [](TBerWriter& w, int32_t iNumber, const std::string& iIdentifier, double iValue,
                      const TWrite& iExtra) {
    w.BeginContext(0);
    w.Begin(kBerApplication, 9);  // QualifiedParameter
    w.WriteContextRelativeOid(0, TPath{1, iNumber});
    w.BeginContext(1);
    w.Begin(kBerUniversal, kBerSet);
    w.WriteContextUtf8(0, iIdentifier);
    w.WriteContextReal(2, iValue);
    // The neighbours pass nullptr, and calling an empty std::function would throw.
    if (iExtra) iExtra(w);
    test::EndLevels(w, 4);
  };
  // Puts the element under test between the parameters 1.1 and 1.3, so that losses before and
  // after it both show.
  auto message = [&](const TWrite& iMiddle) {
    TBerWriter w;
    w.Begin(kBerApplication, 0);
    w.Begin(kBerApplication, 11);
    parameter(w, 1, "a", 12.5, nullptr);
    iMiddle(w);
    parameter(w, 3, "c", -6.5, nullptr);
    w.End();
    w.End();
    return w.TakeBytes();
  };
  // A field that was skipped must not leave its bit in the mask, so the broken parameter has the
  // same mask as its neighbours.
  const uint32_t idValue = GlowFieldFlag_Identifier | GlowFieldFlag_Value;
  struct Case {
    const char* Name;
    TWrite Middle;
    std::string MiddleLine;  // empty: the element is skipped
    const char* Error;
  };
  // The first four rows break a field inside the contents and keep the parameter. The last breaks
  // the element's own number; without it there is no path to report, and the whole element goes.
  const Case cases[] = {
      {"access of 4",
       [&](TBerWriter& w) { parameter(w, 2, "b", 0.1, [](TBerWriter& x) { x.WriteContextInteger(5, 4); }); },
       "parameter 1.2 b " + std::to_string(idValue),
       "EmberPlus error 9: enumeration value out of range (field skipped)"},
      {"type 9", [&](TBerWriter& w) { parameter(w, 2, "b", 0.1, [](TBerWriter& x) { x.WriteContextInteger(13, 9); }); },
       "parameter 1.2 b " + std::to_string(idValue),
       "EmberPlus error 9: enumeration value out of range (field skipped)"},
      {"factor beyond 32 bits",
       [&](TBerWriter& w) {
         parameter(w, 2, "b", 0.1, [](TBerWriter& x) { x.WriteContextInteger(8, int64_t{1} << 40); });
       },
       "parameter 1.2 b " + std::to_string(idValue), "EmberPlus error 9: number beyond 32 bits (field skipped)"},
      {"value of unknown type",
       [&](TBerWriter& w) {
         parameter(w, 2, "b", 0.1, [](TBerWriter& x) {
           x.BeginContext(12);  // default value: an OBJECT IDENTIFIER
           x.Begin(kBerUniversal, 6);
           x.End();
           x.End();
         });
       },
       "parameter 1.2 b " + std::to_string(idValue), "EmberPlus error 9: value of unknown type (field skipped)"},
      {"element number beyond 32 bits",
       [](TBerWriter& w) {
         w.BeginContext(0);
         w.Begin(kBerApplication, 1);  // Parameter, plain form
         // 2^40 is a well-formed BER integer but too large for a 32-bit element number.
         w.WriteContextInteger(0, int64_t{1} << 40);
         w.End();
         w.End();
       },
       "", "EmberPlus error 9: number beyond 32 bits (element skipped)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRecorder recorder;
    EXPECT_EQ(recorder.Read(Framed(message(c.Middle))), c.Error);
    std::vector<std::string> expected = {"parameter 1.1 a " + std::to_string(idValue)};
    if (!c.MiddleLine.empty()) expected.push_back(c.MiddleLine);
    expected.push_back("parameter 1.3 c " + std::to_string(idValue));
    EXPECT_EQ(recorder.Lines, expected);
    // The expected lines are all parameters, so both lists must have the same length. This has to
    // hold before the indexing below.
    ASSERT_EQ(recorder.Parameters.size(), expected.size());
    EXPECT_EQ(recorder.Parameters.back().Value.Real, -6.5);
    // If the middle element was skipped, index 1 is the third parameter, so its value is compared
    // just for rows that keep the middle one.
    if (!c.MiddleLine.empty()) {
      EXPECT_EQ(recorder.Parameters[1].Value.Real, 0.1);
    }
  }
}

// Some providers put a node's children before its contents: the node still comes first, whole.
TEST(GlowReaderTest, ContentsAfterChildrenAreNotLost) {
  // On the wire the order is the node's number, its children, and its contents last; the parameter
  // below it is laid out the same way.
  TBerWriter w;
  w.Begin(kBerApplication, 0);
  w.Begin(kBerApplication, 11);
  w.BeginContext(0);
  w.Begin(kBerApplication, 3);  // Node 4
  w.WriteContextInteger(0, 4);
  w.BeginContext(2);
  w.Begin(kBerApplication, 4);
  w.BeginContext(0);
  w.Begin(kBerApplication, 1);  // Parameter 4.7 with children before its contents too
  w.WriteContextInteger(0, 7);
  // An empty child collection, there just to come before the parameter's contents.
  w.BeginContext(2);
  w.Begin(kBerApplication, 4);
  w.End();
  w.End();
  w.BeginContext(1);
  w.Begin(kBerUniversal, kBerSet);
  w.WriteContextUtf8(0, "gain");
  w.WriteContextReal(2, -20.0);
  // Closes the parameter and the child collection around it, but leaves root, collection, entry
  // and node open, so that the node's contents can follow.
  test::EndLevels(w, 6);
  w.BeginContext(1);
  w.Begin(kBerUniversal, kBerSet);
  w.WriteContextUtf8(0, "mixer");
  w.WriteContextBoolean(3, false);
  test::EndLevels(w, 6);
  TRecorder recorder;
  ASSERT_EQ(recorder.Read(Framed(w.TakeBytes())), "");
  // The reverse of the order in the bytes: the reader has to find the node's contents before it
  // hands out the parameter inside it.
  EXPECT_EQ(recorder.Lines,
            (std::vector<std::string>{
                "node 4 mixer " + std::to_string(GlowFieldFlag_Identifier | GlowFieldFlag_IsOnline),
                "parameter 4.7 gain " + std::to_string(GlowFieldFlag_Identifier | GlowFieldFlag_Value)}));
  EXPECT_EQ(recorder.Parameters[0].Value.Real, -20.0);
}

// The type must be set along with the number, since it tells which member of the value counts.
SGlowValue Real(double iValue) {
  SGlowValue value;
  value.Type = GlowParameterType_Real;
  value.Real = iValue;
  return value;
}

// An Invoke of function 5.1 with the arguments 12.5 and -6.5, byte for byte: QualifiedFunction is
// [APPLICATION 20], Command [APPLICATION 2] with number 33, Invocation [APPLICATION 22] holding
// [0] invocationId and [1] the arguments as SEQUENCE OF [0] Value.
TEST(GlowReaderTest, InvokeIsWrittenWithTheStandardsTags) {
  SGlowCommand invoke;
  invoke.Number = kGlowCommandInvoke;
  // The identifier is an optional field with its own flag, which the reader has to set again on
  // its side.
  invoke.HasInvocationId = true;
  invoke.InvocationId = 3;
  // In the bytes below a real is a sign byte, an exponent and a mantissa read as 1.xxx in binary.
  // 0x19 is 11001, so 1.5625 times 2^3 gives 12.5; 0x0D is 1101, so 1.625 times 2^2 gives 6.5, and
  // 0xC0 in place of 0x80 makes it negative.
  invoke.Arguments = {Real(12.5), Real(-6.5)};
  TGlowOutput output;
  output.BeginPackage();
  output.WriteQualifiedCommand(invoke, TPath{5, 1}, EGlowElementType::Function);
  const TBytes frames = output.FinishPackage();
  // clang-format off
  EXPECT_EQ(output.Message(), (TBytes{
    0x60, 0x34, 0x6B, 0x32, 0xA0, 0x30,
      0x74, 0x2E, 0xA0, 0x04, 0x0D, 0x02, 0x05, 0x01,               // QualifiedFunction 5.1
        0xA2, 0x26, 0x64, 0x24, 0xA0, 0x22,                         //   children
          0x62, 0x20, 0xA0, 0x03, 0x02, 0x01, 0x21,                 //   Command 33
            0xA2, 0x19, 0x76, 0x17, 0xA0, 0x03, 0x02, 0x01, 0x03,   //     Invocation 3
              0xA1, 0x10, 0x30, 0x0E,                               //     arguments
                0xA0, 0x05, 0x09, 0x03, 0x80, 0x03, 0x19,           //       12.5
                0xA0, 0x05, 0x09, 0x03, 0xC0, 0x02, 0x0D}));        //       -6.5
  // clang-format on
  TRecorder recorder;
  ASSERT_EQ(recorder.Read(frames), "");
  // The function is reported first with no fields, since it is just the container of the command.
  EXPECT_EQ(recorder.Lines, (std::vector<std::string>{"function 5.1  0", "command 5.1 33"}));
  ASSERT_EQ(recorder.Commands.size(), 1u);
  EXPECT_TRUE(recorder.Commands[0].HasInvocationId);
  EXPECT_EQ(recorder.Commands[0].InvocationId, 3);
  ASSERT_EQ(recorder.Commands[0].Arguments.size(), 2u);
  EXPECT_EQ(recorder.Commands[0].Arguments[0].Real, 12.5);
  EXPECT_EQ(recorder.Commands[0].Arguments[1].Real, -6.5);
}

// A function's description (QualifiedFunction [APPLICATION 20] with TupleItemDescription
// [APPLICATION 21] entries) and an InvocationResult ([APPLICATION 23] in the root) written here
// with the tags as numbers, so neither side's constants are trusted; the output writes the
// function to the same bytes.
TEST(GlowReaderTest, FunctionsAndResultsAreReadWithTheStandardsTags) {
  // Writes one entry of an argument or result list: the type number under [0] and the name under
  // [1].
  auto item = [](TBerWriter& w, int64_t iType, const std::string& iName) {
    w.BeginContext(0);
    w.Begin(kBerApplication, 21);
    w.WriteContextInteger(0, iType);
    w.WriteContextUtf8(1, iName);
    w.End();
    w.End();
  };
  TBerWriter w;
  test::BeginQualifiedContents(w, 20, TPath{5, 1});
  w.WriteContextUtf8(0, "Add");
  w.WriteContextUtf8(1, "Adds");
  w.BeginContext(2);
  w.Begin(kBerUniversal, kBerSequence);
  // The type numbers are written out: 2 is a real, 1 an integer and 3, further down, a string.
  // They must agree with the constants used for add.
  item(w, 2, "a");
  item(w, 1, "b");
  w.End();
  w.End();
  w.BeginContext(3);
  w.Begin(kBerUniversal, kBerSequence);
  item(w, 3, "sum");
  // Two levels for the result list and the six that BeginQualifiedContents opened down to the
  // contents SET.
  test::EndLevels(w, 8);
  const TBytes function = w.TakeBytes();

  SGlowFunction add;
  add.Identifier = "Add";
  add.Description = "Adds";
  add.Arguments = {{GlowParameterType_Real, "a"}, {GlowParameterType_Integer, "b"}};
  add.Result = {{GlowParameterType_String, "sum"}};
  const uint32_t all = GlowFunctionField_Identifier | GlowFunctionField_Description | GlowFunctionField_Arguments |
                       GlowFunctionField_Result;
  TGlowOutput output;
  output.BeginPackage();
  output.WriteQualifiedFunction(add, all, TPath{5, 1});
  output.FinishPackage();
  // Message() is the bare BER without frames, so it can be compared with what the writer made by
  // hand.
  EXPECT_EQ(output.Message(), function);

  // Result 6.0 (12.5 + -6.5) with success true.
  const TBytes result = {0x60, 0x17, 0x77, 0x15, 0xA0, 0x03, 0x02, 0x01, 0x03, 0xA1, 0x03, 0x01, 0x01,
                         0xFF, 0xA2, 0x09, 0x30, 0x07, 0xA0, 0x05, 0x09, 0x03, 0x80, 0x02, 0x03};
  TRecorder recorder;
  TBytes stream = Framed(function);
  const TBytes framedResult = Framed(result);
  // Both messages go into one stream, which also shows that a result can follow a description in
  // the same chunk.
  stream.insert(stream.end(), framedResult.begin(), framedResult.end());
  ASSERT_EQ(recorder.Read(stream), "");
  EXPECT_EQ(recorder.Lines, (std::vector<std::string>{"function 5.1 Add " + std::to_string(all), "result 3 success"}));
  ASSERT_EQ(recorder.Functions.size(), 1u);
  ASSERT_EQ(recorder.Results.size(), 1u);
  EXPECT_EQ(recorder.Functions[0].Description, "Adds");
  EXPECT_EQ(recorder.Functions[0].Arguments, add.Arguments);
  EXPECT_EQ(recorder.Functions[0].Result, add.Result);
  ASSERT_EQ(recorder.Results[0].Result.size(), 1u);
  EXPECT_EQ(recorder.Results[0].Result[0].Type, GlowParameterType_Real);
  EXPECT_EQ(recorder.Results[0].Result[0].Real, 6.0);

  // Every kind of value comes back from the output's result, and a result without the success
  // field counts as success.
  SGlowValue integer, text, boolean, octets, null;
  // null keeps its default type None, so it has to come back as a value in its place and not
  // vanish from the list.
  integer.Type = GlowParameterType_Integer;
  integer.Integer = -7;
  text.Type = GlowParameterType_String;
  text.String = "abc";
  boolean.Type = GlowParameterType_Boolean;
  octets.Type = GlowParameterType_Octets;
  octets.Octets = {0x0A, 0xFF};
  // A second recorder, so that its counts start at zero.
  TRecorder back;
  ASSERT_EQ(
      back.Read(TGlowOutput().InvocationResultPackage(4, false, {integer, Real(0.1), text, boolean, octets, null})),
      "");
  ASSERT_EQ(back.Lines, (std::vector<std::string>{"result 4 failure"}));
  ASSERT_EQ(back.Results.size(), 1u);
  // Refers into back.Results. The next Read can append there and move the elements, so values must
  // not be used after it.
  const auto& values = back.Results[0].Result;
  ASSERT_EQ(values.size(), 6u);
  EXPECT_EQ(values[0].Integer, -7);
  EXPECT_EQ(values[1].Real, 0.1);
  EXPECT_EQ(values[2].String, "abc");
  EXPECT_EQ(values[3].Type, GlowParameterType_Boolean);
  EXPECT_EQ(values[4].Octets, (TBytes{0x0A, 0xFF}));
  EXPECT_EQ(values[5].Type, GlowParameterType_None);
  // A result with nothing but its identifier 9. The missing success field has to be taken as
  // success.
  ASSERT_EQ(back.Read(Framed({0x60, 0x07, 0x77, 0x05, 0xA0, 0x03, 0x02, 0x01, 0x09})), "");
  EXPECT_EQ(back.Lines.back(), "result 9 success");
}

// A broken argument description costs that field (the positions of the others would be wrong),
// a broken invocation result costs itself; what follows is read.
TEST(GlowReaderTest, BrokenFunctionPartsCostOnlyThemselves) {
  using TWrite = std::function<void(TBerWriter&)>;
  // iArgument writes the content of a single argument entry. The description "after" follows the
  // broken list, so it arrives only if the reader finds the end of the skipped field.
  auto function = [](const TWrite& iArgument) {
    TBerWriter w;
    test::BeginQualifiedContents(w, 20, TPath{5, 1});
    w.WriteContextUtf8(0, "Add");
    w.BeginContext(2);
    w.Begin(kBerUniversal, kBerSequence);
    w.BeginContext(0);
    w.Begin(kBerApplication, 21);
    iArgument(w);
    // Ends the argument list but not the contents SET, so the description still belongs to the
    // same function.
    test::EndLevels(w, 4);
    w.WriteContextUtf8(1, "after");
    test::EndLevels(w, 6);
    return w.TakeBytes();
  };
  // Writes an invocation result with iValues reals and, on request, the identifier 5.
  auto result = [](size_t iValues, bool iWithId) {
    TBerWriter w;
    w.Begin(kBerApplication, 0);
    w.Begin(kBerApplication, 23);
    if (iWithId) w.WriteContextInteger(0, 5);
    w.BeginContext(2);
    w.Begin(kBerUniversal, kBerSequence);
    for (size_t i = 0; i < iValues; ++i) w.WriteContextReal(0, 12.5);
    test::EndLevels(w, 4);
    return w.TakeBytes();
  };
  // The arguments bit is missing: one bad entry drops the whole list, while identifier and
  // description stay.
  const std::string named = std::to_string(GlowFunctionField_Identifier | GlowFunctionField_Description);
  struct Case {
    const char* Name;
    TBytes Message;
    std::vector<std::string> Lines;
    const char* Error;
  };
  // 256 values are the most a result may hold, and 257 drop it. A dropped result calls no
  // callback, so those rows expect no line of their own.
  const Case cases[] = {
      {"argument type 9",
       function([](TBerWriter& w) { w.WriteContextInteger(0, 9); }),
       {"function 5.1 Add " + named},
       "EmberPlus error 9: enumeration value out of range (field skipped)"},
      {"argument without type",
       function([](TBerWriter& w) { w.WriteContextUtf8(1, "a"); }),
       {"function 5.1 Add " + named},
       "EmberPlus error 9: tuple item without type (field skipped)"},
      {"result without identifier",
       result(1, false),
       {},
       "EmberPlus error 9: invocation result without identifier (invocation result skipped)"},
      {"result of 257 values", result(257, true), {}, "EmberPlus error 9: tuple too long (invocation result skipped)"},
      {"result of 256 values", result(256, true), {"result 5 success"}, ""},
  };
  TGlowOutput output;
  output.BeginPackage();
  SGlowNode node;
  node.Identifier = "ok";
  output.WriteQualifiedNode(node, GlowFieldFlag_Identifier, TPath{1});
  const TBytes good = output.FinishPackage();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRecorder recorder;
    TBytes stream = Framed(c.Message);
    stream.insert(stream.end(), good.begin(), good.end());
    EXPECT_EQ(recorder.Read(stream), c.Error);
    // The good node must come after whatever the row itself delivers, in the rows with an error as
    // well as in the one without.
    std::vector<std::string> expected = c.Lines;
    expected.push_back("node 1 ok 1");
    EXPECT_EQ(recorder.Lines, expected);
  }
}

TEST(GlowReaderTest, KeepAlivesAndOtherPackagesReachTheirCallback) {
  TRecorder recorder;
  TBytes stream = S101EncodeKeepAliveRequest();
  const TBytes response = S101EncodeKeepAliveResponse();
  // Request and response arrive in one chunk and must be told apart as two packages.
  stream.insert(stream.end(), response.begin(), response.end());
  ASSERT_EQ(recorder.Read(stream), "");
  EXPECT_EQ(recorder.Lines, (std::vector<std::string>{"keep-alive request", "other 2"}));
}

TEST(GlowReaderTest, AnExceptionFromACallbackEndsTheChunkButNotTheReader) {
  TGlowOutput output;
  output.BeginPackage();
  SGlowNode node;
  output.WriteQualifiedNode(node, 0, TPath{1});
  const TBytes one = output.FinishPackage();
  TBytes two = one;
  // The same package twice in one chunk, so there is something left to read when the first
  // callback throws.
  two.insert(two.end(), one.begin(), one.end());

  TGlowReader reader;
  int calls = 0;
  reader.OnNode = [&](const SGlowNode&, uint32_t, TGlowPath) {
    // Stands for a failure in the receiver and is no EEmberPlusError. The reader has to let it
    // through instead of collecting it like a decoding error.
    if (++calls == 1) throw Exception("Duplicate identifier: x");
  };
  EXPECT_THROW(reader.ReadBytes(two), Exception);
  EXPECT_EQ(calls, 1);
  // The count goes to 2 and not to 3: the second package of the interrupted chunk is dropped, and
  // the reader starts afresh with the new bytes.
  reader.ReadBytes(one);
  EXPECT_EQ(calls, 2);
}

TEST(GlowReaderTest, OutputRefusesWhatItCannotWrite) {
  TGlowOutput output;
  // No package has been begun yet.
  EXPECT_THROW(output.WriteQualifiedNode(SGlowNode(), 0, TPath{1}), EEmberPlusError);
  output.BeginPackage();
  // A package is open, but WriteConnectionsPrefix has not been called, so the connection has no
  // matrix to belong to.
  EXPECT_THROW(output.WriteConnection(SGlowConnection()), EEmberPlusError);
  // One number beyond the limit the reader enforces, so the output does not produce paths that its
  // own reader would refuse.
  EXPECT_THROW(output.WriteQualifiedNode(SGlowNode(), 0, TPath(kGlowMaxPathLength + 1, 1)), EEmberPlusError);
  // Element numbers must not be negative; the reader refuses them as well.
  EXPECT_THROW(output.WriteQualifiedNode(SGlowNode(), 0, TPath{-1}), EEmberPlusError);
}

}  // namespace
}  // namespace quintor
