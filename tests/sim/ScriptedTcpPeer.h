#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quintor::test {

// A device stand-in for TCP clients under test: listens on 127.0.0.1 on a free port, accepts
// one client at a time, and is driven step by step by the test (expect exact bytes within a
// deadline, send bytes, drop the link). Plain POSIX sockets, so it shares no code with the
// clients it checks.
class TScriptedTcpPeer {
 public:
  using TDuration = std::chrono::milliseconds;
  static constexpr TDuration DefaultDeadline{10000};

  // Port 0 takes a free port.
  explicit TScriptedTcpPeer(int iPort = 0);
  ~TScriptedTcpPeer();
  TScriptedTcpPeer(const TScriptedTcpPeer&) = delete;
  TScriptedTcpPeer& operator=(const TScriptedTcpPeer&) = delete;

  int Port() const { return fPort; }
  // Accepts the next client (dropping the current one).
  ::testing::AssertionResult Accept(TDuration iDeadline = DefaultDeadline);
  // The next bytes from the client are exactly iBytes; the failure shows both in hex.
  ::testing::AssertionResult Expect(const std::string& iBytes, TDuration iDeadline = DefaultDeadline);
  // Whatever arrives within iDeadline, at most iMax bytes (for checking that nothing comes).
  std::string ReadFor(TDuration iDeadline, size_t iMax = 65536);
  void Send(const std::string& iBytes);
  // Closes the current client link.
  void Drop();
  // Stops listening: later connect attempts are refused.
  void StopListening();
  int AcceptedCount() const { return fAccepted; }

  static std::string Hex(const std::string& iBytes);
  // "02 00 11 0E" -> the bytes.
  static std::string Bytes(const std::string& iHex);

 private:
  int fListener = -1;
  int fClient = -1;
  int fPort = 0;
  int fAccepted = 0;
  std::string fPending;  // received beyond what the last Expect needed
};

}  // namespace quintor::test
