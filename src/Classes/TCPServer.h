#pragma once

// The one TCP server under every protocol that listens (ECP, the Ember+ provider, HTTP): an
// accept thread with a cap on clients and a pause after accept errors (a full descriptor
// table), a reader thread per client that hands what arrives to the protocol's session, a
// writer thread per client draining one bounded send queue (a client that stops reading is cut
// off instead of holding up the others), reaping of finished clients, and refusal of a client
// whose threads cannot be created. The protocol only words the log lines and reads the bytes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Classes/SimpleTCPClient.h"
#include "Classes/TCPSocket.h"

namespace quintor {

class TTCPServer;
class TTCPServerClient;

// The protocol's state for one client. Made on the accept thread before the client's threads
// start; destroyed after both threads have ended (when the client is reaped or the server stops).
class TTCPServerSession {
 public:
  virtual ~TTCPServerSession() = default;
  // Reader thread: the whole read side; returns or raises when the link is done. This one hands
  // whatever arrives to Data and calls Idle after the server's idle poll time of silence.
  virtual void Run(TTCPServerClient& iClient);
  virtual void Data(TTCPServerClient& iClient, std::string_view iBytes);
  virtual void Idle(TTCPServerClient& iClient);
  // Reader thread, after the link ended and the client's place was freed.
  virtual void Ended(TTCPServerClient& iClient);
};

// Why a connection or a waiting client was not taken; the protocol words the log line.
struct TTCPServerRefusal {
  enum TKind { AcceptFailed, Full, NoThread };
  TKind Kind = AcceptFailed;
  std::string Address;  // empty for AcceptFailed
  int Port = 0;
  std::string Detail;  // the system's reason (AcceptFailed, NoThread)
  size_t MaxClients = 0;
  // Full: the client's own address holds MaxClients of the places (its share), not the server.
  bool AddressFull = false;
};

struct TTCPServerOptions {
  // Names the threads: "<Prefix>Server <name>", "<Prefix>Read <address>", "<Prefix>Write <address>".
  std::string ThreadPrefix = "TCP";
  // Each client costs up to two threads and a descriptor.
  size_t MaxClients = 64;
  // The share one remote address may hold, so one peer cannot take every place; 0: no share.
  size_t MaxClientsPerAddress = 0;
  size_t MaxQueuedBytes = 1024 * 1024;
  // After a failed accept or thread start, so a connection that stays queued does not keep the
  // accept loop spinning.
  int AcceptErrorPauseMs = 1000;
  int IdlePollMs = 1000;
  // A client that sends nothing for this long is disconnected (the default Run); 0: never.
  int IdleTimeoutMs = 0;
  // Without a writer the session answers on its reader thread itself (request and answer
  // protocols); Send is then refused.
  bool WriterThread = true;
};

// Threads: the session's Run, Data, Idle and Ended on the reader thread; Send, Disconnect and the
// getters on any thread.
class TTCPServerClient {
 public:
  TTCPServerClient(const TTCPServerClient&) = delete;
  TTCPServerClient& operator=(const TTCPServerClient&) = delete;
  ~TTCPServerClient();

  uint64_t GetHandle() const { return fHandle; }
  const std::string& GetAddress() const { return fAddress; }
  int GetPeerPort() const { return fPeerPort; }
  // Reads on the reader thread; writes there only when the server has no writer thread.
  TTCPSocket& GetSocket() { return fSocket; }
  TTCPServerSession& GetSession() { return *fSession; }
  // Queues the bytes for the writer; never blocks on the network. False when the queue would
  // overflow: the client is cut off (the server's Overflowed event has been called).
  bool Send(std::string_view iBytes);
  // Ends the link; the reader then finishes the client.
  void Disconnect() { fSocket.Shutdown(); }
  bool IsFinished() const { return fFinished.load(); }
  // The link was taken over by a protocol that counts its links itself (an HTTP connection
  // upgraded to a WebSocket): it no longer holds one of the server's places or its address's
  // share, so long-lived links cannot lock out short requests.
  void CountApart() { fApart = true; }
  int GetIdlePollMs() const;
  int GetIdleTimeoutMs() const;

 private:
  friend class TTCPServer;
  TTCPServerClient(TTCPServer& iServer, uint64_t iHandle, int iDescriptor);
  void StartThreads();
  bool IsLive() const { return fStarted.load() && !fFinished.load(); }
  bool HoldsPlace() const { return IsLive() && !fApart.load(); }
  void ReadLoop();
  void WriteLoop();

