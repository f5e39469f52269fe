#include "Classes/PersistentStorage.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "Classes/NumberText.h"
#include "Classes/TextEncoding.h"

namespace quintor {

namespace {

// Deeper documents are refused: printing and freeing a tree recurse once per level.
constexpr int MaxJsonDepth = 512;

template <typename TNode>
std::shared_ptr<TNode> CastTo(TPersistentStorage& iNode, TPersistentType iType) {
  if (iNode.GetType() != iType) throw EAssertionFailed("Interface not supported");
  return std::static_pointer_cast<TNode>(iNode.shared_from_this());
}

int64_t RoundHalfEven(double iValue) {
  if (std::isnan(iValue)) return 0;
  double r = std::nearbyint(iValue);
  if (r >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

void AppendHex4(std::string& ioOut, unsigned iUnit) {
  static const char* kHex = "0123456789abcdef";
  ioOut += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) ioOut += kHex[(iUnit >> shift) & 0xF];
}

// Runs of bytes that print as they are go out in one append: every log line is quoted here.
void AppendQuoted(std::string& ioOut, const std::string& iText, bool iEscape) {
  ioOut += '"';
  const size_t size = iText.size();
  if (!iEscape) {
    for (size_t pos = 0; pos < size;) {
      size_t run = pos;
      while (run < size && iText[run] != '\0' && iText[run] != '"' && iText[run] != '\\') ++run;
      ioOut.append(iText, pos, run - pos);
      if (run == size) break;
      char c = iText[run];
      ioOut += c == '\0' ? "\\u0000" : c == '"' ? "\\\"" : "\\\\";
      pos = run + 1;
    }
    ioOut += '"';
    return;
  }
  auto plain = [](unsigned char c) { return c >= 32 && c < 128 && c != '"' && c != '\\' && c != '/'; };
  size_t pos = 0;
  while (pos < size) {
    size_t run = pos;
    while (run < size && plain(static_cast<unsigned char>(iText[run]))) ++run;
    if (run > pos) {
      ioOut.append(iText, pos, run - pos);
      pos = run;
      if (pos == size) break;
    }
    char32_t cp = DecodeUtf8Char(iText, pos);
    switch (cp) {
      case '\b': ioOut += "\\b"; continue;
      case '\t': ioOut += "\\t"; continue;
      case '\n': ioOut += "\\n"; continue;
      case '\f': ioOut += "\\f"; continue;
      case '\r': ioOut += "\\r"; continue;
      case '"': ioOut += "\\\""; continue;
      case '\\': ioOut += "\\\\"; continue;
      case '/': ioOut += "\\/"; continue;
      default: break;
    }
    if (cp < 32 || (cp > 127 && cp < 0x10000)) {
      AppendHex4(ioOut, static_cast<unsigned>(cp));
    } else if (cp >= 0x10000) {
      char32_t v = cp - 0x10000;
      AppendHex4(ioOut, 0xD800 + static_cast<unsigned>(v >> 10));
      AppendHex4(ioOut, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      ioOut += static_cast<char>(cp);
    }
  }
  ioOut += '"';
}

void AppendNewLine(std::string& ioOut, int iLevel) {
  ioOut += "\r\n";
  ioOut.append(static_cast<size_t>(iLevel), ' ');
}

void Print(const TPersistentStorage& iNode, bool iIndent, bool iEscape, int iLevel, std::string& ioOut) {
  switch (iNode.GetType()) {
    case ptNull:
    case ptDateTime: ioOut += "null"; return;
    case ptBoolean: ioOut += static_cast<const TPersistentBoolean&>(iNode).GetValue() ? "true" : "false"; return;
    case ptNumber: {
      double v = static_cast<const TPersistentNumber&>(iNode).GetValue();
      // JSON has no text for NaN or infinity; writing one would make the file unreadable.
      ioOut += std::isfinite(v) ? FloatToText(v) : "null";
      return;
    }
    case ptString: AppendQuoted(ioOut, static_cast<const TPersistentString&>(iNode).GetValue(), iEscape); return;
    case ptArray: {
      const auto& array = static_cast<const TPersistentArray&>(iNode);
      if (array.GetCount() == 0) {
        ioOut += "[]";
        return;
      }
      ioOut += '[';
      bool first = true;
      for (const auto& item : array) {
        if (!first) ioOut += ',';
        first = false;
        if (iIndent) AppendNewLine(ioOut, iLevel + 1);
        if (item)
          Print(*item, iIndent, iEscape, iLevel + 1, ioOut);
        else
          ioOut += "null";
      }
      if (iIndent) AppendNewLine(ioOut, iLevel);
      ioOut += ']';
      return;
    }
    case ptObject: {
      const auto& object = static_cast<const TPersistentObject&>(iNode);
      if (object.GetCount() == 0) {
        ioOut += "{}";
        return;
      }
      ioOut += '{';
      bool first = true;
      for (const auto& [name, value] : object.Members()) {
        if (!first) ioOut += ',';
        first = false;
        if (iIndent) AppendNewLine(ioOut, iLevel + 1);
        AppendQuoted(ioOut, name, iEscape);
        ioOut += iIndent ? ": " : ":";
        if (value)
          Print(*value, iIndent, iEscape, iLevel + 1, ioOut);
        else
          ioOut += "null";
      }
      if (iIndent) AppendNewLine(ioOut, iLevel);
      ioOut += '}';
      return;
    }
  }
}

// Builds the tree straight from the parser's events, without an intermediate document.
class TTreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  IPersistentStorage Result() { return fRoot; }

  bool null() override { return Put(NewPersistentNull()); }
  bool boolean(bool iValue) override { return Put(NewPersistentBoolean(iValue)); }
  bool number_integer(number_integer_t iValue) override {
    return Put(NewPersistentNumber(static_cast<double>(iValue)));
  }
  bool number_unsigned(number_unsigned_t iValue) override {
    return Put(NewPersistentNumber(static_cast<double>(iValue)));
  }
  bool number_float(number_float_t iValue, const string_t&) override { return Put(NewPersistentNumber(iValue)); }
  bool string(string_t& iValue) override { return Put(NewPersistentString(iValue)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(NewPersistentObject()); }
  bool key(string_t& iName) override {
    fKey = std::move(iName);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(NewPersistentArray()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    fFailed = true;
    return false;
  }
  bool Failed() const { return fFailed || !fRoot || !fStack.empty(); }

 private:
  bool Put(IPersistentStorage iNode) {
    if (fStack.empty()) {
      if (!fRoot) fRoot = std::move(iNode);
      // The first complete value is the document; stop there.
      return false;
    }
    auto& top = fStack.back();
    if (top->GetType() == ptArray)
      static_cast<TPersistentArray&>(*top).Add(std::move(iNode));
    else
      static_cast<TPersistentObject&>(*top).SetValue(fKey, std::move(iNode));
    return true;
  }
  bool Open(IPersistentStorage iNode) {
    if (static_cast<int>(fStack.size()) >= MaxJsonDepth) {
      fFailed = true;
      return false;
    }
    if (!fStack.empty()) Put(iNode);
    fStack.push_back(std::move(iNode));
    return true;
  }
  bool Close() {
    IPersistentStorage node = std::move(fStack.back());
    fStack.pop_back();
    if (fStack.empty()) {
      fRoot = std::move(node);
      return false;
    }
    return true;
  }

  IPersistentStorage fRoot;
  std::vector<IPersistentStorage> fStack;
  std::string fKey;
  bool fFailed = false;
};

IPersistentStorage ParseOrNull(const std::string& iText) {
  TTreeBuilder builder;
  // Not strict: text after the first complete value is ignored.
  nlohmann::json::sax_parse(iText.begin(), iText.end(), &builder, nlohmann::json::input_format_t::json, false);
  if (builder.Failed()) return nullptr;
  return builder.Result();
}

}  // namespace

IPersistentNull TPersistentStorage::AsNull() { return CastTo<TPersistentNull>(*this, ptNull); }
IPersistentNumber TPersistentStorage::AsNumber() { return CastTo<TPersistentNumber>(*this, ptNumber); }
IPersistentString TPersistentStorage::AsString() { return CastTo<TPersistentString>(*this, ptString); }
IPersistentBoolean TPersistentStorage::AsBoolean() { return CastTo<TPersistentBoolean>(*this, ptBoolean); }
IPersistentArray TPersistentStorage::AsArray() { return CastTo<TPersistentArray>(*this, ptArray); }
IPersistentObject TPersistentStorage::AsObject() { return CastTo<TPersistentObject>(*this, ptObject); }

std::string TPersistentStorage::AsJSon(bool iIndent, bool iEscape) const {
  std::string out;
  Print(*this, iIndent, iEscape, 0, out);
  return out;
}

void TPersistentStorage::AppendJSon(std::string& ioOut, bool iIndent, bool iEscape) const {
  Print(*this, iIndent, iEscape, 0, ioOut);
}

void AppendJSonString(std::string& ioOut, const std::string& iText, bool iEscape) {
  AppendQuoted(ioOut, iText, iEscape);
}

void TPersistentStorage::Save(const std::string& iFilename) const {
  std::string text = AsJSon(true, true);
  std::ofstream file(iFilename, std::ios::binary | std::ios::trunc);
  if (!file) throw EFileError(Format("Cannot create file \"%s\". %s", iFilename, std::strerror(errno)));
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.flush();
  if (!file) throw EFileError(Format("Error writing file \"%s\". %s", iFilename, std::strerror(errno)));
}

IPersistentStorage TPersistentNull::Clone() const { return NewPersistentNull(); }
bool TPersistentNull::Equals(const IPersistentStorage& iOther) const { return iOther && iOther->GetType() == ptNull; }

IPersistentStorage TPersistentNumber::Clone() const { return NewPersistentNumber(fValue); }
bool TPersistentNumber::Equals(const IPersistentStorage& iOther) const {
  return iOther && iOther->GetType() == ptNumber && static_cast<const TPersistentNumber&>(*iOther).fValue == fValue;
}
int64_t TPersistentNumber::GetIntValue() const { return RoundHalfEven(fValue); }

IPersistentStorage TPersistentString::Clone() const { return NewPersistentString(fValue); }
bool TPersistentString::Equals(const IPersistentStorage& iOther) const {
  return iOther && iOther->GetType() == ptString && static_cast<const TPersistentString&>(*iOther).fValue == fValue;
}

IPersistentStorage TPersistentBoolean::Clone() const { return NewPersistentBoolean(fValue); }
bool TPersistentBoolean::Equals(const IPersistentStorage& iOther) const {
  return iOther && iOther->GetType() == ptBoolean && static_cast<const TPersistentBoolean&>(*iOther).fValue == fValue;
}

// --- TPersistentArray ---

IPersistentStorage TPersistentArray::Clone() const {
  auto copy = NewPersistentArray();
  copy->fItems = fItems;
  return copy;
}

bool TPersistentArray::Equals(const IPersistentStorage& iOther) const {
  if (!iOther || iOther->GetType() != ptArray) return false;
  const auto& other = static_cast<const TPersistentArray&>(*iOther);
  if (other.fItems.size() != fItems.size()) return false;
  for (size_t i = 0; i < fItems.size(); ++i) {
    if (!fItems[i] || !fItems[i]->Equals(other.fItems[i])) return false;
  }
  return true;
}

const IPersistentStorage& TPersistentArray::GetItem(int iIndex) const {
  if (iIndex < 0 || iIndex >= GetCount()) throw Exception(Format("List index out of bounds (%d)", iIndex));
  return fItems[static_cast<size_t>(iIndex)];
}

void TPersistentArray::Add(IPersistentStorage iItem) { fItems.push_back(std::move(iItem)); }

IPersistentNumber TPersistentArray::AddNumber(double iValue) {
  auto node = NewPersistentNumber(iValue);
  fItems.push_back(node);
  return node;
}

IPersistentString TPersistentArray::AddString(const std::string& iValue) {
  auto node = NewPersistentString(iValue);
  fItems.push_back(node);
  return node;
}

IPersistentBoolean TPersistentArray::AddBoolean(bool iValue) {
  auto node = NewPersistentBoolean(iValue);
  fItems.push_back(node);
  return node;
}

IPersistentObject TPersistentArray::AddObject() {
  auto node = NewPersistentObject();
  fItems.push_back(node);
  return node;
}

void TPersistentArray::Delete(int iIndex) {
  GetItem(iIndex);
  fItems.erase(fItems.begin() + iIndex);
}

// --- TPersistentObject ---

namespace {
constexpr size_t IndexThreshold = 16;
}

void TPersistentObject::RebuildIndex() const {
  fIndex.clear();
  for (size_t i = 0; i < fMembers.size(); ++i) fIndex.emplace(fMembers[i].first, static_cast<int>(i));
  fIndexValid = true;
}

int TPersistentObject::IndexOf(const std::string& iName) const {
  if (fMembers.size() < IndexThreshold) {
    for (size_t i = 0; i < fMembers.size(); ++i)
      if (fMembers[i].first == iName) return static_cast<int>(i);
    return -1;
  }
  if (!fIndexValid) RebuildIndex();
  auto it = fIndex.find(iName);
  return it == fIndex.end() ? -1 : it->second;
}

IPersistentStorage TPersistentObject::Clone() const {
  auto copy = NewPersistentObject();
  copy->fMembers = fMembers;
  return copy;
}

bool TPersistentObject::Equals(const IPersistentStorage& iOther) const {
  if (!iOther || iOther->GetType() != ptObject) return false;
  const auto& other = static_cast<const TPersistentObject&>(*iOther);
  if (other.fMembers.size() != fMembers.size()) return false;
  for (const auto& [name, value] : fMembers) {
    int index = other.IndexOf(name);
    if (index < 0 || !value || !value->Equals(other.fMembers[static_cast<size_t>(index)].second)) return false;
  }
  return true;
}

void TPersistentObject::GetNames(std::vector<std::string>& oNames) const {
  oNames.clear();
  for (const auto& member : fMembers) oNames.push_back(member.first);
}

IPersistentStorage TPersistentObject::GetValue(const std::string& iName) const {
  int index = IndexOf(iName);
  if (index < 0) throw Exception(Format("No such item: %s", iName));
  return fMembers[static_cast<size_t>(index)].second;
}

IPersistentArray TPersistentObject::GetValues() const {
  auto array = NewPersistentArray();
  for (const auto& member : fMembers) array->Add(member.second);
  return array;
}

bool TPersistentObject::TryGetValue(const std::string& iName, IPersistentStorage& oValue) const {
  int index = IndexOf(iName);
  oValue = index < 0 ? nullptr : fMembers[static_cast<size_t>(index)].second;
  return index >= 0;
}

IPersistentStorage TPersistentObject::FindValue(const std::string& iName) const {
  int index = IndexOf(iName);
  return index < 0 ? nullptr : fMembers[static_cast<size_t>(index)].second;
}

double TPersistentObject::FindNumber(const std::string& iName, double iDefault) const {
  auto value = FindValue(iName);
  if (!value || value->GetType() != ptNumber) return iDefault;
  return static_cast<const TPersistentNumber&>(*value).GetValue();
}

int64_t TPersistentObject::FindInteger(const std::string& iName, int64_t iDefault) const {
  auto value = FindValue(iName);
  if (!value || value->GetType() != ptNumber) return iDefault;
  return static_cast<const TPersistentNumber&>(*value).GetIntValue();
}

std::string TPersistentObject::FindString(const std::string& iName, const std::string& iDefault) const {
  auto value = FindValue(iName);
  if (!value) return iDefault;
  if (value->GetType() == ptString) return static_cast<const TPersistentString&>(*value).GetValue();
  if (value->GetType() == ptNumber) return FloatToText(static_cast<const TPersistentNumber&>(*value).GetValue());
  return iDefault;
}

bool TPersistentObject::FindBoolean(const std::string& iName, bool iDefault) const {
  auto value = FindValue(iName);
  if (!value || value->GetType() != ptBoolean) return iDefault;
  return static_cast<const TPersistentBoolean&>(*value).GetValue();
}

bool TPersistentObject::FindArray(const std::string& iName, IPersistentArray& oResult) const {
  auto value = FindValue(iName);
  oResult = value && value->GetType() == ptArray ? std::static_pointer_cast<TPersistentArray>(value) : nullptr;
  return oResult != nullptr;
}

bool TPersistentObject::FindObject(const std::string& iName, IPersistentObject& oResult) const {
  auto value = FindValue(iName);
  oResult = value && value->GetType() == ptObject ? std::static_pointer_cast<TPersistentObject>(value) : nullptr;
  return oResult != nullptr;
}

IPersistentObject TPersistentObject::FindObjectOrEmpty(const std::string& iName) const {
  IPersistentObject result;
  return FindObject(iName, result) ? result : NewPersistentObject();
}

IPersistentArray TPersistentObject::FindArrayOrEmpty(const std::string& iName) const {
  IPersistentArray result;
  return FindArray(iName, result) ? result : NewPersistentArray();
}

void TPersistentObject::Add(const std::string& iName, IPersistentStorage iItem) {
  if (IndexOf(iName) >= 0) throw Exception(Format("Duplicate name: %s", iName));
  fMembers.emplace_back(iName, std::move(iItem));
  if (fIndexValid) fIndex.emplace(iName, static_cast<int>(fMembers.size() - 1));
}

void TPersistentObject::SetValue(const std::string& iName, IPersistentStorage iItem) {
  int index = IndexOf(iName);
  if (index >= 0) {
    fMembers[static_cast<size_t>(index)].second = std::move(iItem);
    return;
  }
  fMembers.emplace_back(iName, std::move(iItem));
  if (fIndexValid) fIndex.emplace(iName, static_cast<int>(fMembers.size() - 1));
}

TPersistentObject& TPersistentObject::SetNull(const std::string& iName) {
  SetValue(iName, NewPersistentNull());
  return *this;
}
TPersistentObject& TPersistentObject::SetNumber(const std::string& iName, double iValue) {
  SetValue(iName, NewPersistentNumber(iValue));
  return *this;
}
TPersistentObject& TPersistentObject::SetString(const std::string& iName, const std::string& iValue) {
  SetValue(iName, NewPersistentString(iValue));
  return *this;
}
TPersistentObject& TPersistentObject::SetBoolean(const std::string& iName, bool iValue) {
  SetValue(iName, NewPersistentBoolean(iValue));
  return *this;
}
TPersistentObject& TPersistentObject::SetArray(const std::string& iName, IPersistentArray iArray) {
  SetValue(iName, std::move(iArray));
  return *this;
}
TPersistentObject& TPersistentObject::SetObject(const std::string& iName, IPersistentObject iObject) {
  SetValue(iName, std::move(iObject));
  return *this;
}

IPersistentArray TPersistentObject::CreateArray(const std::string& iName) {
  auto array = NewPersistentArray();
  Add(iName, array);
  return array;
}

IPersistentObject TPersistentObject::CreateObject(const std::string& iName) {
  auto object = NewPersistentObject();
  Add(iName, object);
  return object;
}

IPersistentObject TPersistentObject::FindOrCreateObject(const std::string& iName) {
  IPersistentObject result;
  return FindObject(iName, result) ? result : CreateObject(iName);
}

IPersistentArray TPersistentObject::FindOrCreateArray(const std::string& iName) {
  IPersistentArray result;
  return FindArray(iName, result) ? result : CreateArray(iName);
}

void TPersistentObject::DeleteValue(const std::string& iName) {
  int index = IndexOf(iName);
  if (index < 0) return;
  fMembers.erase(fMembers.begin() + index);
  fIndexValid = false;
}

TPersistentObject& TPersistentObject::Merge(const IPersistentObject& iValue) {
  if (!iValue) return *this;
  for (const auto& [name, value] : iValue->Members()) SetValue(name, value);
  return *this;
}

// --- module functions ---

IPersistentObject NewPersistentObject() { return std::make_shared<TPersistentObject>(); }
IPersistentArray NewPersistentArray() { return std::make_shared<TPersistentArray>(); }
IPersistentNumber NewPersistentNumber(double iValue) { return std::make_shared<TPersistentNumber>(iValue); }
IPersistentString NewPersistentString(const std::string& iValue) { return std::make_shared<TPersistentString>(iValue); }
IPersistentBoolean NewPersistentBoolean(bool iValue) { return std::make_shared<TPersistentBoolean>(iValue); }
IPersistentNull NewPersistentNull() { return std::make_shared<TPersistentNull>(); }

IPersistentStorage DeepCopyPersistent(const IPersistentStorage& iNode) {
  if (!iNode) return nullptr;
  switch (iNode->GetType()) {
    case ptArray: {
      auto copy = NewPersistentArray();
      for (const auto& item : static_cast<const TPersistentArray&>(*iNode)) copy->Add(DeepCopyPersistent(item));
      return copy;
    }
    case ptObject: {
      auto copy = NewPersistentObject();
      for (const auto& [name, value] : static_cast<const TPersistentObject&>(*iNode).Members())
        copy->SetValue(name, DeepCopyPersistent(value));
      return copy;
    }
    default: return iNode->Clone();
  }
}

IPersistentObject DeepCopyPersistentObject(const IPersistentObject& iObject) {
  return std::static_pointer_cast<TPersistentObject>(DeepCopyPersistent(iObject));
}

void SavePersistentAtomically(const IPersistentStorage& iNode, const std::string& iFilename, unsigned iMode) {
  std::string text = iNode->AsJSon(true, true);
  std::string temporary = iFilename + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, iMode);
  if (fd < 0) throw EFileError(Format("Cannot create file \"%s\". %s", temporary, std::strerror(errno)));
  // open() applies the umask; the mode asked for is what the file gets.
  ::fchmod(fd, iMode);
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      throw EFileError(Format("Error writing file \"%s\". %s", temporary, std::strerror(error)));
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    throw EFileError(Format("Error writing file \"%s\". %s", temporary, std::strerror(error)));
  }
  if (::rename(temporary.c_str(), iFilename.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    throw EFileError(Format("Cannot rename \"%s\" to \"%s\". %s", temporary, iFilename, std::strerror(error)));
  }
  // The rename itself reaches the disk with the folder.
  std::string folder =
      iFilename.substr(0, iFilename.find_last_of('/') == std::string::npos ? 0 : iFilename.find_last_of('/'));
  int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

IPersistentStorage ParsePersistentJSON(const std::string& iText) {
  auto result = ParseOrNull(iText);
  if (!result) throw Exception("Not a valid JSON object");
  return result;
}

std::string DecodeTextFileBytes(const std::string& iBytes) {
  if (iBytes.size() >= 2 && static_cast<unsigned char>(iBytes[0]) == 0xFF &&
      static_cast<unsigned char>(iBytes[1]) == 0xFE)
    return Utf16LeToUtf8(std::string_view(iBytes).substr(2));
  std::string_view text(iBytes);
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (IsValidUtf8(text)) return std::string(text);
  return Latin1ToUtf8(iBytes);
}

IPersistentStorage LoadPersistentFromFile(const std::string& iFilename) {
  std::ifstream file(iFilename, std::ios::binary);
  if (!file) throw EFileError(Format("Cannot open file \"%s\". %s", iFilename, std::strerror(errno)));
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) throw EFileError(Format("Error reading file \"%s\". %s", iFilename, std::strerror(errno)));
  auto result = ParseOrNull(DecodeTextFileBytes(content.str()));
  if (!result) throw Exception("Not a valid JSON value");
  return result;
}

}  // namespace quintor
