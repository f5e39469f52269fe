// Ember+ codec throughput on a tree of 10,000 parameters, encoding and decoding (S101 + BER +
// Glow), against the npm package emberplus-connection on the same tree in the same run.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/emberplus/GlowOutput.h"
#include "lib/emberplus/GlowReader.h"
#include "lib/emberplus/S101.h"

using namespace quintor;

namespace {

// The tree is built by one writer, and the frames of its last timed run serve as input for the
// timed decoding and for the npm peer, so both decoders see identical bytes. Each timed step
// repeats until enough time has passed. Callbacks on one shared reader count what was decoded, and
// a wrong count ends the run before that step's rate is printed. The count below is the tree size,
// the expected decode count and the divisor of the rates.
constexpr int kParameters = 10000;

std::vector<uint8_t> EncodeTree(TGlowOutput& ioOutput) {
  ioOutput.BeginPackage();
  // One parameter object serves the whole loop. The access, limits and type stay as set here, and
  // only the two texts and the value change, so building those strings is part of the measured
  // time.
  SGlowParameter p;
  p.Access = GlowAccess_ReadWrite;
  p.Minimum = {GlowParameterType_Real, 0, -100};
  p.Maximum = {GlowParameterType_Real, 0, 100};
  p.Type = GlowParameterType_Real;
  p.Value.Type = GlowParameterType_Real;
  const uint32_t fields = GlowFieldFlag_Identifier | GlowFieldFlag_Description | GlowFieldFlag_Value |
                          GlowFieldFlag_Minimum | GlowFieldFlag_Maximum | GlowFieldFlag_Access | GlowFieldFlag_Type;
  for (int i = 0; i < kParameters; ++i) {
    p.Identifier = "param" + std::to_string(i);
    p.Description = "Parameter " + std::to_string(i);
    p.Value.Real = i * 0.1;  // ordinary values: long mantissas, as devices send
    // Groups of 100 under node 1: i = 1234 gives 1, 12, 34, so no two parameters share a path.
    const int32_t path[] = {1, i / 100, i % 100};
    ioOutput.WriteQualifiedParameter(p, fields, path);
  }
  return ioOutput.FinishPackage();
}

// Milliseconds per run of iAction, repeated for at least iMinimum.
template <typename TAction>
double TimePerRun(TAction&& iAction, std::chrono::milliseconds iMinimum = std::chrono::milliseconds(1500)) {
  const auto start = std::chrono::steady_clock::now();
  int runs = 0;
  std::chrono::duration<double, std::milli> elapsed{};
  // The action runs at least once, so the division below never sees zero runs. The clock is read
  // after each complete run: an action of 40 ms stops after 38 runs at 1520 ms, not at 1500 ms.
  do {
    iAction();
    ++runs;
    elapsed = std::chrono::steady_clock::now() - start;
  } while (elapsed < iMinimum);
  return elapsed.count() / runs;
}

void Metric(const std::string& iName, double iValue, const char* iUnit) {
  std::printf("metric %s %.2f %s\n", iName.c_str(), iValue, iUnit);
}

std::string RunCommand(const std::string& iCommand, int& oStatus) {
  std::string output;
  FILE* pipe = popen(iCommand.c_str(), "r");
  if (pipe == nullptr) {
    oStatus = -1;
    return output;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // This is the wait status from pclose, not the plain exit code, so it is only good for a
  // comparison with 0.
  oStatus = pclose(pipe);
  return output;
}

// A StreamCollection as meters arrive: every entry an integer level or a packed octet string.
std::vector<uint8_t> EncodeStreams(int iEntries) {
  // Begin and BeginContext open a container that needs its own End: two around the whole
  // collection and two around each entry, plus one more around the octets of an odd entry.
  TBerWriter w;
  w.Begin(kBerApplication, 0);
  w.Begin(kBerApplication, 6);
  const std::vector<uint8_t> packed = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  for (int i = 0; i < iEntries; ++i) {
    w.BeginContext(0);
    w.Begin(kBerApplication, 5);
    w.WriteContextInteger(0, i);
    if (i % 2 == 0) {
      // Even entries run from 0 down to -36926 (i = 998), so the encoded integers differ in
      // length.
      w.WriteContextInteger(1, -(i % 1000) * 37);
    } else {
      w.BeginContext(1);
      w.WriteOctets(packed);
      w.End();
    }
    w.End();
    w.End();
  }
  w.End();
  w.End();
  std::vector<uint8_t> frames;
  S101EncodeMessage(w.Bytes(), 0, frames);
  return frames;
}

}  // namespace

int main() {
  TGlowOutput output;
  std::vector<uint8_t> frames;
  // Each run overwrites the frames, so one complete tree is left for the decoding below.
  const double encodeMs = TimePerRun([&] { frames = EncodeTree(output); });

  int decoded = 0;
  TGlowReader reader;
  reader.OnParameter = [&](const SGlowParameter&, uint32_t, TGlowPath) { ++decoded; };
  const double decodeMs = TimePerRun([&] {
    // Without this reset the count would add up over the runs and the check below would fail.
    decoded = 0;
    reader.ReadBytes(frames);
  });
  if (decoded != kParameters) {
    std::fprintf(stderr, "decoded %d parameters instead of %d\n", decoded, kParameters);
    return 1;
  }
  // Decimal megabytes of framed bytes, so the S101 overhead counts towards the throughput.
  const double megabytes = frames.size() / 1e6;
  std::printf("tree: %d parameters, %zu bytes of S101 frames\n", kParameters, frames.size());
  Metric("ember_encode_throughput", megabytes / (encodeMs / 1000), "MB/s");
  Metric("ember_encode_parameters", kParameters / (encodeMs / 1000), "parameters/s");
  Metric("ember_decode_throughput", megabytes / (decodeMs / 1000), "MB/s");
  Metric("ember_decode_parameters", kParameters / (decodeMs / 1000), "parameters/s");

  constexpr int kStreamEntries = 10000;
  const std::vector<uint8_t> streams = EncodeStreams(kStreamEntries);
  int entries = 0;
  reader.OnStreamEntry = [&](const SGlowStreamEntry&) { ++entries; };
  const double streamMs = TimePerRun([&] {
    entries = 0;
    reader.ReadBytes(streams);
  });
  if (entries != kStreamEntries) {
    std::fprintf(stderr, "decoded %d stream entries instead of %d\n", entries, kStreamEntries);
    return 1;
  }
  Metric("ember_stream_decode_entries", kStreamEntries / (streamMs / 1000), "entries/s");

  // The baseline: the npm package decodes our bytes and encodes the same tree.
  const std::string peers = std::string(QUINTOR_SOURCE_DIR) + "/tests/peers";
  if (!std::filesystem::exists(peers + "/node_modules/emberplus-connection")) {
    std::printf("npm peer missing (scripts/setup --peers): no baseline\n");
    return 0;
  }
  const std::string file = (std::filesystem::temp_directory_path() / "quintor_bench_emberplus.bin").string();
  // The stream is a temporary that is destroyed at the end of this statement, so the file is
  // flushed and closed before node reads it.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(frames.size()));
  int status;
  const std::string result = RunCommand("node " + peers + "/emberplus-peer.js bench " + file, status);
  std::filesystem::remove(file);
  // With exceptions off, output that is not JSON gives a discarded value, which the check below
  // reports together with the raw text.
  const auto figures = nlohmann::json::parse(result, nullptr, false);
  if (status != 0 || figures.is_discarded()) {
    std::printf("npm baseline failed: %s\n", result.c_str());
    return 1;
  }
  const int npmParameters = figures["parameters"].get<int>();
  const double npmDecodeMs = figures["decodeMs"].get<double>();
  const double npmEncodeMs = figures["encodeMs"].get<double>();
  // The npm encoder is rated on its own byte count, while its decoder is rated on the size of our
  // frames, which it was given.
  const double npmEncodedMegabytes = figures["encodedBytes"].get<double>() / 1e6;
  std::printf("npm: %d elements decoded, %.0f bytes encoded\n", npmParameters, figures["encodedBytes"].get<double>());
  Metric("ember_npm_encode_throughput", npmEncodedMegabytes / (npmEncodeMs / 1000), "MB/s");
  Metric("ember_npm_encode_parameters", kParameters / (npmEncodeMs / 1000), "parameters/s");
  Metric("ember_npm_decode_throughput", megabytes / (npmDecodeMs / 1000), "MB/s");
  Metric("ember_npm_decode_parameters", npmParameters / (npmDecodeMs / 1000), "parameters/s");
  // The npm time is divided by ours, so above 1 means ours is faster: 12 ms against 3 ms gives 4.
  Metric("ember_encode_vs_npm", npmEncodeMs / encodeMs, "ratio");
  Metric("ember_decode_vs_npm", npmDecodeMs / decodeMs, "ratio");
  return 0;
}
