#pragma once

// The framing of the DHD RM2200D surface protocol: a start byte 0xFD, the length L and L data
// bytes, where the length and every data byte of 0xF8 or more travel as 0xF8 followed by the
// value minus 0xF0. Fed bytes, never a socket.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quintor {

inline constexpr uint8_t DHD2200Start = 0xFD;
inline constexpr uint8_t DHD2200Escape = 0xF8;
inline constexpr size_t DHD2200MaxData = 255;

// One whole frame for iData (1 to 255 bytes), ready for a single write.
std::string EncodeDHD2200Packet(std::string_view iData);

// Cuts a received byte stream into messages. Bytes outside a frame are skipped. A frame whose
// announced length runs past the bytes received so far waits for more; the start byte never
// appears escaped inside a frame, so a start byte in the middle of one means that frame was cut
// short: it is dropped and the new one read. At most one frame (255 bytes) is ever held.
// Threads: one feeding thread at a time.
class TDHD2200FrameReader {
 public:
  // iData[0] is the message type; iLength is 1 to 255.
  using TMessageEvent = std::function<void(const uint8_t* iData, size_t iLength)>;
  // A frame cut short by the next start byte: its announced length (0 when the length had not
  // come yet) and the data bytes that had arrived.
  using TDroppedEvent = std::function<void(size_t iAnnounced, size_t iReceived)>;

  TDHD2200FrameReader(TMessageEvent iOnMessage, TDroppedEvent iOnDropped);

  void Feed(const uint8_t* iBytes, size_t iSize);
  void Feed(std::string_view iBytes) { Feed(reinterpret_cast<const uint8_t*>(iBytes.data()), iBytes.size()); }
  // Forgets a partly received frame (a new link starts clean).
  void Reset();
  // Bytes skipped outside frames so far.
  uint64_t SkippedBytes() const { return fSkipped; }

 private:
  enum class TState : uint8_t { Idle, Length, Data };

  TMessageEvent fOnMessage;
  TDroppedEvent fOnDropped;
  TState fState = TState::Idle;
  bool fEscaped = false;
  size_t fLength = 0;
  size_t fReceived = 0;
  uint64_t fSkipped = 0;
  std::array<uint8_t, DHD2200MaxData> fData{};
};

}  // namespace quintor
