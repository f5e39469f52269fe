#include "Classes/LogWriter.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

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

// A file limit of this process, iBytes beyond the current size of iFile, for as long as it lives:
// the disk fills up at a byte of our choosing. Writes past it fail with EFBIG (the signal
// that would end the program is ignored), the one that reaches it is cut short.
class TFileSizeLimit {
 public:
  TFileSizeLimit(const std::string& iFile, std::uintmax_t iBytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &fBefore);
    rlimit tight = fBefore;
    tight.rlim_cur = std::filesystem::file_size(iFile) + iBytes;
    fSet = setrlimit(RLIMIT_FSIZE, &tight) == 0;
  }
  ~TFileSizeLimit() { Lift(); }
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;
  bool IsSet() const { return fSet; }
  void Lift() {
    if (fSet) setrlimit(RLIMIT_FSIZE, &fBefore);
    fSet = false;
  }

 private:
  rlimit fBefore{};
  bool fSet = false;
};

std::vector<std::string> MessagesOf(const std::vector<std::string>& iLines) {
  std::vector<std::string> result;
  result.reserve(iLines.size());
  for (const auto& line : iLines) result.push_back(ParsePersistentJSON(line)->AsObject()->FindString("Message", ""));
  return result;
}

// The disk fills up in the middle of a batch: a write is cut short inside a line, the next one
// fails. The file keeps whole lines only, and once there is room again every line arrives, in
// order, those of the batch that did not fit included.
TEST_F(LogWriterTest, FullDiskInTheMiddleOfABatchTearsNoLineAndLosesNone) {
  const std::string file = fDir.File("2025-05-06.log");
  auto line = [](const std::string& iText) {
    TLogMessage message(llError, "codec2", iText);
    message.Timestamp = At(2025, 5, 6, 18, 30, 0, 125);
    return message;
  };
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    expected.push_back("before " + std::to_string(i));
    fPublisher.PublishData(line(expected.back()));
  }
  ASSERT_TRUE(WaitForLines("2025-05-06.log", 3));
  const auto sizeBefore = std::filesystem::file_size(file);
  {
    TFileSizeLimit limit(file, 1000);  // about eight of the lines below
    ASSERT_TRUE(limit.IsSet());
    std::vector<ISimpleMQMessage> batch;
    for (int i = 0; i < 30; ++i) {
      expected.push_back("batch " + std::to_string(i) + " level -6.5 dB");
      batch.push_back(NewSimpleMQDataMessage(NullGUID, NullGUID, line(expected.back())));
    }
    fBus.PublishMany(batch);
    // The writer has met the limit once the file has grown; then it must end on a whole line.
    auto endsWhole = [&] {
      std::string text = ReadFileBytes(file);
      return text.size() > sizeBefore && text.ends_with("\r\n");
    };
    EXPECT_TRUE(WaitFor(endsWhole, std::chrono::seconds(3))) << "the file ends inside a line";
    size_t linesNow = LinesOf(file).size();
    EXPECT_GT(linesNow, 3u);
    EXPECT_LT(linesNow, 33u);
  }
  for (int i = 0; i < 2; ++i) {
    expected.push_back("after " + std::to_string(i));
    fPublisher.PublishData(line(expected.back()));
  }
  ASSERT_TRUE(WaitForLines("2025-05-06.log", expected.size())) << LinesOf(file).size();
  EXPECT_EQ(MessagesOf(LinesOf(file)), expected);
}

// Three threads log bursts into a disk that is full for a while. What could not be written is
// dropped only in whole lines, the oldest first and only past the writer's bound; the file never
// holds a torn line; and every line logged after the disk has room again is written.
TEST_F(LogWriterTest, BurstsIntoAFillingDiskKeepWholeLinesAndEverythingAfterRoomReturns) {
  const std::string file = fDir.File("2025-05-07.log");
  auto line = [](int iThread, int iIndex, const char* iPhase) {
    TLogMessage message(llInfo, "lwrp" + std::to_string(iThread),
                        std::string(iPhase) + " " + std::to_string(iThread) + " " + std::to_string(iIndex) + " " +
                            std::string(100 + iIndex % 37, 'v'));
    message.Timestamp = At(2025, 5, 7, 9, 15, 0, 500);
    return message;
  };
  fPublisher.PublishData(line(0, 0, "start"));
  ASSERT_TRUE(WaitForLines("2025-05-07.log", 1));
  constexpr int kThreads = 3, kDuring = 3000, kAfter = 400;
  auto burst = [&](const char* iPhase, int iCount) {
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        TSimpleMQThreadReceiver publisher(fBus);
        for (int i = 0; i < iCount; i += 50) {
          std::vector<ISimpleMQMessage> run;
          for (int k = i; k < std::min(iCount, i + 50); ++k)
            run.push_back(NewSimpleMQDataMessage(publisher.GetHandle(), NullGUID, line(t, k, iPhase)));
          fBus.PublishMany(run);
        }
      });
    for (auto& thread : threads) thread.join();
  };
  {
    TFileSizeLimit limit(file, 64 * 1024);
    ASSERT_TRUE(limit.IsSet());
    burst("during", kDuring);
    ASSERT_TRUE(fBus.WaitUntilDispatched(std::chrono::seconds(10)));
    ASSERT_TRUE(WaitFor([&] { return fWriter.GetQueueCount() == 0; }));
    // One more line after the writer has worked off the burst: the turn that takes it has
    // certainly met the full disk.
    fPublisher.PublishData(line(0, 1, "full"));
    ASSERT_TRUE(fBus.WaitUntilDispatched(std::chrono::seconds(10)));
    ASSERT_TRUE(WaitFor([&] { return fWriter.GetQueueCount() == 0; }));
  }
  burst("after", kAfter);
  fPublisher.PublishData(line(0, 2, "end"));
  ASSERT_TRUE(WaitFor([&] {
    std::string text = ReadFileBytes(file);
    return text.find("\"end 0 2 ") != std::string::npos && text.ends_with("\r\n");
  })) << "the last line did not arrive whole";
  std::vector<int> nextDuring(kThreads, 0), nextAfter(kThreads, 0);
  size_t during = 0;
  for (const auto& text : MessagesOf(LinesOf(file))) {  // every line parses
    char phase[16] = {};
    int thread = 0, index = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "%15s %d %d", phase, &thread, &index), 3) << text;
    std::string name = phase;
    if (name == "during") {
      ASSERT_GE(index, nextDuring[thread]) << "out of order: " << text;
      nextDuring[thread] = index + 1;
      ++during;
    } else if (name == "after") {
      ASSERT_EQ(index, nextAfter[thread]++) << "an 'after' line is missing before: " << text;
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(nextAfter[t], kAfter) << t;
  EXPECT_GT(during, 0u);
  EXPECT_LT(during, size_t{kThreads} * kDuring);  // the disk did fill up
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
