/*
 * Wraps non-blocking TCP sockets in calls that block with a deadline, for outgoing links and for a
 * listener. Each blocking call tries the system call first and polls only when the kernel has
 * nothing to give, then tries again. Received bytes pass through one buffer, fInput with
 * fInputStart as its read position, which the read methods share without a lock, so reading
 * belongs to one thread at a time. Another thread ends a link with Shutdown, which sets a flag and
 * wakes the waiting side; the descriptor number itself is released only in Close. Failures surface
 * as ESocketError, and an expired read deadline as EReadTimeout.
 */
#include "Classes/TCPSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace quintor {

namespace {

// Longest single wait during a connect, so a cancel is noticed within about 50 ms. Reads and
// writes use ten of these, 500 ms.
constexpr int kSliceMs = 50;
constexpr size_t kReadChunk = 16 * 1024;

// The steady clock keeps deadlines right when the system time is changed; the values serve only
// for differences.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The read, write and accept code relies on EAGAIN instead of blocking. When the flags cannot be
// read, the descriptor stays as it was.
void SetNonBlocking(int iDescriptor) {
  int flags = ::fcntl(iDescriptor, F_GETFL, 0);
  if (flags >= 0) ::fcntl(iDescriptor, F_SETFL, flags | O_NONBLOCK);
}

// Waits for iEvents on one descriptor; 0 on timeout, the revents otherwise.
short PollOne(int iDescriptor, short iEvents, int iTimeoutMs) {
  // poll reports POLLERR, POLLHUP and POLLNVAL even though they were not asked for, so a nonzero
  // result does not by itself mean that iEvents came true.
  pollfd entry{iDescriptor, iEvents, 0};
  int result;
  do {
    result = ::poll(&entry, 1, iTimeoutMs);
  } while (result < 0 && errno == EINTR);
  if (result < 0) throw ESocketError(ErrorText(errno));
  return result == 0 ? 0 : entry.revents;
}

// Gives the numeric form, or an empty string for a family other than IPv4 and IPv6. A mapped
// address keeps its IPv4 part in the last four of its 16 bytes, hence the offset 12.
std::string AddressText(const sockaddr* iAddress) {
  char text[INET6_ADDRSTRLEN] = {};
  if (iAddress->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(iAddress)->sin_addr, text, sizeof(text));
  } else if (iAddress->sa_family == AF_INET6) {
    auto* address6 = reinterpret_cast<const sockaddr_in6*>(iAddress);
    // An IPv4 client on a dual-stack listener reads best as plain IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&address6->sin6_addr))
      ::inet_ntop(AF_INET, &address6->sin6_addr.s6_addr[12], text, sizeof(text));
    else
      ::inet_ntop(AF_INET6, &address6->sin6_addr, text, sizeof(text));
  }
  return text;
}

