/*
 * Builds a dialog page to suit one value type, fills it from the given value and turns the input
 * back into a typed value. The constructor creates the input widgets of that type alone, and
 * TryAccept reads them back by the same type. For strings, a pick list can fill the edit, and each
 * text change refreshes the caption beside it. The stored value changes only once the input has
 * been understood.
 */
#include "GUI/EditParameterValueForm.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "Classes/NumberText.h"
#include "GUI/GuiCommon.h"

namespace quintor {

std::vector<std::string> PickListEntries(const std::string& iPickList) {
  std::vector<std::string> entries;
  std::string line;
  for (char c : iPickList) {
    // CR and LF each end a line, and the empty line between the two is dropped: "a\r\nb" stores
    // "a" at the CR, finds nothing to store at the LF, and "b" is added after the loop.
    if (c == '\r' || c == '\n') {
      if (!line.empty()) entries.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) entries.push_back(line);
  return entries;
}

TEditParameterValueForm::TEditParameterValueForm(QWidget* iParent, const TParameterValue& iValue)
    : TEditParameterValueForm(iParent, TParameterValueDefinition::Create(iValue.ValueType), iValue) {}

TEditParameterValueForm::TEditParameterValueForm(QWidget* iParent, const TParameterValueDefinition& iDefinition,
                                                 const TParameterValue& iValue)
    : QDialog(iParent),
      fDefinition(iDefinition),
      fValue(TParameterValue::Create(iDefinition.ValueType)),
      fPages(new QStackedWidget(this)),
      fButtons(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this)) {
  setWindowTitle(QStringLiteral("Set Parameter Value"));
  setMinimumWidth(340);
  // Unset: the type's default; of another type: converted into this one.
  if (iValue.IsSet) fValue.Assign(iValue);

  auto* page = new QWidget(fPages);
  auto* form = new QFormLayout(page);
  // Widgets of the other types stay null, so fEdit exists on number and string pages, fBoolean on
  // the boolean page and fTrigger on the trigger page.
  switch (fDefinition.ValueType) {
    case pvtInteger:
    case pvtFloat:
      fEdit = new QLineEdit(page);
      fEdit->setText(fDefinition.ValueType == pvtInteger ? ToQ(IntToText(fValue.IntegerValue))
                                                         : FormatLocaleNumber(fValue.FloatValue));
      form->addRow(QStringLiteral("New value:"), fEdit);
      break;
    case pvtBoolean:
      fBoolean = new QComboBox(page);
      fBoolean->addItems({QStringLiteral("true"), QStringLiteral("false")});
      fBoolean->setCurrentIndex(fValue.BooleanValue ? 0 : 1);
      form->addRow(QStringLiteral("New value:"), fBoolean);
      break;
    case pvtString: {
      auto* row = new QWidget(page);
      auto* layout = new QHBoxLayout(row);
      layout->setContentsMargins(0, 0, 0, 0);
      fEdit = new QLineEdit(fValue.IsSet ? ToQ(fValue.StringValue) : QString(), row);
      fPick = new QToolButton(row);
      fPick->setText(QStringLiteral("..."));
      // The test is on the parsed entries, so a list made up of line breaks alone also hides the
      // button.
      fPick->setVisible(!PickListEntries(fDefinition.StringPickList).empty());
      fCaption = new QLabel(row);
      layout->addWidget(fEdit, 1);
      layout->addWidget(fPick);
      layout->addWidget(fCaption);
      form->addRow(QStringLiteral("New value:"), row);
      connect(fPick, &QToolButton::clicked, this, Guarded([this] { SelectFromPickList(); }));
      connect(fEdit, &QLineEdit::textChanged, this, Guarded([this] { UpdateCaption(); }));
      // The edit got its text before textChanged was connected, so the first caption has to be set
      // by hand.
      UpdateCaption();
      break;
    }
    case pvtTrigger:
      fTrigger = new QPushButton(QStringLiteral("Trigger"), page);
      form->addRow(fTrigger);
      connect(fTrigger, &QPushButton::clicked, this, Guarded([this] { TryAccept(); }));
      break;
  }
  fPages->addWidget(page);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(fPages);
  layout->addWidget(fButtons);
  // The trigger page closes through its own button.
  fButtons->button(QDialogButtonBox::Ok)->setVisible(fDefinition.ValueType != pvtTrigger);
  connect(fButtons, &QDialogButtonBox::accepted, this, Guarded([this] { TryAccept(); }));
  connect(fButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  if (fEdit) fEdit->setFocus();
}

// A refused text returns before fValue is touched. After Cancel, GetValue therefore still gives
// the value the constructor prepared, and a caller has to look at the dialog result to tell the
// two apart.
bool TEditParameterValueForm::TryAccept() {
  TParameterValue value = TParameterValue::Create(fDefinition.ValueType);
  switch (fDefinition.ValueType) {
    case pvtInteger: {
      std::string text = FromQ(fEdit->text().trimmed());
      std::optional<int64_t> number = TextToInt64(text);
      if (!number) {
        Prompter().ShowError("New value: '" + text + "' is not a valid integer value.");
        fEdit->setFocus();
        return false;
      }
      value = TParameterValue(*number);
      break;
    }
    case pvtFloat: {
      std::optional<double> number = ParseLocaleNumber(fEdit->text());
      if (!number) {
        Prompter().ShowError("New value: '" + FromQ(fEdit->text().trimmed()) +
                             "' is not a valid floating point value.");
        fEdit->setFocus();
        return false;
      }
      value = TParameterValue(*number);
      break;
    }
    // Index 0 is "true", the order in which the constructor adds the two items.
    case pvtBoolean: value = TParameterValue(fBoolean->currentIndex() == 0); break;
    // Unlike the numbers, a string is taken untrimmed, and an empty one is accepted.
    case pvtString: value = TParameterValue(FromQ(fEdit->text())); break;
    case pvtTrigger: value = TParameterValue::NewTrigger(); break;
  }
  fValue = value;
  accept();
  return true;
}

// Needs a page with fEdit once the pick list has entries. The lists values and items run in
// parallel: an entry "1" with the caption "On" is offered as "1 - On", but the index chosen leads
// back to the plain "1".
void TEditParameterValueForm::SelectFromPickList() {
  std::vector<std::string> values = PickListEntries(fDefinition.StringPickList);
  if (values.empty()) return;
  std::vector<std::string> items;
  int current = -1;
  std::string text = FromQ(fEdit->text());
  for (const std::string& entry : values) {
    std::string caption = TParameterValue(entry).ToCaptionWithDefinition(fDefinition);
    std::string item = entry;
    if (caption != entry) item.append(" - ").append(caption);
    items.push_back(item);
    // Stays -1 when the current text is no entry; among equal entries the last one is preselected.
    if (entry == text) current = static_cast<int>(items.size()) - 1;
  }
  std::optional<size_t> chosen = Prompter().SelectItem("Select Value", "", items, current);
  // A cancelled selection leaves the text alone. A changed text emits textChanged, which updates
  // the caption as typing does.
  if (chosen && *chosen < values.size()) fEdit->setText(ToQ(values[*chosen]));
}

void TEditParameterValueForm::UpdateCaption() {
  std::string text = FromQ(fEdit->text());
  std::string caption = TParameterValue(text).ToCaptionWithDefinition(fDefinition);
  // A caption equal to the text would say the same thing twice, so the label is emptied instead.
  fCaption->setText(caption != text ? ToQ(caption) : QString());
}

}  // namespace quintor
