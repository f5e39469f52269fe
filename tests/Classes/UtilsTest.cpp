/*
 * Checks the helpers for dates, formatted text, parameter paths, natural sorting, version and hex
 * texts. Most expectations are fixed texts; local time and one long format are compared with
 * localtime_r and fmt::sprintf instead, so the helpers are measured against independent results.
 * The tests share no state and can run in any order.
 */
#include "Classes/Utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "Classes/DateTime.h"
#include "Classes/Exceptions.h"
#include "Version.h"

namespace quintor {
namespace {

TEST(UtilsTest, ISO8601RoundTripAndRejects) {
  TDateTime dt = 0;
  ASSERT_TRUE(TryEncodeDateTime({2021, 3, 4, 5, 6, 7, 89}, dt));
  EXPECT_EQ(DateTimeToISO8601(false, true, dt), "2021-03-04T05:06:07.089");
  EXPECT_EQ(DateTimeToISO8601(false, false, dt), "2021-03-04T05:06:07");
  // With the first flag set, a zero date gives an empty text; without it, zero is the ordinary
  // date 1899-12-30.
  EXPECT_EQ(DateTimeToISO8601(true, true, 0), "");
  EXPECT_EQ(DateTimeToISO8601(false, false, 0), "1899-12-30T00:00:00");
  // The second argument is what comes back for a text that is refused. Here -1 can mark failure
  // because none of the bad texts below names the day before the epoch.
  EXPECT_DOUBLE_EQ(ISO8601ToDateTime("2021-03-04T05:06:07.089", -1), dt);
  EXPECT_EQ(DateTimeToISO8601(false, true, ISO8601ToDateTime("2021-03-04T05:06:07", -1)), "2021-03-04T05:06:07.000");
  // Each text breaks one rule: the T, two digits for month and day, a day that exists, an hour
  // below 24, three digits of milliseconds, nothing after the time, and not empty.
  for (const char* bad : {"2021-03-04 05:06:07", "2021-3-04T05:06:07", "2021-03-4T05:06:07", "2021-02-30T00:00:00",
                          "2021-03-04T24:00:00", "2021-03-04T05:06:07.08", "2021-03-04T05:06:07Z", ""})
    EXPECT_EQ(ISO8601ToDateTime(bad, -1), -1) << bad;
  // Days since 1899-12-30: 1900-01-01 is day 2.
  EXPECT_DOUBLE_EQ(ISO8601ToDateTime("1900-01-01T12:00:00", -1), 2.5);
}

// Every field at both ends of its width, dates before the epoch of TDateTime and years outside
// the four digits.
TEST(UtilsTest, ISO8601TextsOfEdgeDates) {
  struct TCase {
    TDateTime DateTime;
    const char* Text;
  };
  // In a negative value the whole part counts days back, but the fraction still runs forward from
  // midnight: -6.5 is six days before 1899-12-30, at 12:00, and not noon of the 23rd. For
  // 2958465.99999 the fraction gives 0.99999 * 86400 = 86399.136 seconds, or 23:59:59.136.
  const std::vector<TCase> cases = {
      {12.5, "1900-01-11T12:00:00.000"},
      {-6.5, "1899-12-24T12:00:00.000"},
      {-693593, "0001-01-01T00:00:00.000"},
      {2958465.99999, "9999-12-31T23:59:59.136"},
      {44259.2548274306, "2021-03-04T06:06:57.090"},
      {0.1, "1899-12-30T02:24:00.000"},
      {-693594, "0000-12-31T00:00:00.000"},
      {2958466, "10000-01-01T00:00:00.000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DateTimeToISO8601(false, true, c.DateTime), c.Text) << c.DateTime;
    std::string text = c.Text;
    // Without milliseconds the text is the same but for its last four characters, the point and
    // three digits.
    EXPECT_EQ(DateTimeToISO8601(false, false, c.DateTime), text.substr(0, text.size() - 4)) << c.DateTime;
  }
}

// The local time of one second is remembered: a different second, earlier or later, and a
// second read from another thread must still come out right.
TEST(UtilsTest, LocalTimeOfEverySecondIsItsOwn) {
  // Works the time out afresh through localtime_r, with nothing remembered between calls.
  auto expected = [](int64_t iMilliseconds) {
    std::time_t seconds = static_cast<std::time_t>(iMilliseconds / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    TDateTime result = 0;
    // tm counts years from 1900 and months from 0. Its seconds may reach 60 in a leap second,
    // hence the cap at 59.
    EXPECT_TRUE(TryEncodeDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                   std::min(local.tm_sec, 59), static_cast<int>(iMilliseconds % 1000)},
                                  result));
    return result;
  };
  const int64_t base = 1614834367089;  // 2021-03-04 05:06:07.089 UTC
  // base lies 89 ms into its second, so base + 1 stays in it and base + 911 is the first
  // millisecond of the next. The list then goes back a second, ahead a day and back to base, so a
  // remembered time used for the wrong second would show.
  for (int64_t ms : {base, base + 1, base + 911, base + 1000, base - 1000, base + 86400000, base, base + 3600500}) {
    EXPECT_DOUBLE_EQ(UnixMillisecondsToLocalDateTime(ms), expected(ms)) << ms;
  }
  TDateTime other = 0;
  // The join comes before other is read, so the plain variable needs no lock.
  std::thread([&] { other = UnixMillisecondsToLocalDateTime(base + 7000); }).join();
  EXPECT_DOUBLE_EQ(other, expected(base + 7000));
  // Returns to the earlier second after another thread has asked for a later one.
  EXPECT_DOUBLE_EQ(UnixMillisecondsToLocalDateTime(base + 2), expected(base + 2));
}

// Texts of bare "%s" conversions are joined without printf; they must read as printf writes
// them, and texts with widths or other conversions still go through it.
TEST(UtilsTest, FormatJoinsBareTextsAsPrintfWould) {
  const std::string a = "corea", b = "logic/1", empty;
  // The length is given because a plain literal would end at the zero byte; Format must carry that
  // byte through too.
  const std::string withNul("x\0y", 3);
  std::string_view view = "12.5";
  EXPECT_EQ(Format("Converter: %s/%s (%s) -> %s/%s (%s)", a, b, std::string("true"), a, b, std::string("-6.5")),
            fmt::sprintf("Converter: %s/%s (%s) -> %s/%s (%s)", a, b, "true", a, b, "-6.5"));
  EXPECT_EQ(Format("%s%s", a, b), "corealogic/1");
  EXPECT_EQ(Format("100%% of %s", view), "100% of 12.5");
  EXPECT_EQ(Format("[%s]", empty), "[]");
  EXPECT_EQ(Format("%s|", withNul), std::string("x\0y|", 4));
  EXPECT_EQ(Format("no conversions, 50%%"), "no conversions, 50%");
  // A width pads but does not cut: "corea" gets three spaces to reach 8, while "logic/1" is longer
  // than 6 and stays whole.
  EXPECT_EQ(Format("%8s|%-6s|", a, b), "   corea|logic/1|");
  EXPECT_EQ(Format("%.3s %s", a, b), "cor logic/1");
  EXPECT_EQ(Format("%s is %d", a, 12), "corea is 12");
}

TEST(UtilsTest, SplitParameterPath) {
  struct Case {
    const char* path;
    bool ok;
    const char* connection;
    const char* parameter;
  };
  // The first slash divides, so the parameter may hold more of them. An empty parameter is
  // accepted, an empty connection is not.
  const Case cases[] = {
      {"dhd1/logic/3", true, "dhd1", "logic/3"},
      {"/x", false, "", ""},
      {"abc", false, "", ""},
      {"abc/", true, "abc", ""},
  };
  for (const auto& c : cases) {
    // Filled beforehand to show that a refused path empties both results instead of leaving the
    // old values.
    std::string connection = "old", parameter = "old";
    EXPECT_EQ(SplitParameterPath(c.path, connection, parameter), c.ok) << c.path;
    EXPECT_EQ(connection, c.connection);
    EXPECT_EQ(parameter, c.parameter);
  }
}

TEST(UtilsTest, CompareTextLogicalSortsNaturally) {
  std::vector<std::string> items = {"logic/10",
                                    "Logic/2",
                                    "logic/1",
                                    "a10",
                                    "a2",
                                    "B1",
                                    "x99999999999999999999999",
                                    "x100000000000000000000000",
                                    "x0099999999999999999999999",
                                    "ab",
                                    "a"};
  // std::sort leaves the order of equal items open, so the exact list below holds only if no two
  // of these compare equal.
  std::sort(items.begin(), items.end(),
            [](const std::string& a, const std::string& b) { return CompareTextLogical(a, b) < 0; });
  // Runs of digits compare by value, so a2 comes before a10, and digits come before letters, so
  // a10 precedes ab. The long runs exceed 64 bits and must still order correctly; the leading
  // zeros of x0099... do not lift it above x1000..., though it has more digits.
  EXPECT_EQ(items, (std::vector<std::string>{"a", "a2", "a10", "ab", "B1", "logic/1", "Logic/2", "logic/10",
                                             "x99999999999999999999999", "x0099999999999999999999999",
                                             "x100000000000000000000000"}));
  EXPECT_EQ(CompareTextLogical("ABC", "abc"), 0);
}

TEST(UtilsTest, VersionAndHexTexts) {
  std::string plain = std::to_string(QuintorVersionMajor) + "." + std::to_string(QuintorVersionMinor);
  // The build number appears only together with the beta mark; asked for alone, it is left out.
  EXPECT_EQ(GetVersionText(false, true), plain);
  EXPECT_EQ(GetVersionText(true, false), plain + "-beta");
  EXPECT_EQ(GetVersionText(true, true), plain + "-beta Build " + std::to_string(QuintorVersionBuild));

  std::vector<uint8_t> bytes = {0x00, 0x0A, 0xFF, 0x10};
  std::string text;
  BytesToHexText(bytes, 1, 2, text);
  EXPECT_EQ(text, "0A FF");
  // Adds to the text already there, with a space between: "0A FF" becomes "0A FF 10". The -1 means
  // up to the last byte.
  BytesToHexText(bytes, 3, -1, text);
  EXPECT_EQ(text, "0A FF 10");
  std::string all;
  // A limit beyond the four bytes stops at the last one.
  BytesToHexText(bytes, 0, 100, all);
  EXPECT_EQ(all, "00 0A FF 10");
}

}  // namespace
}  // namespace quintor
