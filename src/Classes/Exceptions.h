#pragma once

#include <fmt/printf.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "Classes/FormatString.h"

namespace quintor {

// Texts of the system use printf-style placeholders ("No such item: %s"); fmt's sprintf is
// type-safe and never depends on the C locale. The text is checked against the arguments while
// compiling (FormatString.h).
template <typename... TArgs>
std::string Format(TFormat<TArgs...> iFormat, const TArgs&... iArgs) {
  if constexpr (sizeof...(TArgs) > 0 &&
                ((std::is_same_v<TArgs, std::string> || std::is_same_v<TArgs, std::string_view>)&&...)) {
    // The common log line ("Converter: %s/%s (%s) -> ..."), joined directly: the same text.
    if (iFormat.OnlyBareTexts()) {
      const std::string_view parts[] = {std::string_view(iArgs)...};
      const std::string_view text = iFormat.Text();
      std::size_t size = text.size();
      for (const auto& part : parts) size += part.size();
      std::string out;
      out.reserve(size);
      std::size_t next = 0;
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
          out += text[i];
          continue;
        }
        ++i;  // checked while compiling: "%s" or "%%"
        if (text[i] == '%')
          out += '%';
        else
          out += parts[next++];
      }
      return out;
    }
  }
  return fmt::sprintf(iFormat.Text(), iArgs...);
}

// Base of every error the system raises with one of its own texts.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& iMessage) : std::runtime_error(iMessage) {}
};

// A caller asked a value or node for something it is not (AsInteger on a string, ...).
class EAssertionFailed : public Exception {
 public:
  using Exception::Exception;
};

// Reading or writing a file failed; the message names the file and the system's reason.
class EFileError : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace quintor
