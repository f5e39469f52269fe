#include "Protocols/DHDECP/ECPServer.h"

#include <unistd.h>

namespace quintor {

struct TECPServer::TClient {
  TECPServer& Server;
  std::unique_ptr<TTCPSocket> Socket;
  std::string Address;
  std::mutex QueueLock;
  std::string Queue;  // bytes waiting for the writer, at most Server.fMaxQueuedBytes
  bool CutOff = false;  // overflowed: being disconnected
  std::atomic<bool> Finished{false};
  TSimpleThread* WriterThread = nullptr;  // fixed before the writer starts
  // Last: stopped before the socket and the queue die.
  std::unique_ptr<TSimpleThread> Reader;
  std::unique_ptr<TSimpleThread> Writer;

  TClient(TECPServer& iServer, std::unique_ptr<TTCPSocket> iSocket) : Server(iServer), Socket(std::move(iSocket)) {
    Address = Socket->GetPeerAddress();
    Socket->SetNoDelay();
    Writer = std::make_unique<TSimpleThread>(true, "ECPWrite " + Address, [this] { WriteLoop(); });
    WriterThread = Writer.get();
    Reader = std::make_unique<TSimpleThread>(true, "ECPRead " + Address, [this] { ReadLoop(); });
  }
  ~TClient() {
    Socket->Shutdown();
    Reader.reset();
    Writer.reset();
  }
  // Raises when a thread cannot be created; the destructor then ends the one that did start.
  void Start() {
    Server.fStartThread(*Writer);
    Server.fStartThread(*Reader);
  }

  // False when the client has fallen too far behind; it is then cut off.
  bool Enqueue(const std::string& iBytes) {
    std::lock_guard lock(QueueLock);
    if (Finished.load() || CutOff) return true;
    if (Queue.size() + iBytes.size() > Server.fMaxQueuedBytes) {
      CutOff = true;
      Queue.clear();
      return false;
    }
    Queue += iBytes;
    WriterThread->SignalEvent();
    return true;
  }

  void ReadLoop() {
    uint8_t frame[ECPFrameSize];
    try {
      for (;;) {
        Socket->ReadExact(frame, sizeof(frame));
        TECPMessage message;
        if (DecodeECPFrame(frame, message) && Server.fOnFrame) Server.fOnFrame(message);
      }
    } catch (const std::exception&) {
      // The link is gone (or the server is stopping).
    }
    Socket->Shutdown();
    WriterThread->SignalEvent();
    // Before the line: whoever reads it may count on the place being free. The reaper joins
    // this thread before the client dies, so the members stay valid meanwhile.
    Finished = true;
    Server.fOnLog(llInfo, Format("ECP Disconnect from %s", Address));
  }

