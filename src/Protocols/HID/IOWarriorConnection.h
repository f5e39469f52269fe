#pragma once

// The digital pins of an IOWarrior USB board as Boolean parameters: each pin's level as the
// board reports it (active low), and an output latch the program holds low or lets go.

#include <vector>

#include "Protocols/HID/HIDConnection.h"

namespace quintor {

constexpr int IOWarriorVendorID = 0x07C0;

// Pins of a board by its product ID: 32 (1500), 16 (1501), 50 (1503), 0 for any other.
int IOWarriorPinCount(int iProductID);

class TIOWarriorConnectionConfigData
    : public TConnectionConfigDataClass<TIOWarriorConnectionConfigData, TBaseHIDConnectionConfigData> {
 public:
  static const TConnectionClassAttributes& Attributes();
  // From the configured product ID, so also when the board is opened by path.
  int GetPinCount() const { return IOWarriorPinCount(ProductID); }

 protected:
  void DoEnumerateParameters(const TAddParameter& iAdd) const override;
};

// One byte of eight pins: bit j is pin j.
struct TIOWarriorPortState {
  // The last state published (true: the pin reads 0).
  uint8_t Input = 0;
  // Pins the program holds at 0.
  uint8_t Latch = 0;
};

// Threads as in the base: the reader decodes input reports, the set-request worker changes
// latches and writes the output image; both under fPinLock.
class TIOWarriorConnection : public TBaseHIDConnection {
 public:
  TIOWarriorConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  TIOWarriorConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData,
                       THIDDeviceOpener iOpener);

 protected:
  // The pins are on interface 0; interface 1 carries the board's special functions.
  int GetInterfaceNumber() const override { return 0; }
  void DoDeviceOpened(IHIDDevice& iDevice) override;
  void DoReceiveReport(const std::vector<uint8_t>& iData) override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

 private:
  // One byte per port, 255 with the bit of every latched pin cleared.
  std::vector<uint8_t> OutputImage() const REQUIRES(fPinLock);

  TIOWarriorConnectionConfigData* fIOWarriorConfigData;
  int fPinCount;
  int fPortCount;
  TMutex fPinLock;
  std::vector<TIOWarriorPortState> fPinState GUARDED_BY(fPinLock);
  // An image has been asked for: a board plugged in again gets the latches back.
  bool fImageWanted GUARDED_BY(fPinLock) = false;
};

}  // namespace quintor
