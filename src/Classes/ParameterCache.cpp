#include "Classes/ParameterCache.h"

#include <algorithm>

#include "Classes/Utils.h"

namespace quintor {

namespace {

// A total order, so a listing read page by page neither skips nor repeats IDs that compare
// equal in the natural order ("a1" and "a01").
bool ListingLess(const std::string& a, const std::string& b) {
  int order = CompareTextLogical(a, b);
  return order != 0 ? order < 0 : a < b;
}

}  // namespace

TParameterCache::TParameterCache(TSimpleMQBus& iMessageBus)
    : fMessageReceiver(std::make_unique<TSimpleMQThreadReceiver>(iMessageBus)) {
  fMessageReceiver->SubscribeData<TParameterStateChangeMessage>(
      [this](TSimpleMQReceiver&, const TParameterStateChangeMessage& iMessage) { UpdateState(iMessage); });
  // Readers of the cache ask for a state at a time of their own choosing, never on the heels
  // of a change (the converter keeps the newest condition states it saw on the bus itself), so
  // a millisecond's lag costs nothing; under a flood the worker then wakes once a millisecond
  // for a batch instead of once per handful of changes.
  fMessageReceiver->CollectFor(CacheCollectMs);
}

TParameterCache::~TParameterCache() { fMessageReceiver.reset(); }

// The flags are kept in 32 bits.
static_assert(TEnumDeclaration<TParameterFlag>::Names.size() <= 32);

void TParameterCache::TStoredItem::SetInfo(const TParameterInfo& iInfo) {
  Caption = iInfo.Caption;
  FlagBits = static_cast<uint32_t>(iInfo.Flags.Bits());
  ValueType = iInfo.ValueDefinition.ValueType;
  if (iInfo.Description.empty() && iInfo.ValueDefinition == TParameterValueDefinition::Create(ValueType)) {
    Rare.reset();
  } else {
    Rare = std::make_unique<TRare>(TRare{iInfo.Description, iInfo.ValueDefinition});
  }
}

TParameterInfo TParameterCache::TStoredItem::GetInfo(const std::string& iID) const {
  TParameterInfo info;
  info.ID = iID;
  info.Caption = Caption;
  info.Flags = TParameterFlags::FromBits(FlagBits);
  if (Rare) {
    info.Description = Rare->Description;
    info.ValueDefinition = Rare->ValueDefinition;
  } else {
    info.ValueDefinition = TParameterValueDefinition::Create(ValueType);
  }
  return info;
}

void TParameterCache::TStoredItem::SetDefinitionType(TParameterValueType iValueType) {
  ValueType = iValueType;
  if (Rare) Rare->ValueDefinition.ValueType = iValueType;
}

void TParameterCache::TStoredItem::SetState(const TParameterState& iState) {
  CurrentValue = iState.CurrentValue;
  ValueKnown = iState.ValueKnown;
  StateUpdated = iState.StateUpdated;
  UpdateSeq = iState.UpdateSeq;
}

TParameterState TParameterCache::TStoredItem::GetState() const {
  TParameterState state;
  state.CurrentValue = CurrentValue;
  state.ValueKnown = ValueKnown;
  state.StateUpdated = StateUpdated;
  state.UpdateSeq = UpdateSeq;
  return state;
}

TParameterCacheItem TParameterCache::TStoredItem::GetItem(const std::string& iID) const {
  return TParameterCacheItem{GetInfo(iID), GetState(), IsDynamic};
}

TParameterCache::TStoredItem& TParameterCache::FindOrCreateItem(const std::string& iConnection,
                                                                const std::string& iParameter, bool iIsDynamic,
                                                                bool& oIsNew) {
  auto& items = fParameterCache[iConnection];
  auto [it, isNew] = items.try_emplace(iParameter);
  oIsNew = isNew;
  if (isNew) fListingOrder.erase(iConnection);
  if (isNew) {
    auto info = TParameterInfo::CreateForDynamic(iParameter);
    it->second.SetInfo(info);
    it->second.IsDynamic = iIsDynamic;
    StoreCaption(iConnection, iParameter, info.GetSummary());
  }
  return it->second;
}

const TParameterCache::TStoredItem* TParameterCache::FindItem(const std::string& iConnection,
                                                              const std::string& iParameter) const {
  auto connection = fParameterCache.find(iConnection);
  if (connection == fParameterCache.end()) return nullptr;
  auto item = connection->second.find(iParameter);
  return item == connection->second.end() ? nullptr : &item->second;
}

void TParameterCache::StoreCaption(const std::string& iConnection, const std::string& iParameter,
                                   std::string iCaption) {
  fParameterPathCaptions[iConnection].insert_or_assign(iParameter, std::move(iCaption));
}

void TParameterCache::SetStaticParameters(const std::string& iConnection,
                                          const std::vector<TParameterInfo>& iParameters) {
  TLockGuard lock(fLock);
  auto& items = fParameterCache[iConnection];
  for (auto& [id, item] : items) item.Marked = item.IsDynamic;
  for (const auto& info : iParameters) {
    bool isNew;
    auto& item = FindOrCreateItem(iConnection, info.ID, false, isNew);
    item.SetInfo(info);
    item.CurrentValue.ValueType = info.ValueDefinition.ValueType;
    item.Marked = false;
    StoreCaption(iConnection, info.ID, info.GetSummary());
  }
  if (std::erase_if(items, [](const auto& iEntry) { return iEntry.second.Marked; }) > 0)
    fListingOrder.erase(iConnection);
}

void TParameterCache::DeclareDynamicParameter(const std::string& iConnection, const TParameterInfo& iInfo) {
  {
    TLockGuard lock(fLock);
    bool isNew;
    auto& item = FindOrCreateItem(iConnection, iInfo.ID, true, isNew);
    item.SetInfo(iInfo);
    if (isNew) item.CurrentValue.ValueType = iInfo.ValueDefinition.ValueType;
    StoreCaption(iConnection, iInfo.ID, iInfo.GetSummary());
  }
  fMessageReceiver->PublishData(TDeclareParameterMessage(iConnection, iInfo));
}

void TParameterCache::UpdateState(const TParameterStateChangeMessage& iMessage) {
  TLockGuard lock(fLock);
  bool isNew;
  auto& item = FindOrCreateItem(iMessage.Connection, iMessage.Parameter, true, isNew);
  // No sequence check: the bus delivers in publication order, so the last one delivered wins.
  item.SetState(iMessage.State);
  if (isNew) item.SetDefinitionType(iMessage.State.CurrentValue.ValueType);
}

void TParameterCache::RemoveConnection(const std::string& iConnection) {
  TLockGuard lock(fLock);
  fParameterCache.erase(iConnection);
  fListingOrder.erase(iConnection);
}

std::vector<std::string> TParameterCache::GetConnections() const {
  TLockGuard lock(fLock);
  std::vector<std::string> result;
  result.reserve(fParameterCache.size());
  for (const auto& [id, items] : fParameterCache) result.push_back(id);
  return result;
}

std::vector<TParameterCacheItem> TParameterCache::GetParameterCache(const std::string& iConnection) const {
  std::vector<TParameterCacheItem> result;
  {
    TLockGuard lock(fLock);
    auto connection = fParameterCache.find(iConnection);
    if (connection == fParameterCache.end()) return result;
    result.reserve(connection->second.size());
    for (const auto& [id, item] : connection->second) result.push_back(item.GetItem(id));
  }
  // The copies are ours: sort them without holding up the other threads.
  std::sort(result.begin(), result.end(),
            [](const auto& a, const auto& b) { return ListingLess(a.Info.ID, b.Info.ID); });
  return result;
}

std::vector<TParameterCacheItem> TParameterCache::GetParameterCachePage(const std::string& iConnection, bool iFromStart,
                                                                        const std::string& iAfter,
                                                                        size_t iCount) const {
  std::vector<TParameterCacheItem> result;
  TLockGuard lock(fLock);
  auto connection = fParameterCache.find(iConnection);
  if (connection == fParameterCache.end()) return result;
  // Sorted once for every page and every client, until the connection's parameters change.
  auto [order, isNew] = fListingOrder.try_emplace(iConnection);
  if (isNew) {
    order->second.reserve(connection->second.size());
    for (const auto& entry : connection->second) order->second.push_back(&entry);
    std::sort(order->second.begin(), order->second.end(),
              [](const auto* a, const auto* b) { return ListingLess(a->first, b->first); });
  }
  const auto& items = order->second;
  auto first = iFromStart
                   ? items.begin()
                   : std::upper_bound(items.begin(), items.end(), iAfter,
                                      [](const std::string& a, const auto* b) { return ListingLess(a, b->first); });
  const size_t count = std::min<size_t>(iCount, static_cast<size_t>(items.end() - first));
  result.reserve(count);
  for (auto it = first; it != first + static_cast<ptrdiff_t>(count); ++it)
    result.push_back((*it)->second.GetItem((*it)->first));
  return result;
}

std::vector<TParameterInfo> TParameterCache::GetParametersOfConnection(const std::string& iConnection) const {
  std::vector<TParameterInfo> result;
  {
    TLockGuard lock(fLock);
    auto connection = fParameterCache.find(iConnection);
    if (connection == fParameterCache.end()) return result;
    result.reserve(connection->second.size());
    for (const auto& [id, item] : connection->second) result.push_back(item.GetInfo(id));
  }
  std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return ListingLess(a.ID, b.ID); });
  return result;
}

