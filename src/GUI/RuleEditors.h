#pragma once

// The editors of converter rules: "Edit Rule", "Edit Destination", "Edit Value Conversions" and
// "Edit Value Conversion". Each works on a copy of what it was given; the caller reads the
// result back only after OK.

#include <QDialog>
#include <QStyledItemDelegate>
#include <QTreeWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Classes/ConverterRule.h"
#include "Classes/ParameterValue.h"
#include "GUI/ViewText.h"

class QAction;
class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTabWidget;
class QTableWidget;

namespace quintor {

class TEngine;

// The lighter second line beneath an item's text (captions, summaries).
inline constexpr int kSecondLineRole = Qt::UserRole + 100;

// Draws the item's text and, beneath it in a lighter colour, its kSecondLineRole text.
class TTwoLineDelegate : public TFullTextDelegate {
 public:
  using TFullTextDelegate::TFullTextDelegate;
  void paint(QPainter* iPainter, const QStyleOptionViewItem& iOption, const QModelIndex& iIndex) const override;
  QSize sizeHint(const QStyleOptionViewItem& iOption, const QModelIndex& iIndex) const override;
};

// The modal dialogs the editors open from one another. Each answers nothing when cancelled;
// tests put scripted answers in their place.
struct TRuleEditorDialogs {
  std::function<std::optional<std::string>(QWidget* iParent, const std::string& iCaption, TParameterFlags iFlags,
                                           const std::string& iPath)>
      SelectParameter;
  // iIsNew: the rule is being added (the dialog says "Add Rule").
  std::function<std::optional<TConverterRule>(QWidget* iParent, const TConverterRule& iRule, bool iIsNew)> EditRule;
  std::function<std::optional<TRuleDestination>(QWidget* iParent, const TRuleDestination& iDestination)>
      EditDestination;
  std::function<std::optional<std::vector<TValueConversion>>(QWidget* iParent,
                                                             const std::vector<TValueConversion>& iConversions)>
      EditConversions;
  std::function<std::optional<TValueConversion>(QWidget* iParent, const std::string& iCaption,
                                                const TValueConversion& iConversion)>
      EditConversion;
};

// The dialogs in use; the real ones (on the engine given here) unless replaced. GUI thread only.
TRuleEditorDialogs& RuleEditorDialogs();
void SetRuleEditorEngine(TEngine* iEngine);
// The real dialogs again.
void ResetRuleEditorDialogs();

// "Edit Rule": pages "General" and "LUA Script".
class TEditConverterRuleForm : public QDialog {
  Q_OBJECT

 public:
  TEditConverterRuleForm(QWidget* iParent, const TConverterRule& iRule, TEngine& iEngine);

  TConverterRule GetRule() const;

  // OK: refused with an error when the script does not compile.
  void accept() override;

  QTabWidget* Pages() const { return fPages; }
  QLineEdit* SourceEdit() const { return fSource; }
  QLabel* SourceCaption() const { return fSourceCaption; }
  QLineEdit* ConversionsEdit() const { return fConversions; }
  QLineEdit* ConditionEdit() const { return fCondition; }
  QLabel* ConditionCaption() const { return fConditionCaption; }
  QLineEdit* FilterEdit() const { return fFilter; }
  QListWidget* Destinations() const { return fDestinations; }
  QLineEdit* DescriptionEdit() const { return fDescription; }
  QCheckBox* EnabledBox() const { return fEnabled; }
  QPlainTextEdit* ScriptEdit() const { return fScript; }
  QDialogButtonBox* Buttons() const { return fButtons; }

  void SelectSource();
  void EditRuleConversions();
  void SelectCondition();
  void EditConditionFilter();
  void AddDestination();
  void EditDestination();
  void DeleteDestinations();
  void CopyDestinations();
  void CutDestinations();
  void PasteDestinations();
  QAction* acCopy() const { return fCopy; }
  QAction* acCut() const { return fCut; }
  QAction* acPaste() const { return fPaste; }
  QPushButton* EditDestinationButton() const { return fEditDestination; }
  void UpdateActions();

 private:
  QListWidgetItem* NewDestinationItem(const TRuleDestination& iDestination) const;
  TRuleDestination DestinationOf(const QListWidgetItem& iItem) const;
  void SetDestination(QListWidgetItem& ioItem, const TRuleDestination& iDestination) const;
  std::vector<QListWidgetItem*> SelectedDestinations() const;

  TEngine& fEngine;
  std::vector<TValueConversion> fRuleConversions;
  TValueConversion fConditionFilter;
  QTabWidget* fPages;
  QLineEdit* fSource;
  QLabel* fSourceCaption;
  QLineEdit* fConversions;
  QLineEdit* fCondition;
  QLabel* fConditionCaption;
  QLineEdit* fFilter;
  QListWidget* fDestinations;
  QPushButton* fEditDestination;
  QPushButton* fDeleteDestination;
  QLineEdit* fDescription;
  QCheckBox* fEnabled;
  QPlainTextEdit* fScript;
  QDialogButtonBox* fButtons;
  QAction* fCopy;
  QAction* fCut;
  QAction* fPaste;
};

// "Edit Destination".
class TEditConverterRuleDestinationForm : public QDialog {
  Q_OBJECT

