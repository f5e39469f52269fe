#include "GUI/ConfigFieldEditors.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpressionValidator>

#include <charconv>

#include "Classes/Exceptions.h"
#include "GUI/GuiCommon.h"

namespace quintor {

namespace {

constexpr int64_t kPortMin = 1;
constexpr int64_t kPortMax = 65535;

bool ParseInteger(const std::string& iText, int iBase, int64_t& oValue) {
  const char* begin = iText.data();
  const char* end = begin + iText.size();
  auto [ptr, ec] = std::from_chars(begin, end, oValue, iBase);
  return ec == std::errc() && ptr == end && !iText.empty();
}

std::string Trimmed(const QString& iText) { return FromQ(iText.trimmed()); }

class TIntegerEditor final : public TConfigFieldEditor {
 public:
  TIntegerEditor(const std::string& iPath, const TConnectionField& iField, const TFieldOptions& iOptions,
                 QWidget* iParent)
      : TConfigFieldEditor(iPath, iField, iOptions), fEdit(new QLineEdit(iParent)) {
    // Digits only (and a sign where the range has negative numbers).
    const char* pattern = iOptions.Hex ? "[0-9a-fA-F]{0,8}" : (iField.Min < 0 ? "-?[0-9]{0,10}" : "[0-9]{0,10}");
    fEdit->setValidator(new QRegularExpressionValidator(QRegularExpression(QString::fromLatin1(pattern)), fEdit));
    if (iOptions.Hex) fEdit->setMaxLength(4);
  }
  QWidget* Widget() const override { return fEdit; }
  void Load(const TBaseConnectionConfigData& iData) override {
    fLoaded = std::get<int64_t>(Field().Get(iData));
    fEdit->setText(ToQ(Options().Hex ? Format("%.4x", fLoaded) : Format("%d", fLoaded)));
  }
  std::string Validate() const override {
    int64_t value = 0;
    // Named by its field: a dialog has several number fields, often on several pages.
    if (!Read(value)) return FieldName() + ": " + IntegerErrorText(Trimmed(fEdit->text()));
    // Ports: every dialog refuses what no socket can use, listeners included (0 would leave
    // the user guessing which port the system chose).
    const bool port = Field().IntegerRead == cirPort;
    const int64_t min = port ? kPortMin : Field().Min;
    const int64_t max = port ? kPortMax : Field().Max;
    if ((port || Field().Checked) && (value < min || value > max)) {
      return Format("%s must be a number from %d to %d (not %d).", FieldName(), min, max, value);
    }
    return {};
  }
  void Save(TBaseConnectionConfigData& ioData) const override {
    int64_t value = 0;
    if (!Read(value)) throw Exception(IntegerErrorText(Trimmed(fEdit->text())));
    Field().Set(ioData, value);
  }

 private:
  bool Read(int64_t& oValue) const {
    const std::string text = Trimmed(fEdit->text());
    if (ParseInteger(text, Options().Hex ? 16 : 10, oValue)) return true;
    if (Options().Hex || Options().Fallback == ifZero) {
      oValue = 0;
      return true;
    }
    if (Options().Fallback == ifKeep) {
      oValue = fLoaded;
      return true;
    }
    return false;
  }

  QLineEdit* fEdit;
  int64_t fLoaded = 0;
};

class TStringEditor final : public TConfigFieldEditor {
 public:
  TStringEditor(const std::string& iPath, const TConnectionField& iField, const TFieldOptions& iOptions,
                QWidget* iParent)
      : TConfigFieldEditor(iPath, iField, iOptions) {
    if (iOptions.MultiLine) {
      fText = new QPlainTextEdit(iParent);
      fText->setLineWrapMode(QPlainTextEdit::NoWrap);
    } else {
      fEdit = new QLineEdit(iParent);
      // Secrets are masked whichever dialog shows them, the generic ones included.
      if (iOptions.Masked || IsSecretKey(iPath)) fEdit->setEchoMode(QLineEdit::Password);
    }
  }
  QWidget* Widget() const override { return fEdit ? static_cast<QWidget*>(fEdit) : fText; }
  void Load(const TBaseConnectionConfigData& iData) override {
    const QString text = ToQ(std::get<std::string>(Field().Get(iData)));
    if (fEdit)
      fEdit->setText(text);
    else
      fText->setPlainText(text);
  }
  void Save(TBaseConnectionConfigData& ioData) const override {
    Field().Set(ioData, FromQ(fEdit ? fEdit->text() : fText->toPlainText()));
  }

 private:
  QLineEdit* fEdit = nullptr;
  QPlainTextEdit* fText = nullptr;
};

class TBooleanEditor final : public TConfigFieldEditor {
 public:
  TBooleanEditor(const std::string& iPath, const TConnectionField& iField, const TFieldOptions& iOptions,
                 QWidget* iParent)
      : TConfigFieldEditor(iPath, iField, iOptions), fBox(new QCheckBox(ToQ(Caption()), iParent)) {}
  QWidget* Widget() const override { return fBox; }
  bool HasOwnCaption() const override { return true; }
  void Load(const TBaseConnectionConfigData& iData) override { fBox->setChecked(std::get<bool>(Field().Get(iData))); }
  void Save(TBaseConnectionConfigData& ioData) const override { Field().Set(ioData, fBox->isChecked()); }

