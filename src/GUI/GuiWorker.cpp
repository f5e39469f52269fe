#include "GUI/GuiWorker.h"

#include <QObject>
#include <QWidget>

#include "Classes/Exceptions.h"
#include "GUI/GuiCommon.h"

namespace quintor {

TGuiWorker::TGuiWorker(QWidget* iTrigger, QWidget* iBusy)
    : fTrigger(iTrigger), fBusy(iBusy), fContext(std::make_unique<QObject>()) {
  if (fBusy) fBusy->hide();
}

TGuiWorker::~TGuiWorker() {
  fCancelled = true;
  Join();
}

void TGuiWorker::Join() {
  if (fThread.joinable()) fThread.join();
}

void TGuiWorker::Start(TWork iWork) {
  if (fRunning) return;
  Join();
  fCancelled = false;
  fRunning = true;
  if (fTrigger) fTrigger->setEnabled(false);
  if (fBusy) fBusy->show();
  QObject* context = fContext.get();
  fThread = std::thread([this, context, work = std::move(iWork)] {
    TApply apply;
    std::string error;
    try {
      apply = work(fCancelled);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Dropped unseen when the context (and so the worker) is gone.
    QMetaObject::invokeMethod(
        context, [this, apply = std::move(apply), error = std::move(error)] { Finish(apply, error); },
        Qt::QueuedConnection);
  });
}

void TGuiWorker::Finish(const TApply& iApply, const std::string& iError) {
  Join();
  fRunning = false;
  if (fTrigger) fTrigger->setEnabled(true);
  if (fBusy) fBusy->hide();
  RunGuarded([&] {
    if (!iError.empty()) throw Exception(iError);
    if (iApply) iApply();
  });
}

}  // namespace quintor