 public:
  TEditConverterRuleDestinationForm(QWidget* iParent, const TRuleDestination& iDestination, TEngine& iEngine);

  TRuleDestination GetDestination() const;

  QLineEdit* ParameterEdit() const { return fParameter; }
  QLabel* ParameterCaption() const { return fCaption; }
  QLineEdit* ConversionsEdit() const { return fConversionsSummary; }
  QDialogButtonBox* Buttons() const { return fButtons; }
  void SelectParameter();
  void EditConversions();

 private:
  std::vector<TValueConversion> fConversions;
  QLineEdit* fParameter;
  QLabel* fCaption;
  QLineEdit* fConversionsSummary;
  QDialogButtonBox* fButtons;
};

// The list of conversions, reordered by dragging within it.
class TConversionListView : public QTreeWidget {
  Q_OBJECT

 public:
  explicit TConversionListView(QWidget* iParent = nullptr);
  // Moves iRows (in their order) before iTarget (iAbove) or after it; a target of -1 means the end.
  void MoveRows(std::vector<int> iRows, int iTarget, bool iAbove);

 protected:
  void dropEvent(QDropEvent* iEvent) override;
};

// "Edit Value Conversions".
class TEditValueConversionsForm : public QDialog {
  Q_OBJECT

 public:
  TEditValueConversionsForm(QWidget* iParent, const std::vector<TValueConversion>& iConversions);

  std::vector<TValueConversion> GetConversions() const;

  // "Add..." with one kind: Negate is appended at once, every other kind after its editor's OK.
  void AddConversion(TConversionType iType);
  void EditConversion();
  void DeleteConversions();
  void UpdateActions();

  TConversionListView* List() const { return fList; }
  QPushButton* AddButton() const { return fAdd; }
  QPushButton* EditButton() const { return fEdit; }
  QPushButton* DeleteButton() const { return fDelete; }

 private:
  QTreeWidgetItem* NewItem(const TValueConversion& iConversion) const;

  TConversionListView* fList;
  QPushButton* fAdd;
  QPushButton* fEdit;
  QPushButton* fDelete;
};

// "Edit Value Conversion": the page of the conversion's kind only.
class TEditValueConversionForm : public QDialog {
  Q_OBJECT

 public:
  TEditValueConversionForm(QWidget* iParent, const TValueConversion& iValue);

  // Filled from the controls on OK.
  TValueConversion fConversion;

  // OK: an invalid number is shown as an error and the dialog stays open.
  void accept() override;

  QTableWidget* MappingGrid() const { return fMapping; }
  QLineEdit* FactorEdit() const { return fFactor; }
  QLineEdit* OffsetEdit() const { return fOffset; }
  QLineEdit* FaderMinEdit() const { return fFaderMin; }
  QLineEdit* FaderMaxEdit() const { return fFaderMax; }
  QLineEdit* DBMinEdit() const { return fDBMin; }
  QLineEdit* DBMaxEdit() const { return fDBMax; }
  QComboBox* CurveBox() const { return fCurve; }
  QLineEdit* FixedValueEdit() const { return fFixedValue; }
  QPlainTextEdit* FilterValuesEdit() const { return fFilterValues; }
  QCheckBox* FilterNegateBox() const { return fFilterNegate; }
  QCheckBox* FilterRegExpBox() const { return fFilterRegExp; }
  QCheckBox* FilterReturnBoolBox() const { return fFilterReturnBool; }
  QStackedWidget* Pages() const { return fPages; }
  QDialogButtonBox* Buttons() const { return fButtons; }
  // The field that gets the focus when the dialog opens.
  QWidget* FirstField() const { return fFirstField; }

 protected:
  void showEvent(QShowEvent* iEvent) override;

 private:
  // Raises with the number conversion's message.
  TValueConversion ReadControls() const;
  void KeepOneEmptyMappingRow();

  QStackedWidget* fPages;
  QTableWidget* fMapping = nullptr;
  QLineEdit* fFactor = nullptr;
  QLineEdit* fOffset = nullptr;
  QLineEdit* fFaderMin = nullptr;
  QLineEdit* fFaderMax = nullptr;
  QLineEdit* fDBMin = nullptr;
  QLineEdit* fDBMax = nullptr;
  QComboBox* fCurve = nullptr;
  QLineEdit* fFixedValue = nullptr;
  QPlainTextEdit* fFilterValues = nullptr;
  QCheckBox* fFilterNegate = nullptr;
  QCheckBox* fFilterRegExp = nullptr;
  QCheckBox* fFilterReturnBool = nullptr;
  QWidget* fFirstField = nullptr;
  QDialogButtonBox* fButtons;
};

// "Quintor_Parameter": parameter paths as a JSON array of strings, and back (items that are not
// strings are skipped; nothing on the clipboard gives none).
IPersistentArray PathsToJSON(const std::vector<std::string>& iPaths);
std::vector<std::string> ReadClipboardPaths();
// The plain text that goes with copied paths: one path alone, else the JSON array.
std::string PathsPlainText(const std::vector<std::string>& iPaths);

// The filter's values as the editor shows them, one per line, and back: every line is one
// entry, empty lines included; an empty text has none.
QString FilterValuesToText(const std::vector<std::string>& iValues);
std::vector<std::string> FilterValuesFromText(const QString& iText);

}  // namespace quintor
