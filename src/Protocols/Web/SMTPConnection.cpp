#include "Protocols/Web/SMTPConnection.h"

#include <algorithm>

#include "Classes/NumberText.h"
#include "Protocols/Web/CurlEasy.h"
#include "Protocols/Web/SMTPEmail.h"

namespace quintor {

namespace {

const bool sRegistered = TConnectionTypeRegistry::RegisterConnectionType(
    TConnectionTypeInfo::Create<TSMTPConnection, TSMTPConnectionConfigData>());

const TConfigFieldTable<TSMTPSettings>& SMTPSettingsFields() {
  using S = TConfigFieldBuilder<TSMTPSettings>;
  static const TConfigFieldTable<TSMTPSettings> sFields({
      S::String("Host", &TSMTPSettings::Host),
      S::Port("Port", &TSMTPSettings::Port, 25),
      S::Enum("Encryption", &TSMTPSettings::Encryption, encNone),
      S::String("User", &TSMTPSettings::User),
      S::String("Password", &TSMTPSettings::Password),
      S::String("SenderAddress", &TSMTPSettings::SenderAddress),
      S::String("CAFile", &TSMTPSettings::CAFile),
  });
  return sFields;
}

IPersistentObject TargetToObject(const TSMTPTarget& iTarget) {
  auto object = NewPersistentObject();
  object->SetString("Recipient", iTarget.Recipient)
      .SetString("Subject", iTarget.Subject)
      .SetString("Body", iTarget.Body);
  return object;
}

TSMTPTarget TargetFromObject(const TPersistentObject& iObject) {
  return TSMTPTarget{iObject.FindString("Recipient", ""), iObject.FindString("Subject", ""),
                     iObject.FindString("Body", "")};
}

void WriteTargets(const TSMTPConnectionConfigData& iSelf, TPersistentObject& oConfig) {
  auto targets = NewPersistentArray();
  for (const auto& target : iSelf.Targets) targets->Add(TargetToObject(target));
  oConfig.SetArray("Targets", targets);
}

// Entries beyond the last target are ignored; missing ones and non-objects read as empty.
void ReadTargets(TSMTPConnectionConfigData& ioSelf, const TPersistentObject& iConfig) {
  ioSelf.Targets.fill(TSMTPTarget{});
  const auto targets = iConfig.FindArrayOrEmpty("Targets");
  size_t index = 0;
  for (const auto& item : *targets) {
    if (index == ioSelf.Targets.size()) break;
    if (item && item->GetType() == ptObject) ioSelf.Targets[index] = TargetFromObject(*item->AsObject());
    ++index;
  }
}

}  // namespace

// --- Stored forms ---

std::string EscapeStoredBody(const std::string& iBody) {
  std::string stored;
  stored.reserve(iBody.size());
  for (char c : iBody) {
    if (c == '\\')
      stored += "\\\\";
    else if (c == '\n')
      stored += "\\n";
    else
      stored.push_back(c);
  }
  return stored;
}

std::string UnescapeStoredBody(const std::string& iStored) {
  std::string body;
  body.reserve(iStored.size());
  for (size_t i = 0; i < iStored.size(); ++i) {
    const char next = i + 1 < iStored.size() ? iStored[i + 1] : '\0';
    if (iStored[i] == '\\' && (next == 'n' || next == '\\')) {
      body.push_back(next == 'n' ? '\n' : '\\');
      ++i;
    } else {
      body.push_back(iStored[i]);
    }
  }
  return body;
}

std::string SMTPTargetToClipboardText(const TSMTPTarget& iTarget) { return TargetToObject(iTarget)->AsJSon(); }

bool SMTPTargetFromClipboardText(const std::string& iText, TSMTPTarget& oTarget) {
  IPersistentStorage parsed;
  try {
    parsed = ParsePersistentJSON(iText);
  } catch (const std::exception&) {
    return false;
  }
  if (!parsed || parsed->GetType() != ptObject) return false;
  oTarget = TargetFromObject(*parsed->AsObject());
  return true;
}

// --- Configuration ---

const TConnectionClassAttributes& TSMTPConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{.Parent = &TBaseParameterConnectionConfigData::Attributes(),
                                                      .ID = "SMTP",
                                                      .Category = "Notifications",
                                                      .Description = "SMTP"};
  return sAttributes;
}

