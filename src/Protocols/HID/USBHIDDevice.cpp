#include "Protocols/HID/USBHIDDevice.h"

#include <libusb.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <sys/types.h>

#include "Classes/FormatString.h"

namespace quintor {

namespace {

constexpr unsigned int ControlTimeoutMs = 1000;
constexpr uint8_t HIDClass = 3;
// Class requests to the interface, host to device and back.
constexpr uint8_t ClassOutRequestType = 0x21;
constexpr uint8_t ClassInRequestType = 0xA1;
constexpr uint8_t SetReportRequest = 0x09;
constexpr uint8_t GetReportRequest = 0x01;

std::string USBErrorText(int iCode) { return libusb_strerror(iCode); }

// One context for the process, made when first needed; libusb's synchronous calls handle their
// own events, so no event thread is needed.
libusb_context* Context() {
  static std::mutex sLock;
  static libusb_context* sContext = nullptr;
  std::lock_guard lock(sLock);
  if (sContext) return sContext;
  const int result = libusb_init(&sContext);
  if (result != 0) {
    sContext = nullptr;
    throw EHIDError(Format("libusb_init: %s", USBErrorText(result)));
  }
  return sContext;
}

struct TDeviceList {
  libusb_device** List = nullptr;
  ssize_t Count = 0;
  TDeviceList() {
    Count = libusb_get_device_list(Context(), &List);
    if (Count < 0) throw EHIDError(Format("libusb_get_device_list: %s", USBErrorText(static_cast<int>(Count))));
  }
  ~TDeviceList() { libusb_free_device_list(List, 1); }
  TDeviceList(const TDeviceList&) = delete;
  TDeviceList& operator=(const TDeviceList&) = delete;
  std::span<libusb_device*> Devices() const { return {List, static_cast<size_t>(Count)}; }
};

struct TConfigDescriptor {
  libusb_config_descriptor* Config = nullptr;
  explicit TConfigDescriptor(libusb_device* iDevice) {
    if (libusb_get_active_config_descriptor(iDevice, &Config) != 0) libusb_get_config_descriptor(iDevice, 0, &Config);
  }
  ~TConfigDescriptor() {
    if (Config) libusb_free_config_descriptor(Config);
  }
  TConfigDescriptor(const TConfigDescriptor&) = delete;
  TConfigDescriptor& operator=(const TConfigDescriptor&) = delete;
};

std::string DevicePath(libusb_device* iDevice, int iInterface) {
  std::string path = std::string(USBHIDPathPrefix) + std::to_string(libusb_get_bus_number(iDevice)) + "-";
  uint8_t ports[8];
  const int count = libusb_get_port_numbers(iDevice, ports, sizeof ports);
  for (int i = 0; i < count; ++i) path += (i ? "." : "") + std::to_string(ports[i]);
  return path + ":" + std::to_string(iInterface);
}

std::string StringDescriptor(libusb_device_handle* iHandle, uint8_t iIndex) {
  if (!iHandle || iIndex == 0) return {};
  unsigned char text[256];
  const int length = libusb_get_string_descriptor_ascii(iHandle, iIndex, text, sizeof text);
  return length > 0 ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length)) : std::string();
}

// The HID interfaces of one device.
void AddInterfaces(libusb_device* iDevice, uint16_t iVendorID, uint16_t iProductID,
                   std::vector<THIDDeviceInfo>& ioResult) {
  libusb_device_descriptor descriptor{};
  if (libusb_get_device_descriptor(iDevice, &descriptor) != 0) return;
  if ((iVendorID && descriptor.idVendor != iVendorID) || (iProductID && descriptor.idProduct != iProductID)) return;
  TConfigDescriptor config(iDevice);
  if (!config.Config) return;
  libusb_device_handle* handle = nullptr;
  if (libusb_open(iDevice, &handle) != 0) handle = nullptr;  // no permission: no texts
  THIDDeviceInfo info;
  info.VendorID = descriptor.idVendor;
  info.ProductID = descriptor.idProduct;
  info.ReleaseNumber = descriptor.bcdDevice;
  info.SerialNumber = StringDescriptor(handle, descriptor.iSerialNumber);
  info.ManufacturerString = StringDescriptor(handle, descriptor.iManufacturer);
  info.ProductString = StringDescriptor(handle, descriptor.iProduct);
  if (handle) libusb_close(handle);
  for (int i = 0; i < config.Config->bNumInterfaces; ++i) {
    const libusb_interface& interface = config.Config->interface[i];
    if (interface.num_altsetting < 1 || interface.altsetting[0].bInterfaceClass != HIDClass) continue;
    info.InterfaceNumber = interface.altsetting[0].bInterfaceNumber;
    info.Path = DevicePath(iDevice, info.InterfaceNumber);
    ioResult.push_back(info);
  }
}

}  // namespace

