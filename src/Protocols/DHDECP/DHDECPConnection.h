#pragma once

// A DHD mixing console core over its External Control Protocol: logics, fader and channel
// start/PFL/level, potentiometers and routing crosspoints become parameters.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Classes/SimpleTimer.h"
#include "Classes/TCPConnection.h"
#include "Protocols/DHDECP/DHDECPTypes.h"
#include "Protocols/DHDECP/ECPFrame.h"

namespace quintor {

class TDHDECPConnectionConfigData
    : public TConnectionConfigDataClass<TDHDECPConnectionConfigData, TBaseTCPConnectionConfigData> {
 public:
  TDHDECPDeviceType DeviceType = dtSeries52;  // never stored
  TDHDECPLogicConfigArray LogicConfig;
  TDHDECPChannelConfigArray ChannelConfig;
  TDHDECPFaderConfigArray FaderConfig;
  TDHDECPPotentiometerConfigArray PotentiometerConfig;
  TDHDECPRoutingConfigArray RoutingConfig;
  TDHDECPLevelNotification LevelNotification = lnChannel;
  bool CrosspointNotification = false;
  int KeepaliveLogic = 0;

  TDHDECPConnectionConfigData();
  static const TConnectionClassAttributes& Attributes();
  static const TConnectionConfigFields& ConfigFields();
  int GetDefaultPort() const override { return 2008; }

  TDHDECPLogicConfig& Logic(int iLogic) { return LogicConfig[static_cast<size_t>(iLogic) - 1]; }
  TDHDECPFaderChannelConfig& Fader(int iMixer, int iFader) {
    return FaderConfig[(static_cast<size_t>(iMixer) - 1) * DHDECPFadersPerMixer + static_cast<size_t>(iFader) - 1];
  }

 protected:
  void DoEnumerateParameters(const TAddParameter& iAdd) const override;
};

using TSetRoutingCallback = std::function<void(TDHDAudioID iOutput, TDHDAudioID iInput)>;

// One stereo or 5.1 output: its mono channels and what each was last seen routed from.
class TDHDECPAggregatedRoutingInfo {
 public:
  TDHDECPAggregatedRoutingInfo(TDHDAudioID iAudioID, TDHDECPDeviceType iDeviceType);

  // iValue is one input AudioID or the mono inputs joined by "+"; calls iCallback once per mono
  // crosspoint. oHandled is left alone for a value that is neither.
  void SetRouting(const std::string& iValue, const TSetRoutingCallback& iCallback, bool& oHandled) const;
  void UpdateAssignment(TDHDAudioID iOutput, TDHDAudioID iInput);
  // False unless every channel's source is known.
  bool GetCurrentAssignement(std::vector<TDHDAudioID>& oAssignment) const;

  TDHDAudioID fAudioID;
  std::vector<TDHDAudioID> fMonoAudioIDs;
  TDHDECPDeviceType fDeviceType;
  TDHDECPSignalType fSignalType;
  std::vector<TDHDAudioID> fCurrentAssignment;
  std::vector<bool> fCurrentAssignmentKnown;
};

// Threads: ClientNewConnection/ClientDisconnect on the TCP client's connect thread,
// ClientReceive on its read thread, DoSetParameter on "UpdateQueue <ID>", the keep-alive and
// the request watch on their timers' threads.
class TDHDECPConnection : public TTypedConnection<TBaseAsyncTCPConnection, TDHDECPConnectionConfigData> {
 public:
  // How long the head of the logic request queue may wait for its answer.
  static constexpr std::chrono::milliseconds LogicRequestTimeout{5000};
  static constexpr std::chrono::milliseconds DefaultKeepaliveInterval{30000};
  // Crosspoints of outputs the configuration does not list are published too, for this many
  // distinct outputs; a core that reports more (or a peer that makes them up) is not followed
  // further, so the parameters it can create stay bounded.
  static constexpr size_t MaxUnconfiguredOutputs = 10000;

  TDHDECPConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TDHDECPConnection() override;

  // Frames one message and queues it for sending; returns at once.
  void SendPacket(uint32_t iID, const std::string& iData);
  void SendNextLogicRequest();
  // Takes effect at the next connection.
  void SetKeepaliveInterval(std::chrono::milliseconds iInterval) { fKeepaliveIntervalMs = iInterval.count(); }

 protected:
  void DoSetParameter(TSetParameterInfo& ioInfo) override;
  void ClientNewConnection(TBaseSimpleTCPClient& iSender) override;
  void ClientDisconnect(TBaseSimpleTCPClient& iSender) override;
  void ClientReceive(TSimpleAsyncTCPClient& iSender) override;

 private:
  void HandleMessage(const TECPMessage& iMessage);
  void HandleLogic(const TECPMessage& iMessage);
  void HandleCrosspoint(TDHDAudioID iOutput, TDHDAudioID iInput);
  void SetFader(int iA, int iB, const std::string& iElement, TSetParameterInfo& ioInfo);
  void SetRouting(TDHDAudioID iOutput, TSetParameterInfo& ioInfo);
  // The value of a stereo/5.1 routing parameter once all channels are known.
  bool AggregatedValue(const TDHDECPAggregatedRoutingInfo& iInfo, std::string& oValue) const;
  void CheckLogicRequestTimeout();
  void Publish(const std::string& iParameter, const TParameterValue& iValue);

  TDHDECPConnectionConfigData* fDHDConfigData;
  TDHDECPDeviceType fDeviceType;
  std::map<TDHDAudioID, std::unique_ptr<TDHDECPAggregatedRoutingInfo>> fAggregatedRoutingInfo;
  std::unordered_map<TDHDAudioID, TDHDECPAggregatedRoutingInfo*> fAggregatedRoutingDict;
  std::map<std::vector<TDHDAudioID>, TDHDAudioID> fReverseAudioIDMap;
  std::unordered_set<TDHDAudioID> fConfiguredOutputs;    // mono outputs; filled in the constructor
  std::unordered_set<TDHDAudioID> fUnconfiguredOutputs;  // the receive path's only

  // Guards the assignments, which the receive path and (without crosspoint notifications) the
  // set path both write.
  mutable std::mutex fRoutingLock;

  std::recursive_mutex fLogicRequestLock;
  std::deque<int> fLogicRequestQueue;
  std::chrono::steady_clock::time_point fLogicRequestSentAt;

  std::atomic<int64_t> fKeepaliveIntervalMs{DefaultKeepaliveInterval.count()};
  std::unique_ptr<TSimpleTimer> fKeepaliveTimer;
  std::unique_ptr<TSimpleTimer> fRequestWatchTimer;
};

}  // namespace quintor
