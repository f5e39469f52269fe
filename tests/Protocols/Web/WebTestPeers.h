#pragma once

// Peers for the web tests: a raw WebSocket client that writes and reads frames byte for byte,
// and a Node.js script from tests/peers run as a child process with line-based stdin/stdout.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace quintor::test {

inline int ConnectLoopback(int iPort, int iReceiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (iReceiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &iReceiveBuffer, sizeof(iReceiveBuffer));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(iPort));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

struct TRawFrame {
  bool Fin = true;
  uint8_t Opcode = 0;
  std::string Payload;
  uint8_t LengthCode = 0;  // as the sender wrote it: 0..125, 126 or 127
};

// A client speaking raw bytes: handshake text in, frames out exactly as a test builds them.
class TRawWSClient {
 public:
  explicit TRawWSClient(int iPort, int iReceiveBuffer = 0) : fHandle(ConnectLoopback(iPort, iReceiveBuffer)) {}
  // From the local address iSource (127.0.0.2 reaches a loopback listener as another peer).
  TRawWSClient(const std::string& iSource, int iPort) : fHandle(ConnectFrom(iSource, iPort)) {
    if (fHandle < 0) throw std::runtime_error("connect from " + iSource + " failed");
  }
  ~TRawWSClient() { ::close(fHandle); }
  TRawWSClient(const TRawWSClient&) = delete;
  TRawWSClient& operator=(const TRawWSClient&) = delete;

  int Handle() const { return fHandle; }

  void SendBytes(const std::string& iBytes) {
    size_t done = 0;
    while (done < iBytes.size()) {
      ssize_t n = ::send(fHandle, iBytes.data() + done, iBytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      done += static_cast<size_t>(n);
    }
  }

  // The response head up to the blank line ("" when the server closed first).
  std::string ReadHead(std::chrono::milliseconds iTimeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + iTimeout;
    for (;;) {
      auto end = fBuffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = fBuffer.substr(0, end + 4);
        fBuffer.erase(0, end + 4);
        return head;
      }
      if (!Fill(deadline)) return {};
    }
  }

  // Sends the opening handshake and returns the answer's head.
  std::string Handshake(const std::string& iExtraHeaders =
                            "Sec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
                        const std::string& iPath = "/ws") {
    SendBytes("GET " + iPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
              iExtraHeaders + "\r\n");
    return ReadHead();
  }

