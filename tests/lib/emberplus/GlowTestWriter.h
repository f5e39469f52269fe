#pragma once

// Hand-built Glow for tests that need what the output never writes (labels, functions, broken
// parts): the envelope down to one element's contents, and the closing of many levels at once.

#include <cstdint>
#include <vector>

#include "lib/emberplus/Ber.h"

namespace quintor::test {

// Opens Root > RootElementCollection > [0] > the qualified element iApplicationTag at iPath >
// [1] contents SET: seven levels for EndLevels.
inline void BeginQualifiedContents(TBerWriter& ioWriter, uint32_t iApplicationTag, const std::vector<int32_t>& iPath) {
  ioWriter.Begin(kBerApplication, 0);
  ioWriter.Begin(kBerApplication, 11);
  ioWriter.BeginContext(0);
  ioWriter.Begin(kBerApplication, iApplicationTag);
  ioWriter.WriteContextRelativeOid(0, iPath);
  ioWriter.BeginContext(1);
  ioWriter.Begin(kBerUniversal, kBerSet);
}

inline void EndLevels(TBerWriter& ioWriter, int iCount) {
  for (int i = 0; i < iCount; ++i) ioWriter.End();
}

}  // namespace quintor::test
