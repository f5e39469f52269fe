#pragma once

// What every window of the desktop shares: the prompter behind every question and message
// box, the guard that keeps exceptions from crossing Qt's event loop, and text conversion
// between the core's UTF-8 and Qt.

#include <QMessageBox>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

class QWidget;

namespace quintor {

inline QString ToQ(const std::string& iText) { return QString::fromStdString(iText); }
inline std::string FromQ(const QString& iText) { return iText.toStdString(); }

// What a value shows while its connection has not reported it yet, and the hint that says why.
inline QString UnknownValueText() { return QStringLiteral("unknown"); }
inline QString UnknownValueHint() {
  return QStringLiteral(
      "No value reported yet: the connection has not sent this parameter's state since it started (a logic core, "
      "for example, reports only the logics that are on).");
}

// Questions and messages to the user. Tests put a recording fake in place of the message boxes.
class IPrompter {
 public:
  virtual ~IPrompter() = default;
  // A Yes/No question captioned "Confirmation"; true only for Yes.
  virtual bool AskConfirmation(const std::string& iText, bool iDefaultYes) = 0;
  virtual void ShowError(const std::string& iText) = 0;
  virtual void ShowInformation(const std::string& iText) = 0;
  // A modal single-item choice ("Select Item"); the chosen index, or nothing when cancelled.
  virtual std::optional<size_t> SelectItem(const std::string& iCaption, const std::string& iDescription,
                                           const std::vector<std::string>& iItems, int iPreselected) = 0;
  // One line of text asked for, iDefault filled in; nothing when cancelled (and where a
  // prompter cannot ask).
  virtual std::optional<std::string> InputQuery(const std::string& /*iCaption*/, const std::string& /*iPrompt*/,
                                                const std::string& /*iDefault*/) {
    return std::nullopt;
  }
};

// The prompter in use (message boxes unless replaced); GUI thread only.
IPrompter& Prompter();
// Replaces the prompter and returns the one before (tests restore it).
std::unique_ptr<IPrompter> SetPrompter(std::unique_ptr<IPrompter> iPrompter);

// A message box of the real prompter, at least as wide as its title needs beside a title bar's
// buttons (a short text would make the box, and so its title, narrower than the caption).
std::unique_ptr<QMessageBox> NewMessageBox(QMessageBox::Icon iIcon, const QString& iTitle, const QString& iText,
                                           QMessageBox::StandardButtons iButtons, QWidget* iParent);

// Tab moves on from every list, table and text box below iDialog, as from its other controls,
// instead of typing a tab or walking the cells (arrows walk the cells): a form is left with the
// keyboard the way it is filled in. Run once its controls are made.
void KeepTabForFocus(QWidget& iDialog);

// The question box of every window: Yes/No, No the default unless iDefaultYes.
bool AskConfirmation(const std::string& iText, bool iDefaultYes);

template <typename TAction, typename TFirst, typename... TRest>
void FirstOnly(const TAction& iAction, TFirst&& iFirst, TRest&&...) {
  iAction(std::forward<TFirst>(iFirst));
}

// Runs iAction; an exception it raises is shown as an error box instead of reaching the event
// loop, where it would end the program.
void RunGuarded(const std::function<void()>& iAction);
// iAction wrapped for connect(): every slot of the desktop goes through it.
// A signal's arguments reach iAction when it takes them all, or only the first, or none.
template <typename TAction>
auto Guarded(TAction iAction) {
  return [action = std::move(iAction)](auto&&... iArgs) {
    RunGuarded([&] {
      if constexpr (std::is_invocable_v<const TAction&, decltype(iArgs)...>)
        action(std::forward<decltype(iArgs)>(iArgs)...);
      else if constexpr (std::is_invocable_v<const TAction&>)
        action();
      else
        FirstOnly(action, std::forward<decltype(iArgs)>(iArgs)...);
    });
  };
}

// QApplication sets the C locale from the environment, and a German desktop would then read
// "1.5" as 1 wherever C library number functions remain. Called right after creating it.
void KeepNumbersLocaleFree();

// The user's locale: numbers the user types or reads in the dialogs.
QString FormatLocaleNumber(double iValue);
// A number in the user's locale, or in the C form; nothing when iText is neither.
std::optional<double> ParseLocaleNumber(const QString& iText);

}  // namespace quintor
