#include "Protocols/Prodys/ProdysConnection.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <thread>

#include "Classes/Engine.h"
#include "ProdysTestFixture.h"

namespace quintor {
namespace {

using test::TProdysCodecSim;

class ProdysConnectionTest : public test::TProdysFixture {};

// A reply out of step in any way drops the link; after the reconnection every reply is paired
// with its own request again. The fault hits line 1, so that on a link kept open line 2's
// request would get line 1's late or left-over reply.
TEST_F(ProdysConnectionTest, RepliesOutOfStepDropTheLinkAndPairingStaysRight) {
  fSim.SetIkusNetLine(1, "line-1", 5, 0, 1);
  fSim.SetIkusNetLine(2, "line-2 start", 1, 0, 0);
  Start("IkusNet", R"({"CodecCount":1,"LineCount":2,"PollInterval":1})");
  ASSERT_TRUE(WaitForState("codec/1/line/2/address=line-2 start"));
  struct Case {
    TFault Fault;
    std::vector<std::string> Logs;  // one of them
    bool Drops;
  };
  const Case cases[] = {
      {TFault::Silent, {"Warning: No reply to command 115 within 1000 ms; reconnecting"}, true},
      {TFault::Late, {"Warning: No reply to command 115 within 1000 ms; reconnecting"}, true},
      {TFault::Partial, {"Warning: Reply to command 115 cut off after 142 bytes; reconnecting"}, true},
      {TFault::HugeSize,
       {"Warning: Reply to command 115 announces 4294967280 data bytes, more than 65536; reconnecting"},
       true},
      // The bytes after the reply arrive with it or just after it.
      {TFault::Extra,
       {"Warning: 4 bytes came beyond the reply to command 115; reconnecting",
        "Warning: 4 bytes came unasked before command 115; reconnecting"},
       true},
      {TFault::Drop, {}, true},
      {TFault::WrongSize, {"Warning: Reply of code 115 with 3 data bytes to command 115 ignored"}, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Fault));
    const int links = fSim.Links();
    fRecorder.Clear();
    fSim.AddFault(115, c.Fault, 1, 1u);
    const std::string address = Format("line-2 round %d", ++round);
    fSim.SetIkusNetLine(2, address, 1, 0, 0);
    ASSERT_TRUE(WaitForState("codec/1/line/2/address=" + address));
    EXPECT_EQ(fSim.Links(), links + (c.Drops ? 1 : 0));
    bool logged = c.Logs.empty();
    for (const auto& log : c.Logs) logged = logged || fRecorder.HasLog(log.substr(log.find(' ') + 1));
    EXPECT_TRUE(logged) << ::testing::PrintToString(fRecorder.LogTexts());
    // Line 1 never changed, so a state of it now would be line 2's reply on the wrong line.
    for (const auto& state : States()) EXPECT_EQ(state.find("codec/1/line/1/"), std::string::npos) << state;
    EXPECT_FALSE(HasState("codec/1/line/2/address=line-1"));
  }
  // Every link began with the identification.
  int link = 0;
  for (const auto& request : fSim.Requests()) {
    if (request.Link == link) continue;
    link = request.Link;
    EXPECT_EQ(request.Code, 1u) << "link " << link;
  }
  EXPECT_EQ(link, fSim.Links());
}

// The worker polls only after the identification's reply, however long that takes.
TEST_F(ProdysConnectionTest, IdentificationComesBeforeTheFirstPollOnEveryLink) {
  // The identification's reply comes late: the first poll of a link must wait for it.
  fSim.AddFault(1, TFault::Late, -1, std::nullopt, 300);
  Start("ProntoNetControl", R"({"LineCount":2,"PollInterval":1})");
  for (int link = 1; link <= 3; ++link) {
    ASSERT_TRUE(fSim.WaitForRequests([&](const auto& iRequests) {
      return std::count_if(iRequests.begin(), iRequests.end(),
                           [&](const auto& iRequest) { return iRequest.Link == link && iRequest.Code == 104; }) > 0;
    }));
    fSim.DropLink();
  }
  Stop();
  std::map<int, TProdysCodecSim::TRequest> identification;
  std::set<int> polled;
  for (const auto& request : fSim.Requests()) {
    SCOPED_TRACE(Format("link %d code %d", request.Link, request.Code));
    if (request.Code == 1) {
      EXPECT_FALSE(identification.contains(request.Link));  // once per link
      identification[request.Link] = request;
      continue;
    }
    ASSERT_TRUE(identification.contains(request.Link)) << "a request before the identification";
    // The simulator took the request only after it had sent the identification's reply.
    EXPECT_GE(request.Received, identification[request.Link].Answered);
    if (IsPoll(request.Code)) polled.insert(request.Link);
  }
  EXPECT_EQ(polled, (std::set<int>{1, 2, 3}));
}

// Stopping while the worker waits for a reply that never comes ends with the link, without
// waiting for the reply timeout (the benchmark measures how soon): a wait that ran out would have
// said "No reply to command ...".
TEST_F(ProdysConnectionTest, StoppingWhileAPollWaitsOnASilentCodecReturns) {
  for (const auto& [type, code] : {std::pair{"ProntoNetControl", 104}, std::pair{"IkusNet", 115}}) {
    SCOPED_TRACE(type);
    fSim.ClearRequests();
    fRecorder.Clear();
    fSim.AddFault(static_cast<uint32_t>(code), TFault::Silent, -1);
    Start(type, R"({"PollInterval":1})");
    ASSERT_TRUE(fSim.WaitForRequests([](const auto& iRequests) { return PollCount(iRequests) >= 1; }));
    auto stopped = std::async(std::launch::async, [this] { Stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(fRecorder.Flush());
    EXPECT_FALSE(HasLogContaining("No reply to command")) << ::testing::PrintToString(fRecorder.LogTexts());
    EXPECT_EQ(PollCount(fSim.Requests()), 1u);  // the one it waited on
    fSim.ClearFaults();
  }
}

// A codec that never answers the identification is polled all the same on the same link, and
// that is said once.
TEST_F(ProdysConnectionTest, ACodecThatDoesNotAnswerTheIdentificationIsPolledOn) {
  for (const auto& [type, state] : {std::pair{"IkusNet", "codec/1/line/1/status=Disconnected"},
                                    std::pair{"ProntoNetControl", "line/1/status=Disconnected"}}) {
    SCOPED_TRACE(type);
    fSim.ClearRequests();
    fRecorder.Clear();
    fSim.AddFault(1, TFault::Silent, -1);
    const int links = fSim.Links();
    Start(type, R"({"PollInterval":1,"CodecCount":1,"LineCount":1})");
    ASSERT_TRUE(WaitForState(state)) << ::testing::PrintToString(fRecorder.LogTexts());
    ASSERT_TRUE(WaitForPolls(4));
    EXPECT_EQ(fSim.Links(), links + 1);
    EXPECT_EQ(Count(fSim.Requests(), 1), 1u);
    EXPECT_EQ(fRecorder.CountLog("Identification not answered: No reply to command 1 within 1000 ms; polling on"), 1u);
    Stop();
    fSim.ClearFaults();
  }
}

TEST_F(ProdysConnectionTest, UserAndPasswordAppearInNoLogLine) {
  const std::string user = "op-berlin-7";
  const std::string password = "Hunter2!secret";
  Start("IkusNet", Format(R"({"User":"%s","Password":"%s","PollInterval":1,"CodecCount":1})", user, password));
  ASSERT_TRUE(WaitForState("codec/1/line/1/status=Disconnected"));
  // The link fails and comes back; requests fail.
  fSim.AddFault(115, TFault::Silent);
  ASSERT_TRUE(fRecorder.WaitForLog("No reply to command 115 within 1000 ms; reconnecting"));
  ASSERT_TRUE(fSim.WaitForRequests([](const auto& iRequests) {
    return std::any_of(iRequests.begin(), iRequests.end(),
                       [](const auto& iRequest) { return iRequest.Link == 2 && iRequest.Code == 115; });
  }));
  Set("codec/1/action/callfrombook", "none");
  Set("codec/1/outgoing/address", std::string(40, 'a'));
  Set("codec/1/action/call", TParameterValue::NewTrigger());
  ASSERT_TRUE(fSim.WaitForRequests([](const auto& iRequests) {
    return std::any_of(iRequests.begin(), iRequests.end(), [](const auto& iRequest) { return iRequest.Code == 110; });
  }));
  Stop();
  ASSERT_TRUE(fRecorder.Flush());
  auto logs = fRecorder.LogTexts();
  EXPECT_GE(logs.size(), 5u);
  for (const auto& log : logs) {
    EXPECT_EQ(log.find(user), std::string::npos) << log;
    EXPECT_EQ(log.find(password), std::string::npos) << log;
  }
}

// Exchanges of the poll worker, the set-request worker and another thread never mix: each
// gets the reply to its own request.
TEST_F(ProdysConnectionTest, ExchangesOfSeveralThreadsStayPaired) {
  for (uint32_t line = 1; line <= 10; ++line)
    fSim.SetIkusNetLine(line, Format("line %d", line), line % 7, line, line % 6);
  Start("IkusNet", R"({"CodecCount":1,"LineCount":10,"PollInterval":1})");
  ASSERT_TRUE(fSim.WaitForRequests([](const auto& iRequests) { return PollCount(iRequests) >= 1; }));
  std::thread setter([this] {
    for (int i = 0; i < 200; ++i) Set("codec/1/action/callfrombook", i);
  });
  const TCodePage codePage("CP1252");
  int paired = 0;
  for (uint32_t i = 0; i < 500; ++i) {
    std::string data;
    AppendCardinal(data, 1 + i % 10);
    auto reply = Connection().SendAndReceive(115, data);
    ASSERT_EQ(reply.Code, 115u);
    ASSERT_EQ(reply.DataSize, 268u);
    EXPECT_EQ(ProdysText(codePage, reply.DataPointer(), 256), Format("line %d", 1 + i % 10));
    ++paired;
  }
  setter.join();
  EXPECT_TRUE(WaitForState("codec/1/action/callfrombook=199"));
  EXPECT_EQ(paired, 500);
  EXPECT_EQ(fSim.Links(), 1);
}

TEST(ProdysConfigTest, DefaultsCountsAndParameterLists) {
  auto create = [](const std::string& iType, const std::string& iJSON) {
    auto info = TConnectionTypeRegistry::GetConnectionTypeInfo(iType);
    EXPECT_EQ(info.Category, "Prodys");
    return iJSON.empty() ? info.ConfigDataClass()
                         : info.CreateConfigDataForConfig(ParsePersistentJSON(iJSON)->AsObject());
  };
  EXPECT_EQ(TConnectionTypeRegistry::GetConnectionTypeInfo("ProntoNetControl").Description,
            "ProntoNet Control Protocol");
  EXPECT_EQ(TConnectionTypeRegistry::GetConnectionTypeInfo("IkusNet").Description, "Quantum/IkusNet");

  auto fresh = create("IkusNet", "");
  auto& ikus = dynamic_cast<TIkusNetConnectionConfigData&>(*fresh);
  EXPECT_EQ(ikus.Port, 50031);
  EXPECT_EQ(ikus.PollInterval, 2);
  EXPECT_EQ(ikus.CodePage, "CP1252");
  EXPECT_EQ(ikus.CodecCount, 0);
  EXPECT_EQ(ikus.LineCount, 0);
  auto stored = create("IkusNet", R"({"Host":"codec"})");
  EXPECT_EQ(dynamic_cast<TIkusNetConnectionConfigData&>(*stored).CodecCount, 2);
  EXPECT_EQ(dynamic_cast<TIkusNetConnectionConfigData&>(*stored).LineCount, 1);
  EXPECT_EQ(dynamic_cast<TIkusNetConnectionConfigData&>(*stored).Port, 50031);
  EXPECT_EQ(dynamic_cast<TProntoNetControlConnectionConfigData&>(*create("ProntoNetControl", "{}")).LineCount, 1);

  struct Case {
    std::string Type, JSON;
    size_t Count;
    std::vector<std::pair<size_t, std::string>> IDs, Captions;
  };
  const Case cases[] = {
      {"ProntoNetControl",
       R"({"LineCount":1})",
       11,
       {{0, "line/1/status"}, {5, "line/1/outgoing/number"}, {10, "line/1/action/hangup"}},
       {{3, "Line 1 Disconnection Code"}, {8, "Line 1 Call From Phonebook"}}},
      // More than two lines declare two.
      {"ProntoNetControl", R"({"LineCount":5})", 22, {{11, "line/2/status"}}, {{21, "Line 2 Hangup"}}},
      {"ProntoNetControl", R"({"LineCount":-3})", 0, {}, {}},
      {"IkusNet",
       R"({"CodecCount":2,"LineCount":10})",
       2 * (7 + 10 * 5),
       {{0, "codec/1/outgoing/address"},
        {7, "codec/1/line/1/status"},
        {57, "codec/2/outgoing/address"},
        {113, "codec/2/line/10/calltype"}},
       {{8, "Codec 1 Line 1 connected"}, {60, "Codec 2 Call"}, {111, "Codec 2 Line 10 Address"}}},
      // Counts limited to 1..2 and 1..10.
      {"IkusNet", R"({"CodecCount":7,"LineCount":0})", 2 * (7 + 5), {{21, "codec/2/line/1/address"}}, {}},
      {"IkusNet", R"({"CodecCount":0,"LineCount":25})", 7 + 10 * 5, {{56, "codec/1/line/10/calltype"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Type + " " + c.JSON);
    auto config = create(c.Type, c.JSON);
    auto list = dynamic_cast<TBaseParameterConnectionConfigData&>(*config).GetParameterList();
    ASSERT_EQ(list.size(), c.Count);
    for (const auto& [index, id] : c.IDs) EXPECT_EQ(list[index].ID, id);
    for (const auto& [index, caption] : c.Captions) EXPECT_EQ(list[index].Caption, caption);
  }

  auto list = dynamic_cast<TBaseParameterConnectionConfigData&>(*create("ProntoNetControl", "{}")).GetParameterList();
  EXPECT_EQ(list[0].ValueDefinition.StringPickList,
            "NoPhysicalLine\r\nDisconnected\r\nDisconnecting\r\nCalling\r\nReceivingCall\r\nConnected_Called\r\n"
            "Connected_Received\r\nCallRejected\r\nNotAvailable\r\n");
  EXPECT_TRUE(list[0].Flags.Contains(tsCanRead));
  EXPECT_FALSE(list[0].Flags.Contains(tsCanWrite));
  EXPECT_EQ(list[1].ValueDefinition.ValueType, pvtBoolean);
  EXPECT_EQ(list[3].ValueDefinition.ValueType, pvtInteger);
  EXPECT_EQ(list[4].ValueDefinition.StringPickList,
            "UnicastBidirectional\r\nUnicastUnidirectional_Tx\r\nMulticast_Tx\r\nMulticast_Rx\r\n"
            "UnicastUnidirectional_Rx\r\n");
  EXPECT_EQ(list[7].ValueDefinition.ValueType, pvtTrigger);
  EXPECT_TRUE(list[7].Flags.Contains(tsCanWrite));
  EXPECT_FALSE(list[7].Flags.Contains(tsCanRead));
  EXPECT_EQ(list[8].ValueDefinition.ValueType, pvtInteger);

  TSimpleMQBus bus;
  TConnectionContext context;
  context.MessageBus = &bus;
  // The poll interval in use: at least a second, and never past what a wait takes.
  test::TBusRecorder recorder(bus);
  struct Interval {
    std::string JSON;
    int Ms;
  };
  const Interval intervals[] = {{R"({"PollInterval":7})", 7000},
                                {R"({"PollInterval":0})", 1000},
                                {R"({"PollInterval":-5})", 1000},
                                {R"({"PollInterval":3000000})", 2147483000}};
  for (const auto& interval : intervals) {
    auto data = create("ProntoNetControl", interval.JSON);
    auto connection =
        TConnectionTypeRegistry::GetConnectionTypeInfo("ProntoNetControl").ConnectionClass(context, *data);
    EXPECT_EQ(dynamic_cast<TBaseProdysConnection&>(*connection).PollIntervalMs(), interval.Ms) << interval.JSON;
  }
  EXPECT_TRUE(recorder.WaitForLog("Poll interval of 0 s raised to 1 s"));
  EXPECT_TRUE(recorder.WaitForLog("Poll interval of -5 s raised to 1 s"));

  auto badPage = create("IkusNet", R"({"CodePage":"NO-SUCH-PAGE"})");
  try {
    TConnectionTypeRegistry::GetConnectionTypeInfo("IkusNet").ConnectionClass(context, *badPage);
    ADD_FAILURE() << "created";
  } catch (const EConnectionError& e) {
    EXPECT_STREQ(e.what(), "Unknown code page: NO-SUCH-PAGE");
  }
}

TEST(ProdysEngineTest, BothTypesStartFromAConfigurationFile) {
  test::TTempDir dir;
  TProdysCodecSim pronto;
  TProdysCodecSim ikus;
  pronto.SetProntoNetLine(0, 3, "112", 0, 0);
  ikus.SetIkusNetLine(101, "Gda\xF1sk", 5, 0, 1);
  std::filesystem::create_directories(dir.Path() / "Log");
  test::WriteFileBytes(dir.File("config.json"), Format(R"({"Connections":[
      {"Type":"ProntoNetControl","ID":"pronto","Enabled":true,"Host":"127.0.0.1","Port":%d,"LineCount":1,
       "MQTT":{"Enabled":false}},
      {"Type":"IkusNet","ID":"ikus","Enabled":true,"Host":"127.0.0.1","Port":%d,"CodecCount":2,"LineCount":2,
       "CodePage":"CP1250","User":"u","Password":"p","MQTT":{"Enabled":false}}]})",
                                                       pronto.Port(), ikus.Port()));
  TEngine engine(dir.Path().string() + "/");
  test::TBusRecorder recorder(engine.GetMessageBus());
  engine.Initialize();
  engine.StartEnabledConnections();
  EXPECT_TRUE(recorder.WaitForState("pronto", "line/1/status", "Calling"));
  EXPECT_TRUE(recorder.WaitForState("pronto", "line/1/number", "112"));
  // 0xF1 is n with acute in the configured code page (n with tilde in CP1252).
  EXPECT_TRUE(recorder.WaitForState("ikus", "codec/2/line/2/address", "Gda\xC5\x84sk"));
  EXPECT_TRUE(recorder.WaitForState("ikus", "codec/2/line/2/connected", "true"));
  engine.Finalize();
}

}  // namespace
}  // namespace quintor
