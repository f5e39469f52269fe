#include "Protocols/K8055/K8055Driver.h"

#include <algorithm>

#include "Protocols/HID/USBHIDDevice.h"

namespace quintor {

TMutex& K8055Lock() {
  static TMutex sLock;
  return sLock;
}

int K8055DigitalInputs(uint8_t iReportByte) {
  return ((iReportByte >> 4) & 0x03)     // inputs 1 and 2
         | ((iReportByte << 2) & 0x04)   // input 3
         | ((iReportByte >> 3) & 0x18);  // inputs 4 and 5
}

namespace {

uint8_t AnalogValue(int iValue) { return static_cast<uint8_t>(std::clamp(iValue, 0, 255)); }

uint8_t& AnalogOutput(TK8055Outputs& ioOutputs, int iChannel) {
  return iChannel == 1 ? ioOutputs.Analog1 : ioOutputs.Analog2;
}

bool ValidDigital(int iChannel) { return iChannel >= 1 && iChannel <= 8; }
bool ValidAnalog(int iChannel) { return iChannel == 1 || iChannel == 2; }

}  // namespace

TK8055HIDDriver::TK8055HIDDriver() : TK8055HIDDriver(OpenHIDDevice) {}

TK8055HIDDriver::TK8055HIDDriver(THIDDeviceOpener iOpener) : fOpener(std::move(iOpener)) {}

int TK8055HIDDriver::OpenDevice(int iCardAddress) {
  if (iCardAddress < 0 || iCardAddress >= K8055MaxCards) return -1;
  auto& board = fBoards[static_cast<size_t>(iCardAddress)];
  if (!board.Device) {
    THIDDeviceSelector selector;
    selector.VendorID = K8055VendorID;
    selector.ProductID = static_cast<uint16_t>(K8055ProductID + iCardAddress);
    try {
      board.Device = fOpener(selector);
    } catch (const std::exception&) {
      return -1;
    }
    if (!board.Device) return -1;
    board.InputUnused = false;
    // A board that comes back (a USB glitch, a replug) has lost its outputs: it gets what it
    // held again, so the next change does not switch off every other output (a tally). A board
    // opened for the first time starts with its outputs off.
    if (board.OutputsKnown && !WriteOutputs(board, board.Outputs)) return -1;
    board.OutputsKnown = true;
  }
  fCurrent = iCardAddress;
  return iCardAddress;
}

void TK8055HIDDriver::CloseDevice() {
  if (auto* board = Current()) Close(*board);
  fCurrent = -1;
}

int TK8055HIDDriver::SetCurrentDevice(int iCardAddress) {
  if (iCardAddress < 0 || iCardAddress >= K8055MaxCards || !fBoards[static_cast<size_t>(iCardAddress)].Device) {
    fCurrent = -1;
    return -1;
  }
  fCurrent = iCardAddress;
  return iCardAddress;
}

TK8055HIDDriver::TBoard* TK8055HIDDriver::Current() {
  if (fCurrent < 0) return nullptr;
  auto& board = fBoards[static_cast<size_t>(fCurrent)];
  return board.Device ? &board : nullptr;
}

void TK8055HIDDriver::Close(TBoard& ioBoard) {
  ioBoard.Device.reset();
  ioBoard.InputUnused = false;
}

bool TK8055HIDDriver::ReadReport(TBoard& ioBoard) {
  // The system queues the reports nobody read, and the newest is the state now: the queue is
  // emptied first, and a wait follows only when it was empty. A board that sent nothing within
  // the wait keeps its last state; an unplugged one fails the read.
  try {
    // Bounded: a board that reports faster than it is read never holds the caller.
    for (int reads = 0, timeout = ReadTimeoutMs; reads < MaxReportsPerRead; ++reads, timeout = 0) {
      auto report = ioBoard.Device->Read(timeout);
      if (report.empty()) break;
      if (report.size() < 4) continue;  // too short to hold the inputs
      ioBoard.Input.fill(0);
      std::copy_n(report.begin(), std::min(report.size(), ioBoard.Input.size()), ioBoard.Input.begin());
    }
    return true;
  } catch (const std::exception&) {
    Close(ioBoard);
    return false;
  }
}

int TK8055HIDDriver::ReadAllDigital() {
  auto* board = Current();
  if (!board || !ReadReport(*board)) return -1;
  board->InputUnused = true;
  return K8055DigitalInputs(board->Input[0]);
}

bool TK8055HIDDriver::ReadAllAnalog(int& oValue1, int& oValue2) {
  auto* board = Current();
  if (!board) return false;
  if (!board->InputUnused && !ReadReport(*board)) return false;
  board->InputUnused = false;
  oValue1 = board->Input[2];
  oValue2 = board->Input[3];
  return true;
}

bool TK8055HIDDriver::WriteOutputs(TBoard& ioBoard, const TK8055Outputs& iOutputs) {
  const uint8_t report[] = {0,  // no numbered reports
                            K8055SetOutputsCommand,
                            iOutputs.Digital,
                            iOutputs.Analog1,
                            iOutputs.Analog2,
                            0,
                            0,
                            0,
                            0};
  try {
    ioBoard.Device->Write(report);
    return true;
  } catch (const std::exception&) {
    Close(ioBoard);
    return false;
  }
}

bool TK8055HIDDriver::Output(const std::function<void(TK8055Outputs& ioOutputs)>& iChange) {
  auto* board = Current();
  if (!board) return false;
  // A change the board did not take is not kept: it would fire when the board comes back.
  TK8055Outputs outputs = board->Outputs;
  iChange(outputs);
  if (!WriteOutputs(*board, outputs)) return false;
  board->Outputs = outputs;
  return true;
}

bool TK8055HIDDriver::SetDigitalChannel(int iChannel) {
  if (!ValidDigital(iChannel)) return false;
  return Output(
      [iChannel](TK8055Outputs& ioOutputs) { ioOutputs.Digital |= static_cast<uint8_t>(1 << (iChannel - 1)); });
}

bool TK8055HIDDriver::ClearDigitalChannel(int iChannel) {
  if (!ValidDigital(iChannel)) return false;
  return Output(
      [iChannel](TK8055Outputs& ioOutputs) { ioOutputs.Digital &= static_cast<uint8_t>(~(1 << (iChannel - 1))); });
}

bool TK8055HIDDriver::SetAllDigital() {
  return Output([](TK8055Outputs& ioOutputs) { ioOutputs.Digital = 0xFF; });
}

bool TK8055HIDDriver::ClearAllDigital() {
  return Output([](TK8055Outputs& ioOutputs) { ioOutputs.Digital = 0; });
}

bool TK8055HIDDriver::OutputAnalogChannel(int iChannel, int iValue) {
  if (!ValidAnalog(iChannel)) return false;
  return Output([=](TK8055Outputs& ioOutputs) { AnalogOutput(ioOutputs, iChannel) = AnalogValue(iValue); });
}

bool TK8055HIDDriver::OutputAllAnalog(int iValue1, int iValue2) {
  return Output([=](TK8055Outputs& ioOutputs) {
    ioOutputs.Analog1 = AnalogValue(iValue1);
    ioOutputs.Analog2 = AnalogValue(iValue2);
  });
}

bool TK8055HIDDriver::SetAnalogChannel(int iChannel) { return OutputAnalogChannel(iChannel, 255); }
bool TK8055HIDDriver::ClearAnalogChannel(int iChannel) { return OutputAnalogChannel(iChannel, 0); }
bool TK8055HIDDriver::SetAllAnalog() { return OutputAllAnalog(255, 255); }
bool TK8055HIDDriver::ClearAllAnalog() { return OutputAllAnalog(0, 0); }

std::shared_ptr<IK8055Driver> K8055Driver() {
  static const std::shared_ptr<IK8055Driver> sDriver = std::make_shared<TK8055HIDDriver>();
  return sDriver;
}

}  // namespace quintor
