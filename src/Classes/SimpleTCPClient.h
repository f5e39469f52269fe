#pragma once

// Self-healing outgoing TCP clients: a connect thread keeps the link up while the client is
// active, reports state changes and log lines, and hands received data over in one of three
// styles (a read handler that reads itself, buffered chunks, or locked request/response).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Classes/DeviceWriteFence.h"
#include "Classes/Exceptions.h"
#include "Classes/SimpleThread.h"
#include "Classes/TCPSocket.h"

namespace quintor {

enum class TTCPConnectionState : uint8_t { csDisabled, csConnecting, csConnected, csError };
enum class TTCPLogLevel : uint8_t { llInfo, llWarning, llError };

class ENotConnected : public Exception {
 public:
  using Exception::Exception;
};

// A thread its owner can stop and join without freeing it, so the thread's own procedure may
// still reach it while it ends.
class TJoinableThread : public TSimpleThread {
 public:
  using TSimpleThread::TerminateAndWait;
  using TSimpleThread::TSimpleThread;
};

// The socket as seen by a handler that reads or writes it directly.
using TTCPIOHandler = TTCPSocket;

// Threads: the constructor, SetActive, the setters and the destructor on the owner's thread; the
// connect loop, DoAfterConnect, DoAfterDisconnect and every event on "ConnectThread <postfix>".
// Set the events before the client is first activated.
class TBaseSimpleTCPClient {
 public:
  using TStateChangeEvent = std::function<void(TBaseSimpleTCPClient& Sender, TTCPConnectionState State)>;
  using TNotifyEvent = std::function<void(TBaseSimpleTCPClient& Sender)>;
  using TLogEvent = std::function<void(TBaseSimpleTCPClient& Sender, TTCPLogLevel Level, const std::string& Text)>;

  static constexpr int DefaultConnectTimeoutMs = 10000;
  static constexpr int RetryDelayMs = 5000;
  // A link that dies within DiedAtOnceMs is followed by a pause: ShortLinkPauseMs, doubled for
  // each further such link up to MaxShortLinkPauseMs, until a link lives StableLinkMs.
  static constexpr int DiedAtOnceMs = 1000;
  static constexpr int ShortLinkPauseMs = 1000;
  static constexpr int MaxShortLinkPauseMs = 30000;
  static constexpr int StableLinkMs = 30000;

  TBaseSimpleTCPClient();
  virtual ~TBaseSimpleTCPClient();
  TBaseSimpleTCPClient(const TBaseSimpleTCPClient&) = delete;
  TBaseSimpleTCPClient& operator=(const TBaseSimpleTCPClient&) = delete;

  bool GetActive() const { return fActive.load(); }
  // Switching off returns once the link is closed and the connect thread is idle. Never call it
  // from one of the client's own events.
  void SetActive(bool iValue);
  TTCPConnectionState GetState() const { return fState.load(); }

  std::string GetHost() const;
  void SetHost(const std::string& iHost);
  int GetPort() const { return fPort.load(); }
  void SetPort(int iPort) { fPort = iPort; }
  int GetConnectTimeout() const { return fConnectTimeout.load(); }
  void SetConnectTimeout(int iTimeoutMs) { fConnectTimeout = iTimeoutMs; }
  int GetReadTimeout() const { return fReadTimeout.load(); }
  // Takes effect at the next connection; 0 leaves reads without a time limit.
  void SetReadTimeout(int iTimeoutMs) { fReadTimeout = iTimeoutMs; }
  void SetThreadNamePostfix(const std::string& iValue);
  // On, nothing goes out while DeviceWritesAllowed says no (a redundant gateway that is not
  // sure of its lease).
  void SetWriteFence(bool iValue) { fWriteFence = iValue; }
  bool WriteFenced() const { return fWriteFence.load() && !DeviceWritesAllowed(); }
  std::string GetThreadNamePostfix() const;

  TStateChangeEvent fOnStateChange;
  TNotifyEvent fOnNewConnection;
  TNotifyEvent fOnDisconnect;
  TLogEvent fOnLog;

 protected:
  // Runs on a fresh link before its connected state is announced: whatever lets other threads
  // use the link from that moment on.
  virtual void DoBeforeConnected() {}
  virtual void DoAfterConnect();
  virtual void DoAfterDisconnect();
  // A connect attempt failed (no link was up, so DoAfterDisconnect does not run).
  virtual void DoAfterConnectFailed();

  // The link is dead: wake the connect thread so it reconnects without waiting for its check.
  void ConnectionBroken();
  void Log(TTCPLogLevel iLevel, const std::string& iText);
  // Every concrete class calls this first in its destructor, so the connect thread never runs
  // an override of a class that is already gone. Idempotent.
  void StopConnectThread();

