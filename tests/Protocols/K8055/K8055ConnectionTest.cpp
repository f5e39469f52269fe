#include "Protocols/K8055/K8055Connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <thread>

#include "BusRecorder.h"
#include "Classes/Engine.h"
#include "Classes/ParameterCache.h"
#include "FakeK8055Driver.h"

namespace quintor {
namespace {

using test::TFakeK8055Driver;
using test::WaitFor;

// --- the driver over HID reports ---

// One board on the USB: the reports written to it, the reports it has queued for reading, and
// a cable that can be pulled.
struct TBoardWire {
  std::mutex Lock;
  std::vector<std::string> Written;
  std::deque<std::vector<uint8_t>> Queued;
  bool Pulled = false;
  int Reads = 0;
};

class TWireDevice : public IHIDDevice {
 public:
  explicit TWireDevice(std::shared_ptr<TBoardWire> iWire) : fWire(std::move(iWire)) {}

 protected:
  std::vector<uint8_t> DoRead(int) override {
    std::lock_guard lock(fWire->Lock);
    ++fWire->Reads;
    if (fWire->Pulled) throw EHIDError("hid_read_timeout: device gone");
    if (fWire->Queued.empty()) return {};
    auto report = fWire->Queued.front();
    fWire->Queued.pop_front();
    return report;
  }
  void DoWrite(std::span<const uint8_t> iData) override {
    std::lock_guard lock(fWire->Lock);
    if (fWire->Pulled) throw EHIDError("hid_write: device gone");
    std::string text;
    for (uint8_t byte : iData) text += Format("%02X ", int{byte});
    text.pop_back();
    fWire->Written.push_back(text);
  }
  void DoSendFeatureReport(std::span<const uint8_t>) override {}
  std::vector<uint8_t> DoGetFeatureReport(uint8_t, size_t) override { return {}; }

 private:
  std::shared_ptr<TBoardWire> fWire;
};

class K8055DriverTest : public ::testing::Test {
 protected:
  K8055DriverTest()
      : fDriver([this](const THIDDeviceSelector& iSelector) -> std::unique_ptr<IHIDDevice> {
          fOpened.push_back(Format("%04X %04X", int{iSelector.VendorID}, int{iSelector.ProductID}));
          const int card = iSelector.ProductID - K8055ProductID;
          if (card < 0 || card > 3 || !fWires[static_cast<size_t>(card)]) throw EHIDError("hid_open: no such device");
          return std::make_unique<TWireDevice>(fWires[static_cast<size_t>(card)]);
        }) {}

  std::vector<std::string> Written(int iCard) {
    auto& wire = *fWires[static_cast<size_t>(iCard)];
    std::lock_guard lock(wire.Lock);
    std::vector<std::string> written;
    written.swap(wire.Written);
    return written;
  }
  void Queue(int iCard, std::vector<uint8_t> iReport) {
    auto& wire = *fWires[static_cast<size_t>(iCard)];
    std::lock_guard lock(wire.Lock);
    wire.Queued.push_back(std::move(iReport));
  }

