#include "Protocols/HID/StreamDeckHIDConnection.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <numeric>
#include <thread>

#include "Classes/Utils.h"

#include "HIDTestFixture.h"

namespace quintor {
namespace {

using test::TFakeHIDReport;

struct TModelCase {
  std::string Name;
  int ProductID;
  TStreamDeckModel Model;
  int Keys;
  int ImageSize;
  bool Jpeg;
};

const TModelCase cModels[] = {
    {"V1", 0x0060, sdmV1, 15, 72, false},
    {"V2", 0x006D, sdmV2, 15, 72, true},
    {"Mini", 0x0063, sdmMini, 6, 80, false},
    {"XL", 0x006C, sdmXL, 32, 96, true},
};

std::string ConfigFor(int iProductID) { return Format(R"({"VendorID":4057,"ProductID":%d})", iProductID); }

// A Windows bitmap as the encoder writes it, back into top-down pixels.
TKeyImage DecodeBMP(const std::vector<uint8_t>& iData) {
  auto le32 = [&](size_t iOffset) {
    return static_cast<uint32_t>(iData.at(iOffset) | iData.at(iOffset + 1) << 8 | iData.at(iOffset + 2) << 16 |
                                 iData.at(iOffset + 3) << 24);
  };
  EXPECT_EQ(iData.at(0), 'B');
  EXPECT_EQ(iData.at(1), 'M');
  EXPECT_EQ(le32(2), iData.size());
  EXPECT_EQ(le32(10), 54U);
  EXPECT_EQ(le32(14), 40U);
  EXPECT_EQ(iData.at(28), 24);
  const int width = static_cast<int>(le32(18));
  EXPECT_EQ(static_cast<int>(le32(22)), width);  // positive: bottom-up
  TKeyImage image(width);
  const size_t rowBytes = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
  for (int y = 0; y < width; ++y) {
    const uint8_t* row = iData.data() + 54 + static_cast<size_t>(width - 1 - y) * rowBytes;
    for (int x = 0; x < width; ++x)
      image.At(x, y) = static_cast<uint32_t>(row[3 * x] | row[3 * x + 1] << 8 | row[3 * x + 2] << 16);
  }
  return image;
}

TKeyImage DecodeJPEG(const std::vector<uint8_t>& iData) {
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  EXPECT_EQ(tjDecompressHeader3(handle, iData.data(), iData.size(), &width, &height, &subsampling, &colorspace), 0);
  EXPECT_EQ(width, height);
  TKeyImage image(width);
  EXPECT_EQ(tjDecompress2(handle, iData.data(), iData.size(), reinterpret_cast<unsigned char*>(image.Pixels.data()),
                          width, width * 4, height, TJPF_BGRX, 0),
            0);
  tjDestroy(handle);
  for (auto& pixel : image.Pixels) pixel &= 0xFFFFFF;
  return image;
}

TKeyImage Decode(const TModelCase& iModel, const std::vector<uint8_t>& iData) {
  return iModel.Jpeg ? DecodeJPEG(iData) : DecodeBMP(iData);
}

// Within a JPEG's error of iColor.
bool Near(uint32_t iPixel, uint32_t iColor, int iTolerance = 24) {
  for (int shift : {0, 8, 16})
    if (std::abs(static_cast<int>((iPixel >> shift) & 0xFF) - static_cast<int>((iColor >> shift) & 0xFF)) > iTolerance)
      return false;
  return true;
}

// The image data of key iKey (0-based) from the last transfer of it in iReports.
std::vector<uint8_t> ImageData(const TModelCase& iModel, const std::vector<TFakeHIDReport>& iReports, int iKey) {
  std::vector<uint8_t> data;
  for (const auto& report : iReports) {
    if (report.Kind != TFakeHIDReport::rkOutput) continue;
    const auto& r = report.Data;
    if (iModel.Jpeg) {
      if (r[2] != iKey) continue;
      if (r[6] == 0 && r[7] == 0) data.clear();
      const size_t count = r[4] | r[5] << 8;
      data.insert(data.end(), r.begin() + 8, r.begin() + 8 + static_cast<std::ptrdiff_t>(count));
    } else {
      if (r[5] != iKey + 1) continue;
      const bool first = iModel.Model == sdmV1 ? r[2] == 1 : r[2] == 0;
      if (first) data.clear();
      // A bitmap's size is fixed by the model: its pages carry exactly what is left of it.
      const size_t total = static_cast<size_t>(iModel.ImageSize) * iModel.ImageSize * 3 + 54;
      const size_t page = iModel.Model == sdmV1 ? total / 2 : 1008;
      data.insert(data.end(), r.begin() + 16,
                  r.begin() + 16 + static_cast<std::ptrdiff_t>(std::min(page, total - data.size())));
    }
  }
  return data;
}

// The image as the user sees it: the model's turn undone.
TKeyImage Upright(const TModelCase& iModel, const TKeyImage& iSent) {
  if (iModel.Model == sdmMini) return FlipAndRotateKeyImage90(iSent);  // its own inverse
  return RotateKeyImage180(iSent);
}

TEST(StreamDeckModelTest, IdentifiesModelsAndDeclaresTheirKeys) {
  auto info = TConnectionTypeRegistry::GetConnectionTypeInfo("StreamDeckHID");
  EXPECT_EQ(info.Category, "USB");
  EXPECT_EQ(info.Description, "Elgato Stream Deck HID");
  for (const auto& m : cModels) {
    SCOPED_TRACE(m.Name);
    EXPECT_EQ(IdentifyStreamDeckModel(StreamDeckVendorID, m.ProductID), m.Model);
    EXPECT_EQ(IdentifyStreamDeckModel(0x07C0, m.ProductID), sdmUnknown);
    auto model = CreateStreamDeckDevice(m.Model);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->GetKeyCount(), m.Keys);
    EXPECT_EQ(model->GetImageSize(), m.ImageSize);

    auto config = test::NewHIDConfig("StreamDeckHID", ConfigFor(m.ProductID));
    auto list = dynamic_cast<TStreamDeckHIDConnectionConfigData&>(*config).GetParameterList();
    ASSERT_EQ(list.size(), 1U + 5U * static_cast<size_t>(m.Keys));
    EXPECT_EQ(list[0].ID, "brightness");
    EXPECT_EQ(list[0].ValueDefinition.ValueType, pvtInteger);
    EXPECT_EQ(list[0].Flags, TParameterFlags{tsCanWrite});
    const std::string last = std::to_string(m.Keys);
    const std::vector<std::tuple<std::string, std::string, TParameterValueType, TParameterFlags>> expected = {
        {"key/1/down", "Key 1 Down", pvtBoolean, {tsCanRead}},
        {"key/1/press", "Key 1 Press", pvtTrigger, {tsCanRead}},
        {"key/1/state/off", "Key 1 Set State Off", pvtBoolean, {tsCanWrite}},
        {"key/1/state/on", "Key 1 Set State On", pvtBoolean, {tsCanWrite}},
        {"key/1/state/hot", "Key 1 Set State Hot", pvtBoolean, {tsCanWrite}},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
      const auto& [id, caption, type, flags] = expected[i];
      EXPECT_EQ(list[1 + i].ID, id);
      EXPECT_EQ(list[1 + i].Caption, caption);
      EXPECT_EQ(list[1 + i].ValueDefinition.ValueType, type);
      EXPECT_EQ(list[1 + i].Flags, flags);
    }
    EXPECT_EQ(list.back().ID, "key/" + last + "/state/hot");
  }
  // No model, no parameters; the start refuses it.
  for (const char* json : {R"({"VendorID":4057,"ProductID":97})", R"({"VendorID":1984,"ProductID":96})"}) {
    auto config = test::NewHIDConfig("StreamDeckHID", json);
    EXPECT_TRUE(dynamic_cast<TStreamDeckHIDConnectionConfigData&>(*config).GetParameterList().empty()) << json;
  }
}

// First page of each model: the key numbering and the page layout of the generation.
TEST(StreamDeckModelTest, ImagesGoOutAsTheModelsExactPages) {
  struct Case {
    TStreamDeckModel Model;
    int Key;
    size_t EncodedSize;
    size_t ReportSize;
    std::vector<size_t> PageData;
    std::vector<std::vector<uint8_t>> Headers;
  };
  const auto zeros = [](std::vector<uint8_t> iHead) {
    iHead.resize(16, 0);
    return iHead;
  };
  std::vector<size_t> miniPages(19, 1008);
  miniPages.push_back(19254 - 19 * 1008);
  const Case cases[] = {
      // 72 x 72 x 3 + 54 bytes: each page carries half of it.
      {sdmV1,
       4,
       15606,
       8191,
       {7803, 7803},
       {zeros({0x02, 0x01, 0x01, 0x00, 0x00, 0x05}), zeros({0x02, 0x01, 0x02, 0x00, 0x01, 0x05})}},
      {sdmMini, 5, 19254, 1024, miniPages, {zeros({0x02, 0x01, 0x00, 0x00, 0x00, 0x06})}},
      // JPEG sizes vary; these are made up to show the split.
      {sdmV2,
       14,
       2500,
       1024,
       {1016, 1016, 468},
       {{0x02, 0x07, 0x0E, 0x00, 0xF8, 0x03, 0x00, 0x00},
        {0x02, 0x07, 0x0E, 0x00, 0xF8, 0x03, 0x01, 0x00},
        {0x02, 0x07, 0x0E, 0x01, 0xD4, 0x01, 0x02, 0x00}}},
      {sdmXL, 31, 1016, 1024, {1016}, {{0x02, 0x07, 0x1F, 0x01, 0xF8, 0x03, 0x00, 0x00}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(TEnum<TStreamDeckModel>::ToKey(c.Model));
    auto model = CreateStreamDeckDevice(c.Model);
    std::vector<uint8_t> encoded;
    if (c.Model == sdmV1 || c.Model == sdmMini) {
      encoded = model->EncodeImage(TStreamDeckHIDConnection::DrawKey(*model, {0xFF0000, 0x000000}, c.Key + 1));
    } else {
      for (size_t i = 0; i < c.EncodedSize; ++i) encoded.push_back(static_cast<uint8_t>(i * 7 + 3));
    }
    ASSERT_EQ(encoded.size(), c.EncodedSize);
    const auto reports = model->ImageReports(c.Key, encoded);
    ASSERT_EQ(reports.size(), c.PageData.size());
    const size_t header = c.Model == sdmV1 || c.Model == sdmMini ? 16 : 8;
    std::vector<uint8_t> joined;
    for (size_t page = 0; page < reports.size(); ++page) {
      SCOPED_TRACE(page);
      const auto& report = reports[page];
      ASSERT_EQ(report.size(), c.ReportSize);
      if (page < c.Headers.size()) {
        EXPECT_EQ(std::vector<uint8_t>(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(header)),
                  c.Headers[page]);
      }
      // The page number and the last flag in every report.
      if (c.Model == sdmMini) {
        EXPECT_EQ(report[2], page);
        EXPECT_EQ(report[4], page + 1 == reports.size() ? 1 : 0);
      }
      const auto data = report.begin() + static_cast<std::ptrdiff_t>(header);
      joined.insert(joined.end(), data, data + static_cast<std::ptrdiff_t>(c.PageData[page]));
      EXPECT_TRUE(std::all_of(data + static_cast<std::ptrdiff_t>(c.PageData[page]), report.end(),
                              [](uint8_t iByte) { return iByte == 0; }));
    }
    EXPECT_EQ(joined, encoded);
  }
}

// Decoded, the image is the model's size in the state's colours, and the turn undone puts an
// off-centre mark back where it was drawn.
TEST(StreamDeckModelTest, EncodedImagesDecodeToTheModelsSizeColoursAndTurn) {
  for (const auto& m : cModels) {
    SCOPED_TRACE(m.Name);
    auto model = CreateStreamDeckDevice(m.Model);
    const TKeyImage hot = TStreamDeckHIDConnection::DrawKey(*model, {0xFF0000, 0x000000}, 12);
    const TKeyImage sent = Decode(m, model->EncodeImage(hot));
    ASSERT_EQ(sent.Size, m.ImageSize);
    const TKeyImage image = Upright(m, sent);
    EXPECT_TRUE(Near(image.At(2, 2), 0xFF0000)) << std::hex << image.At(2, 2);
    EXPECT_TRUE(Near(image.At(m.ImageSize - 3, m.ImageSize - 3), 0xFF0000));
    // The number is drawn in black in the middle, and only there.
    int dark = 0;
    for (int y = 0; y < m.ImageSize; ++y)
      for (int x = 0; x < m.ImageSize; ++x)
        if (Near(image.At(x, y), 0x000000, 60)) {
          ++dark;
          EXPECT_TRUE(x > m.ImageSize / 5 && x < m.ImageSize * 4 / 5 && y > m.ImageSize / 5 && y < m.ImageSize * 4 / 5)
              << x << "," << y;
        }
    EXPECT_GT(dark, 40);

    // A block near the top, left of centre: it must come back there, not mirrored or turned.
    TKeyImage marked = model->PrepareImage();
    for (int y = 0; y < 8; ++y)
      for (int x = 8; x < 16; ++x) marked.At(x, y) = 0xFFFFFF;
    const TKeyImage back = Upright(m, Decode(m, model->EncodeImage(marked)));
    EXPECT_TRUE(Near(back.At(12, 4), 0xFFFFFF, 40)) << std::hex << back.At(12, 4);
    for (auto [x, y] : {std::pair{4, 12}, std::pair{m.ImageSize - 13, 4}, std::pair{12, m.ImageSize - 5},
                        std::pair{m.ImageSize - 5, m.ImageSize - 13}})
      EXPECT_TRUE(Near(back.At(x, y), 0x000000, 40)) << x << "," << y;
  }
  // The mounting itself: where the top-left corner goes.
  TKeyImage corner(4);
  corner.At(1, 0) = 0xABCDEF;
  EXPECT_EQ(RotateKeyImage180(corner).At(2, 3), 0xABCDEFU);
  EXPECT_EQ(FlipAndRotateKeyImage90(corner).At(0, 1), 0xABCDEFU);
}

TEST(StreamDeckModelTest, ImageReportsOfTwoKeysNeverInterleave) {
  auto state = std::make_shared<test::TFakeHIDState>();
  test::TFakeHIDDevice device(state);
  auto model = CreateStreamDeckDevice(sdmMini);
  const TKeyImage image = model->PrepareImage();
  constexpr int cRounds = 200;
  std::thread other([&] {
    for (int i = 0; i < cRounds; ++i) model->SetImage(device, 1, image);
  });
  for (int i = 0; i < cRounds; ++i) {
    model->SetImage(device, 4, image);
    model->SetBrightness(device, 50);
  }
  other.join();
  const auto reports = state->Reports();
  // Every image is its 20 pages in a row, page 0 first.
  size_t i = 0;
  while (i < reports.size()) {
    if (reports[i].Kind == TFakeHIDReport::rkFeature) {
      ++i;
      continue;
    }
    const uint8_t key = reports[i].Data[5];
    for (uint8_t page = 0; page < 20; ++page, ++i) {
      ASSERT_LT(i, reports.size());
      ASSERT_EQ(reports[i].Kind, TFakeHIDReport::rkOutput) << i;
      ASSERT_EQ(reports[i].Data[5], key) << i;
      ASSERT_EQ(reports[i].Data[2], page) << i;
    }
  }
}

class StreamDeckConnectionTest : public test::HIDConnectionFixture {
 protected:
  TStreamDeckHIDConnection& StartModel(const TModelCase& iModel) {
    fDevice = std::make_shared<test::TFakeHIDState>();
    fRecorder.Clear();
    return Start<TStreamDeckHIDConnection>("StreamDeckHID", ConfigFor(iModel.ProductID));
  }
  std::vector<uint8_t> KeyReport(const TModelCase& iModel, std::initializer_list<size_t> iPressedBytes) {
    std::vector<uint8_t> report(iModel.Model == sdmV1 || iModel.Model == sdmMini ? 1 + iModel.Keys : 4 + iModel.Keys,
                                0);
    report[0] = 1;
    for (size_t byte : iPressedBytes) report[byte] = 1;
    return report;
  }
  // Waits until the states end with iLast.
  bool WaitForLastState(const std::string& iLast) {
    return test::WaitFor([&] {
      auto states = States();
      return !states.empty() && states.back() == iLast;
    });
  }
};

TEST_F(StreamDeckConnectionTest, KeyReportsPublishDownPressAndUpAtEachModelsBytes) {
  struct Case {
    std::string Model;
    size_t Key1Byte, Key3Byte, Key6Byte;
  };
  // The first generation's original numbers each row of five from the right.
  const Case cases[] = {{"V1", 5, 3, 10}, {"V2", 4, 6, 9}, {"Mini", 1, 3, 6}, {"XL", 4, 6, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Model);
    const auto& m = *std::find_if(std::begin(cModels), std::end(cModels), [&](auto& iM) { return iM.Name == c.Model; });
    StartModel(m);
    fRecorder.Clear();
    // Not key reports, or too short: nothing.
    auto wrongID = KeyReport(m, {c.Key1Byte});
    wrongID[0] = 2;
    fDevice->PushInput(wrongID);
    auto shortReport = KeyReport(m, {c.Key1Byte});
    shortReport.pop_back();
    fDevice->PushInput(shortReport);
    fDevice->PushInput(KeyReport(m, {c.Key3Byte}));
    fDevice->PushInput(KeyReport(m, {c.Key3Byte}));  // no change
    fDevice->PushInput(KeyReport(m, {}));
    fDevice->PushInput(KeyReport(m, {c.Key1Byte, c.Key6Byte}));
    ASSERT_TRUE(WaitForLastState("key/6/press=true"));
    EXPECT_EQ(States(),
              (std::vector<std::string>{"key/3/down=true", "key/3/press=true", "key/3/down=false", "key/1/down=true",
                                        "key/1/press=true", "key/6/down=true", "key/6/press=true"}));
    // The press is a Boolean true, not a trigger.
    for (const auto& state : fRecorder.States())
      if (state.Parameter.ends_with("/press")) {
        EXPECT_EQ(state.State.CurrentValue.ValueType, pvtBoolean);
      }
    // Every report is logged whole, in hexadecimal.
    std::string hex;
    BytesToHexText(KeyReport(m, {c.Key3Byte}), 0, static_cast<int>(KeyReport(m, {c.Key3Byte}).size()), hex);
    EXPECT_EQ(CountLogLine("Debug: " + hex), 2U) << hex;
  }
}

TEST_F(StreamDeckConnectionTest, OpeningSetsFullBrightnessAndDrawsEveryKeyOff) {
  for (const auto& m : cModels) {
    SCOPED_TRACE(m.Name);
    StartModel(m);
    const auto reports = fDevice->Reports();
    ASSERT_FALSE(reports.empty());
    std::vector<uint8_t> brightness =
        m.Jpeg ? std::vector<uint8_t>{0x03, 0x08, 100} : std::vector<uint8_t>{0x05, 0x55, 0xAA, 0xD1, 0x01, 100};
    brightness.resize(m.Jpeg ? 32 : 17, 0);
    EXPECT_EQ(reports[0], (TFakeHIDReport{TFakeHIDReport::rkFeature, brightness}));
    // Every key once, in order.
    std::vector<int> keys;
    for (const auto& report : reports) {
      if (report.Kind != TFakeHIDReport::rkOutput) continue;
      const bool first =
          m.Jpeg ? report.Data[6] == 0 && report.Data[7] == 0 : report.Data[2] == (m.Model == sdmV1 ? 1 : 0);
      if (first) keys.push_back(m.Jpeg ? report.Data[2] : report.Data[5] - 1);
    }
    std::vector<int> expected(static_cast<size_t>(m.Keys));
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(keys, expected);
    const TKeyImage key = Upright(m, Decode(m, ImageData(m, reports, m.Keys - 1)));
    EXPECT_TRUE(Near(key.At(1, 1), 0x000000)) << std::hex << key.At(1, 1);
    // Grey text somewhere.
    EXPECT_TRUE(
        std::any_of(key.Pixels.begin(), key.Pixels.end(), [](uint32_t iPixel) { return Near(iPixel, 0x808080, 30); }));
  }
}

TEST_F(StreamDeckConnectionTest, BrightnessIsLimitedSentAsTheModelsFeatureReportAndEchoed) {
  struct Case {
    TParameterValue Value;
    int Sent;
  };
  const Case cases[] = {{150, 100}, {37, 37}, {-6, 0}, {"abc", 0}, {"55", 55}, {12.5, 12}, {true, 1}};
  for (const auto& m : {cModels[0], cModels[3]}) {
    StartModel(m);
    for (const auto& c : cases) {
      SCOPED_TRACE(m.Name + " " + c.Value.ToString());
      fDevice->ClearReports();
      fRecorder.Clear();
      ASSERT_TRUE(SetAndWait("brightness", c.Value, Format("brightness=%d", c.Sent)));
      std::vector<uint8_t> report =
          m.Jpeg ? std::vector<uint8_t>{0x03, 0x08, static_cast<uint8_t>(c.Sent)}
                 : std::vector<uint8_t>{0x05, 0x55, 0xAA, 0xD1, 0x01, static_cast<uint8_t>(c.Sent)};
      report.resize(m.Jpeg ? 32 : 17, 0);
      EXPECT_EQ(fDevice->Reports(), (std::vector<TFakeHIDReport>{{TFakeHIDReport::rkFeature, report}}));
      const auto states = fRecorder.States();
      ASSERT_EQ(states.size(), 1U);
      EXPECT_EQ(states[0].State.CurrentValue.ValueType, pvtInteger);
    }
  }
}

TEST_F(StreamDeckConnectionTest, KeyStatesAndColoursRedrawOnlyTheirKeyAndEcho) {
  const TModelCase& m = cModels[0];  // V1: bitmaps decode exactly
  StartModel(m);
  struct Case {
    std::string Parameter;
    TParameterValue Value;
    std::string Echo;     // empty: not handled
    int DrawnKey;         // 0: nothing drawn
    uint32_t Background;  // of the drawn key
    std::string Log;      // a warning expected, if any
  };
  const Case cases[] = {
      {"key/2/state/hot", true, "key/2/state/hot=true", 2, 0xFF0000, ""},
      // Set false, a state falls back to off, not to the one before.
      {"key/2/state/on", false, "key/2/state/on=false", 2, 0x000000, ""},
      {"key/15/state/on", "1", "key/15/state/on=1", 15, 0x00FF00, ""},
      {"key/15/state/off", true, "key/15/state/off=true", 15, 0x000000, ""},
      {"key/1/color", "#FF0000", "key/1/color=#FF0000", 1, 0x000000, ""},
      {"key/1/color", "#a0b1c2", "key/1/color=#A0B1C2", 1, 0x000000, ""},
      {"key/16/state/on", true, "", 0, 0, ""},
      {"key/0/state/on", true, "", 0, 0, ""},
      {"key/99999999999/state/on", true, "", 0, 0, ""},
      {"key/1/state/HOT", true, "", 0, 0, ""},
      {"key/1/state/warm", true, "", 0, 0, ""},
      {"key/1/color", "red", "", 0, 0, ""},
      {"key/1/color", "#GG0000", "", 0, 0, "Warning: Error setting key/1/color: '#GG0000' is not a valid colour"},
      {"key/1/color", "#FF00", "", 0, 0, "Warning: Error setting key/1/color: '#FF00' is not a valid colour"},
      {"key/1/down", true, "", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Parameter + "=" + c.Value.ToString());
    fDevice->ClearReports();
    fRecorder.Clear();
    Set(c.Parameter, c.Value);
    // A brightness request after it shows that the one before has been carried out.
    ASSERT_TRUE(SetAndWait("brightness", 41, "brightness=41"));
    std::vector<std::string> echoes;
    if (!c.Echo.empty()) echoes.push_back(c.Echo);
    echoes.push_back("brightness=41");
    EXPECT_EQ(States(), echoes);
    const auto reports = fDevice->Reports();
    ASSERT_EQ(reports.size(), c.DrawnKey != 0 ? 3U : 1U);
    if (c.DrawnKey != 0) {
      EXPECT_EQ(reports[0].Data[5], c.DrawnKey);
      const TKeyImage key = Upright(m, Decode(m, ImageData(m, reports, c.DrawnKey - 1)));
      EXPECT_EQ(key.At(1, 1), c.Background) << std::hex << key.At(1, 1);
    }
    if (!c.Log.empty()) {
      EXPECT_EQ(CountLogLine(c.Log), 1U) << c.Log;
    }
  }
}

}  // namespace
}  // namespace quintor
