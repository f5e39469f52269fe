#include "Protocols/Airlite/AirliteConnection.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "BusRecorder.h"
#include "Classes/Engine.h"
#include "Classes/ParameterCache.h"
#include "FakeAirliteLibrary.h"

namespace quintor {
namespace {

using test::TFakeAirliteLibrary;
using test::TFakeAirliteOptions;
using test::WaitFor;

// Event data as the library lays it out.
std::string Mask(uint16_t iMask) { return std::string(reinterpret_cast<const char*>(&iMask), sizeof(iMask)); }
std::string Words(std::initializer_list<int32_t> iValues) {
  std::string data;
  for (int32_t value : iValues) data += std::string(reinterpret_cast<const char*>(&value), sizeof(value));
  return data;
}

std::unique_ptr<TBaseConnectionConfigData> NewConfig(const std::string& iType, const std::string& iJSON = "{}") {
  auto config = TConnectionTypeRegistry::GetConnectionTypeInfo(iType).CreateConfigDataForConfig(
      ParsePersistentJSON(iJSON)->AsObject());
  config->ID = "desk";
  dynamic_cast<TBaseParameterConnectionConfigData&>(*config).MQTTEnabled = false;
  return config;
}

TEST(AirliteButtonTest, NamesIndicesAndWhichConsoleHasThem) {
  struct Case {
    int Index;
    std::string Name, Caption;
    bool OnAirlite, OnWebstation;
  };
  const Case cases[] = {
      {0, "1a", "1A", true, true},   {5, "6a", "6A", true, true},
      {6, "7a", "7A", true, false},  {7, "8a", "8A", true, false},
      {8, "1b", "1B", true, true},   {10, "3b", "3B", true, true},
      {13, "6b", "6B", true, true},  {14, "7b", "7B", true, false},
      {15, "8b", "8B", true, false}, {255, "all", "All Buttons", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(AirliteButtonName(c.Index), c.Name);
    EXPECT_EQ(AirliteButtonCaption(c.Index), c.Caption);
    EXPECT_EQ(AirliteButtonIndex(c.Name), c.Index);
    EXPECT_EQ(AirliteButtonExists(c.Index, 8), c.OnAirlite);
    EXPECT_EQ(AirliteButtonExists(c.Index, 6), c.OnWebstation);
  }
  // Every other index is "?", which is no button, nor are names outside the list.
  for (int index : {16, 24, 100, 254, 256, -1}) EXPECT_EQ(AirliteButtonName(index), "?") << index;
  for (const char* name : {"?", "9a", "0a", "1A", "All", "01a", "1", ""})
    EXPECT_EQ(AirliteButtonIndex(name), std::nullopt) << name;
  EXPECT_FALSE(AirliteButtonExists(16, 8));
  EXPECT_FALSE(AirliteButtonExists(24, 8));
}

TEST(AirliteConfigTest, TypesDeclareTheirButtonsChannelsAndPorts) {
  struct Case {
    std::string Type;
    int SendPort, ReceivePort;
    std::vector<std::string> Buttons;
    int Channels;
  };
  const Case cases[] = {
      {"Airlite",
       19551,
       19550,
       {"1a", "2a", "3a", "4a", "5a", "6a", "7a", "8a", "1b", "2b", "3b", "4b", "5b", "6b", "7b", "8b"},
       8},
      {"Webstation", 18153, 18152, {"1a", "2a", "3a", "4a", "5a", "6a", "1b", "2b", "3b", "4b", "5b", "6b"}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Type);
    auto info = TConnectionTypeRegistry::GetConnectionTypeInfo(c.Type);
    EXPECT_EQ(info.Category, "D&R");
    EXPECT_EQ(info.Description, c.Type);
    auto created = info.ConfigDataClass();
    auto& config = dynamic_cast<TBaseAirliteConnectionConfigData&>(*created);
    EXPECT_EQ(config.Host, "127.0.0.1");
    EXPECT_EQ(config.SendPort, c.SendPort);
    EXPECT_EQ(config.ReceivePort, c.ReceivePort);
    EXPECT_EQ(config.LibraryPath, "libairlite.so");

    std::vector<std::string> expected;
    for (const auto& button : c.Buttons) {
      expected.push_back("button/" + button + "/press");
      expected.push_back("button/" + button + "/led");
    }
    for (int n = 1; n <= c.Channels; ++n)
      for (const char* element : {"on", "fader", "start", "cue"})
        expected.push_back("channel/" + std::to_string(n) + "/" + element);
    for (const char* status : {"status/nonstop", "status/micon", "status/silence"}) expected.push_back(status);
    auto list = config.GetParameterList();
    std::vector<std::string> ids;
    ids.reserve(list.size());
    for (const auto& parameter : list) ids.push_back(parameter.ID);
    EXPECT_EQ(ids, expected);

    ASSERT_GE(list.size(), 2 * c.Buttons.size() + 1);
    EXPECT_EQ(list[0].Caption, "Button 1A Press");
    EXPECT_EQ(list[0].ValueDefinition.ValueType, pvtBoolean);
    EXPECT_EQ(list[0].Flags, TParameterFlags{tsCanRead});
    const auto& led = list[2 * (c.Buttons.size() / 2) + 1];  // the first button of row b
    EXPECT_EQ(led.Caption, "Button 1B LED");
    EXPECT_EQ(led.Flags, TParameterFlags{tsCanWrite});
    EXPECT_EQ(led.ValueDefinition.ValueType, pvtString);
    EXPECT_EQ(led.ValueDefinition.StringPickList,
              "off\r\nred\r\ngreen\r\nred/off/slow\r\ngreen/off/slow\r\nred/green/slow\r\nred/off/normal\r\n"
              "green/off/normal\r\nred/green/normal\r\nred/off/fast\r\ngreen/off/fast\r\nred/green/fast\r\n");
    const auto& on = list[2 * c.Buttons.size()];
    EXPECT_EQ(on.Caption, "Channel 1 On");
    EXPECT_EQ(on.Flags, (TParameterFlags{tsCanRead, tsCanWrite}));
    EXPECT_EQ(list[2 * c.Buttons.size() + 1].Flags, TParameterFlags{tsCanRead});  // fader
    EXPECT_EQ(list[list.size() - 3].Caption, "Non Stop Status");
    EXPECT_EQ(list[list.size() - 3].Flags, (TParameterFlags{tsCanRead, tsCanWrite}));
    EXPECT_EQ(list.back().Caption, "Silence Status");

    // A stored file: keys present are read, a missing one keeps the console's default.
    auto stored = NewConfig(c.Type, R"({"Host":"10.20.30.40","SendPort":3001,"LibraryPath":"/opt/dr/libairlite.so"})");
    auto& read = dynamic_cast<TBaseAirliteConnectionConfigData&>(*stored);
    EXPECT_EQ(read.Host, "10.20.30.40");
    EXPECT_EQ(read.SendPort, 3001);
    EXPECT_EQ(read.ReceivePort, c.ReceivePort);
    EXPECT_EQ(read.LibraryPath, "/opt/dr/libairlite.so");
  }
}

class AirliteConnectionTest : public ::testing::Test {
 protected:
  AirliteConnectionTest() : fCache(fBus), fRecorder(fBus) {
    fContext.MessageBus = &fBus;
    fContext.ParameterCache = &fCache;
  }

  // A connection of iType on a fresh fake, not started.
  void Create(const std::string& iType, TFakeAirliteOptions iOptions = {}, const std::string& iJSON = "{}") {
    fConnection.reset();
    fFake = std::make_shared<TFakeAirliteLibrary>(iOptions);
    fConfig = NewConfig(iType, iJSON);
    // Held weakly, so that the test sees when the connection lets the library go.
    std::weak_ptr<TFakeAirliteLibrary> fake = fFake;
    fConnection = TConnectionPtr(new TAirliteConnection(fContext, *fConfig, [this, fake](const std::string& iPath) {
      fLoadedPath = iPath;
      return std::shared_ptr<IAirliteLibrary>(fake.lock());
    }));
  }
  void Start(const std::string& iType, TFakeAirliteOptions iOptions = {}) {
    Create(iType, iOptions);
    fConnection->Start();
    EXPECT_EQ(fFake->TakeCalls(),
              (std::vector<std::string>{Format("open 127.0.0.1 %d %d", ReceivePort(), SendPort()), "register 7"}));
  }
  int SendPort() const { return dynamic_cast<TBaseAirliteConnectionConfigData&>(*fConfig).SendPort; }
  int ReceivePort() const { return dynamic_cast<TBaseAirliteConnectionConfigData&>(*fConfig).ReceivePort; }
  void Set(const std::string& iParameter, const TParameterValue& iValue) {
    fBus.PublishData(NullGUID, TSetParameterValueMessage("desk", iParameter, iValue, ""));
  }
  std::vector<std::string> States() {
    std::vector<std::string> states;
    for (const auto& s : fRecorder.States())
      if (s.Connection == "desk") states.push_back(s.Parameter + "=" + s.State.CurrentValue.ToString());
    return states;
  }
  // The states the events publish once the fake's thread has delivered them.
  std::vector<std::string> Receive(const std::vector<std::pair<int32_t, std::optional<std::string>>>& iEvents) {
    fRecorder.Clear();
    for (const auto& [type, data] : iEvents) fFake->Fire(type, data);
    EXPECT_TRUE(fFake->WaitIdle());
    EXPECT_TRUE(fRecorder.Flush());
    return States();
  }

  TSimpleMQBus fBus;
  TParameterCache fCache;
  test::TBusRecorder fRecorder;
  TConnectionContext fContext;
  std::unique_ptr<TBaseConnectionConfigData> fConfig;
  std::shared_ptr<TFakeAirliteLibrary> fFake;
  std::string fLoadedPath;
  TConnectionPtr fConnection;  // last: stopped before the fake and the bus
};

TEST_F(AirliteConnectionTest, SetRequestsCallTheLibraryAndOnlyLEDsEcho) {
  struct Case {
    std::string Parameter;
    TParameterValue Value;
    std::string Call;  // empty: not handled, nothing called
    std::string Echo;  // empty: no echo
  };
  const std::vector<Case> airlite = {
      {"button/all/led", "red", "led 7 255 1", "button/all/led=red"},
      {"button/3b/led", "green/off/normal", "blink 7 10 2 0 1", "button/3b/led=green/off/normal"},
      {"button/8b/led", "red/green/fast", "blink 7 15 1 2 2", "button/8b/led=red/green/fast"},
      {"button/2a/led", "red/off/slow", "blink 7 1 1 0 0", "button/2a/led=red/off/slow"},
      {"button/7a/led", "green", "led 7 6 2", "button/7a/led=green"},
      {"button/1b/led", "off", "led 7 8 0", "button/1b/led=off"},
      // "?" is what every index from 16 to 254 is called: not a button.
      {"button/?/led", "red", "", ""},
      {"button/9a/led", "red", "", ""},
      {"button/1a/led", "purple", "", ""},
      {"button/1a/led", "Red", "", ""},
      {"channel/3/on", true, "on 7 3 1", ""},
      {"channel/8/cue", "false", "cue 7 8 0", ""},
      {"channel/1/cue", 1, "cue 7 1 1", ""},
      {"channel/9/on", true, "", ""},
      {"channel/0/on", true, "", ""},
      {"channel/10/on", true, "", ""},
      {"channel/3/fader", true, "", ""},
      {"status/nonstop", "true", "nonstop 7 1", ""},
      {"status/nonstop", false, "nonstop 7 0", ""},
      {"status/micon", true, "", ""},
  };
  const std::vector<Case> webstation = {
      {"button/all/led", "red", "", ""},
      {"button/6b/led", "green/off/fast", "blink 7 13 2 0 2", "button/6b/led=green/off/fast"},
      {"button/7a/led", "red", "", ""},
      {"button/8b/led", "red", "", ""},
      {"channel/6/cue", true, "cue 7 6 1", ""},
      {"channel/7/on", true, "", ""},
      {"channel/8/cue", true, "", ""},
  };
  std::vector<std::string> logs;
  for (const auto& [type, cases] : {std::pair{"Airlite", airlite}, std::pair{"Webstation", webstation}}) {
    Start(type);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(type) + " " + c.Parameter + "=" + c.Value.ToString());
      fRecorder.Clear();
      Set(c.Parameter, c.Value);
      // A request sent afterwards shows that nothing else was called or echoed before it.
      Set("button/1a/led", "off");
      ASSERT_TRUE(WaitFor([&] {
        auto states = States();
        return !states.empty() && states.back() == "button/1a/led=off";
      }));
      std::vector<std::string> calls;
      if (!c.Call.empty()) calls.push_back(c.Call);
      calls.push_back("led 7 0 0");
      EXPECT_EQ(fFake->TakeCalls(), calls);
      std::vector<std::string> echoes;
      if (!c.Echo.empty()) echoes.push_back(c.Echo);
      echoes.push_back("button/1a/led=off");
      EXPECT_EQ(States(), echoes);
      for (auto& log : fRecorder.LogTexts()) logs.push_back(log);
    }
  }
  EXPECT_NE(
      std::find(logs.begin(), logs.end(), "Warning: Set request for button/1a/led not sent: purple is no LED state"),
      logs.end());
}

TEST_F(AirliteConnectionTest, EventsPublishWhatChangedForTheConsolesButtonsAndChannels) {
  using TEvents = std::vector<std::pair<int32_t, std::optional<std::string>>>;
  struct Step {
    TEvents Events;
    std::vector<std::string> States;
  };
  const std::vector<Step> airlite = {
      {{{34, Mask(0x0001)}}, {"button/1a/press=true"}},
      {{{34, Mask(0x0005)}}, {"button/3a/press=true"}},
      {{{34, Mask(0x0104)}}, {"button/1a/press=false", "button/1b/press=true"}},
      // No data: ignored, and the next mask is still compared with 0x0104.
      {{{34, std::nullopt}, {96, std::nullopt}, {101, std::nullopt}}, {}},
      {{{34, Mask(0x8004)}}, {"button/1b/press=false", "button/8b/press=true"}},
      // The first module event: only the modules that are on.
      {{{96, Words({1, 0, 1, 0, 0, 0, 0, 1})}}, {"channel/1/on=true", "channel/3/on=true", "channel/8/on=true"}},
      // Switched on first, then off, each in channel order; only 1 counts as on.
      {{{96, Words({2, 1, 1, 1, 0, 0, 0, 0})}},
       {"channel/2/on=true", "channel/4/on=true", "channel/1/on=false", "channel/8/on=false"}},
      {{{97, Words({0, 0, 0, 0, 0, 1, 0, 0, 1, 1, 1})}}, {"channel/6/cue=true"}},
      {{{98, Words({0, 0, 0, 0, 0, 0, 0, 1})}, {106, Words({0, 1, 0, 0, 0, 0, 0, 0})}},
       {"channel/8/fader=true", "channel/2/start=true"}},
      {{{96, Words({2, 1, 1, 1, 0, 0, 0, 0})}}, {}},
      {{{101, Words({1})}, {102, Words({1})}, {105, Words({7})}, {101, Words({0})}},
       {"status/nonstop=true", "status/micon=true", "status/silence=false", "status/nonstop=false"}},
      // Other types are not the connection's business.
      {{{35, Mask(0xFFFF)}, {99, Words({1, 1, 1, 1, 1, 1, 1, 1})}, {0, Words({1})}}, {}},
  };
  const std::vector<Step> webstation = {
      // Only the buttons and channels a Webstation has.
      {{{34, Mask(0xFFFF)}},
       {"button/1a/press=true", "button/2a/press=true", "button/3a/press=true", "button/4a/press=true",
        "button/5a/press=true", "button/6a/press=true", "button/1b/press=true", "button/2b/press=true",
        "button/3b/press=true", "button/4b/press=true", "button/5b/press=true", "button/6b/press=true"}},
      {{{34, Mask(0xC0C1)}},
       {"button/2a/press=false", "button/3a/press=false", "button/4a/press=false", "button/5a/press=false",
        "button/6a/press=false", "button/1b/press=false", "button/2b/press=false", "button/3b/press=false",
        "button/4b/press=false", "button/5b/press=false", "button/6b/press=false"}},
      {{{96, Words({1, 1, 1, 1, 1, 1, 1, 1})}},
       {"channel/1/on=true", "channel/2/on=true", "channel/3/on=true", "channel/4/on=true", "channel/5/on=true",
        "channel/6/on=true"}},
      {{{96, Words({1, 1, 1, 1, 1, 0, 0, 0})}}, {"channel/6/on=false"}},
      {{{98, Words({0, 0, 0, 0, 0, 0, 1, 1})}}, {}},
  };
  for (const auto& [type, steps] : {std::pair{"Airlite", airlite}, std::pair{"Webstation", webstation}}) {
    Start(type);
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(std::string(type) + " step " + std::to_string(i));
      EXPECT_EQ(Receive(steps[i].Events), steps[i].States);
    }
  }
}