  void WriteLoop() {
    std::string bytes;
    while (!WriterThread->Terminated()) {
      bytes.clear();
      {
        std::lock_guard lock(QueueLock);
        bytes.swap(Queue);
      }
      if (bytes.empty()) {
        WriterThread->WaitForEvent(1000);
        continue;
      }
      try {
        Socket->Write(bytes);
      } catch (const std::exception&) {
        Socket->Shutdown();  // the reader notices and ends the client
        return;
      }
    }
  }
};

TECPServer::TECPServer(std::string iName, TFrameEvent iOnFrame, TLogEvent iOnLog, size_t iMaxQueuedBytes)
    : fName(std::move(iName)), fOnFrame(std::move(iOnFrame)), fOnLog(std::move(iOnLog)), fMaxQueuedBytes(iMaxQueuedBytes) {
  if (!fOnLog) fOnLog = [](TLogLevel, const std::string&) {};
  fStartThread = [](TSimpleThread& iThread) { iThread.Start(); };
}

TECPServer::~TECPServer() { Stop(); }

void TECPServer::Start(int iPort, const std::string& iBindAddress) {
  Stop();
  fListener.Listen(iPort, iBindAddress);
  auto holder = std::make_shared<TSimpleThread*>(nullptr);
  fAcceptThread = std::make_unique<TJoinableThread>(true, "ECPServer " + fName, [this, holder] { AcceptLoop(**holder); });
  *holder = fAcceptThread.get();
  fActive = true;
  try {
    fAcceptThread->Start();
  } catch (const std::exception& e) {
    fAcceptThread.reset();
    fActive = false;
    fListener.Close();
    throw ESocketError(Format("Cannot start the accept thread: %s", e.what()));
  }
}

void TECPServer::Stop() {
  if (fAcceptThread) fAcceptThread->TerminateAndWait();
  fAcceptThread.reset();
  std::vector<std::unique_ptr<TClient>> clients;
  {
    std::lock_guard lock(fClientsLock);
    fActive = false;
    clients.swap(fClients);
  }
  clients.clear();  // each closes its link and joins its threads
  fListener.Close();
}

void TECPServer::LogLimited(TLogLevel iLevel, const std::string& iKey, const std::string& iText) {
  if (fOnLogLimited)
    fOnLogLimited(iLevel, iKey, iText);
  else
    fOnLog(iLevel, iText);
}

void TECPServer::AcceptLoop(TSimpleThread& iThread) {
  while (!iThread.Terminated()) {
    int descriptor = -1;
    try {
      descriptor = fListener.Accept(200);
    } catch (const std::exception& e) {
      // The waiting connection stays queued and would be reported again at once.
      LogLimited(llError, "ECP accept", Format("ECP server: %s", e.what()));
      iThread.WaitForEvent(AcceptErrorPauseMs);
    }
    ReapFinishedClients();
    if (descriptor >= 0) AddClient(descriptor);
  }
}

void TECPServer::AddClient(int iDescriptor) {
  std::unique_ptr<TTCPSocket> socket;
  try {
    socket = std::make_unique<TTCPSocket>(iDescriptor);
  } catch (const std::exception&) {
    ::close(iDescriptor);
    return;
  }
  bool full;
  {
    std::lock_guard lock(fClientsLock);
    full = LiveClientCount() >= fMaxClients;
  }
  if (full) {
    // Closed on return: the client sees its link end at once.
    LogLimited(llWarning, "ECP refused",
               Format("ECP connection from %s refused: %d clients connected", socket->GetPeerAddress(), fMaxClients));
    return;
  }
  std::string address = socket->GetPeerAddress();
  try {
    auto client = std::make_unique<TClient>(*this, std::move(socket));
    client->Start();
    std::lock_guard lock(fClientsLock);
    fClients.push_back(std::move(client));
  } catch (const std::exception& e) {
    // Out of threads or memory: this client goes, the others and the server stay.
    LogLimited(llError, "ECP thread", Format("ECP connection from %s refused: %s", address, e.what()));
    return;
  }
  // Only now: from here on the client gets every change.
  fOnLog(llInfo, Format("ECP Connect from %s", address));
}

void TECPServer::ReapFinishedClients() {
  std::vector<std::unique_ptr<TClient>> finished;
  {
    std::lock_guard lock(fClientsLock);
    for (auto& client : fClients)
      if (client->Finished.load()) finished.push_back(std::move(client));
    std::erase(fClients, nullptr);
  }
  finished.clear();  // joined outside the lock: a reader may be waiting for it in Broadcast
}

void TECPServer::Broadcast(const std::string& iBytes) {
  std::lock_guard lock(fClientsLock);
  for (auto& client : fClients) {
    if (client->Enqueue(iBytes)) continue;
    fOnLog(llWarning, Format("ECP client %s does not read; disconnected", client->Address));
    client->Socket->Shutdown();
  }
}

size_t TECPServer::LiveClientCount() {
  size_t count = 0;
  for (auto& client : fClients) count += !client->Finished.load();
  return count;
}

size_t TECPServer::GetClientCount() {
  std::lock_guard lock(fClientsLock);
  return LiveClientCount();
}

}  // namespace quintor
