#include "Classes/BaseConnection.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <unordered_map>

#include "Classes/Utils.h"

namespace quintor {

namespace {

std::mutex& ClassConfigLock() {
  static std::mutex sLock;
  return sLock;
}

struct TRegistry {
  std::mutex Lock;
  std::vector<TConnectionTypeInfo> Types;
  std::unordered_map<std::string, size_t> ByID;
};

TRegistry& Registry() {
  static TRegistry sRegistry;
  return sRegistry;
}

// The order in which dialogs list the types, whatever order the units registered in.
constexpr std::array<std::string_view, 22> KnownTypeOrder = {"EmberPlusProvider",
                                                             "DHDECP",
                                                             "Airlite",
                                                             "Webstation",
                                                             "EmberPlusConsumer",
                                                             "VirtualCore",
                                                             "MidiInput",
                                                             "MidiOutput",
                                                             "MQTT",
                                                             "XMLOutput",
                                                             "ProntoNetControl",
                                                             "IkusNet",
                                                             "SMTP",
                                                             "RESTAPI",
                                                             "DHDREST",
                                                             "LWRP",
                                                             "DHD2200",
                                                             "K8055",
                                                             "IOWarrior",
                                                             "StreamDeckHID",
                                                             "HTTPClient",
                                                             "Webhooks"};

size_t TypeRank(const std::string& iID) {
  auto it = std::find(KnownTypeOrder.begin(), KnownTypeOrder.end(), iID);
  return static_cast<size_t>(it - KnownTypeOrder.begin());
}

}  // namespace

const TConnectionConfigDataClassConfig& GetClassConfig(const TConnectionClassAttributes& iAttributes) {
  std::lock_guard<std::mutex> lock(ClassConfigLock());
  static std::map<const TConnectionClassAttributes*, TConnectionConfigDataClassConfig> sCache;
  auto found = sCache.find(&iAttributes);
  if (found != sCache.end()) return found->second;

  std::vector<const TConnectionClassAttributes*> chain;
  for (auto* a = &iAttributes; a; a = a->Parent) chain.push_back(a);
  TConnectionConfigDataClassConfig config;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const auto& a = **it;
    if (a.ID) config.ID = *a.ID;
    if (a.Category) config.Category = *a.Category;
    if (a.Description) config.Description = *a.Description;
    for (auto capability : a.Capabilities) config.Capabilities.Include(capability);
  }
  return sCache.emplace(&iAttributes, config).first->second;
}

// --- TBaseConnectionConfigData ---

const TConnectionClassAttributes& TBaseConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{};
  return sAttributes;
}

const TConnectionConfigFields& TBaseConnectionConfigData::ConfigFields() {
  using F = TConnectionConfigField<TBaseConnectionConfigData>;
  // "Type" is written by GetConfig and never read: the engine chooses the class by it.
  static const TConnectionConfigFields sFields({
      F::String("ID", &TBaseConnectionConfigData::ID),
      F::String("Description", &TBaseConnectionConfigData::Description),
      F::String("Location", &TBaseConnectionConfigData::Location),
      F::String("Group", &TBaseConnectionConfigData::Group),
  });
  return sFields;
}

void TBaseConnectionConfigData::InitNew() {
  GetConfigFields().SetDefaults(*this);
  static std::mutex sRandomLock;
  static std::mt19937 sRandom{std::random_device{}()};
  uint32_t number;
  {
    std::lock_guard<std::mutex> lock(sRandomLock);
    number = std::uniform_int_distribution<uint32_t>(0, 2147483646)(sRandom);
  }
  ID = Format("%s-%.8X", LowerCaseAscii(GetTypeID()), number);
  Description = GetTypeDescription();
}

IPersistentObject TBaseConnectionConfigData::GetConfig() const {
  auto config = NewPersistentObject();
  config->SetString("Type", GetTypeID());
  GetConfigFields().Write(*this, *config);
  return config;
}

void TBaseConnectionConfigData::SetConfig(const IPersistentObject& iConfig) { GetConfigFields().Read(*this, *iConfig); }

std::unique_ptr<TBaseConnectionConfigData> TBaseConnectionConfigData::Clone() const {
  auto copy = CreateSameClass();
  copy->InitNew();
  copy->Assign(*this);
  return copy;
}

int FindPortSetting(const IPersistentObject& iConfig, const std::string& iKey, int iDefault) {
  const int64_t value = iConfig->FindInteger(iKey, iDefault);
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return -1;
  return static_cast<int>(value);
}

void CheckPort(int iPort, int iMinimum) {
  if (iPort < iMinimum || iPort > 65535) throw EConnectionError(Format("Invalid port: %d", iPort));
}

// --- TBaseConnection ---

