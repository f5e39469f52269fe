#include "Classes/MQTTClient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <mosquitto.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "Classes/Exceptions.h"

namespace quintor {

namespace {

void InitLibraryOnce() {
  static std::once_flag sOnce;
  std::call_once(sOnce, [] { mosquitto_lib_init(); });
}

constexpr int LoopTimeoutMs = 1000;
constexpr size_t MaxMQTTRemainingLength = 268435455;
// Small packets share chunks of this size; a larger one gets a chunk of its own, so a chunk
// wastes at most a small packet's worth.
constexpr size_t OwnChunkBytes = 256 * 1024;
constexpr size_t OwnLargePacketBytes = OwnChunkBytes / 8;
constexpr int MaxIOVectors = 64;

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

size_t PublishPacketBytes(const std::string& iTopic, const std::string& iPayload) {
  const size_t remaining = 2 + iTopic.size() + iPayload.size();
  size_t lengthBytes = 1;
  for (size_t rest = remaining; rest >= 128; rest /= 128) ++lengthBytes;
  return 1 + lengthBytes + remaining;
}

// The length of the packet at iOffset (one we built: a complete fixed header).
size_t PacketBytesAt(const std::string& iChunk, size_t iOffset) {
  size_t remaining = 0;
  size_t multiplier = 1;
  size_t position = iOffset + 1;
  while (true) {
    auto digit = static_cast<unsigned char>(iChunk[position++]);
    remaining += (digit & 0x7F) * multiplier;
    if ((digit & 0x80) == 0) break;
    multiplier *= 128;
  }
  return position - iOffset + remaining;
}

// Packets we read ourselves (QoS 0 PUBLISH) up to this size; the peek buffer holds this much.
constexpr size_t OwnReadBufferBytes = 64 * 1024;
constexpr size_t MaxOwnReadPacketBytes = 1024 * 1024;

// The fixed header at iData: 1 complete (ioHeader bytes, ioTotal bytes with the body), 0 not
// all there yet, -1 a remaining length longer than MQTT allows.
int ParseFixedHeader(const char* iData, size_t iBytes, size_t& oHeader, size_t& oTotal) {
  size_t remaining = 0;
  size_t multiplier = 1;
  for (size_t position = 1; position < iBytes; ++position) {
    const auto digit = static_cast<unsigned char>(iData[position]);
    remaining += (digit & 0x7F) * multiplier;
    if ((digit & 0x80) == 0) {
      oHeader = position + 1;
      oTotal = oHeader + remaining;
      return 1;
    }
    if (position == 4) return -1;
    multiplier *= 128;
  }
  return iBytes >= 5 ? -1 : 0;
}

// A QoS 0 PUBLISH (with or without the retain flag): the only packets we read ourselves.
bool IsOwnReadPacket(char iFirstByte) { return iFirstByte == 0x30 || iFirstByte == 0x31; }

// A QoS 0 PUBLISH packet of MQTT 3.1.1: fixed header, topic, payload (no packet identifier).
void AppendPublishPacket(std::string& ioOut, const std::string& iTopic, const std::string& iPayload, bool iRetain) {
  size_t remaining = 2 + iTopic.size() + iPayload.size();
  ioOut.push_back(static_cast<char>(0x30 | (iRetain ? 1 : 0)));
  do {
    auto digit = static_cast<unsigned char>(remaining % 128);
    remaining /= 128;
    if (remaining > 0) digit |= 0x80;
    ioOut.push_back(static_cast<char>(digit));
  } while (remaining > 0);
  ioOut.push_back(static_cast<char>((iTopic.size() >> 8) & 0xFF));
  ioOut.push_back(static_cast<char>(iTopic.size() & 0xFF));
  ioOut += iTopic;
  ioOut += iPayload;
}

}  // namespace

TMQTTClient::TMQTTClient(const TMQTTClientSettings& iSettings, TStatusHandler iOnStatus, TMessageHandler iOnMessage)
    : fSettings(iSettings), fOnStatus(std::move(iOnStatus)), fOnMessage(std::move(iOnMessage)) {
  InitLibraryOnce();
  const char* clientID = fSettings.ClientID.empty() ? nullptr : fSettings.ClientID.c_str();
  fHandle = mosquitto_new(clientID, true, this);
  if (!fHandle) throw Exception("MQTT client could not be created");
  // Our own thread runs the loop: the library then queues what other threads send and wakes it.
  mosquitto_threaded_set(fHandle, true);
  fWakeFD = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fWakeFD < 0) {
    mosquitto_destroy(fHandle);
    throw Exception("MQTT client could not be created");
  }
  // Small packets go out at once: with Nagle's algorithm a publication waits for the broker's
  // acknowledgement of the one before, which costs a round of the peer's delayed ACK at low rates.
  mosquitto_int_option(fHandle, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(fHandle, &TMQTTClient::OnConnect);
  mosquitto_disconnect_callback_set(fHandle, &TMQTTClient::OnDisconnect);
  mosquitto_message_callback_set(fHandle, &TMQTTClient::OnMessage);
  mosquitto_publish_callback_set(fHandle, &TMQTTClient::OnPublish);
  if (!fSettings.User.empty() || !fSettings.Password.empty())
    mosquitto_username_pw_set(fHandle, fSettings.User.c_str(),
                              fSettings.Password.empty() ? nullptr : fSettings.Password.c_str());
  if (fSettings.UseTLS) {
    int rc = mosquitto_tls_set(fHandle, nullptr, fSettings.CAPath.c_str(), nullptr, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(fHandle, SSL_VERIFY_PEER, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      mosquitto_destroy(fHandle);
      close(fWakeFD);
      throw Exception(Format("MQTT TLS set-up failed: %s", mosquitto_strerror(rc)));
    }
  }
}

TMQTTClient::~TMQTTClient() {
  Disconnect();
  mosquitto_destroy(fHandle);
  close(fWakeFD);
}

void TMQTTClient::Connect() {
  std::lock_guard<std::mutex> lock(fLifeLock);
  if (fStarted) return;
  {
    std::lock_guard<std::mutex> wait(fWaitLock);
    fStopping = false;
  }
  fRefused = false;
  fLossReported = false;
  Report(mcsConnecting);
  fNetworkThread = std::thread([this] { NetworkLoop(); });
  fNetworkThreadID = fNetworkThread.get_id();
  fStarted = true;
}

void TMQTTClient::Disconnect() {
  std::lock_guard<std::mutex> lock(fLifeLock);
  if (!fStarted) return;
  {
    std::lock_guard<std::mutex> wait(fWaitLock);
    fStopping = true;
  }
  fWaitChanged.notify_all();
  // Queues DISCONNECT on a live link and wakes the loop; the loop sends it before it ends.
  mosquitto_disconnect(fHandle);
  Wake();
  fNetworkThread.join();
  CloseOwnSocket();
  fStarted = false;
  bool wasConnected = fConnected.exchange(false);
  if (wasConnected) Report(mcsDisconnected);
}

// libmosquitto's own loop thread can miss a stop request that comes while it reconnects, and its
// reconnect blocks in connect(); this loop connects without blocking and checks our own flag.
void TMQTTClient::NetworkLoop() {
  constexpr int kFirstRetrySeconds = 1;
  constexpr int kLastRetrySeconds = 5;
  int retrySeconds = kFirstRetrySeconds;
  bool first = true;
  while (!fStopping) {
    int rc = first
                 ? mosquitto_connect_async(fHandle, fSettings.Host.c_str(), fSettings.Port, fSettings.KeepAliveSeconds)
                 : mosquitto_reconnect_async(fHandle);
    first = false;
    if (rc == MOSQ_ERR_SUCCESS) {
      while (!fStopping && rc == MOSQ_ERR_SUCCESS) {
        if (fConnected && !fSettings.UseTLS) {
          rc = PollTurn();
          continue;
        }
        // Connecting, or over TLS: the library's loop knows the handshakes.
        rc = LibraryLoopTurn();
      }
      // However the link ended, what was collected for it goes nowhere else.
      if (fStopping) EndOwnPacketsForDisconnect();
      CloseOwnSocket();
    } else {
      // Refused at once (no route, unknown host): the same retry as a lost link.
      ReportLoss(rc, errno);
    }
    if (fStopping) break;
    if (fConnectedThisAttempt.exchange(false)) retrySeconds = kFirstRetrySeconds;
    std::unique_lock<std::mutex> wait(fWaitLock);
    fWaitChanged.wait_for(wait, std::chrono::seconds(retrySeconds), [&] { return fStopping.load(); });
    retrySeconds = std::min(retrySeconds * 2, kLastRetrySeconds);
  }
  // Lets the DISCONNECT queued by Disconnect() go out; the library closes the socket after it.
  for (int i = 0; i < 10 && mosquitto_socket(fHandle) >= 0; ++i)
    if (mosquitto_loop(fHandle, 100, 1) != MOSQ_ERR_SUCCESS) break;
}

int TMQTTClient::PollTurn() {
  const int socket = mosquitto_socket(fHandle);
  if (socket < 0) return MOSQ_ERR_NO_CONN;
  pollfd fds[2] = {{socket, POLLIN, 0}, {fWakeFD, POLLIN, 0}};
  if (mosquitto_want_write(fHandle) || fOwnPacketsWaiting) fds[0].events |= POLLOUT;
  if (poll(fds, 2, LoopTimeoutMs) < 0 && errno != EINTR) return MOSQ_ERR_ERRNO;
  if (fds[1].revents & POLLIN) {
    // Read before the flag is cleared: a Wake() between the two then finds the flag still set
    // and this turn's work below covers it; one after the clearing writes again and ends the
    // next poll. The other order swallows that write and leaves the flag set for good.
    uint64_t count;
    if (read(fWakeFD, &count, sizeof count) < 0) {
      // Nothing was pending after all (another turn took it).
    }
    fWakePending = false;
  }
  int rc = MOSQ_ERR_SUCCESS;
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
    if (fOnReadTurnBegin) fOnReadTurnBegin();
    rc = ReadPending();
    if (fOnReadTurnEnd) fOnReadTurnEnd();
  }
  if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(fHandle) != socket) return rc;
  rc = WriteTurn(socket);
  if (rc != MOSQ_ERR_SUCCESS || !KeepAliveDue(socket)) return rc;
  return mosquitto_loop_misc(fHandle);
}

