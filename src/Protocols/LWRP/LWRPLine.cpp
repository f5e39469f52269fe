#include "Protocols/LWRP/LWRPLine.h"

#include <cstring>

#include "Classes/Exceptions.h"
#include "Classes/TextEncoding.h"

namespace quintor {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool HasHighByte(std::string_view iText) {
  for (char c : iText)
    if (static_cast<unsigned char>(c) > 127) return true;
  return false;
}

// The end of the token that starts at iStart: spaces end it outside a quoted stretch; inside
// one, backslash + quote stays in the token and a lone quote closes the stretch.
size_t TokenEnd(std::string_view iLine, size_t iStart) {
  bool quoted = false;
  size_t at = iStart;
  while (at < iLine.size()) {
    char c = iLine[at];
    if (quoted) {
      if (c == '\\' && at + 1 < iLine.size() && iLine[at + 1] == '"') {
        at += 2;
        continue;
      }
      if (c == '"') quoted = false;
    } else if (c == ' ') {
      break;
    } else if (c == '"') {
      quoted = true;
    }
    ++at;
  }
  return at;
}

void UnquoteValue(std::string_view iValue, std::string& oValue) {
  oValue.clear();
  if (iValue.empty() || iValue.front() != '"') {
    oValue.assign(iValue);
    return;
  }
  std::string_view inner = iValue.size() >= 2 ? iValue.substr(1, iValue.size() - 2) : std::string_view();
  for (size_t at = 0; at < inner.size(); ++at) {
    if (inner[at] == '\\' && at + 1 < inner.size() && inner[at + 1] == '"') {
      oValue += '"';
      ++at;
    } else {
      oValue += inner[at];
    }
  }
}

}  // namespace

const std::string* TLWRPLine::Find(std::string_view iName) const {
  for (const auto& param : Params)
    if (param.Name == iName) return &param.Value;
  return nullptr;
}

void TLWRPLine::Clear() {
  Command.clear();
  Args.clear();
  Params.clear();
}

bool ParseLWRPLine(std::string_view iLine, TLWRPLine& oLine) {
  oLine.Clear();
  bool first = true;
  size_t at = 0;
  while (at < iLine.size()) {
    if (iLine[at] == ' ') {
      ++at;
      continue;
    }
    size_t end = TokenEnd(iLine, at);
    std::string_view token = iLine.substr(at, end - at);
    at = end;
    if (first) {
      oLine.Command.assign(token);
      first = false;
      continue;
    }
    size_t colon = token.find(':');
    if (colon == std::string_view::npos || colon == 0 || token.front() == '"') {
      oLine.Args.emplace_back(token);
      continue;
    }
    std::string_view name = token.substr(0, colon);
    TLWRPParam* param = nullptr;
    for (auto& existing : oLine.Params)
      if (existing.Name == name) param = &existing;
    if (!param) {
      param = &oLine.Params.emplace_back();
      param->Name.assign(name);
    }
    UnquoteValue(token.substr(colon + 1), param->Value);
  }
  return !first;
}

std::string EscapeLWRPString(std::string_view iText) {
  std::string escaped;
  escaped.reserve(iText.size());
  for (char c : iText) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

void LWRPTextFromWire(std::string_view iBytes, std::string& oText) {
  oText.clear();
  for (char c : iBytes) {
    if (static_cast<unsigned char>(c) > 127)
      oText += kReplacement;
    else
      oText += c;
  }
}

std::string LWRPAscii(std::string_view iUtf8) {
  if (!HasHighByte(iUtf8)) return std::string(iUtf8);
  std::string ascii;
  ascii.reserve(iUtf8.size());
  size_t at = 0;
  while (at < iUtf8.size()) {
    char32_t code = DecodeUtf8Char(iUtf8, at);
    ascii += code < 128 ? static_cast<char>(code) : '?';
  }
  return ascii;
}

bool LWRPHasControlCharacter(std::string_view iText) {
  for (char c : iText) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

std::string LWRPQuotedValueProblem(std::string_view iAscii) {
  for (char c : iAscii) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return Format("it holds the control character %.2X", int{byte});
  }
  if (!iAscii.empty() && iAscii.back() == '\\') return "it ends with a backslash";
  return {};
}

// --- TLWRPLineReader ---

TLWRPLineReader::TLWRPLineReader(TLineEvent iOnLine, TOverlongEvent iOnOverlong)
    : fOnLine(std::move(iOnLine)), fOnOverlong(std::move(iOnOverlong)) {}

void TLWRPLineReader::Reset() {
  fLine.clear();
  fDiscarding = false;
  fDiscarded = 0;
}

void TLWRPLineReader::Deliver(std::string_view iLine) {
  if (!iLine.empty() && iLine.back() == '\r') iLine.remove_suffix(1);
  if (!HasHighByte(iLine)) {
    fOnLine(iLine);
    return;
  }
  LWRPTextFromWire(iLine, fDecoded);
  fOnLine(fDecoded);
}

void TLWRPLineReader::Feed(std::string_view iBytes) {
  while (!iBytes.empty()) {
    const void* found = std::memchr(iBytes.data(), '\n', iBytes.size());
    size_t length = found ? static_cast<size_t>(static_cast<const char*>(found) - iBytes.data()) : iBytes.size();
    std::string_view piece = iBytes.substr(0, length);
    iBytes.remove_prefix(found ? length + 1 : length);

    if (!fDiscarding && fLine.size() + piece.size() > LWRPMaxLineLength) {
      fDiscarding = true;
      fDiscarded = fLine.size();
      fLine.clear();
      fLine.shrink_to_fit();
    }
    if (fDiscarding) {
      fDiscarded += piece.size();
      if (!found) continue;
      fDiscarding = false;
      size_t dropped = fDiscarded;
      fDiscarded = 0;
      fOnOverlong(dropped);
      continue;
    }
    if (!found) {
      fLine.append(piece);
      continue;
    }
    if (fLine.empty()) {
      Deliver(piece);  // the common case: the whole line in one chunk, no copy
    } else {
      fLine.append(piece);
      std::string line;
      line.swap(fLine);
      Deliver(line);
      line.clear();
      fLine.swap(line);  // keeps the capacity for the next split line
    }
  }
}

}  // namespace quintor
