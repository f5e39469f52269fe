#include "Classes/TCPServer.h"

#include <unistd.h>

#include <chrono>
#include <vector>

namespace quintor {

// --- TTCPServerSession ---

void TTCPServerSession::Run(TTCPServerClient& iClient) {
  TTCPSocket& socket = iClient.GetSocket();
  const int idlePollMs = iClient.GetIdlePollMs();
  const int idleTimeoutMs = iClient.GetIdleTimeoutMs();
  auto lastData = std::chrono::steady_clock::now();
  for (;;) {
    if (!socket.WaitReadable(idlePollMs)) {
      // A silent client would otherwise hold its place for as long as it likes.
      if (idleTimeoutMs > 0 && std::chrono::steady_clock::now() - lastData >= std::chrono::milliseconds(idleTimeoutMs))
        return;
      Idle(iClient);
      continue;
    }
    const std::string data = socket.ReadAvailable();
    lastData = std::chrono::steady_clock::now();
    Data(iClient, data);
  }
}

void TTCPServerSession::Data(TTCPServerClient&, std::string_view) {}
void TTCPServerSession::Idle(TTCPServerClient&) {}
void TTCPServerSession::Ended(TTCPServerClient&) {}

// --- TTCPServerClient ---

TTCPServerClient::TTCPServerClient(TTCPServer& iServer, uint64_t iHandle, int iDescriptor)
    : fServer(iServer), fHandle(iHandle), fSocket(iDescriptor) {
  fAddress = fSocket.GetPeerAddress();
  fPeerPort = fSocket.GetPeerPort();
  fSocket.SetNoDelay();
  const std::string& prefix = iServer.fOptions.ThreadPrefix;
  if (iServer.fOptions.WriterThread) {
    fWriter = std::make_unique<TSimpleThread>(true, prefix + "Write " + fAddress, [this] { WriteLoop(); });
    fWriterThread = fWriter.get();
  }
  fReader = std::make_unique<TSimpleThread>(true, prefix + "Read " + fAddress, [this] { ReadLoop(); });
}

TTCPServerClient::~TTCPServerClient() {
  fSocket.Shutdown();
  fReader.reset();
  fWriter.reset();
}

// Raises when a thread cannot be created; the destructor then ends the one that did start.
void TTCPServerClient::StartThreads() {
  if (fWriterThread) fServer.fStartThread(*fWriterThread);
  fServer.fStartThread(*fReader);
}

int TTCPServerClient::GetIdlePollMs() const { return fServer.fOptions.IdlePollMs; }

int TTCPServerClient::GetIdleTimeoutMs() const { return fServer.fOptions.IdleTimeoutMs; }

bool TTCPServerClient::Send(std::string_view iBytes) {
  if (!fWriterThread) return false;
  {
    std::lock_guard lock(fQueueLock);
    if (fFinished.load() || fCutOff) return !fCutOff;
    if (fQueue.size() + iBytes.size() <= fServer.fOptions.MaxQueuedBytes) {
      fQueue.append(iBytes);
      fWriterThread->SignalEvent();
      return true;
    }
    fCutOff = true;
    fQueue.clear();
  }
  if (fServer.fEvents.Overflowed) fServer.fEvents.Overflowed(*this);
  fSocket.Shutdown();
  return false;
}

void TTCPServerClient::ReadLoop() {
  try {
    fSession->Run(*this);
  } catch (const ESocketError&) {
    // The link is gone, or the server is stopping.
  } catch (const std::exception& e) {
    if (fServer.fEvents.SessionFailed) fServer.fEvents.SessionFailed(*this, e.what());
  }
  fSocket.Shutdown();
  if (fWriterThread) fWriterThread->SignalEvent();
  // Before Ended: whoever reads its line may count on the place being free. The reaper joins
  // this thread before the client dies, so the members stay valid meanwhile.
  fFinished = true;
  fSession->Ended(*this);
}

void TTCPServerClient::WriteLoop() {
  std::string bytes;
  while (!fWriterThread->Terminated()) {
    bytes.clear();
    {
      std::lock_guard lock(fQueueLock);
      bytes.swap(fQueue);
    }
    if (bytes.empty()) {
      fWriterThread->WaitForEvent(1000);
      continue;
    }
    try {
      fSocket.Write(bytes);
    } catch (const std::exception&) {
      fSocket.Shutdown();  // the reader notices and ends the client
      return;
    }
  }
}

// --- TTCPServer ---

TTCPServer::TTCPServer(std::string iName, TTCPServerOptions iOptions, TEvents iEvents)
    : fName(std::move(iName)), fOptions(std::move(iOptions)), fEvents(std::move(iEvents)) {
  fStartThread = [](TSimpleThread& iThread) { iThread.Start(); };
}

TTCPServer::~TTCPServer() { Stop(); }

void TTCPServer::Start(int iPort, const std::string& iBindAddress) {
  Stop();
  fListener.Listen(iPort, iBindAddress);
  auto holder = std::make_shared<TSimpleThread*>(nullptr);
  fAcceptThread = std::make_unique<TJoinableThread>(true, fOptions.ThreadPrefix + "Server " + fName,
                                                    [this, holder] { AcceptLoop(**holder); });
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

void TTCPServer::Stop() {
  if (fAcceptThread) fAcceptThread->TerminateAndWait();
  fAcceptThread.reset();
  std::map<uint64_t, std::unique_ptr<TTCPServerClient>> clients;
  {
    std::lock_guard lock(fClientsLock);
    fActive = false;
    clients.swap(fClients);
  }
  clients.clear();  // each closes its link and joins its threads
  fListener.Close();
}

void TTCPServer::Refuse(const TTCPServerRefusal& iRefusal) {
  if (fEvents.Refused) fEvents.Refused(iRefusal);
}

void TTCPServer::AcceptLoop(TSimpleThread& iThread) {
  while (!iThread.Terminated()) {
    int descriptor = -1;
    bool pause = false;
    try {
      descriptor = fListener.Accept(200);
    } catch (const std::exception& e) {
      TTCPServerRefusal refusal;
      refusal.Detail = e.what();
      Refuse(refusal);
      pause = true;
    }
    ReapFinishedClients();
    if (descriptor >= 0 && !AddClient(descriptor)) pause = true;
    // The waiting connection stays queued and would be reported again at once; a system
    // without threads needs a moment too.
    if (pause) iThread.WaitForEvent(fOptions.AcceptErrorPauseMs);
  }
}

bool TTCPServer::AddClient(int iDescriptor) {
  std::unique_ptr<TTCPServerClient> client;
  try {
    client.reset(new TTCPServerClient(*this, ++fLastHandle, iDescriptor));
  } catch (const std::exception&) {
    // Out of memory: the socket object that owns the descriptor may not exist.
    if (!client) ::close(iDescriptor);
    return true;
  }
  TTCPServerRefusal who;
  who.Address = client->fAddress;
  who.Port = client->fPeerPort;
  who.MaxClients = fOptions.MaxClients;
  bool full, addressFull = false;
  {
    std::lock_guard lock(fClientsLock);
    full = PlacesHeld() >= fOptions.MaxClients;
    if (!full && fOptions.MaxClientsPerAddress > 0)
      addressFull = PlacesHeld(client->fAddress) >= fOptions.MaxClientsPerAddress;
  }
  if (full || addressFull) {
    // Closed on return: the client sees its link end at once.
    TTCPServerRefusal refusal = who;
    refusal.Kind = TTCPServerRefusal::Full;
    refusal.AddressFull = addressFull;
    if (addressFull) refusal.MaxClients = fOptions.MaxClientsPerAddress;
    Refuse(refusal);
    return true;
  }
  TTCPServerClient* started = client.get();
  try {
    client->fSession = fEvents.NewSession(*client);
    // Listed before its reader runs, so an answer to its first request finds it.
    {
      std::lock_guard lock(fClientsLock);
      fClients.emplace(started->fHandle, std::move(client));
    }
    started->StartThreads();
  } catch (const std::exception& e) {
    // Out of threads or memory: this client goes, the others and the server stay.
    {
      std::lock_guard lock(fClientsLock);
      auto it = fClients.find(started->fHandle);
      if (it != fClients.end()) {
        client = std::move(it->second);
        fClients.erase(it);
      }
    }
    client.reset();
    TTCPServerRefusal refusal = who;
    refusal.Kind = TTCPServerRefusal::NoThread;
    refusal.Detail = e.what();
    Refuse(refusal);
    return false;
  }
  started->fStarted = true;
  if (fEvents.Connected) fEvents.Connected(*started);
  return true;
}

void TTCPServer::ReapFinishedClients() {
  std::vector<std::unique_ptr<TTCPServerClient>> finished;
  {
    std::lock_guard lock(fClientsLock);
    for (auto it = fClients.begin(); it != fClients.end();) {
      if (!it->second->fFinished.load()) {
        ++it;
        continue;
      }
      finished.push_back(std::move(it->second));
      it = fClients.erase(it);
    }
  }
  finished.clear();  // joined outside the lock: a reader may be waiting for it in Broadcast
}

void TTCPServer::Broadcast(std::string_view iBytes) {
  std::lock_guard lock(fClientsLock);
  for (auto& [handle, client] : fClients) client->Send(iBytes);
}

bool TTCPServer::Send(uint64_t iHandle, std::string_view iBytes) {
  std::lock_guard lock(fClientsLock);
  auto it = fClients.find(iHandle);
  return it != fClients.end() && it->second->Send(iBytes);
}

void TTCPServer::Disconnect(uint64_t iHandle) {
  std::lock_guard lock(fClientsLock);
  auto it = fClients.find(iHandle);
  if (it != fClients.end()) it->second->Disconnect();
}

std::string TTCPServer::GetAddress(uint64_t iHandle) {
  std::lock_guard lock(fClientsLock);
  auto it = fClients.find(iHandle);
  return it == fClients.end() ? std::string() : it->second->fAddress;
}

size_t TTCPServer::PlacesHeld() {
  size_t count = 0;
  for (auto& [handle, client] : fClients) count += client->HoldsPlace();
  return count;
}

size_t TTCPServer::PlacesHeld(const std::string& iAddress) {
  size_t count = 0;
  for (auto& [handle, client] : fClients) count += client->HoldsPlace() && client->fAddress == iAddress;
  return count;
}

size_t TTCPServer::GetClientCount() {
  std::lock_guard lock(fClientsLock);
  size_t count = 0;
  for (auto& [handle, client] : fClients) count += client->IsLive();
  return count;
}

}  // namespace quintor
