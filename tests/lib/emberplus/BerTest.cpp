#include "lib/emberplus/Ber.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "lib/emberplus/EmberPlusError.h"

namespace quintor {
namespace {

using TBytes = std::vector<uint8_t>;

TEST(BerTest, IntegersEncodeShortestAndRoundTrip) {
  struct Case {
    int64_t Value;
    TBytes Content;
  };
  const Case cases[] = {
      {0, {0x00}},
      {-1, {0xFF}},
      {127, {0x7F}},
      {128, {0x00, 0x80}},
      {-128, {0x80}},
      {-129, {0xFF, 0x7F}},
      {256, {0x01, 0x00}},
      {std::numeric_limits<int64_t>::max(), {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {std::numeric_limits<int64_t>::min(), {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    TBerWriter writer;
    writer.WriteInteger(c.Value);
    TBytes expected = {0x02, static_cast<uint8_t>(c.Content.size())};
    expected.insert(expected.end(), c.Content.begin(), c.Content.end());
    EXPECT_EQ(writer.Bytes(), expected);
    TBerReader reader(expected.data(), expected.size());
    TBerHeader header;
    ASSERT_TRUE(reader.Next(header));
    EXPECT_EQ(reader.ReadInteger(header), c.Value);
  }
}

TEST(BerTest, IntegersBeyond64BitsOrEmptyAreRejected) {
  const TBytes cases[] = {
      {0x02, 0x00},
      {0x02, 0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0},     // 2^64
      {0x02, 0x09, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0},  // 2^63: fine as unsigned, not as ours
  };
  for (const auto& bytes : cases) {
    TBerReader reader(bytes.data(), bytes.size());
    TBerHeader header;
    ASSERT_TRUE(reader.Next(header));
    EXPECT_THROW(reader.ReadInteger(header), EEmberPlusError);
  }
  // Redundant sign octets are tolerated as long as the value fits.
  const TBytes padded = {0x02, 0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
  TBerReader reader(padded.data(), padded.size());
  TBerHeader header;
  ASSERT_TRUE(reader.Next(header));
  EXPECT_EQ(reader.ReadInteger(header), -2);
}

// The exact bytes Ember+ devices send for these values, tag and length included: the exponent
// is the value's own, the mantissa carries the leading 1.
TEST(BerTest, RealsMatchTheBytesEmberDevicesSend) {
  struct Case {
    double Value;
    TBytes Bytes;
  };
  const Case cases[] = {
      {12.5, {0x09, 0x03, 0x80, 0x03, 0x19}},
      {-6.5, {0x09, 0x03, 0xC0, 0x02, 0x0D}},
      {-20.0, {0x09, 0x03, 0xC0, 0x04, 0x05}},  // plain X.690 would read -80
      {0.1, {0x09, 0x09, 0x80, 0xFC, 0x0C, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCD}},
      {100.0, {0x09, 0x03, 0x80, 0x06, 0x19}},
      {0.25, {0x09, 0x03, 0x80, 0xFE, 0x01}},
      {1e300, {0x09, 0x0A, 0x81, 0x03, 0xE4, 0x05, 0xF9, 0x0F, 0x22, 0x00, 0x1D, 0x67}},
      {0.0, {0x09, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    TBerWriter writer;
    writer.WriteReal(c.Value);
    EXPECT_EQ(writer.Bytes(), c.Bytes);
    TBerReader reader(c.Bytes.data(), c.Bytes.size());
    TBerHeader header;
    ASSERT_TRUE(reader.Next(header));
    const double back = reader.ReadReal(header);
    EXPECT_EQ(back, c.Value);
    EXPECT_EQ(std::signbit(back), std::signbit(c.Value));
  }
}

// Zero, infinity, NaN and subnormals as the reference Ember+ libraries write them: the IEEE
// exponent field carried as E + 1023. Their C library misreads the one-octet forms of -0.0, -inf
// and NaN, so those are only read, never written.
TEST(BerTest, SpecialRealsAndSubnormalsUseTheReferenceForms) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    const char* Name;
    double Value;
    TBytes Bytes;  // what we write and read back
  };
  const Case cases[] = {
      {"+0", 0.0, {0x09, 0x00}},
      {"-0", -0.0, {0x09, 0x04, 0xC1, 0xFC, 0x01, 0x01}},
      {"+inf", inf, {0x09, 0x01, 0x40}},
      {"-inf", -inf, {0x09, 0x04, 0xC1, 0x04, 0x00, 0x01}},
      {"NaN", nan, {0x09, 0x04, 0x81, 0x04, 0x00, 0x03}},
      {"negative NaN", -nan, {0x09, 0x04, 0x81, 0x04, 0x00, 0x03}},
      {"5e-324", tiny, {0x09, 0x0A, 0x81, 0xFC, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {"-3 x 5e-324", -3 * tiny, {0x09, 0x0A, 0xC1, 0xFC, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}},
      // 2^-1023 would read as 1.5 x 2^-1023 if E were the value's own exponent here.
      {"2^-1023", std::ldexp(1.0, -1023), {0x09, 0x04, 0x81, 0xFC, 0x01, 0x03}},
      {"largest subnormal",
       std::numeric_limits<double>::min() - tiny,
       {0x09, 0x0A, 0x81, 0xFC, 0x01, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"smallest normal", -std::numeric_limits<double>::min(), {0x09, 0x04, 0xC1, 0xFC, 0x02, 0x01}},
      {"largest normal",
       std::numeric_limits<double>::max(),
       {0x09, 0x0A, 0x81, 0x03, 0xFF, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TBerWriter writer;
    writer.WriteReal(c.Value);
    EXPECT_EQ(writer.Bytes(), c.Bytes);
    TBerReader reader(c.Bytes.data(), c.Bytes.size());
    TBerHeader header;
    ASSERT_TRUE(reader.Next(header));
    const double back = reader.ReadReal(header);
    if (std::isnan(c.Value)) {
      EXPECT_TRUE(std::isnan(back));
      continue;
    }
    EXPECT_EQ(back, c.Value);
    EXPECT_EQ(std::signbit(back), std::signbit(c.Value));
  }

  // Forms we do not write but meet: X.690's one-octet specials (the C++ reference writes 0x41 and
  // 0x43), the exponent-field forms with other bits, and our own older subnormal form.
  struct ReadCase {
    const char* Name;
    TBytes Content;
    double Value;
  };
  const ReadCase reads[] = {
      {"one-octet +inf", {0x40}, inf},
      {"one-octet -inf", {0x41}, -inf},
      {"one-octet NaN", {0x42}, nan},
      {"one-octet -0", {0x43}, -0.0},
      {"+inf by exponent field", {0x81, 0x04, 0x00, 0x01}, inf},
      {"NaN with another payload", {0xC1, 0x04, 0x00, 0x05}, nan},
      {"+0 by exponent field", {0x81, 0xFC, 0x01, 0x01}, 0.0},
      {"subnormal with trailing zero bits kept", {0x81, 0xFC, 0x01, 0x10, 0, 0, 0, 0, 0, 0x01, 0x00}, tiny},
      {"subnormal as 1 x 2^-1074", {0x81, 0xFB, 0xCE, 0x01}, tiny},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.Name);
    const double value = BerDecodeRealContent(c.Content.data(), c.Content.size());
    if (std::isnan(c.Value)) {
      EXPECT_TRUE(std::isnan(value));
      continue;
    }
    EXPECT_EQ(value, c.Value);
    EXPECT_EQ(std::signbit(value), std::signbit(c.Value));
  }
}

TEST(BerTest, RealsRoundTripAcrossTheWholeRange) {
  const double values[] = {-6.5,
                           1e-3,
                           -1e300,
                           1.0 / 3.0,
                           123456.789,
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::lowest(),
                           std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::min(),
                           3 * std::numeric_limits<double>::denorm_min(),
                           static_cast<double>(std::numeric_limits<int64_t>::max())};
  for (double value : values) {
    SCOPED_TRACE(value);
    uint8_t content[16];
    const size_t length = BerEncodeRealContent(value, content);
    EXPECT_EQ(BerDecodeRealContent(content, length), value);
  }
}

TEST(BerTest, RealsInTheFormsOtherEncodersChoose) {
  struct Case {
    const char* Name;
    TBytes Content;
    double Value;
  };
  const Case cases[] = {
      {"trailing zero bits kept", {0x80, 0x03, 0x32}, 12.5},
      {"scale factor", {0x84, 0x03, 0x19}, 12.5},
      {"leading zero octet", {0x80, 0x03, 0x00, 0x19}, 12.5},
      {"mantissa beyond 64 bits", {0x80, 0xFC, 0x0C, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCD, 0x00, 0x00, 0x00}, 0.1},
      {"two exponent octets", {0x81, 0x00, 0x01, 0x03}, 3.0},
      {"exponent with length octet", {0x83, 0x01, 0xFE, 0x01}, 0.25},
      {"base 8", {0x90, 0x01, 0x05}, 10.0},
      {"base 16", {0xA0, 0xFF, 0x0D}, 0.1015625},  // 1.625 x 16^-1
      {"zero mantissa", {0xC0, 0x05, 0x00}, -0.0},
      {"decimal NR3", {0x03, '1', '2', '.', '5', 'E', '-', '1'}, 1.25},
      {"decimal with comma", {0x02, ' ', '-', '2', ',', '5'}, -2.5},
      {"huge exponent", {0x82, 0x7F, 0xFF, 0xFF, 0x01}, std::numeric_limits<double>::infinity()},
      {"tiny exponent", {0xC2, 0x80, 0x00, 0x00, 0x01}, -0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const double value = BerDecodeRealContent(c.Content.data(), c.Content.size());
    EXPECT_EQ(value, c.Value);
    EXPECT_EQ(std::signbit(value), std::signbit(c.Value));
  }
  const TBytes broken[] = {{0x44}, {0x40, 0x00}, {0xB0, 0x00, 0x01}, {0x83}, {0x82, 0x00}};
  for (const auto& content : broken)
    EXPECT_THROW(BerDecodeRealContent(content.data(), content.size()), EEmberPlusError);
}

// A small tree walk used by the structural tests: the tag numbers in document order.
std::vector<uint32_t> WalkTags(const TBytes& iBytes) {
  std::vector<uint32_t> tags;
  TBerReader reader(iBytes.data(), iBytes.size());
  std::function<void()> walk = [&] {
    TBerHeader header;
    while (reader.Next(header)) {
      tags.push_back(header.Number);
      if (header.Constructed) {
        reader.Enter(header);
        walk();
        reader.Leave();
      } else {
        reader.Skip(header);
      }
    }
  };
  walk();
  return tags;
}

TEST(BerTest, IndefiniteLengthsAndMultiByteTagsAreWalkedLikeDefiniteOnes) {
  // [APPLICATION 0] indefinite { [0] indefinite { INTEGER 5 } [40] { NULL } } INTEGER 7
  const TBytes indefinite = {0x60, 0x80, 0xA0, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00, 0xBF,
                             0x28, 0x02, 0x05, 0x00, 0x00, 0x00, 0x02, 0x01, 0x07};
  EXPECT_EQ(WalkTags(indefinite), (std::vector<uint32_t>{0, 0, 2, 40, 5, 2}));

  // The same skipped as a whole, so the value after it is found.
  TBerReader reader(indefinite.data(), indefinite.size());
  TBerHeader header;
  ASSERT_TRUE(reader.Next(header));
  reader.Skip(header);
  ASSERT_TRUE(reader.Next(header));
  EXPECT_EQ(reader.ReadInteger(header), 7);
  EXPECT_FALSE(reader.Next(header));

  // The writer's side of the tag and long-length forms.
  TBerWriter writer;
  writer.BeginContext(40);
  writer.WriteUtf8(std::string(200, 'x'));
  writer.End();
  const TBytes& bytes = writer.Bytes();
  EXPECT_EQ(TBytes(bytes.begin(), bytes.begin() + 7), (TBytes{0xBF, 0x28, 0x81, 0xCB, 0x0C, 0x81, 0xC8}));
  EXPECT_EQ(WalkTags(bytes), (std::vector<uint32_t>{40, 12}));
}

TEST(BerTest, BrokenStructureRaisesInsteadOfReadingOutOfBounds) {
  struct Case {
    const char* Name;
    TBytes Bytes;
  };
  std::vector<Case> cases = {
      {"length beyond buffer", {0x30, 0x05, 0x02, 0x01}},
      {"child beyond parent", {0x30, 0x03, 0x02, 0x05, 0x01, 0x02, 0x03, 0x04}},
      {"indefinite without end", {0x30, 0x80, 0x02, 0x01, 0x05}},
      {"indefinite primitive", {0x02, 0x80, 0x00, 0x00}},
      {"length of length too large", {0x04, 0x89, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"tag number too large", {0x1F, 0x81, 0x81, 0x81, 0x81, 0x01, 0x00}},
      {"truncated tag", {0x1F, 0x81}},
      {"missing length", {0x30}},
  };
  // Deeper than the nesting limit: constructed values inside each other.
  TBytes deep;
  for (size_t i = 0; i < kBerMaxDepth + 5; ++i) {
    deep.push_back(0x30);
    deep.push_back(0x80);
  }
  cases.push_back({"too deep", deep});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_THROW(WalkTags(c.Bytes), EEmberPlusError);
  }
}

TEST(BerTest, RelativeOidsAreBase128AndBounded) {
  TBerWriter writer;
  const std::vector<int32_t> path = {1, 127, 128, 16384, 0x7FFFFFFF};
  writer.WriteRelativeOid(path);
  EXPECT_EQ(writer.Bytes(),
            (TBytes{0x0D, 0x0C, 0x01, 0x7F, 0x81, 0x00, 0x81, 0x80, 0x00, 0x87, 0xFF, 0xFF, 0xFF, 0x7F}));
  TBerReader reader(writer.Bytes().data(), writer.Bytes().size());
  TBerHeader header;
  ASSERT_TRUE(reader.Next(header));
  std::vector<int32_t> back;
  reader.ReadRelativeOid(header, back, 32);
  EXPECT_EQ(back, path);

  struct Case {
    const char* Name;
    TBytes Bytes;
    size_t Max;
  };
  const Case cases[] = {
      {"ends inside a number", {0x0D, 0x02, 0x01, 0x81}, 32},
      {"number beyond 31 bits", {0x0D, 0x05, 0x88, 0x80, 0x80, 0x80, 0x00}, 32},
      {"more numbers than allowed", {0x0D, 0x03, 0x01, 0x02, 0x03}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TBerReader r(c.Bytes.data(), c.Bytes.size());
    ASSERT_TRUE(r.Next(header));
    EXPECT_THROW(r.ReadRelativeOid(header, back, c.Max), EEmberPlusError);
  }
  EXPECT_THROW(writer.WriteRelativeOid(std::vector<int32_t>{-1}), EEmberPlusError);
}

}  // namespace
}  // namespace quintor
