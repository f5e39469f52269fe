#include "Protocols/Prodys/ProdysPacket.h"

#include <gtest/gtest.h>

#include <utility>

#include "Protocols/Prodys/ProdysLines.h"
#include "ScriptedTcpPeer.h"

namespace quintor {
namespace {

using test::TScriptedTcpPeer;

std::string Hex(const std::string& iBytes) { return TScriptedTcpPeer::Hex(iBytes); }
std::string Bytes(const std::string& iHex) { return TScriptedTcpPeer::Bytes(iHex); }

TReceivedPacket PacketOf(const std::string& iHex) {
  auto bytes = Bytes(iHex);
  TProdysReplyReader reader;
  EXPECT_EQ(reader.Feed(bytes), bytes.size());
  EXPECT_TRUE(reader.Complete()) << iHex;
  return reader.TakePacket();
}

TEST(ProdysPacketTest, RequestsAreLittleEndianCodeSizeAndData) {
  EXPECT_EQ(Hex(EncodeProdysPacket(ProdysIdentifyCode, ProntoNetIdentification())),
            "01 00 00 00 14 00 00 00 50 72 6F 6E 74 6F 4E 65 74 20 45 78 74 65 72 6E 61 6C 00 00");
  EXPECT_EQ(Hex(EncodeProdysPacket(ProdysIdentifyCode, IkusNetIdentification())),
            "01 00 00 00 14 00 00 00 49 6B 75 73 4E 65 74 20 45 78 74 65 72 6E 61 6C 00 00 00 00");
  std::string data;
  AppendCardinal(data, 0x0A0B0C0D);
  EXPECT_EQ(Hex(EncodeProdysPacket(0x12345678, data)), "78 56 34 12 04 00 00 00 0D 0C 0B 0A");
  EXPECT_EQ(Hex(EncodeProdysPacket(104, "")), "68 00 00 00 00 00 00 00");
}

TEST(ProdysPacketTest, OnlyExactlyCodeAndOneAcknowledge) {
  struct Case {
    std::string Reply;
    uint32_t Code;
    bool Ack;
  };
  const Case cases[] = {
      {"02 00 00 00 08 00 00 00 02 00 00 00 01 00 00 00", 2, true},
      // The reply's own code does not matter, its data does.
      {"99 00 00 00 08 00 00 00 02 00 00 00 01 00 00 00", 2, true},
      {"02 00 00 00 08 00 00 00 02 00 00 00 01 00 00 00", 3, false},
      {"02 00 00 00 08 00 00 00 02 00 00 00 00 00 00 00", 2, false},
      {"02 00 00 00 08 00 00 00 02 00 00 00 01 00 00 01", 2, false},
      {"02 00 00 00 09 00 00 00 02 00 00 00 01 00 00 00 00", 2, false},
      {"02 00 00 00 04 00 00 00 02 00 00 00", 2, false},
      {"02 00 00 00 00 00 00 00", 2, false},
      {"6F 00 00 00 08 00 00 00 6F 00 00 00 01 00 00 00", 111, true},
  };
  for (const auto& c : cases) EXPECT_EQ(PacketOf(c.Reply).IsAckFor(c.Code), c.Ack) << c.Reply << " for " << c.Code;
}

TEST(ProdysPacketTest, ReaderTakesOneReplyInAnyPiecesAndRefusesHugeSizes) {
  // Three replies back to back, fed in pieces of every size: each comes out whole, and the
  // reader never takes a byte of the next one.
  const std::string stream = Bytes(
      "68 00 00 00 04 00 00 00 05 00 00 00 "
      "01 00 00 00 00 00 00 00 "
      "75 00 00 00 03 00 00 00 41 42 43");
  for (size_t piece = 1; piece <= stream.size(); ++piece) {
    SCOPED_TRACE(piece);
    TProdysReplyReader reader;
    std::vector<std::string> replies;
    for (size_t at = 0; at < stream.size();) {
      size_t used = reader.Feed(std::string_view(stream).substr(at, piece));
      ASSERT_GT(used, 0u);
      at += used;
      if (reader.Complete()) {
        auto packet = reader.TakePacket();
        EXPECT_EQ(packet.DataSize, packet.Data.size());
        replies.push_back(std::to_string(packet.Code) + ":" + Hex(std::string(packet.Data.begin(), packet.Data.end())));
      }
    }
    EXPECT_EQ(replies, (std::vector<std::string>{"104:05 00 00 00", "1:", "117:41 42 43"}));
  }

  struct Case {
    std::string Header;
    bool TooLarge;
  };
  const Case sizes[] = {
      {"73 00 00 00 00 00 01 00", false},  // 65536: the largest taken
      {"73 00 00 00 01 00 01 00", true},   // 65537
      {"73 00 00 00 F0 FF FF FF", true},
      {"73 00 00 00 00 00 00 80", true},
  };
  for (const auto& c : sizes) {
    TProdysReplyReader reader;
    EXPECT_EQ(reader.Feed(Bytes(c.Header + " 55 55")), c.TooLarge ? 8u : 10u) << c.Header;
    EXPECT_EQ(reader.TooLarge(), c.TooLarge) << c.Header;
    EXPECT_FALSE(reader.Complete());
    // Nothing more is taken once refused.
    if (c.TooLarge) {
      EXPECT_EQ(reader.Feed(Bytes("55")), 0u);
    }
  }
}

TEST(ProdysCodePageTest, TextsGoBothWaysAndUnknownCharactersBecomeQuestionMarks) {
  TCodePage cp1252("CP1252");
  struct Case {
    std::string Utf8, Bytes;
  };
  const Case cases[] = {
      {"Caf\xC3\xA9 \xE2\x82\xAC"
       "5",
       "43 61 66 E9 20 80 35"},
      {"Stra\xC3\x9F"
       "e",
       "53 74 72 61 DF 65"},
      // Cyrillic and an emoji are not in the code page.
      {"\xD0\x96-\xF0\x9F\x8E\x99", "3F 2D 3F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(cp1252.Encode(c.Utf8)), c.Bytes);
    auto bytes = Bytes(c.Bytes);
    if (c.Bytes.find("3F") == std::string::npos) {
      EXPECT_EQ(cp1252.Decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), c.Utf8);
    }
  }
  // Another code page, another byte for the same character.
  EXPECT_EQ(Hex(TCodePage("CP1250").Encode("\xC4\x84 \xC3\xA9")), "A5 20 E9");
  EXPECT_EQ(Hex(TCodePage("ISO-8859-15").Encode("\xE2\x82\xAC")), "A4");
}

TEST(ProdysLinesTest, CallDataHoldsIndexTypeAndTheTextCutTo32Bytes) {
  TCodePage cp1252("CP1252");
  const std::string number = ProdysTextField(cp1252, "sip:studio-\xC3\xBC@10.20.30.40:5060;transport=tcp", 32, 32);
  EXPECT_EQ(number, std::string("sip:studio-\xFC@10.20.30.40:5060;tr"));
  auto pronto = ProntoNetCallData(1, number, IPCallType_Multicast_Rx);
  ASSERT_EQ(pronto.size(), 40u);
  EXPECT_EQ(Hex(pronto.substr(0, 4)), "01 00 00 00");
  EXPECT_EQ(pronto.substr(4, 32), number);
  EXPECT_EQ(Hex(pronto.substr(36)), "03 00 00 00");
  EXPECT_EQ(Hex(ProntoNetCallData(0, "12", 4)),
            "00 00 00 00 31 32 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
            "00 04 00 00 00");

  auto ikus = IkusNetCallData(1, IkusNetCallContent_AudioVideo, IkusNetIPCallType_Multicast_Rx, "10.0.0.9");
  ASSERT_EQ(ikus.size(), 524u);
  EXPECT_EQ(Hex(ikus.substr(0, 12)), "01 00 00 00 03 00 00 00 05 00 00 00");
  EXPECT_EQ(ikus.substr(12, 256), std::string(256, '\0'));
  EXPECT_EQ(ikus.substr(268, 8), "10.0.0.9");
  EXPECT_EQ(ikus.substr(276), std::string(248, '\0'));

  EXPECT_EQ(IkusNetLineSelector(0, 1), 1u);
  EXPECT_EQ(IkusNetLineSelector(0, 10), 10u);
  EXPECT_EQ(IkusNetLineSelector(1, 1), 100u);
  EXPECT_EQ(IkusNetLineSelector(1, 3), 102u);
  EXPECT_EQ(IkusNetLineSelector(1, 10), 109u);
}

std::string IkusNetReply(const std::string& iAddress, uint32_t iStatus, uint32_t iDisconnection, uint32_t iCallType) {
  std::string data = iAddress;
  data.resize(256, '\0');
  AppendCardinal(data, iStatus);
  AppendCardinal(data, iDisconnection);
  AppendCardinal(data, iCallType);
  return EncodeProdysPacket(IkusNetLineStateCode, data);
}

class ProdysLineStateTest : public ::testing::Test {
 protected:
  std::vector<std::string> Take() { return std::exchange(fStates, {}); }
  TProdysPublish Publisher() {
    return [this](const std::string& iParameter, const TParameterValue& iValue) {
      fStates.push_back(iParameter + "=" + iValue.ToString() + ":" +
                        TEnum<TParameterValueType>::ToKey(iValue.ValueType));
    };
  }
  TReceivedPacket Reply(const std::string& iBytes) {
    TProdysReplyReader reader;
    reader.Feed(iBytes);
    EXPECT_TRUE(reader.Complete());
    return reader.TakePacket();
  }

