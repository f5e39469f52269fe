#pragma once

// The program's clipboard formats, each a MIME type of its own, carried together with plain
// text in one QMimeData so that other programs see the text and our windows see the data.

#include <string>
#include <vector>

#include "Classes/PersistentStorage.h"

namespace quintor {

inline constexpr const char* cfParameter = "Quintor_Parameter";
inline constexpr const char* cfConverterConnectionRuleDestination = "Quintor_ConverterConnectionRuleDestination";
inline constexpr const char* cfConverterRuleFolder = "Quintor_ConverterRuleFolder";
inline constexpr const char* cfWebhookTarget = "QuintorWebhookTarget";
inline constexpr const char* cfSMTPTarget = "QuintorSMPTTarget";

// "Quintor_Parameter" -> "application/x-quintor-parameter"; raises for a name not registered.
std::string ClipboardMimeType(const std::string& iFormatName);

struct TClipboardItem {
  std::string FormatName;
  IPersistentStorage Node;  // offered as its JSON text
};

// Empties the clipboard once and places every item and the plain text in one step.
void PutOnClipboard(const std::vector<TClipboardItem>& iItems, const std::string& iPlainText);
void PutTextOnClipboard(const std::string& iText);
bool ClipboardHasFormat(const std::string& iFormatName);
// The format's JSON; raises "Cannot read clipboard data: %d" when it is offered but does not
// read as JSON.
IPersistentStorage ReadClipboardJSON(const std::string& iFormatName);
std::string ClipboardText();

}  // namespace quintor
