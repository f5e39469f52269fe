#pragma once

// Keeps a peer that misbehaves in a loop from flooding the log: at most one line per interval
// for each key (a kind of warning, usually with the peer's address), with the count of the lines
// held back since the last one that was written.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Classes/ThreadSafety.h"

namespace quintor {

// Threads: any; one lock guards the table.
class TLogRateLimiter {
 public:
  using TClock = std::chrono::steady_clock;

  explicit TLogRateLimiter(std::chrono::milliseconds iInterval = std::chrono::seconds(1), size_t iMaxKeys = 4096);

  // True when a line for iKey may be written now; oSuppressed then holds how many lines of that
  // key were held back since the last one written.
  bool Allow(const std::string& iKey, uint64_t& oSuppressed, TClock::time_point iNow = TClock::now());

  // The line with the number of held-back lines appended, when there were any.
  static std::string WithSuppressedCount(const std::string& iText, uint64_t iSuppressed);

 private:
  struct TEntry {
    TClock::time_point LastWritten;
    uint64_t Suppressed = 0;
  };
  void Prune(TClock::time_point iNow) REQUIRES(fLock);

  std::chrono::milliseconds fInterval;
  size_t fMaxKeys;
  TMutex fLock;
  std::unordered_map<std::string, TEntry> fEntries GUARDED_BY(fLock);
};

}  // namespace quintor