const TConnectionConfigFields& TSMTPConnectionConfigData::ConfigFields() {
  using F = TConnectionConfigField<TSMTPConnectionConfigData>;
  using Self = TSMTPConnectionConfigData;
  static const TConnectionConfigFields sFields = [] {
    // The settings record's fields, reached through the member but kept in this object.
    auto fields = F::Object("", &Self::SMTPSettings, SMTPSettingsFields()).Children;
    fields.push_back(F::String("DefaultRecipient", &Self::DefaultRecipient));
    fields.push_back(F::String("DefaultSubject", &Self::DefaultSubject));
    fields.push_back(F::Custom(
        "DefaultBody",
        [](const Self& iSelf, TPersistentObject& oConfig) {
          oConfig.SetString("DefaultBody", EscapeStoredBody(iSelf.DefaultBody));
        },
        [](Self& ioSelf, const TPersistentObject& iConfig) {
          ioSelf.DefaultBody = UnescapeStoredBody(iConfig.FindString("DefaultBody", ""));
        },
        [](Self& ioSelf) { ioSelf.DefaultBody.clear(); }));
    fields.push_back(F::Custom("Targets", WriteTargets, ReadTargets, [](Self& ioSelf) { ioSelf.Targets.fill({}); }));
    return TBaseParameterConnectionConfigData::ConfigFields().With(std::move(fields));
  }();
  return sFields;
}

void TSMTPConnectionConfigData::DoEnumerateParameters(const TAddParameter& iAdd) const {
  TBaseParameterConnectionConfigData::DoEnumerateParameters(iAdd);
  const auto text = TParameterValueDefinition::NewString();
  for (int n = 1; n <= SMTPTargetCount; ++n) {
    const auto& target = Targets[static_cast<size_t>(n - 1)];
    std::string description;
    if (!target.Recipient.empty() && !target.Subject.empty())
      description = Format("%s (%s)", target.Recipient, target.Subject);
    else
      description = !target.Recipient.empty() ? target.Recipient : target.Subject;
    iAdd(TParameterInfo(Format("target/%d", n), Format("Target %d", n), description, text, {tsCanWrite}));
  }
}

// --- Sending ---

void SendEmailNow(const TSMTPSettings& iSettings, const TEmailInfo& iEmail, const TSMTPLimits& iLimits,
                  const std::function<bool()>& iAborted, TCurlEasy* ioConnection) {
  TSSLEmail email(iSettings.Host, iSettings.Port, iSettings.User, iSettings.Password);
  email.SSLConnection = iSettings.Encryption != encNone;
  email.RequireTLS = iSettings.Encryption == encSTARTTLS;
  email.CAFile = iSettings.CAFile;
  email.ConnectTimeout = std::chrono::milliseconds(iLimits.ConnectTimeoutMs);
  email.SendTimeout = std::chrono::milliseconds(iLimits.SendTimeoutMs);
  email.Aborted = iAborted;
  email.SenderEmail = iSettings.SenderAddress;
  email.Recipients = iEmail.Recipient;
  email.Subject = iEmail.Subject;
  email.Body = iEmail.Body;
  if (ioConnection)
    email.SendEmail(*ioConnection);
  else
    email.SendEmail();
}

void SendTestEmail(const TSMTPSettings& iSettings, const std::string& iRecipient) {
  SendEmailNow(iSettings, TEmailInfo{iRecipient, SMTPTestSubject, SMTPTestBody});
}

// --- TSMTPConnection ---

namespace {

size_t EmailBytes(const TEmailInfo& iEmail) {
  return sizeof(TEmailInfo) + iEmail.Recipient.size() + iEmail.Subject.size() + iEmail.Body.size();
}

}  // namespace

