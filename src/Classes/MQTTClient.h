#pragma once

// The MQTT 3.1.1 client under the MQTT bridge and the MQTT connection: libmosquitto driven by a
// network thread of our own, reduced to what those two need.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "Classes/Exceptions.h"
#include "Classes/ThreadSafety.h"

struct mosquitto;
struct mosquitto_message;

namespace quintor {

enum TMQTTClientStatus : uint8_t {
  mcsDisconnected,
  mcsRefusedProtocolVersion,
  mcsRefusedIdentifier,
  mcsRefusedServerUnavailable,
  mcsRefusedCredentials,
  mcsRefusedNotAuthorized,
  mcsConnectionLost,
  mcsConnecting,
  mcsReconnecting,
  mcsConnected,
};

struct TMQTTClientSettings {
  std::string Host = {};
  int Port = 1883;
  bool UseTLS = false;
  std::string User = {};
  std::string Password = {};
  std::string ClientID = {};
  // Certificates the broker's is checked against; the system's store when empty.
  std::string CAPath = "/etc/ssl/certs";
  // Publish collects QoS 0 packets, and Flush writes what was collected on the calling
  // thread, several packets in one write, instead of waking the network thread for each. For
  // callers that call Flush after a run of publications (ignored over TLS).
  bool WriteOnPublish = false;
  // The library's keep-alive; it pings only after this long without anything sent.
  int KeepAliveSeconds = 30;
  // Publications the broker has not taken yet, as memory held (collected packets) or as the
  // bytes of topic and payload (handed to the library); beyond this, Publish refuses with
  // EMQTTBrokerFull.
  size_t MaxWaitingBytes = size_t{64} << 20;
  // Publications handed to the library and not yet written (QoS 0) or acknowledged (QoS 1).
  size_t MaxPendingPublications = 10000;
};

// A publication refused because the broker takes the collected ones no faster than they come.
class EMQTTBrokerFull : public Exception {
 public:
  EMQTTBrokerFull() : Exception("MQTT publish failed: the broker takes no more") {}
};

class TMQTTClient {
 public:
  // Both handlers run on the client's network thread; the status handler also on a thread whose
  // Publish found the link broken (it reports the loss then).
  using TStatusHandler = std::function<void(TMQTTClientStatus iStatus, bool iConnected)>;
  using TMessageHandler = std::function<void(const std::string& iTopic, const std::string& iPayload)>;

  TMQTTClient(const TMQTTClientSettings& iSettings, TStatusHandler iOnStatus, TMessageHandler iOnMessage);
  ~TMQTTClient();
  TMQTTClient(const TMQTTClient&) = delete;
  TMQTTClient& operator=(const TMQTTClient&) = delete;

  // Optional, before Connect: called on the network thread before and after the messages of one
  // read turn (all the socket held), so the owner can hand them on together.
  void SetReadTurnHandlers(std::function<void()> iBegin, std::function<void()> iEnd) {
    fOnReadTurnBegin = std::move(iBegin);
    fOnReadTurnEnd = std::move(iEnd);
  }

  // Starts connecting with a clean session; the network thread then keeps the link up by
  // itself, retrying a lost or refused link after at most 5 s. Raises when the settings are unusable.
  void Connect();
  // Closes the link and stops the network thread, in whatever state the link is (connecting,
  // waiting to retry, connected); returns within about a second.
  void Disconnect();
  bool IsConnected() const { return fConnected; }
  bool IsConnectingOrConnected() const { return fStarted; }
  // Why the last link failed or was lost ("unreachable (Connection refused)", "TLS failure
  // (...)", "refused (5: not authorized)" with the broker's reason code), for the line that
  // reports mcsConnectionLost or a refusal; empty when nothing said why.
  std::string LossReason() const;

  // Raise an Exception when the client cannot take the request (not connected, bad topic...).
  void Subscribe(const std::string& iFilter, int iQoS);
  void Publish(const std::string& iTopic, const std::string& iPayload, int iQoS, bool iRetain);
  // With WriteOnPublish: writes what Publish collected, as far as the socket takes it (the
  // network thread writes the rest); otherwise nothing to do.
  void Flush();
  // Memory held for collected packets, sent or not (tests and metrics).
  size_t GetHeldBytes();
  // Before Connect, or at any time for later publications.
  void SetLimits(size_t iMaxWaitingBytes, size_t iMaxPendingPublications);
  // Publications handed to the library on this link that it has not yet written (QoS 0) or had
  // acknowledged (QoS 1).
  size_t GetLibraryPendingCount() const { return fLibraryPending.load(); }
  // Optional, before Connect: called on the network thread when the library's pending
  // publications, after a refusal, are down to half the ceiling again.
  void SetDrainedHandler(std::function<void()> iOnDrained) { fOnDrained = std::move(iOnDrained); }

