#include "Classes/TextEncoding.h"

namespace quintor {

namespace {

// Length of the valid UTF-8 sequence at iPos, 0 when none starts there.
size_t ValidSequenceLength(std::string_view iText, size_t iPos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(iText[i]); };
  unsigned char c = byte(iPos);
  if (c < 0x80) return 1;
  size_t length;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    length = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (iPos + length > iText.size()) return 0;
  char32_t cp = c & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(iPos + i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(iPos + i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

bool IsValidUtf8(std::string_view iText) {
  size_t pos = 0;
  while (pos < iText.size()) {
    size_t length = ValidSequenceLength(iText, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

void AppendUtf8(std::string& ioOut, char32_t iCodePoint) {
  if (iCodePoint < 0x80) {
    ioOut += static_cast<char>(iCodePoint);
  } else if (iCodePoint < 0x800) {
    ioOut += static_cast<char>(0xC0 | (iCodePoint >> 6));
    ioOut += static_cast<char>(0x80 | (iCodePoint & 0x3F));
  } else if (iCodePoint < 0x10000) {
    ioOut += static_cast<char>(0xE0 | (iCodePoint >> 12));
    ioOut += static_cast<char>(0x80 | ((iCodePoint >> 6) & 0x3F));
    ioOut += static_cast<char>(0x80 | (iCodePoint & 0x3F));
  } else {
    ioOut += static_cast<char>(0xF0 | (iCodePoint >> 18));
    ioOut += static_cast<char>(0x80 | ((iCodePoint >> 12) & 0x3F));
    ioOut += static_cast<char>(0x80 | ((iCodePoint >> 6) & 0x3F));
    ioOut += static_cast<char>(0x80 | (iCodePoint & 0x3F));
  }
}

std::string Latin1ToUtf8(std::string_view iBytes) {
  std::string out;
  out.reserve(iBytes.size());
  for (char c : iBytes) AppendUtf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string Utf16LeToUtf8(std::string_view iBytes) {
  std::string out;
  out.reserve(iBytes.size());
  size_t count = iBytes.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(iBytes[2 * i]) |
                                 (static_cast<unsigned char>(iBytes[2 * i + 1]) << 8));
  };
  for (size_t i = 0; i < count; ++i) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

char32_t DecodeUtf8Char(std::string_view iText, size_t& ioPos) {
  size_t length = ValidSequenceLength(iText, ioPos);
  unsigned char c = static_cast<unsigned char>(iText[ioPos]);
  if (length <= 1) {
    ++ioPos;
    return c;
  }
  char32_t cp = c & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(iText[ioPos + i]) & 0x3F);
  ioPos += length;
  return cp;
}

}  // namespace quintor
