#pragma once

// An Elgato Stream Deck key pad as a parameter connection: each key reports down/up and a press,
// and shows its number on the colour of a state (off, on, hot) that rules set.

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Protocols/HID/HIDConnection.h"
#include "Protocols/HID/StreamDeckDevice.h"

namespace quintor {

// One key's settings; its last reported down state is the reader's own (fLastDown).
struct TKeyInfo {
  TKeyState State = ksOff;
  // 0xRRGGBB, set through key/N/color; the drawing does not use it.
  uint32_t Color = 0;
};

// Background and text colour (0xRRGGBB) of a key state.
struct TKeyStateColors {
  uint32_t Background;
  uint32_t Text;
};

class TStreamDeckHIDConnectionConfigData
    : public TConnectionConfigDataClass<TStreamDeckHIDConnectionConfigData, TBaseHIDConnectionConfigData> {
 public:
  // Fixed, not stored: off grey on black, on black on green, hot black on red.
  std::array<TKeyStateColors, 3> StateColorConfig = {
      {{0x000000, 0x808080}, {0x00FF00, 0x000000}, {0xFF0000, 0x000000}}};

  static const TConnectionClassAttributes& Attributes();
  TStreamDeckModel IdentifyModel() const { return IdentifyStreamDeckModel(VendorID, ProductID); }

 protected:
  void DoEnumerateParameters(const TAddParameter& iAdd) const override;
};

// Threads as in the base. fLastDown belongs to the reader; the key states and colours are
// shared by the set requests and the reader (which draws every key when the pad is opened) under
// fKeyLock, held while a key's image is written, so an older image never lands after a newer one.
class TStreamDeckHIDConnection : public TBaseHIDConnection {
 public:
  TStreamDeckHIDConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  TStreamDeckHIDConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData,
                           THIDDeviceOpener iOpener);
  ~TStreamDeckHIDConnection() override;

  // Key N (1-based) drawn in a state's colours, before the model turns and encodes it.
  static TKeyImage DrawKey(const TBaseStreamDeckHIDDevice& iModel, const TKeyStateColors& iColors, int iNumber);

 protected:
  void DoStart() override;
  void DoDeviceOpened(IHIDDevice& iDevice) override;
  void DoReceiveReport(const std::vector<uint8_t>& iData) override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

 private:
  // The constructors' common part: the model of the configured IDs and the keys it has.
  void Init();
  void Redraw(IHIDDevice& iDevice, int iNumber) REQUIRES(fKeyLock);
  // Parses the key number of a key/N/... request; nothing when outside 1..key count.
  std::optional<int> KeyNumber(const std::string& iText) const;

  TStreamDeckHIDConnectionConfigData* fStreamDeckHIDConfigData = nullptr;
  TStreamDeckModel fModel = sdmUnknown;
  std::unique_ptr<TBaseStreamDeckHIDDevice> fSDDevice;
  int fKeyCount = 0;
  // Sent at every open, so a pad plugged in again keeps the brightness set last.
  std::atomic<int> fBrightness{100};
  TMutex fKeyLock;
  // Index 0 is key 1.
  std::vector<TKeyInfo> fKeyState GUARDED_BY(fKeyLock);
  std::vector<bool> fLastDown;
};

}  // namespace quintor
