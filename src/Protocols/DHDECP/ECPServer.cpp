#include "Protocols/DHDECP/ECPServer.h"

#include <algorithm>
#include <cstring>

namespace quintor {

// One client's frames: bytes in, whole frames out (a frame may arrive in pieces).
class TECPServer::TSession : public TTCPServerSession {
 public:
  explicit TSession(TECPServer& iServer) : fServer(iServer) {}

  void Data(TTCPServerClient&, std::string_view iBytes) override {
    while (!iBytes.empty()) {
      size_t take = std::min(iBytes.size(), ECPFrameSize - fFilled);
      std::memcpy(fFrame + fFilled, iBytes.data(), take);
      fFilled += take;
      iBytes.remove_prefix(take);
      if (fFilled < ECPFrameSize) return;
      fFilled = 0;
      TECPMessage message;
      if (DecodeECPFrame(fFrame, message) && fServer.fOnFrame) fServer.fOnFrame(message);
    }
  }

  void Ended(TTCPServerClient& iClient) override {
    fServer.fOnLog(llInfo, Format("ECP Disconnect from %s", iClient.GetAddress()));
  }

 private:
  TECPServer& fServer;
  uint8_t fFrame[ECPFrameSize];
  size_t fFilled = 0;
};

TECPServer::TECPServer(std::string iName, TFrameEvent iOnFrame, TLogEvent iOnLog, size_t iMaxQueuedBytes)
    : fOnFrame(std::move(iOnFrame)), fOnLog(std::move(iOnLog)) {
  if (!fOnLog) fOnLog = [](TLogLevel, const std::string&) {};
  TTCPServerOptions options;
  options.ThreadPrefix = "ECP";
  options.MaxClients = DefaultMaxClients;
  options.MaxClientsPerAddress = DefaultMaxClientsPerAddress;
  options.IdleTimeoutMs = DefaultIdleTimeoutMs;
  options.MaxQueuedBytes = iMaxQueuedBytes;
  options.AcceptErrorPauseMs = AcceptErrorPauseMs;
  TTCPServer::TEvents events;
  events.NewSession = [this](TTCPServerClient&) { return std::make_unique<TSession>(*this); };
  // Only now: from here on the client gets every change.
  events.Connected = [this](TTCPServerClient& iClient) {
    fOnLog(llInfo, Format("ECP Connect from %s", iClient.GetAddress()));
  };
  events.Overflowed = [this](const TTCPServerClient& iClient) {
    LogLimited(llWarning, "ECP overflow " + iClient.GetAddress(),
               Format("ECP client %s does not read; disconnected", iClient.GetAddress()));
  };
  events.Refused = [this](const TTCPServerRefusal& iRefusal) {
    switch (iRefusal.Kind) {
      case TTCPServerRefusal::AcceptFailed:
        return LogLimited(llError, "ECP accept", Format("ECP server: %s", iRefusal.Detail));
      case TTCPServerRefusal::Full:
        if (iRefusal.AddressFull)
          return LogLimited(llWarning, "ECP refused " + iRefusal.Address,
                            Format("ECP connection from %s refused: %d clients connected from that address",
                                   iRefusal.Address, iRefusal.MaxClients));
        return LogLimited(
            llWarning, "ECP refused",
            Format("ECP connection from %s refused: %d clients connected", iRefusal.Address, iRefusal.MaxClients));
      case TTCPServerRefusal::NoThread:
        return LogLimited(llError, "ECP thread",
                          Format("ECP connection from %s refused: %s", iRefusal.Address, iRefusal.Detail));
    }
  };
  fServer = std::make_unique<TTCPServer>(std::move(iName), std::move(options), std::move(events));
}

TECPServer::~TECPServer() { fServer->Stop(); }

void TECPServer::LogLimited(TLogLevel iLevel, const std::string& iKey, const std::string& iText) {
  if (fOnLogLimited)
    fOnLogLimited(iLevel, iKey, iText);
  else
    fOnLog(iLevel, iText);
}

}  // namespace quintor
