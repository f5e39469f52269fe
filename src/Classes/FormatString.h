#pragma once

// printf-style texts ("No such item: %s") checked while compiling: the number of conversions
// must match the arguments, and each conversion must suit its argument the way fmt's sprintf
// accepts it at run time (it throws on "%s" with a number or "%d" with a text, which would
// turn a log line into an exception).

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace quintor {

namespace format_check {

enum class TArgKind { Text, Bool, Integer, Floating, Pointer, Other };

template <typename T>
consteval TArgKind KindOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return TArgKind::Bool;
  } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    return TArgKind::Integer;
  } else if constexpr (std::is_floating_point_v<U>) {
    return TArgKind::Floating;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return TArgKind::Text;
  } else if constexpr (std::is_pointer_v<std::decay_t<U>>) {
    return TArgKind::Pointer;
  } else {
    return TArgKind::Other;
  }
}

// Never defined and not constexpr: reaching one of these while compiling stops the build, and
// the compiler's message names the function, which says what is wrong.
void FormatTextHasMoreConversionsThanArguments();
void FormatTextHasFewerConversionsThanArguments();
void FormatConversionDoesNotSuitItsArgument();
void FormatConversionIsUnknown();

constexpr bool Suits(char iConversion, TArgKind iKind) {
  switch (iConversion) {
    case 's': return iKind == TArgKind::Text || iKind == TArgKind::Bool || iKind == TArgKind::Other;
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
    case 'c': return iKind == TArgKind::Integer || iKind == TArgKind::Bool;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A': return iKind == TArgKind::Floating;
    case 'p': return iKind == TArgKind::Pointer || iKind == TArgKind::Text;
    default: FormatConversionIsUnknown(); return false;
  }
}

constexpr void Check(std::string_view iText, const TArgKind* iKinds, std::size_t iCount) {
  std::size_t next = 0;
  auto take = [&](char iConversion) {
    if (next >= iCount) FormatTextHasMoreConversionsThanArguments();
    if (!Suits(iConversion, iKinds[next])) FormatConversionDoesNotSuitItsArgument();
    ++next;
  };
  constexpr std::string_view kFlags = "-+ #0";
  constexpr std::string_view kLength = "hlLqjzt";
  for (std::size_t i = 0; i < iText.size(); ++i) {
    if (iText[i] != '%') continue;
    if (++i < iText.size() && iText[i] == '%') continue;
    while (i < iText.size() && kFlags.find(iText[i]) != std::string_view::npos) ++i;
    if (i < iText.size() && iText[i] == '*') {
      take('d');
      ++i;
    }
    while (i < iText.size() && iText[i] >= '0' && iText[i] <= '9') ++i;
    if (i < iText.size() && iText[i] == '.') {
      ++i;
      if (i < iText.size() && iText[i] == '*') {
        take('d');
        ++i;
      }
      while (i < iText.size() && iText[i] >= '0' && iText[i] <= '9') ++i;
    }
    while (i < iText.size() && kLength.find(iText[i]) != std::string_view::npos) ++i;
    if (i >= iText.size()) FormatConversionIsUnknown();
    take(iText[i]);
  }
  if (next != iCount) FormatTextHasFewerConversionsThanArguments();
}

}  // namespace format_check

// A format text for the arguments TArgs; made only from a constant, so it is checked while
// compiling. Taken by value in front of the arguments: Format("%s: %d", name, code).
template <typename... TArgs>
class TFormatString {
 public:
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval TFormatString(const S& iText) : fText(iText) {
    constexpr format_check::TArgKind kinds[sizeof...(TArgs) + 1] = {format_check::KindOf<TArgs>()...,
                                                                    format_check::TArgKind::Other};
    format_check::Check(fText, kinds, sizeof...(TArgs));
    fOnlyBareTexts = ((std::is_same_v<std::remove_cvref_t<TArgs>, std::string> ||
                       std::is_same_v<std::remove_cvref_t<TArgs>, std::string_view>)&&...);
    for (std::size_t i = 0; i < fText.size(); ++i) {
      if (fText[i] != '%') continue;
      if (++i >= fText.size() || (fText[i] != 's' && fText[i] != '%')) fOnlyBareTexts = false;
    }
  }
  std::string_view Text() const { return fText; }
  // Every conversion a plain "%s" of a std::string or std::string_view: the text can be joined
  // without the printf machinery.
  bool OnlyBareTexts() const { return fOnlyBareTexts; }

 private:
  std::string_view fText;
  bool fOnlyBareTexts = false;
};

// The arguments' own types decide; the text is converted to them, not used to deduce them.
template <typename... TArgs>
using TFormat = TFormatString<std::type_identity_t<TArgs>...>;

}  // namespace quintor
