#include "lib/emberplus/Ber.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "lib/emberplus/EmberPlusError.h"

namespace quintor {

namespace {

[[noreturn]] void BadBer(const char* iWhat) { throw EEmberPlusError(EEmberPlusErrorCode::BadBer, iWhat); }

size_t EncodeBase128(uint32_t iValue, uint8_t* oOut) {
  uint8_t tmp[5];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<uint8_t>(iValue & 0x7F);
    iValue >>= 7;
  } while (iValue != 0);
  for (size_t i = 0; i < n; ++i) oOut[i] = static_cast<uint8_t>(tmp[n - 1 - i] | (i + 1 < n ? 0x80 : 0));
  return n;
}

constexpr uint64_t kRealFractionMask = 0xFFFFFFFFFFFFFull;
constexpr uint64_t kRealLeadingOne = 1ull << 52;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Content encodings

size_t BerEncodeIntegerContent(int64_t iValue, uint8_t oContent[9]) {
  // Shortest two's complement: drop leading octets that only repeat the sign.
  size_t n = 8;
  while (n > 1) {
    const int64_t top9 = iValue >> ((n - 1) * 8 - 1);
    if (top9 != 0 && top9 != -1) break;
    --n;
  }
  for (size_t i = 0; i < n; ++i) oContent[i] = static_cast<uint8_t>(static_cast<uint64_t>(iValue) >> ((n - 1 - i) * 8));
  return n;
}

// REAL the way Ember+ devices write and read it: the exponent is the value's own binary exponent
// (the IEEE one, unbiased) and the mantissa the whole significand with its leading 1, trailing
// zero bits dropped. A reader puts the mantissa's top bit in front of the binary point, so the
// value is 1.fraction x 2^E. Plain X.690 (N x 2^E) agrees with that only for powers of two.
//
// The reference libraries go one step further and carry the IEEE exponent field itself as E + 1023:
// E = -1023 holds zero and the subnormals (-0.0 is C1 FC 01 01), E = 1024 the infinities and NaN.
// Their C library misreads X.690's one-octet forms for -0.0, -inf and NaN, so only +0 (no content)
// and +inf (0x40), which every reader takes alike, are written in short form.
size_t BerEncodeRealContent(double iValue, uint8_t oContent[16]) {
  if (std::isinf(iValue) && iValue > 0) {
    oContent[0] = 0x40;
    return 1;
  }
  if (iValue == 0 && !std::signbit(iValue)) return 0;
  // One NaN for all: payloads and signs mean nothing to a device.
  const uint64_t bits = std::isnan(iValue) ? 0x7FF8000000000000ull : std::bit_cast<uint64_t>(iValue);
  const bool negative = (bits >> 63) != 0;
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
  uint64_t mantissa = (bits & kRealFractionMask) | kRealLeadingOne;
  mantissa >>= std::countr_zero(mantissa);

  uint8_t expBytes[9];
  const size_t expLength = BerEncodeIntegerContent(exponent, expBytes);  // 1 or 2 octets
  size_t n = 0;
  oContent[n++] = static_cast<uint8_t>(0x80 | (negative ? 0x40 : 0) | (expLength - 1));
  std::memcpy(oContent + n, expBytes, expLength);
  n += expLength;
  const size_t mantLength = static_cast<size_t>((64 - std::countl_zero(mantissa) + 7) / 8);
  for (size_t i = 0; i < mantLength; ++i) oContent[n++] = static_cast<uint8_t>(mantissa >> ((mantLength - 1 - i) * 8));
  return n;
}

namespace {

// The exponents at which the references' reading (the IEEE fields, bit for bit) differs from
// 1.fraction x 2^E: zero and subnormals at the bottom, infinity and NaN at the top.
double RealFromExponentField(bool iNegative, int64_t iExponent, uint64_t iMantissa) {
  // The significand's top bit becomes the implicit 1 and the 52 bits below it the fraction;
  // bits beyond those are cut, as the references cut them.
  const int top = 63 - std::countl_zero(iMantissa);
  const uint64_t fraction = (top >= 52 ? iMantissa >> (top - 52) : iMantissa << (52 - top)) & kRealFractionMask;
  const uint64_t field = iExponent < 0 ? 0 : 0x7FF;
  return std::bit_cast<double>((iNegative ? 1ull << 63 : 0) | field << 52 | fraction);
}

}  // namespace

double BerDecodeRealContent(const uint8_t* iContent, size_t iLength) {
  if (iLength == 0) return 0.0;
  const uint8_t first = iContent[0];
  if ((first & 0x80) == 0) {
    if ((first & 0x40) != 0) {
      if (iLength != 1) BadBer("special REAL with extra octets");
      switch (first) {
        case 0x40: return HUGE_VAL;
        case 0x41: return -HUGE_VAL;
        case 0x42: return std::nan("");
        case 0x43: return -0.0;
        default: BadBer("unknown special REAL");
      }
    }
    // Decimal form (ISO 6093 NR1..NR3): text after the first octet.
    std::string text(reinterpret_cast<const char*>(iContent + 1), iLength - 1);
    size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos) BadBer("empty decimal REAL");
    for (char& c : text)
      if (c == ',') c = '.';
    if (text[start] == '+') ++start;
    double value = 0;
    const auto result = std::from_chars(text.data() + start, text.data() + text.size(), value);
    if (result.ec != std::errc() && result.ec != std::errc::result_out_of_range) BadBer("bad decimal REAL");
    return value;
  }
  const bool negative = (first & 0x40) != 0;
  const int baseCode = (first >> 4) & 0x3;
  if (baseCode == 3) BadBer("reserved REAL base");
  const int baseShift = baseCode == 0 ? 1 : baseCode == 1 ? 3 : 4;
  // The scale factor F only moves the mantissa's bits, which normalising undoes.
  size_t pos = 1;
  size_t expLength = static_cast<size_t>(first & 0x3) + 1;
  if (expLength == 4) {
    if (iLength < 2) BadBer("REAL exponent length missing");
    expLength = iContent[1];
    pos = 2;
    if (expLength == 0) BadBer("REAL exponent empty");
  }
  if (pos + expLength > iLength) BadBer("REAL exponent beyond content");
  // Exponents beyond a few thousand give zero or infinity anyway; longer ones only saturate.
  int64_t exponent;
  if (expLength <= 8) {
    uint64_t raw = (iContent[pos] & 0x80) ? ~uint64_t{0} : 0;
    for (size_t i = 0; i < expLength; ++i) raw = (raw << 8) | iContent[pos + i];
    exponent = static_cast<int64_t>(raw);
  } else {
    exponent = (iContent[pos] & 0x80) ? -100000 : 100000;
  }
  pos += expLength;
  // The mantissa's first 64 significant bits decide the double; lower octets cannot change it.
  while (pos < iLength && iContent[pos] == 0) ++pos;
  if (pos == iLength) return negative ? -0.0 : 0.0;
  uint64_t mantissa = 0;
  for (; pos < iLength && mantissa < (uint64_t{1} << 56); ++pos) mantissa = (mantissa << 8) | iContent[pos];
  const int64_t clamped = std::clamp<int64_t>(exponent, -100000, 100000);
  if (baseCode == 0 && (clamped == -1023 || clamped == 1024)) return RealFromExponentField(negative, clamped, mantissa);
  const int kept = 64 - std::countl_zero(mantissa);
  // 1.fraction x 2^E: the mantissa's top bit is worth 2^E.
  const int64_t shift = clamped * baseShift - (kept - 1);
  const double value = std::ldexp(static_cast<double>(mantissa), static_cast<int>(shift));
  return negative ? -value : value;
}

