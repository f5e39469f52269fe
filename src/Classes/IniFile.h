#pragma once

// An INI file held in memory: the window-state file and the console maker's export files.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quintor {

// Sections and keys keep their file order and the spelling of whoever wrote them first; both
// are looked up without regard to ASCII case. Values are kept exactly as written: no quotes,
// no lists, no escapes.
//
// Threads: not synchronised; one owner at a time.
class TIniFile {
 public:
  // Files larger than this are refused rather than read into memory.
  static constexpr size_t MaxFileSize = 64 * 1024 * 1024;

  TIniFile() = default;

  // "key=value" splits at the first "="; lines before the first section, blank lines, lines
  // starting with ";" and lines without "=" are ignored. A section named twice is one section.
  static TIniFile FromText(std::string_view iText);
  // "[S]\nk=v\n", a blank line between sections.
  std::string ToText() const;

  // A missing file gives an empty INI and false. A file that exists but cannot be read, is
  // larger than MaxFileSize or holds a NUL byte or invalid UTF-8 raises EFileError naming it.
  bool LoadFromFile(const std::string& iFileName);
  // Through a temporary file in the same folder (mode 0600), flushed and renamed over the old
  // one; raises EFileError on failure and leaves the old file as it was.
  void SaveToFile(const std::string& iFileName) const;

  std::vector<std::string> Sections() const;
  bool SectionExists(std::string_view iSection) const;
  std::vector<std::pair<std::string, std::string>> SectionValues(std::string_view iSection) const;
  bool ValueExists(std::string_view iSection, std::string_view iKey) const;

  std::string ReadString(std::string_view iSection, std::string_view iKey, const std::string& iDefault) const;
  // Decimal, or hexadecimal with "$" or "0x"; anything else gives iDefault.
  int64_t ReadInteger(std::string_view iSection, std::string_view iKey, int64_t iDefault) const;
  // "1"/"true" and "0"/"false" in any case; anything else gives iDefault.
  bool ReadBool(std::string_view iSection, std::string_view iKey, bool iDefault) const;

  // Adds the section and the key at the end when missing. CR and LF in any of the three become
  // spaces, so a value can never start a line of its own.
  void WriteString(std::string_view iSection, std::string_view iKey, const std::string& iValue);
  void WriteInteger(std::string_view iSection, std::string_view iKey, int64_t iValue);
  // "1" or "0".
  void WriteBool(std::string_view iSection, std::string_view iKey, bool iValue);

  void EraseSection(std::string_view iSection);
  void DeleteKey(std::string_view iSection, std::string_view iKey);
  void Clear();

 private:
  struct TSection {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Values;
    std::unordered_map<std::string, size_t> Index;  // lower-case key -> position in Values
  };

  const TSection* FindSection(std::string_view iSection) const;
  TSection& AddSection(std::string_view iSection);
  const std::string* FindValue(std::string_view iSection, std::string_view iKey) const;

  std::vector<TSection> fSections;
  std::unordered_map<std::string, size_t> fSectionIndex;  // lower-case name -> position in fSections
};

}  // namespace quintor
