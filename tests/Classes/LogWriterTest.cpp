#include "Classes/LogWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "BusRecorder.h"
#include "TestSupport.h"

namespace quintor {
namespace {

using test::ReadFileBytes;
using test::WaitFor;

TDateTime At(int iYear, int iMonth, int iDay, int iHour, int iMinute, int iSecond, int iMillisecond) {
  TDateTime result = 0;
  EXPECT_TRUE(TryEncodeDateTime({iYear, iMonth, iDay, iHour, iMinute, iSecond, iMillisecond}, result));
  return result;
}

std::vector<std::string> LinesOf(const std::string& iFilename) {
  std::vector<std::string> lines;
  if (!std::filesystem::exists(iFilename)) return lines;
  std::string text = ReadFileBytes(iFilename);
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "text after the last CR LF";
  return lines;
}

class LogWriterTest : public ::testing::Test {
 protected:
  LogWriterTest() : fWriter(fBus, fDir.Path().string()), fPublisher(fBus) {}

  void Log(TDateTime iTimestamp, const std::string& iText, const std::string& iOrigin = "dhd1") {
    TLogMessage message(llWarning, iOrigin, iText);
    message.Timestamp = iTimestamp;
    fPublisher.PublishData(message);
  }
  bool WaitForLines(const std::string& iFile, size_t iCount) {
    return WaitFor([&] { return LinesOf(fDir.File(iFile)).size() == iCount; });
  }

