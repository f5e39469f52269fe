#include "Protocols/HID/HIDConnection.h"

#include <limits>

#include "Protocols/HID/USBHIDDevice.h"

namespace quintor {

// --- TBaseHIDConnectionConfigData ---

const TConnectionClassAttributes& TBaseHIDConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{.Parent = &TBaseParameterConnectionConfigData::Attributes(),
                                                      .Category = "USB"};
  return sAttributes;
}

const TConnectionConfigFields& TBaseHIDConnectionConfigData::ConfigFields() {
  using F = TConnectionConfigField<TBaseHIDConnectionConfigData>;
  using Self = TBaseHIDConnectionConfigData;
  static const TConnectionConfigFields sFields = TBaseParameterConnectionConfigData::ConfigFields().With({
      F::Integer("VendorID", &Self::VendorID, 0, std::numeric_limits<int32_t>::min(),
                 std::numeric_limits<int32_t>::max(), false),
      F::Integer("ProductID", &Self::ProductID, 0, std::numeric_limits<int32_t>::min(),
                 std::numeric_limits<int32_t>::max(), false),
      F::String("Serial", &Self::Serial),
      F::String("Path", &Self::Path),
      F::Boolean("BestMatch", &Self::BestMatch),
  });
  return sFields;
}

THIDDeviceSelector TBaseHIDConnectionConfigData::GetSelector(int iInterfaceNumber) const {
  THIDDeviceSelector selector;
  selector.Path = Path;
  selector.VendorID = static_cast<uint16_t>(VendorID & 0xFFFF);
  selector.ProductID = static_cast<uint16_t>(ProductID & 0xFFFF);
  selector.Serial = Serial;
  selector.InterfaceNumber = iInterfaceNumber;
  return selector;
}

std::string HIDDeviceListText(const THIDDeviceInfo& iInfo) {
  return Format("%.4x %.4x %s %s %s", int{iInfo.VendorID}, int{iInfo.ProductID}, iInfo.ManufacturerString,
                iInfo.ProductString, iInfo.SerialNumber);
}

// --- TBaseHIDConnection ---

TBaseHIDConnection::TBaseHIDConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TBaseHIDConnection(iContext, iConfigData, nullptr) {}

TBaseHIDConnection::TBaseHIDConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData,
                                       THIDDeviceOpener iOpener)
    : TBaseParameterConnection(iContext, iConfigData),
      fBaseHIDConfigData(&ConfigDataAs<TBaseHIDConnectionConfigData>(iConfigData)),
      fOpener(std::move(iOpener)) {
  if (!fOpener) {
    fOpener = [](const THIDDeviceSelector& iSelector) { return OpenHIDDevice(iSelector); };
  }
  // The reader goes before the set-request worker; the device itself stays open until the
  // destructors, so a type can still say goodbye to it.
  AddStopStep("HID read thread", [this] { fReadThread.reset(); });
}

TBaseHIDConnection::~TBaseHIDConnection() = default;

void TBaseHIDConnection::DoStart() {
  TBaseParameterConnection::DoStart();
  // A missing device is no reason not to run: the reader opens it when it comes.
  SetSubState(cssNotConnected);
  auto holder = std::make_shared<TSimpleThread*>(nullptr);
  fReadThread =
      std::make_unique<TSimpleThread>(true, "HID ReadThread " + fConnectionID, [this, holder] { ReadLoop(**holder); });
  *holder = fReadThread.get();
  fReadThread->Start();
}

std::shared_ptr<IHIDDevice> TBaseHIDConnection::Device() {
  TLockGuard lock(fDeviceLock);
  return fDevice;
}

std::shared_ptr<IHIDDevice> TBaseHIDConnection::RequireDevice() {
  auto device = Device();
  if (!device) throw EHIDError("Device not connected");
  return device;
}

bool TBaseHIDConnection::OpenDevice() {
  try {
    std::shared_ptr<IHIDDevice> device = fOpener(fBaseHIDConfigData->GetSelector(GetInterfaceNumber()));
    {
      TLockGuard lock(fDeviceLock);
      fDevice = device;
    }
    // Visible to the set requests first: what they draw meanwhile is not drawn over with an
    // older state (the type orders its own writes).
    DoDeviceOpened(*device);
  } catch (const std::exception& e) {
    CloseDevice();
    const std::string text = Format("Device not opened: %s", e.what());
    if (text != fLastOpenError) Log(llError, text);
    fLastOpenError = text;
    return false;
  }
  fLastOpenError.clear();
  SetSubState(cssConnected);
  Log(llInfo, "Device opened");
  return true;
}

void TBaseHIDConnection::CloseDevice() {
  std::shared_ptr<IHIDDevice> device;
  {
    TLockGuard lock(fDeviceLock);
    device = std::move(fDevice);
  }
  // Closed here unless a set request still holds it; then it closes when that one is done.
  device.reset();
}

void TBaseHIDConnection::ReadLoop(TSimpleThread& iThread) {
  while (!iThread.Terminated()) {
    auto device = Device();
    if (!device) {
      if (!OpenDevice()) iThread.WaitForEvent(fRetryIntervalMs);
      continue;
    }
    std::vector<uint8_t> report;
    try {
      report = device->Read(fReadTimeoutMs);
    } catch (const std::exception& e) {
      LogFmt(llError, "Read error: %s", e.what());
      // A device that fails to read is gone (unplugged, reset): it is closed, and opened again
      // after the pause, by IDs wherever it comes back.
      device.reset();
      CloseDevice();
      SetSubState(cssNotConnected);
      iThread.WaitForEvent(fRetryIntervalMs);
      continue;
    }
    if (report.empty()) continue;
    try {
      DoReceiveReport(report);
    } catch (const std::exception& e) {
      LogLimited(llError, "report", Format("Input report not handled: %s", e.what()));
    }
  }
}

}  // namespace quintor
