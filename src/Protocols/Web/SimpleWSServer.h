#pragma once

// The server side of the WebSocket protocol (RFC 6455) on sockets an HTTP server accepted:
// the opening handshake, frame reading and writing, fragmentation, ping and pong, close, and
// a few writer threads shared by every link. Knows nothing of parameters or JSON.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Classes/SimpleThread.h"

namespace quintor {

// One WebSocket message.
struct TSimpleWSPacket {
  uint8_t Opcode = 0;   // 0 continuation, 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string Payload;  // text messages in UTF-8

  static TSimpleWSPacket Text(std::string iText) { return {1, std::move(iText)}; }
  static TSimpleWSPacket Pong(std::string iPayload) { return {10, std::move(iPayload)}; }
  void Clear() { Payload.clear(); }
};

// What a peer can make a link hold or wait for.
struct TSimpleWSLimits {
  // A client whose outgoing queue grows past either bound does not read; it is disconnected.
  // A single frame larger than the byte bound still goes to a client whose queue is empty.
  size_t MaxQueuedBytes = 4 * 1024 * 1024;
  size_t MaxQueuedPackets = 10000;
  // Beyond this many waiting frames, a state frame (SendState) takes the place of the waiting
  // one of the same key instead of queueing behind it: a slow client costs a frame per key.
  size_t CoalesceAfterPackets = 256;
  // A link that receives nothing for this long is closed; after half of it the server pings,
  // which any live client answers.
  int IdleTimeoutMs = 60000;
  // A peer that takes no byte of a pending write for this long is dropped.
  int WriteTimeoutMs = 10000;
  // Links are counted apart from the HTTP server's requests (a link lasts, a request does
  // not): each holds its read thread. Beyond either bound an upgrade is answered 503.
  size_t MaxLinks = 1000;
  // The share of MaxLinks one remote address may hold; 0: no share.
  size_t MaxLinksPerAddress = 250;
  // Threads that write for all links, each serving its share. A thread per link would be
  // woken once per link for every change; these sweep every link with something waiting.
  size_t WriterThreads = 2;
};

// The accepted TCP socket under a link (not owned: the HTTP server closes it), with the bytes
// the HTTP server read past the request already.
// Threads: Read on the link's read thread; Write on its writer (and, at the end, the read
// thread); Shutdown on any thread.
class TSimpleWSSocket {
 public:
  explicit TSimpleWSSocket(int iHandle, std::string iAlreadyRead = {});

  // At least one byte, or 0 when iTimeoutMs passed without any. Raises when the peer closed
  // the connection or the socket failed.
  size_t Read(char* oBuffer, size_t iSize, int iTimeoutMs);
  // All bytes or raises; gives up when the peer accepts nothing for iTimeoutMs.
  void Write(const char* iData, size_t iSize, int iTimeoutMs);
  // Ends blocked and future reads and writes on both sides.
  void Shutdown();
  int GetHandle() const { return fHandle; }
  std::string PeerIP() const;
  uint16_t PeerPort() const;

 private:
  int fHandle;
  std::string fAlreadyRead;
  size_t fAlreadyReadPos = 0;
};

class TSimpleWSConnection;

// One thread writing for many links: a link is served when its queue is no longer empty and
// whenever its socket takes bytes again, with non-blocking sends of whole frames, so a slow
// client never holds up the others. A link whose socket takes no byte for the write time-out
// is dropped.
// Threads: Post and Detach on any thread; the loop on its own.
class TSimpleWSWriteThread {
 public:
  explicit TSimpleWSWriteThread(int iWriteTimeoutMs);
  // After every link was detached.
  ~TSimpleWSWriteThread();
  TSimpleWSWriteThread(const TSimpleWSWriteThread&) = delete;
  TSimpleWSWriteThread& operator=(const TSimpleWSWriteThread&) = delete;

