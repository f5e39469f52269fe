#include "Protocols/Airlite/AirliteLibrary.h"

#include <dlfcn.h>

#include <mutex>
#include <unordered_map>

#include "Classes/BaseConnection.h"

namespace quintor {

namespace {

struct TModuleCloser {
  void operator()(void* iModule) const { ::dlclose(iModule); }
};

// Threads: see IAirliteLibrary; every call goes straight to the library.
class TAirliteSharedLibrary final : public IAirliteLibrary {
 public:
  explicit TAirliteSharedLibrary(const std::string& iPath) : fPath(iPath) {
    // Every symbol now, so a broken file fails the start and not the first set request. Never
    // unmapped: the vendor's threads may outlive the last close.
    fModule.reset(::dlopen(iPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
    if (!fModule) throw LoadError("");
    Resolve(fOpen, "airlite_open");
    Resolve(fRegisterCallback, "airlite_register_callback");
    Resolve(fUnregisterCallback, "airlite_unregister_callback");
    Resolve(fClose, "airlite_close");
    Resolve(fCtrlLED, "airlite_ctrl_led");
    Resolve(fCtrlLEDBlink, "airlite_ctrl_led_blink");
    Resolve(fRemoteOn, "airlite_remote_on");
    Resolve(fRemoteCue, "airlite_remote_cue");
    Resolve(fRemoteNonStop, "airlite_remote_non_stop");
  }

  TAirliteHandle Open(const std::string& iHost, uint16_t iReceivePort, uint16_t iSendPort) override {
    return fOpen(iHost.c_str(), iReceivePort, iSendPort);
  }
  void RegisterCallback(TAirliteHandle iHandle, TAirliteCallback iCallback, void* iUser) override {
    fRegisterCallback(iHandle, iCallback, iUser);
  }
  void UnregisterCallback(TAirliteHandle iHandle) override { fUnregisterCallback(iHandle); }
  void Close(TAirliteHandle iHandle) override { fClose(iHandle); }
  void CtrlLED(TAirliteHandle iHandle, int iButton, int iColour) override { fCtrlLED(iHandle, iButton, iColour); }
  void CtrlLEDBlink(TAirliteHandle iHandle, int iButton, int iColour1, int iColour2, int iSpeed) override {
    fCtrlLEDBlink(iHandle, iButton, iColour1, iColour2, iSpeed);
  }
  void RemoteOn(TAirliteHandle iHandle, int iChannel, bool iOn) override { fRemoteOn(iHandle, iChannel, iOn ? 1 : 0); }
  void RemoteCue(TAirliteHandle iHandle, int iChannel, bool iOn) override {
    fRemoteCue(iHandle, iChannel, iOn ? 1 : 0);
  }
  void RemoteNonStop(TAirliteHandle iHandle, bool iOn) override { fRemoteNonStop(iHandle, iOn ? 1 : 0); }

 private:
  // The loader's own text names the file and what is wrong with it.
  EConnectionError LoadError(const char* iSymbol) const {
    const char* reason = ::dlerror();
    return EConnectionError(Format("Error loading airlite library: %s",
                                   reason ? std::string(reason) : Format("%s: no symbol %s", fPath, iSymbol)));
  }

  template <typename TFunction>
  void Resolve(TFunction*& oFunction, const char* iSymbol) {
    ::dlerror();
    void* symbol = ::dlsym(fModule.get(), iSymbol);
    if (!symbol) throw LoadError(iSymbol);
    oFunction = reinterpret_cast<TFunction*>(symbol);
  }

  std::string fPath;
  std::unique_ptr<void, TModuleCloser> fModule;
  TAirliteOpenFunction* fOpen = nullptr;
  TAirliteRegisterCallbackFunction* fRegisterCallback = nullptr;
  TAirliteHandleFunction* fUnregisterCallback = nullptr;
  TAirliteHandleFunction* fClose = nullptr;
  TAirliteCtrlLEDFunction* fCtrlLED = nullptr;
  TAirliteCtrlLEDBlinkFunction* fCtrlLEDBlink = nullptr;
  TAirliteRemoteFunction* fRemoteOn = nullptr;
  TAirliteRemoteFunction* fRemoteCue = nullptr;
  TAirliteRemoteNonStopFunction* fRemoteNonStop = nullptr;
};

// The event targets that are open, by the number the library was given.
struct TEventTargetEntry {
  std::mutex Lock;  // held while the handler runs
  TAirliteEventTarget::THandler Handler;
};

struct TEventTargets {
  std::mutex Lock;
  uintptr_t LastToken = 0;
  std::unordered_map<uintptr_t, std::shared_ptr<TEventTargetEntry>> Entries;

  std::shared_ptr<TEventTargetEntry> Find(uintptr_t iToken) {
    std::lock_guard<std::mutex> lock(Lock);
    auto found = Entries.find(iToken);
    return found == Entries.end() ? nullptr : found->second;
  }
};

TEventTargets& EventTargets() {
  // Never destroyed: a thread of the vendor's library may still call back while the program
  // exits.
  static auto* sTargets = new TEventTargets;
  return *sTargets;
}

}  // namespace

std::shared_ptr<IAirliteLibrary> LoadAirliteLibrary(const std::string& iPath) {
  return std::make_shared<TAirliteSharedLibrary>(iPath);
}

// --- TAirliteSession ---

TAirliteSession::TAirliteSession(std::shared_ptr<IAirliteLibrary> iLibrary, const std::string& iHost, int iReceivePort,
                                 int iSendPort)
    : fLibrary(std::move(iLibrary)) {
  // The ports were checked against 1..65535 when the connection was made.
  fHandle = fLibrary->Open(iHost, static_cast<uint16_t>(iReceivePort), static_cast<uint16_t>(iSendPort));
  if (fHandle == 0) throw EConnectionError("airlite_open() error, connection failed");
}

TAirliteSession::~TAirliteSession() {
  if (fCallbackRegistered) fLibrary->UnregisterCallback(fHandle);
  fLibrary->Close(fHandle);
}

void TAirliteSession::RegisterCallback(TAirliteCallback iCallback, void* iUser) {
  fLibrary->RegisterCallback(fHandle, iCallback, iUser);
  fCallbackRegistered = true;
}

// --- TAirliteEventTarget ---

TAirliteEventTarget::TAirliteEventTarget(THandler iHandler) {
  auto entry = std::make_shared<TEventTargetEntry>();
  entry->Handler = std::move(iHandler);
  auto& targets = EventTargets();
  std::lock_guard<std::mutex> lock(targets.Lock);
  fToken = ++targets.LastToken;
  targets.Entries.emplace(fToken, std::move(entry));
}

TAirliteEventTarget::~TAirliteEventTarget() { Close(); }

void* TAirliteEventTarget::UserPointer() const {
  // A number, not an address: see the class.
  return reinterpret_cast<void*>(fToken);  // NOLINT(performance-no-int-to-ptr)
}

void TAirliteEventTarget::Callback(const TAirliteEvent* iEvent, void* iUser) {
  if (!iEvent) return;
  auto entry = EventTargets().Find(reinterpret_cast<uintptr_t>(iUser));
  if (!entry) return;
  std::lock_guard<std::mutex> lock(entry->Lock);
  try {
    if (entry->Handler) entry->Handler(*iEvent);
  } catch (...) {
    // Never unwinds into the vendor's code; the handlers log their own failures.
  }
}

void TAirliteEventTarget::Close() {
  auto entry = EventTargets().Find(fToken);
  if (!entry) return;
  {
    std::lock_guard<std::mutex> lock(entry->Lock);
    entry->Handler = nullptr;
  }
  auto& targets = EventTargets();
  std::lock_guard<std::mutex> lock(targets.Lock);
  targets.Entries.erase(fToken);
}

}  // namespace quintor