bool TParameterCache::TryGetParameterCacheItem(const std::string& iConnection, const std::string& iParameter,
                                               TParameterCacheItem& oItem) const {
  TLockGuard lock(fLock);
  const auto* item = FindItem(iConnection, iParameter);
  if (!item) return false;
  oItem = item->GetItem(iParameter);
  return true;
}

bool TParameterCache::TryGetParameterInfo(const std::string& iConnection, const std::string& iParameter,
                                          TParameterInfo& oInfo) const {
  TLockGuard lock(fLock);
  const auto* item = FindItem(iConnection, iParameter);
  if (!item) return false;
  oInfo = item->GetInfo(iParameter);
  return true;
}

bool TParameterCache::TryGetParameterState(const std::string& iConnection, const std::string& iParameter,
                                           TParameterState& oState) const {
  TLockGuard lock(fLock);
  const auto* item = FindItem(iConnection, iParameter);
  if (!item) return false;
  oState = item->GetState();
  return true;
}

std::string TParameterCache::GetCaptionOfParameterPath(const std::string& iPath, const std::string& iDefault) const {
  TLockGuard lock(fLock);
  size_t slash = iPath.find('/');
  if (slash == std::string::npos) return iDefault;
  auto connection = fParameterPathCaptions.find(iPath.substr(0, slash));
  if (connection == fParameterPathCaptions.end()) return iDefault;
  auto it = connection->second.find(iPath.substr(slash + 1));
  return it == connection->second.end() ? iDefault : it->second;
}

}  // namespace quintor
