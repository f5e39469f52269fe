#pragma once

// The base of the Prodys codec connections: a synchronous request/reply link (each exchange
// holds the TCP client's lock), the identification after connecting, and the worker that polls
// the codec's lines at the configured interval.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Classes/SimpleThread.h"
#include "Classes/TCPConnection.h"
#include "Classes/TextEncoding.h"
#include "Protocols/Prodys/ProdysLines.h"
#include "Protocols/Prodys/ProdysPacket.h"

namespace quintor {

class TBaseProdysConnectionConfigData : public TBaseTCPConnectionConfigData {
 public:
  static constexpr int DefaultPort = 50031;

  int PollInterval = 2;  // seconds
  // The codec's 8-bit character set of numbers and addresses, as iconv names it.
  std::string CodePage = "CP1252";

  TBaseProdysConnectionConfigData() { Port = DefaultPort; }
  static const TConnectionClassAttributes& Attributes();
  const TConnectionClassAttributes& GetClassAttributes() const override { return Attributes(); }
  int GetDefaultPort() const override { return DefaultPort; }
  // The TCP connection's, then "PollInterval" and "CodePage".
  static const TConnectionConfigFields& ConfigFields();
  const TConnectionConfigFields& GetConfigFields() const override { return ConfigFields(); }
};

// Threads: ClientNewConnection (with Identify) and ClientDisconnect on the TCP client's connect
// thread; Poll on "WorkerThread"; DoSetParameter of the types on "UpdateQueue <ID>".
// SendAndReceive and SendCommand on any of them: the exchange lock keeps exchanges whole.
class TBaseProdysConnection : public TBaseSyncTCPConnection {
 public:
  // The time a reply may take, from the request to its last byte.
  static constexpr int ReplyTimeoutMs = 1000;

  TBaseProdysConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TBaseProdysConnection() override;

  // One request and its reply. A reply that does not come whole within ReplyTimeoutMs, one
  // larger than ProdysMaxReplyData, or bytes the codec sends beyond a reply or unasked drop the
  // link (the client reconnects), so a late reply is never taken for the next one; all of
  // these and a missing link raise. With iSilenceDropsLink false, no reply at all raises
  // EProdysNoReply and keeps the link (a codec that never answers a request of that kind).
  TReceivedPacket SendAndReceive(uint32_t iCode, std::string_view iData, bool iSilenceDropsLink = true);
  // True when the reply acknowledges iCode; otherwise a warning "Missing ACK on command %.8x".
  bool SendCommand(uint32_t iCode, std::string_view iData, bool iSilenceDropsLink = true);

  // The poll interval in use: the configured one, but at least a second.
  int PollIntervalMs() const { return fPollIntervalMs; }

 protected:
  // Sends the type's identification (a codec's silence keeps the link); the worker starts only
  // after it, and also when the codec did not answer it.
  virtual void Identify() = 0;
  // One polling cycle; raising ends the cycle.
  virtual void Poll() {}
  void ClientNewConnection(TBaseSimpleTCPClient& iSender) override;
  void ClientDisconnect(TBaseSimpleTCPClient& iSender) override;

  const TCodePage& CodePage() const { return fCodePage; }
  // Publishes a polled state (every poll result counts: no last-value suppression).
  void PublishState(const std::string& iParameter, const TParameterValue& iValue) {
    SetParameterState(iParameter, iValue, false);
  }
  // A reply of another code or size than asked for: ignored, with a warning.
  void IgnoredReply(uint32_t iRequest, const TReceivedPacket& iReply);
  // The number or address of a call request in the code page, at most 32 characters (a longer
  // one is cut, with a warning).
  std::string CallText(const TSetParameterInfo& iInfo, const std::string& iText);
  // The phone-book entry of a request: a whole number of 32 bits; nothing (with a warning)
  // otherwise.
  std::optional<int32_t> PhoneBookEntry(const TSetParameterInfo& iInfo);
  // Handled, and echoed with the requested value when iEcho.
  static void Handled(TSetParameterInfo& ioInfo, bool iEcho);

  TBaseProdysConnectionConfigData* fBaseProdysConfigData;

 private:
  // Shuts the link and raises iText as a warning that the link went for it.
  [[noreturn]] void DropLink(TTCPIOHandler& ioSocket, const std::string& iKey, const std::string& iText);
  TReceivedPacket Exchange(TTCPIOHandler& ioSocket, uint32_t iCode, std::string_view iData, bool iSilenceDropsLink);
  void WorkerLoop(TSimpleThread& iThread);

  TCodePage fCodePage;
  int fPollIntervalMs;
  TProdysReplyReader fReader;                    // under the exchange lock
  bool fUnansweredIdentificationLogged = false;  // on the connect thread
  std::unique_ptr<TSimpleThread> fWorkerThread;  // connect thread only
};

}  // namespace quintor
