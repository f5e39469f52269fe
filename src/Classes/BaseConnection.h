#pragma once

// Connections: the configuration-data and connection base classes, the context every
// connection gets, and the registry of connection types.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Classes/ConfigFields.h"
#include "Classes/Exceptions.h"
#include "Classes/GatewayStatus.h"
#include "Classes/LogRateLimiter.h"
#include "Classes/PersistentStorage.h"
#include "Classes/SharedRecords.h"
#include "Classes/SimpleMQ.h"
#include "EnumHelpers.h"

namespace quintor {

class TParameterCache;
class TEngineOperations;

// A connection cannot be created or started; the engine shows the message.
class EConnectionError : public Exception {
 public:
  using Exception::Exception;
};

class EMessage : public Exception {
 public:
  using Exception::Exception;
};

enum TConnectionCapability : uint8_t { ccAddParameterLinksConfig, ccAddParameterLinksStatus };

template <>
struct TEnumDeclaration<TConnectionCapability> {
  static constexpr std::string_view Prefix = "cc";
  static constexpr std::array Names = {"ccAddParameterLinksConfig", "ccAddParameterLinksStatus"};
};

using TConnectionCapabilities = TSet<TConnectionCapability>;

// The table a configuration-data class declares about its type; unset members are inherited
// from the parent's table (root first, so a subclass overrides its base).
struct TConnectionClassAttributes {
  const TConnectionClassAttributes* Parent = nullptr;
  std::optional<std::string> ID = std::nullopt;
  std::optional<std::string> Category = std::nullopt;
  std::optional<std::string> Description = std::nullopt;
  std::vector<TConnectionCapability> Capabilities = {};
};

struct TConnectionConfigDataClassConfig {
  std::string ID;
  std::string Category = "Other";
  std::string Description;
  TConnectionCapabilities Capabilities;
};

// The effective table of a class, computed once and cached (any thread).
const TConnectionConfigDataClassConfig& GetClassConfig(const TConnectionClassAttributes& iAttributes);

class TBaseConnectionConfigData;
// One table type for every configuration-data class, so that a subclass appends its fields to
// its base's and generic code reaches them through the instance.
using TConnectionConfigFields = TConfigFieldTable<TBaseConnectionConfigData>;
template <typename TSelf>
using TConnectionConfigField = TConfigFieldBuilder<TSelf, TBaseConnectionConfigData>;

class TBaseConnectionConfigData {
 public:
  std::string ID;
  std::string Description;
  std::string Location;
  std::string Group;

  TBaseConnectionConfigData() = default;
  virtual ~TBaseConnectionConfigData() = default;

  static const TConnectionClassAttributes& Attributes();
  virtual const TConnectionClassAttributes& GetClassAttributes() const { return Attributes(); }
  const TConnectionConfigDataClassConfig& GetClassConfig() const {
    return quintor::GetClassConfig(GetClassAttributes());
  }
  const std::string& GetTypeID() const { return GetClassConfig().ID; }
  const std::string& GetTypeCategory() const { return GetClassConfig().Category; }
  const std::string& GetTypeDescription() const { return GetClassConfig().Description; }
  TConnectionCapabilities GetCapabilities() const { return GetClassConfig().Capabilities; }

  // The stored fields, base class first: "ID", "Description", "Location", "Group".
  static const TConnectionConfigFields& ConfigFields();
  virtual const TConnectionConfigFields& GetConfigFields() const { return ConfigFields(); }

  // What a new configuration of the type starts with: every field's default, a random ID
  // ("dhdecp-0A1B2C3D") and the type's description. Called once after construction by the
  // factories.
  virtual void InitNew();
  // "Type", then the fields in table order.
  virtual IPersistentObject GetConfig() const;
  virtual void SetConfig(const IPersistentObject& iConfig);
  // The first checked setting outside its range, as an error text; empty when all are inside.
  std::string FindRangeError() const { return GetConfigFields().FindRangeError(*this); }
  void Assign(const TBaseConnectionConfigData& iOther) { SetConfig(iOther.GetConfig()); }
  // Same class and settings, same ID.
  std::unique_ptr<TBaseConnectionConfigData> Clone() const;

