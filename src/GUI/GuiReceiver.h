#pragma once

// Bus messages delivered on the GUI thread. The dispatch thread queues them in the core's
// TSimpleMQVCLReceiver, which posts one queued call per non-empty stretch through the hook
// below; a call still pending when the receiver goes finds it gone and does nothing.

#include <QObject>

#include <memory>

#include "Classes/SimpleMQ.h"

namespace quintor {

// The hook the core receiver posts through: runs a task later on iContext's thread, dropped
// when iContext is gone by then.
TSimpleMQVCLReceiver::TPostToGUIThread PostToThreadOf(QObject* iContext);

// A GUI-thread receiver with a context object of its own, so that nothing it posted can reach
// it after it was destroyed. Create and destroy it on the GUI thread.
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
  std::unique_ptr<QObject> fContext;
  std::unique_ptr<TSimpleMQVCLReceiver> fReceiver;
};

}  // namespace quintor