  TTCPSocket fConnection;
  std::mutex fConnectionMutex;  // serialises the "is connected" checks

 private:
  void ConnectLoop();
  bool Running() const;
  void SetState(TTCPConnectionState iState);

  std::atomic<bool> fActive{false};
  std::mutex fIdleLock;  // fActive changes and the loop's idle flag
  std::condition_variable fIdleCondition;
  bool fIdle = true;
  std::atomic<TTCPConnectionState> fState{TTCPConnectionState::csDisabled};
  mutable std::mutex fSettingsLock;
  std::string fHost;
  std::string fThreadNamePostfix;
  std::atomic<int> fPort{0};
  std::atomic<int> fConnectTimeout{DefaultConnectTimeoutMs};
  std::atomic<int> fReadTimeout{0};
  std::atomic<bool> fWriteFence{false};
  std::unique_ptr<TJoinableThread> fConnectThread;
};

// Threads: Write on any thread; ReadLoop on "ReadThread <postfix>"; the sender on
// "WriteThread <postfix>"; the rest as in the base.
class TBaseSimpleAsyncTCPClient : public TBaseSimpleTCPClient {
 public:
  // What a peer that stops reading may leave waiting; beyond it the link is dropped.
  static constexpr size_t MaxWriteBufferSize = 16 * 1024 * 1024;

  ~TBaseSimpleAsyncTCPClient() override;

  // Never blocks on the network. Without a link raises ENotConnected "Not connected": nothing
  // written before a connect goes out after it. What other threads write while the link's
  // start-up (OnNewConnection) runs goes out after the start-up lines. (The state says
  // csConnected a moment before the link takes writes.) What is unsent when a link ends is dropped.
  void Write(const std::string& iData);
  void Write(const std::vector<uint8_t>& iData);
  void Write(const void* iData, size_t iSize);

 protected:
  void DoBeforeConnected() override;
  void DoAfterConnect() override;
  void DoAfterDisconnect() override;
  // The body of the read thread; it ends when iThread is terminated or the link breaks.
  virtual void ReadLoop(TSimpleThread& iThread) = 0;

 private:
  std::unique_ptr<TSimpleThread> StartThread(const std::string& iName,
                                             const std::function<void(TSimpleThread&)>& iProc);
  void WriteLoop(TSimpleThread& iThread);
  void DropWriteBuffer();

  std::unique_ptr<TSimpleThread> fReadThread;
  std::unique_ptr<TSimpleThread> fWriteThread;
  std::mutex fWriteBufferMutex;
  std::string fWriteBuffer;
  TSimpleThread* fWriteThreadWakeup = nullptr;  // guarded by fWriteBufferMutex; set while a link is up
  bool fLinkStarted = false;                    // guarded by fWriteBufferMutex
  std::string fHeldBuffer;  // guarded by fWriteBufferMutex: written by others while the start-up runs
};

// The read handler reads from IOHandler() itself, one step per call, again and again.
class TSimpleAsyncTCPClient : public TBaseSimpleAsyncTCPClient {
 public:
  using TReceiveEvent = std::function<void(TSimpleAsyncTCPClient& Sender)>;

  ~TSimpleAsyncTCPClient() override;
  // Only for the read handler, on the read thread.
  TTCPIOHandler& IOHandler() { return fConnection; }

  TReceiveEvent fOnReceive;

 protected:
  void ReadLoop(TSimpleThread& iThread) override;
};

// Whatever arrives is handed over as it comes; chunks are not aligned to messages.
class TSimpleBufferedAsyncTCPClient : public TBaseSimpleAsyncTCPClient {
 public:
  using TDataEvent = std::function<void(TSimpleBufferedAsyncTCPClient& Sender, const std::vector<uint8_t>& Data)>;
  using TDataStringEvent = std::function<void(TSimpleBufferedAsyncTCPClient& Sender, const std::string& Data)>;

  ~TSimpleBufferedAsyncTCPClient() override;

  TDataEvent fOnData;
  TDataStringEvent fOnDataString;

 protected:
  void ReadLoop(TSimpleThread& iThread) override;
};

// Threads: LockConnection/UnlockConnection on any thread; the exchange in between on the thread
// that holds the lock.
class TSimpleSyncTCPClient : public TBaseSimpleTCPClient {
 public:
  ~TSimpleSyncTCPClient() override;

  // Keeps the exchange lock and returns the socket for blocking request/response use; raises
  // ENotConnected "Not connected" (with the lock released) when there is no link.
  TTCPIOHandler& LockConnection();
  void UnlockConnection();

 protected:
  void DoAfterDisconnect() override;

 private:
  std::mutex fIOHandlerMutex;
};

}  // namespace quintor
