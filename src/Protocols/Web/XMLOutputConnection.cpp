#include "Protocols/Web/XMLOutputConnection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "Classes/TextEncoding.h"
#include "Classes/Utils.h"

namespace quintor {

namespace {

const bool sRegistered = TConnectionTypeRegistry::RegisterConnectionType(
    TConnectionTypeInfo::Create<TXMLOutputConnection, TXMLOutputConnectionConfigData>());

// Keeps all the user wrote: declaration, doctype, comments, processing instructions and the
// layout. The file is written with the template's own indentation; indenting it afresh would
// add white space to the text of elements that mix text and children.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_declaration | pugi::parse_doctype |
                                   pugi::parse_comments | pugi::parse_pi | pugi::parse_ws_pcdata;

bool IsNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsXMLChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

struct TStringWriter : pugi::xml_writer {
  std::string Text;
  void write(const void* iData, size_t iSize) override { Text.append(static_cast<const char*>(iData), iSize); }
};

// "Start-end tags mismatch (line 3, column 7)"
std::string ParseErrorText(const std::string& iText, const pugi::xml_parse_result& iResult) {
  const size_t offset = std::min(static_cast<size_t>(std::max<ptrdiff_t>(iResult.offset, 0)), iText.size());
  const size_t line =
      static_cast<size_t>(std::count(iText.begin(), iText.begin() + static_cast<ptrdiff_t>(offset), '\n')) + 1;
  const size_t lineStart = iText.rfind('\n', offset == 0 ? 0 : offset - 1);
  const size_t column = offset - (lineStart == std::string::npos || offset == 0 ? 0 : lineStart + 1) + 1;
  return Format("%s (line %d, column %d)", iResult.description(), line, column);
}

// Attributes everywhere; the text of elements that hold nothing but text. Text beside child
// elements stays as written. Iterative: a deeply nested template cannot exhaust the stack.
void SubstituteTree(pugi::xml_node iRoot, const TXMLVariableValues& iValues, size_t iLongestName) {
  std::vector<pugi::xml_node> pending{iRoot};
  while (!pending.empty()) {
    pugi::xml_node element = pending.back();
    pending.pop_back();
    for (pugi::xml_attribute attribute : element.attributes())
      attribute.set_value(ReplaceXMLVariables(attribute.value(), iValues, iLongestName).c_str());
    pugi::xml_node first = element.first_child();
    if (first && !first.next_sibling() && (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata)) {
      first.set_value(ReplaceXMLVariables(first.value(), iValues, iLongestName).c_str());
      continue;
    }
    for (pugi::xml_node child : element.children())
      if (child.type() == pugi::node_element) pending.push_back(child);
  }
}

}  // namespace

// --- Configuration ---

const TConnectionClassAttributes& TXMLOutputConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{.Parent = &TBaseParameterConnectionConfigData::Attributes(),
                                                      .ID = "XMLOutput",
                                                      .Category = "Internal",
                                                      .Description = "XML File Output"};
  return sAttributes;
}

const TConnectionConfigFields& TXMLOutputConnectionConfigData::ConfigFields() {
  using F = TConnectionConfigField<TXMLOutputConnectionConfigData>;
  using Self = TXMLOutputConnectionConfigData;
  static const TConnectionConfigFields sFields = TBaseParameterConnectionConfigData::ConfigFields().With({
      F::String("Filename", &Self::Filename),
      F::String("Template", &Self::Template),
  });
  return sFields;
}

void TXMLOutputConnectionConfigData::DoEnumerateParameters(const TAddParameter& iAdd) const {
  TBaseParameterConnectionConfigData::DoEnumerateParameters(iAdd);
  const auto text = TParameterValueDefinition::NewString();
  for (const auto& name : GetXMLTemplateVariables(Template)) iAdd(TParameterInfo(name, name, "", text, {tsCanWrite}));
}

// --- Helpers ---

std::vector<std::string> GetXMLTemplateVariables(const std::string& iTemplate) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;  // lower case
  for (size_t pos = iTemplate.find('$'); pos != std::string::npos; pos = iTemplate.find('$', pos + 1)) {
    size_t end = pos + 1;
    while (end < iTemplate.size() && IsNameChar(iTemplate[end])) ++end;
    if (end == pos + 1) continue;
    std::string name = iTemplate.substr(pos + 1, end - pos - 1);
    if (seen.insert(LowerCaseAscii(name)).second) names.push_back(std::move(name));
    pos = end - 1;
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return LowerCaseAscii(a) < LowerCaseAscii(b); });
  return names;
}

std::string ReplaceXMLVariables(std::string_view iText, const TXMLVariableValues& iValues, size_t iLongestName) {
  std::string out;
  out.reserve(iText.size());
  size_t pos = 0;
  while (pos < iText.size()) {
    const size_t dollar = iText.find('$', pos);
    if (dollar == std::string_view::npos) break;
    out.append(iText.substr(pos, dollar - pos));
    size_t run = 0;
    while (dollar + 1 + run < iText.size() && run < iLongestName && IsNameChar(iText[dollar + 1 + run])) ++run;
    pos = dollar + 1;
    out.push_back('$');
    for (size_t length = run; length > 0; --length) {
      auto found = iValues.find(iText.substr(dollar + 1, length));
      if (found == iValues.end()) continue;
      out.pop_back();
      out += found->second;
      pos = dollar + 1 + length;
      break;
    }
  }
  out.append(iText.substr(pos));
  return out;
}

