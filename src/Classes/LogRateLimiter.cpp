#include "Classes/LogRateLimiter.h"

#include "Classes/Exceptions.h"

namespace quintor {

TLogRateLimiter::TLogRateLimiter(std::chrono::milliseconds iInterval, size_t iMaxKeys)
    : fInterval(iInterval), fMaxKeys(iMaxKeys < 1 ? 1 : iMaxKeys) {}

bool TLogRateLimiter::Allow(const std::string& iKey, uint64_t& oSuppressed, TClock::time_point iNow) {
  TLockGuard lock(fLock);
  oSuppressed = 0;
  auto it = fEntries.find(iKey);
  if (it == fEntries.end()) {
    // Keys come from peers (addresses, topics): the table must not grow with them.
    if (fEntries.size() >= fMaxKeys) Prune(iNow);
    fEntries.emplace(iKey, TEntry{iNow, 0});
    return true;
  }
  if (iNow - it->second.LastWritten < fInterval) {
    ++it->second.Suppressed;
    return false;
  }
  oSuppressed = it->second.Suppressed;
  it->second = TEntry{iNow, 0};
  return true;
}

void TLogRateLimiter::Prune(TClock::time_point iNow) {
  // An entry whose interval has passed and that held nothing back says nothing a new one would not.
  std::erase_if(fEntries, [&](const auto& iEntry) {
    return iNow - iEntry.second.LastWritten >= fInterval && iEntry.second.Suppressed == 0;
  });
  if (fEntries.size() < fMaxKeys) return;
  // Still full: forgetting an entry that held nothing back costs at most one early line; the
  // counts of held-back lines go last.
  std::erase_if(fEntries, [](const auto& iEntry) { return iEntry.second.Suppressed == 0; });
  if (fEntries.size() >= fMaxKeys) fEntries.clear();
}

std::string TLogRateLimiter::WithSuppressedCount(const std::string& iText, uint64_t iSuppressed) {
  if (iSuppressed == 0) return iText;
  return Format("%s (%d similar messages suppressed)", iText, iSuppressed);
}

}  // namespace quintor