THIDBackend HIDBackendFor(const THIDDeviceSelector& iSelector) {
  if (!iSelector.Path.empty())
    return iSelector.Path.starts_with(USBHIDPathPrefix) ? THIDBackend::hbLibUSB : THIDBackend::hbHidraw;
  return std::ranges::find(USBHIDVendorIDs, iSelector.VendorID) != std::end(USBHIDVendorIDs) ? THIDBackend::hbLibUSB
                                                                                             : THIDBackend::hbHidraw;
}

std::vector<THIDDeviceInfo> EnumerateUSBHIDDevices(uint16_t iVendorID, uint16_t iProductID) {
  std::vector<THIDDeviceInfo> result;
  TDeviceList list;
  for (libusb_device* device : list.Devices()) AddInterfaces(device, iVendorID, iProductID, result);
  return result;
}

TUSBReportTransfer USBReportTransfer(std::span<const uint8_t> iReport, TUSBReportType iType, int iInterface,
                                     bool iHasOutEndpoint) {
  TUSBReportTransfer transfer;
  const uint8_t id = iReport.empty() ? 0 : iReport[0];
  const auto payload = id == 0 && !iReport.empty() ? iReport.subspan(1) : iReport;
  transfer.Data.assign(payload.begin(), payload.end());
  if (iType == TUSBReportType::rtOutput && iHasOutEndpoint) {
    transfer.Interrupt = true;
    return transfer;
  }
  transfer.RequestType = ClassOutRequestType;
  transfer.Request = SetReportRequest;
  transfer.Value = static_cast<uint16_t>(static_cast<uint16_t>(iType) << 8 | id);
  transfer.Index = static_cast<uint16_t>(iInterface);
  return transfer;
}

