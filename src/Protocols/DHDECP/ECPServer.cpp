#include "Protocols/DHDECP/ECPServer.h"

namespace quintor {

struct TECPServer::TClient {
  TECPServer& Server;
  TTCPSocket Socket;
  std::string Address;
  std::mutex QueueLock;
  std::string Queue;  // bytes waiting for the writer, at most Server.fMaxQueuedBytes
  bool CutOff = false;  // overflowed: being disconnected
  std::atomic<bool> Finished{false};
  TSimpleThread* WriterThread = nullptr;  // fixed before the writer starts
  // Last: stopped before the socket and the queue die.
  std::unique_ptr<TSimpleThread> Reader;
  std::unique_ptr<TSimpleThread> Writer;

  TClient(TECPServer& iServer, int iDescriptor) : Server(iServer), Socket(iDescriptor) {
    Address = Socket.GetPeerAddress();
    Socket.SetNoDelay();
    Writer = std::make_unique<TSimpleThread>(true, "ECPWrite " + Address, [this] { WriteLoop(); });
    WriterThread = Writer.get();
    Reader = std::make_unique<TSimpleThread>(true, "ECPRead " + Address, [this] { ReadLoop(); });
  }
  ~TClient() {
    Socket.Shutdown();
    Reader.reset();
    Writer.reset();
  }
  void Start() {
    Writer->Start();
    Reader->Start();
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
        Socket.ReadExact(frame, sizeof(frame));
        TECPMessage message;
        if (DecodeECPFrame(frame, message) && Server.fOnFrame) Server.fOnFrame(message);
      }
    } catch (const std::exception&) {
      // The link is gone (or the server is stopping).
    }
    Socket.Shutdown();
    WriterThread->SignalEvent();
    Server.fOnLog(llInfo, Format("ECP Disconnect from %s", Address));
    Finished = true;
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
        Socket.Write(bytes);
      } catch (const std::exception&) {
        Socket.Shutdown();  // the reader notices and ends the client
        return;
      }
    }
  }
};

TECPServer::TECPServer(std::string iName, TFrameEvent iOnFrame, TLogEvent iOnLog, size_t iMaxQueuedBytes)
    : fName(std::move(iName)), fOnFrame(std::move(iOnFrame)), fOnLog(std::move(iOnLog)), fMaxQueuedBytes(iMaxQueuedBytes) {
  if (!fOnLog) fOnLog = [](TLogLevel, const std::string&) {};
}

TECPServer::~TECPServer() { Stop(); }

void TECPServer::Start(int iPort) {
  Stop();
  fListener.Listen(iPort);
  auto holder = std::make_shared<TSimpleThread*>(nullptr);
  fAcceptThread = std::make_unique<TJoinableThread>(true, "ECPServer " + fName, [this, holder] { AcceptLoop(**holder); });
  *holder = fAcceptThread.get();
  fActive = true;
  fAcceptThread->Start();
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

void TECPServer::AcceptLoop(TSimpleThread& iThread) {
  while (!iThread.Terminated()) {
    int descriptor = -1;
    try {
      descriptor = fListener.Accept(200);
    } catch (const std::exception& e) {
      fOnLog(llError, Format("ECP server: %s", e.what()));
      iThread.WaitForEvent(1000);
    }
    ReapFinishedClients();
    if (descriptor < 0) continue;
    auto client = std::make_unique<TClient>(*this, descriptor);
    std::string address = client->Address;
    client->Start();
    {
      std::lock_guard lock(fClientsLock);
      fClients.push_back(std::move(client));
    }
    // Only now: from here on the client gets every change.
    fOnLog(llInfo, Format("ECP Connect from %s", address));
  }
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
    client->Socket.Shutdown();
  }
}

size_t TECPServer::GetClientCount() {
  std::lock_guard lock(fClientsLock);
  size_t count = 0;
  for (auto& client : fClients) count += !client->Finished.load();
  return count;
}

}  // namespace quintor