// ---------------------------------------------------------------------------------------------
// TBerWriter

std::vector<uint8_t> TBerWriter::TakeBytes() {
  QUINTOR_EMBER_ASSERT(fOpen.empty());
  std::vector<uint8_t> result;
  result.swap(fBytes);
  return result;
}

void TBerWriter::Clear() {
  fBytes.clear();
  fOpen.clear();
}

void TBerWriter::WriteTag(uint8_t iClass, bool iConstructed, uint32_t iNumber) {
  const uint8_t first = static_cast<uint8_t>(iClass | (iConstructed ? 0x20 : 0));
  if (iNumber < 31) {
    fBytes.push_back(static_cast<uint8_t>(first | iNumber));
    return;
  }
  uint8_t buffer[6];
  buffer[0] = static_cast<uint8_t>(first | 0x1F);
  const size_t n = EncodeBase128(iNumber, buffer + 1);
  fBytes.insert(fBytes.end(), buffer, buffer + 1 + n);
}

void TBerWriter::WriteLength(size_t iLength) {
  if (iLength < 0x80) {
    fBytes.push_back(static_cast<uint8_t>(iLength));
    return;
  }
  uint8_t buffer[9];
  size_t n = 0;
  for (size_t v = iLength; v != 0; v >>= 8) ++n;
  buffer[0] = static_cast<uint8_t>(0x80 | n);
  for (size_t i = 0; i < n; ++i) buffer[1 + i] = static_cast<uint8_t>(iLength >> ((n - 1 - i) * 8));
  fBytes.insert(fBytes.end(), buffer, buffer + 1 + n);
}

