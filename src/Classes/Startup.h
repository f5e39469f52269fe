#pragma once

// What runs before the engine: the root folder every file lives in, and the rule that only
// one instance of the program runs per user session.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Classes/SimpleThread.h"

namespace quintor {

// ${XDG_DATA_HOME:-$HOME/.local/share}/Quintor/
std::string DefaultRootFolder();

// "-rootfolder" followed by a folder, anywhere but as the last argument (iArguments without the
// program name); the last one wins; a relative folder is made absolute. Ends with "/". An empty
// folder raises.
std::string ParseRootFolder(const std::vector<std::string>& iArguments, const std::string& iDefault);

// Creates the root folder and its "Log" folder with all missing parents; raises on failure.
void CreateRootFolders(const std::string& iRootFolder);

// One instance per user session: a lock file and a local socket in ${XDG_RUNTIME_DIR:-/tmp}.
// Threads: constructor and destructor on the main thread; the activation callback on
// "InstanceListener".
class TSingleInstance {
 public:
  using TActivate = std::function<void()>;

  TSingleInstance();
  ~TSingleInstance();
  TSingleInstance(const TSingleInstance&) = delete;
  TSingleInstance& operator=(const TSingleInstance&) = delete;

  // True for the first instance, which from then on calls iOnActivate whenever another
  // start wakes it. False when another instance runs; that one has been woken.
  bool Acquire(TActivate iOnActivate);

 private:
  void Listen();

  std::string fLockPath;
  std::string fSocketPath;
  int fLockFd = -1;
  int fListenFd = -1;
  TActivate fOnActivate;
  std::unique_ptr<TSimpleThread> fListener;
  TSimpleThread* fListenerThread = nullptr;
};

}  // namespace quintor
