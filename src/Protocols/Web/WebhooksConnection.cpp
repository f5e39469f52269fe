#include "Protocols/Web/WebhooksConnection.h"

#include <algorithm>

#include "Classes/NumberText.h"
#include "Classes/Utils.h"

namespace quintor {

namespace {

constexpr int WebhookTimeoutMs = 10000;

// A text as the inside of a JSON string literal: quotes, backslashes and control characters
// escaped, everything else (UTF-8 included) as it is.
std::string JSONStringContent(const std::string& iText) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(iText.size());
  for (char c : iText) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// The set request with every value a placeholder stands for escaped for a JSON string, so a
// value holding a quote cannot end the string it is placed in.
TSetParameterInfo JSONEscapedValues(const TSetParameterInfo& iInfo) {
  TSetParameterInfo escaped;
  escaped.Parameter = JSONStringContent(iInfo.Parameter);
  escaped.Value = TParameterValue(JSONStringContent(iInfo.Value.ToString()));
  escaped.SourceConnection = JSONStringContent(iInfo.SourceConnection);
  escaped.SourceParameter = JSONStringContent(iInfo.SourceParameter);
  escaped.SourceValue = TParameterValue(JSONStringContent(iInfo.SourceValue.ToString()));
  escaped.Description = JSONStringContent(iInfo.Description);
  return escaped;
}

// "application/json", "application/problem+json; charset=utf-8" and the like.
bool IsJSONMediaType(const std::string& iContentType) {
  std::string type = LowerCaseAscii(iContentType.substr(0, iContentType.find(';')));
  const size_t first = type.find_first_not_of(" \t");
  const size_t last = type.find_last_not_of(" \t");
  if (first == std::string::npos) return false;
  type = type.substr(first, last - first + 1);
  return type == "application/json" || type.ends_with("+json");
}

// Placeholders in every string value of the document (member names stay as they are).
void ReplaceInStrings(TPersistentStorage& ioNode, const TSetParameterInfo& iInfo) {
  switch (ioNode.GetType()) {
    case ptString: {
      auto& text = static_cast<TPersistentString&>(ioNode);
      text.SetValue(iInfo.ReplaceValues(text.GetValue()));
      break;
    }
    case ptArray:
      for (const auto& item : static_cast<TPersistentArray&>(ioNode))
        if (item) ReplaceInStrings(*item, iInfo);
      break;
    case ptObject:
      for (const auto& member : static_cast<TPersistentObject&>(ioNode).Members())
        if (member.second) ReplaceInStrings(*member.second, iInfo);
      break;
    default: break;
  }
}

std::string RawPayload(const TWebhookTarget& iTarget, const TSetParameterInfo& iInfo, std::string& oContentType) {
  switch (iTarget.ContentType) {
    case wctText: oContentType = "text/plain"; return iInfo.ReplaceValues(iTarget.Payload);
    case wctJSON: {
      oContentType = "application/json";
      IPersistentStorage document = ParsePersistentJSON(iTarget.Payload);
      ReplaceInStrings(*document, iInfo);
      return document->AsJSon(true, true);
    }
    case wctManual: break;
  }
  oContentType = iTarget.ManualContentType;
  if (IsJSONMediaType(oContentType)) return JSONEscapedValues(iInfo).ReplaceValues(iTarget.Payload);
  return iInfo.ReplaceValues(iTarget.Payload);
}

std::string JoinPairs(const TWebhookParameterArray& iParameters, const TSetParameterInfo& iInfo, bool iForm) {
  std::string text;
  for (const auto& parameter : iParameters) {
    if (!text.empty()) text += '&';
    const std::string value = iInfo.ReplaceValues(parameter.Value);
    if (iForm) {
      text += EncodeFormValue(parameter.Parameter) + "=" + EncodeFormValue(value);
    } else {
      // The name goes as configured: a user may have encoded it already.
      text += parameter.Parameter + "=" + EncodeQueryValue(value);
    }
  }
  return text;
}

std::string ContentTypeText(const TWebhookTarget& iTarget) {
  if (iTarget.ContentType == wctManual) return iTarget.ManualContentType;
  return TEnum<TWebhookContentType>::ToKey(iTarget.ContentType);
}

void WriteTargets(const TWebhooksConnectionConfigData& iSelf, TPersistentObject& oConfig) {
  auto array = NewPersistentArray();
  for (const auto& target : iSelf.Targets) array->Add(WebhookTargetToJSON(target));
  oConfig.SetArray("Targets", array);
}

void ReadTargets(TWebhooksConnectionConfigData& ioSelf, const TPersistentObject& iConfig) {
  ioSelf.Targets.fill(TWebhookTarget{});
  const IPersistentArray array = iConfig.FindArrayOrEmpty("Targets");
  const int count = std::min(array->GetCount(), WebhookTargetCount);
  for (int i = 0; i < count; ++i) {
    const auto& item = array->GetItem(i);
    if (item && item->GetType() == ptObject)
      ioSelf.Targets[static_cast<size_t>(i)] = WebhookTargetFromJSON(static_cast<const TPersistentObject&>(*item));
  }
}

}  // namespace

IPersistentObject WebhookTargetToJSON(const TWebhookTarget& iTarget) {
  auto object = NewPersistentObject();
  object->SetString("URL", iTarget.URL);
  object->SetString("AuthUser", iTarget.AuthUser);
  object->SetString("AuthPassword", iTarget.AuthPassword);
  object->SetString("Method", TEnum<TWebhookMethod>::ToKey(iTarget.Method));
  object->SetString("ContentType", ContentTypeText(iTarget));
  object->SetString("Destination", iTarget.Destination);
  object->SetString("Payload", iTarget.Payload);
  if (!iTarget.Parameters.empty()) {
    auto parameters = NewPersistentArray();
    for (const auto& parameter : iTarget.Parameters) {
      auto entry = parameters->AddObject();
      entry->SetString("Parameter", parameter.Parameter);
      entry->SetString("Value", parameter.Value);
    }
    object->SetArray("Parameters", parameters);
  }
  return object;
}

TWebhookTarget WebhookTargetFromJSON(const TPersistentObject& iObject) {
  TWebhookTarget target;
  target.URL = iObject.FindString("URL", "");
  target.AuthUser = iObject.FindString("AuthUser", "");
  target.AuthPassword = iObject.FindString("AuthPassword", "");
  target.Method = TEnum<TWebhookMethod>::FromKeyDef(iObject.FindString("Method", ""), wmGET);
  const std::string contentType = iObject.FindString("ContentType", "");
  if (contentType == "Text") {
    target.ContentType = wctText;
  } else if (contentType == "JSON") {
    target.ContentType = wctJSON;
  } else {
    // Any other text is a content type of the user's own, "Manual" and nothing included.
    target.ContentType = wctManual;
    target.ManualContentType = contentType;
  }
  target.Destination = iObject.FindString("Destination", "");
  target.Payload = iObject.FindString("Payload", "");
  const IPersistentArray parameters = iObject.FindArrayOrEmpty("Parameters");
  for (const auto& item : *parameters) {
    if (!item || item->GetType() != ptObject) continue;
    const auto& entry = static_cast<const TPersistentObject&>(*item);
    target.Parameters.push_back({entry.FindString("Parameter", ""), entry.FindString("Value", "")});
  }
  return target;
}

std::string WebhookTargetToClipboardText(const TWebhookTarget& iTarget) {
  auto object = WebhookTargetToJSON(iTarget);
  object->DeleteValue("AuthPassword");
  return object->AsJSon(true, true);
}

TWebhookTarget WebhookTargetFromClipboardText(const std::string& iText) {
  const IPersistentStorage node = ParsePersistentJSON(iText);
  if (node->GetType() != ptObject) throw Exception("Not a valid JSON object");
  return WebhookTargetFromJSON(static_cast<const TPersistentObject&>(*node));
}

TWebhookRequest BuildWebhookRequest(const TWebhookTarget& iTarget, const TSetParameterInfo& iInfo) {
  TWebhookRequest request;
  request.Method = iTarget.Method;
  request.URL = iTarget.URL;
  switch (iTarget.Method) {
    case wmGET: request.URL = ReplaceURLQuery(iTarget.URL, JoinPairs(iTarget.Parameters, iInfo, false)); break;
    case wmPOST:
      request.ContentType = "application/x-www-form-urlencoded";
      request.Body = JoinPairs(iTarget.Parameters, iInfo, true);
      break;
    case wmPOSTFormData:
      for (const auto& parameter : iTarget.Parameters)
        request.Fields.push_back({parameter.Parameter, iInfo.ReplaceValues(parameter.Value)});
      break;
    case wmPOSTRaw:
    case wmPUT: request.Body = RawPayload(iTarget, iInfo, request.ContentType); break;
    case wmDELETE: break;
    case wmMattermost: {
      std::string text = iInfo.ReplaceValues(iTarget.Payload);
      for (size_t pos = 0; (pos = text.find("\r\n", pos)) != std::string::npos;) text.erase(pos, 1);
      // Characters beyond ASCII travel as UTF-8; line breaks and other control characters are
      // escaped, as a chat server's JSON reader insists.
      request.Body = "{\"text\":\"" + JSONStringContent(text) + "\"";
      if (!iTarget.Destination.empty())
        request.Body += ",\"channel\":\"" + JSONStringContent(iTarget.Destination) + "\"";
      request.Body += "}";
      request.ContentType = "application/json";
      break;
    }
  }
  return request;
}

// --- TWebhooksConnectionConfigData ---

const TConnectionClassAttributes& TWebhooksConnectionConfigData::Attributes() {
  static const TConnectionClassAttributes sAttributes{.Parent = &TBaseParameterConnectionConfigData::Attributes(),
                                                      .ID = "Webhooks",
                                                      .Category = "Notifications",
                                                      .Description = "Webhooks"};
  return sAttributes;
}

const TConnectionConfigFields& TWebhooksConnectionConfigData::ConfigFields() {
  using F = TConnectionConfigField<TWebhooksConnectionConfigData>;
  using Self = TWebhooksConnectionConfigData;
  static const TConnectionConfigFields sFields = TBaseParameterConnectionConfigData::ConfigFields().With({
      F::Custom("Targets", WriteTargets, ReadTargets, [](Self& ioSelf) { ioSelf.Targets.fill(TWebhookTarget{}); }),
      F::String("CAFile", &Self::CAFile),
  });
  return sFields;
}

void TWebhooksConnectionConfigData::DoEnumerateParameters(const TAddParameter& iAdd) const {
  TBaseParameterConnectionConfigData::DoEnumerateParameters(iAdd);
  for (int n = 1; n <= WebhookTargetCount; ++n)
    // The description is shown in listings and views: no key of the URL in it.
    iAdd(TParameterInfo(Format("target/%d", n), Format("Target %d", n),
                        RedactURL(Targets[static_cast<size_t>(n - 1)].URL), TParameterValueDefinition::NewString(),
                        {tsCanWrite}));
}

// --- TWebhooksConnection ---

TWebhooksConnection::TWebhooksConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TTypedConnection(iContext, iConfigData),
      fConfig(TypedConfigData()),
      fHTTP(std::make_unique<TIdHTTPEx>(WebhookTimeoutMs, true)) {
  fHTTP->SetCAFile(fConfig.CAFile);
  // A request waiting on a slow server gives up as soon as the connection stops.
  fHTTP->SetAbortCheck([this] { return IsStopping(); });
}

TWebhooksConnection::~TWebhooksConnection() = default;

void TWebhooksConnection::DoSetParameter(TSetParameterInfo& ioInfo) {
  TTypedConnection::DoSetParameter(ioInfo);
  TRegularExpressionMatch match;
  if (!ioInfo.Matches("target/(\\d+)", match)) return;
  const auto number = TextToInt32(match.Group(1));
  if (!number || *number < 1 || *number > WebhookTargetCount) return;
  const TWebhookTarget& target = fConfig.Targets[static_cast<size_t>(*number - 1)];
  if (target.URL.empty()) return;

  const TWebhookRequest request = BuildWebhookRequest(target, ioInfo);
  fHTTP->SetCredentials(target.AuthUser, target.AuthPassword);
  switch (request.Method) {
    case wmGET: fHTTP->Get(request.URL); break;
    case wmPOSTFormData: fHTTP->PostMultipart(request.URL, request.Fields); break;
    case wmPUT: fHTTP->Put(request.URL, request.ContentType, request.Body); break;
    case wmDELETE: fHTTP->Delete(request.URL); break;
    case wmPOST:
    case wmPOSTRaw:
    case wmMattermost: fHTTP->Post(request.URL, request.ContentType, request.Body); break;
  }
  ioInfo.Handled = true;
  ioInfo.Echo = true;
}

static const bool sRegistered = TConnectionTypeRegistry::RegisterConnectionType(
    TConnectionTypeInfo::Create<TWebhooksConnection, TWebhooksConnectionConfigData>());

}  // namespace quintor
