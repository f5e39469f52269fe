#include "Protocols/Prodys/IkusNetConnection.h"

#include <gtest/gtest.h>

#include "ProdysTestFixture.h"
#include "ScriptedTcpPeer.h"

namespace quintor {
namespace {

std::string Hex(const std::string& iBytes) { return test::TScriptedTcpPeer::Hex(iBytes); }

// The five states of a line as the first poll publishes them, in order.
std::vector<std::string> LineStates(int iCodec, int iLine, const std::string& iStatus, bool iConnected,
                                    const std::string& iAddress, int iDisconnection, const std::string& iCallType) {
  const std::string prefix = Format("codec/%d/line/%d/", iCodec, iLine);
  return {prefix + "status=" + iStatus, prefix + "connected=" + (iConnected ? "true" : "false"),
          prefix + "address=" + iAddress, prefix + "disconnectioncode=" + std::to_string(iDisconnection),
          prefix + "calltype=" + iCallType};
}

class IkusNetConnectionTest : public test::TProdysFixture {};

TEST_F(IkusNetConnectionTest, FirstPollPublishesEveryLineLaterPollsOnlyChanges) {
  // Codec 2's lines are asked for with selectors from 100 on; a status and a call type the
  // enumerations lack are published as numbers and the lines after them are still polled.
  fSim.SetIkusNetLine(1, "sip:studio-a@10.0.0.7", 5, 0x00010005, 1);
  fSim.SetIkusNetLine(2, "", 42, 0, 99);
  fSim.SetIkusNetLine(3, "Caf\xE9 Berlin", 12, 0, 6);
  fSim.SetIkusNetLine(100, "10.8.0.1", 1, 0x00020003, 2);
  fSim.SetIkusNetLine(101, "", 0, 0, 0);
  fSim.SetIkusNetLine(102, "codec2-line3", 9, 0x00010011, 3);
  Start("IkusNet", R"({"CodecCount":2,"LineCount":3,"PollInterval":1})");

  ASSERT_TRUE(fSim.WaitForRequests([](const auto& iRequests) { return PollCount(iRequests) >= 6; }));
  // Changed before the second cycle, a second away.
  fSim.SetIkusNetLine(1, "sip:studio-b@10.0.0.8", 5, 0x00010005, 1);
  fSim.SetIkusNetLine(102, "codec2-line3", 6, 0x00010011, 3);
  ASSERT_TRUE(WaitForPolls(12));

  auto requests = fSim.Requests();
  ASSERT_GE(requests.size(), 7u);
  EXPECT_EQ(requests[0].Code, 1u);
  EXPECT_EQ(Hex(requests[0].Data), Hex(IkusNetIdentification()));
  std::vector<uint32_t> selectors;
  for (size_t i = 1; i <= 12; ++i) {
    EXPECT_EQ(requests[i].Code, 115u);
    EXPECT_EQ(requests[i].Data.size(), 4u);
    selectors.push_back(requests[i].Selector());
  }
  EXPECT_EQ(selectors, (std::vector<uint32_t>{1, 2, 3, 100, 101, 102, 1, 2, 3, 100, 101, 102}));

  std::vector<std::string> expected;
  for (const auto& line : {
           LineStates(1, 1, "Connected_Called", true, "sip:studio-a@10.0.0.7", 5, "UnicastBidirectional"),
           LineStates(1, 2, "42", false, "", 0, "99"),
           LineStates(1, 3, "Connected_DownloadingFile", true, "Caf\xC3\xA9 Berlin", 0,
                      "UnicastBidirectionalAsymmetrical"),
           LineStates(2, 1, "Disconnected", false, "10.8.0.1", 3, "UnicastUnidirectional_Tx"),
           LineStates(2, 2, "NoPhysicalLine", false, "", 0, "Invalid"),
           LineStates(2, 3, "Reconnecting", false, "codec2-line3", 17, "UnicastUnidirectional_Rx"),
       })
    expected.insert(expected.end(), line.begin(), line.end());
  expected.insert(expected.end(), {"codec/1/line/1/address=sip:studio-b@10.0.0.8",
                                   "codec/2/line/3/status=Connected_Received", "codec/2/line/3/connected=true"});
  EXPECT_EQ(States(), expected);
}

TEST_F(IkusNetConnectionTest, SetRequestsSendCommandsAndEchoOnlyWhatTheCodecAcknowledged) {
  Start("IkusNet", R"({"CodecCount":2,"LineCount":1,"PollInterval":3600})");
  // The first cycle's last state.
  ASSERT_TRUE(WaitForState("codec/2/line/1/calltype=Invalid"));
  const TParameterValue trigger = TParameterValue::NewTrigger();
  struct Case {
    std::vector<std::pair<std::string, TParameterValue>> Sets;
    std::vector<std::string> Requests;  // code:data in hex
    std::vector<std::string> Echoes;
    bool Nak = false;
  };
  const std::string cut = "sip:Z\xFCrich-Studio-Nord-Regie-2@1";
  const Case cases[] = {
      {{{"codec/1/outgoing/address", "sip:ob@10.1.2.3"}}, {}, {"codec/1/outgoing/address=sip:ob@10.1.2.3"}},
      {{{"codec/1/outgoing/calltype", "Multicast_Tx"}}, {}, {"codec/1/outgoing/calltype=Multicast_Tx"}},
      {{{"codec/1/outgoing/calltype", "Bogus"}}, {}, {}},
      {{{"codec/1/outgoing/callcontent", "AudioVideo"}}, {}, {"codec/1/outgoing/callcontent=AudioVideo"}},
      {{{"codec/1/outgoing/callcontent", "audiovideo"}}, {}, {}},
      {{{"codec/1/action/call", trigger}},
       {"110:" + Hex(IkusNetCallData(0, 3, 4, "sip:ob@10.1.2.3"))},
       {"codec/1/action/call=(Trigger)"}},
      // No address for codec 2: nothing is sent.
      {{{"codec/2/action/call", trigger}}, {}, {}},
      {{{"codec/1/action/callfrombook", 17}}, {"158:00 00 00 00 11 00 00 00"}, {"codec/1/action/callfrombook=17"}},
      {{{"codec/2/action/callfrombook", "12"}}, {"158:01 00 00 00 0C 00 00 00"}, {"codec/2/action/callfrombook=12"}},
      {{{"codec/1/action/callfrombook", "many"}}, {}, {}},
      {{{"codec/1/action/callfrombook", 4294967296.0}}, {}, {}},
      {{{"codec/2/action/answer", trigger}}, {"152:01 00 00 00"}, {"codec/2/action/answer=(Trigger)"}},
      {{{"codec/1/action/hangup", trigger}}, {"111:00 00 00 00"}, {"codec/1/action/hangup=(Trigger)"}},
      {{{"codec/2/action/hangup", trigger}}, {"111:01 00 00 00"}, {}, true},
      {{{"codec/3/action/hangup", trigger}, {"codec/0/action/answer", trigger}, {"codec/1/line/1/status", "x"}},
       {},
       {}},
      // Cut to 32 bytes in the code page.
      {{{"codec/1/outgoing/address", "sip:Z\xC3\xBCrich-Studio-Nord-Regie-2@192.168.100.200"},
        {"codec/1/outgoing/calltype", "UnicastBidirectional"},
        {"codec/1/action/call", trigger}},
       {"110:" + Hex(IkusNetCallData(0, 3, 1, cut))},
       {"codec/1/outgoing/address=sip:Z\xC3\xBCrich-Studio-Nord-Regie-2@192.168.100.200",
        "codec/1/outgoing/calltype=UnicastBidirectional", "codec/1/action/call=(Trigger)"}},
  };
  int marker = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sets.front().first + "=" + c.Sets.front().second.ToString());
    fSim.SetAck(111, !c.Nak);
    fRecorder.Clear();
    fSim.ClearRequests();
    for (const auto& [parameter, value] : c.Sets) Set(parameter, value);
    // Requests are carried out in order: the marker's echo comes after everything above.
    const std::string markerState = Format("codec/2/outgoing/address=marker %d", ++marker);
    Set("codec/2/outgoing/address", Format("marker %d", marker));
    ASSERT_TRUE(WaitForState(markerState));
    std::vector<std::string> requests;
    for (const auto& request : fSim.Requests())
      if (request.Code != 115) requests.push_back(std::to_string(request.Code) + ":" + Hex(request.Data));
    EXPECT_EQ(requests, c.Requests);
    auto states = States();
    states.pop_back();
    EXPECT_EQ(states, c.Echoes);
    EXPECT_EQ(HasLogContaining("Missing ACK on command 0000006f"), c.Nak);
    // Codec 2's address is the marker from here on; clear it for the case of no address.
    Set("codec/2/outgoing/address", "");
    ASSERT_TRUE(WaitForState("codec/2/outgoing/address="));
  }
}

TEST_F(IkusNetConnectionTest, MissingAckIsAWarningAndTheLinkStays) {
  fSim.SetAck(152, false);
  Start("IkusNet", R"({"CodecCount":1,"LineCount":1,"PollInterval":3600})");
  ASSERT_TRUE(fSim.WaitForRequests([](const auto& iRequests) { return PollCount(iRequests) >= 1; }));
  Set("codec/1/action/answer", TParameterValue::NewTrigger());
  ASSERT_TRUE(fRecorder.WaitForLog("Missing ACK on command 00000098"));
  EXPECT_TRUE(fRecorder.Flush());
  EXPECT_FALSE(HasState("codec/1/action/answer=(Trigger)"));
  // The codec acknowledges again: the same request is echoed, on the same link.
  fSim.SetAck(152, true);
  Set("codec/1/action/answer", TParameterValue::NewTrigger());
  EXPECT_TRUE(WaitForState("codec/1/action/answer=(Trigger)"));
  EXPECT_EQ(fSim.Links(), 1);
  EXPECT_EQ(fRecorder.CountLog("Missing ACK on command 00000098"), 1u);
}

}  // namespace
}  // namespace quintor
