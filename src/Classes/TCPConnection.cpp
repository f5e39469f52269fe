#include "Classes/TCPConnection.h"

namespace quintor {

// --- TBaseTCPConnectionConfigData ---

const TConnectionClassAttributes& TBaseTCPConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{.Parent = &TBaseParameterConnectionConfigData::Attributes()};
  return sAttributes;
}

const TConnectionConfigFields& TBaseTCPConnectionConfigData::ConfigFields() {
  using F = TConnectionConfigField<TBaseTCPConnectionConfigData>;
  static const TConnectionConfigFields sFields = TBaseParameterConnectionConfigData::ConfigFields().With({
      F::String("Host", &TBaseTCPConnectionConfigData::Host),
      F::Port("Port", &TBaseTCPConnectionConfigData::Port,
              [](const TBaseTCPConnectionConfigData& iSelf) { return iSelf.GetDefaultPort(); }),
  });
  return sFields;
}

// --- TBaseTCPConnection ---

TBaseTCPConnection::TBaseTCPConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData,
                                       std::unique_ptr<TBaseSimpleTCPClient> iClient)
    : TBaseParameterConnection(iContext, iConfigData), fTCPClient(std::move(iClient)) {
  auto* config = &ConfigDataAs<TBaseTCPConnectionConfigData>(iConfigData);
  CheckPort(config->Port);
  fTCPClient->SetThreadNamePostfix(Format("%s (%s)", config->ID, config->Description));
  fTCPClient->SetHost(config->Host);
  fTCPClient->SetPort(config->Port);
  fTCPClient->SetWriteFence(iContext.DeviceWriteFence);
  fTCPClient->fOnNewConnection = [this](TBaseSimpleTCPClient& iSender) { ClientNewConnection(iSender); };
  fTCPClient->fOnDisconnect = [this](TBaseSimpleTCPClient& iSender) { ClientDisconnect(iSender); };
  fTCPClient->fOnStateChange = [this](TBaseSimpleTCPClient& iSender, TTCPConnectionState iState) {
    ClientStateChange(iSender, iState);
  };
  fTCPClient->fOnLog = [this](TBaseSimpleTCPClient& iSender, TTCPLogLevel iLevel, const std::string& iText) {
    ClientLog(iSender, iLevel, iText);
  };
  fState = cssNotConnected;  // not published: nothing has been reported yet
  // Before the set-request worker: a write it waits on fails at once instead of timing out.
  AddStopStep("TCP client", [this] { StopTCPClient(); });
}

TBaseTCPConnection::~TBaseTCPConnection() { fTCPClient.reset(); }

void TBaseTCPConnection::StopTCPClient() {
  if (fTCPClient) fTCPClient->SetActive(false);
}

void TBaseTCPConnection::DoStart() {
  TBaseParameterConnection::DoStart();
  // The socket layer would take an empty name for this machine; nobody means that.
  if (fTCPClient->GetHost().empty()) {
    Log(llError, "No host configured");
    return;
  }
  fTCPClient->SetActive(true);
}

void TBaseTCPConnection::ClientNewConnection(TBaseSimpleTCPClient&) {}

void TBaseTCPConnection::ClientDisconnect(TBaseSimpleTCPClient&) {}

void TBaseTCPConnection::ClientStateChange(TBaseSimpleTCPClient&, TTCPConnectionState iState) {
  SetSubState(iState == TTCPConnectionState::csConnected ? cssConnected : cssNotConnected);
}

void TBaseTCPConnection::ClientLog(TBaseSimpleTCPClient&, TTCPLogLevel iLevel, const std::string& iText) {
  static constexpr TLogLevel kLevels[] = {llInfo, llWarning, llError};
  Log(kLevels[static_cast<int>(iLevel)], iText);
}

// --- descendants ---

TBaseSyncTCPConnection::TBaseSyncTCPConnection(const TConnectionContext& iContext,
                                               TBaseConnectionConfigData& iConfigData)
    : TBaseTCPConnection(iContext, iConfigData, std::make_unique<TSimpleSyncTCPClient>()),
      fSyncTCPClient(static_cast<TSimpleSyncTCPClient*>(fTCPClient.get())) {}

TBaseAsyncTCPConnection::TBaseAsyncTCPConnection(const TConnectionContext& iContext,
                                                 TBaseConnectionConfigData& iConfigData)
    : TBaseTCPConnection(iContext, iConfigData, std::make_unique<TSimpleAsyncTCPClient>()),
      fAsyncTCPClient(static_cast<TSimpleAsyncTCPClient*>(fTCPClient.get())) {
  fAsyncTCPClient->fOnReceive = [this](TSimpleAsyncTCPClient& iSender) { ClientReceive(iSender); };
}

void TBaseAsyncTCPConnection::ClientReceive(TSimpleAsyncTCPClient&) {}

TBaseBufferedAsyncTCPConnection::TBaseBufferedAsyncTCPConnection(const TConnectionContext& iContext,
                                                                 TBaseConnectionConfigData& iConfigData)
    : TBaseTCPConnection(iContext, iConfigData, std::make_unique<TSimpleBufferedAsyncTCPClient>()),
      fAsyncTCPClient(static_cast<TSimpleBufferedAsyncTCPClient*>(fTCPClient.get())) {
  fAsyncTCPClient->fOnData = [this](TSimpleBufferedAsyncTCPClient& iSender, const std::vector<uint8_t>& iData) {
    ClientReceive(iSender, iData);
  };
  fAsyncTCPClient->fOnDataString = [this](TSimpleBufferedAsyncTCPClient& iSender, const std::string& iData) {
    ClientDataString(iSender, iData);
  };
}

void TBaseBufferedAsyncTCPConnection::ClientReceive(TSimpleBufferedAsyncTCPClient&, const std::vector<uint8_t>&) {}

void TBaseBufferedAsyncTCPConnection::ClientDataString(TSimpleBufferedAsyncTCPClient&, const std::string&) {}

}  // namespace quintor
