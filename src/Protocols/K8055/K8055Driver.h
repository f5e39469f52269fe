#pragma once

// The board's driver functions as the K8055 connection calls them: open a board by its card
// address, select the board the next calls go to, read the inputs, set the outputs. In production
// a driver of our own speaks the board's 8-byte HID reports (through libusb); tests put a fake
// behind the same interface. Channel numbers count from 1.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Classes/ThreadSafety.h"
#include "Protocols/HID/HIDDevice.h"

namespace quintor {

// The driver keeps one current board for all callers, as the vendor's does: every caller holds
// this lock from selecting its board to its last call.
TMutex& K8055Lock();

// Threads: any, always under K8055Lock.
class IK8055Driver {
 public:
  virtual ~IK8055Driver() = default;
  // Opens the board (if it is not open yet) and makes it the current one; the card address on
  // success, -1 otherwise.
  virtual int OpenDevice(int iCardAddress) = 0;
  // Closes the current board.
  virtual void CloseDevice() = 0;
  // The card address when that board is open (it is then the current one), -1 otherwise.
  virtual int SetCurrentDevice(int iCardAddress) = 0;
  // The five digital inputs as bits 0 to 4; -1 when the board could not be read (it is closed
  // then).
  virtual int ReadAllDigital() = 0;
  // False when the board could not be read (it is closed then).
  virtual bool ReadAllAnalog(int& oValue1, int& oValue2) = 0;
  // The outputs: false when the board did not take the change (it is closed then).
  virtual bool SetDigitalChannel(int iChannel) = 0;
  virtual bool ClearDigitalChannel(int iChannel) = 0;
  virtual bool SetAllDigital() = 0;
  virtual bool ClearAllDigital() = 0;
  virtual bool OutputAnalogChannel(int iChannel, int iValue) = 0;
  virtual bool OutputAllAnalog(int iValue1, int iValue2) = 0;
  virtual bool SetAnalogChannel(int iChannel) = 0;
  virtual bool ClearAnalogChannel(int iChannel) = 0;
  virtual bool SetAllAnalog() = 0;
  virtual bool ClearAllAnalog() = 0;
};

// The board on USB: vendor 10CF, product 5500 plus the card address (the address jumpers), one
// 8-byte report each way without a report ID. Out: command 5, the eight digital outputs as bits,
// analog output 1, analog output 2. In: the digital inputs (input 1 and 2 in bits 4 and 5, input 3
// in bit 0, inputs 4 and 5 in bits 6 and 7), a status byte, analog input 1, analog input 2, then
// the two counters.
constexpr uint16_t K8055VendorID = 0x10CF;
constexpr uint16_t K8055ProductID = 0x5500;
constexpr int K8055MaxCards = 4;
constexpr size_t K8055ReportSize = 8;
constexpr uint8_t K8055SetOutputsCommand = 5;

// The five digital inputs of an input report as bits 0 to 4.
int K8055DigitalInputs(uint8_t iReportByte);

// The board's outputs; the board reports none of them, so the driver keeps the image it wrote.
struct TK8055Outputs {
  uint8_t Digital = 0;
  uint8_t Analog1 = 0;
  uint8_t Analog2 = 0;
};

// The production driver. Up to four boards open at a time, each with its own output image;
// every output call writes the board's whole image, and a board opened again gets its image
// back. A board that fails a read or a write is closed, so the caller sees it as gone and can
// open it again.
class TK8055HIDDriver : public IK8055Driver {
 public:
  // How long a read waits for the board's next report.
  static constexpr int ReadTimeoutMs = 100;
  // Queued reports read to reach the newest.
  static constexpr int MaxReportsPerRead = 64;

  // Boards opened through libusb (the kernel gives them no hidraw node).
  TK8055HIDDriver();
  explicit TK8055HIDDriver(THIDDeviceOpener iOpener);

  int OpenDevice(int iCardAddress) override;
  void CloseDevice() override;
  int SetCurrentDevice(int iCardAddress) override;
  int ReadAllDigital() override;
  bool ReadAllAnalog(int& oValue1, int& oValue2) override;
  bool SetDigitalChannel(int iChannel) override;
  bool ClearDigitalChannel(int iChannel) override;
  bool SetAllDigital() override;
  bool ClearAllDigital() override;
  bool OutputAnalogChannel(int iChannel, int iValue) override;
  bool OutputAllAnalog(int iValue1, int iValue2) override;
  bool SetAnalogChannel(int iChannel) override;
  bool ClearAnalogChannel(int iChannel) override;
  bool SetAllAnalog() override;
  bool ClearAllAnalog() override;

 private:
  struct TBoard {
    std::unique_ptr<IHIDDevice> Device;
    TK8055Outputs Outputs;
    bool OutputsKnown = false;  // the board was open before: Outputs is what it last took
    // The newest input report; ReadAllAnalog takes the one ReadAllDigital just read.
    std::array<uint8_t, K8055ReportSize> Input{};
    bool InputUnused = false;
  };

  TBoard* Current();
  // The newest report the board has sent; false (and the board closed) on failure.
  bool ReadReport(TBoard& ioBoard);
  // Writes a whole image; false (and the board closed) on failure.
  bool WriteOutputs(TBoard& ioBoard, const TK8055Outputs& iOutputs);
  // Changes the current board's image and writes it.
  bool Output(const std::function<void(TK8055Outputs& ioOutputs)>& iChange);
  void Close(TBoard& ioBoard);

  THIDDeviceOpener fOpener;
  std::array<TBoard, K8055MaxCards> fBoards;
  int fCurrent = -1;
};

// The driver all K8055 connections of the process share (one current board, as the vendor's).
std::shared_ptr<IK8055Driver> K8055Driver();

}  // namespace quintor