// One non-blocking connect attempt to one address; the error number, 0 on success.
int ConnectOne(int iDescriptor, const addrinfo& iAddress, int64_t iDeadline, const std::function<bool()>& iCancelled) {
  if (::connect(iDescriptor, iAddress.ai_addr, iAddress.ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  for (;;) {
    // Asked before each slice, so a cancel wins over a connection that completes at the same
    // moment.
    if (iCancelled && iCancelled()) return ECANCELED;
    int64_t left = iDeadline - NowMs();
    if (left <= 0) return ETIMEDOUT;
    // Never sleeps past the deadline: with 120 ms left the waits are 50, 50 and 20 ms.
    short events = PollOne(iDescriptor, POLLOUT, static_cast<int>(left < kSliceMs ? left : kSliceMs));
    if (events == 0) continue;
    // Writable only means that the attempt is over. SO_ERROR tells how it ended, with 0 for an
    // established link.
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(iDescriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
  }
}

}  // namespace

// The result is copied into the returned string before the local buffer goes away.
std::string ErrorText(int iError) {
  char buffer[256];
  // The GNU variant may return a static text instead of filling the buffer.
  return strerror_r(iError, buffer, sizeof(buffer));
}

// --- TTCPSocket ---

TTCPSocket::TTCPSocket(int iDescriptor) : fDescriptor(iDescriptor) {
  if (iDescriptor >= 0) SetNonBlocking(iDescriptor);
}

TTCPSocket::~TTCPSocket() { Close(); }

// The gate for reads and writes: after Shutdown the number may still be open, but this raises, so
// loops that fetch it on each pass end there.
int TTCPSocket::Descriptor() const {
  int descriptor = fDescriptor.load();
  if (descriptor < 0 || fShutdown.load()) throw ESocketError("Not connected");
  return descriptor;
}

// Tries the resolved addresses in order until one accepts. fDescriptor is set only on success, so
// during the attempt Shutdown cannot reach the new socket; iCancelled is the way to stop it. Name
// resolution runs before the deadline is set and is not cancellable.
void TTCPSocket::Connect(const std::string& iHost, int iPort, int iTimeoutMs, const std::function<bool()>& iCancelled) {
  Close();
  fShutdown = false;
  // getaddrinfo would take an empty name for this machine.
  if (iHost.empty()) throw ESocketError("No host configured");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  std::string service = std::to_string(iPort);
  int result = ::getaddrinfo(iHost.c_str(), service.c_str(), &hints, &found);
  if (result != 0) {
    // AI_ADDRCONFIG hides loopback addresses on a machine without other interfaces.
    hints.ai_flags = 0;
    result = ::getaddrinfo(iHost.c_str(), service.c_str(), &hints, &found);
  }
  if (result != 0) throw ESocketError(Format("Cannot resolve %s: %s", iHost, ::gai_strerror(result)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

  // One deadline for all addresses: with 3000 ms, a first address that refuses after 100 ms leaves
  // 2900 ms for the next. Zero or a negative timeout means 10 seconds.
  int64_t deadline = NowMs() + (iTimeoutMs > 0 ? iTimeoutMs : 10000);
  int error = EHOSTUNREACH;
  for (addrinfo* address = found; address; address = address->ai_next) {
    int descriptor = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (descriptor < 0) {
      error = errno;
      continue;
    }
    SetNonBlocking(descriptor);
    error = ConnectOne(descriptor, *address, deadline, iCancelled);
    if (error == 0) {
      fDescriptor = descriptor;
      return;
    }
    ::close(descriptor);
    if (error == ECANCELED) throw ESocketError("Connect cancelled");
    // The shared deadline has passed, so further addresses would have no time left.
    if (error == ETIMEDOUT) break;
  }
  if (error == ETIMEDOUT) throw ESocketError("Connect timed out");
  throw ESocketError(ErrorText(error));
}

void TTCPSocket::Shutdown() {
  // Under the lock, so the number cannot be closed and reused by an unrelated file meanwhile.
  std::lock_guard lock(fDescriptorLock);
  // Set before the system call, so a thread woken by it already finds the flag.
  fShutdown = true;
  int descriptor = fDescriptor.load();
  if (descriptor >= 0) ::shutdown(descriptor, SHUT_RDWR);
}

// Half-close: the peer sees the end of the stream, while this side can go on reading because
// fShutdown stays untouched.
void TTCPSocket::ShutdownWrite() {
  std::lock_guard lock(fDescriptorLock);
  int descriptor = fDescriptor.load();
  if (descriptor >= 0) ::shutdown(descriptor, SHUT_WR);
}

// The exchange makes a repeated call harmless. The input buffer is cleared outside the lock, so no
// read may be running. fShutdown keeps its value until the next Connect.
void TTCPSocket::Close() {
  {
    std::lock_guard lock(fDescriptorLock);
    int descriptor = fDescriptor.exchange(-1);
    if (descriptor >= 0) ::close(descriptor);
  }
  fInput.clear();
  fInputStart = 0;
}

bool TTCPSocket::IsConnected() const {
  int descriptor = fDescriptor.load();
  if (descriptor < 0 || fShutdown.load()) return false;
  pollfd entry{descriptor, POLLIN | POLLRDHUP, 0};
  // No event at all is the normal state of a quiet link.
  if (::poll(&entry, 1, 0) <= 0) return true;
  if (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  // The peer has finished sending. The link still counts as connected while the kernel holds
  // unread bytes, so a last message is not lost.
  if (entry.revents & POLLRDHUP) {
    int pending = 0;
    return ::ioctl(descriptor, FIONREAD, &pending) == 0 && pending > 0;
  }
  return true;
}

// Turns off the collecting of small writes, so short messages leave at once.
void TTCPSocket::SetNoDelay() {
  int descriptor = fDescriptor.load();
  int on = 1;
  if (descriptor >= 0) ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// Empty when there is no connected peer. The kernel forgets the peer once the link is gone, which
// is why TTCPServerClient stores address and port in its constructor.
std::string PeerAddressOf(int iDescriptor) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (iDescriptor < 0 || ::getpeername(iDescriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return AddressText(reinterpret_cast<sockaddr*>(&address));
}

int PeerPortOf(int iDescriptor) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (iDescriptor < 0 || ::getpeername(iDescriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

std::string TTCPSocket::GetPeerAddress() const { return PeerAddressOf(fDescriptor.load()); }

int TTCPSocket::GetPeerPort() const { return PeerPortOf(fDescriptor.load()); }

// Returns only when all bytes are handed to the kernel. If it raises midway, a part may already
// have been sent, so the stream cannot simply be resumed with the same data.
void TTCPSocket::Write(const void* iData, size_t iSize) {
  auto* data = static_cast<const char*>(iData);
  // Start of the current standstill, -1 while bytes are flowing. Progress resets it, so the
  // timeout limits a stall and not the whole write: with 2000 ms, a slow peer that takes some
  // bytes every second never triggers it.
  int64_t stalledSince = -1;
  while (iSize > 0) {
    int descriptor = Descriptor();
    // Without MSG_NOSIGNAL, writing to a link the peer has closed would raise SIGPIPE, which ends
    // the process by default.
    ssize_t sent = ::send(descriptor, data, iSize, MSG_NOSIGNAL);
    if (sent > 0) {
      stalledSince = -1;
      data += sent;
      iSize -= static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A peer that does not read keeps us here until it does, the link is shut down or the
      // write timeout passes without progress.
      const int timeout = fWriteTimeout.load();
      // Without a write timeout the loop still wakes every 500 ms and passes through Descriptor(),
      // which notices a Shutdown.
      int64_t left = kSliceMs * 10;
      if (timeout > 0) {
        if (stalledSince < 0) stalledSince = NowMs();
        left = stalledSince + timeout - NowMs();
        if (left <= 0) throw ESocketError("Write timed out");
        if (left > kSliceMs * 10) left = kSliceMs * 10;
      }
      short events = PollOne(descriptor, POLLOUT, static_cast<int>(left));
      if (events & (POLLERR | POLLHUP | POLLNVAL)) throw ESocketError("Connection closed");
      continue;
    }
    throw ESocketError(sent == 0 ? "Connection closed" : ErrorText(errno));
  }
}

// Appends one chunk of at most 16 KiB to fInput; false when the deadline passes first. A negative
// deadline waits without limit. recv comes before the deadline check, so a deadline of now means
// one attempt without waiting.
bool TTCPSocket::Fill(int64_t iDeadlineMs) {
  for (;;) {
    int descriptor = Descriptor();
    if (fInputStart > 0 && fInputStart == fInput.size()) {
      fInput.clear();
      fInputStart = 0;
    }
    char chunk[kReadChunk];
    ssize_t received = ::recv(descriptor, chunk, sizeof(chunk), 0);
    if (received > 0) {
      fInput.append(chunk, static_cast<size_t>(received));
      return true;
    }
    if (received == 0) throw ESocketError("Connection closed gracefully");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw ESocketError(ErrorText(errno));
    int64_t left = iDeadlineMs < 0 ? kSliceMs * 10 : iDeadlineMs - NowMs();
    if (left <= 0) return false;
    // Slices, so a Shutdown that the kernel does not report still ends the wait.
    short events = PollOne(descriptor, POLLIN, static_cast<int>(left < kSliceMs * 10 ? left : kSliceMs * 10));
    if (events & POLLNVAL) throw ESocketError("Not connected");
  }
}

// Takes iCount bytes off the front, copying them when oData is set. The caller makes sure that at
// least iCount are buffered. Moving fInputStart avoids shifting the rest of the string for each
// small read.
void TTCPSocket::Consume(size_t iCount, void* oData) {
  if (oData) std::memcpy(oData, fInput.data() + fInputStart, iCount);
  fInputStart += iCount;
  if (fInputStart == fInput.size()) {
    fInput.clear();
    fInputStart = 0;
  }
}

// True also when the link has ended: recv returning 0 falls through to poll, which reports the
// socket readable, and the following read then raises.
bool TTCPSocket::WaitReadable(int iTimeoutMs) {
  if (BufferedCount() > 0) return true;
  int descriptor = Descriptor();
  // A busy peer has usually sent more already: one recv then does the work of a poll and a recv.
  // The end of the link is left to the read after the poll below.
  char chunk[kReadChunk];
  ssize_t received = ::recv(descriptor, chunk, sizeof(chunk), MSG_DONTWAIT);
  if (received > 0) {
    // Replacing the whole buffer loses nothing, as it was found empty above.
    fInput.assign(chunk, static_cast<size_t>(received));
    fInputStart = 0;
    return true;
  }
  if (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) throw ESocketError(ErrorText(errno));
  short events = PollOne(descriptor, POLLIN, iTimeoutMs);
  // Shutdown makes the socket readable as well; without this check the caller would take that for
  // data.
  if (fShutdown.load()) throw ESocketError("Not connected");
  return events != 0;
}

// Hands over everything buffered, or else the result of one attempt to receive. The string is
// empty when nothing was ready.
std::string TTCPSocket::ReadAvailable() {
  if (BufferedCount() == 0) Fill(NowMs());
  std::string data = fInput.substr(fInputStart);
  fInput.clear();
  fInputStart = 0;
  return data;
}

// The deadline covers the whole count, not each chunk. On a timeout the bytes received so far stay
// buffered for the next read.
void TTCPSocket::ReadExact(void* oData, size_t iCount) {
  int timeout = fReadTimeout.load();
  int64_t deadline = timeout > 0 ? NowMs() + timeout : -1;
  while (BufferedCount() < iCount)
    if (!Fill(deadline)) throw EReadTimeout("Read timed out");
  Consume(iCount, oData);
}

std::string TTCPSocket::ReadExact(size_t iCount) {
  std::string data(iCount, '\0');
  ReadExact(data.data(), iCount);
  return data;
}

// Returns the line without its "\n" or "\r\n". The limit counts the "\r": "ab\r\n" has length 3,
// so it passes with iMaxLength 3 and is refused with 2. After a timeout the partial line stays
// buffered.
std::string TTCPSocket::ReadLn(size_t iMaxLength) {
  int timeout = fReadTimeout.load();
  int64_t deadline = timeout > 0 ? NowMs() + timeout : -1;
  // Offset from fInputStart up to which no line end was found, so each new chunk is searched only
  // once.
  size_t searched = 0;
  for (;;) {
    size_t end = fInput.find('\n', fInputStart + searched);
    if (end != std::string::npos) {
      size_t length = end - fInputStart;
      if (length > iMaxLength) throw ESocketError("Line too long");
      std::string line = fInput.substr(fInputStart, length);
      Consume(length + 1, nullptr);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    searched = BufferedCount();
    if (searched > iMaxLength) throw ESocketError("Line too long");
    if (!Fill(deadline)) throw EReadTimeout("Read timed out");
  }
}

// --- TTCPListener ---

TTCPListener::~TTCPListener() { Close(); }

// Port 0 lets the kernel choose. With a bind address only the first round runs, whichever family
// the address has.
void TTCPListener::Listen(int iPort, const std::string& iBindAddress) {
  Close();
  // All local addresses: IPv6 with IPv4 mapped, or plain IPv4 where the system has no IPv6.
  const int families[] = {iBindAddress.empty() ? AF_INET6 : AF_UNSPEC, AF_INET};
  int error = EADDRNOTAVAIL;
  for (int family : families) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    std::string service = std::to_string(iPort);
    addrinfo* found = nullptr;
    int result = ::getaddrinfo(iBindAddress.empty() ? nullptr : iBindAddress.c_str(), service.c_str(), &hints, &found);
    if (result != 0) {
      // A given address that does not parse is an error at once; AI_NUMERICHOST rules out a name
      // lookup.
      if (!iBindAddress.empty()) throw ESocketError(::gai_strerror(result));
      continue;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    for (addrinfo* address = found; address; address = address->ai_next) {
      int descriptor = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
      if (descriptor < 0) {
        error = errno;
        continue;
      }
      int on = 1, off = 0;
      ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      // Set explicitly because the system default may restrict an IPv6 socket to IPv6 clients.
      if (address->ai_family == AF_INET6) ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
      if (::bind(descriptor, address->ai_addr, address->ai_addrlen) == 0 && ::listen(descriptor, 128) == 0) {
        // Asks for the port actually bound, which is the only way to learn it after port 0.
        sockaddr_storage bound{};
        socklen_t length = sizeof(bound);
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &length);
        fPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        // A client may vanish between poll and accept; a blocking accept would then hang until the
        // next one comes.
        SetNonBlocking(descriptor);
        fDescriptor = descriptor;
        return;
      }
      error = errno;
      ::close(descriptor);
    }
    // A port in use stays in use for IPv4 too; only a missing IPv6 stack is worth the retry.
    if (!iBindAddress.empty() || (error != EAFNOSUPPORT && error != EADDRNOTAVAIL)) break;
  }
  throw ESocketError(ErrorText(error));
}

// Returns a descriptor the caller must close, or -1 when nobody came in time, the listener is
// closed or the connection was already lost. TTCPServer passes a short timeout so its loop can
// notice termination.
int TTCPListener::Accept(int iTimeoutMs) {
  if (fDescriptor < 0) return -1;
  if (PollOne(fDescriptor, POLLIN, iTimeoutMs) == 0) return -1;
  int descriptor = ::accept4(fDescriptor, nullptr, nullptr, SOCK_CLOEXEC);
  if (descriptor >= 0) return descriptor;
  int error = errno;
  // A client that gave up before it was taken, or a network error that belongs to that one
  // connection: the next caller goes on as if nobody had come.
  if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED || error == EPROTO ||
      error == ENETDOWN || error == ENOPROTOOPT || error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH ||
      error == EOPNOTSUPP || error == ENETUNREACH || error == EPERM)
    return -1;
  // Out of descriptors or memory: the connection stays queued and poll reports it again at once.
  throw ESocketError(ErrorText(error));
}

// Takes no lock, so no Accept may be running; TTCPServer::Stop joins its accept thread first.
void TTCPListener::Close() {
  if (fDescriptor >= 0) ::close(fDescriptor);
  fDescriptor = -1;
}

}  // namespace quintor
