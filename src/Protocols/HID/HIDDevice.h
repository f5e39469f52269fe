#pragma once

// USB HID devices through hidapi (hidraw backend), or through libusb for the boards without a
// hidraw node (USBHIDDevice.h), behind a small interface of our own so that connections and
// drivers run on a fake in the tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Classes/Exceptions.h"

struct hid_device_;

namespace quintor {

// One enumerated device.
struct THIDDeviceInfo {
  std::string Path;
  uint16_t VendorID = 0;
  uint16_t ProductID = 0;
  std::string SerialNumber;
  uint16_t ReleaseNumber = 0;
  std::string ManufacturerString;
  std::string ProductString;
  uint16_t UsagePage = 0;
  uint16_t Usage = 0;
  int32_t InterfaceNumber = -1;
};

// hidapi reported a failure; the message carries the call and hidapi's reason.
class EHIDError : public Exception {
 public:
  using Exception::Exception;
};

class IHIDDevice;

// Holds a device's write lock: reports written through one batch never interleave with those of
// another writer (a key image of several reports, a feature report from another thread).
class THIDWriteBatch {
 public:
  explicit THIDWriteBatch(IHIDDevice& iDevice);
  // Raises EHIDError when the device refuses the report.
  void Write(std::span<const uint8_t> iData);
  void SendFeatureReport(std::span<const uint8_t> iData);

 private:
  IHIDDevice& fDevice;
  std::unique_lock<std::mutex> fLock;
};

// An opened HID device. Threads: Read on one reader thread; the writing calls on any thread, each
// under the device's write lock. Reads and writes may run at the same time.
class IHIDDevice {
 public:
  // Size of the buffer a report is read into; longer reports are cut by the system.
  static constexpr size_t cReadBufferSize = 2048;

  virtual ~IHIDDevice() = default;

  // One input report (for devices with numbered reports the first byte is the report ID), or an
  // empty vector when none came within iTimeout milliseconds. Raises EHIDError on failure.
  std::vector<uint8_t> Read(int iTimeout) { return DoRead(iTimeout); }
  // The whole array goes out; its first byte is the report ID (0 for devices without numbered
  // reports). Raises EHIDError when the device refuses it (an unplugged device does).
  void Write(std::span<const uint8_t> iData);
  // Report ID iID, then iData.
  void WriteReport(uint8_t iID, std::span<const uint8_t> iData);
  void SendFeatureReport(std::span<const uint8_t> iData);
  // Feature report iID into a buffer of iLength bytes (the first byte is the report ID); returns
  // the bytes the device gave. Raises EHIDError on failure.
  std::vector<uint8_t> GetFeatureReport(uint8_t iID, size_t iLength) { return DoGetFeatureReport(iID, iLength); }
  // For transfers of several reports that must stay together.
  THIDWriteBatch BeginWrites() { return THIDWriteBatch(*this); }

 protected:
  virtual std::vector<uint8_t> DoRead(int iTimeout) = 0;
  // Called with the write lock held.
  virtual void DoWrite(std::span<const uint8_t> iData) = 0;
  virtual void DoSendFeatureReport(std::span<const uint8_t> iData) = 0;
  virtual std::vector<uint8_t> DoGetFeatureReport(uint8_t iID, size_t iLength) = 0;

 private:
  friend class THIDWriteBatch;
  std::mutex fWriteLock;
};

// Which device to open: by path when Path is not empty, otherwise the first device (in hidapi's
// list order) with the vendor and product ID, restricted to the serial number when it is not
// empty and to the interface number when it is not negative.
struct THIDDeviceSelector {
  std::string Path;
  uint16_t VendorID = 0;
  uint16_t ProductID = 0;
  std::string Serial;
  int InterfaceNumber = -1;
};

// The entry of iDevices that iSelector names by IDs (its path is not looked at), if any.
std::optional<THIDDeviceInfo> SelectHIDDevice(const std::vector<THIDDeviceInfo>& iDevices,
                                              const THIDDeviceSelector& iSelector);

// The attached HID devices with the vendor and product ID (0 means any): hidapi's list in its
// order, then the boards reached through libusb (see USBHIDDevice.h).
std::vector<THIDDeviceInfo> EnumerateHIDDevices(uint16_t iVendorID, uint16_t iProductID);
// hidapi's list alone.
std::vector<THIDDeviceInfo> EnumerateHidrawDevices(uint16_t iVendorID, uint16_t iProductID);

// A device opened through hidapi. The reader and the writers use separate handles of the same
// device: hidapi keeps one error text per handle and replaces it in every call, so one shared
// handle would have two threads freeing the same text.
class THIDDevice : public IHIDDevice {
 public:
  // Raises EHIDError "hid_open_path: %s" when the path cannot be opened, "hid_open: %s" when no
  // device matches the IDs or the match cannot be opened.
  explicit THIDDevice(const THIDDeviceSelector& iSelector);
  explicit THIDDevice(const std::string& iPath);
  THIDDevice(uint16_t iVendorID, uint16_t iProductID, const std::string& iSerial, int iInterfaceNumber = -1);
  ~THIDDevice() override;
  THIDDevice(const THIDDevice&) = delete;
  THIDDevice& operator=(const THIDDevice&) = delete;

  const std::string& GetPath() const { return fPath; }

 protected:
  std::vector<uint8_t> DoRead(int iTimeout) override;
  void DoWrite(std::span<const uint8_t> iData) override;
  void DoSendFeatureReport(std::span<const uint8_t> iData) override;
  std::vector<uint8_t> DoGetFeatureReport(uint8_t iID, size_t iLength) override;

 private:
  void OpenPath(const std::string& iPath, const char* iCall);
  void Close();

  std::string fPath;
  hid_device_* fReadHandle = nullptr;
  hid_device_* fWriteHandle = nullptr;
  std::vector<uint8_t> fReadBuffer;
};

// Opens a device; the connections open through one so that tests hand them fakes.
using THIDDeviceOpener = std::function<std::unique_ptr<IHIDDevice>(const THIDDeviceSelector& iSelector)>;

}  // namespace quintor
