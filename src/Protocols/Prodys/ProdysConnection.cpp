#include "Protocols/Prodys/ProdysConnection.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "Classes/NumberText.h"

namespace quintor {

namespace {

// The link was dropped for a reply out of step; already logged.
class EProdysLinkDropped : public Exception {
 public:
  using Exception::Exception;
};

// A codec left a request unanswered that may go so (the link stays).
class EProdysNoReply : public Exception {
 public:
  using Exception::Exception;
};

TCodePage CodePageFor(const std::string& iName) {
  try {
    return TCodePage(iName);
  } catch (const Exception& e) {
    throw EConnectionError(e.what());
  }
}

int PollIntervalMsOf(int iSeconds) {
  if (iSeconds < 1) iSeconds = 1;
  if (iSeconds > std::numeric_limits<int>::max() / 1000) iSeconds = std::numeric_limits<int>::max() / 1000;
  return iSeconds * 1000;
}

// Releases the exchange lock however the exchange ends.
class TExchangeLock {
 public:
  explicit TExchangeLock(TSimpleSyncTCPClient& iClient) : fClient(iClient), fSocket(iClient.LockConnection()) {}
  ~TExchangeLock() { fClient.UnlockConnection(); }
  TExchangeLock(const TExchangeLock&) = delete;
  TExchangeLock& operator=(const TExchangeLock&) = delete;
  TTCPIOHandler& Socket() { return fSocket; }

 private:
  TSimpleSyncTCPClient& fClient;
  TTCPIOHandler& fSocket;
};

}  // namespace

// --- TBaseProdysConnectionConfigData ---

const TConnectionClassAttributes& TBaseProdysConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{.Parent = &TBaseTCPConnectionConfigData::Attributes(),
                                                      .Category = "Prodys"};
  return sAttributes;
}

const TConnectionConfigFields& TBaseProdysConnectionConfigData::ConfigFields() {
  using F = TConnectionConfigField<TBaseProdysConnectionConfigData>;
  using Self = TBaseProdysConnectionConfigData;
  static const TConnectionConfigFields sFields = TBaseTCPConnectionConfigData::ConfigFields().With({
      F::Integer("PollInterval", &Self::PollInterval, 2, std::numeric_limits<int32_t>::min(),
                 std::numeric_limits<int32_t>::max(), false),
      F::String("CodePage", &Self::CodePage, "CP1252"),
  });
  return sFields;
}

// --- TBaseProdysConnection ---

TBaseProdysConnection::TBaseProdysConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TBaseSyncTCPConnection(iContext, iConfigData),
      fBaseProdysConfigData(&ConfigDataAs<TBaseProdysConnectionConfigData>(iConfigData)),
      fCodePage(CodePageFor(fBaseProdysConfigData->CodePage)),
      fPollIntervalMs(PollIntervalMsOf(fBaseProdysConfigData->PollInterval)) {
  if (fBaseProdysConfigData->PollInterval < 1)
    LogFmt(llWarning, "Poll interval of %d s raised to 1 s", fBaseProdysConfigData->PollInterval);
}

// The stop phase has switched the client off by now, which ended the worker with the link.
TBaseProdysConnection::~TBaseProdysConnection() = default;

void TBaseProdysConnection::DropLink(TTCPIOHandler& ioSocket, const std::string& iKey, const std::string& iText) {
  // The connect thread sees the link gone and connects again; whatever is still on its way
  // dies with this link.
  ioSocket.Shutdown();
  LogLimited(llWarning, iKey, iText);
  throw EProdysLinkDropped(iText);
}

TReceivedPacket TBaseProdysConnection::Exchange(TTCPIOHandler& ioSocket, uint32_t iCode, std::string_view iData,
                                                bool iSilenceDropsLink) {
  // Bytes before the request answer nothing we asked: the link is out of step.
  if (ioSocket.BufferedCount() > 0 || ioSocket.WaitReadable(0)) {
    const std::string stray = ioSocket.ReadAvailable();
    if (!stray.empty())
      DropLink(ioSocket, "unasked",
               Format("%d bytes came unasked before command %d; reconnecting", stray.size(), iCode));
  }
  ioSocket.Write(EncodeProdysPacket(iCode, iData));
  fReader.Reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReplyTimeoutMs);
  while (!fReader.Complete()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !ioSocket.WaitReadable(static_cast<int>(left))) {
      if (fReader.ReceivedBytes() == 0 && !iSilenceDropsLink)
        throw EProdysNoReply(Format("No reply to command %d within %d ms", iCode, ReplyTimeoutMs));
      if (fReader.ReceivedBytes() == 0)
        DropLink(ioSocket, "no reply",
                 Format("No reply to command %d within %d ms; reconnecting", iCode, ReplyTimeoutMs));
      DropLink(ioSocket, "cut reply",
               Format("Reply to command %d cut off after %d bytes; reconnecting", iCode, fReader.ReceivedBytes()));
    }
    const std::string chunk = ioSocket.ReadAvailable();
    const size_t used = fReader.Feed(chunk);
    if (fReader.TooLarge())
      DropLink(ioSocket, "reply size",
               Format("Reply to command %d announces %u data bytes, more than %u; reconnecting", iCode,
                      fReader.AnnouncedSize(), ProdysMaxReplyData));
    if (used < chunk.size())
      DropLink(ioSocket, "beyond reply",
               Format("%d bytes came beyond the reply to command %d; reconnecting", chunk.size() - used, iCode));
  }
  return fReader.TakePacket();
}

