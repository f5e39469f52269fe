#pragma once

// Parameter connections that reach their device over one outgoing TCP link: the configuration
// with host and port, and the bases that bind a self-healing TCP client to the connection's
// sub-state and log.

#include <memory>
#include <string>
#include <vector>

#include "Classes/BaseParameterConnection.h"
#include "Classes/SimpleTCPClient.h"

namespace quintor {

// A subclass sets Port = GetDefaultPort() in its own constructor (a base constructor cannot
// ask the subclass); InitNew and a stored configuration without "Port" use it as well. A port
// outside 1..65535 is kept as read and refused when the connection is created.
class TBaseTCPConnectionConfigData : public TBaseParameterConnectionConfigData {
 public:
  std::string Host;
  int Port = 0;

  static const TConnectionClassAttributes& Attributes();
  const TConnectionClassAttributes& GetClassAttributes() const override { return Attributes(); }

  virtual int GetDefaultPort() const = 0;
  // The parameter connection's, then "Host" and "Port".
  static const TConnectionConfigFields& ConfigFields();
  const TConnectionConfigFields& GetConfigFields() const override { return ConfigFields(); }
};

// Threads: constructor, DoStart and destructor on the engine's thread; ClientNewConnection,
// ClientDisconnect, ClientStateChange and ClientLog on the client's connect thread.
class TBaseTCPConnection : public TBaseParameterConnection {
 public:
  ~TBaseTCPConnection() override;
  // Stops the set-request worker and the TCP client while every subclass is still whole.

  TBaseSimpleTCPClient& GetTCPClient() { return *fTCPClient; }

 protected:
  TBaseTCPConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData,
                     std::unique_ptr<TBaseSimpleTCPClient> iClient);

  void DoStart() override;
  virtual void ClientNewConnection(TBaseSimpleTCPClient& iSender);
  virtual void ClientDisconnect(TBaseSimpleTCPClient& iSender);
  virtual void ClientStateChange(TBaseSimpleTCPClient& iSender, TTCPConnectionState iState);
  virtual void ClientLog(TBaseSimpleTCPClient& iSender, TTCPLogLevel iLevel, const std::string& iText);
  // Switches the client off and waits; subclasses whose handlers use their own members call it
  // first in their destructor. Idempotent.
  void StopTCPClient();

  std::unique_ptr<TBaseSimpleTCPClient> fTCPClient;
};

class TBaseSyncTCPConnection : public TBaseTCPConnection {
 public:
  TBaseSyncTCPConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);

 protected:
  TSimpleSyncTCPClient* fSyncTCPClient;
};

// Threads: ClientReceive on the client's read thread.
class TBaseAsyncTCPConnection : public TBaseTCPConnection {
 public:
  TBaseAsyncTCPConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);

 protected:
  // One blocking read step on iSender.IOHandler(), called again and again.
  virtual void ClientReceive(TSimpleAsyncTCPClient& iSender);
  TSimpleAsyncTCPClient* fAsyncTCPClient;
};

// Threads: ClientReceive and ClientDataString on the client's read thread.
class TBaseBufferedAsyncTCPConnection : public TBaseTCPConnection {
 public:
  TBaseBufferedAsyncTCPConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);

 protected:
  virtual void ClientReceive(TSimpleBufferedAsyncTCPClient& iSender, const std::vector<uint8_t>& iData);
  virtual void ClientDataString(TSimpleBufferedAsyncTCPClient& iSender, const std::string& iData);
  TSimpleBufferedAsyncTCPClient* fAsyncTCPClient;
};

}  // namespace quintor
