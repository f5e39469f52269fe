#pragma once

// Names of logics, channels and potentiometers and the routing AudioIDs, read from the console
// maker's configuration tool's export (".dpx", an INI file).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Protocols/DHDECP/DHDECPConnection.h"

namespace quintor {

// Texts of the dialog that runs the import.
inline constexpr const char* ToolboxFileFilter = "Ext. DHD AudioID/LogicID Export (*.dpx)|*.dpx|Any file|*.*";
inline constexpr const char* ToolboxNoLogicSectionText = "This does not appear to be a valid logic export file.";
inline constexpr const char* ToolboxMultipleDevicesText =
    "This Toolbox project contains multiple devices. Please select the core that corresponds to this connection.";
inline constexpr const char* ToolboxSelectDeviceCaption = "Select Device";
// Format with the count.
inline constexpr const char* ToolboxLoadedText = "Loaded %d captions and AudioIDs.";

struct TToolboxImportResult {
  bool Imported = false;  // false: the device choice was cancelled
  int Count = 0;          // names and AudioIDs taken from the file
  int MaskedKeys = 0;     // AudioID keys wider than 32 bits, taken as their low 32 bits
  int DroppedKeys = 0;    // "0x" keys that are no number the section takes
  std::string Note;       // a warning for the log saying both counts; empty when both are 0
};

// The function given the device names, in section order, when the file holds more than one;
// it returns the index of the chosen one, or nothing to cancel.
using TChooseToolboxDevice = std::function<std::optional<size_t>(const std::vector<std::string>&)>;

// iFileBytes is the whole file in iCodePage. Replaces the names of the logics, channels and
// potentiometers and the routing list of ioConfig; descriptions and request flags of routing
// entries whose AudioID the file lists again are kept. Raises Exception with
// ToolboxNoLogicSectionText when the file has no logic section, and Exception for an unknown
// code page or a file larger than TIniFile::MaxFileSize. ioConfig is changed only by an import
// that succeeds.
TToolboxImportResult ImportToolboxData(std::string_view iFileBytes, const TChooseToolboxDevice& iChooseDevice,
                                       TDHDECPConnectionConfigData& ioConfig, const std::string& iCodePage = "CP1252");

}  // namespace quintor
