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
    // Numbers keep 15 significant digits, so the first print may round; printing what it reads
    // back must then give the same text.
    auto again = quintor::ParsePersistentJSON(text);
    if (again->AsJSon(true, true) != text) __builtin_trap();
    tree->AsJSon(false, false);
  } catch (const quintor::Exception&) {
  }
  return 0;
}