TBaseConnection::TBaseConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : fContext(iContext), fConfigData(&iConfigData), fConnectionID(iConfigData.ID) {
  if (!fContext.MessageBus) throw EConnectionError("No message bus");
  if (auto error = iConfigData.FindRangeError(); !error.empty()) throw EConnectionError(error);
  fMessageReceiver = std::make_unique<TSimpleMQThreadReceiver>(*fContext.MessageBus);
  fReceiverHandle = fMessageReceiver->GetHandle();
  if (fContext.Status) AddReceiverGauges(*fContext.Status, this, fConnectionID, *fMessageReceiver);
}

// A constructor that raised skips the stop phase; its gauges must still go.
TBaseConnection::~TBaseConnection() {
  if (fContext.Status) fContext.Status->RemoveGauges(this);
  fMessageReceiver.reset();
}

void TBaseConnection::AddStopStep(std::string iName, std::function<void()> iStop) {
  fStopSteps.push_back({std::move(iName), std::move(iStop)});
}

void TBaseConnection::AddGauge(const std::string& iName, TGatewayStatus::TGauge iRead) {
  if (fContext.Status) fContext.Status->AddGauge(this, iName, "connection", fConnectionID, std::move(iRead));
}

void TBaseConnection::BeforeDestruction() {
  if (fStopped) return;
  fStopped = true;
  fStopping = true;
  if (fContext.Status) fContext.Status->RemoveGauges(this);
  // Handlers of a receiver may touch every level of the connection: stop them first.
  fMessageReceiver.reset();
  for (auto step = fStopSteps.rbegin(); step != fStopSteps.rend(); ++step) {
    try {
      step->Stop();
    } catch (const std::exception& e) {
      LogFmt(llError, "Stopping %s: %s", step->Name, e.what());
    }
  }
}

void TBaseConnection::Start() {
  DoStart();
  DoAfterStart();
}

void TBaseConnection::Log(TLogLevel iLevel, const std::string& iText) {
  PublishData(TLogMessage(iLevel, fConnectionID, iText));
}

void TBaseConnection::LogLimited(TLogLevel iLevel, const std::string& iKey, const std::string& iText) {
  uint64_t suppressed = 0;
  if (fLogLimiter.Allow(iKey, suppressed)) Log(iLevel, TLogRateLimiter::WithSuppressedCount(iText, suppressed));
}

void TBaseConnection::SetSubState(TConnectionSubState iState) {
  if (fState.exchange(iState) == iState) return;
  if (fContext.Status) fContext.Status->SetSubState(fConnectionID, fState);
  PublishData(TConnectionSubStateMessage(fConnectionID, iState));
}

void TConnectionDeleter::operator()(TBaseConnection* iConnection) const {
  if (!iConnection) return;
  iConnection->BeforeDestruction();
  delete iConnection;
}

// --- TConnectionTypeInfo / TConnectionTypeRegistry ---

std::unique_ptr<TBaseConnectionConfigData> TConnectionTypeInfo::CreateConfigDataForConfig(
    const IPersistentObject& iConfig) const {
  auto data = ConfigDataClass();
  data->SetConfig(iConfig ? iConfig : NewPersistentObject());
  return data;
}

bool TConnectionTypeRegistry::RegisterConnectionType(const TConnectionTypeInfo& iInfo) {
  auto& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.Lock);
  if (registry.ByID.count(iInfo.ID)) throw Exception(Format("Connection type registered twice: %s", iInfo.ID));
  registry.ByID.emplace(iInfo.ID, registry.Types.size());
  registry.Types.push_back(iInfo);
  return true;
}

std::vector<TConnectionTypeInfo> TConnectionTypeRegistry::GetConnectionTypes() {
  auto& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.Lock);
  std::vector<TConnectionTypeInfo> types = registry.Types;
  std::stable_sort(types.begin(), types.end(), [](const TConnectionTypeInfo& a, const TConnectionTypeInfo& b) {
    return TypeRank(a.ID) < TypeRank(b.ID);
  });
  return types;
}

bool TConnectionTypeRegistry::TryGetConnectionTypeInfo(const std::string& iType, TConnectionTypeInfo& oTypeInfo) {
  auto& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.Lock);
  auto it = registry.ByID.find(iType);
  if (it == registry.ByID.end()) return false;
  oTypeInfo = registry.Types[it->second];
  return true;
}

TConnectionTypeInfo TConnectionTypeRegistry::GetConnectionTypeInfo(const std::string& iType) {
  TConnectionTypeInfo info;
  if (!TryGetConnectionTypeInfo(iType, info)) throw EMessage(Format("Unknown connection type: %s", iType));
  return info;
}

}  // namespace quintor