TReceivedPacket TBaseProdysConnection::SendAndReceive(uint32_t iCode, std::string_view iData, bool iSilenceDropsLink) {
  TExchangeLock lock(*fSyncTCPClient);
  try {
    return Exchange(lock.Socket(), iCode, iData, iSilenceDropsLink);
  } catch (const ESocketError&) {
    // A failed read or write leaves the stream at an unknown place.
    lock.Socket().Shutdown();
    throw;
  }
}

bool TBaseProdysConnection::SendCommand(uint32_t iCode, std::string_view iData, bool iSilenceDropsLink) {
  if (SendAndReceive(iCode, iData, iSilenceDropsLink).IsAckFor(iCode)) return true;
  LogLimited(llWarning, Format("missing ack %d", iCode), Format("Missing ACK on command %.8x", iCode));
  return false;
}

void TBaseProdysConnection::IgnoredReply(uint32_t iRequest, const TReceivedPacket& iReply) {
  LogLimited(
      llWarning, Format("ignored reply %d", iRequest),
      Format("Reply of code %d with %d data bytes to command %d ignored", iReply.Code, iReply.DataSize, iRequest));
}

std::string TBaseProdysConnection::CallText(const TSetParameterInfo& iInfo, const std::string& iText) {
  std::string bytes = fCodePage.Encode(iText);
  if (bytes.size() > ProdysMaxCallNumber) {
    LogLimited(llWarning, "cut " + iInfo.Parameter,
               Format("%s: %d characters cut to %d", iInfo.Parameter, bytes.size(), ProdysMaxCallNumber));
    bytes.resize(ProdysMaxCallNumber);
  }
  return bytes;
}

std::optional<int32_t> TBaseProdysConnection::PhoneBookEntry(const TSetParameterInfo& iInfo) {
  std::optional<int64_t> entry;
  switch (iInfo.Value.ValueType) {
    case pvtString: entry = TextToInt64(iInfo.Value.StringValue); break;
    case pvtFloat:
      if (std::isfinite(iInfo.Value.FloatValue) && std::trunc(iInfo.Value.FloatValue) == iInfo.Value.FloatValue &&
          std::fabs(iInfo.Value.FloatValue) < 1e18)
        entry = static_cast<int64_t>(iInfo.Value.FloatValue);
      break;
    default: entry = iInfo.Value.ToInteger(); break;
  }
  if (entry && *entry >= std::numeric_limits<int32_t>::min() && *entry <= std::numeric_limits<int32_t>::max())
    return static_cast<int32_t>(*entry);
  LogLimited(llWarning, "entry " + iInfo.Parameter,
             Format("%s: %s is no phone-book entry", iInfo.Parameter, iInfo.Value.ToString()));
  return std::nullopt;
}

void TBaseProdysConnection::Handled(TSetParameterInfo& ioInfo, bool iEcho) {
  ioInfo.Handled = true;
  ioInfo.Echo = iEcho;
  if (iEcho) ioInfo.EchoValue = ioInfo.Value;
}

void TBaseProdysConnection::ClientNewConnection(TBaseSimpleTCPClient& iSender) {
  TBaseSyncTCPConnection::ClientNewConnection(iSender);
  // Identified before the worker's first request, so that every poll comes from a known controller.
  try {
    Identify();
    fUnansweredIdentificationLogged = false;
  } catch (const EProdysLinkDropped&) {
    return;
  } catch (const EProdysNoReply& e) {
    // Some codecs never answer it; they are polled all the same, and it is said once.
    if (!fUnansweredIdentificationLogged) LogFmt(llWarning, "Identification not answered: %s; polling on", e.what());
    fUnansweredIdentificationLogged = true;
  } catch (const std::exception& e) {
    LogLimited(llWarning, "identification", Format("Identification failed: %s", e.what()));
    return;
  }
  // The procedure learns its own thread through the holder, filled before the thread starts.
  auto holder = std::make_shared<TSimpleThread*>(nullptr);
  fWorkerThread = std::make_unique<TSimpleThread>(true, "WorkerThread", [this, holder] { WorkerLoop(**holder); });
  *holder = fWorkerThread.get();
  fWorkerThread->Start();
}

void TBaseProdysConnection::ClientDisconnect(TBaseSimpleTCPClient& iSender) {
  // Stopped and joined: an exchange it was in has failed on the closed link already.
  fWorkerThread.reset();
  TBaseSyncTCPConnection::ClientDisconnect(iSender);
}

void TBaseProdysConnection::WorkerLoop(TSimpleThread& iThread) {
  while (!iThread.Terminated()) {
    try {
      Poll();
    } catch (const std::exception&) {
      // The link's failures are logged where they happen; the next cycle tries again.
    }
    iThread.WaitForEvent(fPollIntervalMs);
  }
}

}  // namespace quintor
