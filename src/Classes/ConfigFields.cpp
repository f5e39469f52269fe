/*
 * Builds the error text for an out-of-range integer and narrows a stored 64-bit number to what an
 * integer member can take, by the field's read rule.
 */
#include "Classes/ConfigFields.h"

#include <algorithm>

#include "Classes/Exceptions.h"

namespace quintor {

std::string ConfigRangeErrorText(const std::string& iKey, int64_t iValue, int64_t iMin, int64_t iMax) {
  return Format("Invalid %s: %d (allowed: %d..%d)", iKey, iValue, iMin, iMax);
}

int64_t ConfigIntegerFromStored(int64_t iStored, TConfigIntegerRead iRead, int64_t iMin, int64_t iMax) {
  constexpr int64_t kIntMin = std::numeric_limits<int>::min();
  constexpr int64_t kIntMax = std::numeric_limits<int>::max();
  switch (iRead) {
    // The configured range plays no part here: 70000 stays 70000, while 3000000000 becomes -1.
    case cirPort: return iStored < kIntMin || iStored > kIntMax ? -1 : iStored;
    case cirClampToRange: return std::clamp(iStored, iMin, iMax);
    case cirClampToInt: break;
  }
  return std::clamp(iStored, kIntMin, kIntMax);
}

}  // namespace quintor
