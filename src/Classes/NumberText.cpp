#include "Classes/NumberText.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace quintor {

std::string FloatToText(double iValue) {
  if (std::isnan(iValue)) return "NAN";
  if (std::isinf(iValue)) return iValue > 0 ? "INF" : "-INF";
  if (iValue == 0) return "0";
  // A whole number below 10^15 has at most 15 digits, so the text below is just its digits:
  // written at once, without the detour through the scientific form (the common case of a
  // scaled level or a counter).
  if (std::fabs(iValue) < 1e15 && std::trunc(iValue) == iValue) {
    char whole[24];
    auto written = std::to_chars(whole, whole + sizeof(whole), static_cast<int64_t>(iValue));
    return std::string(whole, written.ptr);
  }

  // d.dddddddddddddde[+-]x: 15 significant digits, correctly rounded.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), iValue, std::chars_format::scientific, 14);
  std::string_view sci(buf, res.ptr - buf);
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t ePos = sci.find('e');
  std::string digits;
  digits += sci[0];
  digits.append(sci.substr(2, ePos - 2));
  int exp10 = 0;
  std::from_chars(sci.data() + ePos + (sci[ePos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  int e = exp10 + 1;  // the value as 0.d1d2... x 10^e
  if (e >= -3 && e <= 15) {
    if (e <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-e), '0');
      out += digits;
    } else if (static_cast<int>(digits.size()) <= e) {
      out += digits;
      out.append(static_cast<size_t>(e) - digits.size(), '0');
    } else {
      out.append(digits, 0, e);
      out += '.';
      out.append(digits, e);
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'E';
  out += std::to_string(exp10);
  return out;
}

std::optional<int64_t> TextToInt64(std::string_view iText) {
  std::string_view t = iText;
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (!t.empty() && t.front() == '$') {
    base = 16;
    t.remove_prefix(1);
  } else if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  if (t.empty() || t.front() == '+' || t.front() == '-') return std::nullopt;
  uint64_t magnitude = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), magnitude, base);
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
  constexpr uint64_t maxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > maxPositive + 1) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > maxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<int32_t> TextToInt32(std::string_view iText) {
  auto value = TextToInt64(iText);
  if (!value || *value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(*value);
}

std::optional<double> TextToFloat(std::string_view iText) {
  std::string_view t = iText;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  // from_chars would also take "inf" and "nan"; decimal text only.
  for (char c : t) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == 'e' || c == 'E'))
      return std::nullopt;
  }
  double value = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
  if (res.ptr != t.data() + t.size()) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow gives infinity, underflow zero, with the text's sign.
    bool negative = t.front() == '-';
    size_t ePos = t.find_first_of("eE");
    bool tiny = ePos != std::string_view::npos && ePos + 1 < t.size() && t[ePos + 1] == '-';
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (res.ec != std::errc()) return std::nullopt;
  return value;
}

std::string IntToText(int64_t iValue) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof(buf), iValue);
  return std::string(buf, res.ptr);
}

}  // namespace quintor
