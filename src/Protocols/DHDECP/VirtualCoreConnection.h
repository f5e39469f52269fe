#pragma once

// A logic core without a device: 4095 Boolean logics, inputs set from outside and computed
// logics (AND/OR of level or edge conditions, interlock buses), with an optional ECP server
// that takes logic sets and reports every change to every client.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Classes/BaseParameterConnection.h"
#include "Protocols/DHDECP/ECPServer.h"

namespace quintor {

enum TLogicCondition : uint8_t { lcHigh, lcLow, lcRisingEdge, lcFallingEdge };

template <>
struct TEnumDeclaration<TLogicCondition> {
  static constexpr std::string_view Prefix = "lc";
  static constexpr std::array Names = {"lcHigh", "lcLow", "lcRisingEdge", "lcFallingEdge"};
  static constexpr std::array Captions = {"High", "Low", "Rising Edge", "Falling Edge"};
};

enum TLogicConcatenation : uint8_t { lcAnd, lcOr };

template <>
struct TEnumDeclaration<TLogicConcatenation> {
  static constexpr std::string_view Prefix = "lc";
  static constexpr std::array Names = {"lcAnd", "lcOr"};
  static constexpr std::array IDs = {"AND", "OR"};
  static constexpr std::array Captions = {"AND", "OR"};
};

inline constexpr int VirtualCoreLogicCount = 4095;
inline constexpr int VirtualCoreMaxInterlockBus = 256;

struct TLogicSource {
  int Logic = 1;
  TLogicCondition Condition = lcHigh;
};

struct TLogicConfig {
  std::string Name;
  bool InitialValue = false;  // kept for the dialog; evaluation does not use it
  TLogicConcatenation Concatenation = lcAnd;
  int Interlock = 0;                  // interlock bus, 0 = none
  std::vector<TLogicSource> Sources;  // empty: an input logic
};

using TLogicConfigArray = std::vector<TLogicConfig>;  // logic n at n-1

class TVirtualCoreConnectionConfigData
    : public TConnectionConfigDataClass<TVirtualCoreConnectionConfigData, TBaseParameterConnectionConfigData> {
 public:
  TLogicConfigArray LogicConfig = TLogicConfigArray(VirtualCoreLogicCount);
  bool ECPServerEnabled = false;
  int ECPServerPort = 2008;  // 0 takes a free port
  std::string BindIP;        // the ECP server's local address; empty: every interface

  static const TConnectionClassAttributes& Attributes();
  static const TConnectionConfigFields& ConfigFields();
  TLogicConfig& Logic(int iLogic) { return LogicConfig[static_cast<size_t>(iLogic - 1)]; }

 protected:
  void DoEnumerateParameters(const TAddParameter& iAdd) const override;
};

struct TLogicInfo {
  bool IsInput = true;
  bool Value = false;
  std::vector<int> Dependents;  // logics that name this one as a source, once per source entry
};

// Threads: constructor, DoStart and destructor on the engine's thread; DoSetParameter on
// "UpdateQueue <ID>" or the converter's thread; ECP sets on the server's reader threads;
// SetLogic and GetLogicValue on any thread (a whole cascade runs under fLock).
class TVirtualCoreConnection : public TTypedConnection<TBaseParameterConnection, TVirtualCoreConnectionConfigData> {
 public:
  TVirtualCoreConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TVirtualCoreConnection() override;

  // Sets an input logic and runs the cascade; computed logics and other numbers are ignored.
  void SetLogic(int iIndex, bool iValue);
  bool GetLogicValue(int iIndex);
  // The port the ECP server listens on, 0 while it does not.
  int GetECPServerPort() const;

 protected:
  void DoStart() override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;
  // A set runs the cascade in memory and hands the ECP clients' frames to their writers: it
  // never waits, so the converter may carry it out itself instead of waking the worker.
  bool SetRequestsRunAnywhere() const override { return true; }

 private:
  void CheckConfig() const;
  void BuildDependents();
  void StartCascade();
  bool Touched(int iLogic) const { return fTouched[static_cast<size_t>(iLogic)] == fCascade; }
  bool Final(int iLogic) const { return fFinal[static_cast<size_t>(iLogic)] == fCascade; }
  void EvaluateLogic(int iLogic, int iTrigger);
  void AssignLogic(int iLogic, bool iNewValue);
  // Stores, publishes and sends a changed value, then lets it propagate.
  void ChangeLogic(int iLogic, bool iNewValue);
  void ResetInterlockGroup(int iBus);
  void ECPServerFrame(const TECPMessage& iMessage);

  TVirtualCoreConnectionConfigData* fVirtualCoreConfigData;
  std::mutex fLock;
  std::vector<TLogicInfo> fLogicInfo;  // logic n at n; 0 unused
  std::vector<std::string> fPaths;     // "logic/n"
  // Stamps of the current cascade (equal to fCascade); counting cascades saves clearing 4096
  // flags for every outside action. Touched: assigned at least once, so an interlock no longer
  // clears it. Final: changed, or cleared by an interlock; it keeps its value until the cascade
  // ends, which also ends cycles.
  std::vector<uint32_t> fTouched;
  std::vector<uint32_t> fFinal;
  uint32_t fCascade = 0;
  std::vector<std::vector<int>> fInterlockMembers;  // bus -> logics, ascending
  std::unique_ptr<TECPServer> fECPServer;           // guarded by fLock once started
};

}  // namespace quintor
