// Random bytes as a Toolbox export (or any file the user picks): read as an INI file, written
// back and read again (the second reading must give the same text), then imported into a
// configuration with the device the input chooses. An import either refuses with its own
// texts or gives valid UTF-8 names, one routing entry per AudioID and a count that covers
// every routing entry; a refused or cancelled one leaves the configuration as it was.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "Classes/Exceptions.h"
#include "Classes/IniFile.h"
#include "Classes/TextEncoding.h"
#include "Protocols/DHDECP/ToolboxImport.h"

using namespace quintor;

namespace {

bool ValidNames(const TDHDECPConnectionConfigData& iConfig) {
  for (const auto& logic : iConfig.LogicConfig)
    if (!IsValidUtf8(logic.Name)) return false;
  for (const auto& channel : iConfig.ChannelConfig)
    if (!IsValidUtf8(channel.Name)) return false;
  for (const auto& potentiometer : iConfig.PotentiometerConfig)
    if (!IsValidUtf8(potentiometer.Name)) return false;
  for (const auto& entry : iConfig.RoutingConfig)
    if (!IsValidUtf8(entry.Name)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
  if (iSize == 0) return 0;
  const uint8_t choice = iData[0];
  std::string_view bytes(reinterpret_cast<const char*>(iData + 1), iSize - 1);

  std::string text = TIniFile::FromText(bytes).ToText();
  if (TIniFile::FromText(text).ToText() != text) std::abort();

  TDHDECPConnectionConfigData config;
  config.Logic(3) = {"Old", "Kept", true};
  config.RoutingConfig = {{0x00010005, "CD", "My CD", 0, false}, {0x00418000, "PGM", "Program", 0, true}};
  const std::string before = config.GetConfig()->AsJSon(false, false);
  TToolboxImportResult result;
  try {
    result = ImportToolboxData(
        bytes,
        [&](const std::vector<std::string>& iDevices) -> std::optional<size_t> {
          if (iDevices.size() < 2) std::abort();
          if (choice == 0xFF) return std::nullopt;
          return choice;  // sometimes beyond the list: a cancel as well
        },
        config);
  } catch (const Exception& e) {
    if (std::string_view(e.what()) != ToolboxNoLogicSectionText) std::abort();
  }
  if (!result.Imported) {
    if (result.Count != 0 || config.GetConfig()->AsJSon(false, false) != before) std::abort();
    return 0;
  }
  if (!ValidNames(config) || config.Logic(3).Description != "Kept") std::abort();
  std::unordered_set<TDHDAudioID> ids;
  for (const auto& entry : config.RoutingConfig)
    if (!ids.insert(entry.AudioID).second || entry.Name.find(';') != std::string::npos) std::abort();
  if (result.Count < static_cast<int>(config.RoutingConfig.size())) std::abort();
  return 0;
}
