#include "Protocols/HID/HIDDevice.h"

#include <hidapi.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "Classes/TextEncoding.h"
#include "Protocols/HID/USBHIDDevice.h"

namespace quintor {

namespace {

// hid_init is not safe against itself, and the library's last global error (opening,
// enumerating) is one text for the whole process: both go through this lock.
std::mutex& LibraryLock() {
  static std::mutex sLock;
  return sLock;
}

// Called with LibraryLock held.
void InitLibrary() {
  static bool sInitialised = false;
  if (sInitialised) {
    return;
  }
  if (hid_init() != 0) {
    throw EHIDError(Format("hid_init: %s", std::string("the library could not be initialised")));
  }
  sInitialised = true;
}

// hidapi's texts are wide strings (UTF-32 on Linux).
std::string WideToUtf8(const wchar_t* iText) {
  std::string result;
  if (iText == nullptr) {
    return result;
  }
  for (; *iText != 0; ++iText) {
    AppendUtf8(result, static_cast<char32_t>(*iText));
  }
  return result;
}

std::string ErrorText(hid_device* iDevice) {
  std::string text = WideToUtf8(hid_error(iDevice));
  return text.empty() ? std::string("unknown error") : text;
}

// Empty for a hidraw device node; otherwise why it is none.
std::string HidrawNodeProblem(const std::string& iPath) {
  struct stat status {};
  if (::stat(iPath.c_str(), &status) != 0) return std::error_code(errno, std::generic_category()).message();
  if (!S_ISCHR(status.st_mode)) return "not a hidraw device";
  std::error_code error;
  const auto subsystem = std::filesystem::read_symlink(
      Format("/sys/dev/char/%d:%d/subsystem", major(status.st_rdev), minor(status.st_rdev)), error);
  if (error || subsystem.filename() != "hidraw") return "not a hidraw device";
  return {};
}

}  // namespace

THIDWriteBatch::THIDWriteBatch(IHIDDevice& iDevice) : fDevice(iDevice), fLock(iDevice.fWriteLock) {}

void THIDWriteBatch::Write(std::span<const uint8_t> iData) { fDevice.DoWrite(iData); }

void THIDWriteBatch::SendFeatureReport(std::span<const uint8_t> iData) { fDevice.DoSendFeatureReport(iData); }

void IHIDDevice::Write(std::span<const uint8_t> iData) { BeginWrites().Write(iData); }

void IHIDDevice::WriteReport(uint8_t iID, std::span<const uint8_t> iData) {
  std::vector<uint8_t> report;
  report.reserve(iData.size() + 1);
  report.push_back(iID);
  report.insert(report.end(), iData.begin(), iData.end());
  Write(report);
}

void IHIDDevice::SendFeatureReport(std::span<const uint8_t> iData) { BeginWrites().SendFeatureReport(iData); }

std::optional<THIDDeviceInfo> SelectHIDDevice(const std::vector<THIDDeviceInfo>& iDevices,
                                              const THIDDeviceSelector& iSelector) {
  for (const THIDDeviceInfo& info : iDevices) {
    if (info.VendorID != iSelector.VendorID || info.ProductID != iSelector.ProductID) {
      continue;
    }
    if (!iSelector.Serial.empty() && info.SerialNumber != iSelector.Serial) {
      continue;
    }
    if (iSelector.InterfaceNumber >= 0 && info.InterfaceNumber != iSelector.InterfaceNumber) {
      continue;
    }
    return info;
  }
  return std::nullopt;
}

std::vector<THIDDeviceInfo> EnumerateHIDDevices(uint16_t iVendorID, uint16_t iProductID) {
  std::vector<THIDDeviceInfo> result = EnumerateHidrawDevices(iVendorID, iProductID);
  // The boards without a hidraw node, as libusb sees them.
  for (uint16_t vendor : USBHIDVendorIDs) {
    if (iVendorID != 0 && iVendorID != vendor) continue;
    try {
      for (auto& info : EnumerateUSBHIDDevices(vendor, iProductID)) result.push_back(std::move(info));
    } catch (const EHIDError&) {
      // No USB to look at: the list holds what hidraw has.
    }
  }
  return result;
}

std::vector<THIDDeviceInfo> EnumerateHidrawDevices(uint16_t iVendorID, uint16_t iProductID) {
  std::vector<THIDDeviceInfo> result;
  std::lock_guard lock(LibraryLock());
  InitLibrary();
  hid_device_info* list = hid_enumerate(iVendorID, iProductID);
  size_t count = 0;
  for (const hid_device_info* entry = list; entry != nullptr; entry = entry->next) {
    ++count;
  }
  result.reserve(count);
  for (const hid_device_info* entry = list; entry != nullptr; entry = entry->next) {
    THIDDeviceInfo info;
    info.Path = entry->path != nullptr ? entry->path : "";
    info.VendorID = entry->vendor_id;
    info.ProductID = entry->product_id;
    info.SerialNumber = WideToUtf8(entry->serial_number);
    info.ReleaseNumber = entry->release_number;
    info.ManufacturerString = WideToUtf8(entry->manufacturer_string);
    info.ProductString = WideToUtf8(entry->product_string);
    info.UsagePage = entry->usage_page;
    info.Usage = entry->usage;
    info.InterfaceNumber = entry->interface_number;
    result.push_back(std::move(info));
  }
  hid_free_enumeration(list);
  return result;
}

THIDDevice::THIDDevice(const THIDDeviceSelector& iSelector) {
  if (!iSelector.Path.empty()) {
    OpenPath(iSelector.Path, "hid_open_path: %s");
    return;
  }
  // hid_open takes the first HID interface of the IDs; a board with several (an IOWarrior's pins
  // are on interface 0, its special functions on 1) must be opened at the one asked for.
  std::optional<THIDDeviceInfo> match =
      SelectHIDDevice(EnumerateHIDDevices(iSelector.VendorID, iSelector.ProductID), iSelector);
  if (!match) {
    throw EHIDError(Format("hid_open: %s", std::string("no matching device found")));
  }
  OpenPath(match->Path, "hid_open: %s");
}

THIDDevice::THIDDevice(const std::string& iPath) { OpenPath(iPath, "hid_open_path: %s"); }

THIDDevice::THIDDevice(uint16_t iVendorID, uint16_t iProductID, const std::string& iSerial, int iInterfaceNumber)
    : THIDDevice(THIDDeviceSelector{"", iVendorID, iProductID, iSerial, iInterfaceNumber}) {}

THIDDevice::~THIDDevice() { Close(); }

void THIDDevice::OpenPath(const std::string& iPath, const char* iCall) {
  // hidapi's hidraw backend takes any file it can open and then frees memory it never had (a
  // stored path with a typo, /dev/null): only hidraw nodes go to it.
  const std::string problem = HidrawNodeProblem(iPath);
  if (!problem.empty()) throw EHIDError(fmt::sprintf(iCall, iPath + ": " + problem));
  std::lock_guard lock(LibraryLock());
  InitLibrary();
  fReadHandle = hid_open_path(iPath.c_str());
  if (fReadHandle != nullptr) {
    fWriteHandle = hid_open_path(iPath.c_str());
  }
  if (fReadHandle == nullptr || fWriteHandle == nullptr) {
    std::string reason = ErrorText(nullptr);
    Close();
    throw EHIDError(fmt::sprintf(iCall, reason));
  }
  hid_set_nonblocking(fReadHandle, 1);
  fPath = iPath;
  fReadBuffer.resize(cReadBufferSize);
}

void THIDDevice::Close() {
  if (fReadHandle != nullptr) {
    hid_close(fReadHandle);
    fReadHandle = nullptr;
  }
  if (fWriteHandle != nullptr) {
    hid_close(fWriteHandle);
    fWriteHandle = nullptr;
  }
}

std::vector<uint8_t> THIDDevice::DoRead(int iTimeout) {
  int count = hid_read_timeout(fReadHandle, fReadBuffer.data(), fReadBuffer.size(), iTimeout);
  if (count < 0) {
    throw EHIDError(Format("hid_read_timeout: %s", ErrorText(fReadHandle)));
  }
  return {fReadBuffer.begin(), fReadBuffer.begin() + count};
}

void THIDDevice::DoWrite(std::span<const uint8_t> iData) {
  if (hid_write(fWriteHandle, iData.data(), iData.size()) < 0) {
    throw EHIDError(Format("hid_write: %s", ErrorText(fWriteHandle)));
  }
}

void THIDDevice::DoSendFeatureReport(std::span<const uint8_t> iData) {
  if (hid_send_feature_report(fWriteHandle, iData.data(), iData.size()) < 0) {
    throw EHIDError(Format("hid_send_feature_report: %s", ErrorText(fWriteHandle)));
  }
}

std::vector<uint8_t> THIDDevice::DoGetFeatureReport(uint8_t iID, size_t iLength) {
  std::vector<uint8_t> buffer(std::max<size_t>(iLength, 1));
  buffer[0] = iID;
  auto lock = BeginWrites();
  int count = hid_get_feature_report(fWriteHandle, buffer.data(), buffer.size());
  if (count < 0) {
    throw EHIDError(Format("hid_get_feature_report: %s", ErrorText(fWriteHandle)));
  }
  buffer.resize(static_cast<size_t>(count));
  return buffer;
}

}  // namespace quintor
