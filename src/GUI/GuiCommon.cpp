/*
 * Implements the dialogs, the exception guard and the number conversion that the windows share.
 * Questions and messages go through one replaceable prompter, which by default opens modal Qt
 * boxes over the active window. RunGuarded reports through that same prompter, so replacing it
 * redirects error reports too.
 */
#include "GUI/GuiCommon.h"

#include <QApplication>
#include <QInputDialog>
#include <QLocale>
#include <QMessageBox>

#include <clocale>
#include <exception>

#include "GUI/SelectSingleItemForm.h"

namespace quintor {

namespace {

// Null when no window of the application is active; the dialog then opens without a parent.
QWidget* ActiveWindow() { return QApplication::activeWindow(); }

class TMessageBoxPrompter final : public IPrompter {
 public:
  bool AskConfirmation(const std::string& iText, bool iDefaultYes) override {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Confirmation"), ToQ(iText),
                    QMessageBox::Yes | QMessageBox::No, ActiveWindow());
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.setDefaultButton(iDefaultYes ? QMessageBox::Yes : QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
  }
  void ShowError(const std::string& iText) override {
    QMessageBox::critical(ActiveWindow(), QStringLiteral("Error"), ToQ(iText));
  }
  void ShowInformation(const std::string& iText) override {
    QMessageBox::information(ActiveWindow(), QStringLiteral("Information"), ToQ(iText));
  }
  std::optional<size_t> SelectItem(const std::string& iCaption, const std::string& iDescription,
                                   const std::vector<std::string>& iItems, int iPreselected) override {
    TSelectSingleItemForm form(ActiveWindow());
    form.setWindowTitle(ToQ(iCaption));
    form.SetDescription(iDescription);
    form.SetItems(iItems);
    form.SetItemIndex(iPreselected);
    // Accepting with nothing selected counts as cancelled; the check must come before the cast,
    // which would turn -1 into a huge index.
    if (form.exec() != QDialog::Accepted || form.GetItemIndex() < 0) return std::nullopt;
    return static_cast<size_t>(form.GetItemIndex());
  }
  std::optional<std::string> InputQuery(const std::string& iCaption, const std::string& iPrompt,
                                        const std::string& iDefault) override {
    // Tells a cancel from an empty text that was confirmed.
    bool ok = false;
    QString text =
        QInputDialog::getText(ActiveWindow(), ToQ(iCaption), ToQ(iPrompt), QLineEdit::Normal, ToQ(iDefault), &ok);
    if (!ok) return std::nullopt;
    return FromQ(text);
  }
};

std::unique_ptr<IPrompter>& CurrentPrompter() {
  static std::unique_ptr<IPrompter> prompter = std::make_unique<TMessageBoxPrompter>();
  return prompter;
}

}  // namespace

IPrompter& Prompter() { return *CurrentPrompter(); }

std::unique_ptr<IPrompter> SetPrompter(std::unique_ptr<IPrompter> iPrompter) {
  std::unique_ptr<IPrompter> previous = std::move(CurrentPrompter());
  // Null brings the message boxes back, so Prompter() has an object to dereference.
  CurrentPrompter() = iPrompter ? std::move(iPrompter) : std::make_unique<TMessageBoxPrompter>();
  return previous;
}

bool AskConfirmation(const std::string& iText, bool iDefaultYes) {
  return Prompter().AskConfirmation(iText, iDefaultYes);
}

void RunGuarded(const std::function<void()>& iAction) {
  try {
    iAction();
  } catch (const std::exception& e) {
    Prompter().ShowError(e.what());
  } catch (...) {
    Prompter().ShowError("Unknown error");
  }
}

void KeepNumbersLocaleFree() { std::setlocale(LC_NUMERIC, "C"); }

// Fifteen significant digits show 0.1 as 0.1 (with the locale's decimal sign), where seventeen
// would show 0.10000000000000001.
QString FormatLocaleNumber(double iValue) { return QLocale().toString(iValue, 'g', 15); }

// The user's locale is tried first, then the C form. On a German desktop "1,5" passes at the first
// try; "1.5" is refused there as grouping and read as 1.5 at the second.
std::optional<double> ParseLocaleNumber(const QString& iText) {
  QString text = iText.trimmed();
  bool ok = false;
  // "1.5" must not read as 15 where "." groups thousands.
  QLocale locale;
  locale.setNumberOptions(QLocale::RejectGroupSeparator);
  double value = locale.toDouble(text, &ok);
  if (ok) return value;
  value = QLocale::c().toDouble(text, &ok);
  if (ok) return value;
  return std::nullopt;
}

}  // namespace quintor