 protected:
  // A fresh, uninitialised instance of the same class.
  virtual std::unique_ptr<TBaseConnectionConfigData> CreateSameClass() const = 0;
};

// Gives a configuration-data class its class table and factory. TSelf provides
// `static const TConnectionClassAttributes& Attributes()`.
// TSelf provides `static const TConnectionConfigFields& ConfigFields()` as well.
template <typename TSelf, typename TParent>
class TConnectionConfigDataClass : public TParent {
 public:
  const TConnectionClassAttributes& GetClassAttributes() const override { return TSelf::Attributes(); }
  const TConnectionConfigFields& GetConfigFields() const override { return TSelf::ConfigFields(); }

 protected:
  std::unique_ptr<TBaseConnectionConfigData> CreateSameClass() const override { return std::make_unique<TSelf>(); }
};

// Reads a port setting without casting a stored number into range: a number an int cannot
// hold reads as -1; anything outside the port range is refused later by CheckPort.
int FindPortSetting(const IPersistentObject& iConfig, const std::string& iKey, int iDefault);
// Raises EConnectionError "Invalid port: %d" unless iMinimum <= iPort <= 65535 (a listener
// may take 0: the system picks a free one).
void CheckPort(int iPort, int iMinimum = 1);

struct TConnectionContext {
  TSimpleMQBus* MessageBus = nullptr;
  bool MessageBusThreaded = false;
  TParameterCache* ParameterCache = nullptr;
  TMQTTSettings MQTTSettings;
  // The engine's status, counters and gauges; nullptr where no engine runs (tests).
  TGatewayStatus* Status = nullptr;
  // Set for a connection that runs on the active gateway of a redundant pair only: it sends
  // nothing to its device while DeviceWritesAllowed says no.
  bool DeviceWriteFence = false;
  // The root folder (ending in "/"), against which a connection resolves relative file names;
  // empty where no engine runs (the working directory then).
  std::string RootFolder;
  // Engine operations for a connection's own threads; nullptr where nothing serves them.
  TEngineOperations* Operations = nullptr;
};

// Threads: constructor, Start and destructor on the engine's thread; Log, LogFmt and
// SetSubState on any of the connection's threads.
//
// Lifetime: whatever a connection runs (workers, timers, clients, servers) is registered with
// AddStopStep where it is made. BeforeDestruction, which TConnectionDeleter runs before any
// destructor, stops the bus handlers and then every step, so no type writes a stop sequence of
// its own and none can leave a thread running into a half-destroyed object.
class TBaseConnection {
 public:
  TBaseConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  TBaseConnection(const TBaseConnection&) = delete;
  TBaseConnection& operator=(const TBaseConnection&) = delete;

  // DoStart, then DoAfterStart; exceptions reach the caller.
  void Start();
  // The stop phase: the bus handlers first (they feed every level), then the registered steps,
  // the last registered first, so a level's own threads stop before the workers of the levels
  // below, which they feed. A step that raises is logged; the others still run. Idempotent.
  void BeforeDestruction();
  // True from the start of the stop phase: work that waits on a slow peer gives up early.
  bool IsStopping() const { return fStopping.load(); }

  const std::string& GetConnectionID() const { return fConnectionID; }
  TConnectionSubState GetSubState() const { return fState; }
  void Log(TLogLevel iLevel, const std::string& iText);
  template <typename... TArgs>
  void LogFmt(TLogLevel iLevel, TFormat<TArgs...> iFormat, const TArgs&... iArgs) {
    Log(iLevel, Format(iFormat, iArgs...));
  }
  // For lines a peer can repeat in a loop: at most one a second per key (kind of line plus
  // peer), with the count of those held back.
  void LogLimited(TLogLevel iLevel, const std::string& iKey, const std::string& iText);
  void SetSubState(TConnectionSubState iState);
  // Hands the current sub-state to the engine's status (after the engine wrote its entry).
  void ReportSubState() {
    if (fContext.Status) fContext.Status->SetSubState(fConnectionID, fState);
  }

  // Publishes on the bus as this connection's receiver; safe on any thread, also while the
  // connection is being destroyed.
  template <typename T>
  void PublishData(T iRecord) {
    fContext.MessageBus->PublishData<T>(fReceiverHandle, std::move(iRecord));
  }

