#pragma once

// Perl-compatible regular expressions (PCRE2, 8-bit, UTF mode). Patterns come only from
// configuration or code, never from a peer's text.
//
// A compiled TRegularExpression is immutable: any number of threads may match with it at the
// same time (each call uses its own match data).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "EnumHelpers.h"

namespace quintor {

enum TRegularExpressionOption : uint8_t {
  // The match must cover the whole text, from its first to its last byte (a final newline is
  // not skipped as "$" would do).
  reoAnchored,
  reoCaseless,
  // An empty match does not count; the search goes on for a non-empty one.
  reoNotEmpty,
};

using TRegularExpressionOptions = TSet<TRegularExpressionOption>;

struct TRegularExpressionMatch {
  bool Matched = false;
  // [0] is the whole match, [n] group n; a group that took no part in the match is empty and
  // HasGroup says so.
  std::vector<std::string> Groups;
  std::vector<bool> GroupSet;

  explicit operator bool() const { return Matched; }
  bool HasGroup(size_t iIndex) const { return iIndex < GroupSet.size() && GroupSet[iIndex]; }
  // The group's text; empty when it did not take part or does not exist.
  const std::string& Group(size_t iIndex) const;
};

class TRegularExpression {
 public:
  // Raises Exception with the compiler's message for an invalid pattern.
  explicit TRegularExpression(const std::string& iPattern, TRegularExpressionOptions iOptions = {});
  ~TRegularExpression();
  TRegularExpression(const TRegularExpression&) = delete;
  TRegularExpression& operator=(const TRegularExpression&) = delete;

  const std::string& GetPattern() const { return fPattern; }
  TRegularExpressionOptions GetOptions() const { return fOptions; }
  // The number of capturing groups of the pattern.
  int GetGroupCount() const { return fGroupCount; }

  // Text that is not valid UTF-8 is matched safely: invalid bytes never match anything.
  // Raises Exception when the matcher fails (for example a match limit is exceeded).
  TRegularExpressionMatch Match(std::string_view iText) const;
  bool IsMatch(std::string_view iText) const;

 private:
  // Negative: no match; otherwise the count of pairs in the ovector.
  int Execute(std::string_view iText, void* iMatchData) const;

  std::string fPattern;
  TRegularExpressionOptions fOptions;
  void* fCode = nullptr;  // pcre2_code_8, kept out of the header
  int fGroupCount = 0;
};

using IRegularExpression = std::shared_ptr<const TRegularExpression>;

// Process-wide cache of compiled patterns, shared between threads. Invalid patterns are not
// kept: every Get of one raises again.
class TRegularExpressionCache {
 public:
  static IRegularExpression Get(const std::string& iPattern, TRegularExpressionOptions iOptions = {});
  static size_t GetCount();
  static void Clear();
};

}  // namespace quintor