int TMQTTClient::WriteTurn(int iSocket) {
  bool libraryTurn = false;
  {
    TLockGuard lock(fWriteLock);
    if (mosquitto_want_write(fHandle)) {
      // The library's packets go in between ours, never inside one.
      if (!AtOwnPacketBoundaryLocked()) WriteOwnPacketsLocked(true);
      libraryTurn = AtOwnPacketBoundaryLocked();
      // Ours wait while it writes; its write runs outside the lock, as it may call back.
      if (libraryTurn) fLibraryMayBeMidPacket = true;
    } else {
      fLibraryMayBeMidPacket = false;
    }
  }
  if (libraryTurn) {
    const int rc = mosquitto_loop_write(fHandle, 1);
    if (rc != MOSQ_ERR_SUCCESS) return rc;
    // Its DISCONNECT went out: nothing of ours may follow it.
    if (mosquitto_socket(fHandle) != iSocket) return MOSQ_ERR_SUCCESS;
  }
  TLockGuard lock(fWriteLock);
  if (libraryTurn) fLibraryMayBeMidPacket = mosquitto_want_write(fHandle);
  WriteOwnPacketsLocked(false);
  return MOSQ_ERR_SUCCESS;
}

bool TMQTTClient::KeepAliveDue(int iSocket) {
  // Without packets of our own the library sees every write itself.
  if (!WritesOwnPackets()) return true;
  const int64_t now = SteadyNowNs();
  if (now - fLastOwnWriteNs.load(std::memory_order_relaxed) < int64_t{fSettings.KeepAliveSeconds} * 1000000000)
    return false;
  // Our last bytes may still be on their way out of the socket to a broker that reads slowly;
  // while that queue shrinks, the broker is taking them, and a ping would only wait behind them.
  int queued = 0;
  const bool known = ioctl(iSocket, TIOCOUTQ, &queued) == 0;
  const bool moving = known && queued > 0 && queued < fLastQueuedOut;
  fLastQueuedOut = known ? queued : INT_MAX;
  if (moving) fLastOwnWriteNs.store(now, std::memory_order_relaxed);
  return !moving;
}

