#pragma once

// HTTPS (and WSS, on the same port) for the HTTP server: a certificate and key loaded once at
// start, a TLS handshake per client, then a relay thread that owns the client's TLS session and
// passes the plain bytes over a local socket pair to the HTTP server's unchanged read loop. One
// thread owns each session because OpenSSL does not allow a read and a write on one session at
// the same time, which the WebSocket's writer threads would do.

#include <functional>
#include <memory>
#include <string>

#include "Classes/ParameterValue.h"
#include "Protocols/Web/HTTPServer.h"

namespace quintor {

// Threads: the constructor on the owner's thread; Open on each client's thread.
class TTLSTransport : public THTTPTransport {
 public:
  using TLogEvent = THTTPServer::TLogEvent;

  // Raises EConnectionError with a reason a user can act on when either file is missing or
  // unreadable, is no certificate or key, or the key does not belong to the certificate. A
  // key that other users may read is a warning through iOnLog.
  TTLSTransport(const std::string& iCertificateFile, const std::string& iKeyFile, TLogEvent iOnLog);
  ~TTLSTransport() override;
  TTLSTransport(const TTLSTransport&) = delete;
  TTLSTransport& operator=(const TTLSTransport&) = delete;

  std::unique_ptr<TLink> Open(TTCPSocket& iClient, const std::string& iPeer, const THTTPLimits& iLimits) override;

 private:
  struct TContext;
  class TRelay;
  std::unique_ptr<TContext> fContext;
  TLogEvent fOnLog;
};

}  // namespace quintor
