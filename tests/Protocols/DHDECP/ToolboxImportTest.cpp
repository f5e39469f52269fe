#include "Protocols/DHDECP/ToolboxImport.h"

#include <gtest/gtest.h>

#include "Classes/Exceptions.h"
#include "Classes/ParameterCache.h"
#include "Classes/SimpleMQ.h"

namespace quintor {
namespace {

// An export as the tool writes it: Windows line ends.
std::string Dpx(std::initializer_list<std::string> iLines) {
  std::string text;
  for (const auto& line : iLines) text += line + "\r\n";
  return text;
}

// Every name the configuration holds, "logic/1=Mic 1" and so on, in the order of the lists.
std::vector<std::string> Names(const TDHDECPConnectionConfigData& iConfig) {
  std::vector<std::string> names;
  auto add = [&](const std::string& iKind, size_t iNumber, const std::string& iName) {
    if (!iName.empty()) names.push_back(iKind + "/" + std::to_string(iNumber) + "=" + iName);
  };
  for (size_t i = 0; i < iConfig.LogicConfig.size(); ++i) add("logic", i + 1, iConfig.LogicConfig[i].Name);
  for (size_t i = 0; i < iConfig.ChannelConfig.size(); ++i) add("channel", i + 1, iConfig.ChannelConfig[i].Name);
  for (size_t i = 0; i < iConfig.PotentiometerConfig.size(); ++i)
    add("potentiometer", i + 1, iConfig.PotentiometerConfig[i].Name);
  for (const auto& entry : iConfig.RoutingConfig)
    names.push_back("routing/" + AudioIDToString(entry.AudioID) + "=" + entry.Name);
  return names;
}

// A chooser that must not be asked.
std::optional<size_t> NotAsked(const std::vector<std::string>& iDevices) {
  ADD_FAILURE() << "asked to choose among " << iDevices.size() << " devices";
  return std::nullopt;
}

// The configuration a user has before importing: names, descriptions and request flags.
TDHDECPConnectionConfigData UsersConfig() {
  TDHDECPConnectionConfigData config;
  config.Logic(7) = {"Old logic", "On Air", true};
  config.ChannelConfig[2] = {"Old channel", "Presenter"};
  config.Fader(1, 1) = {"Fader name", "Fader description"};
  config.PotentiometerConfig[1] = {"Old pot", "Monitor"};
  config.RoutingConfig = {
      {0x00010005, "CD", "My CD", 0x00010006, false},
      {0x00418000, "PGM", "First", 0, false},
      {0x00418000, "PGM", "Program", 0, true},  // the last of an AudioID is the one kept
      {0x00099999, "Gone", "Not in the file", 0, true},
  };
  return config;
}

TEST(ToolboxImportTest, KeysAreMaskedRangeCheckedAndCounted) {
  struct Case {
    std::string Section;  // beside "Logic.Core", which every file has
    std::string Line;
    std::vector<std::string> Expected;
    int Masked = 0;   // AudioID keys wider than 32 bits
    int Dropped = 0;  // "0x" keys that are no number the section takes
  };
  const Case cases[] = {
      {"Logic.Core", "0x1001=Mic 1", {"logic/1=Mic 1"}},  // masked with 0xFFF
      {"Logic.Core", "0x0FFF=Last;with;semicolons", {"logic/4095=Last;with;semicolons"}},
      {"Logic.Core", "0x00000000002A=Leading zeros", {"logic/42=Leading zeros"}},
      {"Logic.Core", "0x1000=Masks to nothing", {}},
      {"Logic.Core", "0xZZ=Not hexadecimal", {}, 0, 1},
      {"Logic.Core", "0x12G=Partly hexadecimal", {}, 0, 1},
      {"Logic.Core", "0x=No digits", {}, 0, 1},
      {"Logic.Core", "0x-5=Signed", {}, 0, 1},
      {"Logic.Core", "0X0005=Upper-case prefix", {}},
      {"Logic.Core", "5=No prefix", {}},
      {"Logic.Core", "0x100000005=Beyond 32 bits", {}, 0, 1},  // masked it would be logic 5
      {"Logic.Core", "0xFFFFFFFF=Largest 32-bit key", {"logic/4095=Largest 32-bit key"}},
      {"Channels.Core.Mixer 1", "0x00FA=Tel 2;Telephone;x", {"channel/250=Tel 2"}},
      {"Channels.Core.Mixer 1", "0x10FA=Tel masked;y", {"channel/250=Tel masked"}},
      {"Channels.Core.Mixer 1", "0x00FB=Beyond the channels", {}},
      {"Channels.Core.Mixer 1", "0x0000=Channel zero", {}},
      {"Channels.Core.Mixer 1", "0x100000001=Beyond 32 bits", {}, 0, 1},
      {"Potentiometer.Core", "0x10078=Masked with 0xFFFF;kept", {"potentiometer/120=Masked with 0xFFFF;kept"}},
      {"Potentiometer.Core", "0x1001=Not masked like a logic", {}},
      {"Potentiometer.Core", "0x79=Beyond the potentiometers", {}},
      {"Audio.Core", "0x00010005=CD 1;Input;Stereo", {"routing/00010005=CD 1"}},
      {"Audio.Core", "0x1001F5AB=Full 32 bits", {"routing/1001f5ab=Full 32 bits"}},
      {"Audio.Core", "0x00010006=", {}},  // an empty value is no entry
      {"Audio.Core", "0x;x=No digits", {}, 0, 1},
      // Read as 64 bits, the low 32 of them kept.
      {"Audio.Core", "0x100010005=Beyond 32 bits", {"routing/00010005=Beyond 32 bits"}, 1, 0},
      {"Audio.Core", "0xFFFFFFFF1001F5AB=Full 64 bits", {"routing/1001f5ab=Full 64 bits"}, 1, 0},
      {"Audio.Core", "0x1FFFFFFFF1001F5AB=Beyond 64 bits", {}, 0, 1},
      {"Audio.Other", "0x00010005=Another device", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Section + ": " + c.Line);
    std::string file = c.Section == "Logic.Core" ? Dpx({"[Logic.Core]", c.Line})
                                                 : Dpx({"[Logic.Core]", "", "[" + c.Section + "]", c.Line});
    TDHDECPConnectionConfigData config;
    auto result = ImportToolboxData(file, NotAsked, config);
    EXPECT_TRUE(result.Imported);
    EXPECT_EQ(Names(config), c.Expected);
    EXPECT_EQ(result.Count, static_cast<int>(c.Expected.size()));
    EXPECT_EQ(result.MaskedKeys, c.Masked);
    EXPECT_EQ(result.DroppedKeys, c.Dropped);
    EXPECT_EQ(result.Note.empty(), c.Masked == 0 && c.Dropped == 0);
  }
  // One file with both: the note for the log says how many.
  TDHDECPConnectionConfigData config;
  auto result = ImportToolboxData(
      Dpx({"[Logic.Core]", "0xZZ=x", "[Audio.Core]", "0x100010005=A", "0x200010006=B", "0x00010007=C"}), NotAsked,
      config);
  EXPECT_EQ(Names(config),
            (std::vector<std::string>{"routing/00010005=A", "routing/00010006=B", "routing/00010007=C"}));
  EXPECT_EQ(result.Note,
            "Toolbox import: 2 AudioID keys wider than 32 bits taken as their low 32 bits, 1 keys that are no "
            "hexadecimal number of up to 64 bits (32 for logics, channels and potentiometers) dropped");
}

TEST(ToolboxImportTest, SeveralDevicesAskWhichOneAndImportOnlyThatOne) {
  const std::string file = Dpx({
      "[Logic.CoreA]",
      "0x1=A logic",  //
      "[Channels.CoreA.Mixer 1]",
      "0x2=A channel",  //
      "[Potentiometer.CoreA]",
      "0x3=A pot",  //
      "[Audio.CoreA]",
      "0x00010001=A input",  //
      "[Logic.CoreB]",
      "0x1=B logic",
      "0x2001=B logic 1 again",
      "0x5=B logic 5",  //
      "[Channels.CoreB.Mixer 1]",
      "0x2=B channel",  //
      "[Potentiometer.CoreB]",
      "0x3=B pot",  //
      "[Audio.CoreB]",
      "0x00010002=B input;x",  //
      "[Logic.Aux]",
      "0x1=Aux logic",  //
  });
  std::vector<std::string> offered;
  TDHDECPConnectionConfigData config;
  auto result = ImportToolboxData(
      file,
      [&](const std::vector<std::string>& iDevices) -> std::optional<size_t> {
        offered = iDevices;
        return 1;
      },
      config);
  EXPECT_EQ(offered, (std::vector<std::string>{"CoreA", "CoreB", "Aux"}));  // in file order
  EXPECT_TRUE(result.Imported);
  // A later line for the same logic overwrites the name, and both lines count.
  EXPECT_EQ(Names(config),
            (std::vector<std::string>{"logic/1=B logic 1 again", "logic/5=B logic 5", "channel/2=B channel",
                                      "potentiometer/3=B pot", "routing/00010002=B input"}));
  EXPECT_EQ(result.Count, 6);
}

TEST(ToolboxImportTest, MixerSuffixesOnlyWithMoreThanOneMixer) {
  TDHDECPConnectionConfigData config;
  auto result = ImportToolboxData(Dpx({
                                      "[Logic.Core]",
                                      "[Channels.Core.Mixer 1]",
                                      "0x1=Mic 1;Microphone",
                                      "0x2=Mic 2",
                                      "0x3=;no name",
                                      "[Channels.Core.Mixer 2]",
                                      "0x2=Mic 2 again",
                                      "0x4=CD",
                                  }),
                                  NotAsked, config);
  EXPECT_EQ(Names(config), (std::vector<std::string>{"channel/1=Mic 1 (Mixer 1)", "channel/2=Mic 2 again (Mixer 2)",
                                                     "channel/3= (Mixer 1)", "channel/4=CD (Mixer 2)"}));
  EXPECT_EQ(result.Count, 5);

  result =
      ImportToolboxData(Dpx({"[Logic.Core]", "[Channels.Core.Mixer 7]", "0x1=Mic 1;Microphone"}), NotAsked, config);
  EXPECT_EQ(Names(config), (std::vector<std::string>{"channel/1=Mic 1"}));
  EXPECT_EQ(result.Count, 1);
}

TEST(ToolboxImportTest, ImportReplacesNamesAndRoutingButKeepsWhatTheUserAdded) {
  TDHDECPConnectionConfigData config = UsersConfig();
  auto result = ImportToolboxData(Dpx({
                                      "[Logic.Core]",
                                      "0x1=Mic 1",
                                      "[Audio.Core]",
                                      "0x00010005=CD 1;Input;Stereo",
                                      "0x00418000=PGM Out;Output",
                                      "0x00010007=",
                                      "0x418000=Same output, other spelling",
                                      "0x00818010=Surround Out",
                                      "0x818010=Same 5.1 output, other spelling",
                                      "0x0000010005=Same input, other spelling",
                                  }),
                                  NotAsked, config);
  EXPECT_EQ(result.Count, 4);
  EXPECT_EQ(Names(config), (std::vector<std::string>{"logic/1=Mic 1", "routing/00010005=CD 1",
                                                     "routing/00418000=PGM Out", "routing/00818010=Surround Out"}));
  // Names are cleared where the file names nothing; descriptions, requests and faders stay.
  EXPECT_EQ(config.Logic(7).Description, "On Air");
  EXPECT_TRUE(config.Logic(7).Request);
  EXPECT_EQ(config.ChannelConfig[2].Description, "Presenter");
  EXPECT_EQ(config.PotentiometerConfig[1].Description, "Monitor");
  EXPECT_EQ(config.Fader(1, 1).Name, "Fader name");

  struct Expected {
    std::string Description;
    bool Request;
  };
  const Expected expected[] = {{"My CD", false}, {"Program", true}, {"", false}};
  ASSERT_EQ(config.RoutingConfig.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(config.RoutingConfig[i].Description, expected[i].Description);
    EXPECT_EQ(config.RoutingConfig[i].Request, expected[i].Request);
    EXPECT_EQ(config.RoutingConfig[i].RightChannel, 0u);  // not kept
  }
}

TEST(ToolboxImportTest, TheDHDECPConnectionAcceptsAnImportedConfiguration) {
  // Stereo and 5.1 outputs listed twice under one AudioID (spelt differently, so the INI file
  // holds both): the connection refuses duplicates.
  const std::string file = Dpx({
      "[Logic.Core]",
      "0x1=Mic 1",
      "[Audio.Core]",
      "0x00010005=CD 1",
      "0x00418000=PGM Out",
      "0x418000=PGM Out copy",
      "0x00818010=Surround Out",
      "0x818010=Surround Out copy",
  });
  TDHDECPConnectionConfigData config = UsersConfig();
  ImportToolboxData(file, NotAsked, config);
  config.ID = "ecp";
  config.Host = "127.0.0.1";
  config.MQTTEnabled = false;

  TSimpleMQBus bus;
  TParameterCache cache(bus);
  TConnectionContext context;
  context.MessageBus = &bus;
  context.ParameterCache = &cache;
  const auto& type = TConnectionTypeRegistry::GetConnectionTypeInfo("DHDECP");
  EXPECT_NO_THROW({ auto connection = type.ConnectionClass(context, config); });

  // The check above can fail: the same configuration with one output twice is refused.
  config.RoutingConfig.push_back(config.RoutingConfig[1]);
  EXPECT_THROW({ auto connection = type.ConnectionClass(context, config); }, EConnectionError);
}

TEST(ToolboxImportTest, TextIsDecodedFromTheCodePage) {
  TDHDECPConnectionConfigData config;
  ImportToolboxData(Dpx({"[Logic.K\xF6ln]", "0x1=Sp\xE4t", "0x2=\x80 5", "[Audio.K\xF6ln]", "0x00010001=Gr\xFC\xDF;x"}),
                    NotAsked, config);
  // 0x80 is the euro sign in CP1252 (a control character in ISO 8859-1).
  EXPECT_EQ(Names(config), (std::vector<std::string>{"logic/1=Sp\xC3\xA4t", "logic/2=\xE2\x82\xAC 5",
                                                     "routing/00010001=Gr\xC3\xBC\xC3\x9F"}));

  ImportToolboxData(Dpx({"[Logic.Core]", "0x1=\xB9"}), NotAsked, config, "ISO-8859-2");
  EXPECT_EQ(Names(config), (std::vector<std::string>{"logic/1=\xC5\xA1"}));  // "š"
}

TEST(ToolboxImportTest, FailuresAndCancelLeaveTheConfigurationAlone) {
  const std::string twoDevices = Dpx({"[Logic.CoreA]", "0x1=A", "[Logic.CoreB]", "0x1=B", "[Audio.CoreB]", "0x1=x"});
  struct Case {
    const char* Name;
    std::string File;
    std::optional<size_t> Choice;
    std::string CodePage;
    std::string Error;  // empty: no error, nothing imported
  };
  const Case cases[] = {
      {"cancelled choice", twoDevices, std::nullopt, "CP1252", ""},
      {"choice out of range", twoDevices, 2, "CP1252", ""},
      {"no logic section", Dpx({"[Audio.Core]", "0x00010005=CD", "[logic.Core]", "0x1=lower case"}), 0, "CP1252",
       "This does not appear to be a valid logic export file."},
      {"empty file", "", 0, "CP1252", "This does not appear to be a valid logic export file."},
      {"unknown code page", twoDevices, 1, "NO-SUCH-PAGE", "Unknown code page: NO-SUCH-PAGE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TDHDECPConnectionConfigData config = UsersConfig();
    std::string before = config.GetConfig()->AsJSon(false, false);
    auto choose = [&](const std::vector<std::string>&) { return c.Choice; };
    if (c.Error.empty()) {
      auto result = ImportToolboxData(c.File, choose, config, c.CodePage);
      EXPECT_FALSE(result.Imported);
      EXPECT_EQ(result.Count, 0);
    } else {
      try {
        ImportToolboxData(c.File, choose, config, c.CodePage);
        ADD_FAILURE() << "no exception";
      } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), c.Error);
      }
    }
    EXPECT_EQ(config.GetConfig()->AsJSon(false, false), before);
  }
}

}  // namespace
}  // namespace quintor
