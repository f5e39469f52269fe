#include "Protocols/DHDECP/ToolboxImport.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "Classes/Exceptions.h"
#include "Classes/IniFile.h"
#include "Classes/TextEncoding.h"

namespace quintor {
namespace {

bool HasHexPrefix(std::string_view iKey) { return iKey.substr(0, 2) == "0x"; }

// "0x" (exactly so) and hexadecimal digits, up to 64 bits.
std::optional<uint64_t> HexKey64(std::string_view iKey) {
  if (iKey.size() < 3 || !HasHexPrefix(iKey)) return std::nullopt;
  std::string_view digits = iKey.substr(2);
  uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The same for logics, channels and potentiometers: a number beyond 32 bits names nothing on
// the console, and masking it would alias it onto a real one.
std::optional<uint32_t> HexKey(std::string_view iKey) {
  auto value = HexKey64(iKey);
  if (!value || *value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*value);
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

  // Lines with a "0x" key that could not be read: said after the import, so that an empty list
  // has a reason.
  int dropped = 0;
  auto readKey = [&dropped](const std::string& iKey) {
    auto id = HexKey(iKey);
    if (!id && HasHexPrefix(iKey)) ++dropped;
    return id;
  };
  for (const auto& [key, value] : ini.SectionValues("Logic." + device)) {
    auto id = readKey(key);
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
      auto id = readKey(key);
      if (!id) continue;
      uint32_t n = *id & 0xFFF;
      if (n < 1 || n > static_cast<uint32_t>(DHDECPChannelCount)) continue;
      channels[n - 1].Name = FirstField(value) + suffix;
      ++count;
    }
  }

  for (const auto& [key, value] : ini.SectionValues("Potentiometer." + device)) {
    auto id = readKey(key);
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
  int masked = 0;
  for (const auto& [key, value] : ini.SectionValues("Audio." + device)) {
    // Read as 64 bits; the AudioID is the low 32 of them.
    const auto wide = HexKey64(key);
    if (!wide && HasHexPrefix(key)) ++dropped;
    if (!wide || value.empty()) continue;
    const auto id = static_cast<TDHDAudioID>(*wide & std::numeric_limits<uint32_t>::max());
    if (*wide > std::numeric_limits<uint32_t>::max()) ++masked;
    if (!seen.insert(id).second) continue;
    TDHDECPRoutingConfig entry;
    entry.AudioID = id;
    entry.Name = FirstField(value);
    if (auto found = previous.find(id); found != previous.end()) {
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
  TToolboxImportResult result{true, count, masked, dropped, {}};
  if (masked > 0 || dropped > 0)
    result.Note = Format(
        "Toolbox import: %d AudioID keys wider than 32 bits taken as their low 32 bits, %d keys "
        "that are no hexadecimal number of up to 64 bits (32 for logics, channels and "
        "potentiometers) dropped",
        masked, dropped);
  return result;
}

}  // namespace quintor
