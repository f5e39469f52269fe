#include "Protocols/Prodys/ProntoNetControlConnection.h"

#include <gtest/gtest.h>

#include "ProdysTestFixture.h"
#include "ScriptedTcpPeer.h"

namespace quintor {
namespace {

std::string Hex(const std::string& iBytes) { return test::TScriptedTcpPeer::Hex(iBytes); }

class ProntoNetControlConnectionTest : public test::TProdysFixture {};

TEST_F(ProntoNetControlConnectionTest, IdentifiesThenPollsStatusAndDetailsOfEachLine) {
  fSim.SetProntoNetLine(0, 5, "0049301234567", 0, 0);
  // A status the enumeration lacks: published as its number, and line 2's details still come.
  fSim.SetProntoNetLine(1, 11, "+34 91 \xE9", 0xFFFFFFFE, 4);
  Start("ProntoNetControl", R"({"LineCount":2,"PollInterval":1})");
  ASSERT_TRUE(fSim.WaitForRequests([](const auto& iRequests) { return PollCount(iRequests) >= 4; }));
  fSim.SetProntoNetLine(1, 6, "+34 91 \xE9", 16, 4);
  ASSERT_TRUE(WaitForPolls(8));

  auto requests = fSim.Requests();
  ASSERT_GE(requests.size(), 9u);
  EXPECT_EQ(requests[0].Code, 1u);
  EXPECT_EQ(Hex(requests[0].Data), Hex(ProntoNetIdentification()));
  std::vector<std::string> polls;
  for (size_t i = 1; i <= 8; ++i) polls.push_back(std::to_string(requests[i].Code) + ":" + Hex(requests[i].Data));
  const std::vector<std::string> cycle = {"104:00 00 00 00", "117:00 00 00 00", "104:01 00 00 00", "117:01 00 00 00"};
  std::vector<std::string> twoCycles = cycle;
  twoCycles.insert(twoCycles.end(), cycle.begin(), cycle.end());
  EXPECT_EQ(polls, twoCycles);

  EXPECT_EQ(States(), (std::vector<std::string>{
                          "line/1/status=Connected_Called", "line/1/connected=true", "line/1/number=0049301234567",
                          "line/1/disconnectioncode=0", "line/1/calltype=UnicastBidirectional", "line/2/status=11",
                          "line/2/connected=false", "line/2/number=+34 91 \xC3\xA9", "line/2/disconnectioncode=-2",
                          "line/2/calltype=UnicastUnidirectional_Rx",
                          // The second cycle: only what changed.
                          "line/2/status=Connected_Received", "line/2/connected=true", "line/2/disconnectioncode=16"}));
  EXPECT_FALSE(HasLogContaining("Missing ACK"));
}

TEST_F(ProntoNetControlConnectionTest, AMissingAckOfTheIdentificationIsLoggedAndPollingGoesOn) {
  fSim.SetAck(1, false);
  Start("ProntoNetControl", R"({"PollInterval":3600})");
  EXPECT_TRUE(fRecorder.WaitForLog("Missing ACK on command 00000001"));
  EXPECT_TRUE(WaitForState("line/1/calltype=UnicastBidirectional"));
}

TEST_F(ProntoNetControlConnectionTest, SetRequestsSendCommandsAndEchoOnlyWhatTheCodecAcknowledged) {
  Start("ProntoNetControl", R"({"LineCount":2,"PollInterval":3600})");
  // The first cycle's last state.
  ASSERT_TRUE(WaitForState("line/2/calltype=UnicastBidirectional"));
  const TParameterValue trigger = TParameterValue::NewTrigger();
  struct Case {
    std::vector<std::pair<std::string, TParameterValue>> Sets;
    std::vector<std::string> Requests;  // code:data in hex
    std::vector<std::string> Echoes;
    bool Nak = false;
    std::string Log = {};  // a warning the case must give
  };
  const Case cases[] = {
      {{{"line/1/outgoing/number", "0049 30 555"}}, {}, {"line/1/outgoing/number=0049 30 555"}},
      {{{"line/1/outgoing/calltype", "Multicast_Rx"}}, {}, {"line/1/outgoing/calltype=Multicast_Rx"}},
      {{{"line/1/outgoing/calltype", "UnicastBidirectionalAsymmetrical"}}, {}, {}},
      {{{"line/1/action/call", trigger}},
       {"102:00 00 00 00 30 30 34 39 20 33 30 20 35 35 35 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
        "00 03 00 00 00"},
       {"line/1/action/call=(Trigger)"}},
      // No number for line 2: nothing is sent.
      {{{"line/2/action/call", trigger}}, {}, {}},
      {{{"line/2/action/callfrombook", 250}}, {"126:01 00 00 00 FA 00 00 00"}, {"line/2/action/callfrombook=250"}},
      {{{"line/1/action/callfrombook", -1}}, {"126:00 00 00 00 FF FF FF FF"}, {"line/1/action/callfrombook=-1"}},
      {{{"line/2/action/answer", trigger}}, {"118:01 00 00 00"}, {"line/2/action/answer=(Trigger)"}},
      {{{"line/1/action/hangup", trigger}}, {"103:00 00 00 00"}, {}, true},
      {{{"line/2/action/hangup", trigger}}, {"103:01 00 00 00"}, {"line/2/action/hangup=(Trigger)"}},
      {{{"line/3/action/answer", trigger},
        {"line/0/action/answer", trigger},
        {"line/1/status", "Calling"},
        {"line/1/action/dial", trigger}},
       {},
       {}},
      // A number longer than 32 characters is cut in the code page.
      {{{"line/2/outgoing/number",
         "\xE2\x82\xAC"
         "0123456789012345678901234567890123456789"},
        {"line/2/outgoing/calltype", "UnicastUnidirectional_Rx"},
        {"line/2/action/call", trigger}},
       {"102:01 00 00 00 80 30 31 32 33 34 35 36 37 38 39 30 31 32 33 34 35 36 37 38 39 30 31 32 33 34 35 36 37 38 39 "
        "30 04 00 00 00"},
       {"line/2/outgoing/number=\xE2\x82\xAC"
        "0123456789012345678901234567890123456789",
        "line/2/outgoing/calltype=UnicastUnidirectional_Rx", "line/2/action/call=(Trigger)"},
       false,
       "Warning: line/2/action/call: 41 characters cut to 32"},
      {{{"line/1/action/callfrombook", "twelve"}},
       {},
       {},
       false,
       "Warning: line/1/action/callfrombook: twelve is no phone-book entry"},
  };
  int marker = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sets.front().first + "=" + c.Sets.front().second.ToString());
    fSim.SetAck(103, !c.Nak);
    fRecorder.Clear();
    fSim.ClearRequests();
    for (const auto& [parameter, value] : c.Sets) Set(parameter, value);
    // Requests are carried out in order: the marker's echo comes after everything above.
    const std::string markerState =
        Format("line/2/outgoing/calltype=%s", ++marker % 2 ? "Multicast_Tx" : "Multicast_Rx");
    Set("line/2/outgoing/calltype", markerState.substr(markerState.find('=') + 1));
    ASSERT_TRUE(WaitForState(markerState));
    std::vector<std::string> requests;
    for (const auto& request : fSim.Requests())
      if (!IsPoll(request.Code)) requests.push_back(std::to_string(request.Code) + ":" + Hex(request.Data));
    EXPECT_EQ(requests, c.Requests);
    auto states = States();
    states.pop_back();
    EXPECT_EQ(states, c.Echoes);
    EXPECT_EQ(HasLogContaining("Missing ACK on command 00000067"), c.Nak);
    if (!c.Log.empty()) {
      EXPECT_TRUE(HasLogContaining(c.Log)) << c.Log;
    }
  }
}

}  // namespace
}  // namespace quintor
