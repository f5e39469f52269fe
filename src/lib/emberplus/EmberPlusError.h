#pragma once

#include <cstddef>
#include <cstdint>

#include "Classes/Exceptions.h"

namespace quintor {

// What a peer sends us, or what we are asked to encode, is malformed or beyond our limits.
enum class EEmberPlusErrorCode : int {
  BadFrame = 1,        // S101 frame shorter than its header, unescaped reserved byte, ...
  BadCrc = 2,          // S101 frame whose CRC does not match
  FrameTooLong = 3,    // S101 frame above the frame limit
  MessageTooLong = 4,  // reassembled message above the message limit
  BadPacketOrder = 5,  // middle or last packet without a first one
  BadBer = 6,          // BER structure broken (length beyond its container, bad tag, ...)
  NestingTooDeep = 7,  // BER nesting beyond the depth limit
  PathTooLong = 8,     // numeric path above kGlowMaxPathLength numbers
  BadGlow = 9,         // BER is fine but the Glow content is not (wrong type in a field, ...)
  BadArgument = 10,    // the caller asked the encoder for something it cannot write
};

class EEmberPlusError : public Exception {
 public:
  EEmberPlusError(EEmberPlusErrorCode iCode, const std::string& iText)
      : Exception(Format("EmberPlus error %d: %s", static_cast<int>(iCode), iText)), fCode(iCode), fDetail(iText) {}
  EEmberPlusErrorCode Code() const { return fCode; }
  // The text without the code, to build a longer one from.
  const std::string& Detail() const { return fDetail; }

 private:
  EEmberPlusErrorCode fCode;
  std::string fDetail;
};

// An internal invariant of the codec broke: a bug of ours, never the peer's fault.
class EEmberPlusAssertion : public Exception {
 public:
  EEmberPlusAssertion(const char* iFile, int iLine)
      : Exception(Format("EmberPlus assertion failed: %s, line %d", iFile, iLine)) {}
};

#define QUINTOR_EMBER_ASSERT(cond)                                         \
  do {                                                                     \
    if (!(cond)) throw ::quintor::EEmberPlusAssertion(__FILE__, __LINE__); \
  } while (0)

// Bounds on everything a peer can make us hold.
inline constexpr size_t kS101MaxFrameSize = 64 * 1024;          // one unescaped frame
inline constexpr size_t kGlowMaxMessageSize = 4 * 1024 * 1024;  // one reassembled message
inline constexpr size_t kBerMaxDepth = 200;  // nested constructed values: 32 plain Glow levels and more
// Numbers in a numeric path. Glow sets no limit; this leaves room for a consumed device's
// deepest elements below the two levels a provider adds.
inline constexpr size_t kGlowMaxPathLength = 128;
inline constexpr size_t kGlowMaxTupleItems = 256;  // arguments or results of one function
// What we send in one frame, BOF to EOF after escaping: the reference C library's writer caps a
// frame there and its sample provider reads into a buffer of that size.
inline constexpr size_t kS101MaxFrameBytesSent = 1024;

}  // namespace quintor
