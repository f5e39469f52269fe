#pragma once

// The base of the USB HID connections: the device is chosen by path or by vendor, product and
// serial number, opened by a reader thread that hands every input report to the type, and opened
// again when it fails or comes back after being unplugged.

#include <memory>
#include <string>

#include "Classes/BaseParameterConnection.h"
#include "Classes/SimpleThread.h"
#include "Classes/ThreadSafety.h"
#include "Protocols/HID/HIDDevice.h"

namespace quintor {

class TBaseHIDConnectionConfigData : public TBaseParameterConnectionConfigData {
 public:
  std::string Path;
  int VendorID = 0;
  int ProductID = 0;
  std::string Serial;
  // Stored for the dialog; opening does not use it.
  bool BestMatch = false;

  static const TConnectionClassAttributes& Attributes();
  const TConnectionClassAttributes& GetClassAttributes() const override { return Attributes(); }
  // The parameter connection's, then "VendorID", "ProductID", "Serial", "Path", "BestMatch".
  static const TConnectionConfigFields& ConfigFields();
  const TConnectionConfigFields& GetConfigFields() const override { return ConfigFields(); }

  // What the configuration opens: the path when set, otherwise the IDs (their low 16 bits).
  THIDDeviceSelector GetSelector(int iInterfaceNumber) const;
};

// A line of the dialog's "Select Device..." list: "%.4x %.4x %s %s %s" (vendor ID, product ID,
// manufacturer, product, serial number).
std::string HIDDeviceListText(const THIDDeviceInfo& iInfo);

// Threads: constructor, DoStart and the stop phase on the engine's thread; the opening, the
// reading, DoDeviceOpened and DoReceiveReport on "HID ReadThread <ID>"; DoSetParameter of the
// types on "UpdateQueue <ID>", which reaches the device through Device().
class TBaseHIDConnection : public TBaseParameterConnection {
 public:
  // Between reads while the device is missing or failing: a retry and at most one "Read error"
  // line per period.
  static constexpr int RetryIntervalMs = 5000;
  static constexpr int ReadTimeoutMs = 1000;

  // Devices opened through hidapi.
  TBaseHIDConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  // Devices opened by iOpener (OpenHIDDevice when empty: hidraw, or libusb for the boards without
  // a hidraw node).
  TBaseHIDConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData,
                     THIDDeviceOpener iOpener);
  ~TBaseHIDConnection() override;

  // Before Start; tests wait less than a user would.
  void SetRetryIntervalMs(int iMs) { fRetryIntervalMs = iMs; }
  // Before Start: how long a read waits, and so the longest the stop waits for the reader.
  void SetReadTimeoutMs(int iMs) { fReadTimeoutMs = iMs; }

 protected:
  void DoStart() override;
  // The interface opened when the device is chosen by IDs; any (-1) here.
  virtual int GetInterfaceNumber() const { return -1; }
  // The device has just been opened (at start or again after it was lost); raising closes it and
  // counts as a failed open.
  virtual void DoDeviceOpened(IHIDDevice& /*iDevice*/) {}
  // Every non-empty input report.
  virtual void DoReceiveReport(const std::vector<uint8_t>& /*iData*/) {}
  // The open device, or nullptr while there is none; the reference keeps it open for the caller.
  std::shared_ptr<IHIDDevice> Device();
  // The open device, or raises EHIDError "Device not connected", so a set request to a missing
  // device is reported instead of echoed.
  std::shared_ptr<IHIDDevice> RequireDevice();

  TBaseHIDConnectionConfigData* fBaseHIDConfigData;

 private:
  void ReadLoop(TSimpleThread& iThread);
  // False (logged when the reason is new) when the device could not be opened.
  bool OpenDevice();
  void CloseDevice();

  THIDDeviceOpener fOpener;
  int fRetryIntervalMs = RetryIntervalMs;
  int fReadTimeoutMs = ReadTimeoutMs;
  TMutex fDeviceLock;
  std::shared_ptr<IHIDDevice> fDevice GUARDED_BY(fDeviceLock);
  // The reader's: the last open failure logged, so a missing device is not logged every retry.
  std::string fLastOpenError;
  std::unique_ptr<TSimpleThread> fReadThread;
};

}  // namespace quintor
