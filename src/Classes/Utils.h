#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quintor {

std::string LowerCaseAscii(std::string_view iText);

// "dhd1/logic/3" -> "dhd1", "logic/3". False (both emptied) without a "/" or with one in front.
bool SplitParameterPath(const std::string& iPath, std::string& oConnection, std::string& oParameter);

// Natural order: case-insensitive, runs of digits by their value (of any length).
// Negative, zero or positive like strcmp.
int CompareTextLogical(std::string_view a, std::string_view b);

// "major.minor", with "-beta" and " Build n" when asked.
std::string GetVersionText(bool iBeta, bool iBuild);

// Appends the bytes from iStart on (at most iCount, all when negative) as "0A FF ...".
void BytesToHexText(const std::vector<uint8_t>& iBytes, int iStart, int iCount, std::string& ioText);
void BytesToHexText(std::string_view iBytes, int iStart, int iCount, std::string& ioText);

}  // namespace quintor