  test::TTempDir fDir;
  TSimpleMQBus fBus;
  TLogWriter fWriter;
  TSimpleMQThreadReceiver fPublisher;
};

TEST_F(LogWriterTest, MessagesAroundMidnightGoToTheirOwnDaysFiles) {
  Log(At(2021, 3, 4, 23, 59, 59, 999), "before");
  Log(At(2021, 3, 5, 0, 0, 0, 0), "after");
  Log(At(2021, 3, 4, 12, 0, 0, 0), "late arrival of the earlier day");
  ASSERT_TRUE(WaitForLines("2021-03-05.log", 1));
  ASSERT_TRUE(WaitForLines("2021-03-04.log", 2));
  auto first = ParsePersistentJSON(LinesOf(fDir.File("2021-03-04.log"))[0])->AsObject();
  EXPECT_EQ(first->FindString("Timestamp", ""), "2021-03-04T23:59:59.999");
  EXPECT_EQ(first->FindString("Message", ""), "before");
  EXPECT_EQ(first->FindString("Level", ""), "Warning");
  EXPECT_EQ(first->FindString("Origin", ""), "dhd1");
  auto second = ParsePersistentJSON(LinesOf(fDir.File("2021-03-05.log"))[0])->AsObject();
  EXPECT_EQ(second->FindString("Timestamp", ""), "2021-03-05T00:00:00.000");
}

TEST_F(LogWriterTest, TextNeedingEscapesStaysOnOneAsciiLine) {
  const std::string text = "say \"hi\"\\ now\r\nnext line\ttab Grüße 日本";
  Log(At(2022, 1, 2, 3, 4, 5, 6), text, "");
  ASSERT_TRUE(WaitForLines("2022-01-02.log", 1));
  std::string line = LinesOf(fDir.File("2022-01-02.log"))[0];
  for (char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << int(static_cast<unsigned char>(c));
  auto object = ParsePersistentJSON(line)->AsObject();
  EXPECT_EQ(object->FindString("Message", ""), text);
  EXPECT_TRUE(object->HasName("Origin"));
  EXPECT_FALSE(object->HasName("Data"));
}

TEST_F(LogWriterTest, FailedWriteLosesOneLineAndTheNextLands) {
  // The day's file name is taken by a folder, so opening it fails.
  std::filesystem::create_directory(fDir.File("2023-06-01.log"));
  Log(At(2023, 6, 2, 8, 0, 0, 0), "other day 1");
  Log(At(2023, 6, 1, 8, 0, 0, 0), "lost");
  Log(At(2023, 6, 2, 8, 0, 0, 1), "other day 2");
  // Lines are written in bus order, so the lost one has been tried by now.
  ASSERT_TRUE(WaitForLines("2023-06-02.log", 2));

  std::filesystem::remove(fDir.File("2023-06-01.log"));
  Log(At(2023, 6, 1, 8, 0, 1, 0), "lands");
  ASSERT_TRUE(WaitForLines("2023-06-01.log", 1));
  auto object = ParsePersistentJSON(LinesOf(fDir.File("2023-06-01.log"))[0])->AsObject();
  EXPECT_EQ(object->FindString("Message", ""), "lands");
}

TEST_F(LogWriterTest, RotatedOrDeletedFileIsRecreated) {
  const std::string file = fDir.File("2024-02-29.log");
  Log(At(2024, 2, 29, 10, 0, 0, 0), "one");
  ASSERT_TRUE(WaitForLines("2024-02-29.log", 1));
  std::filesystem::rename(file, file + ".1");
  Log(At(2024, 2, 29, 10, 0, 0, 1), "two");
  ASSERT_TRUE(WaitForLines("2024-02-29.log", 1));
  std::filesystem::remove(file);
  Log(At(2024, 2, 29, 10, 0, 0, 2), "three");
  ASSERT_TRUE(WaitForLines("2024-02-29.log", 1));
  EXPECT_EQ(ParsePersistentJSON(LinesOf(file)[0])->AsObject()->FindString("Message", ""), "three");
  EXPECT_EQ(LinesOf(file + ".1").size(), 1u);
}

// A burst handed over in one go is written in bulk: the lines still go to their own day's file
// (the day told apart at the millisecond the file name rounds to), each file in bus order.
TEST_F(LogWriterTest, BurstAcrossMidnightKeepsEachDaysLinesInOrder) {
  const TDateTime lastMillisecond = At(2021, 3, 4, 23, 59, 59, 999);
  const TDateTime nextDay = At(2021, 3, 5, 0, 0, 0, 0);
  // Less than half a millisecond before midnight: named after the next day.
  const TDateTime roundsUp = nextDay - 0.4 / 86400000.0;
  std::vector<ISimpleMQMessage> burst;
  std::vector<std::string> expected4, expected5;
  for (int i = 0; i < 3000; ++i) {
    TDateTime stamp = i % 3 == 0 ? lastMillisecond : i % 3 == 1 ? nextDay : roundsUp;
    TLogMessage message(llInfo, "dhd1", "line " + std::to_string(i));
    message.Timestamp = stamp;
    (i % 3 == 0 ? expected4 : expected5).push_back(message.Text);
    burst.push_back(NewSimpleMQDataMessage(NullGUID, NullGUID, message));
  }
  fBus.PublishMany(burst);
  ASSERT_TRUE(WaitForLines("2021-03-04.log", expected4.size()));
  ASSERT_TRUE(WaitForLines("2021-03-05.log", expected5.size()));
  auto texts = [&](const std::string& iFile) {
    std::vector<std::string> result;
    for (const auto& line : LinesOf(fDir.File(iFile)))
      result.push_back(ParsePersistentJSON(line)->AsObject()->FindString("Message", ""));
    return result;
  };
  EXPECT_EQ(texts("2021-03-04.log"), expected4);
  EXPECT_EQ(texts("2021-03-05.log"), expected5);
}

// Stopping the writer writes every line the bus delivered to it, even those it had not taken yet.
TEST(LogWriterStopTest, EveryDeliveredLineIsWrittenOnStop) {
  test::TTempDir dir;
  TSimpleMQBus bus;
  test::TBusRecorder recorder(bus);
  auto writer = std::make_unique<TLogWriter>(bus, dir.Path().string());
  constexpr int kLines = 20000;
  std::vector<ISimpleMQMessage> lines;
  for (int i = 0; i < kLines; ++i) {
    TLogMessage message(llError, "", "stop " + std::to_string(i) + std::string(200, 'x'));
    message.Timestamp = At(2020, 7, 1, 12, 0, i / 1000, i % 1000);
    lines.push_back(NewSimpleMQDataMessage(NullGUID, NullGUID, message));
  }
  bus.PublishMany(lines);
  // Once the recorder has the marker, the bus has handed the writer every line before it.
  ASSERT_TRUE(recorder.Flush());
  writer.reset();
  auto written = LinesOf(dir.File("2020-07-01.log"));
  ASSERT_EQ(written.size(), static_cast<size_t>(kLines));
  EXPECT_EQ(ParsePersistentJSON(written.back())->AsObject()->FindString("Message", "").substr(0, 10), "stop 19999");
}

TEST(LogWriterFileNameTest, NamedAfterTheLocalCalendarDay) {
  struct Case {
    TDateTime Timestamp;
    const char* Expected;
  };
  const Case cases[] = {
      {At(2021, 3, 4, 23, 59, 59, 999), "2021-03-04.log"},
      {At(2021, 3, 5, 0, 0, 0, 0), "2021-03-05.log"},
      {At(1999, 12, 31, 12, 0, 0, 0), "1999-12-31.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(TLogWriter::FileNameOf(c.Timestamp), c.Expected);
}

}  // namespace
}  // namespace quintor

namespace quintor {
namespace {

TEST(LogWriterRetentionTest, DeletesOnlyDailyFilesOlderThanTheDaysKept) {
  struct Case {
    int KeepDays;
    std::vector<std::string> Kept;
  };
  // "Today" is 2024-03-01 at 00:30: the day before is February's 29th (a leap year).
  const std::vector<std::string> files = {"2024-03-01.log",    "2024-02-29.log", "2024-02-28.log", "2023-03-01.log",
                                          "2024-02-27.log.gz", "notes.txt",      "2024-2-1.log",   "2099-12-31.log"};
  const std::vector<Case> cases = {
      {0, files},
      {-3, files},
      {1, {"2024-03-01.log", "2024-02-27.log.gz", "notes.txt", "2024-2-1.log", "2099-12-31.log"}},
      {2, {"2024-03-01.log", "2024-02-29.log", "2024-02-27.log.gz", "notes.txt", "2024-2-1.log", "2099-12-31.log"}},
      {3,
       {"2024-03-01.log", "2024-02-29.log", "2024-02-28.log", "2024-02-27.log.gz", "notes.txt", "2024-2-1.log",
        "2099-12-31.log"}},
      // 2023-03-01 lies 366 days back: it is the 367th day.
      {366,
       {"2024-03-01.log", "2024-02-29.log", "2024-02-28.log", "2024-02-27.log.gz", "notes.txt", "2024-2-1.log",
        "2099-12-31.log"}},
      {367, files},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.KeepDays);
    test::TTempDir dir;
    for (const auto& file : files) test::WriteFileBytes(dir.File(file), "x\r\n");
    EXPECT_TRUE(TLogWriter::DeleteOldFiles(dir.Path().string(), c.KeepDays, At(2024, 3, 1, 0, 30, 0, 0)).empty());
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
      kept.push_back(entry.path().filename().string());
    std::sort(kept.begin(), kept.end());
    auto expected = c.Kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept, expected);
  }
}

TEST(LogWriterRetentionTest, WhatCannotBeDeletedIsReportedAndTheRestGoes) {
  test::TTempDir dir;
  // A folder with a daily file's name and something in it: removing it fails, also as root.
  std::filesystem::create_directories(dir.File("2020-01-01.log"));
  test::WriteFileBytes(dir.File("2020-01-01.log/keep"), "x");
  test::WriteFileBytes(dir.File("2020-01-02.log"), "x");
  auto errors = TLogWriter::DeleteOldFiles(dir.Path().string(), 30, At(2024, 3, 1, 12, 0, 0, 0));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Cannot delete the old log file " + dir.File("2020-01-01.log") + ": "), std::string::npos)
      << errors[0];
  EXPECT_FALSE(std::filesystem::exists(dir.File("2020-01-02.log")));
  auto missing = TLogWriter::DeleteOldFiles(dir.File("missing"), 30, At(2024, 3, 1, 12, 0, 0, 0));
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(missing[0].find("Cannot read the log folder " + dir.File("missing")), std::string::npos);
}

TEST(LogWriterLevelTest, LinesBelowTheMinimumLevelAreNotWritten) {
  struct Case {
    TLogLevel Minimum;
    std::string Written;  // initials of the levels, in publication order
  };
  const Case cases[] = {{llDebug, "DIWE"}, {llInfo, "IWE"}, {llWarning, "WE"}, {llError, "E"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(TEnum<TLogLevel>::ToKey(c.Minimum));
    test::TTempDir dir;
    TSimpleMQBus bus;
    std::string written;
    {
      TLogWriter writer(bus, dir.Path().string());
      writer.SetMinimumLevel(c.Minimum);
      TSimpleMQThreadReceiver publisher(bus);
      for (TLogLevel level : {llDebug, llInfo, llWarning, llError}) {
        TLogMessage message(level, "", std::string(TEnum<TLogLevel>::ToKey(level)).substr(0, 1));
        message.Timestamp = At(2024, 3, 1, 12, 0, 0, 0);
        publisher.PublishData(message);
      }
      bus.WaitUntilDispatched(std::chrono::seconds(5));
    }
    for (const auto& line : LinesOf(dir.File("2024-03-01.log")))
      written += ParsePersistentJSON(line)->AsObject()->FindString("Message", "");
    EXPECT_EQ(written, c.Written);
  }
}

}  // namespace
}  // namespace quintor
