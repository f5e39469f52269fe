#include "Protocols/HID/IOWarriorConnection.h"

#include <gtest/gtest.h>

#include <thread>

#include "HIDTestFixture.h"

namespace quintor {
namespace {

using test::TFakeHIDReport;

std::string ConfigFor(int iProductID) { return Format(R"({"VendorID":1984,"ProductID":%d})", iProductID); }

TFakeHIDReport Output(std::vector<uint8_t> iData) { return {TFakeHIDReport::rkOutput, std::move(iData)}; }

TEST(IOWarriorConfigTest, ProductIDGivesThePinsDeclared) {
  auto info = TConnectionTypeRegistry::GetConnectionTypeInfo("IOWarrior");
  EXPECT_EQ(info.Category, "USB");
  EXPECT_EQ(info.Description, "IOWarrior");
  struct Case {
    int ProductID;
    int Pins;
    std::string Last;
  };
  const Case cases[] = {{5376, 32, "pin/3/7"}, {5377, 16, "pin/1/7"}, {5379, 50, "pin/6/1"}, {5378, 0, ""}, {0, 0, ""},
                        {0x11500, 0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ProductID);
    EXPECT_EQ(IOWarriorPinCount(c.ProductID), c.Pins);
    auto config = test::NewHIDConfig("IOWarrior", ConfigFor(c.ProductID));
    auto& typed = dynamic_cast<TIOWarriorConnectionConfigData&>(*config);
    EXPECT_EQ(typed.GetPinCount(), c.Pins);
    const auto list = typed.GetParameterList();
    ASSERT_EQ(list.size(), static_cast<size_t>(c.Pins));
    if (c.Pins == 0) continue;
    EXPECT_EQ(list[0].ID, "pin/0/0");
    EXPECT_EQ(list[9].ID, "pin/1/1");
    EXPECT_EQ(list[9].Caption, "Port 1 Pin 1");
    EXPECT_EQ(list[9].ValueDefinition.ValueType, pvtBoolean);
    EXPECT_EQ(list[9].Flags, (TParameterFlags{tsCanRead, tsCanWrite}));
    EXPECT_EQ(list.back().ID, c.Last);
  }
}

class IOWarriorConnectionTest : public test::HIDConnectionFixture {
 protected:
  TIOWarriorConnection& StartBoard(int iProductID) {
    fDevice = std::make_shared<test::TFakeHIDState>();
    fRecorder.Clear();
    auto& connection = Start<TIOWarriorConnection>("IOWarrior", ConfigFor(iProductID));
    fRecorder.Clear();
    return connection;
  }
  // Pushes reports, then one that changes iMarkerPin (a pin no case uses) to iMarkerState, and
  // waits for that: everything before it has been decoded.
  std::vector<std::string> Receive(const std::vector<std::vector<uint8_t>>& iReports, std::vector<uint8_t> iMarker,
                                   const std::string& iMarkerState) {
    fRecorder.Clear();
    for (const auto& report : iReports) fDevice->PushInput(report);
    fDevice->PushInput(std::move(iMarker));
    EXPECT_TRUE(test::WaitFor([&] {
      auto states = States();
      return !states.empty() && states.back() == iMarkerState;
    }));
    auto states = States();
    states.pop_back();
    return states;
  }
};

TEST_F(IOWarriorConnectionTest, OpensInterfaceZeroByIDsAndWritesNothingUntilASet) {
  StartBoard(5376);
  ASSERT_EQ(Opened().size(), 1U);
  EXPECT_EQ(Opened()[0].Path, "");
  EXPECT_EQ(Opened()[0].VendorID, 0x07C0);
  EXPECT_EQ(Opened()[0].ProductID, 0x1500);
  EXPECT_EQ(Opened()[0].InterfaceNumber, 0);
  EXPECT_TRUE(fDevice->Reports().empty());
}

TEST_F(IOWarriorConnectionTest, SetsWriteTheWholeOutputImageAndEchoTheRequest) {
  struct Case {
    std::string Parameter;
    TParameterValue Value;
    std::vector<uint8_t> Report;  // empty: not handled
    std::string Log;              // a warning expected, if any
  };
  const std::vector<Case> pins32 = {
      {"pin/1/3", true, {0x00, 0xFF, 0xF7, 0xFF, 0xFF}, ""},
      // The latch of 1/3 goes out again with every other pin.
      {"pin/3/7", "1", {0x00, 0xFF, 0xF7, 0xFF, 0x7F}, ""},
      {"pin/0/0", 0.1, {0x00, 0xFE, 0xF7, 0xFF, 0x7F}, ""},
      {"pin/1/3", false, {0x00, 0xFE, 0xFF, 0xFF, 0x7F}, ""},
      {"pin/0/0", "true", {0x00, 0xFE, 0xFF, 0xFF, 0x7F}, ""},  // already latched: the same image
      {"pin/3/7", -1, {0x00, 0xFE, 0xFF, 0xFF, 0xFF}, ""},
      {"pin/4/0", true, {}, ""},
      {"pin/0/8", true, {}, ""},
      {"pin/1", true, {}, ""},
      {"pin/99999999999/0",
       true,
       {},
       "Warning: Error setting pin/99999999999/0: '99999999999' is not a valid integer value"},
  };
  const std::vector<Case> pins50 = {
      {"pin/6/1", true, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD}, ""},
      {"pin/6/2", true, {}, ""},
      {"pin/7/0", true, {}, ""},
  };
  for (const auto& [product, cases] : {std::pair{5376, pins32}, std::pair{5379, pins50}}) {
    StartBoard(product);
    std::vector<uint8_t> last;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Parameter + "=" + c.Value.ToString());
      fDevice->ClearReports();
      fRecorder.Clear();
      Set(c.Parameter, c.Value);
      // pin/0/0 false after it shows the one before has been carried out.
      ASSERT_TRUE(SetAndWait("pin/0/1", false, "pin/0/1=false"));
      std::vector<TFakeHIDReport> reports;
      std::vector<std::string> echoes;
      if (!c.Report.empty()) {
        reports.push_back(Output(c.Report));
        echoes.push_back(c.Parameter + "=" + c.Value.ToString());
        last = c.Report;
      }
      reports.push_back(Output(last.empty() ? std::vector<uint8_t>(product == 5376 ? 5 : 8, 0xFF) : last));
      reports.back().Data[0] = 0;
      echoes.push_back("pin/0/1=false");
      EXPECT_EQ(fDevice->Reports(), reports);
      EXPECT_EQ(States(), echoes);
      if (!c.Log.empty()) {
        EXPECT_EQ(CountLogLine(c.Log), 1U) << c.Log;
      }
    }
  }
  // The echo keeps the request's type.
  StartBoard(5377);
  ASSERT_TRUE(SetAndWait("pin/1/7", "1", "pin/1/7=1"));
  EXPECT_EQ(fRecorder.States().back().State.CurrentValue.ValueType, pvtString);
  EXPECT_EQ(fDevice->Reports(), (std::vector<TFakeHIDReport>{Output({0x00, 0xFF, 0x7F})}));
}

