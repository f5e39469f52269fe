#pragma once

// Encoding of Glow messages and their S101 frames.

#include <cstdint>
#include <span>
#include <vector>

#include "lib/emberplus/Ber.h"
#include "lib/emberplus/Glow.h"

namespace quintor {

// Builds one Glow message: BeginPackage, any number of elements (each written in its qualified
// form with its full numeric path), FinishPackage. The message grows as needed and is split
// into as many S101 packets as it takes.
class TGlowOutput {
 public:
  explicit TGlowOutput(uint8_t iSlot = 0) : fSlot(iSlot) {}

  void BeginPackage();
  // Only the fields whose bits are set in iFields are written.
  void WriteQualifiedNode(const SGlowNode& iNode, uint32_t iFields, std::span<const int32_t> iPath);
  void WriteQualifiedParameter(const SGlowParameter& iParameter, uint32_t iFields, std::span<const int32_t> iPath);
  // Contents, targets and sources of a matrix (its connections are written separately).
  void WriteQualifiedMatrix(const SGlowMatrix& iMatrix, std::span<const int32_t> iPath);
  // iFields holds EGlowFunctionFieldFlags.
  void WriteQualifiedFunction(const SGlowFunction& iFunction, uint32_t iFields, std::span<const int32_t> iPath);
  // A command for the element at iPath; at the empty path it addresses the root. An Invoke
  // carries its invocation: the identifier when it has one, and the arguments.
  void WriteQualifiedCommand(const SGlowCommand& iCommand, std::span<const int32_t> iPath, EGlowElementType iType);
  void WriteConnectionsPrefix(std::span<const int32_t> iMatrixPath);
  void WriteConnection(const SGlowConnection& iConnection);
  void WriteConnectionsSuffix();
  // The complete S101 frames of the message; the output is ready for the next one.
  std::vector<uint8_t> FinishPackage();
  // A message of its own holding only an InvocationResult; the result tuple when not empty.
  std::vector<uint8_t> InvocationResultPackage(int32_t iInvocationId, bool iSuccess,
                                               const std::vector<SGlowValue>& iResult = {});

  // The BER message itself, without framing (tests and benchmarks look at it).
  const std::vector<uint8_t>& Message() const { return fWriter.Bytes(); }

 private:
  void BeginRootElement(uint32_t iTag, std::span<const int32_t> iPath);
  void EndRootElement();
  void CheckPath(std::span<const int32_t> iPath) const;

  uint8_t fSlot;
  bool fInPackage = false;
  bool fInConnections = false;
  TBerWriter fWriter;
};

}  // namespace quintor