int TMQTTClient::LibraryLoopTurn() {
  if (fOnReadTurnBegin) fOnReadTurnBegin();
  int rc = mosquitto_loop(fHandle, LoopTimeoutMs, 1);
  if (rc == MOSQ_ERR_SUCCESS) rc = ReadPending();
  if (fOnReadTurnEnd) fOnReadTurnEnd();
  return rc;
}

void TMQTTClient::Wake() {
  if (fWakePending.exchange(true)) return;
  const uint64_t one = 1;
  if (write(fWakeFD, &one, sizeof one) < 0) {
    // The counter is full only if nobody reads it: then the loop is awake anyway.
  }
}

void TMQTTClient::OpenOwnSocket() {
  TLockGuard lock(fWriteLock);
  if (fOwnSocket >= 0) close(fOwnSocket);
  fOwnChunks.clear();
  fFrontSent = fFrontPacketEnd = fOwnUnsentBytes = 0;
  fOwnHeldBytes = fSpareChunk.capacity();
  fOwnPacketsWaiting = false;
  // Called inside the library's loop, which may go on to write its own packets (the
  // subscriptions asked for on connect): ours wait for our first write turn.
  fLibraryMayBeMidPacket = true;
  const int socket = mosquitto_socket(fHandle);
  fOwnSocket = socket >= 0 ? fcntl(socket, F_DUPFD_CLOEXEC, 0) : -1;
  fOwnAccepting = fOwnSocket >= 0;
  fLastQueuedOut = INT_MAX;
}

