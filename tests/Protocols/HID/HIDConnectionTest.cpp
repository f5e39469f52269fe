#include "Protocols/HID/HIDConnection.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Classes/Engine.h"
#include "HIDTestFixture.h"
#include "Protocols/HID/IOWarriorConnection.h"
#include "Protocols/HID/StreamDeckHIDConnection.h"

namespace quintor {
namespace {

using test::TFakeHIDReport;

TEST(HIDConfigTest, StoresTheDeviceKeysAndChoosesPathOverIDs) {
  auto fresh = TConnectionTypeRegistry::GetConnectionTypeInfo("IOWarrior").ConfigDataClass();
  EXPECT_EQ(fresh->GetTypeCategory(), "USB");
  const auto written = fresh->GetConfig();
  EXPECT_EQ(written->FindInteger("VendorID", -1), 0);
  EXPECT_EQ(written->FindInteger("ProductID", -1), 0);
  EXPECT_EQ(written->FindString("Serial", "?"), "");
  EXPECT_EQ(written->FindString("Path", "?"), "");
  EXPECT_EQ(written->FindBoolean("BestMatch", true), false);

  struct Case {
    std::string JSON;
    int Interface;
    THIDDeviceSelector Expected;
  };
  const Case cases[] = {
      {R"({"VendorID":1984,"ProductID":5376,"Serial":"0000A1F2","Path":"/dev/hidraw7","BestMatch":true})",
       0,
       {"/dev/hidraw7", 0x07C0, 0x1500, "0000A1F2", 0}},
      {R"({"VendorID":1984,"ProductID":5376})", 0, {"", 0x07C0, 0x1500, "", 0}},
      {R"({"VendorID":4057,"ProductID":109,"Serial":"AL15K1A01234"})", -1, {"", 0x0FD9, 0x006D, "AL15K1A01234", -1}},
      // Only the low 16 bits of an ID count.
      {R"({"VendorID":69632,"ProductID":70912})", -1, {"", 0x1000, 0x1500, "", -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.JSON);
    auto config = test::NewHIDConfig("IOWarrior", c.JSON);
    auto& hid = dynamic_cast<TBaseHIDConnectionConfigData&>(*config);
    const auto selector = hid.GetSelector(c.Interface);
    EXPECT_EQ(selector.Path, c.Expected.Path);
    EXPECT_EQ(selector.VendorID, c.Expected.VendorID);
    EXPECT_EQ(selector.ProductID, c.Expected.ProductID);
    EXPECT_EQ(selector.Serial, c.Expected.Serial);
    EXPECT_EQ(selector.InterfaceNumber, c.Expected.InterfaceNumber);
    // Written back as read.
    auto again = test::NewHIDConfig("IOWarrior", config->GetConfig()->AsJSon());
    EXPECT_EQ(again->GetConfig()->AsJSon(), config->GetConfig()->AsJSon());
  }
  EXPECT_TRUE(dynamic_cast<TBaseHIDConnectionConfigData&>(*test::NewHIDConfig("IOWarrior", cases[0].JSON)).BestMatch);
}

TEST(HIDConfigTest, DeviceListLines) {
  THIDDeviceInfo info;
  info.VendorID = 0x07C0;
  info.ProductID = 0x1500;
  info.ManufacturerString = "Code Mercenaries";
  info.ProductString = "IOWarrior40";
  info.SerialNumber = "0000A1F2";
  EXPECT_EQ(HIDDeviceListText(info), "07c0 1500 Code Mercenaries IOWarrior40 0000A1F2");
  info.VendorID = 0x0FD9;
  info.ProductID = 0x6D;
  info.ManufacturerString = "Elgato";
  info.ProductString = "Stream Deck";
  info.SerialNumber = "";
  EXPECT_EQ(HIDDeviceListText(info), "0fd9 006d Elgato Stream Deck ");
}

class HIDConnectionTest : public test::HIDConnectionFixture {};

TEST_F(HIDConnectionTest, APathOpensByPathEvenWithIDsSet) {
  Start<TIOWarriorConnection>("IOWarrior", R"({"VendorID":1984,"ProductID":5376,"Path":"/dev/hidraw3"})");
  ASSERT_EQ(Opened().size(), 1U);
  EXPECT_EQ(Opened()[0].Path, "/dev/hidraw3");
  // The pins still come from the configured product ID.
  ASSERT_TRUE(SetAndWait("pin/3/7", true, "pin/3/7=true"));
  EXPECT_EQ(fDevice->Reports(),
            (std::vector<TFakeHIDReport>{{TFakeHIDReport::rkOutput, {0x00, 0xFF, 0xFF, 0xFF, 0x7F}}}));
}

// The production opener behind the connection: a path that is there is opened as it is, IDs or
// not; one that is gone (a replugged device has another node) gives way to the IDs, which for an
// IOWarrior are looked for through libusb.
TEST_F(HIDConnectionTest, TheProductionOpenerTakesAPathThatIsThereAndTheIDsForOneThatIsGone) {
  test::TTempDir dir;
  const std::string present = dir.File("hidraw-stand-in");
  test::WriteFileBytes(present, "not a device");
  struct Case {
    std::string Path;
    std::string LogStart;
  };
  const Case cases[] = {
      {present, "Device not opened: hid_open_path: "},
      {dir.File("hidraw-gone"), "Device not opened: libusb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    fConnection.reset();
    fRecorder.Clear();
    fConfig = test::NewHIDConfig(
        "IOWarrior", Format(R"({"VendorID":1984,"ProductID":5376,"Serial":"no-such-board-7f3a","Path":"%s"})", c.Path));
    fConnection = TConnectionPtr(new TIOWarriorConnection(fContext, *fConfig, {}));
    fConnection->Start();
    EXPECT_TRUE(test::WaitFor([&] {
      for (const auto& log : fRecorder.Logs())
        if (log.Text.starts_with(c.LogStart)) return true;
      return false;
    })) << testing::PrintToString(fRecorder.LogTexts());
    EXPECT_EQ(fConnection->GetSubState(), cssNotConnected);
  }
}

// Unplugged: one read error, not connected, a set reported as failed, the open retried without
// a line per retry; plugged in again: opened, connected, and the held outputs written again.
TEST_F(HIDConnectionTest, AnUnpluggedDeviceIsNotConnectedAndReopenedWhenItComesBack) {
  Start<TIOWarriorConnection>("IOWarrior", R"({"VendorID":1984,"ProductID":5376})");
  ASSERT_TRUE(SetAndWait("pin/0/2", true, "pin/0/2=true"));
  EXPECT_EQ(SubStates(), (std::vector<TConnectionSubState>{cssNotConnected, cssConnected}));
  fDevice->SetUnplugged(true);
  EXPECT_TRUE(fRecorder.WaitForLog("Read error: hid_read_timeout: No such device"));
  EXPECT_TRUE(test::WaitFor([&] { return fConnection->GetSubState() == cssNotConnected; }));
  const size_t opens = Opened().size();
  ASSERT_TRUE(test::WaitFor([&] { return Opened().size() >= opens + 4; }));
  const size_t states = States().size();
  Set("pin/1/3", true);
  EXPECT_TRUE(fRecorder.WaitForLog("Error setting pin/1/3: Device not connected"));
  EXPECT_TRUE(fRecorder.Flush());
  EXPECT_EQ(States().size(), states);
  fDevice->ClearReports();

  fDevice->SetUnplugged(false);
  EXPECT_TRUE(test::WaitFor([&] { return fRecorder.CountLog("Device opened") == 2; }));
  EXPECT_EQ(fConnection->GetSubState(), cssConnected);
  EXPECT_EQ(fDevice->Reports(),
            (std::vector<TFakeHIDReport>{{TFakeHIDReport::rkOutput, {0x00, 0xFB, 0xF7, 0xFF, 0xFF}}}));
  EXPECT_EQ(SubStates(),
            (std::vector<TConnectionSubState>{cssNotConnected, cssConnected, cssNotConnected, cssConnected}));
  EXPECT_EQ(CountLogLine("Error: Read error: hid_read_timeout: No such device"), 1U);
  EXPECT_EQ(CountLogLine("Error: Device not opened: hid_open: no matching device found"), 1U);
  // Reads go on.
  fDevice->PushInput({0xFF, 0xFF, 0xFE, 0xFF});
  EXPECT_TRUE(fRecorder.WaitForState("pad", "pin/2/0", "true"));
}

TEST_F(HIDConnectionTest, AFailedWriteIsReportedNotEchoed) {
  struct Case {
    std::string Type, JSON, Parameter, Log;
  };
  const Case cases[] = {
      {"IOWarrior", R"({"VendorID":1984,"ProductID":5377})", "pin/1/3",
       "Error setting pin/1/3: hid_write: No such device"},
      {"StreamDeckHID", R"({"VendorID":4057,"ProductID":99})", "brightness",
       "Error setting brightness: hid_send_feature_report: No such device"},
      {"StreamDeckHID", R"({"VendorID":4057,"ProductID":99})", "key/2/state/on",
       "Error setting key/2/state/on: hid_write: No such device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Parameter);
    fDevice = std::make_shared<test::TFakeHIDState>();
    if (c.Type == "IOWarrior")
      Start<TIOWarriorConnection>(c.Type, c.JSON);
    else
      Start<TStreamDeckHIDConnection>(c.Type, c.JSON);
    fRecorder.Clear();
    fDevice->SetWritesFail(true);
    Set(c.Parameter, true);
    EXPECT_TRUE(fRecorder.WaitForLog(c.Log));
    EXPECT_TRUE(fRecorder.Flush());
    EXPECT_TRUE(States().empty());
  }
}

TEST_F(HIDConnectionTest, StartsWithoutItsDeviceAndOpensItWhenItComes) {
  fDevice->SetUnplugged(true);
  auto& connection = Create<TStreamDeckHIDConnection>("StreamDeckHID", R"({"VendorID":4057,"ProductID":108})");
  connection.Start();
  EXPECT_TRUE(fRecorder.WaitForLog("Device not opened: hid_open: no matching device found"));
  EXPECT_EQ(connection.GetSubState(), cssNotConnected);
  // A state set meanwhile is kept, and drawn when the pad comes.
  Set("key/32/state/hot", true);
  EXPECT_TRUE(fRecorder.WaitForLog("Error setting key/32/state/hot: Device not connected"));
  fDevice->SetUnplugged(false);
  EXPECT_TRUE(fRecorder.WaitForLog("Device opened"));
  EXPECT_EQ(connection.GetSubState(), cssConnected);
  const auto reports = fDevice->Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().Data[2], 31);  // key 32 last
  EXPECT_EQ(CountLogLine("Error: Device not opened: hid_open: no matching device found"), 1U);
}

TEST_F(HIDConnectionTest, AStreamDeckOfNoKnownModelDoesNotStartAndAKnownOneIsResetWhenItStops) {
  auto& unknown = Create<TStreamDeckHIDConnection>("StreamDeckHID", R"({"VendorID":4057,"ProductID":97})");
  try {
    unknown.Start();
    FAIL() << "started";
  } catch (const EConnectionError& e) {
    EXPECT_STREQ(e.what(), "Unable to determine Stream Deck model from VID/PID");
  }
  EXPECT_TRUE(Opened().empty());

  struct Case {
    int ProductID;
    std::vector<uint8_t> Reset;
  };
  std::vector<uint8_t> gen1(17, 0), gen2(32, 0);
  gen1[0] = 0x0B;
  gen1[1] = 0x63;
  gen2[0] = 0x03;
  gen2[1] = 0x02;
  for (const auto& c : {Case{96, gen1}, Case{108, gen2}}) {
    SCOPED_TRACE(c.ProductID);
    fDevice = std::make_shared<test::TFakeHIDState>();
    Start<TStreamDeckHIDConnection>("StreamDeckHID", Format(R"({"VendorID":4057,"ProductID":%d})", c.ProductID));
    fConnection.reset();
    ASSERT_FALSE(fDevice->Reports().empty());
    EXPECT_EQ(fDevice->Reports().back(), (TFakeHIDReport{TFakeHIDReport::rkFeature, c.Reset}));
  }
}

// The real libraries behind both types, with no such device attached: they run, not connected.
TEST(HIDEngineTest, BothTypesStartFromAConfigurationFileWithoutTheirDevices) {
  test::TTempDir dir;
  std::filesystem::create_directories(dir.Path() / "Log");
  test::WriteFileBytes(dir.File("config.json"), R"({"Connections":[
      {"Type":"StreamDeckHID","ID":"pad","Enabled":true,"VendorID":4057,"ProductID":108,"Serial":"no-such-pad-7f3a","MQTT":{"Enabled":false}},
      {"Type":"IOWarrior","ID":"board","Enabled":true,"VendorID":1984,"ProductID":5376,"Serial":"no-such-board-7f3a","MQTT":{"Enabled":false}},
      {"Type":"StreamDeckHID","ID":"odd","Enabled":true,"VendorID":4057,"ProductID":97,"MQTT":{"Enabled":false}}]})");
  TEngine engine(dir.Path().string() + "/");
  test::TBusRecorder recorder(engine.GetMessageBus());
  engine.Initialize();
  engine.StartEnabledConnections();
  EXPECT_TRUE(recorder.WaitForLog("Error starting connection: Unable to determine Stream Deck model from VID/PID"));
  // The key pad is looked for through hidraw, the IOWarrior (which the kernel's HID core leaves
  // to its own driver, so it has no hidraw node) through libusb.
  struct Expected {
    std::string ID, Text;
  };
  for (const Expected& e : {Expected{"pad", "Device not opened: hid_open: no matching device found"},
                            Expected{"board", "Device not opened: libusb: no matching device found"}})
    EXPECT_TRUE(test::WaitFor([&] {
      for (const auto& log : recorder.Logs())
        if (log.Origin == e.ID && log.Text == e.Text) return true;
      return false;
    })) << e.ID
        << " " << testing::PrintToString(recorder.LogTexts());
  for (const char* id : {"pad", "board"}) {
    EXPECT_EQ(engine.GetConnectionState(id).State, csRunning) << id;
    EXPECT_EQ(engine.GetConnectionState(id).SubState, cssNotConnected) << id;
  }
  EXPECT_EQ(engine.GetConnectionState("odd").State, csError);
  engine.Finalize();
}

}  // namespace
}  // namespace quintor
