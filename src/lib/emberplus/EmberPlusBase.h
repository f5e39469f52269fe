#pragma once

#include <memory>
#include <mutex>

#include "lib/emberplus/GlowTree.h"

namespace quintor {

// Common base of the Ember+ consumer and provider: one tree and the lock that guards every
// access to it. The lock is recursive because decoding callbacks run inside locked calls and
// may call back into locked operations of the owner.
class TEmberPlusBase {
 public:
  TEmberPlusBase();
  virtual ~TEmberPlusBase();
  TEmberPlusBase(const TEmberPlusBase&) = delete;
  TEmberPlusBase& operator=(const TEmberPlusBase&) = delete;

  void Lock();
  void Unlock();
  // For code outside the owner: locks and hands out the tree until UnlockTree.
  TGlowTree& LockTree();
  void UnlockTree();

 protected:
  std::recursive_mutex fLock;
  std::unique_ptr<TGlowTree> fTree;
};

}  // namespace quintor