std::string XMLSafeText(std::string_view iText) {
  bool clean = IsValidUtf8(iText);
  for (size_t i = 0; clean && i < iText.size(); ++i) {
    const auto c = static_cast<unsigned char>(iText[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') clean = false;
  }
  // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are valid UTF-8 but no XML characters.
  if (clean && iText.find("\xEF\xBF\xBE") == std::string_view::npos &&
      iText.find("\xEF\xBF\xBF") == std::string_view::npos)
    return std::string(iText);
  std::string out;
  out.reserve(iText.size());
  size_t pos = 0;
  while (pos < iText.size()) {
    const char32_t c = DecodeUtf8Char(iText, pos);
    if (IsXMLChar(c)) AppendUtf8(out, c);
  }
  return out;
}

void ReplaceFileContents(const std::string& iFilename, const std::string& iBytes) {
  static std::atomic<uint64_t> sCounter{0};
  auto fail = [&](const std::string& iWhat) {
    throw std::system_error(errno, std::generic_category(), iWhat + " " + iFilename);
  };
  std::string temp;
  int handle = -1;
  // A name left behind by a crash is skipped, never overwritten.
  for (int attempt = 0; handle < 0 && attempt < 100; ++attempt) {
    temp = iFilename + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(sCounter.fetch_add(1));
    handle = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (handle < 0 && errno != EEXIST) break;
  }
  if (handle < 0) fail("Cannot write");
  // The file keeps the permissions someone gave it (changed only when they differ: every
  // change of an inode costs the file system a journal entry).
  struct stat existing {
  }, created{};
  if (::stat(iFilename.c_str(), &existing) == 0 && ::fstat(handle, &created) == 0 &&
      (existing.st_mode & 07777) != (created.st_mode & 07777))
    ::fchmod(handle, existing.st_mode & 07777);
  size_t done = 0;
  while (done < iBytes.size()) {
    const ssize_t written = ::write(handle, iBytes.data() + done, iBytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int error = errno;
      ::close(handle);
      ::unlink(temp.c_str());
      errno = error;
      fail("Cannot write");
    }
    done += static_cast<size_t>(written);
  }
  if (::close(handle) != 0 || ::rename(temp.c_str(), iFilename.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    errno = error;
    fail("Cannot write");
  }
}

namespace {

// A relative name is one in the root folder, not in whatever directory the program was started
// from (the service's is "/", where it may not write).
std::string ResolveOutputFilename(const std::string& iFilename, const TConnectionContext& iContext) {
  if (iFilename.empty() || iFilename.front() == '/' || iContext.RootFolder.empty()) return iFilename;
  return iContext.RootFolder + iFilename;
}

}  // namespace

// --- TXMLOutputConnection ---

TXMLOutputConnection::TXMLOutputConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TTypedConnection(iContext, iConfigData), fFilename(ResolveOutputFilename(TypedConfigData().Filename, iContext)) {
  const std::string& text = TypedConfigData().Template;
  const auto result = fTemplate.load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_utf8);
  if (!result) throw EConnectionError("Error parsing XML template: " + ParseErrorText(text, result));
  size_t roots = 0;
  for (pugi::xml_node child : fTemplate.children())
    if (child.type() == pugi::node_element) ++roots;
  // The parser takes fragments; a reader of the file would not.
  if (roots != 1)
    throw EConnectionError(roots == 0 ? "Error parsing XML template: No document element found"
                                      : "Error parsing XML template: More than one root element");
  if (fFilename.empty()) throw EConnectionError("Filename is empty");
  // The file is written in UTF-8 whatever the template's declaration said.
  for (pugi::xml_node child : fTemplate.children())
    if (child.type() == pugi::node_declaration && child.attribute("encoding"))
      child.attribute("encoding").set_value("UTF-8");
  fVariables = GetXMLTemplateVariables(text);
  TLockGuard lock(fValuesLock);
  for (const auto& name : fVariables) {
    fValues.emplace(name, std::string());
    fLongestName = std::max(fLongestName, name.size());
  }
}

TXMLOutputConnection::~TXMLOutputConnection() = default;

void TXMLOutputConnection::DoSetParameter(TSetParameterInfo& ioInfo) {
  if (!SetVariable(ioInfo.Parameter, ioInfo.Value.ToString())) return;
  ioInfo.Handled = true;
  ioInfo.Echo = true;
}

bool TXMLOutputConnection::SetVariable(const std::string& iName, const std::string& iValue) {
  TLockGuard lock(fValuesLock);
  auto found = fValues.find(iName);
  if (found == fValues.end()) return false;
  found->second = XMLSafeText(iValue);
  ReplaceFileContents(fFilename, Render());
  return true;
}

std::string TXMLOutputConnection::Render() {
  pugi::xml_document document;
  document.reset(fTemplate);
  SubstituteTree(document.document_element(), fValues, fLongestName);
  // Node by node: the parser keeps no white space between the nodes outside the root, so each
  // goes on a line of its own.
  TStringWriter writer;
  if (document.first_child().type() != pugi::node_declaration)
    writer.Text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  for (pugi::xml_node node : document.children()) {
    node.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
    writer.Text += '\n';
  }
  return std::move(writer.Text);
}

}  // namespace quintor
