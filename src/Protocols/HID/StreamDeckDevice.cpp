#include "Protocols/HID/StreamDeckDevice.h"

#include <algorithm>

namespace quintor {

namespace {

// The reports of one image: each starts with the header its generation writes, then up to
// iPageData image bytes, zero-padded to iReportSize.
template <typename THeader>
std::vector<std::vector<uint8_t>> Pages(const std::vector<uint8_t>& iEncoded, size_t iReportSize, size_t iHeaderSize,
                                        size_t iPageData, THeader iWriteHeader) {
  std::vector<std::vector<uint8_t>> reports;
  reports.reserve(iEncoded.size() / std::max<size_t>(iPageData, 1) + 1);
  size_t offset = 0;
  int page = 0;
  do {
    const size_t count = std::min(iPageData, iEncoded.size() - offset);
    const bool last = offset + count == iEncoded.size();
    std::vector<uint8_t> report(iReportSize, 0);
    iWriteHeader(report, page, last, count);
    std::copy_n(iEncoded.begin() + static_cast<std::ptrdiff_t>(offset), count,
                report.begin() + static_cast<std::ptrdiff_t>(iHeaderSize));
    reports.push_back(std::move(report));
    offset += count;
    ++page;
  } while (offset < iEncoded.size());
  return reports;
}

bool ParseKeyBlock(const std::vector<uint8_t>& iData, size_t iFirst, int iKeyCount, std::vector<bool>& oStates) {
  if (iData.size() < iFirst + static_cast<size_t>(iKeyCount)) return false;
  oStates.assign(static_cast<size_t>(iKeyCount), false);
  for (size_t i = 0; i < static_cast<size_t>(iKeyCount); ++i) oStates[i] = iData[iFirst + i] == 1;
  return true;
}

// First generation: bitmaps, 17-byte feature reports, keys from byte 1.
class TBaseStreamDeckGen1Device : public TBaseStreamDeckHIDDevice {
 public:
  bool TryParseKeyReport(const std::vector<uint8_t>& iData, std::vector<bool>& oStates) const override {
    return ParseKeyBlock(iData, 1, GetKeyCount(), oStates);
  }
  std::vector<uint8_t> BrightnessReport(int iPercent) const override {
    std::vector<uint8_t> report(17, 0);
    const uint8_t head[] = {0x05, 0x55, 0xAA, 0xD1, 0x01, static_cast<uint8_t>(iPercent)};
    std::copy(std::begin(head), std::end(head), report.begin());
    return report;
  }
  std::vector<uint8_t> ResetReport() const override {
    std::vector<uint8_t> report(17, 0);
    report[0] = 0x0B;
    report[1] = 0x63;
    return report;
  }

