#include "GUI/GuiReceiver.h"

#include <QMetaObject>

namespace quintor {

TSimpleMQVCLReceiver::TPostToGUIThread PostToThreadOf(QObject* iContext) {
  // Called on the dispatch thread while the context lives: the receiver leaves the bus before
  // its context goes, so no post races the context's deletion.
  return [iContext](std::function<void()> iTask) {
    QMetaObject::invokeMethod(iContext, std::move(iTask), Qt::QueuedConnection);
  };
}

TGuiReceiver::TGuiReceiver(TSimpleMQBus& iBus)
    : fContext(std::make_unique<QObject>()),
      fReceiver(std::make_unique<TSimpleMQVCLReceiver>(iBus, PostToThreadOf(fContext.get()))) {}

TGuiReceiver::~TGuiReceiver() {
  // Off the bus first (no more posts), then the context, whose pending calls Qt drops with it.
  fReceiver.reset();
  fContext.reset();
}

}  // namespace quintor
