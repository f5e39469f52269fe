#pragma once

// A TCP server that speaks ECP frames: it hands every frame a client sends to its owner and
// sends frames to all clients. Each client has a reader, a writer and a bounded send queue, so
// a client that stops reading is dropped instead of holding up the others.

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

  // 64 K frames: far more than a live client ever lags behind.
  static constexpr size_t DefaultMaxQueuedBytes = 1024 * 1024;

  TECPServer(std::string iName, TFrameEvent iOnFrame, TLogEvent iOnLog,
             size_t iMaxQueuedBytes = DefaultMaxQueuedBytes);
  ~TECPServer();
  TECPServer(const TECPServer&) = delete;
  TECPServer& operator=(const TECPServer&) = delete;

  // Listens on all local addresses; port 0 takes a free one. Raises ESocketError.
  void Start(int iPort);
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
  void ReapFinishedClients();

  std::string fName;
  TFrameEvent fOnFrame;
  TLogEvent fOnLog;
  size_t fMaxQueuedBytes;
  std::atomic<bool> fActive{false};
  TTCPListener fListener;
  std::mutex fClientsLock;
  std::vector<std::unique_ptr<TClient>> fClients;
  std::unique_ptr<TJoinableThread> fAcceptThread;
};

}  // namespace quintor
