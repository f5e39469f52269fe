// Key images of the Stream Deck models: each key drawn (cairo), turned, encoded (bitmap or JPEG)
// and cut into the model's reports, as one key's redraw does before the USB transfer. And a full
// refresh of the largest pad (32 keys): a page change on the pad should look instant, so it
// must stay well under 50 ms.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Protocols/HID/StreamDeckHIDConnection.h"

using namespace quintor;
using TClock = std::chrono::steady_clock;

namespace {

void Metric(const std::string& iName, double iValue, const char* iUnit) {
  std::printf("metric %s %.3f %s\n", iName.c_str(), iValue, iUnit);
}

double Ms(TClock::duration iDuration) { return std::chrono::duration<double, std::milli>(iDuration).count(); }

double Percentile(std::vector<double> iValues, double iFraction) {
  std::sort(iValues.begin(), iValues.end());
  return iValues[static_cast<size_t>(iFraction * static_cast<double>(iValues.size() - 1))];
}

const TKeyStateColors cColors[] = {{0x000000, 0x808080}, {0x00FF00, 0x000000}, {0xFF0000, 0x000000}};

// One key made ready to send; the byte count keeps the work from being optimised away.
size_t PrepareKey(const TBaseStreamDeckHIDDevice& iModel, int iKey, int iState) {
  const TKeyImage image = TStreamDeckHIDConnection::DrawKey(iModel, cColors[iState % 3], iKey + 1);
  size_t bytes = 0;
  for (const auto& report : iModel.ImageReports(iKey, iModel.EncodeImage(image))) bytes += report.size();
  return bytes;
}

}  // namespace

int main() {
  struct Model {
    const char* Name;
    TStreamDeckModel Model;
  };
  const Model models[] = {{"v1_bmp", sdmV1}, {"mini_bmp", sdmMini}, {"v2_jpeg", sdmV2}, {"xl_jpeg", sdmXL}};
  size_t total = 0;
  for (const auto& m : models) {
    auto model = CreateStreamDeckDevice(m.Model);
    total += PrepareKey(*model, 0, 0);  // fonts and encoder set up outside the timing
    int keys = 0;
    const auto start = TClock::now();
    while (TClock::now() - start < std::chrono::milliseconds(1500)) {
      for (int i = 0; i < 50; ++i, ++keys) total += PrepareKey(*model, keys % model->GetKeyCount(), keys);
    }
    const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
    Metric(std::string("hid_key_images_") + m.Name, keys / seconds, "keys/s");
  }

  auto xl = CreateStreamDeckDevice(sdmXL);
  std::vector<double> refreshes;
  for (int round = 0; round < 100; ++round) {
    const auto start = TClock::now();
    for (int key = 0; key < xl->GetKeyCount(); ++key) total += PrepareKey(*xl, key, round);
    refreshes.push_back(Ms(TClock::now() - start));
  }
  std::printf("(%zu report bytes prepared)\n", total);
  Metric("hid_xl_refresh_p50", Percentile(refreshes, 0.5), "ms");
  Metric("hid_xl_refresh_p99", Percentile(refreshes, 0.99), "ms");
  Metric("hid_xl_refresh_p50_vs_target", Percentile(refreshes, 0.5) / 50.0, "ratio");
  return 0;
}
