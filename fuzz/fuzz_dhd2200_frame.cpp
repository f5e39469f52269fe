// Random bytes as what an RM2200D surface sends: cut into messages whole and in chunks the input
// chooses (both readings must agree), each message framed again and read back the same, and
// handed to the surface state. Every state published is one of the type's own parameters, of
// its declared type; the LCD texts are valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Classes/TextEncoding.h"
#include "Protocols/DHD2200/DHD2200Connection.h"

using namespace quintor;

namespace {

const std::unordered_map<std::string, TParameterValueType>& Declared() {
  static const auto sDeclared = [] {
    TDHD2200ConnectionConfigData config;
    config.InitNew();
    std::unordered_map<std::string, TParameterValueType> declared;
    for (const auto& info : config.GetParameterList()) declared[info.ID] = info.ValueDefinition.ValueType;
    return declared;
  }();
  return sDeclared;
}

struct TReading {
  std::vector<std::string> Messages;
  size_t Dropped = 0;
  bool operator==(const TReading&) const = default;
};

TReading Read(std::string_view iBytes, size_t iChunk) {
  TReading reading;
  TDHD2200FrameReader reader(
      [&](const uint8_t* iData, size_t iLength) {
        if (iLength == 0 || iLength > DHD2200MaxData) std::abort();
        reading.Messages.emplace_back(reinterpret_cast<const char*>(iData), iLength);
      },
      [&](size_t iAnnounced, size_t iReceived) {
        if (iAnnounced == 0 ? iReceived != 0 : iReceived >= iAnnounced) std::abort();
        ++reading.Dropped;
      });
  for (size_t at = 0; at < iBytes.size(); at += iChunk) reader.Feed(iBytes.substr(at, iChunk));
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
  if (iSize == 0) return 0;
  const size_t chunk = 1 + iData[0] % 16;
  std::string_view bytes(reinterpret_cast<const char*>(iData + 1), iSize - 1);
  auto whole = Read(bytes, bytes.size() + 1);
  if (!(Read(bytes, chunk) == whole)) std::abort();

  static const TCodePage sCodePage("CP1252");
  TDHD2200SurfaceState surface(sCodePage, [](const std::string& iParameter, const TParameterValue& iValue) {
    auto found = Declared().find(iParameter);
    if (found == Declared().end() || found->second != iValue.ValueType) std::abort();
    if (iValue.ValueType == pvtString && !IsValidUtf8(iValue.StringValue)) std::abort();
  });
  for (const auto& message : whole.Messages) {
    std::string frame = EncodeDHD2200Packet(message);
    // The start byte appears nowhere but at the start.
    if (frame.find('\xFD', 1) != std::string::npos) std::abort();
    auto again = Read(frame, 3);
    if (again.Messages.size() != 1 || again.Messages[0] != message || again.Dropped != 0) std::abort();
    surface.HandleMessage(reinterpret_cast<const uint8_t*>(message.data()), message.size());
  }
  return 0;
}
