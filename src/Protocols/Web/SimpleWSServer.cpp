#include "Protocols/Web/SimpleWSServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "Classes/Exceptions.h"
#include "Classes/TCPSocket.h"
#include "Classes/TextEncoding.h"

namespace quintor {

namespace {

using TClock = std::chrono::steady_clock;

// The socket is gone or failed: the link ends without a reason of its own.
class ESocketClosed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// This side cuts the link; the text says why.
class ELinkAborted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr uint8_t kOpContinuation = 0;
constexpr uint8_t kOpText = 1;
constexpr uint8_t kOpBinary = 2;
constexpr uint8_t kOpClose = 8;
constexpr uint8_t kOpPing = 9;
constexpr uint8_t kOpPong = 10;

// The writer sends at most this much per system call, and looks for a pending pong in between.
constexpr size_t kWriteBatchBytes = 64 * 1024;
// How long the end steps wait for a writer stuck on a peer that does not read.
constexpr auto kWriterStopWait = std::chrono::seconds(2);
constexpr int kCloseFrameTimeoutMs = 1000;

void Unmask(char* ioData, size_t iSize, const uint8_t iKey[4], uint64_t iOffset) {
  for (size_t i = 0; i < iSize; ++i) ioData[i] = static_cast<char>(ioData[i] ^ iKey[(iOffset + i) & 3]);
}

}  // namespace

// --- TSimpleWSFrameHead, TSimpleWSMessageReader ---

size_t TSimpleWSFrameHead::Size(uint8_t iSecond) {
  uint8_t code = iSecond & 0x7F;
  size_t size = 2 + (code == 126 ? 2 : code == 127 ? 8 : 0);
  return size + ((iSecond & 0x80) ? 4 : 0);
}

TSimpleWSFrameHead TSimpleWSFrameHead::Decode(const uint8_t* iData) {
  TSimpleWSFrameHead head;
  head.Fin = (iData[0] & 0x80) != 0;
  head.Reserved = (iData[0] >> 4) & 0x07;
  head.Opcode = iData[0] & 0x0F;
  head.Masked = (iData[1] & 0x80) != 0;
  head.Length = iData[1] & 0x7F;
  size_t at = 2;
  if (head.Length >= 126) {
    size_t count = head.Length == 126 ? 2 : 8;
    head.Length = 0;
    for (size_t i = 0; i < count; ++i) head.Length = (head.Length << 8) | iData[at + i];
    at += count;
  }
  if (head.Masked) std::memcpy(head.Key, iData + at, 4);
  return head;
}

void TSimpleWSMessageReader::BeginFrame(const TSimpleWSFrameHead& iHead) {
  fHead = iHead;
  fFrameOffset = 0;
  if (iHead.Reserved != 0) throw EWSProtocolError("reserved bits set");
  if (fRequireMask && !iHead.Masked) throw EWSProtocolError("an unmasked frame from the client");
  if ((iHead.Opcode > kOpBinary && iHead.Opcode < kOpClose) || iHead.Opcode > kOpPong)
    throw EWSProtocolError(Format("unknown opcode %d", iHead.Opcode));
  if (iHead.Opcode & 0x08) {
    if (!iHead.Fin) throw EWSProtocolError("fragmented control frame");
    if (iHead.Length > kMaxControlPayload)
      throw EWSProtocolError(Format("control frame of %d bytes", static_cast<long long>(iHead.Length)));
    fControl.Opcode = iHead.Opcode;
    fControl.Payload.clear();
    fControl.Payload.reserve(static_cast<size_t>(iHead.Length));
    return;
  }
  if (!fInMessage) {
    if (iHead.Opcode == kOpContinuation) throw EWSProtocolError("a continuation without a message");
    fMessage.Opcode = iHead.Opcode;
    fMessage.Payload.clear();
    fOversize = false;
    fInMessage = true;
  } else if (iHead.Opcode != kOpContinuation) {
    throw EWSProtocolError("a new message started inside a fragmented one");
  }
}

void TSimpleWSMessageReader::AddPayload(char* ioData, size_t iSize) {
  // Never more than the head announced, whatever the caller hands in.
  iSize = static_cast<size_t>(std::min<uint64_t>(iSize, fHead.Length - fFrameOffset));
  uint64_t offset = fFrameOffset;
  fFrameOffset += iSize;
  if (fHead.Opcode & 0x08) {
    Unmask(ioData, iSize, fHead.Key, offset);
    fControl.Payload.append(ioData, iSize);
    return;
  }
  if (fOversize) return;  // the rest of an oversize message is read and thrown away
  if (fMessage.Payload.size() + iSize > kMaxMessagePayload) {
    fOversize = true;
    std::string().swap(fMessage.Payload);
    return;
  }
  Unmask(ioData, iSize, fHead.Key, offset);
  fMessage.Payload.append(ioData, iSize);
}

bool TSimpleWSMessageReader::EndFrame(TSimpleWSPacket& oPacket) {
  if (fHead.Opcode & 0x08) {
    oPacket = std::move(fControl);
    fControl = {};
    return true;
  }
  if (!fHead.Fin) return false;
  fInMessage = false;
  if (fOversize) {
    fOversize = false;
    return false;
  }
  if (fMessage.Opcode == kOpText && !IsValidUtf8(fMessage.Payload))
    throw EWSProtocolError("invalid UTF-8 in a text message", EWSProtocolError::InvalidData);
  oPacket = std::move(fMessage);
  fMessage = {};
  return true;
}

// --- TSimpleWSSocket ---

TSimpleWSSocket::TSimpleWSSocket(int iHandle, std::string iAlreadyRead)
    : fHandle(iHandle), fAlreadyRead(std::move(iAlreadyRead)) {}

size_t TSimpleWSSocket::Read(char* oBuffer, size_t iSize, int iTimeoutMs) {
  if (fAlreadyReadPos < fAlreadyRead.size()) {
    size_t n = std::min(iSize, fAlreadyRead.size() - fAlreadyReadPos);
    std::memcpy(oBuffer, fAlreadyRead.data() + fAlreadyReadPos, n);
    fAlreadyReadPos += n;
    if (fAlreadyReadPos == fAlreadyRead.size()) {
      std::string().swap(fAlreadyRead);
      fAlreadyReadPos = 0;
    }
    return n;
  }
  pollfd fd{fHandle, POLLIN, 0};
  int ready = ::poll(&fd, 1, iTimeoutMs);
  if (ready < 0 && errno != EINTR) throw ESocketClosed(ErrorText(errno));
  if (ready <= 0) return 0;
  ssize_t n = ::recv(fHandle, oBuffer, iSize, MSG_DONTWAIT);
  if (n > 0) return static_cast<size_t>(n);
  if (n == 0) throw ESocketClosed("connection closed by peer");
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  throw ESocketClosed(ErrorText(errno));
}

void TSimpleWSSocket::Write(const char* iData, size_t iSize, int iTimeoutMs) {
  while (iSize > 0) {
    ssize_t n = ::send(fHandle, iData, iSize, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      iData += n;
      iSize -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw ESocketClosed(ErrorText(errno));
    pollfd fd{fHandle, POLLOUT, 0};
    int ready = ::poll(&fd, 1, iTimeoutMs);
    if (ready == 0) throw ELinkAborted("the client accepts no data");
    if (ready < 0 && errno != EINTR) throw ESocketClosed(ErrorText(errno));
  }
}

void TSimpleWSSocket::Shutdown() { ::shutdown(fHandle, SHUT_RDWR); }

std::string TSimpleWSSocket::PeerIP() const { return PeerAddressOf(fHandle); }

uint16_t TSimpleWSSocket::PeerPort() const { return static_cast<uint16_t>(PeerPortOf(fHandle)); }

// --- TSimpleWSConnection ---

TSimpleWSConnection::TSimpleWSConnection(TSimpleWSSocket& iSocket, bool iMasking, const TSimpleWSLimits& iLimits)
    : fSocket(iSocket),
      fMasking(iMasking),
      fLimits(iLimits),
      fIP(iSocket.PeerIP()),
      fPort(iSocket.PeerPort()),
      fRXBuffer(fRXBufferSize) {
  fWriteThread = std::make_unique<TSimpleThread>(true, "WSWriteThread", [this] { WriteLoop(); });
}

TSimpleWSConnection::~TSimpleWSConnection() { fWriteThread.reset(); }

std::string TSimpleWSConnection::EncodeFrame(uint8_t iOpcode, std::string_view iPayload, bool iMasking) {
  std::string frame;
  frame.reserve(iPayload.size() + 14);
  frame.push_back(static_cast<char>(0x80 | (iOpcode & 0x0F)));  // never fragmented
  uint8_t mask = iMasking ? 0x80 : 0;
  uint64_t length = iPayload.size();
  if (length <= 125) {
    frame.push_back(static_cast<char>(mask | length));
  } else if (length <= 65535) {
    frame.push_back(static_cast<char>(mask | 126));
    frame.push_back(static_cast<char>(length >> 8));
    frame.push_back(static_cast<char>(length & 0xFF));
  } else {
    frame.push_back(static_cast<char>(mask | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  if (!iMasking) {
    frame.append(iPayload);
    return frame;
  }
  uint8_t key[4];
  if (RAND_bytes(key, 4) != 1) throw Exception("No random bytes for the masking key");
  frame.append(reinterpret_cast<const char*>(key), 4);
  size_t start = frame.size();
  frame.append(iPayload);
  Unmask(frame.data() + start, iPayload.size(), key, 0);
  return frame;
}

void TSimpleWSConnection::SendPacket(const TSimpleWSPacket& iPacket) {
  SendFrame(std::make_shared<const std::string>(EncodeFrame(iPacket.Opcode, iPacket.Payload, fMasking)));
}

void TSimpleWSConnection::SendFrame(std::shared_ptr<const std::string> iFrame) {
  bool overflow = false, wake = false;
  {
    std::lock_guard lock(fQueueLock);
    if (fWriterStopped || !fAbortReason.empty()) return;
    // One frame over the byte bound says nothing about the client: it still goes alone.
    bool fits = fQueuedBytes + iFrame->size() <= fLimits.MaxQueuedBytes || fWriteQueue.empty();
    if (fWriteQueue.size() >= fLimits.MaxQueuedPackets || !fits) {
      fAbortReason = "the client does not read what is sent to it";
      overflow = true;
    } else {
      // The writer takes the whole queue each turn: a queue that was not empty has woken it
      // already, and waking it per frame would cost every link a system call per change.
      wake = fWriteQueue.empty();
      fQueuedBytes += iFrame->size();
      fWriteQueue.push_back(std::move(iFrame));
    }
  }
  if (overflow) {
    // Its queue is dropped with the link; the read loop ends on the shut-down socket.
    fSocket.Shutdown();
    return;
  }
  if (wake) fWriteThread->SignalEvent();
}

void TSimpleWSConnection::SendState(const std::string& iKey, std::shared_ptr<const std::string> iFrame) {
  bool wake = false;
  {
    std::lock_guard lock(fQueueLock);
    if (fWriterStopped || !fAbortReason.empty()) return;
    if (fWriteQueue.size() >= fLimits.CoalesceAfterPackets) {
      auto [slot, added] = fStateSlots.try_emplace(iKey, fWriteQueue.size());
      if (!added) {
        auto& waiting = fWriteQueue[slot->second];
        fQueuedBytes = fQueuedBytes - waiting->size() + iFrame->size();
        waiting = std::move(iFrame);
        return;
      }
    }
    wake = fWriteQueue.empty();
    fQueuedBytes += iFrame->size();
    fWriteQueue.push_back(std::move(iFrame));
  }
  if (wake) fWriteThread->SignalEvent();
}

size_t TSimpleWSConnection::GetQueuedCount() const {
  std::lock_guard lock(fQueueLock);
  return fWriteQueue.size();
}

std::string TSimpleWSConnection::GetAbortReason() const {
  std::lock_guard lock(fQueueLock);
  return fAbortReason;
}

void TSimpleWSConnection::Abort(const std::string& iReason) {
  std::lock_guard lock(fQueueLock);
  if (fAbortReason.empty()) fAbortReason = iReason;
}

void TSimpleWSConnection::Execute() {
  fWriteThread->Start();
  fLastReceived = TClock::now();
  std::string closePayload;  // empty: no status code
  try {
    ReadLoop();
  } catch (const ELinkAborted& e) {
    Abort(e.what());
  } catch (const EWSProtocolError& e) {
    Abort(e.what());
    closePayload = {static_cast<char>(e.CloseCode() >> 8), static_cast<char>(e.CloseCode() & 0xFF)};
  } catch (const ESocketClosed&) {
    // The client went away, or this side shut the socket (its reason is set already).
  } catch (const std::exception& e) {
    Abort(e.what());
  }
  StopWriter();
  std::string close = EncodeFrame(kOpClose, closePayload, fMasking);
  std::lock_guard lock(fWriteLock);
  try {
    fSocket.Write(close.data(), close.size(), kCloseFrameTimeoutMs);
  } catch (const std::exception&) {
    // The socket is gone already; nothing more to say to it.
  }
}

void TSimpleWSConnection::FillReceiveBuffer() {
  int slice = std::clamp(fLimits.IdleTimeoutMs / 4, 1, 1000);
  for (;;) {
    size_t n = fSocket.Read(fRXBuffer.data(), fRXBuffer.size(), slice);
    auto now = TClock::now();
    if (n > 0) {
      fRXStart = 0;
      fRXEnd = n;
      fLastReceived = now;
      fPingSent = false;
      return;
    }
    auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - fLastReceived).count();
    if (silent >= fLimits.IdleTimeoutMs) throw ELinkAborted(Format("nothing received for %d ms", silent));
    if (silent >= fLimits.IdleTimeoutMs / 2 && !fPingSent) {
      fPingSent = true;
      SendPacket({kOpPing, {}});
    }
  }
}

void TSimpleWSConnection::ReadExact(char* oBuffer, size_t iSize) {
  while (iSize > 0) {
    if (fRXStart == fRXEnd) FillReceiveBuffer();
    size_t n = std::min(iSize, fRXEnd - fRXStart);
    std::memcpy(oBuffer, fRXBuffer.data() + fRXStart, n);
    fRXStart += n;
    oBuffer += n;
    iSize -= n;
  }
}

void TSimpleWSConnection::ReadLoop() {
  TSimpleWSMessageReader reader(!fMasking);
  TSimpleWSPacket packet;
  std::vector<char> chunk(fRXBufferSize);
  uint8_t head[14];
  for (;;) {
    ReadExact(reinterpret_cast<char*>(head), 2);
    size_t headSize = TSimpleWSFrameHead::Size(head[1]);
    ReadExact(reinterpret_cast<char*>(head) + 2, headSize - 2);
    TSimpleWSFrameHead frame = TSimpleWSFrameHead::Decode(head);
    reader.BeginFrame(frame);
    for (uint64_t offset = 0; offset < frame.Length;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(frame.Length - offset, chunk.size()));
      ReadExact(chunk.data(), n);
      reader.AddPayload(chunk.data(), n);
      offset += n;
    }
    if (!reader.EndFrame(packet)) continue;
    if (packet.Opcode == kOpClose) return;
    if (packet.Opcode == kOpPing) {
      {
        std::lock_guard lock(fQueueLock);
        fPendingPong = true;
        fPendingPongPayload = std::move(packet.Payload);  // a later ping replaces an unanswered one
        fPongWaiting.store(true, std::memory_order_release);
      }
      fWriteThread->SignalEvent();
      continue;
    }
    if (packet.Opcode & 0x08) continue;  // pongs and unknown control opcodes carry nothing for us
    DispatchPacket(packet);
    std::string().swap(packet.Payload);
  }
}

void TSimpleWSConnection::DispatchPacket(const TSimpleWSPacket& iPacket) {
  if (OnPacketReceived) OnPacketReceived(*this, iPacket);
  if (iPacket.Opcode == kOpText && OnTextDataReceived) OnTextDataReceived(*this, iPacket.Payload);
  if (iPacket.Opcode == kOpBinary && OnBinaryDataReceived) OnBinaryDataReceived(*this, iPacket.Payload);
}

void TSimpleWSConnection::WriteLoop() {
  std::deque<std::shared_ptr<const std::string>> taken;
  std::string batch;
  try {
    while (!fWriteThread->Terminated()) {
      {
        std::lock_guard lock(fQueueLock);
        taken.swap(fWriteQueue);
        fQueuedBytes = 0;
        fStateSlots.clear();
      }
      if (taken.empty() && !fPongWaiting.load(std::memory_order_acquire)) {
        fWriteThread->WaitForEvent(1000);
        continue;
      }
      // Whole frames, several per system call; a pending pong goes ahead of what follows.
      batch.clear();
      WriteBatch(batch);
      while (!taken.empty() && !fWriteThread->Terminated()) {
        batch += *taken.front();
        taken.pop_front();
        if (batch.size() >= kWriteBatchBytes) WriteBatch(batch);
      }
      WriteBatch(batch);
      taken.clear();
    }
  } catch (const ELinkAborted& e) {
    Abort(e.what());
    fSocket.Shutdown();
  } catch (const std::exception&) {
    // A dead writer makes the link useless: end it, so the read loop ends too.
    fSocket.Shutdown();
  }
  std::lock_guard lock(fWriterDoneLock);
  fWriterDone = true;
  fWriterDoneCondition.notify_all();
}

// Writes ioBatch (emptying it), preceded by the pong of a ping that waits for its answer.
void TSimpleWSConnection::WriteBatch(std::string& ioBatch) {
  if (fPongWaiting.load(std::memory_order_acquire)) {
    std::string pong;
    {
      std::lock_guard lock(fQueueLock);
      if (fPendingPong) pong = EncodeFrame(kOpPong, fPendingPongPayload, fMasking);
      fPendingPong = false;
      fPendingPongPayload.clear();
      fPongWaiting.store(false, std::memory_order_release);
    }
    if (!pong.empty()) ioBatch.insert(0, pong);
  }
  if (ioBatch.empty()) return;
  std::lock_guard lock(fWriteLock);
  fSocket.Write(ioBatch.data(), ioBatch.size(), fLimits.WriteTimeoutMs);
  ioBatch.clear();
}

void TSimpleWSConnection::StopWriter() {
  {
    std::lock_guard lock(fQueueLock);
    fWriterStopped = true;
    fWriteQueue.clear();
    fQueuedBytes = 0;
    fStateSlots.clear();
  }
  fWriteThread->Terminate();
  std::unique_lock lock(fWriterDoneLock);
  if (!fWriterDoneCondition.wait_for(lock, kWriterStopWait, [this] { return fWriterDone; })) {
    fSocket.Shutdown();  // stuck on a peer that does not read: its write fails now
    fWriterDoneCondition.wait(lock, [this] { return fWriterDone; });
  }
  // The thread object stays: see fWriterStopped.
}

// --- TSimpleWSServer ---

TSimpleWSServer::TSimpleWSServer(const TSimpleWSLimits& iLimits) : fLimits(iLimits) {}

TSimpleWSServer::~TSimpleWSServer() {
  DisconnectAll();
  std::unique_lock lock(fConnectionsLock);
  fConnectionsEmpty.wait(lock, [this] { return fConnections.empty(); });
}

std::string TSimpleWSServer::AcceptValue(const std::string& iKey) {
  std::string text = iKey + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length));
}

bool TSimpleWSServer::Upgrade(const std::string& iVersion, const std::string& iKey, TSimpleWSSocket& iSocket,
                              TSimpleWSRefusal& oRefusal, const std::function<void()>& iLinkBegins) {
  if (iVersion != "13") {
    oRefusal = {426, "Upgrade Required", {}, {{"Sec-WebSocket-Version", "13"}}};
    return false;
  }
  if (iKey.empty()) {
    oRefusal = {400, "Bad Request", "Sec-WebSocket-Key header missing", {}};
    return false;
  }
  const std::string address = iSocket.PeerIP();
  {
    std::lock_guard lock(fConnectionsLock);
    size_t& ofAddress = fLinkPlacesByAddress[address];
    const bool full = fLinkPlaces >= fLimits.MaxLinks;
    const bool addressFull = fLimits.MaxLinksPerAddress > 0 && ofAddress >= fLimits.MaxLinksPerAddress;
    if (full || addressFull) {
      if (ofAddress == 0) fLinkPlacesByAddress.erase(address);
      oRefusal = {503,
                  "Service Unavailable",
                  full ? Format("More than %d WebSocket links", fLimits.MaxLinks)
                       : Format("More than %d WebSocket links from %s", fLimits.MaxLinksPerAddress, address),
                  {{"Retry-After", "10"}}};
      return false;
    }
    ++ofAddress;
    ++fLinkPlaces;
  }
  // Given back however the link ends.
  struct TPlace {
    TSimpleWSServer& Server;
    const std::string& Address;
    ~TPlace() {
      std::lock_guard lock(Server.fConnectionsLock);
      --Server.fLinkPlaces;
      auto it = Server.fLinkPlacesByAddress.find(Address);
      if (it != Server.fLinkPlacesByAddress.end() && --it->second == 0) Server.fLinkPlacesByAddress.erase(it);
    }
  } place{*this, address};
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " +
      AcceptValue(iKey) + "\r\n\r\n";
  try {
    iSocket.Write(answer.data(), answer.size(), fLimits.WriteTimeoutMs);
  } catch (const std::exception&) {
    return true;  // the client is gone before the link began
  }

  auto connection = std::make_unique<TSimpleWSConnection>(iSocket, false, fLimits);
  connection->OnPacketReceived = [this](TSimpleWSConnection& iSender, const TSimpleWSPacket& iPacket) {
    if (OnPacketReceived) OnPacketReceived(*this, iSender, iPacket);
  };
  connection->OnTextDataReceived = [this](TSimpleWSConnection& iSender, const std::string& iText) {
    if (OnTextReceived) OnTextReceived(*this, iSender, iText);
  };
  connection->OnBinaryDataReceived = [this](TSimpleWSConnection& iSender, const std::string& iData) {
    if (OnBinaryDataReceived) OnBinaryDataReceived(*this, iSender, iData);
  };
  {
    std::lock_guard lock(fConnectionsLock);
    fConnections.insert(connection.get());
  }
  // An event handler's exception must not skip the end steps.
  try {
    if (iLinkBegins) iLinkBegins();
    if (OnNewConnection) OnNewConnection(*this, *connection);
    connection->Execute();
  } catch (const std::exception&) {
  }
  try {
    if (OnConnectionClosed) OnConnectionClosed(*this, *connection);
  } catch (const std::exception&) {
  }
  {
    std::lock_guard lock(fConnectionsLock);
    fConnections.erase(connection.get());
    if (fConnections.empty()) fConnectionsEmpty.notify_all();
  }
  return true;
}

void TSimpleWSServer::SendTo(TSimpleWSConnection* iConnection, const TSimpleWSPacket& iPacket) {
  std::lock_guard lock(fConnectionsLock);
  if (fConnections.count(iConnection)) iConnection->SendPacket(iPacket);
}

void TSimpleWSServer::Broadcast(const TSimpleWSPacket& iPacket, const TSimpleWSConnection* iExceptTo) {
  std::lock_guard lock(fConnectionsLock);
  if (fConnections.empty()) return;
  auto frame =
      std::make_shared<const std::string>(TSimpleWSConnection::EncodeFrame(iPacket.Opcode, iPacket.Payload, false));
  for (auto* connection : fConnections)
    if (connection != iExceptTo) connection->SendFrame(frame);
}

void TSimpleWSServer::BroadcastState(const std::string& iKey, const TSimpleWSPacket& iPacket) {
  std::lock_guard lock(fConnectionsLock);
  if (fConnections.empty()) return;
  auto frame =
      std::make_shared<const std::string>(TSimpleWSConnection::EncodeFrame(iPacket.Opcode, iPacket.Payload, false));
  for (auto* connection : fConnections) connection->SendState(iKey, frame);
}

size_t TSimpleWSServer::GetLargestQueue() const {
  std::lock_guard lock(fConnectionsLock);
  size_t largest = 0;
  for (auto* connection : fConnections) largest = std::max(largest, connection->GetQueuedCount());
  return largest;
}

void TSimpleWSServer::DisconnectAll() {
  std::lock_guard lock(fConnectionsLock);
  for (auto* connection : fConnections) connection->Disconnect();
}

size_t TSimpleWSServer::GetConnectionCount() const {
  std::lock_guard lock(fConnectionsLock);
  return fConnections.size();
}

}  // namespace quintor
