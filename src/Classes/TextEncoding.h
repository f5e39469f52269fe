#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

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

// Bytes of a single-byte code page as UTF-8 and back, tables built through iconv once, so that
// neither direction needs conversion state and both are safe on any thread.
class TCodePage {
 public:
  // Raises Exception "Unknown code page: %s" when iconv does not know iName, and "Not a
  // single-byte code page: %s" when its characters take more than one byte.
  explicit TCodePage(const std::string& iName);

  // Bytes the code page leaves undefined read as U+FFFD.
  std::string Decode(const uint8_t* iBytes, size_t iSize) const;
  // One byte per character; a character the code page lacks becomes "?".
  std::string Encode(std::string_view iUtf8) const;

 private:
  std::array<std::string, 256> fTable;
  std::unordered_map<char32_t, uint8_t> fBytes;
};

}  // namespace quintor