 private:
  static void OnConnect(mosquitto*, void* iSelf, int iResult);
  static void OnDisconnect(mosquitto*, void* iSelf, int iResult);
  static void OnMessage(mosquitto*, void* iSelf, const mosquitto_message* iMessage);
  static void OnPublish(mosquitto*, void* iSelf, int iMessageID);
  void Report(TMQTTClientStatus iStatus);
  void NetworkLoop();
  // One turn of our own poll on a connected plain link (the library's loop wakes for every
  // packet another thread queues, one byte of its wake-up pipe at a time).
  int PollTurn();
  int ReadPending();
  // The QoS 0 PUBLISH packets at the front of the socket, taken by us in one read instead of
  // the library's three reads and allocations per packet (plain links of WriteOnPublish
  // clients). The library reads a packet of another kind only once the socket holds it whole,
  // so it is always at a packet boundary when we look.
  enum TOwnRead : uint8_t { orEmpty, orTook, orLibrary };
  TOwnRead ReadOwnPackets(int iSocket, int& ioPackets);
  // Reads more of the packet in fPartialPacket; delivers it once whole.
  TOwnRead ContinuePartialPacket(int iSocket, int& ioPackets);
  void DeliverOwnPacket(const char* iPacket, size_t iBytes);
  // The library's loop (connecting, or over TLS), with what it reads as one turn.
  int LibraryLoopTurn();
  // Ends the network thread's poll; one wake-up for any number of calls until it has woken.
  void Wake();
  // Collecting QoS 0 packets ourselves (WriteOnPublish on a plain link).
  bool WritesOwnPackets() const { return fSettings.WriteOnPublish && !fSettings.UseTLS; }
  void OpenOwnSocket();
  void CloseOwnSocket();
  // Every byte to the socket on a connected plain link goes through these, taking turns under
  // fWriteLock, so that no packet of the library's starts inside one of ours or the other way
  // round (the library writes only at a boundary of ours, ours only after its write ended whole).
  int WriteTurn(int iSocket);
  // Writes collected packets; with iToBoundary only the rest of the packet under way.
  void WriteOwnPacketsLocked(bool iToBoundary) REQUIRES(fWriteLock);
  bool AtOwnPacketBoundaryLocked() REQUIRES(fWriteLock);
  void ConsumeOwnBytesLocked(size_t iBytes) REQUIRES(fWriteLock);
  // Before the library's DISCONNECT: finishes the packet under way, or cuts the link.
  void EndOwnPacketsForDisconnect();
  // Reports a failed or lost link once until the next successful connect; iResult and iErrno
  // (the library's result and errno where it failed) say why.
  void ReportLoss(int iResult, int iErrno);
  // The library pings when it has sent nothing for a keep-alive interval and knows nothing
  // of our own writes: its keep-alive runs only once ours have paused that long too.
  bool KeepAliveDue(int iSocket);

  TMQTTClientSettings fSettings;
  TStatusHandler fOnStatus;
  TMessageHandler fOnMessage;
  std::function<void()> fOnReadTurnBegin;
  std::function<void()> fOnReadTurnEnd;
  mosquitto* fHandle = nullptr;
  std::mutex fLifeLock;  // Connect / Disconnect
  std::atomic<bool> fStarted{false};
  std::atomic<bool> fConnected{false};
  std::atomic<bool> fStopping{false};
  // A refused CONNACK is followed by the broker closing the link: that is no "lost" link.
  std::atomic<bool> fRefused{false};
  std::atomic<bool> fConnectedThisAttempt{false};
  std::atomic<bool> fLossReported{false};
  mutable std::mutex fLossReasonLock;
  std::string fLossReason;
  std::mutex fWaitLock;
  std::condition_variable fWaitChanged;  // ends the pause between attempts when stopping
  int fWakeFD = -1;                      // eventfd
  std::atomic<bool> fWakePending{false};
  // The packets Publish collected, written on a duplicate of the library's socket: the library
  // may close its own at any time on the network thread, and a descriptor number reused by the
  // next link must never get them. Closed only under fWriteLock, when the link ends.
  // Chunks hold whole packets, so sent chunks are freed as they go and a packet boundary is
  // found within the front chunk.
  TMutex fWriteLock;
  std::deque<std::string> fOwnChunks GUARDED_BY(fWriteLock);
  std::string fSpareChunk GUARDED_BY(fWriteLock);     // a sent chunk kept for the next, saving an allocation
  size_t fFrontSent GUARDED_BY(fWriteLock) = 0;       // bytes of the front chunk sent
  size_t fFrontPacketEnd GUARDED_BY(fWriteLock) = 0;  // end of the front chunk's packet under way
  size_t fOwnUnsentBytes GUARDED_BY(fWriteLock) = 0;
  size_t fOwnHeldBytes GUARDED_BY(fWriteLock) = 0;    // capacity of the chunks, the spare included
  bool fOwnAccepting GUARDED_BY(fWriteLock) = false;  // a link is up for collected packets
  // The library's last write may have stopped inside a packet: ours wait for its next turn.
  bool fLibraryMayBeMidPacket GUARDED_BY(fWriteLock) = false;
  int fOwnSocket GUARDED_BY(fWriteLock) = -1;
  std::atomic<bool> fOwnPacketsWaiting{false};
  std::atomic<int64_t> fLastOwnWriteNs{0};  // steady clock
  int fLastQueuedOut = 0;                   // bytes in the socket's send queue; network thread
  // Network thread only: our reads of QoS 0 PUBLISH packets on this link, the buffer they
  // peek into, and a packet of ours the socket held only part of.
  bool fOwnReads = false;
  std::string fReadBuffer;
  std::string fPartialPacket;
  std::string fOwnTopic;    // reused for each delivered packet
  std::string fOwnPayload;  // reused for each delivered packet
  // The library's pending publications by message ID, with their bytes.
  TMutex fPendingLock;
  struct TPendingPublication {
    size_t Bytes;
    int QoS;
  };
  std::unordered_map<int, TPendingPublication> fPendingByID GUARDED_BY(fPendingLock);
  size_t fPendingBytes GUARDED_BY(fPendingLock) = 0;
  bool fRefusedSinceDrained GUARDED_BY(fPendingLock) = false;
  std::atomic<size_t> fLibraryPending{0};
  std::function<void()> fOnDrained;
  std::thread fNetworkThread;
  std::atomic<std::thread::id> fNetworkThreadID{};
};

// MQTT 3.1.1 topic rules: a name is non-empty and has no wildcard; a filter may use "+" as a
// whole level and "#" as the whole last level.
bool IsValidMQTTTopicName(const std::string& iTopic);
bool IsValidMQTTTopicFilter(const std::string& iFilter);

}  // namespace quintor
