#include "Protocols/HID/HIDDevice.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "FakeHIDDevice.h"

namespace quintor {
namespace {

using test::TFakeHIDDevice;
using test::TFakeHIDReport;
using test::TFakeHIDState;

THIDDeviceInfo Entry(const std::string& iPath, uint16_t iVendor, uint16_t iProduct, const std::string& iSerial,
                     int iInterface) {
  THIDDeviceInfo info;
  info.Path = iPath;
  info.VendorID = iVendor;
  info.ProductID = iProduct;
  info.SerialNumber = iSerial;
  info.InterfaceNumber = iInterface;
  return info;
}

// An IOWarrior lists its special-mode interface before its pin interface here on purpose: the
// first match by IDs alone is the wrong one.
TEST(HIDDeviceTest, SelectsByIDsSerialAndInterface) {
  const std::vector<THIDDeviceInfo> devices = {
      Entry("/dev/hidraw0", 0x0FD9, 0x006D, "AL12", 0),     Entry("/dev/hidraw1", 0x07C0, 0x1500, "0000A1F2", 1),
      Entry("/dev/hidraw2", 0x07C0, 0x1500, "0000A1F2", 0), Entry("/dev/hidraw3", 0x07C0, 0x1500, "0000B007", 1),
      Entry("/dev/hidraw4", 0x07C0, 0x1500, "0000B007", 0),
  };
  struct Case {
    THIDDeviceSelector Selector;
    std::string Expected;  // empty: none
  };
  const Case cases[] = {
      {{"", 0x07C0, 0x1500, "", -1}, "/dev/hidraw1"},
      {{"", 0x07C0, 0x1500, "", 0}, "/dev/hidraw2"},
      {{"", 0x07C0, 0x1500, "0000B007", 0}, "/dev/hidraw4"},
      {{"", 0x07C0, 0x1500, "0000B007", -1}, "/dev/hidraw3"},
      {{"", 0x07C0, 0x1500, "0000C000", -1}, ""},
      {{"", 0x07C0, 0x1500, "", 2}, ""},
      {{"", 0x0FD9, 0x006D, "", -1}, "/dev/hidraw0"},
      {{"", 0x0FD9, 0x0060, "", -1}, ""},
      // The path is for the opener, not for the choice by IDs.
      {{"/dev/hidraw3", 0x0FD9, 0x006D, "", -1}, "/dev/hidraw0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Expected + " " + c.Selector.Serial + " " + std::to_string(c.Selector.InterfaceNumber));
    std::optional<THIDDeviceInfo> match = SelectHIDDevice(devices, c.Selector);
    if (c.Expected.empty()) {
      EXPECT_FALSE(match.has_value());
    } else {
      ASSERT_TRUE(match.has_value());
      EXPECT_EQ(match->Path, c.Expected);
    }
  }
}

// The real library on this machine: it must work with no device attached, and whatever it lists
// must be complete entries.
TEST(HIDDeviceTest, RealEnumerationWorksWithoutDevices) {
  std::vector<THIDDeviceInfo> all = EnumerateHIDDevices(0, 0);
  for (const THIDDeviceInfo& info : all) {
    EXPECT_FALSE(info.Path.empty());
  }
  // No Stream Deck is attached to a test machine under this serial number.
  EXPECT_THROW(THIDDevice(0x0FD9, 0x006D, "no-such-serial-7f3a"), EHIDError);
  try {
    THIDDevice device(std::string("/dev/no-such-hidraw"));
    FAIL() << "opened a missing path";
  } catch (const EHIDError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("hid_open_path: ", 0), 0U) << e.what();
  }
}

// A batch of reports from one thread is never split by reports of another.
TEST(HIDDeviceTest, WriteBatchesDoNotInterleave) {
  auto state = std::make_shared<TFakeHIDState>();
  TFakeHIDDevice device(state);
  constexpr int cBatches = 200;
  auto writer = [&](uint8_t iTag) {
    for (int n = 0; n < cBatches; ++n) {
      THIDWriteBatch batch = device.BeginWrites();
      for (uint8_t page = 0; page < 4; ++page) {
        const uint8_t report[] = {iTag, page};
        batch.Write(report);
        // Gives the other writer every chance to come between two pages.
        std::this_thread::yield();
      }
    }
  };
  std::thread other(writer, uint8_t{2});
  writer(1);
  other.join();
  std::vector<TFakeHIDReport> reports = state->Reports();
  ASSERT_EQ(reports.size(), 2U * cBatches * 4);
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].Data[1], i % 4) << "report " << i;
    EXPECT_EQ(reports[i].Data[0], reports[i - i % 4].Data[0]) << "report " << i;
  }
}

// Records every write, giving the processor away in the middle of it, so that writers not kept
// apart by the write lock would interleave.
class TSlowRecordingDevice : public IHIDDevice {
 public:
  std::vector<std::vector<uint8_t>> Writes() {
    std::lock_guard lock(fLock);
    return fWrites;
  }

 protected:
  std::vector<uint8_t> DoRead(int) override { return {}; }
  void DoWrite(std::span<const uint8_t> iData) override {
    std::this_thread::yield();
    std::lock_guard lock(fLock);
    fWrites.emplace_back(iData.begin(), iData.end());
  }
  void DoSendFeatureReport(std::span<const uint8_t> iData) override { DoWrite(iData); }
  std::vector<uint8_t> DoGetFeatureReport(uint8_t, size_t) override { return {}; }

 private:
  std::mutex fLock;
  std::vector<std::vector<uint8_t>> fWrites;
};

TEST(HIDDeviceTest, WriteReportPrependsTheIDAndBatchesStayTogether) {
  TSlowRecordingDevice device;
  struct Case {
    uint8_t ID;
    std::vector<uint8_t> Data;
    std::vector<uint8_t> Written;
  };
  const Case cases[] = {
      {0x00, {0xFF, 0xF7, 0xFF}, {0x00, 0xFF, 0xF7, 0xFF}},
      {0x02, {0x01}, {0x02, 0x01}},
      {0x7E, {}, {0x7E}},
  };
  for (const auto& c : cases) device.WriteReport(c.ID, c.Data);
  auto writes = device.Writes();
  ASSERT_EQ(writes.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(writes[i], cases[i].Written) << i;

  // A batch of three (a key image in parts) from one thread, single reports from another: the
  // batch's reports follow each other with nothing between them.
  TSlowRecordingDevice shared;
  constexpr int kRounds = 300;
  std::thread single([&] {
    for (int i = 0; i < kRounds; ++i) shared.WriteReport(0x09, std::vector<uint8_t>{0x00});
  });
  for (int i = 0; i < kRounds; ++i) {
    auto batch = shared.BeginWrites();
    for (uint8_t part = 1; part <= 3; ++part) batch.Write(std::vector<uint8_t>{0x02, part});
  }
  single.join();
  writes = shared.Writes();
  ASSERT_EQ(writes.size(), static_cast<size_t>(kRounds * 4));
  for (size_t i = 0; i < writes.size(); ++i) {
    if (writes[i][0] != 0x02 || writes[i][1] != 1) continue;
    ASSERT_LT(i + 2, writes.size());
    EXPECT_EQ(writes[i + 1], (std::vector<uint8_t>{0x02, 2})) << i;
    EXPECT_EQ(writes[i + 2], (std::vector<uint8_t>{0x02, 3})) << i;
  }
}

}  // namespace
}  // namespace quintor