  static std::string EncodeFrame(bool iFin, uint8_t iOpcode, const std::string& iPayload, bool iMasked = true) {
    std::string frame;
    frame.push_back(static_cast<char>((iFin ? 0x80 : 0) | iOpcode));
    uint8_t mask = iMasked ? 0x80 : 0;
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
    const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
    if (iMasked) frame.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < iPayload.size(); ++i)
      frame.push_back(static_cast<char>(iMasked ? iPayload[i] ^ key[i % 4] : iPayload[i]));
    return frame;
  }

  void SendFrame(bool iFin, uint8_t iOpcode, const std::string& iPayload, bool iMasked = true) {
    SendBytes(EncodeFrame(iFin, iOpcode, iPayload, iMasked));
  }
  void SendText(const std::string& iText) { SendFrame(true, 1, iText); }

  // False when nothing complete arrived in time or the server closed the socket.
  bool ReadFrame(TRawFrame& oFrame, std::chrono::milliseconds iTimeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + iTimeout;
    for (;;) {
      if (TryParse(oFrame)) return true;
      if (!Fill(deadline)) return false;
    }
  }

  // The next iCount bytes (fewer when the server closed first or the time ran out).
  std::string ReadBytes(size_t iCount, std::chrono::milliseconds iTimeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + iTimeout;
    while (fBuffer.size() < iCount && Fill(deadline)) {
    }
    std::string bytes = fBuffer.substr(0, iCount);
    fBuffer.erase(0, bytes.size());
    return bytes;
  }

  // True when the server closed the TCP connection in time (any data before is discarded).
  bool WaitForEOF(std::chrono::milliseconds iTimeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + iTimeout;
    while (Fill(deadline)) fBuffer.clear();
    return fEOF;
  }

 private:
  bool Fill(std::chrono::steady_clock::time_point iDeadline) {
    if (fEOF) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(iDeadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{fHandle, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fHandle, chunk, sizeof(chunk), 0);
    if (n <= 0) {
      fEOF = true;
      return false;
    }
    fBuffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  bool TryParse(TRawFrame& oFrame) {
    if (fBuffer.size() < 2) return false;
    auto byte = [&](size_t i) { return static_cast<uint8_t>(fBuffer[i]); };
    size_t pos = 2;
    uint64_t length = byte(1) & 0x7F;
    uint8_t code = static_cast<uint8_t>(length);
    if (length >= 126) {
      size_t count = length == 126 ? 2 : 8;
      if (fBuffer.size() < pos + count) return false;
      length = 0;
      for (size_t i = 0; i < count; ++i) length = (length << 8) | byte(pos + i);
      pos += count;
    }
    bool masked = byte(1) & 0x80;
    uint8_t key[4] = {};
    if (masked) {
      if (fBuffer.size() < pos + 4) return false;
      for (int i = 0; i < 4; ++i) key[i] = byte(pos + i);
      pos += 4;
    }
    if (fBuffer.size() < pos + length) return false;
    oFrame.Fin = byte(0) & 0x80;
    oFrame.Opcode = byte(0) & 0x0F;
    oFrame.LengthCode = code;
    oFrame.Payload = fBuffer.substr(pos, length);
    if (masked)
      for (size_t i = 0; i < oFrame.Payload.size(); ++i)
        oFrame.Payload[i] = static_cast<char>(oFrame.Payload[i] ^ key[i % 4]);
    fBuffer.erase(0, pos + length);
    return true;
  }

  int fHandle;
  std::string fBuffer;
  bool fEOF = false;
};

// A Node.js script of tests/peers run with the given arguments; its stdout lines are collected,
// and lines can be written to its stdin.
class TNodePeer {
 public:
  TNodePeer(const std::string& iScript, const std::vector<std::string>& iArgs) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::string script = SourcePath("tests/peers/" + iScript);
    fPid = ::fork();
    if (fPid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<std::string> args{"node", script};
      args.insert(args.end(), iArgs.begin(), iArgs.end());
      std::vector<char*> argv;
      argv.reserve(args.size() + 1);
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("node", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    fStdin = in[1];
    fStdout = out[0];
    fReader = std::thread([this] { ReadOutput(); });
  }

  ~TNodePeer() {
    if (fStdin >= 0) ::close(fStdin);
    if (fPid > 0) {
      ::kill(fPid, SIGTERM);
      ::waitpid(fPid, nullptr, 0);
    }
    fReader.join();
    ::close(fStdout);
  }

  void WriteLine(const std::string& iLine) {
    std::string line = iLine + "\n";
    if (::write(fStdin, line.data(), line.size()) < 0) throw std::runtime_error("write to peer failed");
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(fLock);
    return fLines;
  }
  bool HasLine(const std::string& iLine) {
    std::lock_guard lock(fLock);
    for (const auto& line : fLines)
      if (line == iLine) return true;
    return false;
  }
  bool WaitForLine(const std::string& iLine, std::chrono::milliseconds iTimeout = std::chrono::seconds(20)) {
    return WaitFor([&] { return HasLine(iLine); }, iTimeout);
  }
  // The first line beginning with iPrefix, without the prefix; "" when none came in time.
  std::string WaitForPrefix(const std::string& iPrefix, std::chrono::milliseconds iTimeout = std::chrono::seconds(20)) {
    std::string found;
    WaitFor(
        [&] {
          std::lock_guard lock(fLock);
          for (const auto& line : fLines)
            if (line.rfind(iPrefix, 0) == 0) {
              found = line.substr(iPrefix.size());
              return true;
            }
          return false;
        },
        iTimeout);
    return found;
  }

 private:
  void ReadOutput() {
    std::string pending;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fStdout, chunk, sizeof(chunk));
      if (n <= 0) return;
      pending.append(chunk, static_cast<size_t>(n));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(fLock);
        fLines.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
    }
  }

  pid_t fPid = -1;
  int fStdin = -1;
  int fStdout = -1;
  std::mutex fLock;
  std::vector<std::string> fLines;
  std::thread fReader;
};

}  // namespace quintor::test
