#pragma once

// E-mail notifications: 64 write-only targets; setting one queues a mail built from the
// target (or the connection's defaults) with the set request's placeholders filled in, and a
// worker sends the mails one at a time, each over a connection of its own.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Classes/AsyncQueue.h"
#include "Classes/BaseParameterConnection.h"
#include "Classes/ThreadSafety.h"

namespace quintor {

class TCurlEasy;

enum TSMTPEncryption : uint8_t { encNone, encSTARTTLS, encSSL };

template <>
struct TEnumDeclaration<TSMTPEncryption> {
  static constexpr std::string_view Prefix = "enc";
  static constexpr std::array Names = {"encNone", "encSTARTTLS", "encSSL"};
  static constexpr std::array Captions = {"none", "STARTTLS", "SSL"};
};

struct TSMTPSettings {
  std::string Host;
  int Port = 25;
  TSMTPEncryption Encryption = encNone;
  std::string User;
  std::string Password;
  std::string SenderAddress;
  // A certificate file trusted besides the system's store (a company CA); empty: the store only.
  std::string CAFile;
};

// Empty fields take the connection's defaults.
struct TSMTPTarget {
  std::string Recipient;
  std::string Subject;
  std::string Body;
};

struct TEmailInfo {
  std::string Recipient;
  std::string Subject;
  std::string Body;
};

inline constexpr int SMTPTargetCount = 64;
using TSMTPTargetArray = std::array<TSMTPTarget, SMTPTargetCount>;

class TSMTPConnectionConfigData
    : public TConnectionConfigDataClass<TSMTPConnectionConfigData, TBaseParameterConnectionConfigData> {
 public:
  // Stored flat in the connection's object ("Host", "Port", ...), read into the record.
  TSMTPSettings SMTPSettings;
  std::string DefaultRecipient;
  std::string DefaultSubject;
  std::string DefaultBody;
  TSMTPTargetArray Targets;

  static const TConnectionClassAttributes& Attributes();
  static const TConnectionConfigFields& ConfigFields();

 protected:
  void DoEnumerateParameters(const TAddParameter& iAdd) const override;
};

// The stored form of the default body: a line feed as backslash and n (older files hold their
// line breaks that way), a backslash as two, so any text reads back as it was written.
std::string EscapeStoredBody(const std::string& iBody);
// A backslash and n as a line feed, two backslashes as one; any other backslash stays.
std::string UnescapeStoredBody(const std::string& iStored);

// A target on the clipboard: its JSON object under this format name.
inline constexpr const char* SMTPTargetClipboardFormat = "QuintorSMPTTarget";
std::string SMTPTargetToClipboardText(const TSMTPTarget& iTarget);
// False (and oTarget untouched) when iText is no JSON object; missing members read as empty.
bool SMTPTargetFromClipboardText(const std::string& iText, TSMTPTarget& oTarget);

// How long one mail may take, and how many may wait.
struct TSMTPLimits {
  int ConnectTimeoutMs = 30000;
  int SendTimeoutMs = 60000;
  size_t MaxQueuedEmails = 1000;
  size_t MaxQueuedBytes = size_t{64} << 20;
};

// Sends one mail now with these settings, on a connection of its own or on ioConnection's
// (used again while open); raises with the error's message.
void SendEmailNow(const TSMTPSettings& iSettings, const TEmailInfo& iEmail, const TSMTPLimits& iLimits = {},
                  const std::function<bool()>& iAborted = {}, TCurlEasy* ioConnection = nullptr);

inline constexpr const char* SMTPTestSubject = "Test from Quintor";
inline constexpr const char* SMTPTestBody = "If you can read this, e-mail delivery works correctly";
inline constexpr const char* SMTPTestSuccess = "Test e-mail was sent successfully. Please check your inbox.";
// The dialog's test: a fixed mail to iRecipient with the settings as they stand, not through
// any queue; raises with the error's message.
void SendTestEmail(const TSMTPSettings& iSettings, const std::string& iRecipient);

// Threads: constructor and destructor on the engine's thread; DoSetParameter on "UpdateQueue
// <ID>"; the sending on "EmailQueue".
class TSMTPConnection : public TTypedConnection<TBaseParameterConnection, TSMTPConnectionConfigData> {
 public:
  TSMTPConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TSMTPConnection() override;

  // Before Start; tests use short timeouts and small queues.
  void SetSMTPLimits(const TSMTPLimits& iLimits) { fSMTPLimits = iLimits; }
  // Mails waiting, including the one being sent.
  size_t GetQueuedEmailCount() const { return fQueuedCount.load(); }

 protected:
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

 private:
  bool Enqueue(TEmailInfo iEmail);
  void Send(const TEmailInfo& iEmail);

  TSMTPConnectionConfigData fConfig;
  TSMTPLimits fSMTPLimits;
  // The worker's: one server connection for mails that wait back to back, closed once the
  // queue is empty or a mail failed.
  std::unique_ptr<TCurlEasy> fConnection;
  std::atomic<size_t> fQueuedCount{0};
  std::atomic<size_t> fQueuedBytes{0};
  // The stop step takes the queue away under the lock while a set request may still be
  // adding to it.
  TMutex fQueueLock;
  std::unique_ptr<TAsyncQueue<TEmailInfo>> fEmailQueue GUARDED_BY(fQueueLock);
};

}  // namespace quintor