TUSBHIDDevice::TUSBHIDDevice(const THIDDeviceSelector& iSelector) {
  std::vector<THIDDeviceInfo> interfaces = EnumerateUSBHIDDevices(iSelector.Path.empty() ? iSelector.VendorID : 0,
                                                                  iSelector.Path.empty() ? iSelector.ProductID : 0);
  std::optional<THIDDeviceInfo> match;
  if (!iSelector.Path.empty()) {
    auto found = std::find_if(interfaces.begin(), interfaces.end(),
                              [&](const THIDDeviceInfo& iInfo) { return iInfo.Path == iSelector.Path; });
    if (found != interfaces.end()) match = *found;
  } else {
    match = SelectHIDDevice(interfaces, iSelector);
  }
  if (!match) throw EHIDError("libusb: no matching device found");

  TDeviceList list;
  libusb_device* device = nullptr;
  for (libusb_device* candidate : list.Devices())
    if (!device && DevicePath(candidate, match->InterfaceNumber) == match->Path) device = candidate;
  if (!device) throw EHIDError("libusb: no matching device found");
  int result = libusb_open(device, &fHandle);
  if (result != 0) {
    fHandle = nullptr;
    throw EHIDError(Format("libusb: %s: %s", match->Path, USBErrorText(result)));
  }
  fInterface = match->InterfaceNumber;
  // The kernel's own driver (iowarrior) is detached while we hold the interface and bound
  // again when we let go.
  libusb_set_auto_detach_kernel_driver(fHandle, 1);
  result = libusb_claim_interface(fHandle, fInterface);
  if (result != 0) {
    libusb_close(fHandle);
    fHandle = nullptr;
    throw EHIDError(Format("libusb: %s: %s", match->Path, USBErrorText(result)));
  }
  TConfigDescriptor config(device);
  if (config.Config)
    for (int i = 0; i < config.Config->bNumInterfaces; ++i) {
      const libusb_interface& interface = config.Config->interface[i];
      if (interface.num_altsetting < 1 || interface.altsetting[0].bInterfaceNumber != fInterface) continue;
      const libusb_interface_descriptor& setting = interface.altsetting[0];
      for (int e = 0; e < setting.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
        if ((endpoint.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_INTERRUPT) continue;
        uint8_t& slot = (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) ? fInEndpoint : fOutEndpoint;
        if (!slot) slot = endpoint.bEndpointAddress;
      }
    }
  fPath = match->Path;
  fReadBuffer.resize(cReadBufferSize);
}

TUSBHIDDevice::~TUSBHIDDevice() {
  libusb_release_interface(fHandle, fInterface);
  libusb_close(fHandle);
}

std::vector<uint8_t> TUSBHIDDevice::DoRead(int iTimeout) {
  if (!fInEndpoint) throw EHIDError("libusb_interrupt_transfer: the interface has no input endpoint");
  int transferred = 0;
  // libusb waits for ever on 0; a negative wait is for ever here.
  const unsigned int timeout = iTimeout < 0 ? 0U : std::max(1U, static_cast<unsigned int>(iTimeout));
  const int result = libusb_interrupt_transfer(fHandle, fInEndpoint, fReadBuffer.data(),
                                               static_cast<int>(fReadBuffer.size()), &transferred, timeout);
  if (result == LIBUSB_ERROR_TIMEOUT && transferred == 0) return {};
  if (result != 0 && result != LIBUSB_ERROR_TIMEOUT)
    throw EHIDError(Format("libusb_interrupt_transfer: %s", USBErrorText(result)));
  return {fReadBuffer.begin(), fReadBuffer.begin() + transferred};
}

void TUSBHIDDevice::Send(const TUSBReportTransfer& iTransfer, const char* iCall) {
  std::vector<uint8_t> data = iTransfer.Data;
  int result;
  if (iTransfer.Interrupt) {
    int transferred = 0;
    result = libusb_interrupt_transfer(fHandle, fOutEndpoint, data.data(), static_cast<int>(data.size()), &transferred,
                                       ControlTimeoutMs);
  } else {
    result =
        libusb_control_transfer(fHandle, iTransfer.RequestType, iTransfer.Request, iTransfer.Value, iTransfer.Index,
                                data.data(), static_cast<uint16_t>(data.size()), ControlTimeoutMs);
  }
  if (result < 0) throw EHIDError(Format("%s: %s", std::string(iCall), USBErrorText(result)));
}

void TUSBHIDDevice::DoWrite(std::span<const uint8_t> iData) {
  Send(USBReportTransfer(iData, TUSBReportType::rtOutput, fInterface, fOutEndpoint != 0), "hid_write");
}

void TUSBHIDDevice::DoSendFeatureReport(std::span<const uint8_t> iData) {
  Send(USBReportTransfer(iData, TUSBReportType::rtFeature, fInterface, false), "hid_send_feature_report");
}

std::vector<uint8_t> TUSBHIDDevice::DoGetFeatureReport(uint8_t iID, size_t iLength) {
  // As hidapi gives it: the report ID first, also when the device numbers no reports.
  std::vector<uint8_t> buffer(std::max<size_t>(iLength, 1));
  buffer[0] = iID;
  uint8_t* data = iID == 0 ? buffer.data() + 1 : buffer.data();
  const size_t room = iID == 0 ? buffer.size() - 1 : buffer.size();
  auto lock = BeginWrites();
  const int result =
      libusb_control_transfer(fHandle, ClassInRequestType, GetReportRequest,
                              static_cast<uint16_t>(static_cast<uint16_t>(TUSBReportType::rtFeature) << 8 | iID),
                              static_cast<uint16_t>(fInterface), data, static_cast<uint16_t>(room), ControlTimeoutMs);
  if (result < 0) throw EHIDError(Format("hid_get_feature_report: %s", USBErrorText(result)));
  buffer.resize(static_cast<size_t>(result) + (iID == 0 ? 1 : 0));
  return buffer;
}

std::unique_ptr<IHIDDevice> OpenHIDDevice(const THIDDeviceSelector& iSelector) {
  auto open = [](const THIDDeviceSelector& iWhich) -> std::unique_ptr<IHIDDevice> {
    if (HIDBackendFor(iWhich) == THIDBackend::hbLibUSB) return std::make_unique<TUSBHIDDevice>(iWhich);
    return std::make_unique<THIDDevice>(iWhich);
  };
  try {
    return open(iSelector);
  } catch (const EHIDError&) {
    // A replugged device gets another node: when the path is gone, the IDs it had find it.
    const bool pathGone = !iSelector.Path.empty() && iSelector.VendorID != 0 &&
                          (iSelector.Path.starts_with(USBHIDPathPrefix) || !std::filesystem::exists(iSelector.Path));
    if (!pathGone) throw;
  }
  THIDDeviceSelector byIDs = iSelector;
  byIDs.Path.clear();
  return open(byIDs);
}

}  // namespace quintor
