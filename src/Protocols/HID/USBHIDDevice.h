#pragma once

// HID boards the kernel's HID core leaves to other drivers reach us through libusb: the
// IOWarrior (served by the kernel's iowarrior driver) and the K8055 (left to comedi) get no
// hidraw node. The board's interface is claimed with the kernel driver detached while we hold it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Protocols/HID/HIDDevice.h"

struct libusb_device_handle;

namespace quintor {

// Which library a device is opened through.
enum class THIDBackend : uint8_t { hbHidraw, hbLibUSB };

// Paths of devices opened through libusb: "usb:" bus "-" port path ":" interface, as
// "usb:1-4.2:0". They name the socket the board is plugged into, as the hidraw node numbers do not.
constexpr std::string_view USBHIDPathPrefix = "usb:";

// The vendors whose boards the kernel's HID core leaves to other drivers: CodeMercs (IOWarrior),
// Velleman (K8055, K8061).
inline constexpr uint16_t USBHIDVendorIDs[] = {0x07C0, 0x10CF};

// libusb for a libusb path and for the vendors above; hidraw otherwise.
THIDBackend HIDBackendFor(const THIDDeviceSelector& iSelector);

// The HID interfaces of attached USB devices with the vendor and product ID (0 means any), read
// through libusb. Serial, manufacturer and product texts are empty where the device cannot be
// opened (no permission). Raises EHIDError "libusb_init: %s" when libusb has no USB to look at.
std::vector<THIDDeviceInfo> EnumerateUSBHIDDevices(uint16_t iVendorID, uint16_t iProductID);

// How an output or feature report goes to the board: by its interrupt OUT endpoint when the
// interface has one, else as a SET_REPORT control request. The first byte of iReport is the
// report ID; 0 (no numbered reports) is not sent.
struct TUSBReportTransfer {
  bool Interrupt = false;
  uint8_t RequestType = 0;  // control request only
  uint8_t Request = 0;
  uint16_t Value = 0;
  uint16_t Index = 0;
  std::vector<uint8_t> Data;
};
enum class TUSBReportType : uint8_t { rtOutput = 2, rtFeature = 3 };
TUSBReportTransfer USBReportTransfer(std::span<const uint8_t> iReport, TUSBReportType iType, int iInterface,
                                     bool iHasOutEndpoint);

// A HID interface claimed through libusb. Threads as IHIDDevice (libusb's synchronous transfers
// may run on several threads at once).
class TUSBHIDDevice : public IHIDDevice {
 public:
  // By path, or the first interface that SelectHIDDevice picks. Raises EHIDError "libusb: %s".
  explicit TUSBHIDDevice(const THIDDeviceSelector& iSelector);
  ~TUSBHIDDevice() override;
  TUSBHIDDevice(const TUSBHIDDevice&) = delete;
  TUSBHIDDevice& operator=(const TUSBHIDDevice&) = delete;

  const std::string& GetPath() const { return fPath; }

 protected:
  std::vector<uint8_t> DoRead(int iTimeout) override;
  void DoWrite(std::span<const uint8_t> iData) override;
  void DoSendFeatureReport(std::span<const uint8_t> iData) override;
  std::vector<uint8_t> DoGetFeatureReport(uint8_t iID, size_t iLength) override;

 private:
  void Send(const TUSBReportTransfer& iTransfer, const char* iCall);

  std::string fPath;
  libusb_device_handle* fHandle = nullptr;
  int fInterface = 0;
  uint8_t fInEndpoint = 0;
  uint8_t fOutEndpoint = 0;  // 0: none, reports go as control requests
  std::vector<uint8_t> fReadBuffer;
};

// The production opener: through the backend HIDBackendFor names. A device chosen by a path that
// is gone (a hidraw node renumbered after a replug) is looked for again by the vendor, product,
// serial and interface it had.
std::unique_ptr<IHIDDevice> OpenHIDDevice(const THIDDeviceSelector& iSelector);

}  // namespace quintor
