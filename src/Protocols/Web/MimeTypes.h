#pragma once

// Content types by file extension, from the system's table (/etc/mime.types) when there is one,
// else from a small built-in table.

#include <string>
#include <unordered_map>

namespace quintor {

class TMimeTypes {
 public:
  // Reads iTableFile ("type ext ext ..." lines, "#" comments); the built-in table when the file
  // cannot be read or holds nothing.
  explicit TMimeTypes(const std::string& iTableFile);
  // The system's table, read once (any thread).
  static const TMimeTypes& System();

  // Case-less by extension; "application/octet-stream" when unknown.
  std::string ForFileName(const std::string& iFileName) const;
  size_t GetCount() const { return fTypes.size(); }

 private:
  std::unordered_map<std::string, std::string> fTypes;  // lower-case extension -> type
};

}  // namespace quintor
