#pragma once

#include <fmt/printf.h>

#include <stdexcept>
#include <string>

#include "Classes/FormatString.h"

namespace quintor {

// Texts of the system use printf-style placeholders ("No such item: %s"); fmt's sprintf is
// type-safe and never depends on the C locale. The text is checked against the arguments while
// compiling (FormatString.h).
template <typename... TArgs>
std::string Format(TFormat<TArgs...> iFormat, const TArgs&... iArgs) {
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
