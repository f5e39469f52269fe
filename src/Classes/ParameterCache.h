#pragma once

// The one place that knows, per connection, which parameters exist and what their last
// reported state is, plus a display caption for every parameter path ever declared. Fed by the
// bus (state changes) and by the engine and connections (declarations); every result is a copy.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Classes/ParameterValue.h"
#include "Classes/SharedRecords.h"
#include "Classes/SimpleMQ.h"
#include "Classes/ThreadSafety.h"

namespace quintor {

// How late, at most, a state change reaches the cache's readers beyond its trip over the bus.
inline constexpr int64_t CacheCollectMs = 1;

struct TParameterCacheItem {
  TParameterInfo Info;
  TParameterState State;
  bool IsDynamic = false;  // appeared at run time rather than in the static list
};

// Threads: state updates on the cache's own receiver thread; every other method on any thread.
// One lock serialises them all and is never held while calling out of the cache.
class TParameterCache {
 public:
  explicit TParameterCache(TSimpleMQBus& iMessageBus);
  ~TParameterCache();
  TParameterCache(const TParameterCache&) = delete;
  TParameterCache& operator=(const TParameterCache&) = delete;

  // Static items missing from iParameters stay; dynamic items missing from it are removed.
  void SetStaticParameters(const std::string& iConnection, const std::vector<TParameterInfo>& iParameters);
  // Declares or re-declares one parameter and announces it with a TDeclareParameterMessage.
  void DeclareDynamicParameter(const std::string& iConnection, const TParameterInfo& iInfo);
  // The captions of the connection's paths stay.
  void RemoveConnection(const std::string& iConnection);

  std::vector<std::string> GetConnections() const;
  // Sorted by Info.ID in natural order; empty for an unknown connection.
  // In listing order: the natural order of the IDs, ties by their bytes.
  std::vector<TParameterCacheItem> GetParameterCache(const std::string& iConnection) const;
  // The next iCount items in listing order after the one with ID iAfter (from the first with
  // iFromStart), so a long listing can be sent a page at a time instead of copied whole.
  // Items declared or removed meanwhile may or may not be in later pages.
  std::vector<TParameterCacheItem> GetParameterCachePage(const std::string& iConnection, bool iFromStart,
                                                         const std::string& iAfter, size_t iCount) const;
  std::vector<TParameterInfo> GetParametersOfConnection(const std::string& iConnection) const;
  bool TryGetParameterCacheItem(const std::string& iConnection, const std::string& iParameter,
                                TParameterCacheItem& oItem) const;
  bool TryGetParameterInfo(const std::string& iConnection, const std::string& iParameter, TParameterInfo& oInfo) const;
  bool TryGetParameterState(const std::string& iConnection, const std::string& iParameter,
                            TParameterState& oState) const;
  // A stored empty caption is returned as such, not as iDefault.
  std::string GetCaptionOfParameterPath(const std::string& iPath, const std::string& iDefault) const;
  // The receiver whose thread stores the states (tests hold it to make the cache lag).
  TSimpleMQThreadReceiver& GetReceiver() { return *fMessageReceiver; }

 private:
  // One parameter as kept: its ID is the dictionary key, and the parts most parameters leave
  // at their defaults (a description, a value definition other than the plain one of its type)
  // live apart and only when set. With 100,000 parameters every word counts.
  struct TStoredItem {
    struct TRare {
      std::string Description;
      TParameterValueDefinition ValueDefinition;
    };
    std::string Caption;
    std::unique_ptr<TRare> Rare;
    TParameterValue CurrentValue;
    TDateTime StateUpdated = 0;
    int64_t UpdateSeq = 0;
    uint32_t FlagBits = 0;
    TParameterValueType ValueType = pvtInteger;  // of the definition, when Rare holds none
    bool ValueKnown = false;
    bool IsDynamic = false;  // appeared at run time rather than in the static list
    bool Marked = false;     // used only during SetStaticParameters

    void SetInfo(const TParameterInfo& iInfo);
    TParameterInfo GetInfo(const std::string& iID) const;
    void SetDefinitionType(TParameterValueType iValueType);
    void SetState(const TParameterState& iState);
    TParameterState GetState() const;
    TParameterCacheItem GetItem(const std::string& iID) const;
  };
  // No stored hash per entry (a hasher of our own is not cached by the standard library): the
  // key is rehashed only when the table grows.
  struct TKeyHash {
    size_t operator()(const std::string& iKey) const noexcept { return std::hash<std::string>{}(iKey); }
  };
  using TConnectionItems = std::unordered_map<std::string, TStoredItem, TKeyHash>;

  TStoredItem& FindOrCreateItem(const std::string& iConnection, const std::string& iParameter, bool iIsDynamic,
                                bool& oIsNew) REQUIRES(fLock);
  const TStoredItem* FindItem(const std::string& iConnection, const std::string& iParameter) const REQUIRES(fLock);
  void StoreCaption(const std::string& iConnection, const std::string& iParameter, std::string iCaption)
      REQUIRES(fLock);
  void UpdateState(const TParameterStateChangeMessage& iMessage);

  mutable TMutex fLock;
  std::unordered_map<std::string, TConnectionItems> fParameterCache GUARDED_BY(fLock);
  // A connection's items in listing order, for GetParameterCachePage; dropped whenever an item
  // comes or goes (the map keeps its items where they are otherwise).
  mutable std::unordered_map<std::string, std::vector<const TConnectionItems::value_type*>> fListingOrder
      GUARDED_BY(fLock);
  // Path captions, split into connection ID and parameter ID (a connection ID holds no "/"),
  // which spares every path its own copy of the connection ID.
  std::unordered_map<std::string, std::unordered_map<std::string, std::string, TKeyHash>> fParameterPathCaptions
      GUARDED_BY(fLock);
  // Last member: made after the dictionaries exist, stopped before they die.
  std::unique_ptr<TSimpleMQThreadReceiver> fMessageReceiver;
};

}  // namespace quintor
