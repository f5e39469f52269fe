/*
 * Runs a TCP server in the caller's own thread: no client is accepted and no byte is read until
 * the test calls Accept, Expect or ReadFor. Received bytes pass through fPending, so what arrives
 * beyond one call's need is kept for the next, until Drop discards it with the link. Accept has to
 * succeed before Expect, ReadFor or Send can move bytes.
 */
#include "ScriptedTcpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace quintor::test {

namespace {

// The steady clock keeps a change of the system time from moving a deadline.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool WaitReadable(int iDescriptor, int64_t iDeadline) {
  int64_t left = iDeadline - NowMs();
  // A wait of 0 still reports data that is already there, while a negative timeout would make poll
  // wait without end.
  if (left < 0) left = 0;
  pollfd entry{iDescriptor, POLLIN, 0};
  int result;
  do {
    result = ::poll(&entry, 1, static_cast<int>(left));
  } while (result < 0 && errno == EINTR);
  return result > 0;
}

}  // namespace

TScriptedTcpPeer::TScriptedTcpPeer(int iPort) {
  fListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fListener < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(iPort));
  int on = 1;
  ::setsockopt(fListener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  socklen_t length = sizeof(address);
  if (::bind(fListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fListener, 8) != 0 ||
      ::getsockname(fListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen");
  fPort = ntohs(address.sin_port);
}

TScriptedTcpPeer::~TScriptedTcpPeer() {
  Drop();
  StopListening();
}

::testing::AssertionResult TScriptedTcpPeer::Accept(TDuration iDeadline) {
  // Comes before the wait, so the old client is gone even when no new one arrives.
  Drop();
  if (fListener < 0) return ::testing::AssertionFailure() << "not listening";
  if (!WaitReadable(fListener, NowMs() + iDeadline.count()))
    return ::testing::AssertionFailure() << "no client within " << iDeadline.count() << " ms";
  fClient = ::accept4(fListener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fClient < 0) return ::testing::AssertionFailure() << "accept failed";
  ++fAccepted;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult TScriptedTcpPeer::Expect(const std::string& iBytes, TDuration iDeadline) {
  if (fClient < 0) return ::testing::AssertionFailure() << "no client";
  // Fixed once, so that bytes trickling in don't extend the time allowed.
  int64_t deadline = NowMs() + iDeadline.count();
  while (fPending.size() < iBytes.size()) {
    if (!WaitReadable(fClient, deadline)) break;
    char buffer[4096];
    ssize_t received = ::recv(fClient, buffer, sizeof(buffer), 0);
    // A closed link or an error ends the reading; the comparison below then works with what has
    // come so far.
    if (received <= 0) break;
    fPending.append(buffer, static_cast<size_t>(received));
  }
  // With 5 bytes pending and 3 expected, 3 are taken and 2 stay. The bytes taken are used up on a
  // mismatch too, so the next Expect starts after them.
  std::string got = fPending.substr(0, iBytes.size());
  fPending.erase(0, got.size());
  if (got == iBytes) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected [" << Hex(iBytes) << "] got [" << Hex(got) << "]";
}

std::string TScriptedTcpPeer::ReadFor(TDuration iDeadline, size_t iMax) {
  int64_t deadline = NowMs() + iDeadline.count();
  // Returns early once iMax bytes are there or the link ends; a silent client costs the whole of
  // iDeadline.
  while (fClient >= 0 && fPending.size() < iMax && WaitReadable(fClient, deadline)) {
    char buffer[4096];
    ssize_t received = ::recv(fClient, buffer, sizeof(buffer), 0);
    if (received <= 0) break;
    fPending.append(buffer, static_cast<size_t>(received));
  }
  std::string got = fPending.substr(0, iMax);
  fPending.erase(0, got.size());
  return got;
}

void TScriptedTcpPeer::Send(const std::string& iBytes) {
  size_t done = 0;
  while (fClient >= 0 && done < iBytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL prevents a SIGPIPE when
    // the client has closed.
    ssize_t sent = ::send(fClient, iBytes.data() + done, iBytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) {
      if (sent < 0 && errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(sent);
  }
}

void TScriptedTcpPeer::Drop() {
  if (fClient >= 0) ::close(fClient);
  fClient = -1;
  fPending.clear();
}

void TScriptedTcpPeer::StopListening() {
  if (fListener >= 0) ::close(fListener);
  // Keeps a second call, such as the destructor's, from closing a number that another descriptor
  // may have by then.
  fListener = -1;
}

std::string TScriptedTcpPeer::Hex(const std::string& iBytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // Unsigned, because a negative char from 0x80 up would give an index outside kDigits.
  for (unsigned char c : iBytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

std::string TScriptedTcpPeer::Bytes(const std::string& iHex) {
  std::string bytes;
  int high = -1;
  for (char c : iHex) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    // Other characters are skipped without ending a pair, so "0 2" and "02" both give one byte, 2.
    // A last digit without a partner adds nothing.
    if (digit < 0) continue;
    if (high < 0) {
      high = digit;
    } else {
      bytes += static_cast<char>(high * 16 + digit);
      high = -1;
    }
  }
  return bytes;
}

}  // namespace quintor::test
