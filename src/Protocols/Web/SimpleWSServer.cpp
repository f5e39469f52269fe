#include "Protocols/Web/SimpleWSServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The writer takes whole frames up to this much at a time, and looks for a pending pong in
// between.
constexpr size_t kWriteBatchBytes = 64 * 1024;
// What one link may send in a turn before the writer serves the next.
constexpr size_t kWriteTurnBytes = 256 * 1024;
// Unsent bytes the kernel holds for a link. What waits beyond it stays in the link's queue,
// where a newer state replaces an older one: a client that falls behind gets recent values
// instead of seconds of old ones from a deep socket buffer.
constexpr int kUnsentLowWater = 32 * 1024;
// How often a writer with stalled links looks at their time-outs.
constexpr int kStallCheckMs = 100;
constexpr int kCloseFrameTimeoutMs = 1000;

std::atomic<uint64_t> gNextLinkSerial{1};  // 0 is the writer's wake-up event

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

TSimpleWSConnection::TSimpleWSConnection(TSimpleWSSocket& iSocket, TSimpleWSWriteThread& iWriter, bool iMasking,
                                         const TSimpleWSLimits& iLimits)
    : fSocket(iSocket),
      fMasking(iMasking),
      fLimits(iLimits),
      fIP(iSocket.PeerIP()),
      fPort(iSocket.PeerPort()),
      fRXBuffer(fRXBufferSize),
      fWriter(iWriter),
      fSerial(gNextLinkSerial.fetch_add(1)) {
  // Not every socket is TCP (a TLS relay hands over one end of a socket pair): then the
  // kernel's own buffer bound stands.
  int lowWater = kUnsentLowWater;
  ::setsockopt(fSocket.GetHandle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
}

// Execute detached the link from its writer; one that never ran was never posted.
TSimpleWSConnection::~TSimpleWSConnection() { fWriter.Detach(this); }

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
      fQueuedBytes += iFrame->size();
      fWriteQueue.push_back(std::move(iFrame));
      wake = !std::exchange(fListed, true);
    }
  }
  if (overflow) {
    // Its queue is dropped with the link; the read loop ends on the shut-down socket.
    fSocket.Shutdown();
    return;
  }
  if (wake) fWriter.Post(this);
}

void TSimpleWSConnection::SendState(const std::string& iKey, std::shared_ptr<const std::string> iFrame) {
  bool wake = false;
  {
    std::lock_guard lock(fQueueLock);
    if (fWriterStopped || !fAbortReason.empty()) return;
    if (fWriteQueue.size() >= fLimits.CoalesceAfterPackets) {
      const size_t end = fQueueBase + fWriteQueue.size();
      auto [slot, added] = fStateSlots.try_emplace(iKey, end);
      if (!added && slot->second >= fQueueBase) {
        auto& waiting = fWriteQueue[slot->second - fQueueBase];
        fQueuedBytes = fQueuedBytes - waiting->size() + iFrame->size();
        waiting = std::move(iFrame);
        return;
      }
      slot->second = end;  // the writer took the one it pointed at
    }
    fQueuedBytes += iFrame->size();
    fWriteQueue.push_back(std::move(iFrame));
    wake = !std::exchange(fListed, true);
  }
  if (wake) fWriter.Post(this);
}

void TSimpleWSConnection::Post() {
  bool wake;
  {
    std::lock_guard lock(fQueueLock);
    wake = !fWriterStopped && !std::exchange(fListed, true);
  }
  if (wake) fWriter.Post(this);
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
  // The rest of a frame the writer began goes first, so that the close frame starts whole.
  std::string close = fOut.substr(fOutPos) + EncodeFrame(kOpClose, closePayload, fMasking);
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
      }
      Post();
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

