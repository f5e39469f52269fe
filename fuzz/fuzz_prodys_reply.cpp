// Random bytes as what a Prodys codec answers: cut into replies whole and in chunks the input
// chooses (both readings must agree), each reply framed again and read back the same, and
// handed to a ProntoNet and an IkusNet line as their poll replies. No reply is taken beyond the
// size bound; every state published is one of the types' own parameters, of its declared type,
// with valid UTF-8 texts; the connected flag follows the status; the same reply twice
// publishes nothing the second time.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Classes/TextEncoding.h"
#include "Protocols/Prodys/IkusNetConnection.h"
#include "Protocols/Prodys/ProntoNetControlConnection.h"

using namespace quintor;

namespace {

const std::unordered_map<std::string, TParameterValueType>& Declared() {
  static const auto sDeclared = [] {
    std::unordered_map<std::string, TParameterValueType> declared;
    TProntoNetControlConnectionConfigData pronto;
    pronto.InitNew();
    pronto.LineCount = 2;
    TIkusNetConnectionConfigData ikus;
    ikus.InitNew();
    ikus.CodecCount = 2;
    ikus.LineCount = 10;
    for (const auto& info : pronto.GetParameterList()) declared[info.ID] = info.ValueDefinition.ValueType;
    for (const auto& info : ikus.GetParameterList()) declared[info.ID] = info.ValueDefinition.ValueType;
    return declared;
  }();
  return sDeclared;
}

struct TReading {
  std::vector<TReceivedPacket> Replies;
  bool TooLarge = false;
  size_t Left = 0;  // bytes of a reply still incomplete at the end
};

TReading Read(std::string_view iBytes, size_t iChunk) {
  TReading reading;
  TProdysReplyReader reader;
  size_t at = 0;
  while (at < iBytes.size() && !reading.TooLarge) {
    const std::string_view piece = iBytes.substr(at, iChunk);
    size_t used = 0;
    while (used < piece.size()) {
      const size_t taken = reader.Feed(piece.substr(used));
      used += taken;
      if (reader.TooLarge()) {
        if (reader.AnnouncedSize() <= ProdysMaxReplyData) std::abort();
        reading.TooLarge = true;
        break;
      }
      if (!reader.Complete()) {
        if (taken != piece.size() - (used - taken)) std::abort();
        continue;
      }
      auto packet = reader.TakePacket();
      if (packet.DataSize != packet.Data.size() || packet.DataSize > ProdysMaxReplyData) std::abort();
      reading.Replies.push_back(std::move(packet));
    }
    at += iChunk;
  }
  reading.Left = reader.ReceivedBytes();
  return reading;
}

bool SameReplies(const TReading& iA, const TReading& iB) {
  if (iA.Replies.size() != iB.Replies.size() || iA.TooLarge != iB.TooLarge) return false;
  if (!iA.TooLarge && iA.Left != iB.Left) return false;
  for (size_t i = 0; i < iA.Replies.size(); ++i)
    if (iA.Replies[i].Code != iB.Replies[i].Code || iA.Replies[i].Data != iB.Replies[i].Data) return false;
  return true;
}

// Checks every state against the declarations, and the connected flag against the status
// published just before it.
class TChecker {
 public:
  TProdysPublish Publisher() {
    return [this](const std::string& iParameter, const TParameterValue& iValue) {
      ++fCount;
      auto found = Declared().find(iParameter);
      if (found == Declared().end() || found->second != iValue.ValueType) std::abort();
      if (iValue.ValueType == pvtString && !IsValidUtf8(iValue.StringValue)) std::abort();
      if (iParameter.ends_with("/status")) {
        fStatus = iValue.StringValue;
        fStatusOf = iParameter.substr(0, iParameter.size() - 6);
      } else if (iParameter.ends_with("/connected")) {
        // Right after its own status, and true only for a connected one.
        if (fStatusOf != iParameter.substr(0, iParameter.size() - 9)) std::abort();
        if (iValue.BooleanValue != fStatus.starts_with("Connected_")) std::abort();
        fStatusOf.clear();
      }
    };
  }
  size_t Count() const { return fCount; }

 private:
  size_t fCount = 0;
  std::string fStatus;
  std::string fStatusOf;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
  if (iSize == 0) return 0;
  const size_t chunk = 1 + iData[0] % 32;
  std::string_view bytes(reinterpret_cast<const char*>(iData + 1), iSize - 1);
  auto whole = Read(bytes, bytes.size());
  if (!SameReplies(Read(bytes, chunk), whole)) std::abort();

  static const TCodePage sCodePage("CP1252");
  TChecker checker;
  TProntoNetLineState pronto(2, checker.Publisher());
  TIkusNetLineState ikus(2, 3, checker.Publisher());
  size_t offset = 0;
  for (const auto& reply : whole.Replies) {
    // Framed again, the reply is the bytes it came from.
    const std::string framed = EncodeProdysPacket(
        reply.Code, std::string_view(reinterpret_cast<const char*>(reply.DataPointer()), reply.DataSize));
    if (bytes.substr(offset, framed.size()) != framed) std::abort();
    offset += framed.size();
    if (reply.IsAckFor(reply.DataSize == 8 ? reply.Cardinal(0) : 0) != (reply.DataSize == 8 && reply.Cardinal(4) == 1))
      std::abort();

    for (int pass = 0; pass < 2; ++pass) {
      const size_t before = checker.Count();
      int taken = 0;
      taken += pronto.HandleStatusReply(reply) ? 1 : 0;
      taken += pronto.HandleDetailsReply(reply, sCodePage) ? 1 : 0;
      taken += ikus.HandleStateReply(reply, sCodePage) ? 1 : 0;
      const bool expected = (reply.Code == ProntoNetLineStatusCode && reply.DataSize == ProntoNetLineStatusSize) ||
                            (reply.Code == ProntoNetLineDetailsCode && reply.DataSize == ProntoNetLineDetailsSize) ||
                            (reply.Code == IkusNetLineStateCode && reply.DataSize == IkusNetLineStateSize);
      if (taken != (expected ? 1 : 0)) std::abort();
      // The same reply again changes nothing.
      if (pass == 1 && checker.Count() != before) std::abort();
    }
  }
  return 0;
}
