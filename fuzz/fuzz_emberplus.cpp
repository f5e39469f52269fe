// Ember+ decoding as a consumer or provider meets it: S101 frames in arbitrary chunks, BER and
// Glow, with the decoded elements entered into a Glow tree the way a consumer does, or handed
// to the consumer itself (walk, matrix labels, functions and their results).

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/emberplus/EmberPlusConsumer.h"
#include "lib/emberplus/EmberPlusValueMapping.h"
#include "lib/emberplus/GlowReader.h"
#include "lib/emberplus/GlowTree.h"

using namespace quintor;

namespace {

// Finds the node an element belongs under by looking up its path without the last number: for
// 1.2.3 it asks the tree for 1.2. Null means the path is empty, the parent is not in the tree, or
// what sits there is not a node.
TGlowTreeNode* ParentOf(TGlowTree& ioTree, TGlowPath iPath) {
  // With no numbers, size() - 1 would wrap around and first() would reach far outside the span.
  if (iPath.empty()) return nullptr;
  TGlowTreeElement* parent;
  if (!ioTree.TryFindElementByPath(iPath.first(iPath.size() - 1), parent)) return nullptr;
  return dynamic_cast<TGlowTreeNode*>(parent);
}

// Wires the reader's callbacks so that each decoded element updates the tree. The callbacks hold
// the tree by reference, so it has to outlive every decode. An element whose parent is not yet
// known is dropped, which means parents must arrive before their children.
void Attach(TGlowReader& ioReader, TGlowTree& ioTree) {
  ioReader.OnNode = [&](const SGlowNode& iNode, uint32_t iFields, TGlowPath iPath) {
    TGlowTreeNode* parent = ParentOf(ioTree, iPath);
    if (parent == nullptr) return;
    TGlowTreeElement* existing;
    // A number already in use keeps its element and kind: a node arriving where a parameter sits
    // changes nothing.
    if (parent->TryFindElementByNumber(iPath.back(), existing)) {
      if (auto* node = dynamic_cast<TGlowTreeNode*>(existing)) node->ReadGlowNode(iNode, iFields);
      return;
    }
    // A new node is entered only with an identifier. Without one it is skipped, and its children
    // then find no parent either.
    if (iFields & GlowFieldFlag_Identifier)
      parent->AddNodeWithNumber(iPath.back(), iNode.Identifier)->ReadGlowNode(iNode, iFields);
  };
  ioReader.OnParameter = [&](const SGlowParameter& iParameter, uint32_t iFields, TGlowPath iPath) {
    TGlowTreeNode* parent = ParentOf(ioTree, iPath);
    if (parent == nullptr) return;
    TGlowTreeElement* existing;
    TGlowTreeParameter* parameter = nullptr;
    if (parent->TryFindElementByNumber(iPath.back(), existing))
      parameter = dynamic_cast<TGlowTreeParameter*>(existing);
    else if (iFields & GlowFieldFlag_Identifier)
      parameter = parent->AddParameterWithNumber(iPath.back(), iParameter.Identifier);
    // Null here means the number belongs to another kind of element, or the parameter is new and
    // came without an identifier.
    if (parameter == nullptr) return;
    parameter->ReadGlowParameter(iParameter, iFields);
    (void)parameter->Value().ToString();
    (void)parameter->GetEffectiveParameterType();
    // Texts a peer sends may come back to us as function arguments.
    if (iParameter.Value.Type == GlowParameterType_String) {
      std::vector<SGlowValue> values;
      std::string error;
      (void)JsonTextToGlowTuple(iParameter.Value.String, nullptr, values, error);
    }
  };
  ioReader.OnFunction = [&](const SGlowFunction& iFunction, uint32_t iFields, TGlowPath iPath) {
    TGlowTreeNode* parent = ParentOf(ioTree, iPath);
    if (parent == nullptr) return;
    TGlowTreeElement* existing;
    // Same steps as for a parameter, but functions have field flags of their own, so the
    // identifier test below uses a different constant.
    TGlowTreeFunction* function = nullptr;
    if (parent->TryFindElementByNumber(iPath.back(), existing))
      function = dynamic_cast<TGlowTreeFunction*>(existing);
    else if (iFields & GlowFunctionField_Identifier)
      function = parent->AddFunctionWithNumber(iPath.back(), iFunction.Identifier);
    if (function != nullptr) function->ReadGlowFunction(iFunction, iFields);
  };
  ioReader.OnInvocationResult = [](const SGlowInvocationResult& iResult) { (void)GlowTupleToJsonText(iResult.Result); };
  ioReader.OnMatrix = [&](const SGlowMatrix& iMatrix, TGlowPath iPath) {
    TGlowTreeNode* parent = ParentOf(ioTree, iPath);
    TGlowTreeElement* existing;
    // Only the first description of a matrix is read; a repeat, or a number taken by another kind,
    // leaves the tree as it is.
    if (parent == nullptr || parent->TryFindElementByNumber(iPath.back(), existing)) return;
    parent->AddMatrixWithNumber(iPath.back(), iMatrix.Identifier)->ReadGlowMatrix(iMatrix);
  };
  ioReader.OnConnection = [&](const SGlowConnection& iConnection, TGlowPath iPath) {
    // A connection carries the path of the matrix itself, so the full path is looked up and not
    // its parent.
    TGlowTreeElement* element;
    if (!ioTree.TryFindElementByPath(iPath, element)) return;
    if (auto* matrix = dynamic_cast<TGlowTreeMatrix*>(element)) {
      matrix->ReadGlowConnection(iConnection);
      (void)matrix->GetSourcesOfTarget(iConnection.Target);
    }
  };
  ioReader.OnCommand = [](const SGlowCommand&, TGlowPath) {};
  ioReader.OnStreamEntry = [](const SGlowStreamEntry&) {};
  ioReader.OnOtherPackage = [](std::span<const uint8_t> iPackage) { (void)IsKeepAliveRequest(iPackage); };
}

}  // namespace

