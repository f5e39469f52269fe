/*
 * Encodes messages into escaped frames and cuts a received stream back into messages, one byte at
 * a time. The reader goes from Idle to Length to Data and back, and keeps its state between Feed
 * calls, so a frame may arrive in any number of pieces.
 */
#include "Protocols/DHD2200/DHD2200Frame.h"

#include <cassert>

namespace quintor {

namespace {

// Keeps the start byte out of the frame's body: FD travels as F8 0D and F8 itself as F8 08, while
// F7 goes unchanged.
void AppendEscaped(std::string& ioFrame, uint8_t iByte) {
  if (iByte >= DHD2200Escape) {
    ioFrame += static_cast<char>(DHD2200Escape);
    ioFrame += static_cast<char>(iByte - 0xF0);
  } else {
    ioFrame += static_cast<char>(iByte);
  }
}

}  // namespace

std::string EncodeDHD2200Packet(std::string_view iData) {
  assert(!iData.empty() && iData.size() <= DHD2200MaxData);
  std::string frame;
  frame.reserve(2 + 2 * (iData.size() + 1));
  frame += static_cast<char>(DHD2200Start);
  AppendEscaped(frame, static_cast<uint8_t>(iData.size()));
  for (char c : iData) AppendEscaped(frame, static_cast<uint8_t>(c));
  return frame;
}

TDHD2200FrameReader::TDHD2200FrameReader(TMessageEvent iOnMessage, TDroppedEvent iOnDropped)
    : fOnMessage(std::move(iOnMessage)), fOnDropped(std::move(iOnDropped)) {}

void TDHD2200FrameReader::Reset() {
  fState = TState::Idle;
  fEscaped = false;
  fLength = 0;
  fReceived = 0;
}

void TDHD2200FrameReader::Feed(const uint8_t* iBytes, size_t iSize) {
  for (size_t i = 0; i < iSize; ++i) {
    uint8_t byte = iBytes[i];
    if (byte == DHD2200Start) {
      // Reported before the counters are cleared, because the event passes them on.
      if (fState != TState::Idle && fOnDropped) fOnDropped(fLength, fReceived);
      fState = TState::Length;
      fEscaped = false;
      fLength = 0;
      fReceived = 0;
      continue;
    }
    if (fState == TState::Idle) {
      ++fSkipped;
      continue;
    }
    if (byte == DHD2200Escape && !fEscaped) {
      fEscaped = true;
      continue;
    }
    if (fEscaped) {
      // The sum wraps into one byte: 0D + F0 gives FD again.
      byte = static_cast<uint8_t>(byte + 0xF0);
      fEscaped = false;
    }
    if (fState == TState::Length) {
      fLength = byte;
      // An empty message carries nothing, not even a type.
      fState = fLength == 0 ? TState::Idle : TState::Data;
      continue;
    }
    // Stays inside fData, as fLength is one byte, at most 255.
    fData[fReceived++] = byte;
    if (fReceived == fLength) {
      // Idle comes before the callback, so a handler that throws leaves the reader ready for the
      // next frame.
      fState = TState::Idle;
      fOnMessage(fData.data(), fLength);
    }
  }
}

}  // namespace quintor