TEST_F(IOWarriorConnectionTest, InputsAreActiveLowPublishedOnceAndSkippedWhileHeld) {
  StartBoard(5376);
  // Pin 3/6 is the marker: after each batch, the last levels again with the marker toggled.
  std::vector<uint8_t> current = {0xFF, 0xFF, 0xFF, 0xFF};
  bool marker = false;
  auto with = [](std::vector<uint8_t> iReport, bool iMarkerLow) {
    if (iReport.size() == 4) iReport[3] = static_cast<uint8_t>(iMarkerLow ? iReport[3] & 0xBF : iReport[3] | 0x40);
    return iReport;
  };
  auto receive = [&](const std::vector<std::vector<uint8_t>>& iReports) {
    std::vector<std::vector<uint8_t>> reports;
    reports.reserve(iReports.size());
    for (const auto& report : iReports) {
      reports.push_back(with(report, marker));
      if (report.size() == 4) current = report;
    }
    marker = !marker;
    return Receive(reports, with(current, marker), std::string("pin/3/6=") + (marker ? "true" : "false"));
  };
  // The first report: only the pins that read 0.
  EXPECT_EQ(receive({{0x7F, 0xFF, 0xFF, 0xFE}}), (std::vector<std::string>{"pin/0/7=true", "pin/3/0=true"}));
  // Unchanged: nothing. Changed: once.
  EXPECT_EQ(receive({{0x7F, 0xFF, 0xFF, 0xFE}, {0x7E, 0xFF, 0xFF, 0xFF}, {0x7E, 0xFF, 0xFF, 0xFF}}),
            (std::vector<std::string>{"pin/0/0=true", "pin/3/0=false"}));
  // A report of another length is logged whole and ignored.
  EXPECT_EQ(receive({{0xFE, 0xFF, 0xFF}, {0x7E, 0xFF, 0xFF, 0xFF, 0xFF}}), std::vector<std::string>{});
  EXPECT_EQ(CountLogLine("Warning: Invalid report length: FE FF FF"), 1U);
  // A held pin is not an input: its level is not reported until it is let go.
  ASSERT_TRUE(SetAndWait("pin/1/3", true, "pin/1/3=true"));
  EXPECT_EQ(receive({{0x7E, 0xF7, 0xFF, 0xFF}}), std::vector<std::string>{});
  ASSERT_TRUE(SetAndWait("pin/1/3", false, "pin/1/3=false"));
  EXPECT_EQ(receive({{0x7E, 0xF7, 0xFF, 0xFF}}), (std::vector<std::string>{"pin/1/3=true"}));
  EXPECT_EQ(receive({{0xFF, 0xFF, 0xFF, 0xFF}}),
            (std::vector<std::string>{"pin/0/0=false", "pin/0/7=false", "pin/1/3=false"}));
}

