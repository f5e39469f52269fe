/*
 * Holds one Glow tree and its recursive lock; LockTree returns with the lock still held, so the
 * same thread must call UnlockTree.
 */
#include "lib/emberplus/EmberPlusBase.h"

namespace quintor {

TEmberPlusBase::TEmberPlusBase() : fTree(std::make_unique<TGlowTree>()) {}

TEmberPlusBase::~TEmberPlusBase() = default;

void TEmberPlusBase::Lock() { fLock.lock(); }

void TEmberPlusBase::Unlock() { fLock.unlock(); }

TGlowTree& TEmberPlusBase::LockTree() {
  fLock.lock();
  return *fTree;
}

void TEmberPlusBase::UnlockTree() { fLock.unlock(); }

}  // namespace quintor