 protected:
  // The page header of the generation; the page number starts at iFirstPage.
  static std::vector<std::vector<uint8_t>> Gen1Pages(int iKey, const std::vector<uint8_t>& iEncoded, size_t iReportSize,
                                                     size_t iPageData, int iFirstPage) {
    return Pages(iEncoded, iReportSize, 16, iPageData,
                 [&](std::vector<uint8_t>& ioReport, int iPage, bool iLast, size_t) {
                   ioReport[0] = 0x02;
                   ioReport[1] = 0x01;
                   ioReport[2] = static_cast<uint8_t>(iPage + iFirstPage);
                   ioReport[4] = iLast ? 1 : 0;
                   ioReport[5] = static_cast<uint8_t>(iKey + 1);
                 });
  }
};

// Second generation: JPEG, 32-byte feature reports, keys from byte 4.
class TBaseStreamDeckGen2Device : public TBaseStreamDeckHIDDevice {
 public:
  bool TryParseKeyReport(const std::vector<uint8_t>& iData, std::vector<bool>& oStates) const override {
    return ParseKeyBlock(iData, 4, GetKeyCount(), oStates);
  }
  std::vector<uint8_t> BrightnessReport(int iPercent) const override {
    std::vector<uint8_t> report(32, 0);
    report[0] = 0x03;
    report[1] = 0x08;
    report[2] = static_cast<uint8_t>(iPercent);
    return report;
  }
  std::vector<uint8_t> ResetReport() const override {
    std::vector<uint8_t> report(32, 0);
    report[0] = 0x03;
    report[1] = 0x02;
    return report;
  }
  std::vector<uint8_t> EncodeImage(const TKeyImage& iImage) const override {
    return EncodeKeyImageJPEG(RotateKeyImage180(iImage));
  }
  std::vector<std::vector<uint8_t>> ImageReports(int iKey, const std::vector<uint8_t>& iEncoded) const override {
    return Pages(iEncoded, 1024, 8, 1016, [&](std::vector<uint8_t>& ioReport, int iPage, bool iLast, size_t iCount) {
      ioReport[0] = 0x02;
      ioReport[1] = 0x07;
      ioReport[2] = static_cast<uint8_t>(iKey);
      ioReport[3] = iLast ? 1 : 0;
      ioReport[4] = static_cast<uint8_t>(iCount);
      ioReport[5] = static_cast<uint8_t>(iCount >> 8);
      ioReport[6] = static_cast<uint8_t>(iPage);
      ioReport[7] = static_cast<uint8_t>(iPage >> 8);
    });
  }
};

class TStreamDeckV1HIDDevice : public TBaseStreamDeckGen1Device {
 public:
  int GetKeyCount() const override { return 15; }
  int GetImageSize() const override { return 72; }
  // Each row of five is numbered from the right.
  int TranslateKey(int iKey) const override { return 5 * (iKey / 5) + 4 - iKey % 5; }
  std::vector<uint8_t> EncodeImage(const TKeyImage& iImage) const override {
    return EncodeKeyImageBMP(RotateKeyImage180(iImage));
  }
  // Two pages of 8191 bytes: each carries at most half the image.
  std::vector<std::vector<uint8_t>> ImageReports(int iKey, const std::vector<uint8_t>& iEncoded) const override {
    return Gen1Pages(iKey, iEncoded, 8191, std::max<size_t>(iEncoded.size() / 2, 1), 1);
  }
};

class TStreamDeckMiniHIDDevice : public TBaseStreamDeckGen1Device {
 public:
  int GetKeyCount() const override { return 6; }
  int GetImageSize() const override { return 80; }
  std::vector<uint8_t> EncodeImage(const TKeyImage& iImage) const override {
    return EncodeKeyImageBMP(FlipAndRotateKeyImage90(iImage));
  }
  std::vector<std::vector<uint8_t>> ImageReports(int iKey, const std::vector<uint8_t>& iEncoded) const override {
    return Gen1Pages(iKey, iEncoded, 1024, 1008, 0);
  }
};

class TStreamDeckV2HIDDevice : public TBaseStreamDeckGen2Device {
 public:
  int GetKeyCount() const override { return 15; }
  int GetImageSize() const override { return 72; }
};

class TStreamDeckXLHIDDevice : public TBaseStreamDeckGen2Device {
 public:
  int GetKeyCount() const override { return 32; }
  int GetImageSize() const override { return 96; }
};

}  // namespace

TStreamDeckModel IdentifyStreamDeckModel(int iVendorID, int iProductID) {
  if (iVendorID != StreamDeckVendorID) return sdmUnknown;
  switch (iProductID) {
    case 0x0060: return sdmV1;
    case 0x006D: return sdmV2;
    case 0x0063: return sdmMini;
    case 0x006C: return sdmXL;
    default: return sdmUnknown;
  }
}

void TBaseStreamDeckHIDDevice::SetImage(IHIDDevice& iDevice, int iKey, const TKeyImage& iImage) const {
  const auto reports = ImageReports(iKey, EncodeImage(iImage));
  THIDWriteBatch batch = iDevice.BeginWrites();
  for (const auto& report : reports) batch.Write(report);
}

std::unique_ptr<TBaseStreamDeckHIDDevice> CreateStreamDeckDevice(TStreamDeckModel iModel) {
  switch (iModel) {
    case sdmV1: return std::make_unique<TStreamDeckV1HIDDevice>();
    case sdmV2: return std::make_unique<TStreamDeckV2HIDDevice>();
    case sdmMini: return std::make_unique<TStreamDeckMiniHIDDevice>();
    case sdmXL: return std::make_unique<TStreamDeckXLHIDDevice>();
    case sdmUnknown: break;
  }
  return nullptr;
}

}  // namespace quintor
