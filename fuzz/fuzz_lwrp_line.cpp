// Random bytes as what a Livewire node sends: cut into lines whole and in chunks the input
// chooses (both readings must give the same lines), every line parsed and handed to the node
// state of a small configuration. Lines stay within their bound and carry no LF; every
// named value that can be sent reads back the same after quoting; every state published is one
// of the configuration's own parameters, of its declared type.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Protocols/LWRP/LWRPConnection.h"

using namespace quintor;

namespace {

const TLWRPConnectionConfigData& Config() {
  static const TLWRPConnectionConfigData sConfig = [] {
    TLWRPConnectionConfigData config;
    config.InitNew();
    config.SourceCount = 4;
    config.DestinationCount = 4;
    config.GPICount = 3;
    config.GPOCount = 3;
    config.MixpointCount = 3;
    config.InputCount = 2;
    config.FPSTATEnabled = true;
    for (auto& level : config.LevelDetectConfig) level.Enabled = true;
    config.LevelDetectConfig[5].Enabled = false;
    return config;
  }();
  return sConfig;
}

const std::unordered_map<std::string, TParameterValueType>& Declared() {
  static const auto sDeclared = [] {
    std::unordered_map<std::string, TParameterValueType> declared;
    for (const auto& info : Config().GetParameterList()) declared[info.ID] = info.ValueDefinition.ValueType;
    return declared;
  }();
  return sDeclared;
}

void CheckLine(std::string_view iLine) {
  // Only one CR before the LF belongs to the line end; a second one stays in the line.
  if (iLine.find('\n') != std::string_view::npos) std::abort();
  // Each received byte becomes at most the three bytes of U+FFFD.
  if (iLine.size() > 3 * LWRPMaxLineLength) std::abort();
  for (size_t at = 0; at < iLine.size(); ++at) {
    if (static_cast<unsigned char>(iLine[at]) < 128) continue;
    if (iLine.substr(at, 3) != "\xEF\xBF\xBD") std::abort();
    at += 2;
  }
}

std::vector<std::string> Read(std::string_view iBytes, size_t iChunk) {
  std::vector<std::string> lines;
  TLWRPLineReader reader([&](std::string_view iLine) { lines.emplace_back(iLine); },
                         [&](size_t iLength) {
                           if (iLength <= LWRPMaxLineLength) std::abort();
                           lines.emplace_back("(dropped)");
                         });
  for (size_t at = 0; at < iBytes.size(); at += iChunk) {
    reader.Feed(iBytes.substr(at, iChunk));
    if (reader.PendingBytes() > LWRPMaxLineLength) std::abort();
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
  if (iSize == 0) return 0;
  const size_t chunk = 1 + iData[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(iData + 1), iSize - 1);
  auto lines = Read(bytes, bytes.size() + 1);
  if (Read(bytes, chunk) != lines) std::abort();

  TLWRPNodeState state(
      Config().NodeLayout(),
      [](const std::string& iParameter, const TParameterValue& iValue) {
        auto found = Declared().find(iParameter);
        if (found == Declared().end() || found->second != iValue.ValueType) std::abort();
      },
      [](std::string_view, int64_t) {});
  TLWRPLine line;
  TLWRPLine again;
  for (const auto& text : lines) {
    if (text == "(dropped)") continue;
    CheckLine(text);
    if (!ParseLWRPLine(text, line)) continue;
    if (line.Command.empty()) std::abort();
    for (const auto& param : line.Params) {
      std::string ascii = LWRPAscii(param.Value);
      if (!LWRPQuotedValueProblem(ascii).empty()) continue;
      if (!ParseLWRPLine("SRC 1 PSNM:\"" + EscapeLWRPString(ascii) + "\" RTPE:1", again)) std::abort();
      const auto* value = again.Find("PSNM");
      if (!value || *value != ascii || again.Params.size() != 2 || again.Args.size() != 1) std::abort();
    }
    state.HandleLine(line);
  }
  return 0;
}
