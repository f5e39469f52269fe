#include "GUI/Clipboard.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>

#include <array>
#include <utility>

#include "Classes/Exceptions.h"
#include "Classes/FormatString.h"
#include "GUI/GuiCommon.h"

namespace quintor {

namespace {

constexpr std::array<std::pair<const char*, const char*>, 5> kFormats = {{
    {cfParameter, "application/x-quintor-parameter"},
    {cfConverterConnectionRuleDestination, "application/x-quintor-converter-connection-rule-destination"},
    {cfConverterRuleFolder, "application/x-quintor-converter-rule-folder"},
    {cfWebhookTarget, "application/x-quintor-webhook-target"},
    {cfSMTPTarget, "application/x-quintor-smtp-target"},
}};

}  // namespace

std::string ClipboardMimeType(const std::string& iFormatName) {
  for (const auto& [name, mime] : kFormats)
    if (iFormatName == name) return mime;
  throw Exception(Format("Unknown clipboard format: %s", iFormatName));
}

void PutOnClipboard(const std::vector<TClipboardItem>& iItems, const std::string& iPlainText) {
  auto* data = new QMimeData;
  for (const auto& item : iItems) {
    std::string json = item.Node ? item.Node->AsJSon() : std::string("null");
    data->setData(ToQ(ClipboardMimeType(item.FormatName)), QByteArray::fromStdString(json));
  }
  data->setText(ToQ(iPlainText));
  QApplication::clipboard()->setMimeData(data);
}

void PutTextOnClipboard(const std::string& iText) { QApplication::clipboard()->setText(ToQ(iText)); }

bool ClipboardHasFormat(const std::string& iFormatName) {
  const QMimeData* data = QApplication::clipboard()->mimeData();
  return data && data->hasFormat(ToQ(ClipboardMimeType(iFormatName)));
}

IPersistentStorage ReadClipboardJSON(const std::string& iFormatName) {
  const QMimeData* data = QApplication::clipboard()->mimeData();
  QString mime = ToQ(ClipboardMimeType(iFormatName));
  if (!data || !data->hasFormat(mime)) return nullptr;
  try {
    return ParsePersistentJSON(data->data(mime).toStdString());
  } catch (const std::exception&) {
    // There is no system error code here; 0 says the data itself was unreadable.
    throw Exception(Format("Cannot read clipboard data: %d", 0));
  }
}

std::string ClipboardText() { return FromQ(QApplication::clipboard()->text()); }

}  // namespace quintor
