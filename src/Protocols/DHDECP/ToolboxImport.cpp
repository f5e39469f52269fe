#include "Protocols/DHDECP/ToolboxImport.h"

#include <charconv>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "Classes/Exceptions.h"
#include "Classes/IniFile.h"
#include "Classes/TextEncoding.h"

namespace quintor {
namespace {

// "0x" (exactly so) and hexadecimal digits. A number beyond 32 bits names nothing on the
// console: masking it would alias it onto a real logic or AudioID.
std::optional<uint32_t> HexKey(std::string_view iKey) {
  if (iKey.size() < 3 || iKey.substr(0, 2) != "0x") return std::nullopt;
  std::string_view digits = iKey.substr(2);
  uint32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string FirstField(const std::string& iValue) { return iValue.substr(0, iValue.find(';')); }

bool StartsWith(std::string_view iText, std::string_view iPrefix) { return iText.substr(0, iPrefix.size()) == iPrefix; }

}  // namespace

TToolboxImportResult ImportToolboxData(std::string_view iFileBytes, const TChooseToolboxDevice& iChooseDevice,
                                       TDHDECPConnectionConfigData& ioConfig, const std::string& iCodePage) {
  if (iFileBytes.size() > TIniFile::MaxFileSize)
    throw Exception(Format("The file is larger than %d bytes.", TIniFile::MaxFileSize));
  TCodePage codePage(iCodePage);
  TIniFile ini =
      TIniFile::FromText(codePage.Decode(reinterpret_cast<const uint8_t*>(iFileBytes.data()), iFileBytes.size()));

  constexpr std::string_view kLogicPrefix = "Logic.";
  std::vector<std::string> devices;
  for (const auto& section : ini.Sections())
    if (StartsWith(section, kLogicPrefix)) devices.push_back(section.substr(kLogicPrefix.size()));
  if (devices.empty()) throw Exception(ToolboxNoLogicSectionText);
  std::string device = devices.front();
  if (devices.size() > 1) {
    std::optional<size_t> chosen = iChooseDevice ? iChooseDevice(devices) : std::nullopt;
    if (!chosen || *chosen >= devices.size()) return {};
    device = devices[*chosen];
  }

  // Everything is built on copies and moved into the configuration only at the end, so a
  // failure on the way leaves the dialog's configuration as it was.
  TDHDECPLogicConfigArray logics = ioConfig.LogicConfig;
  TDHDECPChannelConfigArray channels = ioConfig.ChannelConfig;
  TDHDECPPotentiometerConfigArray potentiometers = ioConfig.PotentiometerConfig;
  for (auto& logic : logics) logic.Name.clear();
  for (auto& channel : channels) channel.Name.clear();
  for (auto& potentiometer : potentiometers) potentiometer.Name.clear();
  int count = 0;

  for (const auto& [key, value] : ini.SectionValues("Logic." + device)) {
    auto id = HexKey(key);
    if (!id) continue;
    uint32_t n = *id & 0xFFF;
    if (n == 0) continue;
    logics[n - 1].Name = value;
    ++count;
  }

  const std::string mixerPrefix = "Channels." + device + ".Mixer ";
  std::vector<std::string> mixers;
  for (const auto& section : ini.Sections())
    if (StartsWith(section, mixerPrefix)) mixers.push_back(section);
  const size_t devicePrefixLength = ("Channels." + device + ".").size();
  for (const auto& mixer : mixers) {
    std::string suffix = mixers.size() == 1 ? std::string() : Format(" (%s)", mixer.substr(devicePrefixLength));
    for (const auto& [key, value] : ini.SectionValues(mixer)) {
      auto id = HexKey(key);
      if (!id) continue;
      uint32_t n = *id & 0xFFF;
      if (n < 1 || n > static_cast<uint32_t>(DHDECPChannelCount)) continue;
      channels[n - 1].Name = FirstField(value) + suffix;
      ++count;
    }
  }

  for (const auto& [key, value] : ini.SectionValues("Potentiometer." + device)) {
    auto id = HexKey(key);
    if (!id) continue;
    uint32_t n = *id & 0xFFFF;
    if (n < 1 || n > static_cast<uint32_t>(DHDECPPotentiometerCount)) continue;
    potentiometers[n - 1].Name = value;
    ++count;
  }

  // What the user added to an entry survives a new import of the same AudioID.
  std::unordered_map<TDHDAudioID, const TDHDECPRoutingConfig*> previous;
  for (const auto& entry : ioConfig.RoutingConfig) previous[entry.AudioID] = &entry;
  TDHDECPRoutingConfigArray routing;
  // The connection keeps one entry per AudioID (two outputs under one ID refuse to start), so
  // a file that lists one twice gives only its first.
  std::unordered_set<TDHDAudioID> seen;
  for (const auto& [key, value] : ini.SectionValues("Audio." + device)) {
    auto id = HexKey(key);
    if (!id || value.empty() || !seen.insert(*id).second) continue;
    TDHDECPRoutingConfig entry;
    entry.AudioID = *id;
    entry.Name = FirstField(value);
    if (auto found = previous.find(*id); found != previous.end()) {
      entry.Description = found->second->Description;
      entry.Request = found->second->Request;
    }
    routing.push_back(std::move(entry));
    ++count;
  }

  ioConfig.LogicConfig = std::move(logics);
  ioConfig.ChannelConfig = std::move(channels);
  ioConfig.PotentiometerConfig = std::move(potentiometers);
  ioConfig.RoutingConfig = std::move(routing);
  return {true, count};
}

}  // namespace quintor
