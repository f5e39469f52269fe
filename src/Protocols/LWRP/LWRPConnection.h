#pragma once

// An Axia Livewire node over its routing protocol (LWRP, text lines on TCP): identity, sources,
// destinations, GPIO ports, mixpoints, AES sync, front-panel status and level alarms become
// parameters, and set requests become command lines.

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "Classes/SimpleTimer.h"
#include "Classes/TCPConnection.h"
#include "Protocols/LWRP/LWRPLine.h"
#include "Protocols/LWRP/LWRPNode.h"

namespace quintor {

struct TLWRPLevelConfig {
  bool Enabled = false;
  double SilenceLevel = -60.0;
  int SilenceDuration = 3000;  // ms
  double ClipLevel = -10.0;
  int ClipDuration = 3000;  // ms
};

enum TLevelDetectType : uint8_t { ldtInput, ldtOutput };

template <>
struct TEnumDeclaration<TLevelDetectType> {
  static constexpr std::string_view Prefix = "ldt";
  static constexpr std::array Names = {"ldtInput", "ldtOutput"};
};

class TLWRPConnectionConfigData
    : public TConnectionConfigDataClass<TLWRPConnectionConfigData, TBaseTCPConnectionConfigData> {
 public:
  // Each count declares parameters of its own (the mixer its square), so a typing error must
  // not declare millions.
  static constexpr int MaxCount = 9999;
  static constexpr int MaxMixpointCount = 256;

  std::string Password;
  bool InvertLogic = true;
  bool WriteableGPIs = false;
  int DestinationCount = 0;
  int SourceCount = 0;
  int GPICount = 0;
  int GPOCount = 0;
  int MixpointCount = 0;
  int InputCount = 0;
  // Inputs 1-24, then outputs 1-24.
  std::array<TLWRPLevelConfig, 2 * LWRPLevelChannels> LevelDetectConfig{};
  bool FPSTATEnabled = false;
  int FPSTATInterval = 15;  // seconds

  TLWRPConnectionConfigData();
  static const TConnectionClassAttributes& Attributes();
  static const TConnectionConfigFields& ConfigFields();
  int GetDefaultPort() const override { return 93; }

  TLWRPLevelConfig& LevelConfig(TLevelDetectType iType, int iChannel) {
    return LevelDetectConfig[static_cast<size_t>(iType == ldtInput ? 0 : LWRPLevelChannels) +
                             static_cast<size_t>(iChannel) - 1];
  }
  const TLWRPLevelConfig& LevelConfig(TLevelDetectType iType, int iChannel) const {
    return const_cast<TLWRPConnectionConfigData*>(this)->LevelConfig(iType, iChannel);
  }
  TLWRPNodeLayout NodeLayout() const;

 protected:
  void DoEnumerateParameters(const TAddParameter& iAdd) const override;
};

// Threads: ClientNewConnection/ClientDisconnect on the TCP client's connect thread,
// ClientReceive on its read thread, DoSetParameter on "UpdateQueue <ID>", the status poll on
// "FPSTATTimer <ID>". All of them only append whole lines to the client's write buffer.
class TLWRPConnection : public TTypedConnection<TBaseAsyncTCPConnection, TLWRPConnectionConfigData> {
 public:
  TLWRPConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TLWRPConnection() override;

  // The polling interval in use: the configured one, but at least a second.
  int FPSTATIntervalMs() const;

 protected:
  void DoSetParameter(TSetParameterInfo& ioInfo) override;
  void ClientNewConnection(TBaseSimpleTCPClient& iSender) override;
  void ClientDisconnect(TBaseSimpleTCPClient& iSender) override;
  void ClientReceive(TSimpleAsyncTCPClient& iSender) override;

 private:
  // Sends iLine (ASCII already) with CR LF.
  void SendLine(const std::string& iLine);
  // A quoted value of a set request as sent, or empty with a warning when it cannot be sent.
  bool QuotedValue(const TSetParameterInfo& iInfo, std::string& oQuoted);
  bool SetPin(TSetParameterInfo& ioInfo, int iPort, int iPin, const char* iCommand, int iPortCount);
  bool SetMessage(TSetParameterInfo& ioInfo, int iPort, const char* iCommand, int iPortCount);
  bool SetDestination(TSetParameterInfo& ioInfo, int iNumber, const std::string& iElement);
  bool SetSource(TSetParameterInfo& ioInfo, int iNumber, const std::string& iElement);
  bool SetMixpoint(TSetParameterInfo& ioInfo, int iOutput, int iInput);
  void HandleLine(std::string_view iLine);

  TLWRPConnectionConfigData* fLWRPConfigData;
  // The reader thread's only: the state of the node as told so far, kept across reconnects.
  TLWRPNodeState fNodeState;
  TLWRPLineReader fLineReader;
  TLWRPLine fLine;
  std::unique_ptr<TSimpleTimer> fFPSTATTimer;  // connect thread only
};

// What "Retrieve from Device" fills in: the node's own counts from its VER answer.
struct TLWRPNodeCounts {
  int Destinations = 0;
  int Sources = 0;
  int GPIs = 0;
  int GPOs = 0;
  int Mixpoints = 0;
  int Inputs = 0;
};

// Asks the node at iHost:iPort for its counts over a link of its own (10 s to connect, 10 s
// for the answer, no LOGIN). Blocking: a dialog calls it off its GUI thread. Raises Exception
// "Unexpected reply: %s" when the answer is not a VER line, and the socket's error otherwise.
TLWRPNodeCounts RetrieveLWRPNodeCounts(const std::string& iHost, int iPort);

}  // namespace quintor