bool TSimpleWSConnection::FillOut() {
  fOut.clear();
  fOutPos = 0;
  {
    std::lock_guard lock(fQueueLock);
    if (fPendingPong) fOut = EncodeFrame(kOpPong, fPendingPongPayload, fMasking);
    fPendingPong = false;
    fPendingPongPayload.clear();
    // Frames leave the queue only as they are sent: what still waits can be coalesced.
    size_t bytes = fOut.size();
    while (!fWriteQueue.empty() && bytes < kWriteBatchBytes) {
      bytes += fWriteQueue.front()->size();
      fQueuedBytes -= fWriteQueue.front()->size();
      fTaking.push_back(std::move(fWriteQueue.front()));
      fWriteQueue.pop_front();
      ++fQueueBase;
    }
    if (fWriteQueue.empty()) fStateSlots.clear();
    if (fOut.empty() && fTaking.empty()) {
      fListed = false;
      return false;
    }
  }
  // Copied outside the lock: the publisher never waits for it.
  for (auto& frame : fTaking) fOut += *frame;
  fTaking.clear();
  return true;
}

TSimpleWSConnection::TWriteResult TSimpleWSConnection::WriteSome(size_t iBudget) {
  size_t sent = 0;
  for (;;) {
    if (fOutPos == fOut.size()) {
      if (sent >= iBudget) return TWriteResult::More;
      if (!FillOut()) return TWriteResult::Idle;
    }
    ssize_t n = ::send(fSocket.GetHandle(), fOut.data() + fOutPos, fOut.size() - fOutPos, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      fOutPos += static_cast<size_t>(n);
      sent += static_cast<size_t>(n);
      fStalledSince = {};
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (fStalledSince == TClock::time_point{}) fStalledSince = TClock::now();
      return TWriteResult::Blocked;
    }
    // A failed socket makes the link useless: end it, so the read loop ends too.
    fSocket.Shutdown();
    return TWriteResult::Failed;
  }
}

void TSimpleWSConnection::StopWriter() {
  {
    std::lock_guard lock(fQueueLock);
    fWriterStopped = true;
    fListed = true;  // never posted again
    fWriteQueue.clear();
    fQueuedBytes = 0;
    fStateSlots.clear();
  }
  fWriter.Detach(this);
}

// --- TSimpleWSWriteThread ---

TSimpleWSWriteThread::TSimpleWSWriteThread(int iWriteTimeoutMs) : fWriteTimeoutMs(iWriteTimeoutMs) {
  fEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  fWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fEpoll < 0 || fWake < 0) {
    int error = errno;
    if (fEpoll >= 0) ::close(fEpoll);
    if (fWake >= 0) ::close(fWake);
    throw Exception(Format("No WebSocket writer: %s", ErrorText(error)));
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;
  ::epoll_ctl(fEpoll, EPOLL_CTL_ADD, fWake, &event);
  fThread = std::make_unique<TSimpleThread>(false, "WSWriteThread", [this] { Run(); });
}

TSimpleWSWriteThread::~TSimpleWSWriteThread() {
  {
    std::lock_guard lock(fLock);
    fStop = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fWake, &one, sizeof one);
  fThread.reset();
  ::close(fWake);
  ::close(fEpoll);
}

void TSimpleWSWriteThread::Post(TSimpleWSConnection* iLink) {
  bool wake;
  {
    std::lock_guard lock(fLock);
    if (iLink->fDetached) return;
    fReady.push_back(iLink);
    wake = std::exchange(fSleeping, false);
  }
  if (wake) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fWake, &one, sizeof one);
  }
}

void TSimpleWSWriteThread::Detach(TSimpleWSConnection* iLink) {
  std::unique_lock lock(fLock);
  if (iLink->fDetached) return;
  iLink->fDetached = true;
  std::erase(fReady, iLink);
  fStalled.erase(iLink->fSerial);
  fServed.wait(lock, [&] { return fServing != iLink; });
  if (iLink->fInEpoll) ::epoll_ctl(fEpoll, EPOLL_CTL_DEL, iLink->fSocket.GetHandle(), nullptr);
  iLink->fInEpoll = false;
}

