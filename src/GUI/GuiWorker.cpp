#include "GUI/GuiWorker.h"

#include <QWidget>

#include "Classes/Exceptions.h"
#include "GUI/GuiCommon.h"
#include "GUI/GuiReceiver.h"

namespace quintor {

TGuiWorker::TGuiWorker(QWidget* iTrigger, QWidget* iBusy)
    : fTrigger(iTrigger), fBusy(iBusy), fPoster(std::make_unique<TGuiPoster>()) {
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
  TGuiPoster* poster = fPoster.get();
  fThread = std::thread([this, poster, work = std::move(iWork)] {
    TApply apply;
    std::string error;
    try {
      apply = work(fCancelled);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Dropped unseen when the poster (and so the worker) is gone; the destructor joins this
    // thread before the poster goes.
    poster->Post([this, apply = std::move(apply), error = std::move(error)] { Finish(apply, error); });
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
