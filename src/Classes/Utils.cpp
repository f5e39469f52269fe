#include "Classes/Utils.h"

#include "Classes/Exceptions.h"
#include "Version.h"

namespace quintor {

std::string LowerCaseAscii(std::string_view iText) {
  std::string out(iText);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool SplitParameterPath(const std::string& iPath, std::string& oConnection, std::string& oParameter) {
  size_t slash = iPath.find('/');
  if (slash == std::string::npos || slash == 0) {
    oConnection.clear();
    oParameter.clear();
    return false;
  }
  oConnection = iPath.substr(0, slash);
  oParameter = iPath.substr(slash + 1);
  return true;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

int CompareTextLogical(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  int leadingZeroTie = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      size_t si = i, sj = j;
      while (si < a.size() && a[si] == '0') ++si;
      while (sj < b.size() && b[sj] == '0') ++sj;
      size_t ei = si, ej = sj;
      while (ei < a.size() && IsDigit(a[ei])) ++ei;
      while (ej < b.size() && IsDigit(b[ej])) ++ej;
      // Without leading zeros the longer run is the larger number; equal lengths compare digit by digit.
      if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
      int digits = a.substr(si, ei - si).compare(b.substr(sj, ej - sj));
      if (digits != 0) return digits < 0 ? -1 : 1;
      if (leadingZeroTie == 0 && (si - i) != (sj - j)) leadingZeroTie = (si - i) < (sj - j) ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    char x = Lower(a[i]), y = Lower(b[j]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return leadingZeroTie;
}

std::string GetVersionText(bool iBeta, bool iBuild) {
  std::string text = Format("%d.%d", QuintorVersionMajor, QuintorVersionMinor);
  if (iBeta) {
    text += "-beta";
    if (iBuild) text += Format(" Build %d", QuintorVersionBuild);
  }
  return text;
}

void BytesToHexText(std::string_view iBytes, int iStart, int iCount, std::string& ioText) {
  static const char* kHex = "0123456789ABCDEF";
  if (iStart < 0) iStart = 0;
  size_t end = iBytes.size();
  if (iCount >= 0 && static_cast<size_t>(iStart) + static_cast<size_t>(iCount) < end)
    end = static_cast<size_t>(iStart) + static_cast<size_t>(iCount);
  for (size_t i = static_cast<size_t>(iStart); i < end; ++i) {
    if (!ioText.empty()) ioText += ' ';
    unsigned char b = static_cast<unsigned char>(iBytes[i]);
    ioText += kHex[b >> 4];
    ioText += kHex[b & 0xF];
  }
}

void BytesToHexText(const std::vector<uint8_t>& iBytes, int iStart, int iCount, std::string& ioText) {
  BytesToHexText(std::string_view(reinterpret_cast<const char*>(iBytes.data()), iBytes.size()), iStart, iCount, ioText);
}

}  // namespace quintor
