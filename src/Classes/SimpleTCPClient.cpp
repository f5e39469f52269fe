#include "Classes/SimpleTCPClient.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <thread>

namespace quintor {

namespace {

std::string ThreadName(const std::string& iBase, const std::string& iPostfix) {
  return iPostfix.empty() ? iBase : iBase + " " + iPostfix;
}

// The client whose link threads (the connect thread while it starts a link, the read thread)
// the calling thread is: they may write while the link's start-up lines are still being sent.
thread_local const TBaseSimpleAsyncTCPClient* tLinkThreadOf = nullptr;

class TLinkThreadScope {
 public:
  explicit TLinkThreadScope(const TBaseSimpleAsyncTCPClient* iClient) : fSaved(tLinkThreadOf) {
    tLinkThreadOf = iClient;
  }
  ~TLinkThreadScope() { tLinkThreadOf = fSaved; }
  TLinkThreadScope(const TLinkThreadScope&) = delete;
  TLinkThreadScope& operator=(const TLinkThreadScope&) = delete;

 private:
  const TBaseSimpleAsyncTCPClient* fSaved;
};

}  // namespace

// --- TBaseSimpleTCPClient ---

TBaseSimpleTCPClient::TBaseSimpleTCPClient() {
  fConnectThread = std::make_unique<TJoinableThread>(true, "ConnectThread", [this] { ConnectLoop(); });
  fConnectThread->Start();
}

TBaseSimpleTCPClient::~TBaseSimpleTCPClient() { StopConnectThread(); }

// Each destructor calls this, the most derived first, so the loop has ended before the overrides
// it calls disappear; it therefore has to bear repeated calls. Terminating comes before the
// shutdown so that the loop sees a stop and not a lost link, and the socket is closed only after
// the thread has ended.
void TBaseSimpleTCPClient::StopConnectThread() {
  fConnectThread->Terminate();
  fConnection.Shutdown();
  fConnectThread->TerminateAndWait();
  fConnection.Close();
}

bool TBaseSimpleTCPClient::Running() const { return fActive.load() && !fConnectThread->Terminated(); }

// Switching off blocks until ConnectLoop is idle, so a callback on the connect thread must not do
// it: it would wait for itself. An unchanged value returns at once, without waiting.
void TBaseSimpleTCPClient::SetActive(bool iValue) {
  {
    // The loop reads fActive and sets fIdle under this same lock, so the wait below cannot see an
    // idle flag from before the loop took up its work.
    std::lock_guard lock(fIdleLock);
    if (fActive.exchange(iValue) == iValue) return;
  }
  fConnectThread->SignalEvent();
  if (iValue) return;
  fConnection.Shutdown();
  // Idle means the loop has also finished the events of the last state change.
  std::unique_lock lock(fIdleLock);
  // Another thread may switch the client on again meanwhile; the loop might then not become idle
  // for a long time, so that ends the wait too.
  fIdleCondition.wait(lock, [this] { return fIdle || fActive.load(); });
}

std::string TBaseSimpleTCPClient::GetHost() const {
  std::lock_guard lock(fSettingsLock);
  return fHost;
}

void TBaseSimpleTCPClient::SetHost(const std::string& iHost) {
  std::lock_guard lock(fSettingsLock);
  fHost = iHost;
}

void TBaseSimpleTCPClient::SetThreadNamePostfix(const std::string& iValue) {
  {
    std::lock_guard lock(fSettingsLock);
    fThreadNamePostfix = iValue;
  }
  // Only the connect thread is renamed at once; read and write threads pick up the postfix when
  // the next connection starts them.
  fConnectThread->SetThreadName(ThreadName("ConnectThread", iValue));
}

std::string TBaseSimpleTCPClient::GetThreadNamePostfix() const {
  std::lock_guard lock(fSettingsLock);
  return fThreadNamePostfix;
}

void TBaseSimpleTCPClient::SetState(TTCPConnectionState iState) {
  if (fState.exchange(iState) == iState) return;
  if (fOnStateChange) fOnStateChange(*this, iState);
}

void TBaseSimpleTCPClient::Log(TTCPLogLevel iLevel, const std::string& iText) {
  if (fOnLog) fOnLog(*this, iLevel, iText);
}

void TBaseSimpleTCPClient::DoAfterConnect() {
  if (fOnNewConnection) fOnNewConnection(*this);
}

void TBaseSimpleTCPClient::DoAfterDisconnect() {
  if (fOnDisconnect) fOnDisconnect(*this);
}

void TBaseSimpleTCPClient::DoAfterConnectFailed() {}

// Runs on reading, writing or publishing threads, so it leaves the descriptor open for others
// still using it. The signal cuts short the one-second wait in ConnectLoop.
void TBaseSimpleTCPClient::ConnectionBroken() {
  fConnection.Shutdown();
  fConnectThread->SignalEvent();
}

void TBaseSimpleTCPClient::ConnectLoop() {
  TSimpleThread& thread = *fConnectThread;
  while (!thread.Terminated()) {
    bool idle;
    {
      std::lock_guard lock(fIdleLock);
      idle = fIdle = !fActive.load();
    }
    if (idle) {
      fIdleCondition.notify_all();
      thread.WaitForEvent(10000);
      continue;
    }
    // A wake-up left over from the start or from the last link must not cut a pause short: only
    // stopping ends it early.
    auto pause = [&](int iMs) {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
      for (auto now = std::chrono::steady_clock::now(); Running() && now < until;
           now = std::chrono::steady_clock::now())
        thread.WaitForEvent(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    };
    int shortLinkPauseMs = 0;  // the pause after the next link that dies young; 0: none yet
    while (Running()) {
      SetState(TTCPConnectionState::csConnecting);
      std::string host = GetHost();
      int port = GetPort();
      Log(TTCPLogLevel::llInfo, Format("Connecting to %s:%d", host, port));
      try {
        fConnection.Connect(host, port, GetConnectTimeout(), [this] { return !Running(); });
      } catch (const std::exception& e) {
        fConnection.Close();
        DoAfterConnectFailed();
        if (!Running()) break;
        SetState(TTCPConnectionState::csError);
        Log(TTCPLogLevel::llError, Format("Unable to connect: %s", e.what()));
        pause(RetryDelayMs);
        continue;
      }
      const auto linkUp = std::chrono::steady_clock::now();
      fConnection.SetReadTimeout(GetReadTimeout());
      Log(TTCPLogLevel::llInfo, Format("Connection to %s:%d established", host, port));
      fConnection.SetNoDelay();
      DoBeforeConnected();
      SetState(TTCPConnectionState::csConnected);
      try {
        DoAfterConnect();
      } catch (const std::exception& e) {
        Log(TTCPLogLevel::llError, Format("DoAfterConnect: %s", e.what()));
      }
      while (Running()) {
        thread.WaitForEvent(1000);
        if (!Running()) break;
        std::lock_guard lock(fConnectionMutex);
        if (!fConnection.IsConnected()) break;
      }
      fConnection.Shutdown();
      try {
        DoAfterDisconnect();
      } catch (const std::exception& e) {
        Log(TTCPLogLevel::llError, Format("DoAfterDisconnect: %s", e.what()));
      }
      {
        // Every user of the socket has let go of it by now.
        std::lock_guard lock(fConnectionMutex);
        fConnection.Close();
      }
      if (!Running()) {
        Log(TTCPLogLevel::llError, "Connection closed");
        break;
      }
      SetState(TTCPConnectionState::csError);
      Log(TTCPLogLevel::llError, "Connection lost");
      // A peer that accepts and closes at once would otherwise be reconnected at line rate.
      const auto lived = std::chrono::steady_clock::now() - linkUp;
      if (lived >= std::chrono::milliseconds(StableLinkMs)) shortLinkPauseMs = 0;
      if (lived >= std::chrono::milliseconds(DiedAtOnceMs)) continue;
      shortLinkPauseMs = shortLinkPauseMs == 0 ? ShortLinkPauseMs : std::min(shortLinkPauseMs * 2, MaxShortLinkPauseMs);
      pause(shortLinkPauseMs);
    }
    SetState(TTCPConnectionState::csDisabled);
  }
  {
    std::lock_guard lock(fIdleLock);
    fIdle = true;
  }
  fIdleCondition.notify_all();
}

// --- TBaseSimpleAsyncTCPClient ---

TBaseSimpleAsyncTCPClient::~TBaseSimpleAsyncTCPClient() { StopConnectThread(); }

void TBaseSimpleAsyncTCPClient::Write(const void* iData, size_t iSize) {
  {
    std::lock_guard lock(fWriteBufferMutex);
    // A command kept for a later link would reach the device long after it was meant, and
    // ahead of that link's start-up lines (a login, a status request).
    if (!fWriteThreadWakeup) throw ENotConnected("Not connected");
    // Written on this link while its start-up runs: it follows the start-up lines.
    const bool hold = !fLinkStarted && tLinkThreadOf != this;
    std::string& buffer = hold ? fHeldBuffer : fWriteBuffer;
    if (fWriteBuffer.size() + fHeldBuffer.size() + iSize <= MaxWriteBufferSize) {
      buffer.append(static_cast<const char*>(iData), iSize);
      // Under the lock: the write thread is freed only after its pointer is cleared here.
      if (!hold) fWriteThreadWakeup->SignalEvent();
      return;
    }
    fWriteBuffer.clear();
    fHeldBuffer.clear();
  }
  // The peer has stopped reading; only a fresh link gets both sides in step again.
  Log(TTCPLogLevel::llError, "Write buffer overflow");
  ConnectionBroken();
}

void TBaseSimpleAsyncTCPClient::Write(const std::string& iData) { Write(iData.data(), iData.size()); }

void TBaseSimpleAsyncTCPClient::Write(const std::vector<uint8_t>& iData) { Write(iData.data(), iData.size()); }

std::unique_ptr<TSimpleThread> TBaseSimpleAsyncTCPClient::StartThread(
    const std::string& iName, const std::function<void(TSimpleThread&)>& iProc) {
  // The procedure learns its own thread through the holder, filled before the thread starts.
  auto holder = std::make_shared<TSimpleThread*>(nullptr);
  auto thread = std::make_unique<TSimpleThread>(true, ThreadName(iName, GetThreadNamePostfix()),
                                                [holder, iProc] { iProc(**holder); });
  *holder = thread.get();
  thread->Start();
  return thread;
}

void TBaseSimpleAsyncTCPClient::DoBeforeConnected() {
  // A thread that sees the link connected may write at once: its data is held until the
  // start-up lines are queued, never refused.
  auto writer = StartThread("WriteThread", [this](TSimpleThread& iThread) { WriteLoop(iThread); });
  {
    std::lock_guard lock(fWriteBufferMutex);
    fWriteBuffer.clear();
    fWriteThreadWakeup = writer.get();
  }
  fWriteThread = std::move(writer);
}

void TBaseSimpleAsyncTCPClient::DoAfterConnect() {
  fReadThread = StartThread("ReadThread", [this](TSimpleThread& iThread) {
    TLinkThreadScope scope(this);
    ReadLoop(iThread);
  });
  // What other threads write meanwhile goes out once the start-up lines are queued, even when the
  // handler fails.
  struct TStarted {
    TBaseSimpleAsyncTCPClient& fClient;
    ~TStarted() {
      std::lock_guard lock(fClient.fWriteBufferMutex);
      fClient.fLinkStarted = true;
      fClient.fWriteBuffer += fClient.fHeldBuffer;
      fClient.fHeldBuffer.clear();
      fClient.fWriteThreadWakeup->SignalEvent();
    }
  } started{*this};
  TLinkThreadScope scope(this);
  TBaseSimpleTCPClient::DoAfterConnect();
}

void TBaseSimpleAsyncTCPClient::DoAfterDisconnect() {
  fReadThread.reset();
  {
    std::lock_guard lock(fWriteBufferMutex);
    fWriteThreadWakeup = nullptr;
    fLinkStarted = false;
    fHeldBuffer.clear();
  }
  fWriteThread.reset();
  DropWriteBuffer();  // unsent data belongs to the link that is gone
  TBaseSimpleTCPClient::DoAfterDisconnect();
}

void TBaseSimpleAsyncTCPClient::DropWriteBuffer() {
  std::lock_guard lock(fWriteBufferMutex);
  fWriteBuffer.clear();
}

void TBaseSimpleAsyncTCPClient::WriteLoop(TSimpleThread& iThread) {
  std::string data;
  while (!iThread.Terminated()) {
    data.clear();
    {
      std::lock_guard lock(fWriteBufferMutex);
      data.swap(fWriteBuffer);
    }
    // A gateway whose standby partner may have taken over sends nothing more to the device.
    if (!data.empty() && WriteFenced()) continue;
    if (!data.empty()) {
      try {
        fConnection.Write(data);
      } catch (const std::exception&) {
        // The connect thread notices the dead link.
        ConnectionBroken();
      }
      continue;
    }
    iThread.WaitForEvent(1000);
  }
}

// --- TSimpleAsyncTCPClient ---

TSimpleAsyncTCPClient::~TSimpleAsyncTCPClient() { StopConnectThread(); }

void TSimpleAsyncTCPClient::ReadLoop(TSimpleThread& iThread) {
  assert(fOnReceive && "OnReceive event is not set");
  if (!fOnReceive) return;
  while (!iThread.Terminated()) {
    try {
      // The handler does the reading itself and is called again as soon as it returns, so it is
      // expected to block until data or a timeout.
      fOnReceive(*this);
    } catch (const ESocketError&) {
      ConnectionBroken();
      return;
    } catch (const std::exception&) {
      // A read timeout or a handler's own failure: the link is still good.
    }
  }
}

// --- TSimpleBufferedAsyncTCPClient ---

TSimpleBufferedAsyncTCPClient::~TSimpleBufferedAsyncTCPClient() { StopConnectThread(); }

// The wait is limited to a second so that termination is noticed on a silent link. Here an
// exception from a data handler also breaks the link, unlike in TSimpleAsyncTCPClient.
void TSimpleBufferedAsyncTCPClient::ReadLoop(TSimpleThread& iThread) {
  try {
    while (!iThread.Terminated()) {
      if (!fConnection.WaitReadable(1000)) continue;
      std::string data = fConnection.ReadAvailable();
      if (data.empty()) continue;
      if (fOnData) fOnData(*this, std::vector<uint8_t>(data.begin(), data.end()));
      if (fOnDataString) fOnDataString(*this, data);
    }
  } catch (const std::exception&) {
    ConnectionBroken();
  }
}

// --- TSimpleSyncTCPClient ---

TSimpleSyncTCPClient::~TSimpleSyncTCPClient() { StopConnectThread(); }

TTCPIOHandler& TSimpleSyncTCPClient::LockConnection() {
  fIOHandlerMutex.lock();
  bool connected;
  {
    std::lock_guard lock(fConnectionMutex);
    connected = fConnection.IsConnected();
  }
  // Without the lease another gateway may drive the device; to this one it is out of reach.
  if (!connected || WriteFenced()) {
    fIOHandlerMutex.unlock();
    throw ENotConnected("Not connected");
  }
  return fConnection;
}

void TSimpleSyncTCPClient::UnlockConnection() { fIOHandlerMutex.unlock(); }

void TSimpleSyncTCPClient::DoAfterDisconnect() {
  // Waits for an exchange in progress (it fails quickly on the shut-down socket) before the
  // connect thread frees the descriptor.
  { std::lock_guard lock(fIOHandlerMutex); }
  TBaseSimpleTCPClient::DoAfterDisconnect();
}

}  // namespace quintor
