// Decoders of the device families against what a chatty node or surface sends: the LWRP line
// reader and parser (and the node state behind them), the RM2200D frame reader (and the surface
// state behind it). Bytes arrive in 4 KiB chunks, as the read thread takes them off the socket;
// publishing is counted, not sent, so the figures are the read thread's own share.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Protocols/DHD2200/DHD2200Connection.h"
#include "Protocols/LWRP/LWRPConnection.h"

using namespace quintor;

namespace {

constexpr size_t kChunk = 4096;

void Metric(const char* iName, double iValue, const char* iUnit) {
  std::printf("metric %s %.0f %s\n", iName, iValue, iUnit);
}

// Runs iPass (one pass over the stream) for at least a second; items per second.
double Rate(size_t iItemsPerPass, const std::function<void()>& iPass) {
  const auto start = std::chrono::steady_clock::now();
  size_t passes = 0;
  std::chrono::duration<double> elapsed{};
  do {
    iPass();
    ++passes;
    elapsed = std::chrono::steady_clock::now() - start;
  } while (elapsed.count() < 1.0);
  return static_cast<double>(passes * iItemsPerPass) / elapsed.count();
}

void Feed(const std::string& iStream, const std::function<void(std::string_view)>& iFeed) {
  for (size_t at = 0; at < iStream.size(); at += kChunk) iFeed(std::string_view(iStream).substr(at, kChunk));
}

// Mostly GPIO changes of a node with 200 ports each way, with source, destination, mixer,
// level and status lines between them.
std::string LWRPStream(size_t& oLines) {
  const char* pins[] = {"hlHLx", "HLhlh", "lLhHl", "hhhhL", "LLLLL", "hlhlh"};
  std::string stream;
  oLines = 0;
  for (int i = 0; i < 20000; ++i) {
    int port = 1 + i % 200;
    stream += (i % 2 ? "GPO " : "GPI ") + std::to_string(port) + " " + pins[i % 6] + "\r\n";
    if (i % 10 == 0)
      stream += "SRC " + std::to_string(1 + i % 64) + " PSNM:\"Mic \\\"" + std::to_string(i % 64) +
                "\\\"\" RTPE:1 RTPA:\"239.192.0." + std::to_string(i % 250) + "\" NCHN:2 INGN:-45\r\n";
    if (i % 10 == 3) stream += "STAT DST " + std::to_string(1 + i % 64) + " STREAM:UP RADDR:\"239.192.1.7\"\r\n";
    if (i % 10 == 5) stream += "MIX " + std::to_string(1 + i % 8) + " 1:-30 3:0 5:-64 8:-120\r\n";
    if (i % 10 == 7) stream += "LVL ICH " + std::to_string(1 + i % 24) + (i % 20 ? ".L LOW\r\n" : ".R NO-LOW\r\n");
    if (i % 10 == 9) stream += "FPSTAT TEMP:41.5 PSU:1 POE:1 NET0:1 NET1:0\r\n";
  }
  for (char c : stream) oLines += c == '\n';
  return stream;
}

// Fader LED and status words changing, buttons, sources and LCD lines of a busy surface.
std::string DHD2200Stream(size_t& oFrames) {
  std::string stream;
  oFrames = 0;
  auto add = [&](const std::string& iData) {
    stream += EncodeDHD2200Packet(iData);
    ++oFrames;
  };
  for (int i = 0; i < 40000; ++i) {
    char fader = static_cast<char>(1 + i % 16);
    switch (i % 5) {
      case 0:
      case 1:
        add({'\xC9', fader, static_cast<char>(i >> 3), static_cast<char>(i * 7), '\0', static_cast<char>(i & 0xF)});
        break;
      case 2:
        add({'\x47', static_cast<char>(i % 4), static_cast<char>(1 + (i % 160)), static_cast<char>(i & 1)});
        break;
      case 3: add({'\xCB', fader, static_cast<char>(i >> 8), static_cast<char>(i)}); break;
      default:
        add(std::string{'\x4B', static_cast<char>(1 + i % 2), 16} + "Mic \xE9 Fader " + std::to_string(i % 100));
        break;
    }
  }
  return stream;
}

}  // namespace

int main() {
  size_t lines = 0;
  const std::string lwrp = LWRPStream(lines);
  size_t parsed = 0;
  TLWRPLine line;
  TLWRPLineReader decoder(
      [&](std::string_view iLine) {
        if (ParseLWRPLine(iLine, line)) ++parsed;
      },
      [](size_t) {});
  const double lwrpDecode = Rate(lines, [&] { Feed(lwrp, [&](std::string_view iBytes) { decoder.Feed(iBytes); }); });

  TLWRPNodeLayout layout;
  layout.SourceCount = layout.DestinationCount = 64;
  layout.GPICount = layout.GPOCount = 200;
  layout.MixpointCount = 8;
  layout.InputCount = 8;
  layout.FPSTATEnabled = true;
  layout.LevelEnabled.fill(true);
  size_t published = 0;
  TLWRPNodeState node(
      layout, [&](const std::string&, const TParameterValue&) { ++published; }, [](std::string_view, int64_t) {});
  TLWRPLineReader handler(
      [&](std::string_view iLine) {
        if (ParseLWRPLine(iLine, line)) node.HandleLine(line);
      },
      [](size_t) {});
  const double lwrpHandle = Rate(lines, [&] { Feed(lwrp, [&](std::string_view iBytes) { handler.Feed(iBytes); }); });

  size_t frames = 0;
  const std::string dhd = DHD2200Stream(frames);
  size_t messages = 0;
  TDHD2200FrameReader reader([&](const uint8_t*, size_t) { ++messages; }, [](size_t, size_t) {});
  const double dhdDecode = Rate(frames, [&] { Feed(dhd, [&](std::string_view iBytes) { reader.Feed(iBytes); }); });

  TCodePage codePage("CP1252");
  TDHD2200SurfaceState surface(codePage, [&](const std::string&, const TParameterValue&) { ++published; });
  TDHD2200FrameReader surfaceReader(
      [&](const uint8_t* iData, size_t iLength) { surface.HandleMessage(iData, iLength); }, [](size_t, size_t) {});
  const double dhdHandle =
      Rate(frames, [&] { Feed(dhd, [&](std::string_view iBytes) { surfaceReader.Feed(iBytes); }); });

  std::printf("LWRP: %zu lines (%zu bytes) per pass; RM2200D: %zu frames (%zu bytes) per pass; %zu states counted\n",
              lines, lwrp.size(), frames, dhd.size(), published);
  Metric("lwrp_line_decode", lwrpDecode, "lines/s");
  Metric("lwrp_line_handle", lwrpHandle, "lines/s");
  Metric("dhd2200_frame_decode", dhdDecode, "frames/s");
  Metric("dhd2200_frame_handle", dhdHandle, "frames/s");
  return parsed > 0 && messages > 0 ? 0 : 1;
}
