#pragma once

// A blocking query (a device on the network, the USB bus, a mail server) run off the GUI
// thread: the trigger is disabled and a busy bar runs until it ends, and its result is applied
// on the GUI thread. Closing the dialog cancels the query and waits for its thread.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class QWidget;

namespace quintor {

class TGuiPoster;

// Threads: Start, IsRunning and the destructor on the GUI thread; the work on a thread of its
// own; what the work returns, and the error box when it raises, on the GUI thread.
class TGuiWorker {
 public:
  // Runs on the GUI thread once the work is done.
  using TApply = std::function<void()>;
  // Asks iCancelled between its blocking steps and gives up when it is set.
  using TWork = std::function<TApply(const std::atomic<bool>& iCancelled)>;

  // iTrigger is disabled and iBusy shown while a query runs; either may be nullptr.
  TGuiWorker(QWidget* iTrigger, QWidget* iBusy);
  ~TGuiWorker();
  TGuiWorker(const TGuiWorker&) = delete;
  TGuiWorker& operator=(const TGuiWorker&) = delete;

  // Ignored while a query runs.
  void Start(TWork iWork);
  bool IsRunning() const { return fRunning; }

 private:
  void Finish(const TApply& iApply, const std::string& iError);
  void Join();

  QWidget* fTrigger;
  QWidget* fBusy;
  std::unique_ptr<TGuiPoster> fPoster;  // queued completions die with it
  std::atomic<bool> fCancelled{false};
  bool fRunning = false;
  std::thread fThread;
};

}  // namespace quintor
