#include "Protocols/HID/USBHIDDevice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Classes/FormatString.h"
#include "TestSupport.h"

namespace quintor {
namespace {

std::string Hex(const std::vector<uint8_t>& iBytes) {
  std::string text;
  for (uint8_t byte : iBytes) {
    if (!text.empty()) text += ' ';
    text += Format("%02X", int{byte});
  }
  return text;
}

TEST(USBHIDDeviceTest, BoardsWithoutAHidrawNodeGoThroughLibUSB) {
  struct Case {
    THIDDeviceSelector Selector;
    THIDBackend Backend;
  };
  const Case cases[] = {
      {{"", 0x07C0, 0x1500, "", 0}, THIDBackend::hbLibUSB},          // IOWarrior 40, its pins
      {{"", 0x07C0, 0x1501, "0000ABCD", 1}, THIDBackend::hbLibUSB},  // IOWarrior 24, special functions
      {{"", 0x10CF, 0x5500, "", -1}, THIDBackend::hbLibUSB},         // K8055, card 0
      {{"", 0x10CF, 0x5503, "", -1}, THIDBackend::hbLibUSB},
      {{"usb:1-4.2:0", 0, 0, "", -1}, THIDBackend::hbLibUSB},
      {{"usb:3-1:1", 0x0FD9, 0x0060, "", -1}, THIDBackend::hbLibUSB},
      {{"", 0x0FD9, 0x006C, "", -1}, THIDBackend::hbHidraw},  // Stream Deck XL
      {{"", 0x07C1, 0x1500, "", -1}, THIDBackend::hbHidraw},
      {{"", 0x10CE, 0x5500, "", -1}, THIDBackend::hbHidraw},
      {{"/dev/hidraw3", 0x07C0, 0x1500, "", 0}, THIDBackend::hbHidraw},  // a path says where it is
  };
  for (const auto& c : cases)
    EXPECT_EQ(HIDBackendFor(c.Selector), c.Backend)
        << c.Selector.Path << " " << Format("%04X", int{c.Selector.VendorID}) << " " << c.Selector.InterfaceNumber;
}

TEST(USBHIDDeviceTest, ReportsGoByTheInterruptEndpointOrAsSetReport) {
  struct Case {
    std::string Name;
    std::vector<uint8_t> Report;
    TUSBReportType Type;
    int Interface;
    bool HasOutEndpoint;
    bool Interrupt;
    uint16_t Value;
    std::string Data;
  };
  const Case cases[] = {
      // K8055: command 5, outputs, analog 1 and 2 on its OUT endpoint, without the report ID 0.
      {"K8055",
       {0, 5, 0x84, 0x00, 0x80, 0, 0, 0, 0},
       TUSBReportType::rtOutput,
       0,
       true,
       true,
       0,
       "05 84 00 80 00 00 00 00"},
      // IOWarrior 40 pins: interface 0 has no OUT endpoint.
      {"IOWarrior pins", {0, 0xFE, 0xFF, 0xFF, 0x7F}, TUSBReportType::rtOutput, 0, false, false, 0x0200, "FE FF FF 7F"},
      // Special functions: numbered reports on interface 1 keep their ID.
      {"IOWarrior special", {0x04, 0x01, 0x12, 0x34}, TUSBReportType::rtOutput, 1, false, false, 0x0204, "04 01 12 34"},
      {"feature", {0x03, 0x02}, TUSBReportType::rtFeature, 2, true, false, 0x0303, "03 02"},
      {"feature without ID", {0x00, 0x0A, 0x0B}, TUSBReportType::rtFeature, 0, false, false, 0x0300, "0A 0B"},
      {"empty", {}, TUSBReportType::rtOutput, 0, false, false, 0x0200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto transfer = USBReportTransfer(c.Report, c.Type, c.Interface, c.HasOutEndpoint);
    EXPECT_EQ(transfer.Interrupt, c.Interrupt);
    EXPECT_EQ(Hex(transfer.Data), c.Data);
    if (c.Interrupt) continue;
    EXPECT_EQ(transfer.RequestType, 0x21);  // class request to the interface
    EXPECT_EQ(transfer.Request, 0x09);      // SET_REPORT
    EXPECT_EQ(transfer.Value, c.Value);
    EXPECT_EQ(transfer.Index, c.Interface);
  }
}

// The real libusb, with no such board attached (or, on a machine that has one, only its own).
TEST(USBHIDDeviceTest, EnumerationAndOpeningThroughLibUSBWithoutTheBoard) {
  for (uint16_t vendor : USBHIDVendorIDs) {
    SCOPED_TRACE(vendor);
    try {
      for (const auto& info : EnumerateUSBHIDDevices(vendor, 0)) {
        EXPECT_EQ(info.VendorID, vendor);
        EXPECT_TRUE(info.Path.starts_with(USBHIDPathPrefix)) << info.Path;
        EXPECT_GE(info.InterfaceNumber, 0);
      }
    } catch (const EHIDError& e) {
      // A machine without USB: said plainly.
      EXPECT_TRUE(std::string(e.what()).starts_with("libusb_init: ")) << e.what();
    }
  }
  struct Case {
    THIDDeviceSelector Selector;
    std::string Error;
  };
  const Case cases[] = {
      {{"", 0x10CF, 0x5503, "no-such-board-7f3a", -1}, "libusb: no matching device found"},
      {{"", 0x07C0, 0x1500, "no-such-board-7f3a", 0}, "libusb: no matching device found"},
      {{"usb:250-9.9.9:0", 0, 0, "", -1}, "libusb: no matching device found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Selector.Path + c.Selector.Serial);
    try {
      OpenHIDDevice(c.Selector);
      ADD_FAILURE() << "opened";
    } catch (const EHIDError& e) {
      const std::string text = e.what();
      EXPECT_TRUE(text == c.Error || text.starts_with("libusb_init: ")) << text;
    }
  }
}

// A replugged device comes back under another hidraw node: a stored path that is gone gives way
// to the IDs; a path that is there is used, IDs or not.
TEST(USBHIDDeviceTest, APathThatIsGoneGivesWayToTheIDsItHad) {
  test::TTempDir dir;
  const std::string present = dir.File("hidraw-stand-in");
  std::ofstream(present) << "not a device";
  const std::string gone = dir.File("hidraw-gone");
  struct Case {
    THIDDeviceSelector Selector;
    std::string ErrorStart;  // which way it was looked for
  };
  const Case cases[] = {
      {{gone, 0x0FD9, 0x0060, "no-such-pad-7f3a", -1}, "hid_open: no matching device found"},
      {{gone, 0, 0, "", -1}, "hid_open_path: "},
      {{present, 0x0FD9, 0x0060, "no-such-pad-7f3a", -1}, "hid_open_path: " + present + ": not a hidraw device"},
      // Files that are no hidraw node never reach hidapi, which would free memory it never had.
      {{"/dev/null", 0, 0, "", -1}, "hid_open_path: /dev/null: not a hidraw device"},
      {{"/dev/null", 0x0FD9, 0x0060, "", -1}, "hid_open_path: /dev/null: not a hidraw device"},
      {{"usb:250-9.9.9:0", 0x10CF, 0x5501, "", -1}, "libusb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Selector.Path);
    try {
      OpenHIDDevice(c.Selector);
      ADD_FAILURE() << "opened";
    } catch (const EHIDError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.ErrorStart)) << e.what();
    }
  }
}

}  // namespace
}  // namespace quintor
