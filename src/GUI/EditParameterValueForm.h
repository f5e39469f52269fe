#pragma once

// "Set Parameter Value": one page per value type. A text that is not a number of the page's
// type is refused with an error and the dialog stays open; nothing half-typed reaches a device.

#include <QDialog>

#include <string>

#include "Classes/ParameterValue.h"

class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace quintor {

class TEditParameterValueForm : public QDialog {
  Q_OBJECT

 public:
  // The definition is the plain one of the value's type.
  TEditParameterValueForm(QWidget* iParent, const TParameterValue& iValue);
  TEditParameterValueForm(QWidget* iParent, const TParameterValueDefinition& iDefinition,
                          const TParameterValue& iValue);

  // Builds the value from the page; on success keeps it and closes with OK, otherwise shows
  // why and leaves the dialog open. The OK button and "Trigger" run it.
  bool TryAccept();
  // Offers the pick list in "Select Value" (the "..." button).
  void SelectFromPickList();

  const TParameterValue& GetValue() const { return fValue; }

  QStackedWidget* Pages() const { return fPages; }
  QLineEdit* ValueEdit() const { return fEdit; }
  QComboBox* BooleanBox() const { return fBoolean; }
  QToolButton* PickButton() const { return fPick; }
  QLabel* CaptionLabel() const { return fCaption; }
  QPushButton* TriggerButton() const { return fTrigger; }
  QDialogButtonBox* Buttons() const { return fButtons; }

 private:
  void UpdateCaption();

  TParameterValueDefinition fDefinition;
  TParameterValue fValue;
  QStackedWidget* fPages;
  QLineEdit* fEdit = nullptr;
  QComboBox* fBoolean = nullptr;
  QToolButton* fPick = nullptr;
  QLabel* fCaption = nullptr;
  QPushButton* fTrigger = nullptr;
  QDialogButtonBox* fButtons;
};

// The lines of a pick list (CR LF, LF or CR end a line), empty lines left out.
std::vector<std::string> PickListEntries(const std::string& iPickList);

}  // namespace quintor