TEST_F(AirliteConnectionTest, AFailedStartLeavesNothingOpen) {
  struct Case {
    std::string Name;
    TFakeAirliteOptions Options;
    std::string Error;
    std::vector<std::string> Calls;
  };
  const Case cases[] = {
      {"no link", {.OpenResult = 0}, "airlite_open() error, connection failed", {"open 10.20.30.40 3002 3001"}},
      {"callback refused",
       {.RegisterFails = true},
       "callback refused",
       {"open 10.20.30.40 3002 3001", "register 7", "close 7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Create("Airlite", c.Options, R"({"Host":"10.20.30.40","SendPort":3001,"ReceivePort":3002,"LibraryPath":"x.so"})");
    try {
      fConnection->Start();
      ADD_FAILURE() << "started";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.Error);
    }
    // The engine drops a connection whose start failed.
    fConnection.reset();
    EXPECT_EQ(fLoadedPath, "x.so");
    EXPECT_EQ(fFake->Calls(), c.Calls);
    EXPECT_EQ(fFake.use_count(), 1) << "the library is still held";
  }

  // A started connection closes what it opened when it stops: callback first.
  Start("Webstation");
  fConnection.reset();
  EXPECT_EQ(fFake->Calls(), (std::vector<std::string>{"unregister 7", "close 7"}));
  EXPECT_EQ(fFake.use_count(), 1);

  // Ports are checked before anything is loaded.
  const std::pair<std::string, std::string> ports[] = {
      {R"({"SendPort":70000})", "Invalid port: 70000"},
      {R"({"ReceivePort":0})", "Invalid port: 0"},
      {R"({"ReceivePort":4294967296})", "Invalid port: -1"},
  };
  for (const auto& [json, error] : ports) {
    SCOPED_TRACE(json);
    try {
      Create("Airlite", {}, json);
      ADD_FAILURE() << "created";
    } catch (const EConnectionError& e) {
      EXPECT_EQ(std::string(e.what()), error);
    }
  }
}

// Events keep coming from the library's thread and set requests from the bus while the
// connection stops. Under ThreadSanitizer or AddressSanitizer a handler that outlives its
// connection, or a library call on a closed link, shows as a report; here it shows as states
// after the stop or calls after "close".
TEST_F(AirliteConnectionTest, NoEventIsHandledAndNoCallMadeAfterTheStop) {
  struct Case {
    std::string Name;
    TFakeAirliteOptions Options;
  };
  const Case cases[] = {
      {"library keeps its promise", {}},
      {"library calls back after unregistering", {.IgnoresUnregister = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Start("Airlite", c.Options);
    std::atomic<bool> done{false};
    std::thread setter([&] {
      for (size_t i = 0; !done.load(); ++i) {
        Set(Format("button/%s/led", AirliteButtonName(static_cast<int>(i % 16))), i % 3 ? "red/green/normal" : "off");
        Set(Format("channel/%d/on", i % 8 + 1), i % 2 == 0);
        // Two calls a round: never far ahead of the worker, so the bus does not fill up.
        while (!done.load() && fFake->CallCount() + 64 < 2 * i) std::this_thread::yield();
      }
    });
    struct TJoiner {
      std::atomic<bool>& Done;
      std::thread& Thread;
      ~TJoiner() {
        Done = true;
        Thread.join();
      }
    } joiner{done, setter};
    ASSERT_TRUE(WaitFor([&] { return fFake->CountCalls("blink ") > 100; }));
    fFake->StartStorm();
    ASSERT_TRUE(WaitFor([&] { return fFake->Delivered() > 2000; }));
    fConnection.reset();

    auto calls = fFake->Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "close 7");
    EXPECT_EQ(fFake->CountCalls("close "), 1u);
    EXPECT_EQ(fFake->CountCalls("unregister "), 1u);
    EXPECT_EQ(calls.size() >= 2 ? calls[calls.size() - 2] : "", "unregister 7");

    // Whatever the library still delivers goes nowhere.
    EXPECT_TRUE(fRecorder.Flush());
    fRecorder.Clear();
    const uint64_t delivered = fFake->Delivered();
    if (c.Options.IgnoresUnregister) {
      EXPECT_TRUE(WaitFor([&] { return fFake->Delivered() > delivered + 3000; }));
    }
    fFake->StopStorm();
    fFake->Fire(34, Mask(0x00FF));
    EXPECT_TRUE(fFake->WaitIdle());
    EXPECT_EQ(fFake->Delivered() > delivered, c.Options.IgnoresUnregister);
    EXPECT_TRUE(fRecorder.Flush());
    EXPECT_EQ(States(), std::vector<std::string>{});
    EXPECT_EQ(fFake->Calls(), calls);
  }
}

// --- the loader, with the stand-in library built beside the tests ---

const std::string kStub = AIRLITE_STUB_LIBRARY;
const std::string kPartialStub = AIRLITE_STUB_PARTIAL_LIBRARY;

// The stand-in's own hooks, reached through the loader of the system.
struct TStubHooks {
  TStubHooks() {
    fModule = ::dlopen(kStub.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!fModule) return;
    Reset = reinterpret_cast<void (*)()>(::dlsym(fModule, "airlite_stub_reset"));
    CallsText = reinterpret_cast<size_t (*)(char*, size_t)>(::dlsym(fModule, "airlite_stub_calls"));
    Fire = reinterpret_cast<void (*)(TAirliteHandle, int32_t, const void*)>(::dlsym(fModule, "airlite_stub_fire"));
  }
  ~TStubHooks() {
    if (fModule) ::dlclose(fModule);
  }
  bool Loaded() const { return Reset && CallsText && Fire; }
  std::vector<std::string> Calls() const {
    std::string text(CallsText(nullptr, 0) + 1, '\0');
    text.resize(CallsText(text.data(), text.size()));
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    return lines;
  }

  void (*Reset)() = nullptr;
  size_t (*CallsText)(char*, size_t) = nullptr;
  void (*Fire)(TAirliteHandle, int32_t, const void*) = nullptr;

 private:
  void* fModule = nullptr;
};

std::vector<std::string>* sCallbackEvents = nullptr;

void RecordEvent(const TAirliteEvent* iEvent, void* iUser) {
  sCallbackEvents->push_back(
      Format("%d %d %s", iEvent->Type, reinterpret_cast<uintptr_t>(iUser), static_cast<const char*>(iEvent->Data)));
}

TEST(AirliteLibraryTest, LoadsEveryEntryPointOrSaysWhyNot) {
  test::TTempDir dir;
  const std::string missing = dir.File("libairlite.so");
  test::WriteFileBytes(dir.File("text.so"), std::string(200, 'x'));
  struct Case {
    std::string Path, Error;
  };
  const Case cases[] = {
      {missing, "Error loading airlite library: " + missing +
                    ": cannot open shared object file: No such file or "
                    "directory"},
      {kPartialStub, "Error loading airlite library: " + kPartialStub + ": undefined symbol: airlite_ctrl_led_blink"},
      {dir.File("text.so"), "Error loading airlite library: " + dir.File("text.so") + ": invalid ELF header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    try {
      LoadAirliteLibrary(c.Path);
      ADD_FAILURE() << "loaded";
    } catch (const EConnectionError& e) {
      EXPECT_EQ(std::string(e.what()), c.Error);
    }
  }

  // Every call reaches its entry point with its arguments in their places.
  auto library = LoadAirliteLibrary(kStub);
  TStubHooks hooks;
  ASSERT_TRUE(hooks.Loaded());
  hooks.Reset();
  TAirliteHandle handle = library->Open("10.0.0.5", 19550, 65535);
  void* user = reinterpret_cast<void*>(uintptr_t{1234});  // NOLINT(performance-no-int-to-ptr)
  library->RegisterCallback(handle, RecordEvent, user);
  library->CtrlLED(handle, 255, 1);
  library->CtrlLEDBlink(handle, 10, 2, 0, 1);
  library->RemoteOn(handle, 3, true);
  library->RemoteCue(handle, 8, false);
  library->RemoteNonStop(handle, true);
  std::vector<std::string> events;
  sCallbackEvents = &events;
  hooks.Fire(handle, 105, "data");
  library->UnregisterCallback(handle);
  hooks.Fire(handle, 105, "late");
  sCallbackEvents = nullptr;
  library->Close(handle);
  const std::string h = std::to_string(handle);
  EXPECT_EQ(hooks.Calls(),
            (std::vector<std::string>{"open 10.0.0.5 19550 65535 = " + h, "register " + h, "led " + h + " 255 1",
                                      "blink " + h + " 10 2 0 1", "on " + h + " 3 1", "cue " + h + " 8 0",
                                      "nonstop " + h + " 1", "unregister " + h, "close " + h}));
  EXPECT_EQ(events, std::vector<std::string>{"105 1234 data"});
}

// The text after "= " of the stand-in's open line for iHost: the handle it gave.
TAirliteHandle StubHandleOf(const std::vector<std::string>& iCalls, const std::string& iHost) {
  for (const auto& call : iCalls)
    if (call.starts_with("open " + iHost + " "))
      return static_cast<TAirliteHandle>(std::stoul(call.substr(call.find('=') + 2)));
  return 0;
}

TEST(AirliteEngineTest, BothTypesStartFromAConfigurationFileAndAMissingLibraryStopsOnlyItsOwn) {
  test::TTempDir dir;
  std::filesystem::create_directories(dir.Path() / "Log");
  const std::string missing = dir.File("libairlite.so");
  test::WriteFileBytes(dir.File("config.json"), Format(R"({"Connections":[
      {"Type":"Airlite","ID":"desk","Enabled":true,"Host":"10.0.0.1","LibraryPath":"%s","MQTT":{"Enabled":false}},
      {"Type":"Webstation","ID":"booth","Enabled":true,"Host":"10.0.0.2","LibraryPath":"%s","MQTT":{"Enabled":false}},
      {"Type":"Airlite","ID":"spare","Enabled":true,"LibraryPath":"%s","MQTT":{"Enabled":false}},
      {"Type":"Webstation","ID":"mobile","Enabled":true,"LibraryPath":"%s","MQTT":{"Enabled":false}}]})",
                                                       kStub, kStub, missing, kPartialStub));
  TStubHooks hooks;
  ASSERT_TRUE(hooks.Loaded());
  hooks.Reset();
  TEngine engine(dir.Path().string() + "/");
  test::TBusRecorder recorder(engine.GetMessageBus());
  engine.Initialize();
  engine.StartEnabledConnections();

  const std::string spareError =
      "Error loading airlite library: " + missing + ": cannot open shared object file: No such file or directory";
  const std::string mobileError =
      "Error loading airlite library: " + kPartialStub + ": undefined symbol: airlite_ctrl_led_blink";
  EXPECT_TRUE(recorder.WaitForLog("Error starting connection: " + spareError));
  EXPECT_TRUE(recorder.WaitForLog("Error starting connection: " + mobileError));
  EXPECT_EQ(engine.GetConnectionState("spare").State, csError);
  EXPECT_EQ(engine.GetConnectionState("spare").ErrorMessage, spareError);
  EXPECT_EQ(engine.GetConnectionState("mobile").State, csError);
  EXPECT_EQ(engine.GetConnectionState("desk").State, csRunning);
  EXPECT_EQ(engine.GetConnectionState("booth").State, csRunning);

  const auto calls = hooks.Calls();
  const TAirliteHandle desk = StubHandleOf(calls, "10.0.0.1");
  const TAirliteHandle booth = StubHandleOf(calls, "10.0.0.2");
  ASSERT_NE(desk, 0u);
  ASSERT_NE(booth, 0u);
  EXPECT_NE(std::find(calls.begin(), calls.end(), Format("open 10.0.0.1 19550 19551 = %d", desk)), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), Format("open 10.0.0.2 18152 18153 = %d", booth)), calls.end());

  const std::string mask = Mask(0x0002);
  hooks.Fire(desk, 34, mask.data());
  EXPECT_TRUE(recorder.WaitForState("desk", "button/2a/press", "true"));
  const std::string modules = Words({0, 0, 0, 0, 0, 1, 1, 1});
  hooks.Fire(booth, 96, modules.data());
  EXPECT_TRUE(recorder.WaitForState("booth", "channel/6/on", "true"));
  engine.GetMessageBus().PublishData(NullGUID,
                                     TSetParameterValueMessage("desk", "button/3b/led", "green/off/normal", ""));
  EXPECT_TRUE(recorder.WaitForState("desk", "button/3b/led", "green/off/normal"));
  EXPECT_TRUE(recorder.Flush());
  for (const auto& state : recorder.States())
    EXPECT_FALSE(state.Connection == "booth" && state.Parameter.starts_with("channel/7")) << state.Parameter;

  engine.Finalize();
  auto after = hooks.Calls();
  after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(calls.size()));
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[0], Format("blink %d 10 2 0 1", desk));
  // Each link: its callback first, then the handle.
  for (TAirliteHandle handle : {desk, booth}) {
    auto unregister = std::find(after.begin(), after.end(), Format("unregister %d", handle));
    auto close = std::find(after.begin(), after.end(), Format("close %d", handle));
    EXPECT_TRUE(unregister != after.end() && close != after.end() && unregister < close) << handle;
  }
}

}  // namespace
}  // namespace quintor
