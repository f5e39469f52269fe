/*
 * Holds the helpers shared by the dialogs: prompts, guarded calls, tab handling and number texts.
 * Prompts go through one replaceable prompter, which by default opens modal message boxes.
 * RunGuarded reports exceptions through that same prompter, so replacing it redirects error
 * reports too. The number functions follow the user's locale, independently of the C library's
 * numeric locale.
 */
#include "GUI/GuiCommon.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QInputDialog>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>

#include <clocale>
#include <exception>

#include "GUI/SelectSingleItemForm.h"

namespace quintor {

namespace {

// Null while no window of the application is active; the boxes then open without a parent.
QWidget* ActiveWindow() { return QApplication::activeWindow(); }

class TMessageBoxPrompter final : public IPrompter {
 public:
  bool AskConfirmation(const std::string& iText, bool iDefaultYes) override {
    auto box = NewMessageBox(QMessageBox::Question, QStringLiteral("Confirmation"), ToQ(iText),
                             QMessageBox::Yes | QMessageBox::No, ActiveWindow());
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    box->setDefaultButton(iDefaultYes ? QMessageBox::Yes : QMessageBox::No);
    // Escape or closing the box counts as No, since No is the one button with that role.
    return box->exec() == QMessageBox::Yes;
  }
  void ShowError(const std::string& iText) override {
    NewMessageBox(QMessageBox::Critical, QStringLiteral("Error"), ToQ(iText), QMessageBox::Ok, ActiveWindow())->exec();
  }
  void ShowInformation(const std::string& iText) override {
    NewMessageBox(QMessageBox::Information, QStringLiteral("Information"), ToQ(iText), QMessageBox::Ok, ActiveWindow())
        ->exec();
  }
  std::optional<size_t> SelectItem(const std::string& iCaption, const std::string& iDescription,
                                   const std::vector<std::string>& iItems, int iPreselected) override {
    TSelectSingleItemForm form(ActiveWindow());
    form.setWindowTitle(ToQ(iCaption));
    form.SetDescription(iDescription);
    form.SetItems(iItems);
    form.SetItemIndex(iPreselected);
    // OK with nothing selected is treated like Cancel, which also keeps a negative index from
    // being cast to size_t.
    if (form.exec() != QDialog::Accepted || form.GetItemIndex() < 0) return std::nullopt;
    return static_cast<size_t>(form.GetItemIndex());
  }
  std::optional<std::string> InputQuery(const std::string& iCaption, const std::string& iPrompt,
                                        const std::string& iDefault) override {
    bool ok = false;
    QString text =
        QInputDialog::getText(ActiveWindow(), ToQ(iCaption), ToQ(iPrompt), QLineEdit::Normal, ToQ(iDefault), &ok);
    // The flag tells Cancel from an empty answer: OK on an empty field returns "", not nullopt.
    if (!ok) return std::nullopt;
    return FromQ(text);
  }
};

// Created on first use, so it is ready even for calls during static initialisation. It returns a
// reference to the pointer itself so that SetPrompter can exchange it.
std::unique_ptr<IPrompter>& CurrentPrompter() {
  static std::unique_ptr<IPrompter> prompter = std::make_unique<TMessageBoxPrompter>();
  return prompter;
}

}  // namespace

IPrompter& Prompter() { return *CurrentPrompter(); }

// The caller gets the previous prompter and can put it back later. Null restores the message
// boxes, so Prompter() has an object to dereference after the exchange.
std::unique_ptr<IPrompter> SetPrompter(std::unique_ptr<IPrompter> iPrompter) {
  std::unique_ptr<IPrompter> previous = std::move(CurrentPrompter());
  CurrentPrompter() = iPrompter ? std::move(iPrompter) : std::make_unique<TMessageBoxPrompter>();
  return previous;
}

std::unique_ptr<QMessageBox> NewMessageBox(QMessageBox::Icon iIcon, const QString& iTitle, const QString& iText,
                                           QMessageBox::StandardButtons iButtons, QWidget* iParent) {
  auto box = std::make_unique<QMessageBox>(iIcon, iTitle, iText, iButtons, iParent);
  // The window manager shows the title with the program's name, in a bold font, beside an icon
  // and three buttons; a box sizes itself to its text only, so a spacer holds it that wide.
  QFont titleFont = box->font();
  titleFont.setBold(true);
  const QString shown = iTitle + QStringLiteral(" \u2014 ") + QApplication::applicationDisplayName();
  // With a title 200 pixels wide and a font height of 20, the spacer is 200 + 6 * 20 = 320 pixels
  // wide. It goes into a new last row across all columns, leaving the existing cells in place.
  const int width = QFontMetrics(titleFont).horizontalAdvance(shown) + 6 * QFontMetrics(titleFont).height();
  if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0, 1,
                  grid->columnCount());
  return box;
}

// Covers the children that exist at the time of the call, at any depth, so it belongs after the
// dialog is built.
void KeepTabForFocus(QWidget& iDialog) {
  for (auto* view : iDialog.findChildren<QAbstractItemView*>()) view->setTabKeyNavigation(false);
  for (auto* text : iDialog.findChildren<QPlainTextEdit*>()) text->setTabChangesFocus(true);
}

bool AskConfirmation(const std::string& iText, bool iDefaultYes) {
  return Prompter().AskConfirmation(iText, iDefaultYes);
}

// Qt does not support exceptions passing through its event loop, so slots end them here.
void RunGuarded(const std::function<void()>& iAction) {
  try {
    iAction();
  } catch (const std::exception& e) {
    Prompter().ShowError(e.what());
  } catch (...) {
    Prompter().ShowError("Unknown error");
  }
}

// Belongs after the QApplication is constructed, which on Unix sets the C locale from the
// environment. QLocale is not affected.
void KeepNumbersLocaleFree() { std::setlocale(LC_NUMERIC, "C"); }

// Fifteen significant digits hide binary rounding: 0.1 + 0.2 shows as 0.3, with the locale's
// decimal sign.
QString FormatLocaleNumber(double iValue) { return QLocale().toString(iValue, 'g', 15); }

std::optional<double> ParseLocaleNumber(const QString& iText) {
  QString text = iText.trimmed();
  bool ok = false;
  // "1.5" must not read as 15 where "." groups thousands.
  QLocale locale;
  locale.setNumberOptions(QLocale::RejectGroupSeparator);
  double value = locale.toDouble(text, &ok);
  if (ok) return value;
  // Under a German locale "1,5" is read above, while "1.5" is refused there as grouping and read
  // here as 1.5. Empty text fails both times and gives nullopt.
  value = QLocale::c().toDouble(text, &ok);
  if (ok) return value;
  return std::nullopt;
}

}  // namespace quintor
