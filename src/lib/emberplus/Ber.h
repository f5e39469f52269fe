#pragma once

// BER as Glow uses it: explicit context tags around universal values, application-tagged
// sequences and sets, definite and indefinite lengths.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quintor {

inline constexpr uint8_t kBerUniversal = 0x00;
inline constexpr uint8_t kBerApplication = 0x40;
inline constexpr uint8_t kBerContext = 0x80;

inline constexpr uint32_t kBerBoolean = 1;
inline constexpr uint32_t kBerInteger = 2;
inline constexpr uint32_t kBerOctetString = 4;
inline constexpr uint32_t kBerNull = 5;
inline constexpr uint32_t kBerReal = 9;
inline constexpr uint32_t kBerUtf8String = 12;
inline constexpr uint32_t kBerRelativeOid = 13;
inline constexpr uint32_t kBerSequence = 16;
inline constexpr uint32_t kBerSet = 17;

// Appends BER to one growing byte vector. Constructed values get a definite length that is
// patched in when they are closed, so callers never size anything in advance.
class TBerWriter {
 public:
  const std::vector<uint8_t>& Bytes() const { return fBytes; }
  std::vector<uint8_t> TakeBytes();
  void Clear();
  size_t OpenCount() const { return fOpen.size(); }

  void Begin(uint8_t iClass, uint32_t iNumber);  // a constructed value
  void BeginContext(uint32_t iNumber) { Begin(kBerContext, iNumber); }
  void End();

  void WriteInteger(int64_t iValue);
  void WriteReal(double iValue);
  void WriteBoolean(bool iValue);
  void WriteUtf8(std::string_view iText);
  void WriteOctets(std::span<const uint8_t> iBytes);
  void WriteNull();
  void WriteRelativeOid(std::span<const int32_t> iNumbers);

  // [n] around one universal value: the commonest shape in Glow.
  void WriteContextInteger(uint32_t iNumber, int64_t iValue);
  void WriteContextReal(uint32_t iNumber, double iValue);
  void WriteContextBoolean(uint32_t iNumber, bool iValue);
  void WriteContextUtf8(uint32_t iNumber, std::string_view iText);
  void WriteContextRelativeOid(uint32_t iNumber, std::span<const int32_t> iNumbers);

 private:
  void WriteTag(uint8_t iClass, bool iConstructed, uint32_t iNumber);
  void WriteLength(size_t iLength);
  void WritePrimitive(uint32_t iType, const uint8_t* iContent, size_t iLength);
  // Wraps the primitive in [n] knowing its size, so no patching is needed.
  void WriteWrappedPrimitive(uint32_t iContext, uint32_t iType, const uint8_t* iContent, size_t iLength);

  std::vector<uint8_t> fBytes;
  std::vector<size_t> fOpen;  // offset of each open value's length octet
};

// Content octets of the universal types, shared by writer and tests.
size_t BerEncodeIntegerContent(int64_t iValue, uint8_t oContent[9]);
size_t BerEncodeRealContent(double iValue, uint8_t oContent[16]);

struct TBerHeader {
  uint8_t Class = 0;
  bool Constructed = false;
  uint32_t Number = 0;
  bool Indefinite = false;
  size_t Length = 0;         // content length when definite
  size_t ContentOffset = 0;  // offset of the first content octet

  bool Is(uint8_t iClass, uint32_t iNumber) const { return Class == iClass && Number == iNumber; }
  bool IsContext(uint32_t iNumber) const { return Is(kBerContext, iNumber); }
};

// Walks BER in place. Every length is checked against its container and the nesting depth is
// bounded, so broken or hostile input ends in EEmberPlusError, never in a read out of bounds.
class TBerReader {
 public:
  TBerReader(const uint8_t* iData, size_t iSize);

  // The next value of the current container; false at its end (end-of-contents included).
  bool Next(TBerHeader& oHeader);
  // Into a constructed value that Next has just returned.
  void Enter(const TBerHeader& iHeader);
  // Past whatever is left of the current container.
  void Leave();
  // Past the value that Next has just returned.
  void Skip(const TBerHeader& iHeader);
  size_t Depth() const { return fStack.size() - 1; }
  size_t Position() const { return fPos; }

  // Where the reader stands, to come back after a value could not be read: Restore returns to
  // the container and position of the mark (which must still be open).
  struct TMark {
    size_t Pos;
    size_t StackSize;
  };
  TMark Mark() const { return {fPos, fStack.size()}; }
  void Restore(const TMark& iMark);

  // Content of a primitive value that Next has just returned (any tag accepted: the caller
  // chose the type by the tag).
  int64_t ReadInteger(const TBerHeader& iHeader);
  double ReadReal(const TBerHeader& iHeader);
  bool ReadBoolean(const TBerHeader& iHeader);
  std::string ReadString(const TBerHeader& iHeader);
  std::vector<uint8_t> ReadOctets(const TBerHeader& iHeader);
  void ReadRelativeOid(const TBerHeader& iHeader, std::vector<int32_t>& oNumbers, size_t iMaxCount);
  void ReadNull(const TBerHeader& iHeader);

  // [n] wrappers: Enter, read the one universal value inside, Leave.
  bool EnterWrapped(const TBerHeader& iWrapper, TBerHeader& oInner);

 private:
  struct TFrame {
    size_t End;
    bool Indefinite;
  };
  const uint8_t* PrimitiveContent(const TBerHeader& iHeader);

  const uint8_t* fData;
  size_t fSize;
  size_t fPos = 0;
  std::vector<TFrame> fStack;
};

double BerDecodeRealContent(const uint8_t* iContent, size_t iLength);

}  // namespace quintor
