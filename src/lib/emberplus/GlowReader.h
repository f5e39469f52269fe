#pragma once

// Decoding of Glow: from S101 bytes (TGlowReader) or from one BER message (TGlowDecoder) to
// callbacks that carry each element with its full numeric path.

#include <functional>
#include <optional>
#include <span>

#include "lib/emberplus/Ber.h"
#include "lib/emberplus/EmberPlusError.h"
#include "lib/emberplus/Glow.h"
#include "lib/emberplus/S101.h"

namespace quintor {

using TGlowPath = std::span<const int32_t>;

// Faults inside single elements, fields or entries of one message: those are skipped, the rest
// is read on, and the first fault (with the number of others) is raised once the message is done.
struct TGlowDecodeErrors {
  std::optional<EEmberPlusError> First;
  size_t Count = 0;
  void Note(const EEmberPlusError& iError, const char* iWhat);
};

class TGlowDecoder {
 public:
  std::function<void(const SGlowNode& iNode, uint32_t iFields, TGlowPath iPath)> OnNode;
  std::function<void(const SGlowParameter& iParameter, uint32_t iFields, TGlowPath iPath)> OnParameter;
  // A matrix with its contents, targets and sources; its connections follow as OnConnection.
  std::function<void(const SGlowMatrix& iMatrix, TGlowPath iPath)> OnMatrix;
  // iPath is the matrix's path.
  std::function<void(const SGlowConnection& iConnection, TGlowPath iPath)> OnConnection;
  // iPath is the path of the element the command is addressed to (empty: the root).
  std::function<void(const SGlowCommand& iCommand, TGlowPath iPath)> OnCommand;
  // One entry of a stream collection (meters and other fast values).
  std::function<void(const SGlowStreamEntry& iEntry)> OnStreamEntry;
  // iFields holds EGlowFunctionFieldFlags. Commands addressed to the function (Invoke) follow
  // as OnCommand with the function's path.
  std::function<void(const SGlowFunction& iFunction, uint32_t iFields, TGlowPath iPath)> OnFunction;
  std::function<void(const SGlowInvocationResult& iResult)> OnInvocationResult;

  // One complete Glow message. An element, field or entry that cannot be read is skipped and the
  // rest handed out; the first such fault is then raised as EEmberPlusError. A fault in the
  // message's own structure (an indefinite length that never ends...) ends the message there.
  // Templates are skipped.
  void Decode(std::span<const uint8_t> iMessage);

 private:
  struct TPath;
  // Where an element's [0] puts it, and the fault raised when it has none.
  struct SElementAddress {
    const TPath& Parent;
    bool Qualified;
    const char* WithoutNumber;
  };
  template <typename FContents, typename FOther, typename FEmit>
  void DecodeElementFields(TBerReader& ioReader, const TBerHeader& iHeader, const SElementAddress& iAddress,
                           TPath& oPath, FContents&& iContents, FOther&& iOther, FEmit&& iEmit);
  void DecodeCollection(TBerReader& ioReader, const TBerHeader& iHeader, const TPath& iParent);
  void DecodeStreams(TBerReader& ioReader, const TBerHeader& iHeader);
  void DecodeChildren(TBerReader& ioReader, const TBerHeader& iWrapper, const TPath& iPath);
  void DecodeElement(TBerReader& ioReader, const TBerHeader& iHeader, const TPath& iParent);
  void DecodeNode(TBerReader& ioReader, const TBerHeader& iHeader, const TPath& iParent, bool iQualified);
  void DecodeParameter(TBerReader& ioReader, const TBerHeader& iHeader, const TPath& iParent, bool iQualified);
  void DecodeMatrix(TBerReader& ioReader, const TBerHeader& iHeader, const TPath& iParent, bool iQualified);
  void DecodeFunction(TBerReader& ioReader, const TBerHeader& iHeader, const TPath& iParent, bool iQualified);
  void DecodeCommand(TBerReader& ioReader, const TBerHeader& iHeader, const TPath& iParent);
  void DecodeInvocationResult(TBerReader& ioReader, const TBerHeader& iHeader);

  TGlowDecodeErrors fErrors;
};

// The whole receive side: bytes in any chunks, S101 unframing and reassembly, Glow decoding.
// ReadBytes decodes everything it can; frames or messages that are broken are dropped and the
// first such problem is raised as EEmberPlusError once the chunk is done. An exception thrown
// by a callback ends ReadBytes at once (the rest of that chunk is lost).
class TGlowReader : public TGlowDecoder {
 public:
  TGlowReader();
  TGlowReader(const TGlowReader&) = delete;
  TGlowReader& operator=(const TGlowReader&) = delete;

  // Any S101 package that is not Glow data (keep-alives...), from the slot byte up to the CRC.
  std::function<void(std::span<const uint8_t> iPackage)> OnOtherPackage;

  void ReadBytes(std::span<const uint8_t> iBytes);
  void Reset() { fS101.Reset(); }
  // Inside the element and command callbacks: the S101 slot the message came on.
  uint8_t Slot() const { return fS101.MessageSlot(); }

 private:
  TS101Decoder fS101;
};

// True when an other package is a keep-alive request (the peer waits for a response).
bool IsKeepAliveRequest(std::span<const uint8_t> iPackage);

}  // namespace quintor