// The first byte picks the route and the rest is the input. 0x40 to 0x7F feeds the consumer, 0x80
// and above decodes raw Glow, and anything lower goes through the S101 reader. On the two chunked
// routes the low six bits plus one give the chunk size: 0x45 means the consumer in chunks of 6
// bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
  if (iSize < 2) return 0;
  TGlowTree tree;
  TGlowReader reader;
  Attach(reader, tree);
  const uint8_t mode = iData[0];
  std::span<const uint8_t> input(iData + 1, iSize - 1);
  if ((mode & 0xC0) == 0x40) {
    // The consumer itself, in chunks as TCP delivers them.
    TEmberPlusConsumer consumer;
    // What the consumer sends is discarded, so all it ever receives comes from the input.
    consumer.OnSendBytes = [](const std::vector<uint8_t>&) {};
    consumer.OnMatrixLabel = [](TGlowTreeMatrix& iMatrix, bool, int32_t, const std::string&) {
      (void)iMatrix.Labels();
    };
    consumer.OnMatrixConnectionChanged = [](TGlowTreeMatrix& iMatrix, int32_t iTarget) {
      (void)iMatrix.GetSourcesOfTarget(iTarget);
    };
    consumer.OnInvocationResult = [](const SGlowInvocationResult& iResult) {
      (void)GlowTupleToJsonText(iResult.Result);
    };
    const size_t chunk = (mode & 0x3F) + 1;
    for (size_t offset = 0; offset < input.size(); offset += chunk) {
      // A refusal costs only the current chunk, and the same consumer goes on with the next.
      // Exceptions of other types pass through and end the run as a finding.
      try {
        // The last chunk may be shorter: 10 bytes in chunks of 4 arrive as 4, 4 and 2.
        consumer.DataReceived(input.subspan(offset, std::min(chunk, input.size() - offset)));
      } catch (const Exception&) {
      }
    }
    return 0;
  }
  try {
    if (mode & 0x80) {
      // Raw Glow without framing reaches deep BER faster.
      reader.Decode(input);
    } else {
      // S101 in chunks of 1..64 bytes; an error ends one chunk, the stream goes on.
      const size_t chunk = (mode & 0x3F) + 1;
      for (size_t offset = 0; offset < input.size(); offset += chunk) {
        try {
          reader.ReadBytes(input.subspan(offset, std::min(chunk, input.size() - offset)));
        } catch (const Exception&) {
        }
      }
    }
  } catch (const Exception&) {
    // Malformed input and tree refusals end in our own exceptions, never anything else.
  }
  return 0;
}
