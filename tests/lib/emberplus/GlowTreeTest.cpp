/*
 * Exercises the element tree behind Ember+ nodes, parameters and matrices, from building and
 * looking up elements to sending them over the wire and back. Most tests build a fresh tree,
 * change it through its nodes and check paths, numbers and field bits. Those bits run through all
 * of it: setters turn them on, writing masks them, and reading applies just the parts of a record
 * whose bits are passed. The round-trip test joins these steps by writing elements into a package,
 * decoding the frames with the reader and filling a second tree from the result.
 */
#include "lib/emberplus/GlowTree.h"

#include <gtest/gtest.h>

#include <optional>

#include "lib/emberplus/EmberPlusValueMapping.h"

#include <cmath>

#include "lib/emberplus/EmberPlusBase.h"
#include "lib/emberplus/GlowOutput.h"
#include "lib/emberplus/GlowReader.h"

namespace quintor {
namespace {

using TPath = std::vector<int32_t>;

// Turns a refusal into text that can be compared. An empty result means nothing was thrown; an
// exception not derived from Exception passes through and fails the test.
std::string ErrorOf(const std::function<void()>& iAction) {
  try {
    iAction();
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

// The tree stores and finds an element by its plain identifier, and the escaped form is derived
// from it. An underscore goes in front when the first byte is not an ASCII letter or underscore,
// so "3dB" becomes "_3dB" while "_x" stays as it is.
TEST(GlowTreeTest, IdentifiersAreEscapedOnlyForTheWire) {
  TGlowTree tree;
  struct Case {
    const char* Identifier;
    const char* Escaped;
  };
  // All cases go into one tree as siblings, so the identifiers must differ from each other or
  // AddNode would refuse them. The last one is a two-byte UTF-8 letter, which also gets the
  // prefix.
  const Case cases[] = {{"Main", "Main"}, {"_x", "_x"},  {"3dB", "_3dB"},
                        {"", "_"},        {"-a", "_-a"}, {"\xC3\xA4", "_\xC3\xA4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Identifier);
    TGlowTreeNode* node = tree.RootNode()->AddNode(c.Identifier);
    EXPECT_EQ(node->EscapedIdentifier(), c.Escaped);
    EXPECT_EQ(node->IdentifierPath(), c.Identifier);
    TGlowTreeElement* found;
    EXPECT_TRUE(tree.RootNode()->TryFindElementByIdentifier(c.Identifier, found));
    EXPECT_EQ(found, node);
  }
}

TEST(GlowTreeTest, FindOrCreateParameterBuildsTheNodesOnTheWay) {
  TGlowTree tree;
  TGlowTreeParameter* level = tree.FindOrCreateParameter("Connections/Console1/channel/2/level");
  EXPECT_EQ(level->IdentifierPath(), "Connections/Console1/channel/2/level");
  // Each of the five segments is the first child of its parent, and automatic numbering starts at
  // 0, hence five zeros.
  EXPECT_EQ(level->Path(), (TPath{0, 0, 0, 0, 0}));
  EXPECT_EQ(level->Fields(), uint32_t{GlowFieldFlag_Identifier | GlowFieldFlag_IsOnline});
  EXPECT_EQ(level->Parent()->EscapedIdentifier(), "_2");
  EXPECT_EQ(level->Parent()->Identifier(), "2");
  // Asking again returns the same object instead of adding a second one, so callers may keep the
  // pointer and repeat the call.
  EXPECT_EQ(tree.FindOrCreateParameter("Connections/Console1/channel/2/level"), level);

  TGlowTreeParameter* gain = tree.FindOrCreateParameter("Connections/Console1/channel/2/gain");
  EXPECT_EQ(gain->Path(), (TPath{0, 0, 0, 0, 1}));
  TGlowTreeParameter* top = tree.FindOrCreateParameter("top");
  // A path of one segment lands directly under the root. "Connections" already took number 0
  // there, so this one gets 1.
  EXPECT_EQ(top->Path(), TPath{1});
  EXPECT_EQ(top->Parent(), tree.RootNode());

  TGlowTreeElement* element;
  ASSERT_TRUE(tree.TryFindElementByPath(TPath{0, 0, 0, 0, 1}, element));
  EXPECT_EQ(element, gain);
  ASSERT_TRUE(tree.TryFindElementByIdentifierPath("Connections/Console1/channel/2/level", element));
  EXPECT_EQ(element, level);
  // The empty number path stands for the root itself and counts as found.
  ASSERT_TRUE(tree.TryFindElementByPath({}, element));
  EXPECT_EQ(element, tree.RootNode());
  // Missing numbers, paths through a parameter and case differences all fail.
  EXPECT_FALSE(tree.TryFindElementByPath(TPath{0, 5}, element));
  EXPECT_FALSE(tree.TryFindElementByPath(TPath{1, 0}, element));
  EXPECT_FALSE(tree.TryFindElementByIdentifierPath("top/x", element));
  EXPECT_FALSE(tree.TryFindElementByIdentifierPath("connections", element));
  // A doubled slash makes an empty segment, which is looked up like any other and not skipped.
  EXPECT_FALSE(tree.TryFindElementByIdentifierPath("Connections//Console1", element));
}

TEST(GlowTreeTest, FindOrCreateRefusesElementsOfTheOtherKind) {
  TGlowTree tree;
  tree.FindOrCreateParameter("a/p");
  EXPECT_EQ(ErrorOf([&] { tree.FindOrCreateParameter("a"); }), "Element \"a\" exists but is not a parameter");
  // The walk stops at "a/p", the first element of the wrong kind, so the error names that element
  // and not the full path asked for.
  EXPECT_EQ(ErrorOf([&] { tree.FindOrCreateNode("a/p/x"); }), "Element \"a/p\" exists but is not a node");
  EXPECT_EQ(ErrorOf([&] { tree.FindOrCreateParameter("a/p/x"); }), "Element \"a/p\" exists but is not a node");
  EXPECT_EQ(tree.RootNode()->GetChildren().size(), 1u);
}

// The next automatic number is one above the larger of the last counter value and the number just
// used. For "n": 5 leads to 6, "six" takes 6 and leads to 7, the explicit 2 pushes the counter to
// 8, and "eight" gets 8.
TEST(GlowTreeTest, NumberingFollowsTheLargestNumberUsed) {
  TGlowTree tree;
  TGlowTreeNode* node = tree.RootNode()->AddNode("n");
  node->AddNodeWithNumber(5, "five");
  EXPECT_EQ(node->AddNode("six")->Number(), 6);
  node->AddNodeWithNumber(2, "two");
  EXPECT_EQ(node->AddParameter("eight")->Number(), 8);  // 2 after 7 still moves on by one

  TGlowTreeNode* other = tree.RootNode()->AddNode("other");
  other->AddNodeWithNumber(5, "five");
  other->AddNodeWithNumber(2, "two");
  // After 5 the counter stands at 6; adding 2 moves it to 7 although 2 is lower and 6 was never
  // used.
  EXPECT_EQ(other->AddNode("seven")->Number(), 7);

  // Clearing frees the children but keeps counting.
  other->Clear();
  EXPECT_TRUE(other->GetChildren().empty());
  TGlowTreeElement* element;
  EXPECT_FALSE(other->TryFindElementByIdentifier("five", element));
  // Numbers of cleared children are not handed out again, so an old number cannot come to mean a
  // new element. Identifiers do become free, as the second "five" shows.
  EXPECT_EQ(other->AddNode("again")->Number(), 8);
  EXPECT_EQ(other->AddNode("five")->Number(), 9);
}

TEST(GlowTreeTest, DuplicatesAreRefusedAndNothingIsAdded) {
  TGlowTree tree;
  TGlowTreeNode* node = tree.RootNode()->AddNode("n");
  node->AddNodeWithNumber(4, "gain");
  struct Case {
    const char* Name;
    std::function<void()> Add;
    const char* Error;
  };
  const Case cases[] = {
      {"identifier of a node", [&] { node->AddNode("gain"); }, "Duplicate identifier: gain"},
      {"identifier of a parameter", [&] { node->AddParameterWithNumber(9, "gain"); }, "Duplicate identifier: gain"},
      {"number of a node", [&] { node->AddNodeWithNumber(4, "other"); }, "Duplicate number: 4"},
      {"number of a parameter", [&] { node->AddParameterWithNumber(4, "other"); }, "Duplicate number: 4"},
      {"number of a matrix", [&] { node->AddMatrixWithNumber(4, "other"); }, "Duplicate number: 4"},
  };
  // The cases share one node, so each also relies on the ones before it having changed nothing:
  // the node must still hold just "gain" with number 4.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ErrorOf(c.Add), c.Error);
    EXPECT_EQ(node->GetChildren().size(), 1u);
    TGlowTreeElement* element;
    EXPECT_FALSE(node->TryFindElementByIdentifier("other", element));
  }
  // Refused calls leave the counter alone too. Had the rejected parameter with number 9 been
  // counted, this would be 10 instead of 5.
  EXPECT_EQ(node->AddNode("next")->Number(), 5);
}

TEST(GlowTreeTest, FieldBitsFollowSettersAndEffectiveTypeAndFactor) {
  TGlowTree tree;
  TGlowTreeParameter* p = tree.FindOrCreateParameter("p");
  EXPECT_EQ(p->GetEffectiveParameterType(), GlowParameterType_None);
  EXPECT_EQ(p->GetEffectiveFactor(), 1);

  p->SetDescription("Level");
  EXPECT_TRUE(p->Fields() & GlowFieldFlag_Description);
  // Setting an empty description clears the field bit, so a later write leaves the description
  // out.
  p->SetDescription("");
  EXPECT_FALSE(p->Fields() & GlowFieldFlag_Description);

  p->SetParameterType(GlowParameterType_Real);
  EXPECT_EQ(p->GetEffectiveParameterType(), GlowParameterType_Real);
  p->SetValue(TGlowTreeValue(int64_t{3}));
  // The value's own type wins over the declared one: the parameter was declared Real, but holding
  // an int64 makes it Integer.
  EXPECT_EQ(p->GetEffectiveParameterType(), GlowParameterType_Integer);
  EXPECT_EQ(p->Fields() & (GlowFieldFlag_Value | GlowFieldFlag_Type),
            uint32_t{GlowFieldFlag_Value | GlowFieldFlag_Type});
  p->SetFactor(10);
  EXPECT_EQ(p->GetEffectiveFactor(), 10);

  // Read from a provider: a type field alone decides, a value overrides it.
  TGlowTreeParameter* received = tree.RootNode()->AddParameterWithNumber(20, "r");
  SGlowParameter glow;
  glow.Type = GlowParameterType_Boolean;
  glow.Factor = 100;
  glow.Value.Type = GlowParameterType_String;
  glow.Value.String = "x";
  // The second argument selects what is taken from the record. The string value in it is ignored
  // here, so the type stays Boolean until the value bit is passed below.
  received->ReadGlowParameter(glow, GlowFieldFlag_Type);
  EXPECT_EQ(received->GetEffectiveParameterType(), GlowParameterType_Boolean);
  EXPECT_EQ(received->GetEffectiveFactor(), 1);  // the factor was in the record, not in the fields
  received->ReadGlowParameter(glow, GlowFieldFlag_Value | GlowFieldFlag_Factor);
  EXPECT_EQ(received->GetEffectiveParameterType(), GlowParameterType_String);
  EXPECT_EQ(received->GetEffectiveFactor(), 100);
  EXPECT_EQ(received->Value().StringValue, "x");
}

TEST(GlowTreeTest, MatrixConnectionsAreKeptPerTarget) {
  TGlowTree tree;
  TGlowTreeMatrix* matrix = tree.RootNode()->AddMatrixWithNumber(3, "Router");
  // Applies one connection record to the matrix. The disposition keeps its default, so these calls
  // vary the operation alone.
  auto apply = [&](int32_t iTarget, std::vector<int32_t> iSources, EGlowConnectionOperation iOperation) {
    SGlowConnection connection;
    connection.Target = iTarget;
    connection.Sources = std::move(iSources);
    connection.Operation = iOperation;
    matrix->ReadGlowConnection(connection);
  };
  apply(7, {3, 1}, GlowConnectionOperation_Connect);
  apply(7, {3}, GlowConnectionOperation_Connect);
  // Connect merges into the existing sources: the repeated 3 is not stored twice, and the result
  // comes back in ascending order whatever order was sent.
  EXPECT_EQ(matrix->GetSourcesOfTarget(7), (TPath{1, 3}));
  apply(2, {9, 4}, GlowConnectionOperation_Absolute);
  apply(2, {9, 5}, GlowConnectionOperation_Disconnect);
  // Absolute replaced the sources with 4 and 9. Disconnect then removes 9 and ignores 5, which was
  // not connected, leaving 4.
  EXPECT_EQ(matrix->GetSourcesOfTarget(2), TPath{4});
  apply(7, {}, GlowConnectionOperation_Absolute);
  EXPECT_TRUE(matrix->GetSourcesOfTarget(7).empty());
  // Target 7 has lost its sources but stays listed; an empty source set does not remove a target.
  EXPECT_EQ(matrix->GetTargets(), (TPath{2, 7}));
  EXPECT_TRUE(matrix->GetSourcesOfTarget(42).empty());
  apply(5, {1}, GlowConnectionOperation_Disconnect);  // first seen through a disconnect
  // Target 5 is listed although there was nothing to disconnect, while merely asking for the
  // sources of 42 above did not create that target.
  EXPECT_EQ(matrix->GetTargets(), (TPath{2, 5, 7}));
}

// What a router sends after a take: connections alone, or a pending crosspoint before it is made.
TEST(GlowTreeTest, MatrixUpdatesKeepWhatTheyDoNotCarry) {
  TGlowTree tree;
  TGlowTreeMatrix* matrix = tree.RootNode()->AddMatrixWithNumber(3, "Router");
  SGlowMatrix full;
  full.Description = "Video router";
  full.Type = GlowMatrixType_NToN;
  full.AddressingMode = GlowMatrixAddressingMode_NonLinear;
  full.TargetCount = 12;
  full.SourceCount = 17;
  full.MaximumConnectsPerTarget = 3;
  full.ContentsPresent = (1 << 0) | (1 << 1) | (1 << 2) | (1 << 3) | (1 << 4) | (1 << 5) | (1 << 7);
  matrix->ReadGlowMatrix(full);
  matrix->ReadGlowMatrix(SGlowMatrix());  // a connections-only update: no contents
  EXPECT_EQ(matrix->Description(), "Video router");
  EXPECT_EQ(matrix->MatrixType(), GlowMatrixType_NToN);
  EXPECT_EQ(matrix->AddressingMode(), GlowMatrixAddressingMode_NonLinear);
  EXPECT_EQ(matrix->TargetCount(), 12);
  EXPECT_EQ(matrix->SourceCount(), 17);
  EXPECT_EQ(matrix->MaximumConnectsPerTarget(), 3);

  struct Case {
    EGlowConnectionDisposition Disposition;
    std::vector<int32_t> Sources;
    bool Applied;
    TPath After;
  };
  // The rows run in order on the same target, so each expected result builds on the row before.
  // The operation is left at its default, which replaces the sources: {4, 5} followed by {6} gives
  // {6}.
  const Case cases[] = {
      {GlowConnectionDisposition_Tally, {4}, true, {4}},
      {GlowConnectionDisposition_Pending, {9}, false, {4}},      // asked for, not made
      {GlowConnectionDisposition_Locked, {4, 5}, true, {4, 5}},  // the target's actual sources
      {GlowConnectionDisposition_Modified, {6}, true, {6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Disposition);
    SGlowConnection connection;
    connection.Target = 2;
    connection.Sources = c.Sources;
    connection.Disposition = c.Disposition;
    EXPECT_EQ(matrix->ReadGlowConnection(connection), c.Applied);
    EXPECT_EQ(matrix->GetSourcesOfTarget(2), c.After);
  }
}

TEST(GlowTreeTest, PackedStreamValuesAreReadInEveryFormat) {
  // The same bytes are read at different offsets to tell width, sign and byte order apart. FF FE
  // is 65534 big-endian but 0xFEFF little-endian, which is -257 when signed. From offset 2, 00 00
  // 48 41 is the little-endian float 12.5, and C0 29 followed by zeros from offset 6 is the
  // big-endian double -12.5. A four-byte read at offset 12 finds two bytes left and must fail.
  const std::vector<uint8_t> bytes = {0xFF, 0xFE, 0x00, 0x00, 0x48, 0x41, 0xC0,
                                      0x29, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  struct Case {
    EGlowStreamFormat Format;
    int32_t Offset;
    std::optional<double> Value;
  };
  const Case cases[] = {
      {GlowStreamFormat_UInt8, 0, 255.0},
      {GlowStreamFormat_Int8, 0, -1.0},
      {GlowStreamFormat_UInt16BE, 0, 65534.0},
      {GlowStreamFormat_Int16BE, 0, -2.0},
      {GlowStreamFormat_Int16LE, 0, -257.0},
      {GlowStreamFormat_UInt32LE, 0, 65279.0},
      {GlowStreamFormat_Int32BE, 0, -131072.0},
      {GlowStreamFormat_Float32LE, 2, 12.5},
      {GlowStreamFormat_Float64BE, 6, -12.5},
      {GlowStreamFormat_Int64LE, 6, 10688.0},
      {GlowStreamFormat_Float32LE, 12, std::nullopt},  // beyond the bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Format);
    double value = 0;
    ASSERT_EQ(DecodeStreamValue(bytes, SGlowStreamDescriptor{c.Format, c.Offset}, value), c.Value.has_value());
    if (c.Value) {
      EXPECT_EQ(value, *c.Value);
    }
  }
}

TEST(GlowTreeTest, ValuesConvertBothWaysAndDisplay) {
  struct Case {
    TGlowTreeValue Value;
    const char* Text;
  };
  const Case cases[] = {
      {TGlowTreeValue::NewNone(), ""},
      {TGlowTreeValue(int64_t{-42}), "-42"},
      {TGlowTreeValue(12.5), "12.5"},
      {TGlowTreeValue(0.1), "0.1"},
      {TGlowTreeValue("Mic 1"), "Mic 1"},
      {TGlowTreeValue(true), "True"},
      {TGlowTreeValue(false), "False"},
      {TGlowTreeValue::NewTrigger(), "<Trigger>"},
      {TGlowTreeValue::NewEnum(3), "<Enum 3>"},
      {TGlowTreeValue::NewOctets({0x0A, 0xFF}), "<Octets 0A FF>"},
      {TGlowTreeValue::NewOctets({}), "<Octets>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(c.Value.ToString(), c.Text);
    SGlowValue glow;
    glow.String = "stale";  // ToGlowValue starts from a clean record
    c.Value.ToGlowValue(glow);
    EXPECT_EQ(glow.Type, c.Value.ParameterType);
    if (c.Value.ParameterType != GlowParameterType_String) {
      EXPECT_EQ(glow.String, "");
    }
    // Converting back must give an equal value for every kind, including those without content
    // such as none and trigger.
    EXPECT_EQ(TGlowTreeValue::FromGlowValue(glow), c.Value);
  }
}

// The tree's elements written, read back by our reader: what a consumer would see of a provider.
TEST(GlowTreeTest, WrittenElementsCarryEscapedIdentifiersAndMaskedFields) {
  TGlowTree tree;
  TGlowTreeParameter* p = tree.FindOrCreateParameter("Console1/3dB");
  p->SetDescription("Gain");
  p->SetValue(TGlowTreeValue(-6.5));
  p->SetAccess(GlowAccess_ReadWrite);
  TGlowTreeNode* node = p->Parent();
  node->SetIsRoot(true);

  TGlowOutput output;
  output.BeginPackage();
  // The order of these four writes fixes the indices checked below: full node, full parameter,
  // parameter with its value alone, and a node without any fields.
  node->WriteGlowOutput(output, GlowFieldFlag_All);
  p->WriteGlowOutput(output, GlowFieldFlag_All);
  p->WriteGlowOutput(output, GlowFieldFlag_Value);
  node->WriteGlowOutput(output, 0);
  const auto frames = output.FinishPackage();

  struct TSeen {
    std::string Kind;
    uint32_t Fields;
    TPath Path;
    std::string Identifier;
  };
  std::vector<TSeen> seen;
  SGlowParameter lastParameter;
  TGlowReader reader;
  reader.OnNode = [&](const SGlowNode& iNode, uint32_t iFields, TGlowPath iPath) {
    seen.push_back({"node", iFields, TPath(iPath.begin(), iPath.end()), iNode.Identifier});
  };
  reader.OnParameter = [&](const SGlowParameter& iParameter, uint32_t iFields, TGlowPath iPath) {
    seen.push_back({"parameter", iFields, TPath(iPath.begin(), iPath.end()), iParameter.Identifier});
    // Keeps the fully written parameter, the second element seen. The later value-only record
    // would otherwise overwrite it and lose the description and access.
    if (seen.size() == 2) lastParameter = iParameter;
  };
  reader.ReadBytes(frames);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].Kind, "node");
  EXPECT_EQ(seen[0].Fields, uint32_t{GlowFieldFlag_Identifier | GlowFieldFlag_IsOnline | GlowFieldFlag_IsRoot});
  EXPECT_EQ(seen[1].Identifier, "_3dB");
  EXPECT_EQ(seen[1].Path, (TPath{0, 0}));
  // The type bit is present though no type was set explicitly: setting the value -6.5 brought it
  // in as Real.
  EXPECT_EQ(seen[1].Fields, uint32_t{GlowFieldFlag_Identifier | GlowFieldFlag_Description | GlowFieldFlag_Value |
                                     GlowFieldFlag_Access | GlowFieldFlag_IsOnline | GlowFieldFlag_Type});
  EXPECT_EQ(lastParameter.Description, "Gain");
  EXPECT_EQ(lastParameter.Value.Real, -6.5);
  EXPECT_EQ(lastParameter.Type, GlowParameterType_Real);
  EXPECT_EQ(lastParameter.Access, GlowAccess_ReadWrite);
  EXPECT_EQ(seen[2].Fields, uint32_t{GlowFieldFlag_Value});
  // A mask of 0 still writes the element, so a consumer gets its path with no contents.
  EXPECT_EQ(seen[3].Fields, 0u);
  EXPECT_EQ(seen[3].Path, TPath{0});

  // The consumer side: the received node and parameter fill a second tree.
  TGlowTree mirror;
  // The numbers 0 and 0 repeat the path received, and the identifier is the escaped form, since
  // that is what arrives over the wire.
  TGlowTreeParameter* copy = mirror.RootNode()->AddNodeWithNumber(0, "Console1")->AddParameterWithNumber(0, "_3dB");
  copy->ReadGlowParameter(lastParameter, seen[1].Fields);
  EXPECT_EQ(copy->Value(), TGlowTreeValue(-6.5));
  EXPECT_EQ(copy->Description(), "Gain");
  EXPECT_EQ(copy->Access(), GlowAccess_ReadWrite);
}

TEST(GlowTreeTest, EmberPlusBaseHandsOutItsTreeUnderItsLock) {
  TEmberPlusBase base;
  TGlowTree& tree = base.LockTree();
  tree.FindOrCreateParameter("a/b");
  base.Lock();  // the same thread may lock again (decoding callbacks do)
  base.Unlock();
  base.UnlockTree();
  TGlowTreeElement* element;
  // The lock taken inside this expression outlasts it, so the UnlockTree below is its counterpart.
  // Finding "a/b" shows that both calls hand out the same tree.
  EXPECT_TRUE(base.LockTree().TryFindElementByIdentifierPath("a/b", element));
  base.UnlockTree();
}

}  // namespace
}  // namespace quintor