TSMTPConnection::TSMTPConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TTypedConnection(iContext, iConfigData), fConfig(TypedConfigData()) {
  CheckPort(fConfig.SMTPSettings.Port);
  const auto& settings = fConfig.SMTPSettings;
  if (settings.Encryption == encNone && (!settings.User.empty() || !settings.Password.empty()))
    LogFmt(llWarning, "Encryption is \"None\": the login to %s goes in clear text, password included",
           RemoveLineBreaks(settings.Host));
  auto queue = std::make_unique<TAsyncQueue<TEmailInfo>>(true, "EmailQueue");
  queue->SetOnProcessItem([this](TAsyncQueue<TEmailInfo>&, const TEmailInfo& iEmail, bool&) { Send(iEmail); });
  // A mail on its way gives up as soon as the stop phase begins (IsStopping), so the worker
  // ends without waiting for a slow server.
  AddStopStep("e-mail queue", [this] {
    std::unique_ptr<TAsyncQueue<TEmailInfo>> stopped;
    {
      TLockGuard lock(fQueueLock);
      stopped = std::move(fEmailQueue);
    }
    stopped.reset();
  });
  queue->Start();
  TLockGuard lock(fQueueLock);
  fEmailQueue = std::move(queue);
}

TSMTPConnection::~TSMTPConnection() = default;

void TSMTPConnection::DoSetParameter(TSetParameterInfo& ioInfo) {
  TRegularExpressionMatch match;
  if (!ioInfo.Matches("target/(\\d+)", match)) return;
  const auto number = TextToInt32(match.Group(1));
  if (!number || *number < 1 || *number > SMTPTargetCount) return;
  const auto& target = fConfig.Targets[static_cast<size_t>(*number - 1)];
  TEmailInfo email;
  email.Recipient = !target.Recipient.empty() ? target.Recipient : fConfig.DefaultRecipient;
  email.Subject = ioInfo.ReplaceValues(!target.Subject.empty() ? target.Subject : fConfig.DefaultSubject);
  email.Body = ioInfo.ReplaceValues(!target.Body.empty() ? target.Body : fConfig.DefaultBody);
  ioInfo.Handled = true;
  ioInfo.Echo = Enqueue(std::move(email));
}

bool TSMTPConnection::Enqueue(TEmailInfo iEmail) {
  const size_t bytes = EmailBytes(iEmail);
  // Only the set-request worker adds, so the counts cannot pass the ceiling between the test
  // and the addition.
  const size_t count = fQueuedCount.load();
  if (count >= fSMTPLimits.MaxQueuedEmails || fQueuedBytes.load() + bytes > fSMTPLimits.MaxQueuedBytes) {
    LogLimited(llWarning, "e-mail queue full",
               Format("E-mail to %s refused: %d e-mails waiting", RemoveLineBreaks(iEmail.Recipient), count));
    return false;
  }
  TLockGuard lock(fQueueLock);
  if (!fEmailQueue) return false;
  fQueuedCount.fetch_add(1);
  fQueuedBytes.fetch_add(bytes);
  fEmailQueue->Enqueue(std::move(iEmail));
  return true;
}

void TSMTPConnection::Send(const TEmailInfo& iEmail) {
  try {
    if (!fConnection) fConnection = std::make_unique<TCurlEasy>();
    SendEmailNow(
        fConfig.SMTPSettings, iEmail, fSMTPLimits, [this] { return IsStopping(); }, fConnection.get());
  } catch (const std::exception& e) {
    // The next mail starts on a fresh connection.
    fConnection.reset();
    // A mail cut short by the stop is no sending error.
    if (!IsStopping()) LogFmt(llError, "Error sending e-mail to %s: %s", RemoveLineBreaks(iEmail.Recipient), e.what());
  }
  fQueuedBytes.fetch_sub(EmailBytes(iEmail));
  // No connection stays open while nothing waits.
  if (fQueuedCount.fetch_sub(1) == 1) fConnection.reset();
}

}  // namespace quintor
