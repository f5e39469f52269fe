#pragma once

// A TCP server that speaks ECP frames: it hands every frame a client sends to its owner and
// sends frames to all clients. Each client has a reader, a writer and a bounded send queue, so
// a client that stops reading is dropped instead of holding up the others. The number of
// clients is bounded, and neither a full descriptor table nor a thread that cannot be created
// stops the server: the client in question is refused and the server goes on.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Classes/ParameterValue.h"
#include "Classes/SimpleTCPClient.h"
#include "Classes/TCPSocket.h"
#include "Protocols/DHDECP/ECPFrame.h"

namespace quintor {

// Threads: the constructor, Start, Stop and the destructor on the owner's thread; the accept
// loop on "ECPServer <name>"; per client "ECPRead <address>" (OnFrame runs there) and
// "ECPWrite <address>"; Broadcast and GetClientCount on any thread.
class TECPServer {
 public:
  using TFrameEvent = std::function<void(const TECPMessage& iMessage)>;
  using TLogEvent = std::function<void(TLogLevel iLevel, const std::string& iText)>;
  // For lines a peer can make the server repeat in a loop: iKey names the kind, so the owner can
  // hold back repetitions. Without it such lines go to the plain log event.
  using TLimitedLogEvent = std::function<void(TLogLevel iLevel, const std::string& iKey, const std::string& iText)>;
  // Starts one of a client's threads; raises when the system cannot create it.
  using TThreadStarter = std::function<void(TSimpleThread& iThread)>;

  // 64 K frames: far more than a live client ever lags behind.
  static constexpr size_t DefaultMaxQueuedBytes = 1024 * 1024;
  // Each client costs two threads and a descriptor.
  static constexpr size_t DefaultMaxClients = 64;
  // The pause after a failed accept (descriptor table full, for example), so the waiting
  // connection does not keep the accept loop spinning.
  static constexpr int AcceptErrorPauseMs = 1000;

  TECPServer(std::string iName, TFrameEvent iOnFrame, TLogEvent iOnLog,
             size_t iMaxQueuedBytes = DefaultMaxQueuedBytes);
  ~TECPServer();
  TECPServer(const TECPServer&) = delete;
  TECPServer& operator=(const TECPServer&) = delete;

  // Set these before Start.
  void SetLimitedLog(TLimitedLogEvent iOnLog) { fOnLogLimited = std::move(iOnLog); }
  void SetMaxClients(size_t iMaxClients) { fMaxClients = iMaxClients; }
  size_t GetMaxClients() const { return fMaxClients; }
  void SetThreadStarter(TThreadStarter iStarter) { fStartThread = std::move(iStarter); }

  // Listens on iBindAddress (a numeric address; empty: all local addresses); port 0 takes a
  // free one. Raises ESocketError.
  void Start(int iPort, const std::string& iBindAddress = "");
  // Closes every client link and waits for all threads.
  void Stop();
  bool IsActive() const { return fActive.load(); }
  int GetPort() const { return fListener.GetPort(); }
  // Queues the bytes for every connected client.
  void Broadcast(const std::string& iBytes);
  size_t GetClientCount();

 private:
  struct TClient;

  void AcceptLoop(TSimpleThread& iThread);
  void AddClient(int iDescriptor);
  void ReapFinishedClients();
  size_t LiveClientCount();  // under fClientsLock
  void LogLimited(TLogLevel iLevel, const std::string& iKey, const std::string& iText);

  std::string fName;
  TFrameEvent fOnFrame;
  TLogEvent fOnLog;
  TLimitedLogEvent fOnLogLimited;
  TThreadStarter fStartThread;
  size_t fMaxQueuedBytes;
  size_t fMaxClients = DefaultMaxClients;
  std::atomic<bool> fActive{false};
  TTCPListener fListener;
  std::mutex fClientsLock;
  std::vector<std::unique_ptr<TClient>> fClients;
  std::unique_ptr<TJoinableThread> fAcceptThread;
};

}  // namespace quintor