void TMQTTClient::CloseOwnSocket() {
  TLockGuard lock(fWriteLock);
  if (fOwnSocket >= 0) close(fOwnSocket);
  fOwnSocket = -1;
  fOwnAccepting = false;
  fOwnChunks.clear();
  fSpareChunk = std::string();
  fFrontSent = fFrontPacketEnd = fOwnUnsentBytes = fOwnHeldBytes = 0;
  fOwnPacketsWaiting = false;
}

bool TMQTTClient::AtOwnPacketBoundaryLocked() {
  if (fOwnChunks.empty()) return true;
  const std::string& front = fOwnChunks.front();
  while (fFrontPacketEnd < fFrontSent) fFrontPacketEnd += PacketBytesAt(front, fFrontPacketEnd);
  return fFrontPacketEnd == fFrontSent;
}

void TMQTTClient::ConsumeOwnBytesLocked(size_t iBytes) {
  fOwnUnsentBytes -= iBytes;
  while (iBytes > 0) {
    std::string& front = fOwnChunks.front();
    const size_t take = std::min(iBytes, front.size() - fFrontSent);
    fFrontSent += take;
    iBytes -= take;
    if (fFrontSent < front.size()) break;
    // Sent whole: its memory goes back at once (or serves the next small packets).
    if (front.capacity() == OwnChunkBytes && fSpareChunk.capacity() == 0) {
      fSpareChunk.swap(front);
      fSpareChunk.clear();
    } else {
      fOwnHeldBytes -= front.capacity();
    }
    fOwnChunks.pop_front();
    fFrontSent = fFrontPacketEnd = 0;
  }
}

