/*
 * Carries tasks from other threads to the GUI thread through a locked list and a queued call, and
 * ties that poster to a bus receiver's lifetime.
 */
#include "GUI/GuiReceiver.h"

#include <QMetaObject>

namespace quintor {

TGuiPoster::TGuiPoster(QObject* iParent) : QObject(iParent) {}

void TGuiPoster::Post(std::function<void()> iTask) {
  bool wasEmpty;
  {
    std::lock_guard lock(fLock);
    wasEmpty = fTasks.empty();
    fTasks.push_back(std::move(iTask));
  }
  // A list that already held tasks has its call on the way: three quick posts cause one RunPosted.
  if (wasEmpty) QMetaObject::invokeMethod(this, "RunPosted", Qt::QueuedConnection);
}

TSimpleMQVCLReceiver::TPostToGUIThread TGuiPoster::Hook() {
  return [this](std::function<void()> iTask) { Post(std::move(iTask)); };
}

void TGuiPoster::RunPosted() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(fLock);
    tasks.swap(fTasks);
  }
  // Run outside the lock, so a task may itself call Post without deadlock.
  for (auto& task : tasks) task();
}

TGuiReceiver::TGuiReceiver(TSimpleMQBus& iBus)
    : fPoster(std::make_unique<TGuiPoster>()),
      fReceiver(std::make_unique<TSimpleMQVCLReceiver>(iBus, fPoster->Hook())) {}

TGuiReceiver::~TGuiReceiver() {
  // Off the bus first (no more posts), then the poster, whose queued calls Qt drops with it.
  fReceiver.reset();
  fPoster.reset();
}

}  // namespace quintor