  // iLink has something to write. A link posts itself once, and again only after it found
  // nothing left to write (see TSimpleWSConnection::fListed).
  void Post(TSimpleWSConnection* iLink);
  // On return this thread never touches iLink again.
  void Detach(TSimpleWSConnection* iLink);

 private:
  void Run();
  void TakeEvents(int iTimeoutMs, std::unique_lock<std::mutex>& ioLock);
  void ExpireStalled();

  int fWriteTimeoutMs;
  int fEpoll = -1;
  int fWake = -1;  // an eventfd in the epoll set
  std::mutex fLock;
  std::condition_variable fServed;
  std::deque<TSimpleWSConnection*> fReady;
  // Links whose socket took no more, by their serial number (what epoll reports).
  std::unordered_map<uint64_t, TSimpleWSConnection*> fStalled;
  TSimpleWSConnection* fServing = nullptr;
  bool fSleeping = false;
  bool fStop = false;
  std::unique_ptr<TSimpleThread> fThread;  // last: stopped before the rest dies
};

// A peer broke the protocol; the text says how. The link is cut with a close frame that carries
// the status code (1002 protocol error, 1007 invalid data).
class EWSProtocolError : public std::runtime_error {
 public:
  static constexpr uint16_t ProtocolError = 1002;
  static constexpr uint16_t InvalidData = 1007;
  explicit EWSProtocolError(const std::string& iWhat, uint16_t iCloseCode = ProtocolError)
      : std::runtime_error(iWhat), fCloseCode(iCloseCode) {}
  uint16_t CloseCode() const { return fCloseCode; }

 private:
  uint16_t fCloseCode;
};

// The head of one frame as it came from the peer.
struct TSimpleWSFrameHead {
  bool Fin = false;
  uint8_t Reserved = 0;  // the three extension bits; no extension is offered, so always 0
  uint8_t Opcode = 0;
  bool Masked = false;
  uint64_t Length = 0;
  uint8_t Key[4] = {0, 0, 0, 0};

  // How many bytes the whole head takes (2 to 14), from its second byte.
  static size_t Size(uint8_t iSecond);
  // Decodes a head of Size() bytes.
  static TSimpleWSFrameHead Decode(const uint8_t* iData);
};

// The byte-fed step of the read loop: frame heads and the payload bytes of each frame in,
// complete messages and control frames out. The link feeds it what it reads from the socket;
// nothing here reads or writes a socket.
// Threads: the link's read thread.
class TSimpleWSMessageReader {
 public:
  static constexpr uint64_t kMaxControlPayload = 8192;
  static constexpr uint64_t kMaxMessagePayload = 1048576;

  // iRequireMask: frames from a client, which must be masked.
  explicit TSimpleWSMessageReader(bool iRequireMask = true) : fRequireMask(iRequireMask) {}
  // Raises EWSProtocolError for reserved bits, an unknown opcode, a missing mask, a fragmented
  // or oversize control frame, a continuation without a message and a new data message inside
  // a fragmented one.
  void BeginFrame(const TSimpleWSFrameHead& iHead);
  // The next bytes of the current frame's payload, masked as received (unmasked in place).
  void AddPayload(char* ioData, size_t iSize);
  // After the whole payload of the frame: true with oPacket when the frame completed a control
  // frame or a message. A message over the size limit is dropped whole, without notice; a text
  // message that is no UTF-8 raises EWSProtocolError (1007).
  bool EndFrame(TSimpleWSPacket& oPacket);

 private:
  bool fRequireMask;
  TSimpleWSFrameHead fHead;
  uint64_t fFrameOffset = 0;
  TSimpleWSPacket fMessage;
  TSimpleWSPacket fControl;
  bool fInMessage = false;
  bool fOversize = false;
};

// Threads: the constructor on the HTTP worker; Execute and the receive events on that worker
// (the link's read thread); WriteSome on its TSimpleWSWriteThread; SendPacket, SendFrame and
// Disconnect on any thread.
class TSimpleWSConnection {
 public:
  using TPacketEvent = std::function<void(TSimpleWSConnection& Sender, const TSimpleWSPacket& Packet)>;
  using TTextEvent = std::function<void(TSimpleWSConnection& Sender, const std::string& Text)>;

