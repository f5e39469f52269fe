#pragma once

// What the desktop tests share: a prompter that records every question and message and
// answers from a script, a root folder with a configuration of one's own, and a connection
// type ("GuiFake") that a test drives through the real engine.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QDialogButtonBox>

class QDialog;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

#include "Classes/BaseParameterConnection.h"
#include "GUI/GuiCommon.h"
#include "TestSupport.h"

class QAbstractItemView;
class QAction;
class QModelIndex;
class QString;
class QTimer;
class QWidget;

namespace quintor {
class TEngine;
}

namespace quintor::test {

class TRecordingPrompter final : public IPrompter {
 public:
  struct TEntry {
    std::string Kind;  // "confirm", "error", "information", "select", "input"
    std::string Text;
    bool DefaultYes = false;
  };

  bool AskConfirmation(const std::string& iText, bool iDefaultYes) override;
  void ShowError(const std::string& iText) override;
  void ShowInformation(const std::string& iText) override;
  std::optional<size_t> SelectItem(const std::string& iCaption, const std::string& iDescription,
                                   const std::vector<std::string>& iItems, int iPreselected) override;
  std::optional<std::string> InputQuery(const std::string& iCaption, const std::string& iPrompt,
                                        const std::string& iDefault) override;

  // Answers in order; when none is left, confirmations get No and selections are cancelled.
  std::deque<bool> Confirmations;
  std::deque<std::optional<size_t>> Selections;
  // Answers of InputQuery in order; none left: cancelled. The default offered is recorded.
  std::deque<std::optional<std::string>> Inputs;
  std::string LastInputDefault;
  std::vector<TEntry> Entries;
  // The items of the last selection asked for.
  std::vector<std::string> LastItems;

  std::vector<std::string> Texts(const std::string& iKind) const;
};

// Installs a recording prompter for the lifetime of the object.
class TPrompterScope {
 public:
  TPrompterScope();
  ~TPrompterScope();
  TPrompterScope(const TPrompterScope&) = delete;
  TPrompterScope& operator=(const TPrompterScope&) = delete;
  TRecordingPrompter& operator*() { return *fPrompter; }
  TRecordingPrompter* operator->() { return fPrompter; }

 private:
  TRecordingPrompter* fPrompter;
  std::unique_ptr<IPrompter> fPrevious;
};

// A temporary root folder ("/" at the end) with its "Log" folder and, when given, config.json.
class TRootFolder {
 public:
  explicit TRootFolder(const std::string& iConfigJSON = {});
  const std::string& Path() const { return fPath; }
  std::string File(const std::string& iName) const { return fPath + iName; }

 private:
  TTempDir fDir;
  std::string fPath;
};

// A connection of the type "GuiFake" in a configuration: {"Type":"GuiFake","ID":...,...}.
std::string FakeConnectionJSON(const std::string& iID, const std::string& iDescription, bool iEnabled,
                               const std::string& iLocation = {}, const std::string& iGroup = {});
// A whole configuration file holding these connection objects.
std::string ConfigJSON(const std::vector<std::string>& iConnections);

// The fake's parameters: "logic/1".."logic/8" (Boolean, read and write), "level" (Float, read
// only), "gain" (Float, write only), "name" (String, read and write), "channel/2/level" (Float,
// read and write). Set requests are recorded and echoed.
class TGuiFakeConnection : public TBaseParameterConnection {
 public:
  using TBaseParameterConnection::TBaseParameterConnection;
  ~TGuiFakeConnection() override;

  void Publish(const std::string& iParameter, const TParameterValue& iValue) {
    SetParameterState(iParameter, iValue, false);
  }
  void SetConnected(bool iConnected) { SetSubState(iConnected ? cssConnected : cssNotConnected); }

  struct TRequest {
    std::string Connection;
    std::string Parameter;
    TParameterValue Value;
  };
  // Every set request any fake connection took, in order.
  static std::vector<TRequest> Requests();
  static void ClearRequests();

 protected:
  void DoStart() override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;
};

// The running fake of that ID, or nullptr.
TGuiFakeConnection* FindFakeConnection(TEngine& iEngine, const std::string& iID);

// Runs steps on the modal dialogs a test opens with real input, from inside their own event
// loops: each step runs once, in order, on the modal widget active at that moment (a step that
// leaves its dialog open hands it to the next step). When a step fails, or the steps run out
// while a dialog is still open after iGraceMs, that dialog is rejected so the test cannot hang.
class TModalSteps {
 public:
  using TStep = std::function<void(QWidget& iDialog)>;
  explicit TModalSteps(std::vector<TStep> iSteps, int iGraceMs = 5000);
  ~TModalSteps();
  TModalSteps(const TModalSteps&) = delete;
  TModalSteps& operator=(const TModalSteps&) = delete;
  // Steps not run yet.
  size_t Remaining() const { return fSteps.size(); }
  // Captions of the dialogs the steps ran on, in order.
  const std::vector<std::string>& Captions() const { return fCaptions; }

 private:
  void Tick();
  std::deque<TStep> fSteps;
  std::vector<std::string> fCaptions;
  int fGraceMs;
  int fIdleMs = 0;
  QTimer* fTimer;
};

// Real mouse input on an item view: a click or a double-click in the middle of the row.
void ClickIndex(QAbstractItemView& iView, const QModelIndex& iIndex);
void DoubleClickIndex(QAbstractItemView& iView, const QModelIndex& iIndex);
// Clicks a widget (button, tool button) in its middle.
void ClickWidget(QWidget& iWidget);
// Replaces the text of an edit as a user would: select all, then type.
void TypeInto(QWidget& iEdit, const QString& iText);
// The tool button that shows iAction in a tool bar below iRoot.
QWidget* ToolButtonFor(QWidget& iRoot, QAction* iAction);
// The standard button of a dialog's button box, or null.
QPushButton* Button(QWidget& iDialog, QDialogButtonBox::StandardButton iWhich);
// A connection type in the type list by its category and caption, or null.
QTreeWidgetItem* FindType(QTreeWidget& iTree, const QString& iCategory, const QString& iDescription);

// Walks a shown dialog with the Tab key on each of its pages (the tabs of its page control,
// clicked; the dialog itself when it has none): the page's controls must come top to bottom
// (left to right in a row), then the page tabs, then the buttons of its button box left to
// right, and round again, with every control the page shows met once. Empty, or what was wrong.
QString TabOrderFault(QDialog& iDialog);
// The same for each dialog made in turn, shown on its own: the first fault, with the dialog's
// name, or empty.
using TNamedDialogMaker = std::pair<QString, std::function<std::unique_ptr<QDialog>()>>;
QString TabOrderFaults(const std::vector<TNamedDialogMaker>& iDialogs);

// Runs the event loop until iCondition holds (true) or iTimeoutMs passes (false).
bool WaitForGui(const std::function<bool()>& iCondition, int iTimeoutMs = 10000);

}  // namespace quintor::test
