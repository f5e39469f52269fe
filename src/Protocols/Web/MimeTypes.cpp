#include "Protocols/Web/MimeTypes.h"

#include <fstream>
#include <sstream>

#include "Classes/Utils.h"

namespace quintor {

namespace {

// Enough for a web page that uses the API, on systems without a table.
const std::pair<const char*, const char*> kBuiltIn[] = {
    {"html", "text/html"},       {"htm", "text/html"},
    {"css", "text/css"},         {"js", "text/javascript"},
    {"mjs", "text/javascript"},  {"json", "application/json"},
    {"txt", "text/plain"},       {"xml", "application/xml"},
    {"svg", "image/svg+xml"},    {"png", "image/png"},
    {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},        {"ico", "image/vnd.microsoft.icon"},
    {"webp", "image/webp"},      {"woff", "font/woff"},
    {"woff2", "font/woff2"},     {"ttf", "font/ttf"},
    {"pdf", "application/pdf"},  {"wasm", "application/wasm"},
    {"map", "application/json"},
};

}  // namespace

TMimeTypes::TMimeTypes(const std::string& iTableFile) {
  std::ifstream file(iTableFile);
  std::string line;
  while (std::getline(file, line)) {
    auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string type, extension;
    if (!(words >> type)) continue;
    while (words >> extension) fTypes.emplace(LowerCaseAscii(extension), type);  // the first entry wins
  }
  if (!fTypes.empty()) return;
  for (const auto& [extension, type] : kBuiltIn) fTypes.emplace(extension, type);
}

const TMimeTypes& TMimeTypes::System() {
  static const TMimeTypes sTypes("/etc/mime.types");
  return sTypes;
}

std::string TMimeTypes::ForFileName(const std::string& iFileName) const {
  auto slash = iFileName.find_last_of('/');
  auto dot = iFileName.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
  auto found = fTypes.find(LowerCaseAscii(iFileName.substr(dot + 1)));
  return found == fTypes.end() ? "application/octet-stream" : found->second;
}

}  // namespace quintor