  TSimpleWSConnection(TSimpleWSSocket& iSocket, TSimpleWSWriteThread& iWriter, bool iMasking,
                      const TSimpleWSLimits& iLimits = {});
  ~TSimpleWSConnection();
  TSimpleWSConnection(const TSimpleWSConnection&) = delete;
  TSimpleWSConnection& operator=(const TSimpleWSConnection&) = delete;

  // Runs the read loop until the link ends, then stops the writer and sends a close frame.
  void Execute();
  void SendPacket(const TSimpleWSPacket& iPacket);
  // A frame made by EncodeFrame; many links may share one.
  void SendFrame(std::shared_ptr<const std::string> iFrame);
  // The same for the newest state of iKey: never a reason to drop the link, and beyond the
  // limits' CoalesceAfterPackets it replaces the state of iKey still waiting.
  void SendState(const std::string& iKey, std::shared_ptr<const std::string> iFrame);
  size_t GetQueuedCount() const;
  void Disconnect() { fSocket.Shutdown(); }

  const std::string& IP() const { return fIP; }
  uint16_t Port() const { return fPort; }
  // Why this side cut the link (protocol violation, idle, client not reading, write failure);
  // empty when the client closed it or went away.
  std::string GetAbortReason() const;

  static std::string EncodeFrame(uint8_t iOpcode, std::string_view iPayload, bool iMasking);

  TPacketEvent OnPacketReceived;
  TTextEvent OnTextDataReceived;
  TTextEvent OnBinaryDataReceived;

  static constexpr int fRXBufferSize = static_cast<int>(TSimpleWSMessageReader::kMaxControlPayload);
  static constexpr int64_t fMaxPayloadSize = TSimpleWSMessageReader::kMaxMessagePayload;

 private:
  friend class TSimpleWSWriteThread;
  enum class TWriteResult { Idle, More, Blocked, Failed };
  // On the writer: sends what waits, up to about iBudget bytes, without blocking.
  TWriteResult WriteSome(size_t iBudget);
  // On the writer: the next whole frames (a pending pong first) into fOut; false and unlisted
  // when nothing waits.
  bool FillOut();
  void Post();
  void ReadLoop();
  void FillReceiveBuffer();
  void ReadExact(char* oBuffer, size_t iSize);
  void DispatchPacket(const TSimpleWSPacket& iPacket);
  void StopWriter();
  void Abort(const std::string& iReason);

  TSimpleWSSocket& fSocket;
  bool fMasking;
  TSimpleWSLimits fLimits;
  std::string fIP;
  uint16_t fPort = 0;

  // Read side (read thread only).
  std::vector<char> fRXBuffer;
  size_t fRXStart = 0;
  size_t fRXEnd = 0;
  std::chrono::steady_clock::time_point fLastReceived;
  bool fPingSent = false;

  // Write side.
  TSimpleWSWriteThread& fWriter;
  mutable std::mutex fQueueLock;  // the queue, its byte count, the pending pong, the abort reason
  std::deque<std::shared_ptr<const std::string>> fWriteQueue;
  size_t fQueuedBytes = 0;
  // How many frames ever left the front of fWriteQueue: positions in fStateSlots count from
  // the first frame ever queued, so the writer can take from the front and the rest stays
  // open to coalescing.
  size_t fQueueBase = 0;
  // Where the waiting state of each key stands (those queued beyond CoalesceAfterPackets).
  std::unordered_map<std::string, size_t> fStateSlots;
  bool fPendingPong = false;
  std::string fPendingPongPayload;
  std::string fAbortReason;
  // Posted to the writer and not yet found idle by it: a link is posted once per turn, so a
  // stream of changes to a busy link costs no wake-up.
  bool fListed = false;
  // Set by the end steps: what is sent later is dropped.
  bool fWriterStopped = false;

