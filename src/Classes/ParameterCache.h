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
  // Derived rather than holding the item, so the flag sits in the item's tail padding: with
  // 100,000 parameters every word counts.
  struct TParameterCacheWrapper : TParameterCacheItem {
    bool Marked = false;  // used only during SetStaticParameters
    TParameterCacheItem& CacheItem() { return *this; }
    const TParameterCacheItem& CacheItem() const { return *this; }
  };
  using TConnectionItems = std::unordered_map<std::string, TParameterCacheWrapper>;

  TParameterCacheWrapper& FindOrCreateItem(const std::string& iConnection, const std::string& iParameter,
                                           bool iIsDynamic, bool& oIsNew) REQUIRES(fLock);
  const TParameterCacheWrapper* FindItem(const std::string& iConnection, const std::string& iParameter) const
      REQUIRES(fLock);
  void StoreCaption(const std::string& iConnection, const std::string& iParameter, std::string iCaption)
      REQUIRES(fLock);
  void UpdateState(const TParameterStateChangeMessage& iMessage);

  mutable TMutex fLock;
  std::unordered_map<std::string, TConnectionItems> fParameterCache GUARDED_BY(fLock);
  // A connection's items in listing order, for GetParameterCachePage; dropped whenever an item
  // comes or goes (the map keeps its items where they are otherwise).
  mutable std::unordered_map<std::string, std::vector<const TParameterCacheWrapper*>> fListingOrder GUARDED_BY(fLock);
  // Path captions, split into connection ID and parameter ID (a connection ID holds no "/"),
  // which spares every path its own copy of the connection ID.
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> fParameterPathCaptions
      GUARDED_BY(fLock);
  // Last member: made after the dictionaries exist, stopped before they die.
  std::unique_ptr<TSimpleMQThreadReceiver> fMessageReceiver;
};

}  // namespace quintor