 protected:
  // Only through TConnectionDeleter, which runs the stop phase first.
  virtual ~TBaseConnection();
  friend struct TConnectionDeleter;

  virtual void DoStart() {}
  virtual void DoAfterStart() {}
  // Registers how to stop something this connection runs; iStop must also do when the thing
  // never started. Called from constructors (or before the thing starts), on the engine's thread.
  void AddStopStep(std::string iName, std::function<void()> iStop);
  // A gauge of this connection for the metrics, labelled with its ID; removed before the stop
  // steps run, so iRead may use whatever they stop. Constructors only.
  void AddGauge(const std::string& iName, TGatewayStatus::TGauge iRead);

  TConnectionContext fContext;
  TBaseConnectionConfigData* fConfigData;
  std::string fConnectionID;
  std::atomic<TConnectionSubState> fState{cssConnected};
  std::unique_ptr<TSimpleMQThreadReceiver> fMessageReceiver;
  TGUID fReceiverHandle;
  TLogRateLimiter fLogLimiter;

 private:
  struct TStopStep {
    std::string Name;
    std::function<void()> Stop;
  };
  std::vector<TStopStep> fStopSteps;
  std::atomic<bool> fStopping{false};
  bool fStopped = false;
};

// The configuration of a connection as the class its type needs.
template <typename TConfig>
TConfig& ConfigDataAs(TBaseConnectionConfigData& iConfigData) {
  auto* config = dynamic_cast<TConfig*>(&iConfigData);
  if (!config) throw EConnectionError("Invalid configuration data class");
  return *config;
}

// A connection type's base: TBase (one of the connection bases) with the configuration taken
// as TConfig once, after TBase is built.
template <typename TBase, typename TConfig>
class TTypedConnection : public TBase {
 public:
  using TConfigData = TConfig;

  TTypedConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
      : TBase(iContext, iConfigData), fTypedConfigData(&ConfigDataAs<TConfig>(iConfigData)) {}

 protected:
  // The engine's instance; it outlives the connection.
  TConfig& TypedConfigData() const { return *fTypedConfigData; }

 private:
  TConfig* fTypedConfigData;
};

// Destroying a connection through this deleter calls BeforeDestruction first.
struct TConnectionDeleter {
  void operator()(TBaseConnection* iConnection) const;
};
using TConnectionPtr = std::unique_ptr<TBaseConnection, TConnectionDeleter>;

struct TConnectionTypeInfo {
  using TCreateConfigData = std::function<std::unique_ptr<TBaseConnectionConfigData>()>;
  using TCreateConnection =
      std::function<TConnectionPtr(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)>;

  std::string ID;
  std::string Category;
  std::string Description;
  TCreateConnection ConnectionClass;
  TCreateConfigData ConfigDataClass;

  template <typename TConnection, typename TConfigData>
  static TConnectionTypeInfo Create() {
    TConnectionTypeInfo info;
    const auto& config = GetClassConfig(TConfigData::Attributes());
    info.ID = config.ID;
    info.Category = config.Category;
    info.Description = config.Description;
    info.ConfigDataClass = [] {
      std::unique_ptr<TBaseConnectionConfigData> data = std::make_unique<TConfigData>();
      data->InitNew();
      return data;
    };
    info.ConnectionClass = [](const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData) {
      return TConnectionPtr(new TConnection(iContext, iConfigData));
    };
    return info;
  }

  // A new configuration-data instance read from iConfig.
  std::unique_ptr<TBaseConnectionConfigData> CreateConfigDataForConfig(const IPersistentObject& iConfig) const;
};

class TConnectionTypeRegistry {
 public:
  // Raises when the type ID is registered already. Returns true, so units can register from a
  // static initialiser.
  static bool RegisterConnectionType(const TConnectionTypeInfo& iInfo);
  // In the order dialogs list them (the known types first, in their fixed order).
  static std::vector<TConnectionTypeInfo> GetConnectionTypes();
  static bool TryGetConnectionTypeInfo(const std::string& iType, TConnectionTypeInfo& oTypeInfo);
  // Raises EMessage "Unknown connection type: %s".
  static TConnectionTypeInfo GetConnectionTypeInfo(const std::string& iType);
};

}  // namespace quintor