  // The writer's own (after Detach, the read thread's): bytes of whole frames being sent.
  std::string fOut;
  size_t fOutPos = 0;
  std::vector<std::shared_ptr<const std::string>> fTaking;
  std::chrono::steady_clock::time_point fStalledSince{};
  bool fInEpoll = false;
  bool fDetached = false;  // under the writer's lock
  const uint64_t fSerial;
};

// The answer to an upgrade request that is no valid WebSocket handshake; the HTTP server sends
// it as an ordinary response.
struct TSimpleWSRefusal {
  unsigned Status = 0;
  std::string Reason;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
};

// Threads: Upgrade on the HTTP worker threads (each runs one link to its end); SendTo,
// Broadcast and DisconnectAll on any thread; events on the link's read thread.
class TSimpleWSServer {
 public:
  using TConnectionEvent = std::function<void(TSimpleWSServer& Sender, TSimpleWSConnection& Connection)>;
  using TPacketEvent =
      std::function<void(TSimpleWSServer& Sender, TSimpleWSConnection& Connection, const TSimpleWSPacket& Packet)>;
  using TTextEvent =
      std::function<void(TSimpleWSServer& Sender, TSimpleWSConnection& Connection, const std::string& Text)>;

  explicit TSimpleWSServer(const TSimpleWSLimits& iLimits = {});
  // Disconnects every link and waits until each has run its end steps.
  ~TSimpleWSServer();
  TSimpleWSServer(const TSimpleWSServer&) = delete;
  TSimpleWSServer& operator=(const TSimpleWSServer&) = delete;

  // iVersion and iKey are the request's "Sec-WebSocket-Version" and "Sec-WebSocket-Key".
  // False with oRefusal filled when the handshake is refused; otherwise answers 101, runs the
  // link on the calling thread and returns true when it has ended (the caller then closes the
  // socket). iLinkBegins runs once the link is admitted and answered, before it runs.
  bool Upgrade(const std::string& iVersion, const std::string& iKey, TSimpleWSSocket& iSocket,
               TSimpleWSRefusal& oRefusal, const std::function<void()>& iLinkBegins = {});
  static std::string AcceptValue(const std::string& iKey);
  // Before the first Upgrade.
  void SetLimits(const TSimpleWSLimits& iLimits) { fLimits = iLimits; }

  void SendTo(TSimpleWSConnection* iConnection, const TSimpleWSPacket& iPacket);
  // The frame is encoded once and shared by every link.
  void Broadcast(const TSimpleWSPacket& iPacket, const TSimpleWSConnection* iExceptTo = nullptr);
  // The newest state of iKey (a parameter) for every link: see TSimpleWSConnection::SendState.
  void BroadcastState(const std::string& iKey, const TSimpleWSPacket& iPacket);
  // The most frames waiting for any one link.
  size_t GetLargestQueue() const;
  void DisconnectAll();
  size_t GetConnectionCount() const;

  // Set before the first Upgrade.
  TConnectionEvent OnNewConnection;
  TConnectionEvent OnConnectionClosed;
  TPacketEvent OnPacketReceived;
  TTextEvent OnTextReceived;
  TTextEvent OnBinaryDataReceived;

 private:
  TSimpleWSLimits fLimits;
  mutable std::mutex fConnectionsLock;
  std::condition_variable fConnectionsEmpty;
  std::unordered_set<TSimpleWSConnection*> fConnections;
  // Places taken by admitted links, from admission to their end (under fConnectionsLock).
  size_t fLinkPlaces = 0;
  std::unordered_map<std::string, size_t> fLinkPlacesByAddress;
  // Made at the first upgrade, from the limits then (under fConnectionsLock).
  std::vector<std::unique_ptr<TSimpleWSWriteThread>> fWriters;
  size_t fNextWriter = 0;
};

}  // namespace quintor