void TSimpleWSWriteThread::Run() {
  using TResult = TSimpleWSConnection::TWriteResult;
  std::unique_lock lock(fLock);
  size_t servedSincePoll = 0;
  while (!fStop) {
    // Stalled links come back when their socket takes bytes; a busy writer still looks now
    // and then.
    if (fReady.empty() || (!fStalled.empty() && ++servedSincePoll >= 64)) {
      servedSincePoll = 0;
      TakeEvents(fReady.empty() ? (fStalled.empty() ? 1000 : kStallCheckMs) : 0, lock);
      ExpireStalled();
      continue;
    }
    TSimpleWSConnection* link = fReady.front();
    fReady.pop_front();
    fServing = link;
    lock.unlock();
    TResult result = link->WriteSome(kWriteTurnBytes);
    lock.lock();
    fServing = nullptr;
    if (link->fDetached) {
      fServed.notify_all();
      continue;
    }
    if (result == TResult::More) {
      fReady.push_back(link);  // the others get their turn first
    } else if (result == TResult::Blocked) {
      epoll_event event{};
      event.events = EPOLLOUT | EPOLLONESHOT;
      event.data.u64 = link->fSerial;
      int handle = link->fSocket.GetHandle();
      if (::epoll_ctl(fEpoll, link->fInEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, handle, &event) == 0) {
        link->fInEpoll = true;
        fStalled[link->fSerial] = link;
      } else {
        link->fSocket.Shutdown();  // cannot wait for it: end it rather than lose it
      }
    }
    // Idle: the link posts itself again. Failed: its read loop ends on the shut-down socket.
  }
}

void TSimpleWSWriteThread::TakeEvents(int iTimeoutMs, std::unique_lock<std::mutex>& ioLock) {
  epoll_event events[64];
  fSleeping = iTimeoutMs > 0;
  ioLock.unlock();
  int count = ::epoll_wait(fEpoll, events, 64, iTimeoutMs);
  ioLock.lock();
  fSleeping = false;
  for (int i = 0; i < count; ++i) {
    if (events[i].data.u64 == 0) {
      uint64_t value;
      [[maybe_unused]] ssize_t n = ::read(fWake, &value, sizeof value);
      continue;
    }
    auto it = fStalled.find(events[i].data.u64);
    if (it == fStalled.end()) continue;  // detached meanwhile
    fReady.push_back(it->second);
    fStalled.erase(it);
  }
}

void TSimpleWSWriteThread::ExpireStalled() {
  auto now = TClock::now();
  for (auto it = fStalled.begin(); it != fStalled.end();) {
    TSimpleWSConnection* link = it->second;
    if (now - link->fStalledSince < std::chrono::milliseconds(fWriteTimeoutMs)) {
      ++it;
      continue;
    }
    it = fStalled.erase(it);
    link->Abort("the client accepts no data");
    link->fSocket.Shutdown();
  }
}

// --- TSimpleWSServer ---

TSimpleWSServer::TSimpleWSServer(const TSimpleWSLimits& iLimits) : fLimits(iLimits) {}

TSimpleWSServer::~TSimpleWSServer() {
  DisconnectAll();
  std::unique_lock lock(fConnectionsLock);
  fConnectionsEmpty.wait(lock, [this] { return fConnections.empty() && fLinkPlaces == 0; });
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
  TSimpleWSWriteThread* writer = nullptr;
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
    if (fWriters.empty())
      for (size_t i = 0; i < std::max<size_t>(1, fLimits.WriterThreads); ++i)
        fWriters.push_back(std::make_unique<TSimpleWSWriteThread>(fLimits.WriteTimeoutMs));
    writer = fWriters[fNextWriter++ % fWriters.size()].get();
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
      if (Server.fLinkPlaces == 0) Server.fConnectionsEmpty.notify_all();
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

  auto connection = std::make_unique<TSimpleWSConnection>(iSocket, *writer, false, fLimits);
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
