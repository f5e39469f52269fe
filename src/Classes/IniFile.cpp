/*
 * Parses INI text into sections held in file order, answers lookups by name and writes the text
 * back through a temporary file. A load reads the whole file and checks it before the object is
 * replaced, so a load that throws leaves the earlier contents in place. Each ordered list has a
 * hash map beside it, from lower-case name to position, and code that adds, removes or reorders
 * entries must keep the two in step. Comments and ignored lines are not stored, so loading and
 * then saving drops them.
 */
#include "Classes/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Classes/Exceptions.h"
#include "Classes/NumberText.h"
#include "Classes/TextEncoding.h"
#include "Classes/Utils.h"

namespace quintor {
namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";

std::string_view Trim(std::string_view iText) {
  size_t first = iText.find_first_not_of(kWhiteSpace);
  // Blank text has no first character to keep; going on would call substr with npos, which throws.
  if (first == std::string_view::npos) return {};
  size_t last = iText.find_last_not_of(kWhiteSpace);
  return iText.substr(first, last - first + 1);
}

// A section, key or value written by the program stays on its one line.
std::string OneLine(std::string_view iText) {
  std::string out(iText);
  // Replaced one for one, so "a\r\nb" becomes "a", two spaces, "b".
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// Owns one descriptor, so a throw on the way out still closes it. Not copyable, because two owners
// would close the same number twice.
class TFileDescriptor {
 public:
  explicit TFileDescriptor(int iFd) : fFd(iFd) {}
  ~TFileDescriptor() {
    if (fFd >= 0) ::close(fFd);
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  int Get() const { return fFd; }
  // Closes now and reports whether the close succeeded.
  bool Close() {
    int fd = fFd;
    // Given up before the close, so the destructor does not close the number again, even when this
    // close fails.
    fFd = -1;
    return ::close(fd) == 0;
  }

 private:
  int fFd;
};

std::string ReadWholeFile(int iFd, const std::string& iFileName) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(iFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EFileError(Format("Cannot read file \"%s\". %s", iFileName, std::strerror(errno)));
    // Reads to the end instead of relying on a size taken earlier, since the file may grow
    // meanwhile.
    if (n == 0) return bytes;
    // Tested before the append: a file of exactly MaxFileSize bytes passes, one byte more throws.
    if (bytes.size() + static_cast<size_t>(n) > TIniFile::MaxFileSize)
      throw EFileError(Format("File \"%s\" is larger than %d bytes.", iFileName, TIniFile::MaxFileSize));
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

// "a/b.ini" gives "a", "/b.ini" gives "/" and "b.ini" gives ".".
std::string FolderOf(const std::string& iFileName) {
  size_t slash = iFileName.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : iFileName.substr(0, slash);
}

}  // namespace

TIniFile TIniFile::FromText(std::string_view iText) {
  TIniFile ini;
  // Left in place, a byte order mark would stand before the first "[" and hide that section
  // header. ToText does not write it back.
  if (iText.substr(0, 3) == "\xEF\xBB\xBF") iText.remove_prefix(3);
  // Points into the section list, which may move when it grows; the only call that grows it here
  // also reassigns this pointer.
  TSection* section = nullptr;
  while (!iText.empty()) {
    size_t end = iText.find('\n');
    std::string_view line = iText.substr(0, end);
    iText = end == std::string_view::npos ? std::string_view() : iText.substr(end + 1);
    // A file that went through two CRLF conversions ends its lines in CR CR LF; a value that
    // kept a CR at its end would lose it at the next save.
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == ';') continue;
    // Tested before the "=", so "[a=b]" is a header. Spaces inside the brackets belong to the
    // name, and "[]" opens a section with an empty name.
    if (trimmed.front() == '[' && trimmed.back() == ']' && trimmed.size() >= 2) {
      section = &ini.AddSection(trimmed.substr(1, trimmed.size() - 2));
      continue;
    }
    size_t equals = line.find('=');
    if (section == nullptr || equals == std::string_view::npos) continue;
    // Only the key is trimmed: "a = b" gives the key "a" and the value " b" with its space.
    std::string_view key = Trim(line.substr(0, equals));
    if (key.empty()) continue;
    // A key named twice keeps its first value, as lookups of such a file always did.
    auto [position, added] = section->Index.try_emplace(LowerCaseAscii(key), section->Values.size());
    // The position just indexed was the size before this append, which is where the new pair
    // lands.
    if (added) section->Values.emplace_back(std::string(key), std::string(line.substr(equals + 1)));
  }
  return ini;
}

std::string TIniFile::ToText() const {
  std::string text;
  for (const auto& section : fSections) {
    if (!text.empty()) text += '\n';
    text += '[';
    text += section.Name;
    text += "]\n";
    for (const auto& [key, value] : section.Values) {
      text += key;
      text += '=';
      text += value;
      text += '\n';
    }
  }
  return text;
}

bool TIniFile::LoadFromFile(const std::string& iFileName) {
  // Non-blocking, so a FIFO in the file's place cannot hang the open; it is refused below.
  TFileDescriptor fd(::open(iFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() < 0) {
    // Only a missing file counts as empty; a file barred by its permissions, for example, throws.
    if (errno == ENOENT) {
      Clear();
      return false;
    }
    throw EFileError(Format("Cannot open file \"%s\". %s", iFileName, std::strerror(errno)));
  }
  struct stat info {};
  // Asks about the open descriptor, not the name, so the answer holds for the file that is read
  // even if the name is replaced meanwhile.
  if (::fstat(fd.Get(), &info) != 0)
    throw EFileError(Format("Cannot read file \"%s\". %s", iFileName, std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) throw EFileError(Format("Cannot read file \"%s\". It is not a regular file.", iFileName));
  std::string bytes = ReadWholeFile(fd.Get(), iFileName);
  // NUL is legal in UTF-8, hence a test of its own.
  if (bytes.find('\0') != std::string::npos)
    throw EFileError(Format("File \"%s\" holds a NUL byte; it is not a text file.", iFileName));
  if (!IsValidUtf8(bytes)) throw EFileError(Format("File \"%s\" is not valid UTF-8 text.", iFileName));
  *this = FromText(bytes);
  return true;
}

void TIniFile::SaveToFile(const std::string& iFileName) const {
  std::string text = ToText();
  // mkostemp fills in the X's in place, so the later messages, unlink and rename use the real
  // name.
  std::string temporary = iFileName + ".XXXXXX";
  // mkstemp creates the file with mode 0600 whatever the umask.
  TFileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.Get() < 0) throw EFileError(Format("Cannot create file \"%s\". %s", temporary, std::strerror(errno)));
  // Does not return. Callers format the message before the call, so unlink cannot change the errno
  // it reports.
  auto fail = [&](const std::string& iMessage) {
    ::unlink(temporary.c_str());
    throw EFileError(iMessage);
  };
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd.Get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so a full disk is reported instead.
    if (n <= 0) fail(Format("Error writing file \"%s\". %s", temporary, std::strerror(n < 0 ? errno : ENOSPC)));
    written += static_cast<size_t>(n);
  }
  // Must precede the rename, or a crash could leave the final name on incomplete data. If fsync
  // fails, Close is skipped and the destructor closes the descriptor.
  if (::fsync(fd.Get()) != 0 || !fd.Close())
    fail(Format("Error writing file \"%s\". %s", temporary, std::strerror(errno)));
  if (::rename(temporary.c_str(), iFileName.c_str()) != 0)
    fail(Format("Cannot rename \"%s\" to \"%s\". %s", temporary, iFileName, std::strerror(errno)));
  // The rename reaches the disk with the folder.
  TFileDescriptor folder(::open(FolderOf(iFileName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The result is ignored: the new file is already in place, so an error could no longer mean that
  // the old one was kept.
  if (folder.Get() >= 0) ::fsync(folder.Get());
}

std::vector<std::string> TIniFile::Sections() const {
  std::vector<std::string> names;
  names.reserve(fSections.size());
  for (const auto& section : fSections) names.push_back(section.Name);
  return names;
}

bool TIniFile::SectionExists(std::string_view iSection) const { return FindSection(iSection) != nullptr; }

std::vector<std::pair<std::string, std::string>> TIniFile::SectionValues(std::string_view iSection) const {
  const TSection* section = FindSection(iSection);
  // A missing section and one without keys both give an empty list; SectionExists tells them
  // apart.
  return section ? section->Values : std::vector<std::pair<std::string, std::string>>();
}

bool TIniFile::ValueExists(std::string_view iSection, std::string_view iKey) const {
  return FindValue(iSection, iKey) != nullptr;
}

std::string TIniFile::ReadString(std::string_view iSection, std::string_view iKey, const std::string& iDefault) const {
  const std::string* value = FindValue(iSection, iKey);
  // A key written as "k=" exists, so it gives an empty string and not iDefault.
  return value ? *value : iDefault;
}

int64_t TIniFile::ReadInteger(std::string_view iSection, std::string_view iKey, int64_t iDefault) const {
  const std::string* value = FindValue(iSection, iKey);
  if (!value) return iDefault;
  return TextToInt64(*value).value_or(iDefault);
}

bool TIniFile::ReadBool(std::string_view iSection, std::string_view iKey, bool iDefault) const {
  const std::string* value = FindValue(iSection, iKey);
  if (!value) return iDefault;
  // The whole value is compared untrimmed, so "k= true" gives iDefault.
  std::string lower = LowerCaseAscii(*value);
  if (lower == "1" || lower == "true") return true;
  if (lower == "0" || lower == "false") return false;
  return iDefault;
}

void TIniFile::WriteString(std::string_view iSection, std::string_view iKey, const std::string& iValue) {
  std::string key = OneLine(iKey);
  TSection& section = AddSection(OneLine(iSection));
  // For a known key, try_emplace changes nothing and yields its position, so the new value takes
  // the old one's place and the key keeps its order and first spelling.
  auto [position, added] = section.Index.try_emplace(LowerCaseAscii(key), section.Values.size());
  if (added)
    section.Values.emplace_back(std::move(key), OneLine(iValue));
  else
    section.Values[position->second].second = OneLine(iValue);
}

void TIniFile::WriteInteger(std::string_view iSection, std::string_view iKey, int64_t iValue) {
  WriteString(iSection, iKey, IntToText(iValue));
}

void TIniFile::WriteBool(std::string_view iSection, std::string_view iKey, bool iValue) {
  WriteString(iSection, iKey, iValue ? "1" : "0");
}

void TIniFile::EraseSection(std::string_view iSection) {
  auto found = fSectionIndex.find(LowerCaseAscii(iSection));
  if (found == fSectionIndex.end()) return;
  fSections.erase(fSections.begin() + static_cast<ptrdiff_t>(found->second));
  fSectionIndex.clear();
  // Sections after the erased one moved down by one: erasing position 0 of three turns 1 and 2
  // into 0 and 1, so the map is rebuilt.
  for (size_t i = 0; i < fSections.size(); ++i) fSectionIndex.emplace(LowerCaseAscii(fSections[i].Name), i);
}

// Removing the last key leaves the section itself, which ToText still writes as a bare header.
void TIniFile::DeleteKey(std::string_view iSection, std::string_view iKey) {
  auto found = fSectionIndex.find(LowerCaseAscii(iSection));
  if (found == fSectionIndex.end()) return;
  TSection& section = fSections[found->second];
  auto key = section.Index.find(LowerCaseAscii(iKey));
  if (key == section.Index.end()) return;
  section.Values.erase(section.Values.begin() + static_cast<ptrdiff_t>(key->second));
  section.Index.clear();
  for (size_t i = 0; i < section.Values.size(); ++i) section.Index.emplace(LowerCaseAscii(section.Values[i].first), i);
}

void TIniFile::Clear() {
  fSections.clear();
  fSectionIndex.clear();
}

const TIniFile::TSection* TIniFile::FindSection(std::string_view iSection) const {
  auto found = fSectionIndex.find(LowerCaseAscii(iSection));
  // The pointer holds only until sections are added or erased.
  return found == fSectionIndex.end() ? nullptr : &fSections[found->second];
}

// Finds or appends, and an existing section keeps its first spelling. The reference must not be
// kept across another call, which may move the list.
TIniFile::TSection& TIniFile::AddSection(std::string_view iSection) {
  auto [found, added] = fSectionIndex.try_emplace(LowerCaseAscii(iSection), fSections.size());
  if (added) fSections.push_back(TSection{std::string(iSection), {}, {}});
  return fSections[found->second];
}

const std::string* TIniFile::FindValue(std::string_view iSection, std::string_view iKey) const {
  const TSection* section = FindSection(iSection);
  if (!section) return nullptr;
  auto found = section->Index.find(LowerCaseAscii(iKey));
  // Null means no such key; an empty value gives a pointer to an empty string, and ValueExists
  // relies on the difference.
  return found == section->Index.end() ? nullptr : &section->Values[found->second].second;
}

}  // namespace quintor