void TBerWriter::Begin(uint8_t iClass, uint32_t iNumber) {
  WriteTag(iClass, true, iNumber);
  fOpen.push_back(fBytes.size());
  fBytes.push_back(0);
}

void TBerWriter::End() {
  QUINTOR_EMBER_ASSERT(!fOpen.empty());
  const size_t lengthPos = fOpen.back();
  fOpen.pop_back();
  const size_t length = fBytes.size() - lengthPos - 1;
  if (length < 0x80) {
    fBytes[lengthPos] = static_cast<uint8_t>(length);
    return;
  }
  size_t n = 0;
  for (size_t v = length; v != 0; v >>= 8) ++n;
  fBytes.insert(fBytes.begin() + static_cast<std::ptrdiff_t>(lengthPos) + 1, n, 0);
  fBytes[lengthPos] = static_cast<uint8_t>(0x80 | n);
  for (size_t i = 0; i < n; ++i) fBytes[lengthPos + 1 + i] = static_cast<uint8_t>(length >> ((n - 1 - i) * 8));
}

void TBerWriter::WritePrimitive(uint32_t iType, const uint8_t* iContent, size_t iLength) {
  WriteTag(kBerUniversal, false, iType);
  WriteLength(iLength);
  if (iLength != 0) fBytes.insert(fBytes.end(), iContent, iContent + iLength);
}

void TBerWriter::WriteWrappedPrimitive(uint32_t iContext, uint32_t iType, const uint8_t* iContent, size_t iLength) {
  const size_t innerLength = 1 +
                             (iLength < 0x80        ? 1
                              : iLength < 0x100     ? 2
                              : iLength < 0x10000   ? 3
                              : iLength < 0x1000000 ? 4
                                                    : 5) +
                             iLength;
  WriteTag(kBerContext, true, iContext);
  WriteLength(innerLength);
  WritePrimitive(iType, iContent, iLength);
}

void TBerWriter::WriteInteger(int64_t iValue) {
  uint8_t content[9];
  WritePrimitive(kBerInteger, content, BerEncodeIntegerContent(iValue, content));
}

void TBerWriter::WriteReal(double iValue) {
  uint8_t content[16];
  WritePrimitive(kBerReal, content, BerEncodeRealContent(iValue, content));
}

void TBerWriter::WriteBoolean(bool iValue) {
  const uint8_t content = iValue ? 0xFF : 0x00;
  WritePrimitive(kBerBoolean, &content, 1);
}

void TBerWriter::WriteUtf8(std::string_view iText) {
  WritePrimitive(kBerUtf8String, reinterpret_cast<const uint8_t*>(iText.data()), iText.size());
}

void TBerWriter::WriteOctets(std::span<const uint8_t> iBytes) {
  WritePrimitive(kBerOctetString, iBytes.data(), iBytes.size());
}

void TBerWriter::WriteNull() { WritePrimitive(kBerNull, nullptr, 0); }

namespace {
std::vector<uint8_t> RelativeOidContent(std::span<const int32_t> iNumbers) {
  std::vector<uint8_t> content;
  content.reserve(iNumbers.size() * 2);
  for (int32_t number : iNumbers) {
    if (number < 0) throw EEmberPlusError(EEmberPlusErrorCode::BadArgument, "negative number in a path");
    uint8_t buffer[5];
    const size_t n = EncodeBase128(static_cast<uint32_t>(number), buffer);
    content.insert(content.end(), buffer, buffer + n);
  }
  return content;
}
}  // namespace

void TBerWriter::WriteRelativeOid(std::span<const int32_t> iNumbers) {
  const auto content = RelativeOidContent(iNumbers);
  WritePrimitive(kBerRelativeOid, content.data(), content.size());
}