  TCodePage fCodePage{"CP1252"};
  std::vector<std::string> fStates;
};

TEST_F(ProdysLineStateTest, IkusNetPublishesAllFirstThenChangesWithNumbersForUnknownValues) {
  TIkusNetLineState line(2, 3, Publisher());
  struct Step {
    std::string Reply;
    std::vector<std::string> States;
  };
  const Step steps[] = {
      {IkusNetReply("sip:ob-7@10.1.2.3", 5, 0x00010005, 6),
       {"codec/2/line/3/status=Connected_Called:String", "codec/2/line/3/connected=true:Boolean",
        "codec/2/line/3/address=sip:ob-7@10.1.2.3:String", "codec/2/line/3/disconnectioncode=5:Integer",
        "codec/2/line/3/calltype=UnicastBidirectionalAsymmetrical:String"}},
      {IkusNetReply("sip:ob-7@10.1.2.3", 5, 0x00010005, 6), {}},
      // Only the high half of the code changes: the 32-bit value differs, so it is published.
      {IkusNetReply("sip:ob-7@10.1.2.3", 5, 0x00020005, 6), {"codec/2/line/3/disconnectioncode=5:Integer"}},
      {IkusNetReply("Caf\xE9", 12, 0x00020005, 6),
       {"codec/2/line/3/status=Connected_DownloadingFile:String", "codec/2/line/3/connected=true:Boolean",
        "codec/2/line/3/address=Caf\xC3\xA9:String"}},
      // Outside the enumerations: the numbers, and not connected.
      {IkusNetReply("Caf\xE9", 14, 0xFFFFFFFF, 7),
       {"codec/2/line/3/status=14:String", "codec/2/line/3/connected=false:Boolean",
        "codec/2/line/3/disconnectioncode=65535:Integer", "codec/2/line/3/calltype=7:String"}},
      {IkusNetReply("", 9, 0xFFFFFFFF, 0),
       {"codec/2/line/3/status=Reconnecting:String", "codec/2/line/3/connected=false:Boolean",
        "codec/2/line/3/address=:String", "codec/2/line/3/calltype=Invalid:String"}},
  };
  for (const auto& step : steps) {
    EXPECT_TRUE(line.HandleStateReply(Reply(step.Reply), fCodePage));
    EXPECT_EQ(Take(), step.States);
  }
  // The connected flag follows only the connected states.
  for (uint32_t status = 0; status < 16; ++status) {
    TIkusNetLineState fresh(1, 1, Publisher());
    fresh.HandleStateReply(Reply(IkusNetReply("", status, 0, 0)), fCodePage);
    const bool connected = status == 5 || status == 6 || status == 10 || status == 11 || status == 12;
    EXPECT_EQ(Take().at(1), std::string("codec/1/line/1/connected=") + (connected ? "true" : "false") + ":Boolean")
        << status;
  }
  // A reply of another code or size changes nothing.
  std::string wrongSize = IkusNetReply("x", 1, 0, 0);
  wrongSize.pop_back();
  wrongSize[4] = static_cast<char>(267 & 0xFF);
  EXPECT_FALSE(line.HandleStateReply(Reply(wrongSize), fCodePage));
  std::string wrongCode = IkusNetReply("x", 1, 0, 0);
  wrongCode[0] = 116;
  EXPECT_FALSE(line.HandleStateReply(Reply(wrongCode), fCodePage));
  EXPECT_EQ(Take(), std::vector<std::string>{});
}

TEST_F(ProdysLineStateTest, ProntoNetStatusAndDetailsAreTrackedApart) {
  TProntoNetLineState line(2, Publisher());
  auto status = [](uint32_t iStatus) {
    std::string data;
    AppendCardinal(data, iStatus);
    return EncodeProdysPacket(ProntoNetLineStatusCode, data);
  };
  auto details = [](const std::string& iNumber, uint32_t iDisconnection, uint32_t iCallType) {
    std::string data = iNumber;
    data.resize(32, '\0');
    AppendCardinal(data, iDisconnection);
    AppendCardinal(data, iCallType);
    return EncodeProdysPacket(ProntoNetLineDetailsCode, data);
  };
  EXPECT_TRUE(line.HandleStatusReply(Reply(status(6))));
  EXPECT_EQ(Take(),
            (std::vector<std::string>{"line/2/status=Connected_Received:String", "line/2/connected=true:Boolean"}));
  // Details come first time whatever the status did.
  EXPECT_TRUE(line.HandleDetailsReply(Reply(details("0049301234567", 0xFFFFFFFE, 4)), fCodePage));
  EXPECT_EQ(Take(),
            (std::vector<std::string>{"line/2/number=0049301234567:String", "line/2/disconnectioncode=-2:Integer",
                                      "line/2/calltype=UnicastUnidirectional_Rx:String"}));
  EXPECT_TRUE(line.HandleStatusReply(Reply(status(6))));
  EXPECT_TRUE(line.HandleDetailsReply(Reply(details("0049301234567", 0xFFFFFFFE, 4)), fCodePage));
  EXPECT_EQ(Take(), std::vector<std::string>{});
  EXPECT_TRUE(line.HandleStatusReply(Reply(status(7))));
  EXPECT_TRUE(line.HandleDetailsReply(Reply(details(std::string(32, '9'), 17, 5)), fCodePage));
  EXPECT_EQ(Take(), (std::vector<std::string>{"line/2/status=CallRejected:String", "line/2/connected=false:Boolean",
                                              "line/2/number=" + std::string(32, '9') + ":String",
                                              "line/2/disconnectioncode=17:Integer", "line/2/calltype=5:String"}));
  EXPECT_TRUE(line.HandleStatusReply(Reply(status(9))));
  EXPECT_EQ(Take(), (std::vector<std::string>{"line/2/status=9:String", "line/2/connected=false:Boolean"}));
  EXPECT_FALSE(line.HandleStatusReply(Reply(details("1", 0, 0))));
  EXPECT_FALSE(line.HandleDetailsReply(Reply(status(1)), fCodePage));
  EXPECT_EQ(Take(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quintor
