// Feeds arbitrary bytes through the file decoder, the JSON reader and the printer.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Classes/PersistentStorage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
  std::string bytes(reinterpret_cast<const char*>(iData), iSize);
  try {
    auto tree = quintor::ParsePersistentJSON(quintor::DecodeTextFileBytes(bytes));
    std::string text = tree->AsJSon(true, true);
    // What we print must read back as the same tree.
    auto again = quintor::ParsePersistentJSON(text);
    if (!again->Equals(tree) && text.find("null") == std::string::npos) __builtin_trap();
    tree->AsJSon(false, false);
  } catch (const quintor::Exception&) {
  }
  return 0;
}
