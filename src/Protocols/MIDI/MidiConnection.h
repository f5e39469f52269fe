#pragma once

// MIDI ports as parameter connections. "MidiInput" turns every short message received on one
// input port into a state: '144/60' (note-on, channel 1, key 60) carries the velocity. "MidiOutput"
// sends a short message when such a parameter is set, and SysEx messages set as hex text on
// "sysex". A port that goes away (a device unplugged) leaves the connection not connected until
// it comes back, and is then opened again.

#include <atomic>
#include <memory>
#include <string>

#include "Classes/AsyncQueue.h"
#include "Classes/BaseParameterConnection.h"
#include "Classes/SimpleTimer.h"
#include "Classes/ThreadSafety.h"
#include "Protocols/MIDI/MidiPort.h"

namespace quintor {

class TBaseMidiConnectionConfigData : public TBaseParameterConnectionConfigData {
 public:
  // The port's position in the system's list of ports of the connection's direction; -1: none
  // chosen.
  int DeviceIndex = 0;
  // The name the port had when it was chosen: at start the port of that name is preferred to
  // the position, which another device plugged in before it takes.
  std::string DeviceName;

  static const TConnectionClassAttributes& Attributes();
  const TConnectionClassAttributes& GetClassAttributes() const override { return Attributes(); }
  // The parameter connection's, then "DeviceIndex" and "DeviceName".
  static const TConnectionConfigFields& ConfigFields();
  const TConnectionConfigFields& GetConfigFields() const override { return ConfigFields(); }
};

class TMidiInputConnectionConfigData
    : public TConnectionConfigDataClass<TMidiInputConnectionConfigData, TBaseMidiConnectionConfigData> {
 public:
  static const TConnectionClassAttributes& Attributes();

 protected:
  void DoEnumerateParameters(const TAddParameter& iAdd) const override;
};

class TMidiOutputConnectionConfigData
    : public TConnectionConfigDataClass<TMidiOutputConnectionConfigData, TBaseMidiConnectionConfigData> {
 public:
  static const TConnectionClassAttributes& Attributes();

 protected:
  void DoEnumerateParameters(const TAddParameter& iAdd) const override;
};

// Threads: constructor, DoStart and the stop phase on the engine's thread; the port watch on
// "PortWatch <ID>", which alone opens and closes the port once the connection has started.
class TBaseMidiConnection : public TTypedConnection<TBaseParameterConnection, TBaseMidiConnectionConfigData> {
 public:
  // Raises EConnectionError "Device is not set" when no port was chosen.
  TBaseMidiConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData,
                      std::shared_ptr<IMidiDriver> iDriver, TMidiDirection iDirection);

  // Before Start: how often the port list is checked (tests use short ones).
  void SetPortWatchInterval(int64_t iIntervalMs) { fWatchIntervalMs = iIntervalMs; }

 protected:
  // Opens the port at iIndex (raises EMidiError) and closes it (idempotent); on the port watch's
  // thread, or in the stop phase once the watch has stopped.
  virtual void OpenPort(int iIndex) = 0;
  virtual void ClosePort() = 0;

  void DoStart() override;
  IMidiDriver& Driver() const { return *fDriver; }
  // Stops the port watch; idempotent. Then the port stays as it is until ClosePort.
  void StopPortWatch() { fWatchTimer.reset(); }
  // For the MIDI system's reports about the open port.
  IMidiDriver::TWarning PortWarning();

 private:
  // Opens the configured port when it is there, closes it when it has gone.
  void WatchPort();
  void PortLost(const std::string& iText);

  std::shared_ptr<IMidiDriver> fDriver;
  TMidiDirection fDirection;
  int64_t fWatchIntervalMs = 1000;
  // The port watch's only (DoStart before the watch runs).
  std::string fOpenName;  // of the open port; empty when none is open
  std::string fPortKey;   // the port once opened, found again by this after it went away
  std::unique_ptr<TSimpleTimer> fWatchTimer;
};

class TMidiInputConnection : public TBaseMidiConnection {
 public:
  // On RtMidi.
  TMidiInputConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  TMidiInputConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData,
                       std::shared_ptr<IMidiDriver> iDriver);

 protected:
  void OpenPort(int iIndex) override;
  void ClosePort() override;

 private:
  // On the MIDI system's input thread.
  void Received(const uint8_t* iData, size_t iSize);

  std::unique_ptr<IMidiInputPort> fPort;  // the port watch's only
};

// Threads beyond the base's: DoSetParameter on "UpdateQueue <ID>", the SysEx messages on
// "SysExQueue", the port's completion notice on any thread.
class TMidiOutputConnection : public TBaseMidiConnection {
 public:
  // What waits on "SysExQueue" at most; beyond it a request is refused with a warning.
  static constexpr size_t MaxSysExQueued = 256;
  static constexpr size_t MaxSysExQueuedBytes = size_t{4} << 20;
  // How long the port may take to finish one SysEx message before the next one goes out.
  static constexpr int64_t SysExDoneTimeoutMs = 5000;

  TMidiOutputConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  TMidiOutputConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData,
                        std::shared_ptr<IMidiDriver> iDriver);

 protected:
  void DoStart() override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;
  void OpenPort(int iIndex) override;
  void ClosePort() override;

 private:
  void SetShortMessage(TSetParameterInfo& ioInfo, const std::string& iStatus, const std::string& iData1);
  void SetSysEx(TSetParameterInfo& ioInfo);
  void Refuse(const TSetParameterInfo& iInfo, const std::string& iKind, const std::string& iReason);
  std::shared_ptr<IMidiOutputPort> CurrentPort();
  // One message at a time: the next is handed to the port only when it has finished this one.
  void ProcessSysEx(TAsyncQueue<std::shared_ptr<const TMidiBytes>>& iSender,
                    const std::shared_ptr<const TMidiBytes>& iItem);

  TMutex fPortLock;
  std::shared_ptr<IMidiOutputPort> fPort GUARDED_BY(fPortLock);
  // The SysEx message in flight, by number: a late notice for an earlier one changes nothing.
  TMutex fSysExLock;
  uint64_t fSysExPending GUARDED_BY(fSysExLock) = 0;
  uint64_t fSysExNumber = 0;  // "SysExQueue" only
  std::atomic<size_t> fSysExQueued{0};
  std::atomic<size_t> fSysExQueuedBytes{0};
  std::unique_ptr<TAsyncQueue<std::shared_ptr<const TMidiBytes>>> fSysExQueue;
};

}  // namespace quintor
