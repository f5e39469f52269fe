#pragma once

#include <string>
#include <string_view>

namespace quintor {

bool IsValidUtf8(std::string_view iText);
// Each byte one character (ISO 8859-1).
std::string Latin1ToUtf8(std::string_view iBytes);
// Unpaired surrogates become U+FFFD; an odd last byte is dropped.
std::string Utf16LeToUtf8(std::string_view iBytes);
void AppendUtf8(std::string& ioOut, char32_t iCodePoint);
// The code point at ioPos, advancing ioPos; a byte that starts no valid sequence is taken as
// one ISO 8859-1 character, so every byte string decodes.
char32_t DecodeUtf8Char(std::string_view iText, size_t& ioPos);

}  // namespace quintor
