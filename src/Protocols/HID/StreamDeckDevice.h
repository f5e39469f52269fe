#pragma once

// The USB HID protocol of the Elgato Stream Deck models: key reports, brightness, reset and key
// images, for the two generations and their four models. A model object holds no state; it
// speaks to whichever opened device it is given.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "EnumHelpers.h"
#include "Protocols/HID/HIDDevice.h"
#include "Protocols/HID/KeyImage.h"

namespace quintor {

enum TStreamDeckModel : uint8_t { sdmUnknown, sdmV1, sdmV2, sdmMini, sdmXL };

template <>
struct TEnumDeclaration<TStreamDeckModel> {
  static constexpr std::string_view Prefix = "sdm";
  static constexpr std::array Names = {"sdmUnknown", "sdmV1", "sdmV2", "sdmMini", "sdmXL"};
};

constexpr int StreamDeckVendorID = 0x0FD9;

// The model of a vendor and product ID; sdmUnknown for any other.
TStreamDeckModel IdentifyStreamDeckModel(int iVendorID, int iProductID);

class TBaseStreamDeckHIDDevice {
 public:
  virtual ~TBaseStreamDeckHIDDevice() = default;

  virtual int GetKeyCount() const = 0;
  virtual int GetImageSize() const = 0;
  // The device's index of logical key iKey (both 0-based).
  virtual int TranslateKey(int iKey) const { return iKey; }
  // One state per device key (true: pressed) from a key report; false when the report is too
  // short for the key block.
  virtual bool TryParseKeyReport(const std::vector<uint8_t>& iData, std::vector<bool>& oStates) const = 0;
  // The feature reports; iPercent is 0..100.
  virtual std::vector<uint8_t> BrightnessReport(int iPercent) const = 0;
  virtual std::vector<uint8_t> ResetReport() const = 0;
  // The image file the model takes, turned as its display is mounted.
  virtual std::vector<uint8_t> EncodeImage(const TKeyImage& iImage) const = 0;
  // The output reports that carry an encoded image to logical key iKey (0-based), in order.
  virtual std::vector<std::vector<uint8_t>> ImageReports(int iKey, const std::vector<uint8_t>& iEncoded) const = 0;

  void SetBrightness(IHIDDevice& iDevice, int iPercent) const { iDevice.SendFeatureReport(BrightnessReport(iPercent)); }
  void Reset(IHIDDevice& iDevice) const { iDevice.SendFeatureReport(ResetReport()); }
  // All reports of the image under the device's write lock, so images never interleave.
  void SetImage(IHIDDevice& iDevice, int iKey, const TKeyImage& iImage) const;
  // A black image of the model's size.
  TKeyImage PrepareImage() const { return TKeyImage(GetImageSize()); }
};

// nullptr for sdmUnknown.
std::unique_ptr<TBaseStreamDeckHIDDevice> CreateStreamDeckDevice(TStreamDeckModel iModel);

}  // namespace quintor