void TBerWriter::WriteContextInteger(uint32_t iNumber, int64_t iValue) {
  uint8_t content[9];
  WriteWrappedPrimitive(iNumber, kBerInteger, content, BerEncodeIntegerContent(iValue, content));
}

void TBerWriter::WriteContextReal(uint32_t iNumber, double iValue) {
  uint8_t content[16];
  WriteWrappedPrimitive(iNumber, kBerReal, content, BerEncodeRealContent(iValue, content));
}

void TBerWriter::WriteContextBoolean(uint32_t iNumber, bool iValue) {
  const uint8_t content = iValue ? 0xFF : 0x00;
  WriteWrappedPrimitive(iNumber, kBerBoolean, &content, 1);
}

void TBerWriter::WriteContextUtf8(uint32_t iNumber, std::string_view iText) {
  WriteWrappedPrimitive(iNumber, kBerUtf8String, reinterpret_cast<const uint8_t*>(iText.data()), iText.size());
}

void TBerWriter::WriteContextRelativeOid(uint32_t iNumber, std::span<const int32_t> iNumbers) {
  const auto content = RelativeOidContent(iNumbers);
  WriteWrappedPrimitive(iNumber, kBerRelativeOid, content.data(), content.size());
}

// ---------------------------------------------------------------------------------------------
// TBerReader

TBerReader::TBerReader(const uint8_t* iData, size_t iSize) : fData(iData), fSize(iSize) {
  fStack.reserve(16);
  fStack.push_back({iSize, false});
}

