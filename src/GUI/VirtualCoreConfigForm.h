#pragma once

// The virtual core's dialog: the ECP server, and the logic editor (label, interlock bus,
// concatenation and sources of each logic) on a working copy of the logics.

#include "GUI/ConnectionConfigForm.h"
#include "Protocols/DHDECP/VirtualCoreConnection.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QSpinBox;
class QTableWidget;

namespace quintor {

// "Select Source": logics 1 to 4095 and the condition; several logics at once when adding.
class TVirtualCoreConnectionSelectLogicSourceForm : public QDialog {
  Q_OBJECT

 public:
  TVirtualCoreConnectionSelectLogicSourceForm(QWidget* iParent, const TLogicConfigArray& iLogics, bool iMultiple,
                                              const TLogicSource& iSource);
  std::vector<int> SelectedLogics() const;
  TLogicCondition Condition() const;
  QTableWidget* List() const { return fList; }

 private:
  QTableWidget* fList;
  QButtonGroup* fConditions;
};

class TVirtualCoreConnectionConfigForm final : public TBaseParameterConnectionConfigForm {
  Q_OBJECT

 public:
  TVirtualCoreConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData,
                                   bool iIsNew);

  QTableWidget* LogicList() const { return fList; }
  QTableWidget* SourceList() const { return fSources; }
  // The logic the editor shows (1-based), 0 for none.
  int CurrentLogic() const { return fCurrent; }
  void SelectLogic(int iLogic);
  // What "Add..." appends after the picker: one source per logic.
  void AddSources(const std::vector<int>& iLogics, TLogicCondition iCondition);
  const TLogicConfigArray& Work() const { return fWork; }

 protected:
  void DoLoad() override;
  void DoSave() override;

 private:
  void FillList();
  void UpdateRow(int iLogic);
  void ShowLogic();
  void EditorChanged();
  void FillSources();
  void AddSource();
  void EditSource();
  void DeleteSource();

  TLogicConfigArray fWork;
  int fCurrent = 0;
  bool fShowing = false;
  QTableWidget* fList;
  QLineEdit* fLabel;
  QCheckBox* fInterlockOn;
  QSpinBox* fInterlock;
  QComboBox* fConcatenation;
  QTableWidget* fSources;
};

}  // namespace quintor