 private:
  QCheckBox* fBox;
};

class TEnumEditor final : public TConfigFieldEditor {
 public:
  TEnumEditor(const std::string& iPath, const TConnectionField& iField, const TFieldOptions& iOptions, QWidget* iParent)
      : TConfigFieldEditor(iPath, iField, iOptions), fCombo(new QComboBox(iParent)) {
    const auto& captions = iField.EnumCaptions.empty() ? iField.EnumKeys : iField.EnumCaptions;
    for (const auto& caption : captions) fCombo->addItem(ToQ(caption));
  }
  QWidget* Widget() const override { return fCombo; }
  void Load(const TBaseConnectionConfigData& iData) override {
    fCombo->setCurrentIndex(static_cast<int>(std::get<int64_t>(Field().Get(iData))));
  }
  void Save(TBaseConnectionConfigData& ioData) const override {
    if (fCombo->currentIndex() >= 0) Field().Set(ioData, int64_t{fCombo->currentIndex()});
  }

 private:
  QComboBox* fCombo;
};

// One item per line; empty lines are dropped.
class TStringListEditor final : public TConfigFieldEditor {
 public:
  TStringListEditor(const std::string& iPath, const TConnectionField& iField, const TFieldOptions& iOptions,
                    QWidget* iParent)
      : TConfigFieldEditor(iPath, iField, iOptions), fText(new QPlainTextEdit(iParent)) {
    fText->setLineWrapMode(QPlainTextEdit::NoWrap);
  }
  QWidget* Widget() const override { return fText; }
  void Load(const TBaseConnectionConfigData& iData) override {
    QStringList lines;
    const TConfigValue value = Field().Get(iData);  // held: the loop only borrows the list
    for (const auto& item : std::get<std::vector<std::string>>(value)) lines << ToQ(item);
    fText->setPlainText(lines.join(QLatin1Char('\n')));
  }
  void Save(TBaseConnectionConfigData& ioData) const override {
    std::vector<std::string> items;
    for (const QString& line : fText->toPlainText().split(QLatin1Char('\n'))) {
      QString item = line;
      if (item.endsWith(QLatin1Char('\r'))) item.chop(1);
      if (!item.trimmed().isEmpty()) items.push_back(FromQ(item));
    }
    Field().Set(ioData, std::move(items));
  }

 private:
  QPlainTextEdit* fText;
};

}  // namespace

std::string CaptionOfKey(const std::string& iKey, TConfigFieldKind iKind) {
  const std::string name = iKey.substr(iKey.rfind('/') == std::string::npos ? 0 : iKey.rfind('/') + 1);
  std::string caption;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool upper = c >= 'A' && c <= 'Z';
    // A word starts at an upper-case letter after a lower-case one, or before a lower-case one
    // after a run of capitals ("CAFile" -> "CA File").
    if (i > 0 && upper) {
      const char before = name[i - 1];
      const bool lowerBefore = before >= 'a' && before <= 'z';
      const bool capsRun = before >= 'A' && before <= 'Z' && i + 1 < name.size() && name[i + 1] >= 'a' &&
                           name[i + 1] <= 'z' && !(i == 1);
      if (lowerBefore || capsRun) caption += ' ';
    }
    caption += c;
  }
  return iKind == cfkBoolean ? caption : caption + ":";
}

bool IsSecretKey(const std::string& iPath) {
  const std::string key = iPath.substr(iPath.rfind('/') == std::string::npos ? 0 : iPath.rfind('/') + 1);
  for (const char* secret : {"Password", "Token", "Secret"})
    if (key.find(secret) != std::string::npos) return true;
  return false;
}

std::string IntegerErrorText(const std::string& iText) { return Format("'%s' is not a valid integer value", iText); }

std::string TConfigFieldEditor::Caption() const {
  return fOptions.Caption.empty() ? CaptionOfKey(fPath, fField.Kind) : fOptions.Caption;
}

std::string TConfigFieldEditor::FieldName() const {
  std::string name = Caption();
  if (!name.empty() && name.back() == ':') name.pop_back();
  return name;
}

std::unique_ptr<TConfigFieldEditor> CreateConfigFieldEditor(const std::string& iPath, const TConnectionField& iField,
                                                            const TFieldOptions& iOptions, QWidget* iParent) {
  std::unique_ptr<TConfigFieldEditor> editor;
  switch (iField.Kind) {
    case cfkInteger: editor = std::make_unique<TIntegerEditor>(iPath, iField, iOptions, iParent); break;
    case cfkString: editor = std::make_unique<TStringEditor>(iPath, iField, iOptions, iParent); break;
    case cfkBoolean: editor = std::make_unique<TBooleanEditor>(iPath, iField, iOptions, iParent); break;
    case cfkEnum: editor = std::make_unique<TEnumEditor>(iPath, iField, iOptions, iParent); break;
    case cfkStringList: editor = std::make_unique<TStringListEditor>(iPath, iField, iOptions, iParent); break;
    case cfkObject:
    case cfkCustom: return nullptr;
  }
  editor->Widget()->setObjectName(ToQ(iPath));
  return editor;
}

const TConnectionField* FindConfigField(const TConnectionConfigFields& iTable, const std::string& iPath) {
  const std::vector<TConnectionField>* fields = &iTable.Fields();
  std::string rest = iPath;
  while (true) {
    const size_t slash = rest.find('/');
    const std::string key = rest.substr(0, slash);
    const TConnectionField* found = nullptr;
    for (const auto& field : *fields)
      if (field.Key == key) found = &field;
    if (!found || slash == std::string::npos) return found;
    fields = &found->Children;
    rest = rest.substr(slash + 1);
  }
}

}  // namespace quintor
