#pragma once

// A TCP server that speaks ECP frames: it hands every frame a client sends to its owner and
// sends frames to all clients. The shared TCP server gives each client a reader, a writer and a
// bounded send queue, bounds the number of clients and survives a full descriptor table or a
// thread that cannot be created; this class only reads the frames and words the log lines.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "Classes/ParameterValue.h"
#include "Classes/TCPServer.h"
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
  using TThreadStarter = TTCPServer::TThreadStarter;

  // 64 K frames: far more than a live client ever lags behind.
  static constexpr size_t DefaultMaxQueuedBytes = 1024 * 1024;
  // Each client costs two threads and a descriptor.
  static constexpr size_t DefaultMaxClients = 64;
  // One address (a console, a desk) needs a few links, never all of them.
  static constexpr size_t DefaultMaxClientsPerAddress = 16;
  // A client that sends nothing for this long (not even a logic request, which is ignored) is
  // disconnected, so silent links do not keep the places for good.
  static constexpr int DefaultIdleTimeoutMs = 15 * 60 * 1000;
  // The pause after a failed accept (descriptor table full, for example), so the waiting
  // connection does not keep the accept loop spinning.
  static constexpr int AcceptErrorPauseMs = 1000;

  TECPServer(std::string iName, TFrameEvent iOnFrame, TLogEvent iOnLog, size_t iMaxQueuedBytes = DefaultMaxQueuedBytes);
  ~TECPServer();
  TECPServer(const TECPServer&) = delete;
  TECPServer& operator=(const TECPServer&) = delete;

  // Set these before Start.
  void SetLimitedLog(TLimitedLogEvent iOnLog) { fOnLogLimited = std::move(iOnLog); }
  void SetMaxClients(size_t iMaxClients) { fServer->SetMaxClients(iMaxClients); }
  size_t GetMaxClients() const { return fServer->GetOptions().MaxClients; }
  void SetThreadStarter(TThreadStarter iStarter) { fServer->SetThreadStarter(std::move(iStarter)); }

  // Listens on iBindAddress (a numeric address; empty: all local addresses); port 0 takes a
  // free one. Raises ESocketError.
  void Start(int iPort, const std::string& iBindAddress = "") { fServer->Start(iPort, iBindAddress); }
  // Closes every client link and waits for all threads.
  void Stop() { fServer->Stop(); }
  bool IsActive() const { return fServer->IsActive(); }
  int GetPort() const { return fServer->GetPort(); }
  // Queues the bytes for every connected client.
  void Broadcast(const std::string& iBytes) { fServer->Broadcast(iBytes); }
  size_t GetClientCount() { return fServer->GetClientCount(); }

 private:
  class TSession;

  void LogLimited(TLogLevel iLevel, const std::string& iKey, const std::string& iText);

  TFrameEvent fOnFrame;
  TLogEvent fOnLog;
  TLimitedLogEvent fOnLogLimited;
  // Last: stopped before the events it calls die.
  std::unique_ptr<TTCPServer> fServer;
};

}  // namespace quintor
