#pragma once

// Bus messages delivered on the GUI thread. The dispatch thread queues them in the core's
// TSimpleMQVCLReceiver, which posts one task per non-empty stretch through the hook below; a
// task still pending when the receiver goes finds it gone and does nothing.

#include <QObject>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Classes/SimpleMQ.h"

namespace quintor {

// Runs tasks from any thread on the thread it lives on. Tasks wait in a list under a lock of
// ours, and one queued call per non-empty stretch takes them all: nothing we allocate crosses
// threads inside Qt, whose own locking the sanitizers cannot see. Calls still queued when it
// is destroyed are dropped by Qt.
class TGuiPoster : public QObject {
  Q_OBJECT

 public:
  explicit TGuiPoster(QObject* iParent = nullptr);

  // Any thread; never blocks beyond the list's lock.
  void Post(std::function<void()> iTask);
  TSimpleMQVCLReceiver::TPostToGUIThread Hook();

 private:
  Q_INVOKABLE void RunPosted();

  std::mutex fLock;
  std::vector<std::function<void()>> fTasks;  // guarded by fLock
};

// A GUI-thread receiver with a poster of its own, so that nothing it posted can reach it after
// it was destroyed. Create and destroy it on the GUI thread.
class TGuiReceiver {
 public:
  explicit TGuiReceiver(TSimpleMQBus& iBus);
  ~TGuiReceiver();
  TGuiReceiver(const TGuiReceiver&) = delete;
  TGuiReceiver& operator=(const TGuiReceiver&) = delete;

  TSimpleMQVCLReceiver& Receiver() { return *fReceiver; }
  template <typename T, typename THandler>
  void SubscribeData(THandler iHandler) {
    fReceiver->SubscribeData<T>(std::move(iHandler));
  }

 private:
  std::unique_ptr<TGuiPoster> fPoster;
  std::unique_ptr<TSimpleMQVCLReceiver> fReceiver;
};

}  // namespace quintor
