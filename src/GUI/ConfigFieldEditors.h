#pragma once

// One generic editor per kind of configuration field: the plain fields of every connection
// dialog are built from the configuration class's field table, so a setting added to a table
// can be edited without writing a dialog for it.

#include <memory>
#include <string>

#include "Classes/BaseConnection.h"

class QWidget;

namespace quintor {

using TConnectionField = TConfigField<TBaseConnectionConfigData>;

// What a text that is no integer does to an integer field.
enum TIntegerFallback : uint8_t {
  ifError,  // OK fails with the conversion's message
  ifZero,   // reads as 0
  ifKeep,   // keeps the value the field had
};

// What the table cannot say about showing a field.
struct TFieldOptions {
  std::string Caption;  // the label; empty: made from the key ("PollInterval" -> "Poll Interval:")
  bool Masked = false;  // a password
  bool MultiLine = false;
  bool Hex = false;  // integers shown as four hexadecimal digits, 0 when not a number
  TIntegerFallback Fallback = ifError;
};

// "PollInterval" -> "Poll Interval:", "MQTT/ClientID" -> "Client ID:"; a Boolean gets no colon.
std::string CaptionOfKey(const std::string& iKey, TConfigFieldKind iKind);

// "'abc' is not a valid integer value"
std::string IntegerErrorText(const std::string& iText);
// A key that holds a secret ("Password", "AuthToken", "Token"): its edit is masked.
bool IsSecretKey(const std::string& iPath);

class TConfigFieldEditor {
 public:
  TConfigFieldEditor(std::string iPath, const TConnectionField& iField, TFieldOptions iOptions)
      : fPath(std::move(iPath)), fField(iField), fOptions(std::move(iOptions)) {}
  virtual ~TConfigFieldEditor() = default;

  // "Port", "MQTT/ClientID": also the editor widget's object name.
  const std::string& Path() const { return fPath; }
  const TConnectionField& Field() const { return fField; }
  const TFieldOptions& Options() const { return fOptions; }
  std::string Caption() const;
  // The caption without its colon, to name the field in a message.
  std::string FieldName() const;
  // The widget to put beside the caption (a check box carries its caption itself).
  virtual QWidget* Widget() const = 0;
  virtual bool HasOwnCaption() const { return false; }

  virtual void Load(const TBaseConnectionConfigData& iData) = 0;
  // Why the text cannot be stored, empty when it can.
  virtual std::string Validate() const { return {}; }
  virtual void Save(TBaseConnectionConfigData& ioData) const = 0;

 private:
  std::string fPath;
  const TConnectionField& fField;
  TFieldOptions fOptions;
};

// nullptr for a kind without a generic editor (objects, custom structures).
std::unique_ptr<TConfigFieldEditor> CreateConfigFieldEditor(const std::string& iPath, const TConnectionField& iField,
                                                            const TFieldOptions& iOptions, QWidget* iParent);

// The field at iPath ("MQTT/ClientID" goes through the object "MQTT"); nullptr when none.
const TConnectionField* FindConfigField(const TConnectionConfigFields& iTable, const std::string& iPath);

}  // namespace quintor