// A board without pins (an unknown product) makes every report a refusal: a burst of them is
// one warning a second, the next one saying how many were held back, and nothing is published.
TEST_F(IOWarriorConnectionTest, ABoardWithoutPinsWarnsOfItsReportsOnceASecondWithACount) {
  StartBoard(4660);
  constexpr int kBurst = 40;
  for (int i = 0; i < kBurst; ++i)
    fDevice->PushInput(std::vector<uint8_t>(static_cast<size_t>(i % 5 + 1), static_cast<uint8_t>(i)));
  auto count = [&](const std::string& iStart, TLogLevel iLevel) {
    size_t n = 0;
    for (const auto& log : fRecorder.Logs())
      if (log.Level == iLevel && log.Text.starts_with(iStart)) ++n;
    return n;
  };
  // Every report is read (each leaves a debug line) before the warnings are counted.
  ASSERT_TRUE(test::WaitFor([&] { return fRecorder.Flush() && count("", llDebug) >= kBurst; }));
  auto warnings = [&] {
    std::vector<std::string> texts;
    for (const auto& log : fRecorder.Logs())
      if (log.Level == llWarning) texts.push_back(log.Text);
    return texts;
  };
  ASSERT_FALSE(warnings().empty());
  EXPECT_EQ(warnings()[0], "Invalid report length: 00");
  // A slow machine may stretch the burst over a second boundary, never over many.
  EXPECT_LE(warnings().size(), 2U) << testing::PrintToString(warnings());
  // Later reports: the next warning written carries the count of those held back.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        fDevice->PushInput({0x01, 0x02});
        for (const auto& text : warnings())
          if (text.find("similar messages suppressed") != std::string::npos) return true;
        return false;
      },
      std::chrono::seconds(5)));
  EXPECT_TRUE(States().empty());
}

// The reader and the set worker share the pins; under the thread sanitizer this shows a lock
// missing, and everywhere the inputs must still come out one change per report.
TEST_F(IOWarriorConnectionTest, SetsAndReportsAtTheSameTimeKeepEveryPinConsistent) {
  StartBoard(5376);
  constexpr int cRounds = 200;
  std::thread reports([&] {
    for (int i = 0; i < cRounds; ++i)
      fDevice->PushInput({static_cast<uint8_t>(i % 2 == 0 ? 0xFD : 0xFF), 0xFF, 0xFF, 0xFF});
  });
  for (int i = 0; i < cRounds; ++i) Set("pin/2/5", i % 2 == 0);
  reports.join();
  ASSERT_TRUE(test::WaitFor([&] {
    auto states = States();
    return std::count(states.begin(), states.end(), "pin/0/1=false") == cRounds / 2 &&
           std::count(states.begin(), states.end(), "pin/2/5=false") == cRounds / 2;
  }));
  auto written = fDevice->Reports();
  ASSERT_EQ(written.size(), static_cast<size_t>(cRounds));
  EXPECT_EQ(written.back(), Output({0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(written[written.size() - 2], Output({0x00, 0xFF, 0xFF, 0xDF, 0xFF}));
}

}  // namespace
}  // namespace quintor
