// Random bytes as what a WebSocket client sends the REST API: a request read the way its HTTP
// server reads one (with the origin check and the handshake answer of an upgrade), then the
// bytes after the request head as frames fed to the link's reader step. The frames are read
// twice, in the link's 8192-byte chunks and in small chunks the input chooses: both readings
// must give the same messages (unmasking must not depend on where a chunk ends), every message
// stays within its limit, and a delivered message encodes to a frame that reads back the same.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Protocols/Web/RESTAPIConnection.h"
#include "Protocols/Web/SimpleWSServer.h"

using namespace quintor;

namespace {

struct TReading {
  std::vector<TSimpleWSPacket> Packets;
  std::string Error;  // the protocol error that cut the link, if any
};

// Feeds iBytes frame by frame, the payload in chunks of at most iChunk bytes, as the link's
// read loop does; stops at the first incomplete frame. iRequireMask: frames from a client.
TReading ReadFrames(std::string_view iBytes, size_t iChunk, bool iRequireMask = true) {
  TReading reading;
  TSimpleWSMessageReader reader(iRequireMask);
  std::string chunk;
  size_t at = 0;
  try {
    while (iBytes.size() - at >= 2) {
      const auto* head = reinterpret_cast<const uint8_t*>(iBytes.data() + at);
      size_t headSize = TSimpleWSFrameHead::Size(head[1]);
      if (headSize < 2 || headSize > 14) std::abort();
      if (iBytes.size() - at < headSize) break;
      TSimpleWSFrameHead frame = TSimpleWSFrameHead::Decode(head);
      at += headSize;
      reader.BeginFrame(frame);
      if (frame.Opcode & 0x08) {
        if (!frame.Fin || frame.Length > TSimpleWSMessageReader::kMaxControlPayload) std::abort();
      }
      bool complete = iBytes.size() - at >= frame.Length;
      uint64_t left = std::min<uint64_t>(frame.Length, iBytes.size() - at);
      while (left > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, iChunk));
        chunk.assign(iBytes.data() + at, n);
        reader.AddPayload(chunk.data(), n);
        at += n;
        left -= n;
      }
      if (!complete) break;
      TSimpleWSPacket packet;
      if (reader.EndFrame(packet)) {
        uint64_t limit = (packet.Opcode & 0x08) ? TSimpleWSMessageReader::kMaxControlPayload
                                                : TSimpleWSMessageReader::kMaxMessagePayload;
        if (packet.Payload.size() > limit) std::abort();
        reading.Packets.push_back(std::move(packet));
      }
    }
  } catch (const EWSProtocolError& e) {
    reading.Error = e.what();
  }
  return reading;
}

void CheckRoundTrip(const TSimpleWSPacket& iPacket) {
  for (bool masked : {false, true}) {
    std::string frame = TSimpleWSConnection::EncodeFrame(iPacket.Opcode, iPacket.Payload, masked);
    TReading again = ReadFrames(frame, 8192, masked);
    if (!again.Error.empty() || again.Packets.size() != 1) std::abort();
    if (again.Packets[0].Opcode != iPacket.Opcode || again.Packets[0].Payload != iPacket.Payload) std::abort();
  }
}

void CheckRequest(std::string_view iBytes) {
  static const TRESTAPILimits sLimits;
  static const std::vector<std::string> sAllowed{"http://panel.studio:8080", "HTTPS://Tablet.Studio", "null"};
  TRESTAPIRequest request;
  if (!ParseHTTPRequest(iBytes, sLimits, request)) return;
  bool allowed = IsOriginAllowed(request, sAllowed);
  if (!request.HasOrigin && !allowed) std::abort();
  if (!request.HasOrigin && !IsHostAllowed(request, sAllowed)) std::abort();
  if (request.Method != "GET" || request.Path != "/ws") return;
  // The handshake on a socket that is gone: refusals are answers, an accepted key is answered
  // with its accept value and the link ends at once.
  static TSimpleWSServer sServer;
  TSimpleWSSocket socket(-1);
  TSimpleWSRefusal refusal;
  if (!sServer.Upgrade(request.WebSocketVersion, request.WebSocketKey, socket, refusal)) {
    if (refusal.Status != 426 && refusal.Status != 400) std::abort();
    return;
  }
  if (TSimpleWSServer::AcceptValue(request.WebSocketKey).size() != 28) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
  std::string_view input(reinterpret_cast<const char*>(iData), iSize);
  CheckRequest(input);

  std::string_view frames = input;
  auto headEnd = input.find("\r\n\r\n");
  if (headEnd != std::string_view::npos) frames = input.substr(headEnd + 4);
  size_t smallChunk = iSize > 0 ? 1 + iData[0] % 97 : 1;
  TReading whole = ReadFrames(frames, 8192);
  TReading pieces = ReadFrames(frames, smallChunk);
  if (whole.Error != pieces.Error || whole.Packets.size() != pieces.Packets.size()) std::abort();
  for (size_t i = 0; i < whole.Packets.size(); ++i) {
    if (whole.Packets[i].Opcode != pieces.Packets[i].Opcode || whole.Packets[i].Payload != pieces.Packets[i].Payload)
      std::abort();
    CheckRoundTrip(whole.Packets[i]);
  }
  return 0;
}
