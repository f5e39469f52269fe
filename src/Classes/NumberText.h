#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quintor {

// Number text shared by values, the configuration tree and every protocol: "." as decimal
// separator, never the C locale.

// At most 15 significant digits, fixed notation for decimal exponents -3..15 of 0.d1d2...,
// otherwise "1.5E20" / "1E-5"; zero is "0".
std::string FloatToText(double iValue);

// The whole text as a 32-bit signed integer: optional sign, decimal or hexadecimal with a "$"
// or "0x" prefix. Nothing when the text is not such a number or lies outside the range.
std::optional<int32_t> TextToInt32(std::string_view iText);

// The whole text as a signed 64-bit integer (same syntax as TextToInt32).
std::optional<int64_t> TextToInt64(std::string_view iText);

// The whole text as a decimal number with "." as separator, optional sign and exponent.
std::optional<double> TextToFloat(std::string_view iText);

std::string IntToText(int64_t iValue);

}  // namespace quintor