  TTCPServer& fServer;
  uint64_t fHandle;
  TTCPSocket fSocket;
  std::string fAddress;
  int fPeerPort = 0;
  std::unique_ptr<TTCPServerSession> fSession;
  std::mutex fQueueLock;
  std::string fQueue;                 // bytes waiting for the writer, at most the server's MaxQueuedBytes
  bool fCutOff = false;               // overflowed: being disconnected
  std::atomic<bool> fStarted{false};  // both threads run: counts as a client
  std::atomic<bool> fFinished{false};
  std::atomic<bool> fApart{false};  // CountApart: not among the places
  // Fixed before the threads start; the threads use these, as reset() clears the owners first.
  TSimpleThread* fWriterThread = nullptr;
  // Last: stopped before the socket, the queue and the session die.
  std::unique_ptr<TSimpleThread> fWriter;
  std::unique_ptr<TSimpleThread> fReader;
};

// Threads: the constructor, the setters, Start, Stop and the destructor on the owner's thread;
// the accept loop on "<Prefix>Server <name>" (NewSession, Connected and Refused run there);
// Broadcast, Send, Disconnect and the getters on any thread. The events run on the threads that
// cause them and must not block; Overflowed runs under the server's client lock.
class TTCPServer {
 public:
  using TThreadStarter = std::function<void(TSimpleThread& iThread)>;
  struct TEvents {
    // Required: the protocol's state for a new client.
    std::function<std::unique_ptr<TTCPServerSession>(TTCPServerClient& iClient)> NewSession;
    // Both threads run and the client is listed: from here on it gets every broadcast.
    std::function<void(TTCPServerClient& iClient)> Connected;
    // The client's send queue overflowed; it is being disconnected.
    std::function<void(const TTCPServerClient& iClient)> Overflowed;
    std::function<void(const TTCPServerRefusal& iRefusal)> Refused;
    // A session raised something other than a socket error.
    std::function<void(const TTCPServerClient& iClient, const std::string& iError)> SessionFailed;
  };

  TTCPServer(std::string iName, TTCPServerOptions iOptions, TEvents iEvents);
  ~TTCPServer();
  TTCPServer(const TTCPServer&) = delete;
  TTCPServer& operator=(const TTCPServer&) = delete;

  // Before Start.
  void SetThreadStarter(TThreadStarter iStarter) { fStartThread = std::move(iStarter); }
  void SetMaxClients(size_t iValue) { fOptions.MaxClients = iValue; }
  void SetMaxClientsPerAddress(size_t iValue) { fOptions.MaxClientsPerAddress = iValue; }
  void SetIdleTimeoutMs(int iValue) { fOptions.IdleTimeoutMs = iValue; }
  void SetMaxQueuedBytes(size_t iValue) { fOptions.MaxQueuedBytes = iValue; }
  void SetIdlePollMs(int iValue) { fOptions.IdlePollMs = iValue; }
  void SetAcceptErrorPauseMs(int iValue) { fOptions.AcceptErrorPauseMs = iValue; }
  const TTCPServerOptions& GetOptions() const { return fOptions; }

  // Listens on iBindAddress (numeric; empty: all local addresses); port 0 takes a free one.
  // Raises ESocketError.
  void Start(int iPort, const std::string& iBindAddress = "");
  // Closes every client link and joins every thread.
  void Stop();
  bool IsActive() const { return fActive.load(); }
  int GetPort() const { return fListener.GetPort(); }

  void Broadcast(std::string_view iBytes);
  // False when the client is not there (any more) or was cut off.
  bool Send(uint64_t iHandle, std::string_view iBytes);
  void Disconnect(uint64_t iHandle);
  std::string GetAddress(uint64_t iHandle);
  // Clients whose link still runs, those counted apart included.
  size_t GetClientCount();

 private:
  friend class TTCPServerClient;
  void AcceptLoop(TSimpleThread& iThread);
  // False when the client was refused for want of threads.
  bool AddClient(int iDescriptor);
  void ReapFinishedClients();
  // Live clients that hold a place (not counted apart); under fClientsLock.
  size_t PlacesHeld();
  size_t PlacesHeld(const std::string& iAddress);
  void Refuse(const TTCPServerRefusal& iRefusal);

  std::string fName;
  TTCPServerOptions fOptions;
  TEvents fEvents;
  TThreadStarter fStartThread;
  std::atomic<bool> fActive{false};
  TTCPListener fListener;
  uint64_t fLastHandle = 0;  // accept thread only
  std::mutex fClientsLock;
  std::map<uint64_t, std::unique_ptr<TTCPServerClient>> fClients;
  std::unique_ptr<TJoinableThread> fAcceptThread;
};

}  // namespace quintor