void TMQTTClient::WriteOwnPacketsLocked(bool iToBoundary) {
  while (fOwnSocket >= 0 && fOwnUnsentBytes > 0 && !fLibraryMayBeMidPacket) {
    iovec vectors[MaxIOVectors];
    int count = 0;
    if (iToBoundary) {
      if (AtOwnPacketBoundaryLocked()) break;
      vectors[count++] = {fOwnChunks.front().data() + fFrontSent, fFrontPacketEnd - fFrontSent};
    } else {
      size_t offset = fFrontSent;
      for (auto chunk = fOwnChunks.begin(); chunk != fOwnChunks.end() && count < MaxIOVectors; ++chunk) {
        vectors[count++] = {chunk->data() + offset, chunk->size() - offset};
        offset = 0;
      }
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = static_cast<size_t>(count);
    const ssize_t sent = sendmsg(fOwnSocket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      ConsumeOwnBytesLocked(static_cast<size_t>(sent));
      fLastOwnWriteNs.store(SteadyNowNs(), std::memory_order_relaxed);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // A broken link: the network thread's next read finds it too and reports the loss; the
    // packets are lost with the link, as the library's own would be.
    while (!fOwnChunks.empty()) ConsumeOwnBytesLocked(fOwnChunks.front().size() - fFrontSent);
  }
  fOwnPacketsWaiting = fOwnUnsentBytes > 0;
}

void TMQTTClient::EndOwnPacketsForDisconnect() {
  TLockGuard lock(fWriteLock);
  fOwnAccepting = false;
  if (fOwnSocket < 0) return;
  // A packet cut short would swallow the DISCONNECT after it: finish it if the broker takes
  // it within a second, else cut the link (the library's write then fails and it closes).
  for (int i = 0; i < 10 && !AtOwnPacketBoundaryLocked(); ++i) {
    fLibraryMayBeMidPacket = false;
    WriteOwnPacketsLocked(true);
    if (AtOwnPacketBoundaryLocked()) break;
    pollfd fd = {fOwnSocket, POLLOUT, 0};
    poll(&fd, 1, 100);
  }
  if (!AtOwnPacketBoundaryLocked()) shutdown(fOwnSocket, SHUT_RDWR);
  // What is left goes with the link; nothing of ours may follow the DISCONNECT.
  while (!fOwnChunks.empty()) ConsumeOwnBytesLocked(fOwnChunks.front().size() - fFrontSent);
  fOwnPacketsWaiting = false;
}

void TMQTTClient::Flush() {
  if (!WritesOwnPackets()) return;
  bool waiting;
  {
    TLockGuard lock(fWriteLock);
    WriteOwnPacketsLocked(false);
    waiting = fOwnUnsentBytes > 0;
  }
  // The socket is full, or the library is writing: the network thread writes the rest.
  if (waiting) Wake();
}

void TMQTTClient::SetLimits(size_t iMaxWaitingBytes, size_t iMaxPendingPublications) {
  TLockGuard writing(fWriteLock);
  TLockGuard pending(fPendingLock);
  fSettings.MaxWaitingBytes = iMaxWaitingBytes;
  fSettings.MaxPendingPublications = iMaxPendingPublications;
}

size_t TMQTTClient::GetHeldBytes() {
  TLockGuard lock(fWriteLock);
  return fOwnHeldBytes;
}

// One turn of mosquitto_loop reads one packet; under a burst the rest would each cost another
// select. What already waits in the socket is read at once instead, until a read finds the
// socket empty (a bounded number, so the loop still gets to its writes and keep-alive). Over
// TLS the library already reads on while its session holds decrypted data.
int TMQTTClient::ReadPending() {
  constexpr int kMaxPacketsPerTurn = 256;
  const int socket = mosquitto_socket(fHandle);
  if (socket < 0 || !fConnected || fSettings.UseTLS) return MOSQ_ERR_SUCCESS;
  int rc = MOSQ_ERR_SUCCESS;
  for (int packets = 0; packets < kMaxPacketsPerTurn && !fStopping;) {
    if (fOwnReads) {
      const TOwnRead step = ReadOwnPackets(socket, packets);
      if (step == orEmpty) break;
      if (step == orTook) continue;
    }
    // The library reports a read that found nothing as success, with errno telling why it stopped.
    errno = 0;
    rc = mosquitto_loop_read(fHandle, 1);
    ++packets;
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(fHandle) != socket) break;
    // Our own reads only hand the library a packet that is all there, so it never waits.
    if (!fOwnReads && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
  }
  return rc;
}

TMQTTClient::TOwnRead TMQTTClient::ReadOwnPackets(int iSocket, int& ioPackets) {
  if (!fPartialPacket.empty()) return ContinuePartialPacket(iSocket, ioPackets);
  if (fReadBuffer.size() != OwnReadBufferBytes) fReadBuffer.resize(OwnReadBufferBytes);
  char* buffer = fReadBuffer.data();
  ssize_t peeked;
  do {
    peeked = recv(iSocket, buffer, OwnReadBufferBytes, MSG_PEEK | MSG_DONTWAIT);
  } while (peeked < 0 && errno == EINTR);
  if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return orEmpty;
  // The end of the link or an error: the library's read finds it too and reports it.
  if (peeked <= 0) return orLibrary;
  const auto available = static_cast<size_t>(peeked);
  // The run of whole packets of ours at the front.
  size_t end = 0;
  size_t header = 0;
  size_t total = 0;
  int parsed = 0;
  while (end < available) {
    parsed = ParseFixedHeader(buffer + end, available - end, header, total);
    if (parsed <= 0 || !IsOwnReadPacket(buffer[end]) || total > available - end) break;
    end += total;
  }
  if (end > 0) {
    // Peeked bytes stay in the socket until read, and only this thread reads it: the read
    // returns just them.
    ssize_t taken;
    do {
      taken = recv(iSocket, buffer, end, MSG_DONTWAIT);
    } while (taken < 0 && errno == EINTR);
    if (taken != static_cast<ssize_t>(end)) {
      // Not what the socket promised: leave the link to the library from here on.
      fOwnReads = false;
      return orLibrary;
    }
    for (size_t position = 0; position < end; position += total) {
      ParseFixedHeader(buffer + position, end - position, header, total);
      DeliverOwnPacket(buffer + position, total);
      ++ioPackets;
    }
    return orTook;
  }
  // The front packet is not all there yet, or it is not ours.
  if (parsed >= 0 && IsOwnReadPacket(buffer[0]) && (parsed == 0 || total <= MaxOwnReadPacketBytes)) {
    // Ours: what has come of it moves into fPartialPacket, so the socket does not stay
    // readable (and the poll awake) until the rest comes.
    fPartialPacket.assign(1, buffer[0]);
    ssize_t taken;
    do {
      taken = recv(iSocket, fPartialPacket.data(), 1, MSG_DONTWAIT);
    } while (taken < 0 && errno == EINTR);
    if (taken != 1) {
      fPartialPacket.clear();
      fOwnReads = false;
      return orLibrary;
    }
    return ContinuePartialPacket(iSocket, ioPackets);
  }
  if (parsed > 0) {
    // The library's packet: it reads it once the socket holds it whole. One it cannot take
    // whole now (too large to wait for) makes the rest of the link the library's.
    int queued = 0;
    if (total <= available || (ioctl(iSocket, FIONREAD, &queued) == 0 && static_cast<size_t>(queued) >= total))
      return orLibrary;
  }
  fOwnReads = false;
  return orLibrary;
}

TMQTTClient::TOwnRead TMQTTClient::ContinuePartialPacket(int iSocket, int& ioPackets) {
  while (true) {
    size_t header = 0;
    size_t total = 0;
    const int parsed = ParseFixedHeader(fPartialPacket.data(), fPartialPacket.size(), header, total);
    if (parsed < 0) {
      // Out of step with the stream: the library would end the link for it; so do we.
      fPartialPacket.clear();
      fOwnReads = false;
      shutdown(iSocket, SHUT_RDWR);
      return orLibrary;
    }
    if (parsed > 0 && fPartialPacket.size() == total) {
      DeliverOwnPacket(fPartialPacket.data(), total);
      fPartialPacket.clear();
      ++ioPackets;
      return orTook;
    }
    // The header byte by byte (at most four), then the rest of the packet at once.
    const size_t have = fPartialPacket.size();
    const size_t want = parsed > 0 ? total - have : 1;
    fPartialPacket.resize(have + want);
    ssize_t got;
    do {
      got = recv(iSocket, fPartialPacket.data() + have, want, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    fPartialPacket.resize(have + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return orEmpty;
    if (got <= 0) {
      // The link ended inside the packet: it is lost with the link, as the library's would be.
      fPartialPacket.clear();
      return orLibrary;
    }
  }
}

void TMQTTClient::DeliverOwnPacket(const char* iPacket, size_t iBytes) {
  size_t header = 0;
  size_t total = 0;
  ParseFixedHeader(iPacket, iBytes, header, total);
  const size_t body = iBytes - header;
  if (body < 2) return;
  const size_t topicLength = (static_cast<size_t>(static_cast<unsigned char>(iPacket[header])) << 8) |
                             static_cast<unsigned char>(iPacket[header + 1]);
  const char* topic = iPacket + header + 2;
  // As the library: a topic must be there, fit the packet and be valid UTF-8 (no NUL); a
  // packet that breaks that is dropped, where the library would have ended the link for it.
  if (topicLength == 0 || topicLength > body - 2 ||
      mosquitto_validate_utf8(topic, static_cast<int>(topicLength)) != MOSQ_ERR_SUCCESS)
    return;
  if (!fOnMessage) return;
  fOwnTopic.assign(topic, topicLength);
  fOwnPayload.assign(topic + topicLength, body - 2 - topicLength);
  fOnMessage(fOwnTopic, fOwnPayload);
}

void TMQTTClient::Subscribe(const std::string& iFilter, int iQoS) {
  int rc = mosquitto_subscribe(fHandle, nullptr, iFilter.c_str(), iQoS);
  if (rc != MOSQ_ERR_SUCCESS) throw Exception(Format("MQTT subscribe failed: %s", mosquitto_strerror(rc)));
  // Our own poll does not watch the library's wake-up pipe.
  if (std::this_thread::get_id() != fNetworkThreadID.load()) Wake();
}

void TMQTTClient::Publish(const std::string& iTopic, const std::string& iPayload, int iQoS, bool iRetain) {
  if (!fConnected) throw Exception("MQTT client not connected");
  // Every publication of such a client is QoS 0 (the MQTT connection's): a higher one would go
  // through the library's queue and could pass collected packets.
  if (WritesOwnPackets() && iQoS == 0) {
    // The library's checks, with its texts.
    int rc = MOSQ_ERR_SUCCESS;
    if (!IsValidMQTTTopicName(iTopic))
      rc = MOSQ_ERR_INVAL;
    else if (mosquitto_validate_utf8(iTopic.data(), static_cast<int>(iTopic.size())) != MOSQ_ERR_SUCCESS)
      rc = MOSQ_ERR_MALFORMED_UTF8;
    else if (2 + iTopic.size() + iPayload.size() > MaxMQTTRemainingLength)
      rc = MOSQ_ERR_PAYLOAD_SIZE;
    if (rc != MOSQ_ERR_SUCCESS) throw Exception(Format("MQTT publish failed: %s", mosquitto_strerror(rc)));
    const size_t bytes = PublishPacketBytes(iTopic, iPayload);
    TLockGuard lock(fWriteLock);
    if (!fOwnAccepting) throw Exception("MQTT client not connected");
    // Refused before anything is copied: the memory held never passes the ceiling.
    const bool shared = bytes <= OwnLargePacketBytes;
    const bool fitsBack = shared && !fOwnChunks.empty() && fOwnChunks.back().capacity() == OwnChunkBytes &&
                          fOwnChunks.back().size() + bytes <= OwnChunkBytes;
    const bool reusesSpare = shared && !fitsBack && fSpareChunk.capacity() == OwnChunkBytes;
    const size_t grows = fitsBack || reusesSpare ? 0 : shared ? OwnChunkBytes : bytes;
    if (fOwnHeldBytes + grows > fSettings.MaxWaitingBytes) throw EMQTTBrokerFull();
    if (!fitsBack) {
      if (reusesSpare) {
        fOwnChunks.push_back(std::move(fSpareChunk));
        fSpareChunk = std::string();
      } else {
        fOwnChunks.emplace_back();
        fOwnChunks.back().reserve(grows);
        // The string may round its capacity up; the count follows what it really holds.
        fOwnHeldBytes += fOwnChunks.back().capacity();
      }
    }
    AppendPublishPacket(fOwnChunks.back(), iTopic, iPayload, iRetain);
    fOwnUnsentBytes += bytes;
    fOwnPacketsWaiting = true;
    return;
  }
  const size_t bytes = iTopic.size() + iPayload.size();
  {
    // Held across the call: the network thread may report it done before mosquitto_publish
    // returns, and must find it counted.
    TLockGuard lock(fPendingLock);
    if (fPendingByID.size() >= fSettings.MaxPendingPublications || fPendingBytes + bytes > fSettings.MaxWaitingBytes) {
      fRefusedSinceDrained = true;
      throw EMQTTBrokerFull();
    }
    int messageID = 0;
    int rc = mosquitto_publish(fHandle, &messageID, iTopic.c_str(), static_cast<int>(iPayload.size()), iPayload.data(),
                               iQoS, iRetain);
    if (rc != MOSQ_ERR_SUCCESS) throw Exception(Format("MQTT publish failed: %s", mosquitto_strerror(rc)));
    // An ID used again (they wrap at 65535) can only be one of a link that is gone.
    auto [entry, inserted] = fPendingByID.try_emplace(messageID, TPendingPublication{bytes, iQoS});
    if (!inserted) {
      fPendingBytes -= entry->second.Bytes;
      entry->second = {bytes, iQoS};
    }
    fPendingBytes += bytes;
    fLibraryPending = fPendingByID.size();
  }
  if (std::this_thread::get_id() != fNetworkThreadID.load()) Wake();
}

void TMQTTClient::Report(TMQTTClientStatus iStatus) {
  if (fOnStatus) fOnStatus(iStatus, iStatus == mcsConnected);
}

namespace {

std::string LossReasonText(int iResult, int iErrno) {
  switch (iResult) {
    case MOSQ_ERR_SUCCESS: return {};
    case MOSQ_ERR_ERRNO: return "unreachable (" + std::error_code(iErrno, std::system_category()).message() + ")";
    case MOSQ_ERR_EAI: return "unreachable (host name not found)";
    case MOSQ_ERR_CONN_LOST: return "closed by the broker";
    case MOSQ_ERR_KEEPALIVE: return "no answer from the broker within the keep-alive time";
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE: return std::string("TLS failure (") + mosquitto_strerror(iResult) + ")";
    default: return mosquitto_strerror(iResult);
  }
}

// The broker's CONNACK return code as the log shows it.
std::string RefusalText(int iCode) {
  static const char* const kTexts[] = {"",
                                       "unacceptable protocol version",
                                       "identifier rejected",
                                       "server unavailable",
                                       "bad user name or password",
                                       "not authorized"};
  const char* text = iCode > 0 && iCode < static_cast<int>(std::size(kTexts)) ? kTexts[iCode] : "unknown reason";
  return "refused (" + std::to_string(iCode) + ": " + text + ")";
}

}  // namespace

std::string TMQTTClient::LossReason() const {
  std::lock_guard<std::mutex> lock(fLossReasonLock);
  return fLossReason;
}

void TMQTTClient::ReportLoss(int iResult, int iErrno) {
  if (fLossReported.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(fLossReasonLock);
    fLossReason = LossReasonText(iResult, iErrno);
  }
  Report(mcsConnectionLost);
  Report(mcsReconnecting);
}

void TMQTTClient::OnConnect(mosquitto*, void* iSelf, int iResult) {
  auto* self = static_cast<TMQTTClient*>(iSelf);
  if (iResult == 0) {
    self->fRefused = false;
    if (self->WritesOwnPackets()) self->OpenOwnSocket();
    // The library has just read the CONNACK whole (nothing of ours is queued to make it read
    // on), so from here on we can take the publications ourselves.
    self->fOwnReads = self->WritesOwnPackets();
    self->fPartialPacket.clear();
    {
      // The library dropped the QoS 0 packets the last link had not written; it sends the
      // QoS 1 ones again, under the same IDs.
      TLockGuard lock(self->fPendingLock);
      for (auto entry = self->fPendingByID.begin(); entry != self->fPendingByID.end();) {
        if (entry->second.QoS > 0) {
          ++entry;
          continue;
        }
        self->fPendingBytes -= entry->second.Bytes;
        entry = self->fPendingByID.erase(entry);
      }
      self->fLibraryPending = self->fPendingByID.size();
    }
    self->fConnected = true;
    self->fConnectedThisAttempt = true;
    self->fLossReported = false;
    self->Report(mcsConnected);
    return;
  }
  self->fRefused = true;
  {
    std::lock_guard<std::mutex> lock(self->fLossReasonLock);
    self->fLossReason = RefusalText(iResult);
  }
  switch (iResult) {
    case 1: self->Report(mcsRefusedProtocolVersion); break;
    case 2: self->Report(mcsRefusedIdentifier); break;
    case 3: self->Report(mcsRefusedServerUnavailable); break;
    case 4: self->Report(mcsRefusedCredentials); break;
    default: self->Report(mcsRefusedNotAuthorized); break;
  }
}

void TMQTTClient::OnDisconnect(mosquitto*, void* iSelf, int iResult) {
  auto* self = static_cast<TMQTTClient*>(iSelf);
  // Collected packets stay until the network loop ends the link: this may be called from the
  // library's write, and Publish refuses from now on.
  bool wasConnected = self->fConnected.exchange(false);
  if (self->fStopping || iResult == 0) {
    if (wasConnected) self->Report(mcsDisconnected);
    return;
  }
  const int error = errno;
  if (self->fRefused.exchange(false)) return;
  // The network loop tries again by itself.
  self->ReportLoss(iResult, error);
}

void TMQTTClient::OnPublish(mosquitto*, void* iSelf, int iMessageID) {
  auto* self = static_cast<TMQTTClient*>(iSelf);
  bool drained = false;
  {
    TLockGuard lock(self->fPendingLock);
    auto entry = self->fPendingByID.find(iMessageID);
    if (entry == self->fPendingByID.end()) return;
    self->fPendingBytes -= entry->second.Bytes;
    self->fPendingByID.erase(entry);
    self->fLibraryPending = self->fPendingByID.size();
    if (self->fRefusedSinceDrained && self->fPendingByID.size() <= self->fSettings.MaxPendingPublications / 2 &&
        self->fPendingBytes <= self->fSettings.MaxWaitingBytes / 2) {
      self->fRefusedSinceDrained = false;
      drained = true;
    }
  }
  if (drained && self->fOnDrained) self->fOnDrained();
}

void TMQTTClient::OnMessage(mosquitto*, void* iSelf, const mosquitto_message* iMessage) {
  auto* self = static_cast<TMQTTClient*>(iSelf);
  if (!self->fOnMessage || !iMessage || !iMessage->topic) return;
  std::string payload(static_cast<const char*>(iMessage->payload), static_cast<size_t>(iMessage->payloadlen));
  self->fOnMessage(iMessage->topic, payload);
}

bool IsValidMQTTTopicName(const std::string& iTopic) {
  if (iTopic.empty() || iTopic.size() > 65535) return false;
  return iTopic.find_first_of("+#") == std::string::npos && iTopic.find('\0') == std::string::npos;
}

bool IsValidMQTTTopicFilter(const std::string& iFilter) {
  if (iFilter.empty() || iFilter.size() > 65535 || iFilter.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (true) {
    size_t end = iFilter.find('/', start);
    std::string level = iFilter.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (level.find_first_of("+#") != std::string::npos) {
      if (level == "#" && end != std::string::npos) return false;
      if (level != "+" && level != "#") return false;
    }
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

}  // namespace quintor
