// Random bytes as a stream of ECP frames: every frame either decodes to a message whose data
// fits the frame, or is refused; a decoded message encodes back to a frame that decodes the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Protocols/DHDECP/ECPFrame.h"

using namespace quintor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
  for (size_t at = 0; at + ECPFrameSize <= iSize; at += ECPFrameSize) {
    TECPMessage message;
    if (!DecodeECPFrame(iData + at, message)) {
      if (iData[at] <= ECPMaxFrameData) std::abort();
      continue;
    }
    if (message.Length > ECPMaxFrameData) std::abort();
    std::string data(reinterpret_cast<const char*>(message.Data.data()), message.Length);
    std::string frame = EncodeECPMessage(message.ID, data);
    if (frame.size() != ECPFrameSize) std::abort();
    TECPMessage again;
    if (!DecodeECPFrame(reinterpret_cast<const uint8_t*>(frame.data()), again)) std::abort();
    if (again.ID != (message.ID & 0x1FFFFFFF) || again.Length != message.Length || again.Data != message.Data)
      std::abort();
    (void)IsECPCrosspointID(message.ID);
  }
  return 0;
}
