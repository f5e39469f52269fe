#include "Protocols/Web/TLSTransport.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "Classes/Exceptions.h"
#include "Classes/SimpleThread.h"
#include "Classes/TCPSocket.h"
#include "Classes/Utils.h"

namespace quintor {

namespace {

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The newest reason OpenSSL queued on this thread, and an empty queue after it.
std::string OpenSSLError() {
  unsigned long code = 0, last = 0;
  while ((code = ::ERR_get_error()) != 0) last = code;
  if (last == 0) return "unknown reason";
  char text[256];
  ::ERR_error_string_n(last, text, sizeof(text));
  return text;
}

// Whether a file can be opened for reading by this process; oReason says why not.
bool Readable(const std::string& iFile, std::string& oReason) {
  int handle = ::open(iFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (handle < 0) {
    oReason = ErrorText(errno);
    return false;
  }
  ::close(handle);
  return true;
}

void SetNonBlocking(int iHandle) { ::fcntl(iHandle, F_SETFL, ::fcntl(iHandle, F_GETFL) | O_NONBLOCK); }

// Waits until the descriptor is ready as asked or the deadline passed; false on timeout.
bool WaitFor(int iHandle, short iEvents, int64_t iDeadlineMs) {
  for (;;) {
    const int64_t left = iDeadlineMs - NowMs();
    if (left <= 0) return false;
    pollfd fd{iHandle, iEvents, 0};
    int ready = ::poll(&fd, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// The first byte of a TLS connection is a handshake record (22); a plain HTTP request starts
// with its method's capital letter.
bool LooksLikePlainHTTP(char iFirst) { return iFirst >= 'A' && iFirst <= 'Z'; }

}  // namespace

struct TTLSTransport::TContext {
  SSL_CTX* Context = nullptr;
  ~TContext() { ::SSL_CTX_free(Context); }
};

// Owns the client's TLS session on its own thread: decrypted bytes go to one end of a socket
// pair, whose other end the HTTP server reads and writes as if it were the client.
class TTLSTransport::TRelay : public THTTPTransport::TLink {
 public:
  TRelay(SSL* iSession, int iClientHandle, int iRelayHandle, int iPlainHandle, int iWriteTimeoutMs)
      : fSession(iSession),
        fClient(iClientHandle),
        fRelay(iRelayHandle),
        fPlain(iPlainHandle),
        fWriteTimeoutMs(iWriteTimeoutMs) {
    fThread = std::make_unique<TSimpleThread>(true, "TLS relay", [this] {
      Relay();
      // The HTTP side's reads end and its writes fail at once instead of waiting for a reader.
      ::shutdown(fRelay, SHUT_RDWR);
    });
    fThread->Start();
  }

  ~TRelay() override {
    fStop = true;
    // Wakes the relay's wait on the pair at once.
    ::shutdown(fPlain.GetDescriptor(), SHUT_RDWR);
    fThread.reset();
    ::SSL_free(fSession);
    ::close(fRelay);
  }

  TTCPSocket& GetSocket() override { return fPlain; }

 private:
  void Relay() {
    constexpr size_t kMaxToPlain = 256 * 1024;
    std::string toPlain, toClient;
    bool clientEnded = false, plainEnded = false, plainShut = false, clientShut = false;
    bool wantWrite = false;  // the last TLS call waits for the client socket to take bytes
    int64_t stuckSince = 0;  // since when bytes for the client wait without progress
    char buffer[16 * 1024];
    while (!fStop) {
      wantWrite = false;
      // From the client: everything the session has decrypted, while the HTTP side keeps up.
      while (!clientEnded && toPlain.size() < kMaxToPlain) {
        int n = ::SSL_read(fSession, buffer, sizeof(buffer));
        if (n > 0) {
          toPlain.append(buffer, static_cast<size_t>(n));
          continue;
        }
        int error = ::SSL_get_error(fSession, n);
        if (error == SSL_ERROR_WANT_WRITE) wantWrite = true;
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) clientEnded = true;
        break;
      }
      ::ERR_clear_error();
      while (!toPlain.empty()) {
        ssize_t n = ::send(fRelay, toPlain.data(), toPlain.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          toPlain.erase(0, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        return;  // the HTTP side is gone
      }
      if (clientEnded && toPlain.empty() && !plainShut) {
        ::shutdown(fRelay, SHUT_WR);
        plainShut = true;
      }
      // From the HTTP side: the answers and frames, encrypted for the client.
      if (toClient.empty() && !plainEnded) {
        ssize_t n = ::recv(fRelay, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0)
          toClient.assign(buffer, static_cast<size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
          plainEnded = true;
      }
      while (!toClient.empty()) {
        int n = ::SSL_write(fSession, toClient.data(), static_cast<int>(std::min<size_t>(toClient.size(), 1 << 30)));
        if (n > 0) {
          toClient.erase(0, static_cast<size_t>(n));
          stuckSince = 0;
          continue;
        }
        int error = ::SSL_get_error(fSession, n);
        ::ERR_clear_error();
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
          wantWrite = wantWrite || error == SSL_ERROR_WANT_WRITE;
          if (stuckSince == 0) stuckSince = NowMs();
          break;
        }
        return;  // the client is gone
      }
      if (plainEnded && toClient.empty() && !clientShut) {
        ::SSL_shutdown(fSession);
        ::ERR_clear_error();
        ::shutdown(fClient, SHUT_WR);
        clientShut = true;
      }
      if (clientEnded && plainEnded) return;
      // A client that takes no byte for the write timeout holds nothing longer.
      if (stuckSince != 0 && fWriteTimeoutMs > 0 && NowMs() - stuckSince > fWriteTimeoutMs) return;
      const bool readClient = !clientEnded && toPlain.size() < kMaxToPlain;
      // A hung-up socket is always ready: one that is not waited for stays out of the poll.
      pollfd fds[2] = {
          {readClient || wantWrite ? fClient : -1,
           static_cast<short>((readClient ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0},
          {fRelay, static_cast<short>((toClient.empty() && !plainEnded ? POLLIN : 0) | (toPlain.empty() ? 0 : POLLOUT)),
           0}};
      // A bounded wait, so a stop is seen even when neither side moves.
      if (::poll(fds, 2, 200) < 0 && errno != EINTR) return;
      // A hung-up client with nothing more to read is over.
      if ((fds[0].revents & (POLLHUP | POLLERR)) && !(fds[0].revents & POLLIN)) clientEnded = true;
      if ((fds[1].revents & (POLLHUP | POLLERR)) && !(fds[1].revents & POLLIN)) plainEnded = true;
    }
  }

  SSL* fSession;
  int fClient;  // the accepted TCP socket (not owned: the TCP server closes it)
  int fRelay;   // the relay's end of the pair
  TTCPSocket fPlain;
  int fWriteTimeoutMs;
  std::atomic<bool> fStop{false};
  std::unique_ptr<TSimpleThread> fThread;  // ended first in the destructor
};

TTLSTransport::TTLSTransport(const std::string& iCertificateFile, const std::string& iKeyFile, TLogEvent iOnLog)
    : fContext(std::make_unique<TContext>()), fOnLog(std::move(iOnLog)) {
  if (!fOnLog) fOnLog = [](TLogLevel, const std::string&, const std::string&) {};
  std::string reason;
  if (!Readable(iCertificateFile, reason))
    throw Exception(Format("Cannot read the TLS certificate file %s: %s", iCertificateFile, reason));
  if (!Readable(iKeyFile, reason)) throw Exception(Format("Cannot read the TLS key file %s: %s", iKeyFile, reason));
  struct stat info {};
  if (::stat(iKeyFile.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0)
    fOnLog(llWarning, "",
           Format("The TLS key file %s can be read by other users (mode %04o); make it readable by its owner only "
                  "(chmod 600)",
                  iKeyFile, static_cast<unsigned>(info.st_mode & 07777)));
  ::ERR_clear_error();
  fContext->Context = ::SSL_CTX_new(::TLS_server_method());
  if (!fContext->Context) throw Exception("Cannot set up TLS: " + OpenSSLError());
  SSL_CTX* context = fContext->Context;
  ::SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  ::SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (::SSL_CTX_use_certificate_chain_file(context, iCertificateFile.c_str()) != 1)
    throw Exception(
        Format("The TLS certificate file %s holds no usable certificate: %s", iCertificateFile, OpenSSLError()));
  if (::SSL_CTX_use_PrivateKey_file(context, iKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // OpenSSL also says "key values mismatch" here when the key is good but another's.
    std::string why = OpenSSLError();
    if (why.find("values mismatch") != std::string::npos)
      throw Exception(Format("The TLS key in %s does not belong to the certificate in %s", iKeyFile, iCertificateFile));
    throw Exception(Format("The TLS key file %s holds no usable private key: %s", iKeyFile, why));
  }
  if (::SSL_CTX_check_private_key(context) != 1)
    throw Exception(Format("The TLS key in %s does not belong to the certificate in %s", iKeyFile, iCertificateFile));
}

TTLSTransport::~TTLSTransport() = default;

std::unique_ptr<THTTPTransport::TLink> TTLSTransport::Open(TTCPSocket& iClient, const std::string& iPeer,
                                                           const THTTPLimits& iLimits) {
  const int handle = iClient.GetDescriptor();
  const std::string address = iPeer.substr(0, iPeer.rfind(':'));
  const int64_t deadline = NowMs() + std::min(iLimits.RequestTimeoutMs, iLimits.IdleTimeoutMs);
  SetNonBlocking(handle);
  // A browser or script that forgot the "s" gets a plain answer that says so, not a reset.
  if (!WaitFor(handle, POLLIN, deadline)) return nullptr;
  char first = 0;
  if (::recv(handle, &first, 1, MSG_PEEK) != 1) return nullptr;
  if (LooksLikePlainHTTP(first)) {
    fOnLog(llWarning, "plain " + address, Format("Plain HTTP request from %s to the HTTPS port refused", iPeer));
    const std::string body = "This port speaks HTTPS: use https:// here\n";
    const std::string answer =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=UTF-8\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(handle, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(handle, SHUT_WR);
    // What the client sent still unread would turn the answer into a reset.
    char sink[4096];
    while (WaitFor(handle, POLLIN, std::min(deadline, NowMs() + 1000)) && ::recv(handle, sink, sizeof(sink), 0) > 0) {
    }
    return nullptr;
  }
  SSL* session = ::SSL_new(fContext->Context);
  if (!session) return nullptr;
  ::SSL_set_fd(session, handle);
  for (;;) {
    int done = ::SSL_accept(session);
    if (done == 1) break;
    int error = ::SSL_get_error(session, done);
    bool waited = false;
    if (error == SSL_ERROR_WANT_READ) waited = WaitFor(handle, POLLIN, deadline);
    if (error == SSL_ERROR_WANT_WRITE) waited = WaitFor(handle, POLLOUT, deadline);
    if (!waited) {
      std::string why = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? "timed out" : OpenSSLError();
      // A scanner or a client that distrusts the certificate can fail handshakes at line rate.
      fOnLog(llWarning, "handshake " + address, Format("TLS handshake with %s failed: %s", iPeer, why));
      ::ERR_clear_error();
      ::SSL_free(session);
      return nullptr;
    }
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    fOnLog(llError, "", Format("TLS client %s dropped: no socket pair: %s", iPeer, ErrorText(errno)));
    ::SSL_free(session);
    return nullptr;
  }
  SetNonBlocking(pair[0]);
  auto relay = std::make_unique<TRelay>(session, handle, pair[0], pair[1], iLimits.WriteTimeoutMs);
  return relay;
}

}  // namespace quintor
