#pragma once

// Outgoing webhooks: 64 write-only targets; setting one sends the HTTP request configured for
// it, with the set request's values in its query, form fields or payload.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Classes/BaseParameterConnection.h"
#include "Protocols/Web/HTTPClient.h"

namespace quintor {

enum TWebhookMethod : uint8_t { wmGET, wmPOST, wmPOSTFormData, wmPOSTRaw, wmPUT, wmDELETE, wmMattermost };

template <>
struct TEnumDeclaration<TWebhookMethod> {
  static constexpr std::string_view Prefix = "wm";
  static constexpr std::array Names = {"wmGET", "wmPOST",   "wmPOSTFormData", "wmPOSTRaw",
                                       "wmPUT", "wmDELETE", "wmMattermost"};
  static constexpr std::array Captions = {"HTTP GET",
                                          "HTTP POST (application/x-www-form-urlencoded)",
                                          "HTTP POST (multipart/form-data)",
                                          "HTTP POST (raw)",
                                          "HTTP PUT",
                                          "HTTP DELETE",
                                          "Mattermost"};
};

enum TWebhookContentType : uint8_t { wctManual, wctText, wctJSON };

template <>
struct TEnumDeclaration<TWebhookContentType> {
  static constexpr std::string_view Prefix = "wct";
  static constexpr std::array Names = {"wctManual", "wctText", "wctJSON"};
  static constexpr std::array Captions = {"(specify manually)", "text/plain", "application/json"};
};

struct TWebhookParameter {
  std::string Parameter;
  std::string Value;
};
using TWebhookParameterArray = std::vector<TWebhookParameter>;

struct TWebhookTarget {
  std::string URL;  // empty: the target sends nothing
  std::string AuthUser;
  std::string AuthPassword;
  TWebhookMethod Method = wmGET;
  TWebhookContentType ContentType = wctManual;
  std::string ManualContentType;
  std::string Destination;  // channel of the chat-service form
  std::string Payload;
  TWebhookParameterArray Parameters;
};

inline constexpr int WebhookTargetCount = 64;
using TWebhookTargetArray = std::array<TWebhookTarget, WebhookTargetCount>;

// The clipboard format of a copied target.
inline constexpr const char* WebhookTargetClipboardFormat = "QuintorWebhookTarget";

// A target as its object in the configuration, and back (never raises; missing or mistyped
// members read as empty).
IPersistentObject WebhookTargetToJSON(const TWebhookTarget& iTarget);
TWebhookTarget WebhookTargetFromJSON(const TPersistentObject& iObject);
// The clipboard copy: the configuration's object without the password, which would otherwise
// land in every program the user pastes into.
std::string WebhookTargetToClipboardText(const TWebhookTarget& iTarget);
// Raises "Not a valid JSON object" when the text is not an object.
TWebhookTarget WebhookTargetFromClipboardText(const std::string& iText);

// The request a set sends to a target, placeholders replaced and bodies encoded.
struct TWebhookRequest {
  TWebhookMethod Method = wmGET;
  std::string URL;
  std::string ContentType;
  std::string Body;
  std::vector<THTTPFormField> Fields;  // wmPOSTFormData
};
// Raises "Not a valid JSON object" for a JSON payload that does not parse.
TWebhookRequest BuildWebhookRequest(const TWebhookTarget& iTarget, const TSetParameterInfo& iInfo);

class TWebhooksConnectionConfigData
    : public TConnectionConfigDataClass<TWebhooksConnectionConfigData, TBaseParameterConnectionConfigData> {
 public:
  TWebhookTargetArray Targets;
  // A certificate file trusted in addition to the system's store.
  std::string CAFile;

  static const TConnectionClassAttributes& Attributes();
  static const TConnectionConfigFields& ConfigFields();

 protected:
  void DoEnumerateParameters(const TAddParameter& iAdd) const override;
};

// Threads: DoSetParameter on "UpdateQueue <ID>" only, so requests go out one after another.
class TWebhooksConnection : public TTypedConnection<TBaseParameterConnection, TWebhooksConnectionConfigData> {
 public:
  TWebhooksConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TWebhooksConnection() override;

  // Before Start; tests use short timeouts.
  void SetRequestLimits(const THTTPRequestLimits& iLimits) { fHTTP->SetLimits(iLimits); }

 protected:
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

 private:
  TWebhooksConnectionConfigData fConfig;
  // One handle for all targets: a target's server keeps its connection between sets.
  std::unique_ptr<TIdHTTPEx> fHTTP;
};

}  // namespace quintor