bool TBerReader::Next(TBerHeader& oHeader) {
  const TFrame& top = fStack.back();
  if (fPos >= top.End) {
    if (top.Indefinite) BadBer("end-of-contents missing");
    return false;
  }
  if (top.Indefinite && fData[fPos] == 0 && fPos + 1 < top.End && fData[fPos + 1] == 0) return false;

  size_t pos = fPos;
  const uint8_t first = fData[pos++];
  oHeader.Class = first & 0xC0;
  oHeader.Constructed = (first & 0x20) != 0;
  oHeader.Number = first & 0x1F;
  if (oHeader.Number == 0x1F) {
    uint32_t number = 0;
    for (int i = 0;; ++i) {
      if (pos >= top.End) BadBer("tag beyond its container");
      if (i == 4) BadBer("tag number too large");
      const uint8_t b = fData[pos++];
      number = (number << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    oHeader.Number = number;
  }
  if (pos >= top.End) BadBer("length beyond its container");
  const uint8_t lengthOctet = fData[pos++];
  oHeader.Indefinite = false;
  oHeader.Length = 0;
  if (lengthOctet == 0x80) {
    if (!oHeader.Constructed) BadBer("indefinite length on a primitive value");
    oHeader.Indefinite = true;
  } else if (lengthOctet < 0x80) {
    oHeader.Length = lengthOctet;
  } else {
    const size_t count = lengthOctet & 0x7F;
    if (count > 8 || count == 0x7F) BadBer("length of length too large");
    if (pos + count > top.End) BadBer("length beyond its container");
    uint64_t length = 0;
    for (size_t i = 0; i < count; ++i) {
      if (length > (uint64_t{1} << 48)) BadBer("length too large");
      length = (length << 8) | fData[pos++];
    }
    oHeader.Length = static_cast<size_t>(length);
  }
  oHeader.ContentOffset = pos;
  if (!oHeader.Indefinite && oHeader.Length > top.End - pos) BadBer("value beyond its container");
  fPos = pos;
  return true;
}

void TBerReader::Enter(const TBerHeader& iHeader) {
  if (!iHeader.Constructed) BadBer("primitive value where a constructed one is expected");
  if (fStack.size() > kBerMaxDepth) throw EEmberPlusError(EEmberPlusErrorCode::NestingTooDeep, "BER nested too deeply");
  fPos = iHeader.ContentOffset;
  if (iHeader.Indefinite)
    fStack.push_back({fStack.back().End, true});
  else
    fStack.push_back({iHeader.ContentOffset + iHeader.Length, false});
}

void TBerReader::Leave() {
  QUINTOR_EMBER_ASSERT(fStack.size() > 1);
  const TFrame top = fStack.back();
  if (!top.Indefinite) {
    fPos = top.End;
  } else {
    TBerHeader header;
    while (Next(header)) Skip(header);
    // Next stopped at 00 00 inside the bounds (otherwise it raised).
    fPos += 2;
  }
  fStack.pop_back();
}

void TBerReader::Restore(const TMark& iMark) {
  QUINTOR_EMBER_ASSERT(iMark.StackSize >= 1 && iMark.StackSize <= fStack.size());
  fStack.resize(iMark.StackSize);
  fPos = iMark.Pos;
}

void TBerReader::Skip(const TBerHeader& iHeader) {
  if (!iHeader.Indefinite) {
    fPos = iHeader.ContentOffset + iHeader.Length;
    return;
  }
  Enter(iHeader);
  Leave();
}

bool TBerReader::EnterWrapped(const TBerHeader& iWrapper, TBerHeader& oInner) {
  Enter(iWrapper);
  return Next(oInner);
}

const uint8_t* TBerReader::PrimitiveContent(const TBerHeader& iHeader) {
  if (iHeader.Constructed) BadBer("constructed value where a primitive one is expected");
  fPos = iHeader.ContentOffset + iHeader.Length;
  return fData + iHeader.ContentOffset;
}

int64_t TBerReader::ReadInteger(const TBerHeader& iHeader) {
  const uint8_t* content = PrimitiveContent(iHeader);
  size_t length = iHeader.Length;
  if (length == 0) BadBer("INTEGER without content");
  // A non-minimal form may carry extra sign octets; accept them as long as the value fits.
  while (length > 8) {
    if (content[0] != 0x00 && content[0] != 0xFF) BadBer("INTEGER beyond 64 bits");
    if (((content[0] ^ content[1]) & 0x80) != 0) BadBer("INTEGER beyond 64 bits");
    ++content;
    --length;
  }
  uint64_t value = (content[0] & 0x80) ? ~uint64_t{0} : 0;
  for (size_t i = 0; i < length; ++i) value = (value << 8) | content[i];
  return static_cast<int64_t>(value);
}

double TBerReader::ReadReal(const TBerHeader& iHeader) {
  const uint8_t* content = PrimitiveContent(iHeader);
  return BerDecodeRealContent(content, iHeader.Length);
}

bool TBerReader::ReadBoolean(const TBerHeader& iHeader) {
  const uint8_t* content = PrimitiveContent(iHeader);
  if (iHeader.Length != 1) BadBer("BOOLEAN of other than one octet");
  return content[0] != 0;
}

std::string TBerReader::ReadString(const TBerHeader& iHeader) {
  const uint8_t* content = PrimitiveContent(iHeader);
  return std::string(reinterpret_cast<const char*>(content), iHeader.Length);
}

std::vector<uint8_t> TBerReader::ReadOctets(const TBerHeader& iHeader) {
  const uint8_t* content = PrimitiveContent(iHeader);
  return std::vector<uint8_t>(content, content + iHeader.Length);
}

void TBerReader::ReadNull(const TBerHeader& iHeader) {
  PrimitiveContent(iHeader);
  if (iHeader.Length != 0) BadBer("NULL with content");
}

void TBerReader::ReadRelativeOid(const TBerHeader& iHeader, std::vector<int32_t>& oNumbers, size_t iMaxCount) {
  const uint8_t* content = PrimitiveContent(iHeader);
  oNumbers.clear();
  uint32_t number = 0;
  size_t octets = 0;
  for (size_t i = 0; i < iHeader.Length; ++i) {
    const uint8_t b = content[i];
    if (++octets > 5 || (number >> 24) != 0) BadBer("RELATIVE-OID number beyond 31 bits");
    number = (number << 7) | (b & 0x7F);
    if (b & 0x80) continue;
    if (number > 0x7FFFFFFF) BadBer("RELATIVE-OID number beyond 31 bits");
    if (oNumbers.size() >= iMaxCount)
      throw EEmberPlusError(EEmberPlusErrorCode::PathTooLong,
                            Format("path longer than %d numbers", static_cast<int>(iMaxCount)));
    oNumbers.push_back(static_cast<int32_t>(number));
    number = 0;
    octets = 0;
  }
  if (octets != 0) BadBer("RELATIVE-OID ends inside a number");
}

}  // namespace quintor
