#pragma once

// A thin layer over POSIX stream sockets: outgoing connections through getaddrinfo (IPv4 and
// IPv6) with a connect timeout, reads with a timeout that keep a partly received message
// buffered, whole-buffer writes, and a listening socket. Waits use poll, so every blocking call
// can be ended from another thread with Shutdown.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "Classes/Exceptions.h"

namespace quintor {

// The system's text for an errno value; safe on any thread.
std::string ErrorText(int iError);
// The peer of a connected descriptor: its address (IPv4 mapped into IPv6 reads as IPv4) and
// port; empty and 0 when it has none.
std::string PeerAddressOf(int iDescriptor);
int PeerPortOf(int iDescriptor);

// The link failed or was closed; the socket is of no further use.
class ESocketError : public Exception {
 public:
  using Exception::Exception;
};

// A read found too few bytes within the read timeout; the link is still usable and the bytes
// that did arrive stay buffered for the next read.
class EReadTimeout : public Exception {
 public:
  using Exception::Exception;
};

// Threads: Connect, Close and the reads on the owner's thread (one reader at a time); Write on
// one writer thread at a time; Shutdown, IsConnected and the setters on any thread.
class TTCPSocket {
 public:
  // The upper bound of ReadLn's line, so a peer that never ends a line cannot grow it.
  static constexpr size_t DefaultMaxLineLength = 64 * 1024;

  TTCPSocket() = default;
  // Takes an accepted descriptor.
  explicit TTCPSocket(int iDescriptor);
  ~TTCPSocket();
  TTCPSocket(const TTCPSocket&) = delete;
  TTCPSocket& operator=(const TTCPSocket&) = delete;

  // Tries every address of the host in turn, each within iTimeoutMs. iCancelled is asked about
  // every 50 ms; when it says so the attempt ends with ESocketError "Connect cancelled".
  void Connect(const std::string& iHost, int iPort, int iTimeoutMs, const std::function<bool()>& iCancelled);
  // Ends the link for everybody: pending and later reads and writes fail. The descriptor stays
  // open until Close, so no other thread can ever use a reused descriptor number.
  void Shutdown();
  // Ends our side only: the peer reads the end of the link, and reads here go on.
  void ShutdownWrite();
  // Frees the descriptor and empties the input buffer; only when no other thread uses the socket.
  void Close();

  bool IsOpen() const { return fDescriptor.load() >= 0; }
  // Open, not shut down, and the peer has not closed or reset the link (unread data counts as
  // connected).
  bool IsConnected() const;
  void SetNoDelay();
  // 0 or less: reads wait as long as the link lives.
  void SetReadTimeout(int iTimeoutMs) { fReadTimeout = iTimeoutMs; }
  int GetReadTimeout() const { return fReadTimeout; }
  // 0 or less: a write waits as long as the peer lives; otherwise a peer that takes no byte
  // for this long makes Write raise ESocketError "Write timed out".
  void SetWriteTimeout(int iTimeoutMs) { fWriteTimeout = iTimeoutMs; }
  // For a protocol layer that speaks on the same link (the WebSocket after an HTTP upgrade).
  int GetDescriptor() const { return fDescriptor.load(); }
  std::string GetPeerAddress() const;
  int GetPeerPort() const;

  // Sends all bytes or raises ESocketError.
  void Write(const void* iData, size_t iSize);
  void Write(const std::string& iData) { Write(iData.data(), iData.size()); }

  // True when buffered or new input (or the end of the link) is there within iTimeoutMs.
  bool WaitReadable(int iTimeoutMs);
  // Everything buffered or readable now: at least one byte after WaitReadable said true, else
  // possibly none. ESocketError at the end of the link.
  std::string ReadAvailable();
  // Exactly iCount bytes within the read timeout.
  std::string ReadExact(size_t iCount);
  void ReadExact(void* oData, size_t iCount);
  // One line ended by LF, without the LF (and without a CR before it). A line longer than
  // iMaxLength raises ESocketError, as the link can no longer be trusted.
  std::string ReadLn(size_t iMaxLength = DefaultMaxLineLength);
  size_t BufferedCount() const { return fInput.size() - fInputStart; }

 private:
  // Appends what the socket has, waiting until the deadline (negative: no deadline). False on
  // timeout.
  bool Fill(int64_t iDeadlineMs);
  void Consume(size_t iCount, void* oData);
  int Descriptor() const;

  std::mutex fDescriptorLock;  // Shutdown against Close
  std::atomic<int> fDescriptor{-1};
  std::atomic<bool> fShutdown{false};
  std::atomic<int> fReadTimeout{0};
  std::atomic<int> fWriteTimeout{0};
  std::string fInput;
  size_t fInputStart = 0;
};

// A listening socket on all local addresses (IPv6 with IPv4 mapped where the system has IPv6).
// Threads: Accept on one thread; Close on the owner's thread after that thread has ended.
class TTCPListener {
 public:
  TTCPListener() = default;
  ~TTCPListener();
  TTCPListener(const TTCPListener&) = delete;
  TTCPListener& operator=(const TTCPListener&) = delete;

  // Port 0 takes a free port; GetPort tells which. Raises ESocketError with the system's reason.
  void Listen(int iPort, const std::string& iBindAddress = "");
  int GetPort() const { return fPort; }
  // A new descriptor, or -1 when nobody connected within iTimeoutMs. Raises ESocketError when
  // the system cannot take the waiting connection (no descriptor or memory left); it stays
  // waiting, so the caller pauses before it tries again.
  int Accept(int iTimeoutMs);
  void Close();

 private:
  int fDescriptor = -1;
  int fPort = 0;
};

}  // namespace quintor
