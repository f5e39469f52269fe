#pragma once

// The records every part of the system exchanges: a connection's identity and run state, the
// payloads of the message bus, the log message, the MQTT broker settings and the MQTT message
// of the bridge. All are plain values; the bus carries copies, never shared records.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Classes/ConfigFields.h"
#include "Classes/DateTime.h"
#include "Classes/ParameterValue.h"
#include "Classes/PersistentStorage.h"
#include "EnumHelpers.h"

namespace quintor {

// A connection's life as the engine sees it.
enum TConnectionState : uint8_t { csStopped, csRunning, csError };

template <>
struct TEnumDeclaration<TConnectionState> {
  static constexpr std::string_view Prefix = "cs";
  static constexpr std::array Names = {"csStopped", "csRunning", "csError"};
};

// Whether a running connection currently reaches its device or service.
enum TConnectionSubState : uint8_t { cssNotConnected, cssConnected };

template <>
struct TEnumDeclaration<TConnectionSubState> {
  static constexpr std::string_view Prefix = "css";
  static constexpr std::array Names = {"cssNotConnected", "cssConnected"};
};

struct TConnectionInfo {
  std::string ID;
  std::string ConnectionType;
  std::string Description;
  std::string Location;
  std::string Group;

  TConnectionInfo() = default;
  // Reads "ID", "Type", "Description", "Location" and "Group"; missing keys read as empty.
  explicit TConnectionInfo(const IPersistentObject& iConfig);
};

struct TConnectionStateInfo {
  bool IsEnabled = false;
  TConnectionState State = csStopped;
  TConnectionSubState SubState = cssNotConnected;
  std::string ErrorMessage;
};

// "Debug" < "Info" < "Warning" < "Error": whether a line of iLevel passes the threshold iMinimum.
bool LogLevelPasses(TLogLevel iLevel, TLogLevel iMinimum);

struct TLogMessage {
  TDateTime Timestamp = 0;
  TLogLevel Level = llInfo;
  std::string Origin;  // connection ID; empty for the engine
  std::string Text;
  IPersistentObject Data;  // optional; nullptr when absent

  TLogMessage() = default;
  // Time-stamped with the current local time.
  TLogMessage(TLogLevel iLevel, std::string iOrigin, std::string iText);

  IPersistentObject ToPersistentObject() const;
  // Appends the text ToPersistentObject()->AsJSon() gives, without building the tree: the log
  // writer writes a line per message.
  void AppendJSon(std::string& ioOut) const;
  // An unknown "Level" raises "Invalid Key".
  static TLogMessage FromPersistentObject(const IPersistentObject& iObject);
};

struct TMQTTSettings {
  std::string Host = "127.0.0.1";
  int32_t Port = 1883;
  bool UseTLS = false;
  std::string User;
  std::string Password;  // stored in plain text, as the broker needs it
  std::string Prefix;

  // "Host", "Port", "UseTLS", "User", "Password", "Prefix"; a missing key reads as its default.
  static const TConfigFieldTable<TMQTTSettings>& ConfigFields();
  IPersistentObject GetConfig() const;
  void SetConfig(const IPersistentObject& iConfig);
};

// Hot standby: gateways of one group campaign in etcd; the winner runs every connection, the
// others only those set to run on both. Off, the gateway is active on its own.
struct TRedundancySettings {
  bool Enabled = false;
  std::vector<std::string> Endpoints = {"http://127.0.0.1:2379"};  // every etcd member
  std::string Group = "quintor";
  std::string NodeName;  // the host name unless set
  int LeaseTTL = 3;      // seconds

  // "Enabled", "Endpoints", "Group", "NodeName", "LeaseTTL"; a missing key reads as its default.
  static const TConfigFieldTable<TRedundancySettings>& ConfigFields();
};

// The name of this machine; "localhost" when the system does not tell.
std::string LocalHostName();

struct TQuintorSettings {
  TMQTTSettings MQTTSettings;
  // Daily log files older than this many days are deleted; 0 keeps them all.
  int LogRetentionDays = 30;
  // The least severe level written to the daily files ("Debug": every line).
  TLogLevel LogLevel = llDebug;
  // The hot-path counters behind the metrics; false leaves them at 0.
  bool Metrics = true;
  TRedundancySettings Redundancy;

  // The object "MQTT" with the fields of TMQTTSettings, "LogRetentionDays", "LogLevel", "Metrics",
  // the object "Redundancy" with the fields of TRedundancySettings.
  static const TConfigFieldTable<TQuintorSettings>& ConfigFields();
  IPersistentObject GetConfig() const;
  void SetConfig(const IPersistentObject& iConfig);
};

// The ordinal is the protocol's quality-of-service level.
enum TMQTTQoS : uint8_t { qosAtMostOnce, qosAtLeastOnce, qosExactlyOnce };

struct TMQTTMessage {
  std::string Topic;    // relative to the connection's bridge prefix
  std::string Payload;  // UTF-8
  TMQTTQoS QoS = qosAtMostOnce;
  bool Retain = false;

  TMQTTMessage() = default;
  TMQTTMessage(std::string iTopic, std::string iValue, TMQTTQoS iQoS, bool iRetain)
      : Topic(std::move(iTopic)), Payload(std::move(iValue)), QoS(iQoS), Retain(iRetain) {}
};

// Bus payload records.

struct TParameterStateChangeMessage {
  std::string Connection;
  std::string Parameter;
  TParameterState State;

  TParameterStateChangeMessage() = default;
  TParameterStateChangeMessage(std::string iConnection, std::string iParameter, TParameterState iState)
      : Connection(std::move(iConnection)), Parameter(std::move(iParameter)), State(std::move(iState)) {}
};

struct TDeclareParameterMessage {
  std::string Connection;
  TParameterInfo Info;

  TDeclareParameterMessage() = default;
  TDeclareParameterMessage(std::string iConnection, TParameterInfo iInfo)
      : Connection(std::move(iConnection)), Info(std::move(iInfo)) {}
};

struct TSetParameterValueMessage {
  std::string Connection;  // target connection ID
  std::string Parameter;   // target parameter ID
  TParameterValue Value;
  std::string SourceConnection;
  std::string SourceParameter;
  TParameterValue SourceValue;  // unset unless made with CreateWithSource
  std::string Description;      // why the value is set, e.g. the rule's description

  TSetParameterValueMessage() = default;
  TSetParameterValueMessage(std::string iConnection, std::string iParameter, TParameterValue iValue,
                            std::string iDescription)
      : Connection(std::move(iConnection)),
        Parameter(std::move(iParameter)),
        Value(std::move(iValue)),
        Description(std::move(iDescription)) {}
  static TSetParameterValueMessage CreateWithSource(std::string iConnection, std::string iParameter,
                                                    TParameterValue iValue, std::string iSourceConnection,
                                                    std::string iSourceParameter, TParameterValue iSourceValue,
                                                    std::string iDescription);
};

struct TConnectionStateMessage {
  std::string Connection;
  TConnectionState State = csStopped;

  TConnectionStateMessage() = default;
  TConnectionStateMessage(std::string iConnection, TConnectionState iState)
      : Connection(std::move(iConnection)), State(iState) {}
};

struct TConnectionSubStateMessage {
  std::string Connection;
  TConnectionSubState State = cssNotConnected;

  TConnectionSubStateMessage() = default;
  TConnectionSubStateMessage(std::string iConnection, TConnectionSubState iState)
      : Connection(std::move(iConnection)), State(iState) {}
};

}  // namespace quintor