  std::array<std::shared_ptr<TBoardWire>, 4> fWires;
  std::vector<std::string> fOpened;
  TK8055HIDDriver fDriver;
};

TEST_F(K8055DriverTest, OpensTheBoardOfItsCardAddressAndWritesItsWholeOutputImage) {
  fWires[1] = std::make_shared<TBoardWire>();
  fWires[3] = std::make_shared<TBoardWire>();
  TLockGuard lock(K8055Lock());
  EXPECT_EQ(fDriver.OpenDevice(0), -1);
  EXPECT_EQ(fDriver.OpenDevice(3), 3);
  EXPECT_EQ(fDriver.OpenDevice(1), 1);
  EXPECT_EQ(fDriver.OpenDevice(4), -1);
  EXPECT_EQ(fDriver.OpenDevice(-1), -1);
  EXPECT_EQ(fOpened, (std::vector<std::string>{"10CF 5500", "10CF 5503", "10CF 5501"}));
  // Open already: made current, not opened twice.
  EXPECT_EQ(fDriver.OpenDevice(3), 3);
  EXPECT_EQ(fOpened.size(), 3u);

  struct Step {
    int Card;
    std::function<bool()> Call;
    std::string Report;  // report ID 0, command 5, digital, analog 1, analog 2, four zero bytes
  };
  const Step steps[] = {
      {3, [&] { return fDriver.SetDigitalChannel(3); }, "00 05 04 00 00 00 00 00 00"},
      {3, [&] { return fDriver.SetDigitalChannel(8); }, "00 05 84 00 00 00 00 00 00"},
      {3, [&] { return fDriver.OutputAnalogChannel(2, 128); }, "00 05 84 00 80 00 00 00 00"},
      {1, [&] { return fDriver.SetDigitalChannel(1); }, "00 05 01 00 00 00 00 00 00"},
      {3, [&] { return fDriver.ClearDigitalChannel(3); }, "00 05 80 00 80 00 00 00 00"},
      {1, [&] { return fDriver.SetAnalogChannel(1); }, "00 05 01 FF 00 00 00 00 00"},
      {1, [&] { return fDriver.OutputAllAnalog(10, 77); }, "00 05 01 0A 4D 00 00 00 00"},
      {1, [&] { return fDriver.SetAllDigital(); }, "00 05 FF 0A 4D 00 00 00 00"},
      {1, [&] { return fDriver.ClearAnalogChannel(2); }, "00 05 FF 0A 00 00 00 00 00"},
      {3, [&] { return fDriver.SetAllAnalog(); }, "00 05 80 FF FF 00 00 00 00"},
      {3, [&] { return fDriver.ClearAllDigital(); }, "00 05 00 FF FF 00 00 00 00"},
      {3, [&] { return fDriver.ClearAllAnalog(); }, "00 05 00 00 00 00 00 00 00"},
      {1, [&] { return fDriver.OutputAnalogChannel(1, 300); }, "00 05 FF FF 00 00 00 00 00"},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(fDriver.SetCurrentDevice(steps[i].Card), steps[i].Card);
    EXPECT_TRUE(steps[i].Call());
    EXPECT_EQ(Written(steps[i].Card), std::vector<std::string>{steps[i].Report});
    EXPECT_EQ(Written(4 - steps[i].Card), std::vector<std::string>{});  // the other board: nothing
  }
  // Channels the board does not have write nothing.
  for (const auto& call : std::vector<std::function<bool()>>{
           [&] { return fDriver.SetDigitalChannel(0); }, [&] { return fDriver.SetDigitalChannel(9); },
           [&] { return fDriver.OutputAnalogChannel(3, 1); }, [&] { return fDriver.ClearAnalogChannel(0); }})
    EXPECT_FALSE(call());
  EXPECT_EQ(Written(1), std::vector<std::string>{});
  // Not open: no board to select, nothing written.
  EXPECT_EQ(fDriver.SetCurrentDevice(0), -1);
  EXPECT_FALSE(fDriver.SetAllDigital());
  EXPECT_EQ(fDriver.SetCurrentDevice(2), -1);
}

TEST_F(K8055DriverTest, InputsComeFromTheNewestReport) {
  fWires[2] = std::make_shared<TBoardWire>();
  TLockGuard lock(K8055Lock());
  ASSERT_EQ(fDriver.OpenDevice(2), 2);
  struct Case {
    std::vector<std::vector<uint8_t>> Queued;  // oldest first
    int Digital, Analog1, Analog2;
  };
  const Case cases[] = {
      // Input 1 and 2 in bits 4 and 5, input 3 in bit 0, inputs 4 and 5 in bits 6 and 7.
      {{{0x10, 0x03, 0x4D, 0xC8, 0, 0, 0, 0}}, 0b00001, 77, 200},
      {{{0x20, 0x03, 0x00, 0x01, 0, 0, 0, 0}}, 0b00010, 0, 1},
      {{{0x01, 0x03, 0xFF, 0x00, 0, 0, 0, 0}}, 0b00100, 255, 0},
      {{{0x40, 0x03, 0x0C, 0x0D, 0, 0, 0, 0}}, 0b01000, 12, 13},
      {{{0x80, 0x03, 0x0C, 0x0D, 0, 0, 0, 0}}, 0b10000, 12, 13},
      {{{0xF1, 0x03, 0x0C, 0x0D, 0, 0, 0, 0}}, 0b11111, 12, 13},
      {{{0x0E, 0x03, 0x0C, 0x0D, 0, 0, 0, 0}}, 0b00000, 12, 13},  // bits 1 to 3 are no inputs
      // Stale reports queued behind: the newest counts; a short one is skipped.
      {{{0x10, 0x03, 0x01, 0x02, 0, 0, 0, 0}, {0x20, 0x03, 0x05, 0x06, 0, 0, 0, 0}, {0x80, 0x03}}, 0b00010, 5, 6},
      // Nothing new: the last state stands.
      {{}, 0b00010, 5, 6},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    for (const auto& report : cases[i].Queued) Queue(2, report);
    ASSERT_EQ(fDriver.SetCurrentDevice(2), 2);
    EXPECT_EQ(fDriver.ReadAllDigital(), cases[i].Digital);
    int analog1 = -1;
    int analog2 = -1;
    EXPECT_TRUE(fDriver.ReadAllAnalog(analog1, analog2));
    EXPECT_EQ(analog1, cases[i].Analog1);
    EXPECT_EQ(analog2, cases[i].Analog2);
  }
}

TEST_F(K8055DriverTest, ABoardThatFailsAReadOrAWriteIsClosedAndGetsItsOutputsBackWhenOpenedAgain) {
  fWires[0] = std::make_shared<TBoardWire>();
  TLockGuard lock(K8055Lock());
  ASSERT_EQ(fDriver.OpenDevice(0), 0);
  EXPECT_EQ(Written(0), std::vector<std::string>{});  // first open: the board's outputs are off already
  // A tally on output 1 and a level on analog 2 before the glitches.
  ASSERT_TRUE(fDriver.SetDigitalChannel(1));
  ASSERT_TRUE(fDriver.OutputAnalogChannel(2, 77));
  Written(0);
  struct Case {
    std::string Name;
    std::function<bool()> Call;
  };
  const Case cases[] = {
      {"read", [&] { return fDriver.ReadAllDigital() >= 0; }},
      {"analog read",
       [&] {
         int a1 = 0;
         int a2 = 0;
         return fDriver.ReadAllAnalog(a1, a2);
       }},
      {"write", [&] { return fDriver.SetDigitalChannel(2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(fDriver.OpenDevice(0), 0);
    Written(0);
    fWires[0]->Pulled = true;
    EXPECT_FALSE(c.Call());
    EXPECT_EQ(fDriver.SetCurrentDevice(0), -1);
    fWires[0]->Pulled = false;
    // Opened again: the image it held goes out first (the failed change to output 2 is not in it).
    EXPECT_EQ(fDriver.OpenDevice(0), 0);
    EXPECT_EQ(Written(0), std::vector<std::string>{"00 05 01 00 4D 00 00 00 00"});
    EXPECT_EQ(fDriver.SetCurrentDevice(0), 0);
    EXPECT_TRUE(fDriver.SetDigitalChannel(5));
    EXPECT_EQ(Written(0), std::vector<std::string>{"00 05 11 00 4D 00 00 00 00"});
    EXPECT_TRUE(fDriver.ClearDigitalChannel(5));
    Written(0);
    fDriver.CloseDevice();
    EXPECT_EQ(fDriver.SetCurrentDevice(0), -1);
  }
  // A board that is back but fails the restoring write stays closed.
  fWires[0]->Pulled = true;
  EXPECT_EQ(fDriver.OpenDevice(0), -1);
  EXPECT_EQ(fDriver.SetCurrentDevice(0), -1);
}

// --- the connection ---

std::unique_ptr<TBaseConnectionConfigData> NewConfig(const std::string& iJSON = "{}",
                                                     const std::string& iID = "board") {
  auto config = TConnectionTypeRegistry::GetConnectionTypeInfo("K8055").CreateConfigDataForConfig(
      ParsePersistentJSON(iJSON)->AsObject());
  config->ID = iID;
  dynamic_cast<TBaseParameterConnectionConfigData&>(*config).MQTTEnabled = false;
  return config;
}

TEST(K8055ConfigTest, TypeDefaultsAndParameters) {
  auto info = TConnectionTypeRegistry::GetConnectionTypeInfo("K8055");
  EXPECT_EQ(info.Category, "USB");
  EXPECT_EQ(info.Description, "Velleman K8055/VM110");
  auto created = info.ConfigDataClass();
  auto& config = dynamic_cast<TK8055ConnectionConfigData&>(*created);
  EXPECT_EQ(config.CardAddress, 0);
  EXPECT_EQ(config.PollInterval, 50);
  // A missing or mistyped key reads as the type's default, not as what the object held.
  struct Case {
    std::string JSON;
    int Card, Interval;
  };
  const Case cases[] = {
      {R"({"CardAddress":2,"PollInterval":125})", 2, 125},
      {R"({})", 0, 50},
      {R"({"CardAddress":"3","PollInterval":true})", 0, 50},
      {R"({"PollInterval":5})", 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.JSON);
    config.CardAddress = 3;
    config.PollInterval = 999;
    config.SetConfig(ParsePersistentJSON(c.JSON)->AsObject());
    EXPECT_EQ(config.CardAddress, c.Card);
    EXPECT_EQ(config.PollInterval, c.Interval);
    auto written = config.GetConfig();
    EXPECT_EQ(written->FindInteger("CardAddress", -1), c.Card);
    EXPECT_EQ(written->FindInteger("PollInterval", -1), c.Interval);
  }

  struct Parameter {
    std::string ID, Caption;
    TParameterValueType Type;
    TParameterFlag Flag;
  };
  std::vector<Parameter> expected;
  for (int i = 1; i <= 5; ++i)
    expected.push_back({Format("digital/in/%d", i), Format("Digital Input %d", i), pvtBoolean, tsCanRead});
  for (int i = 1; i <= 8; ++i)
    expected.push_back({Format("digital/out/%d", i), Format("Digital Out %d", i), pvtBoolean, tsCanWrite});
  expected.push_back({"digital/out/all", "All Digital Out", pvtBoolean, tsCanWrite});
  for (int i = 1; i <= 2; ++i)
    expected.push_back({Format("analog/in/%d", i), Format("Analog Input %d", i), pvtInteger, tsCanRead});
  for (int i = 1; i <= 2; ++i)
    expected.push_back({Format("analog/out/%d", i), Format("Analog Output %d", i), pvtInteger, tsCanWrite});
  expected.push_back({"analog/out/all", "All Analog Out", pvtInteger, tsCanWrite});
  auto list = config.GetParameterList();
  ASSERT_EQ(list.size(), expected.size());
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(expected[i].ID);
    EXPECT_EQ(list[i].ID, expected[i].ID);
    EXPECT_EQ(list[i].Caption, expected[i].Caption);
    EXPECT_EQ(list[i].ValueDefinition.ValueType, expected[i].Type);
    EXPECT_FALSE(list[i].ValueDefinition.IntegerRangeSet);
    EXPECT_EQ(list[i].Flags, TParameterFlags{expected[i].Flag});
  }
}

class K8055ConnectionTest : public ::testing::Test {
 protected:
  K8055ConnectionTest() : fCache(fBus), fRecorder(fBus) {
    fContext.MessageBus = &fBus;
    fContext.ParameterCache = &fCache;
  }

  // A connection on the fake, started unless told otherwise.
  TK8055Connection& Add(const std::string& iID, const std::string& iJSON, bool iStart = true) {
    fConfigs.push_back(NewConfig(iJSON, iID));
    auto* connection = new TK8055Connection(fContext, *fConfigs.back(), fDriver);
    fConnections.emplace_back(connection);
    connection->SetReopenInterval(std::chrono::milliseconds(5));
    if (iStart) connection->Start();
    return *connection;
  }
  void Set(const std::string& iConnection, const std::string& iParameter, const TParameterValue& iValue) {
    fBus.PublishData(NullGUID, TSetParameterValueMessage(iConnection, iParameter, iValue, ""));
  }
  std::vector<std::string> States(const std::string& iConnection) {
    std::vector<std::string> states;
    for (const auto& s : fRecorder.States())
      if (s.Connection == iConnection)
        states.push_back(s.Parameter + "=" + s.State.CurrentValue.ToString() + " " +
                         TEnum<TParameterValueType>::ToKey(s.State.CurrentValue.ValueType));
    return states;
  }
  // The output calls of the fake (polls and selections left out).
  std::vector<std::string> OutputCalls() {
    std::vector<std::string> calls;
    for (const auto& call : fDriver->TakeCalls())
      if (call.find("Open") == std::string::npos) calls.push_back(call);
    return calls;
  }

  TSimpleMQBus fBus;
  TParameterCache fCache;
  test::TBusRecorder fRecorder;
  TConnectionContext fContext;
  std::shared_ptr<TFakeK8055Driver> fDriver = std::make_shared<TFakeK8055Driver>();
  std::vector<std::unique_ptr<TBaseConnectionConfigData>> fConfigs;
  std::vector<TConnectionPtr> fConnections;  // last: stopped before the driver and the bus
};

TEST_F(K8055ConnectionTest, SetRequestsCallTheOutputFunctions) {
  fDriver->Change(2, [](auto& ioBoard) { ioBoard.Present = true; });
  auto& connection = Add("board", R"({"CardAddress":2})");
  EXPECT_EQ(connection.GetSubState(), cssConnected);
  struct Case {
    std::string Parameter;
    TParameterValue Value;
    std::string Call;  // empty: ignored, nothing called or echoed
  };
  const Case cases[] = {
      {"digital/out/3", true, "SetDigitalChannel 3"},
      {"digital/out/3", false, "ClearDigitalChannel 3"},
      {"digital/out/8", "true", "SetDigitalChannel 8"},
      {"digital/out/1", 1, "SetDigitalChannel 1"},
      {"digital/out/1", 0, "ClearDigitalChannel 1"},
      {"digital/out/9", true, ""},
      {"digital/out/0", true, ""},
      {"digital/out/10", true, ""},
      {"digital/out/all", true, "SetAllDigital"},
      {"digital/out/all", "false", "ClearAllDigital"},
      {"analog/out/2", 128, "OutputAnalogChannel 2 128"},
      {"analog/out/2", 256, ""},
      {"analog/out/2", -1, ""},
      {"analog/out/2", true, "SetAnalogChannel 2"},
      {"analog/out/1", false, "ClearAnalogChannel 1"},
      {"analog/out/2", "128", "OutputAnalogChannel 2 128"},
      {"analog/out/1", 12.5, "OutputAnalogChannel 1 12"},
      {"analog/out/1", 0, "OutputAnalogChannel 1 0"},
      {"analog/out/1", 255, "OutputAnalogChannel 1 255"},
      {"analog/out/1", int64_t{4294967306}, ""},
      {"analog/out/3", 10, ""},
      {"analog/out/0", 10, ""},
      {"analog/out/all", 10, "OutputAllAnalog 10 10"},
      {"analog/out/all", true, "SetAllAnalog"},
      {"analog/out/all", false, "ClearAllAnalog"},
      {"analog/out/all", 256, ""},
      {"digital/in/1", true, ""},
      {"analog/in/1", 5, ""},
      {"Digital/out/1", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Parameter + "=" + c.Value.ToString());
    fRecorder.Clear();
    fDriver->TakeCalls();
    Set("board", c.Parameter, c.Value);
    // A request sent after it shows that nothing else was called or echoed before it.
    Set("board", "digital/out/7", false);
    ASSERT_TRUE(fRecorder.WaitForState("board", "digital/out/7", "false"));
    ASSERT_TRUE(fRecorder.Flush());
    std::vector<std::string> calls;
    if (!c.Call.empty()) calls.push_back("2 " + c.Call);
    calls.push_back("2 ClearDigitalChannel 7");
    EXPECT_EQ(OutputCalls(), calls);
    std::vector<std::string> states;
    for (const auto& state : States("board"))
      if (!state.starts_with("digital/in/") && !state.starts_with("analog/in/")) states.push_back(state);
    std::vector<std::string> echoes;
    // The echo is the request's value, of its type.
    if (!c.Call.empty())
      echoes.push_back(c.Parameter + "=" + c.Value.ToString() + " " +
                       TEnum<TParameterValueType>::ToKey(c.Value.ValueType));
    echoes.push_back("digital/out/7=false Boolean");
    EXPECT_EQ(states, echoes);
    for (const auto& log : fRecorder.LogTexts()) EXPECT_FALSE(log.starts_with("Warning")) << log;
  }
}

TEST_F(K8055ConnectionTest, PollsPublishWhatChanged) {
  fDriver->Change(0, [](auto& ioBoard) {
    ioBoard.Present = true;
    ioBoard.Digital = 0b00010;  // input 2 on at start
    ioBoard.Analog2 = 0;
  });
  const auto started = std::chrono::steady_clock::now();
  auto& connection = Add("board", "{}");
  EXPECT_EQ(connection.GetPollInterval(), 50);
  // The timer keeps that pace: six reads take at least five intervals.
  ASSERT_TRUE(WaitFor([&] { return fDriver->Board(0).Reads >= 6; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(225));
  struct Step {
    int Digital, Analog1, Analog2;
    std::vector<std::string> States;
  };
  const Step steps[] = {
      {0b00010, 0, 0, {"digital/in/2=true Boolean"}},
      {0b10011, 0, 0, {"digital/in/1=true Boolean", "digital/in/5=true Boolean"}},
      {0b10001, 77, 0, {"digital/in/2=false Boolean", "analog/in/1=77 Integer"}},
      {0b10001, 77, 200, {"analog/in/2=200 Integer"}},
      {0b00000,
       0,
       199,
       {"digital/in/1=false Boolean", "digital/in/5=false Boolean", "analog/in/1=0 Integer",
        "analog/in/2=199 Integer"}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    // The first step is what the first poll, made when the connection started, published.
    if (i > 0) fRecorder.Clear();
    fDriver->Change(0, [&](auto& ioBoard) {
      ioBoard.Digital = steps[i].Digital;
      ioBoard.Analog1 = steps[i].Analog1;
      ioBoard.Analog2 = steps[i].Analog2;
    });
    // Two polls after the change has been read: what did not change is not published again.
    const int reads = fDriver->Reads(0);
    ASSERT_TRUE(WaitFor([&] { return fDriver->Reads(0) >= reads + 3; }));
    ASSERT_TRUE(fRecorder.Flush());
    EXPECT_EQ(States("board"), steps[i].States);
  }
}

TEST_F(K8055ConnectionTest, TwoCardsPollingAndSettingAtOnceNeverTouchEachOthersBoard) {
  for (int card : {0, 1})
    fDriver->Change(card, [card](auto& ioBoard) {
      ioBoard.Present = true;
      ioBoard.Digital = card == 0 ? 0b00001 : 0b10000;
      ioBoard.Analog1 = card == 0 ? 11 : 33;
      ioBoard.Analog2 = card == 0 ? 22 : 44;
    });
  Add("left", R"({"CardAddress":0,"PollInterval":10})");
  Add("right", R"({"CardAddress":1,"PollInterval":10})");
  constexpr int Rounds = 200;
  std::thread other([&] {
    for (int i = 0; i < Rounds; ++i) Set("right", "analog/out/1", i);
  });
  for (int i = 0; i < Rounds; ++i) Set("left", "analog/out/2", i);
  other.join();
  ASSERT_TRUE(fRecorder.WaitForState("left", "analog/out/2", std::to_string(Rounds - 1)));
  ASSERT_TRUE(fRecorder.WaitForState("right", "analog/out/1", std::to_string(Rounds - 1)));
  ASSERT_TRUE(fRecorder.WaitForState("right", "analog/in/2", "44"));
  ASSERT_TRUE(fRecorder.WaitForState("left", "analog/in/2", "22"));
  ASSERT_TRUE(fRecorder.Flush());
  std::vector<std::string> left;
  std::vector<std::string> right;
  for (const auto& call : OutputCalls()) {
    if (call.starts_with("0 "))
      left.push_back(call.substr(2));
    else if (call.starts_with("1 "))
      right.push_back(call.substr(2));
    else
      ADD_FAILURE() << call;
  }
  ASSERT_EQ(left.size(), static_cast<size_t>(Rounds));
  ASSERT_EQ(right.size(), static_cast<size_t>(Rounds));
  for (int i = 0; i < Rounds; ++i) {
    EXPECT_EQ(left[static_cast<size_t>(i)], Format("OutputAnalogChannel 2 %d", i));
    EXPECT_EQ(right[static_cast<size_t>(i)], Format("OutputAnalogChannel 1 %d", i));
  }
  // The driver drops the left board: the left's requests go nowhere, not to the right's board.
  fDriver->Change(0, [](auto& ioBoard) {
    ioBoard.Open = false;
    ioBoard.Present = false;
  });
  Set("left", "digital/out/4", true);
  ASSERT_TRUE(fRecorder.WaitForLog("Set request for digital/out/4 not sent: K8055 card 0 is not connected"));
  Set("right", "digital/out/6", true);
  ASSERT_TRUE(fRecorder.WaitForState("right", "digital/out/6", "true"));
  EXPECT_EQ(OutputCalls(), std::vector<std::string>{"1 SetDigitalChannel 6"});
  auto inputs = [&](const std::string& iID) {
    std::vector<std::string> states;
    for (const auto& state : States(iID))
      if (state.find("/in/") != std::string::npos) states.push_back(state);
    return states;
  };
  EXPECT_EQ(inputs("left"), (std::vector<std::string>{"digital/in/1=true Boolean", "analog/in/1=11 Integer",
                                                      "analog/in/2=22 Integer"}));
  EXPECT_EQ(inputs("right"), (std::vector<std::string>{"digital/in/5=true Boolean", "analog/in/1=33 Integer",
                                                       "analog/in/2=44 Integer"}));
}

TEST_F(K8055ConnectionTest, AMissingOrLostBoardIsNotConnectedAndOpenedWhenItComes) {
  // Card 3 is not there: the connection runs, not connected, and closes nothing it never opened.
  auto& connection = Add("board", R"({"CardAddress":3})");
  EXPECT_EQ(connection.GetSubState(), cssNotConnected);
  EXPECT_TRUE(fRecorder.WaitForLog("OpenDevice(3): -1"));
  Set("board", "digital/out/1", true);
  EXPECT_TRUE(fRecorder.WaitForLog("Set request for digital/out/1 not sent: K8055 card 3 is not connected"));

  fDriver->Change(3, [](auto& ioBoard) {
    ioBoard.Present = true;
    ioBoard.Digital = 0b00100;
  });
  ASSERT_TRUE(WaitFor([&] { return connection.GetSubState() == cssConnected; }));
  EXPECT_TRUE(fRecorder.WaitForState("board", "digital/in/3", "true"));
  EXPECT_EQ(fRecorder.CountLog("OpenDevice(3): -1"), 1u);  // said once, not at every look

  // Pulled out while running: reads fail, the board is gone until it is back.
  fDriver->Change(3, [](auto& ioBoard) {
    ioBoard.Present = false;
    ioBoard.Unreadable = true;
  });
  ASSERT_TRUE(WaitFor([&] { return connection.GetSubState() == cssNotConnected; }));
  EXPECT_TRUE(fRecorder.WaitForLog("K8055 card 3 could not be read"));
  fDriver->Change(3, [](auto& ioBoard) {
    ioBoard.Present = true;
    ioBoard.Digital = 0;
  });
  ASSERT_TRUE(WaitFor([&] { return connection.GetSubState() == cssConnected; }));
  EXPECT_TRUE(fRecorder.WaitForState("board", "digital/in/3", "false"));

  fDriver->TakeCalls();
  fConnections.clear();
  auto calls = fDriver->TakeCalls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "3 CloseDevice"), calls.end());
  EXPECT_FALSE(fDriver->Board(3).Open);

  // Never opened: destroyed without a CloseDevice, which would close whatever board was current.
  fDriver->Change(0, [](auto& ioBoard) { ioBoard.Present = true; });
  Add("zero", R"({"CardAddress":0})");
  Add("two", R"({"CardAddress":2})");
  fDriver->TakeCalls();
  fConnections.pop_back();
  for (const auto& call : fDriver->TakeCalls()) EXPECT_EQ(call.find("CloseDevice"), std::string::npos) << call;
  EXPECT_TRUE(fDriver->Board(0).Open);
}

TEST_F(K8055ConnectionTest, OneConnectionPerCardAndShortPollIntervalsAreRaised) {
  fDriver->Change(1, [](auto& ioBoard) { ioBoard.Present = true; });
  const auto started = std::chrono::steady_clock::now();
  auto& first = Add("first", R"({"CardAddress":1,"PollInterval":3})");
  EXPECT_EQ(first.GetPollInterval(), 10);
  EXPECT_TRUE(fRecorder.WaitForLog("PollInterval 3 ms is too short; polling every 10 ms"));
  // The timer polls at the raised interval: 21 reads take at least 20 of them (a slow machine
  // only takes longer; at 3 ms they would take 60 ms).
  ASSERT_TRUE(WaitFor([&] { return fDriver->Board(1).Reads >= 21; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(180));
  auto& second = Add("second", R"({"CardAddress":1})", false);
  try {
    second.Start();
    ADD_FAILURE() << "started";
  } catch (const EConnectionError& e) {
    EXPECT_STREQ(e.what(), "K8055 card 1 is used by connection first");
  }
  // The refused one gives the first's board back neither on its stop.
  fDriver->TakeCalls();
  fConnections.pop_back();
  EXPECT_TRUE(fDriver->Board(1).Open);
  EXPECT_EQ(Add("third", R"({"CardAddress":1,"PollInterval":-20})", false).GetPollInterval(), 10);
  // Once the first has gone, the card is free again.
  fConnections.erase(fConnections.begin());
  EXPECT_NO_THROW(fConnections.back()->Start());

  try {
    Add("bad", R"({"CardAddress":4})", false);
    ADD_FAILURE() << "created";
  } catch (const EConnectionError& e) {
    EXPECT_STREQ(e.what(), "Invalid CardAddress: 4 (allowed: 0..3)");
  }
}

TEST(K8055EngineTest, StartsFromAConfigurationFileWithoutABoard) {
  test::TTempDir dir;
  std::filesystem::create_directories(dir.Path() / "Log");
  test::WriteFileBytes(dir.File("config.json"), R"({"Connections":[
      {"Type":"K8055","ID":"io","Enabled":true,"MQTT":{"Enabled":false}},
      {"Type":"K8055","ID":"io2","Enabled":true,"CardAddress":3,"PollInterval":100,"MQTT":{"Enabled":false}}]})");
  TEngine engine(dir.Path().string() + "/");
  test::TBusRecorder recorder(engine.GetMessageBus());
  engine.Initialize();
  engine.StartEnabledConnections();
  for (const char* id : {"io", "io2"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(engine.GetConnectionState(id).State, csRunning);
  }
  // No K8055 is attached where the tests run; where one is, it is taken.
  if (EnumerateHIDDevices(K8055VendorID, K8055ProductID).empty()) {
    EXPECT_EQ(engine.GetConnectionState("io").SubState, cssNotConnected);
    EXPECT_TRUE(recorder.WaitForLog("OpenDevice(0): -1"));
  }
  engine.Finalize();
}

}  // namespace
}  // namespace quintor
