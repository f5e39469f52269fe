#include "lib/emberplus/S101.h"

#include <gtest/gtest.h>

#include <random>

namespace quintor {
namespace {

using TBytes = std::vector<uint8_t>;

// Collects what the decoder hands out.
struct TS101Sink {
  TS101Decoder Decoder;
  std::vector<TBytes> Messages;
  std::vector<TBytes> Others;
  TS101Sink() {
    Decoder.OnMessage = [this](std::span<const uint8_t> iMessage) {
      Messages.emplace_back(iMessage.begin(), iMessage.end());
    };
    Decoder.OnOtherPackage = [this](std::span<const uint8_t> iPackage) {
      Others.emplace_back(iPackage.begin(), iPackage.end());
    };
  }
  // Feeds and returns the error text, empty when there was none.
  std::string Feed(const TBytes& iBytes) {
    try {
      Decoder.Feed(iBytes);
      return "";
    } catch (const EEmberPlusError& e) {
      return e.what();
    }
  }
};

TBytes Message(size_t iSize, uint32_t iSeed) {
  // Every byte value occurs, so escaping of 0xF8..0xFF is exercised on the way.
  std::mt19937 random(iSeed);
  TBytes message(iSize);
  for (auto& b : message) b = static_cast<uint8_t>(random());
  return message;
}

TBytes Frames(const TBytes& iMessage, size_t iMaxFrameBytes = kS101MaxFrameBytesSent) {
  TBytes frames;
  S101EncodeMessage(iMessage, 0, frames, iMaxFrameBytes);
  return frames;
}

// The frames of a stream, cut apart at their BOFs.
std::vector<TBytes> SplitFrames(const TBytes& iFrames) {
  std::vector<TBytes> frames;
  for (uint8_t b : iFrames) {
    if (b == kS101Bof) frames.emplace_back();
    frames.back().push_back(b);
  }
  return frames;
}

TEST(S101Test, KeepAliveFramesMatchTheKnownVectors) {
  EXPECT_EQ(S101EncodeKeepAliveRequest(), (TBytes{0xFE, 0x00, 0x0E, 0x01, 0x01, 0x94, 0xE4, 0xFF}));
  // The CRC's low byte 0xFC must be escaped.
  EXPECT_EQ(S101EncodeKeepAliveResponse(), (TBytes{0xFE, 0x00, 0x0E, 0x02, 0x01, 0xFD, 0xDC, 0xCE, 0xFF}));

  TS101Sink sink;
  EXPECT_EQ(
      sink.Feed({0xFE, 0x00, 0x0E, 0x02, 0x01, 0xFD, 0xDC, 0xCE, 0xFF, 0xFE, 0x00, 0x0E, 0x01, 0x01, 0x94, 0xE4, 0xFF}),
      "");
  ASSERT_EQ(sink.Others.size(), 2u);
  EXPECT_EQ(sink.Others[0], (TBytes{0x00, 0x0E, 0x02, 0x01}));
  EXPECT_EQ(sink.Others[1], (TBytes{0x00, 0x0E, 0x01, 0x01}));
}

TEST(S101Test, GetDirectoryOnTheRootIsFramedAsPublished) {
  const TBytes payload = {0x60, 0x0B, 0x6B, 0x09, 0xA0, 0x07, 0x62, 0x05, 0xA0, 0x03, 0x02, 0x01, 0x20};
  EXPECT_EQ(Frames(payload), (TBytes{0xFE, 0x00, 0x0E, 0x00, 0x01, 0xC0, 0x01, 0x02, 0x1F, 0x02, 0x60, 0x0B, 0x6B,
                                     0x09, 0xA0, 0x07, 0x62, 0x05, 0xA0, 0x03, 0x02, 0x01, 0x20, 0xB4, 0xEC, 0xFF}));
}

TEST(S101Test, MessagesSurviveSplittingIntoPacketsAndArbitraryChunks) {
  // Random bytes escape about one in 32; 0xFF fills and 0x20 fills are the two extremes.
  struct Case {
    const char* Name;
    TBytes Message;
    size_t MaxFrame;
    size_t ExpectedFrames;  // 0: whatever the escapes make it
  };
  const Case cases[] = {
      {"empty", {}, 1024, 1},
      {"one byte", {0x42}, 1024, 1},
      {"largest single frame", TBytes(1024 - 15, 0x20), 1024, 1},
      {"one more", TBytes(1024 - 14, 0x20), 1024, 2},
      // A 1024-byte payload in one frame is 1036 bytes long on the wire.
      {"1024 plain bytes", TBytes(1024, 0x20), 1024, 2},
      {"1024 escaped bytes", TBytes(1024, 0xFF), 1024, 3},
      {"random 1024", Message(1024, 1024), 1024, 0},
      {"random 5000", Message(5000, 5000), 1024, 0},
      {"random 300 in small frames", Message(300, 300), 22, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TBytes frames = Frames(c.Message, c.MaxFrame);
    const std::vector<TBytes> split = SplitFrames(frames);
    if (c.ExpectedFrames != 0) {
      EXPECT_EQ(split.size(), c.ExpectedFrames);
    }
    for (size_t f = 0; f < split.size(); ++f) {
      EXPECT_LE(split[f].size(), c.MaxFrame);
      // Full frames except the last: a cut that wastes space multiplies the frames a peer reads.
      if (f + 1 < split.size()) {
        EXPECT_GE(split[f].size() + 5, c.MaxFrame);
      }
    }
    for (size_t i = 1; i + 1 < frames.size(); ++i) {
      // Inside a frame nothing at or above 0xF8 except an escape's partner may appear bare.
      if (frames[i] == kS101Eof) {
        EXPECT_EQ(frames[i + 1], kS101Bof);
      }
      EXPECT_FALSE(frames[i] >= 0xF8 && frames[i] <= 0xFC);
    }
    // Whole, then in random chunk sizes (1..17 bytes), the same message comes out once.
    for (int pass = 0; pass < 2; ++pass) {
      TS101Sink sink;
      std::mt19937 random(7);
      for (size_t offset = 0; offset < frames.size();) {
        const size_t n = pass == 0 ? frames.size() : std::min<size_t>(1 + random() % 17, frames.size() - offset);
        ASSERT_EQ(sink.Feed(TBytes(frames.begin() + offset, frames.begin() + offset + n)), "");
        offset += n;
      }
      ASSERT_EQ(sink.Messages.size(), 1u);
      EXPECT_EQ(sink.Messages[0], c.Message);
    }
  }
}

TEST(S101Test, BrokenFramesAreDroppedAndTheNextOneDecodes) {
  const TBytes good = Frames({0x01, 0x02, 0x03});
  TBytes badCrc = good;
  badCrc.at(badCrc.size() - 3) ^= 0x01;
  TBytes reserved = good;
  reserved.at(12) = 0xF9;  // bare reserved byte inside the payload
  TBytes tooShort = {0xFE, 0x00, 0x0E, 0xFF};
  TBytes noEof(good.begin(), good.end() - 1);

  struct Case {
    const char* Name;
    TBytes Broken;
    const char* Error;
  };
  const Case cases[] = {
      {"bad CRC", badCrc, "EmberPlus error 2: frame with a bad CRC"},
      {"reserved byte", reserved, "EmberPlus error 1: reserved byte inside a frame"},
      {"too short", tooShort, "EmberPlus error 1: frame too short"},
      {"missing EOF", noEof, "EmberPlus error 1: frame without EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TS101Sink sink;
    TBytes stream = {0x11, 0x22};  // garbage before the first BOF is skipped silently
    stream.insert(stream.end(), c.Broken.begin(), c.Broken.end());
    stream.insert(stream.end(), good.begin(), good.end());
    EXPECT_EQ(sink.Feed(stream), c.Error);
    ASSERT_EQ(sink.Messages.size(), 1u);
    EXPECT_EQ(sink.Messages[0], (TBytes{0x01, 0x02, 0x03}));
    // The decoder carries no error over into the next chunk.
    EXPECT_EQ(sink.Feed(good), "");
    EXPECT_EQ(sink.Messages.size(), 2u);
  }
}

TEST(S101Test, PacketOrderAndSizeLimitsAreEnforced) {
  const TBytes message = Message(2500, 1);
  const TBytes frames = Frames(message);
  // The frames of a three-packet message, cut apart at their BOFs.
  const std::vector<TBytes> packets = SplitFrames(frames);
  ASSERT_EQ(packets.size(), 3u);
  {
    TS101Sink sink;  // middle and last without their first
    EXPECT_EQ(sink.Feed(packets[1]), "EmberPlus error 5: packet without a first packet");
    EXPECT_TRUE(sink.Messages.empty());
  }
  {
    TS101Sink sink;  // a first packet replaces an unfinished message
    sink.Feed(packets[0]);
    EXPECT_NE(sink.Feed(frames), "");
    ASSERT_EQ(sink.Messages.size(), 1u);
    EXPECT_EQ(sink.Messages[0], message);
  }
  {
    TS101Sink sink;  // a frame beyond the frame limit never grows the buffer past it
    TBytes huge = {kS101Bof};
    huge.insert(huge.end(), kS101MaxFrameSize + 10, 0x42);
    huge.push_back(kS101Eof);
    EXPECT_EQ(sink.Feed(huge), "EmberPlus error 3: frame longer than the limit");
    EXPECT_EQ(sink.Feed(Frames({0x05})), "");
    EXPECT_EQ(sink.Messages.size(), 1u);
  }
  {
    TS101Sink sink;  // a message beyond the message limit is dropped, the next one decodes
    TBytes first = {0x00};
    TS101Sink probe;
    const TBytes big = Frames(TBytes(kGlowMaxMessageSize + 1, 0x00));
    EXPECT_EQ(sink.Feed(big), "EmberPlus error 4: message longer than the limit");
    EXPECT_TRUE(sink.Messages.empty());
    EXPECT_EQ(sink.Feed(Frames({0x05})), "");
    EXPECT_EQ(sink.Messages.size(), 1u);
  }
}

}  // namespace
}  // namespace quintor
