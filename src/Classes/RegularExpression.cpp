#include "Classes/RegularExpression.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <map>
#include <mutex>
#include <utility>

#include "Classes/Exceptions.h"

namespace quintor {

namespace {

std::string ErrorText(int iErrorCode) {
  PCRE2_UCHAR buffer[256];
  int length = pcre2_get_error_message(iErrorCode, buffer, sizeof(buffer));
  if (length < 0) return Format("PCRE2 error %d", iErrorCode);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
}

pcre2_code* Code(void* iCode) { return static_cast<pcre2_code*>(iCode); }

struct TMatchData {
  explicit TMatchData(void* iCode) : fData(pcre2_match_data_create_from_pattern(Code(iCode), nullptr)) {
    if (!fData) throw std::bad_alloc();
  }
  ~TMatchData() { pcre2_match_data_free(fData); }
  TMatchData(const TMatchData&) = delete;
  TMatchData& operator=(const TMatchData&) = delete;
  pcre2_match_data* fData;
};

// Bounds the cache of a process that runs for months while its configuration changes; the
// holders of dropped entries keep their patterns.
constexpr size_t cMaxCachedPatterns = 4096;

// Function-local so that static initialisers of other units may already use the cache.
struct TCacheState {
  std::mutex fLock;
  std::map<std::pair<std::string, uint64_t>, IRegularExpression> fPatterns;
};

TCacheState& CacheState() {
  static TCacheState sState;
  return sState;
}

}  // namespace

const std::string& TRegularExpressionMatch::Group(size_t iIndex) const {
  static const std::string sEmpty;
  return iIndex < Groups.size() ? Groups[iIndex] : sEmpty;
}

TRegularExpression::TRegularExpression(const std::string& iPattern, TRegularExpressionOptions iOptions)
    : fPattern(iPattern), fOptions(iOptions) {
  // Invalid UTF-8 in a subject must not turn into an error: device texts are not checked.
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (iOptions.Contains(reoAnchored)) options |= PCRE2_ANCHORED | PCRE2_ENDANCHORED;
  if (iOptions.Contains(reoCaseless)) options |= PCRE2_CASELESS;
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(iPattern.data()), iPattern.size(), options, &errorCode,
                                   &errorOffset, nullptr);
  if (!code) throw Exception(ErrorText(errorCode));
  // JIT is only an acceleration; without it (no executable memory) the interpreter runs.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  uint32_t groups = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  fCode = code;
  fGroupCount = static_cast<int>(groups);
}

TRegularExpression::~TRegularExpression() { pcre2_code_free(Code(fCode)); }

int TRegularExpression::Execute(std::string_view iText, void* iMatchData) const {
  uint32_t options = fOptions.Contains(reoNotEmpty) ? PCRE2_NOTEMPTY : 0;
  int rc = pcre2_match(Code(fCode), reinterpret_cast<PCRE2_SPTR>(iText.data()), iText.size(), 0, options,
                       static_cast<pcre2_match_data*>(iMatchData), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return -1;
  if (rc < 0) throw Exception(ErrorText(rc));
  return rc;
}

bool TRegularExpression::IsMatch(std::string_view iText) const {
  TMatchData data(fCode);
  return Execute(iText, data.fData) >= 0;
}

TRegularExpressionMatch TRegularExpression::Match(std::string_view iText) const {
  TMatchData data(fCode);
  TRegularExpressionMatch result;
  int pairs = Execute(iText, data.fData);
  if (pairs < 0) return result;
  result.Matched = true;
  result.Groups.resize(static_cast<size_t>(fGroupCount) + 1);
  result.GroupSet.resize(result.Groups.size());
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.fData);
  // Groups beyond the returned count did not take part; so do pairs left unset.
  for (int i = 0; i < pairs && i <= fGroupCount; ++i) {
    PCRE2_SIZE start = ovector[2 * i], end = ovector[2 * i + 1];
    if (start == PCRE2_UNSET || end < start) continue;
    result.Groups[i] = std::string(iText.substr(start, end - start));
    result.GroupSet[i] = true;
  }
  return result;
}

IRegularExpression TRegularExpressionCache::Get(const std::string& iPattern, TRegularExpressionOptions iOptions) {
  auto key = std::make_pair(iPattern, iOptions.Bits());
  TCacheState& cache = CacheState();
  {
    std::lock_guard lock(cache.fLock);
    auto it = cache.fPatterns.find(key);
    if (it != cache.fPatterns.end()) return it->second;
  }
  // Compiled outside the lock so one slow pattern does not hold up other threads; a race
  // compiles twice and keeps the first.
  auto compiled = std::make_shared<const TRegularExpression>(iPattern, iOptions);
  std::lock_guard lock(cache.fLock);
  if (cache.fPatterns.size() >= cMaxCachedPatterns) cache.fPatterns.clear();
  return cache.fPatterns.emplace(std::move(key), std::move(compiled)).first->second;
}

size_t TRegularExpressionCache::GetCount() {
  TCacheState& cache = CacheState();
  std::lock_guard lock(cache.fLock);
  return cache.fPatterns.size();
}

void TRegularExpressionCache::Clear() {
  TCacheState& cache = CacheState();
  std::lock_guard lock(cache.fLock);
  cache.fPatterns.clear();
}

}  // namespace quintor
