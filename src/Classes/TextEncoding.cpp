#include "Classes/TextEncoding.h"

#include <errno.h>
#include <iconv.h>

#include "Classes/Exceptions.h"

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

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// iconv of one byte: the UTF-8 text, or the errno of the failure.
int ConvertByte(iconv_t iConverter, uint8_t iByte, std::string& oText) {
  iconv(iConverter, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
  char input = static_cast<char>(iByte);
  char output[16];
  char* in = &input;
  size_t inLeft = 1;
  char* out = output;
  size_t outLeft = sizeof(output);
  if (iconv(iConverter, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1)) return errno;
  oText.assign(output, sizeof(output) - outLeft);
  return 0;
}

// The number of code points of UTF-8 text.
size_t CodePoints(const std::string& iText) {
  size_t count = 0;
  for (char c : iText) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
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

// --- TCodePage ---

TCodePage::TCodePage(const std::string& iName) {
  iconv_t converter = iconv_open("UTF-8", iName.c_str());
  // iconv_open reports failure as (iconv_t)-1.
  if (converter == reinterpret_cast<iconv_t>(-1))  // NOLINT(performance-no-int-to-ptr)
    throw Exception(Format("Unknown code page: %s", iName));
  bool singleByte = true;
  for (int byte = 0; byte < 256 && singleByte; ++byte) {
    std::string text;
    int error = ConvertByte(converter, static_cast<uint8_t>(byte), text);
    // A byte that starts a longer sequence (EINVAL), or one that gives nothing or more than one
    // character, means the code page is not one byte per character.
    if (error == EINVAL || (error == 0 && CodePoints(text) != 1)) singleByte = false;
    // An ASCII letter or digit must stand for itself, or it is no code page for a console.
    if (byte >= 0x20 && byte < 0x7F && (error != 0 || text != std::string(1, static_cast<char>(byte))))
      singleByte = false;
    fTable[static_cast<size_t>(byte)] = error == 0 ? text : kReplacement;
    if (error == 0) {
      size_t at = 0;
      // The first byte wins where two bytes give the same character.
      fBytes.emplace(DecodeUtf8Char(text, at), static_cast<uint8_t>(byte));
    }
  }
  iconv_close(converter);
  if (!singleByte) throw Exception(Format("Not a single-byte code page: %s", iName));
}

std::string TCodePage::Decode(const uint8_t* iBytes, size_t iSize) const {
  std::string text;
  text.reserve(iSize);
  for (size_t i = 0; i < iSize; ++i) text += fTable[iBytes[i]];
  return text;
}

std::string TCodePage::Encode(std::string_view iUtf8) const {
  std::string bytes;
  bytes.reserve(iUtf8.size());
  for (size_t at = 0; at < iUtf8.size();) {
    auto found = fBytes.find(DecodeUtf8Char(iUtf8, at));
    bytes += found == fBytes.end() ? '?' : static_cast<char>(found->second);
  }
  return bytes;
}

}  // namespace quintor
