#pragma once

// A Velleman K8055 (VM110) USB board: five digital inputs, eight digital outputs, two analog
// inputs and two analog outputs as parameters. Inputs are polled; outputs are set by requests.
// Up to four boards, told apart by their card address, share one driver with one current board,
// so every step that selects a board and uses it holds K8055Lock.

#include <array>
#include <chrono>
#include <memory>

#include "Classes/BaseParameterConnection.h"
#include "Classes/SimpleTimer.h"
#include "Protocols/K8055/K8055Driver.h"

namespace quintor {

class TK8055ConnectionConfigData
    : public TConnectionConfigDataClass<TK8055ConnectionConfigData, TBaseParameterConnectionConfigData> {
 public:
  int CardAddress = 0;
  int PollInterval = 50;  // milliseconds

  static const TConnectionClassAttributes& Attributes();
  // The parameter connection's, then "CardAddress" (0..3, refused otherwise) and "PollInterval".
  static const TConnectionConfigFields& ConfigFields();

 protected:
  void DoEnumerateParameters(const TAddParameter& iAdd) const override;
};

// Threads: constructor, DoStart and the stop phase on the engine's thread; the poll step on
// "PollTimer <ID>"; DoSetParameter on "UpdateQueue <ID>". The board state (open or not, the last
// inputs) is guarded by K8055Lock.
class TK8055Connection : public TTypedConnection<TBaseParameterConnection, TK8055ConnectionConfigData> {
 public:
  // A shorter poll interval is raised to this.
  static constexpr int MinPollIntervalMs = 10;

  // On the process's HID driver.
  TK8055Connection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  TK8055Connection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData,
                   std::shared_ptr<IK8055Driver> iDriver);

  // The interval the poll runs at.
  int GetPollInterval() const { return fPollInterval; }
  // Before Start: how often a board that is not open is looked for (tests use short ones).
  void SetReopenInterval(std::chrono::milliseconds iInterval) { fReopenInterval = iInterval; }

 protected:
  void DoStart() override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

 private:
  // Opens the board when it is not open and the time has come; true when it is open.
  bool EnsureOpen() REQUIRES(K8055Lock());
  // Selects this connection's board; false (the board is then taken as gone) when it is not open.
  bool SelectBoard() REQUIRES(K8055Lock());
  void BoardLost(const std::string& iText) REQUIRES(K8055Lock());
  void Poll();
  void Close();

  std::shared_ptr<IK8055Driver> fDriver;
  int fCardAddress;
  int fPollInterval;
  std::chrono::milliseconds fReopenInterval{1000};
  bool fOpen GUARDED_BY(K8055Lock()) = false;
  bool fClaimed GUARDED_BY(K8055Lock()) = false;
  std::chrono::steady_clock::time_point fNextOpen GUARDED_BY(K8055Lock());
  std::array<bool, 5> fLastDigitalIn GUARDED_BY(K8055Lock()){};
  int fLastAnalogIn1 GUARDED_BY(K8055Lock()) = 0;
  int fLastAnalogIn2 GUARDED_BY(K8055Lock()) = 0;
  std::unique_ptr<TSimpleTimer> fPollTimer;
};

}  // namespace quintor
