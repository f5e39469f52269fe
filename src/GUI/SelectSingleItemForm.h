#pragma once

// "Select Item": one choice from a list of texts. OK only while an item is selected; a
// double-click on an item chooses it.

#include <QDialog>

#include <string>
#include <vector>

class QDialogButtonBox;
class QLabel;
class QListWidget;

namespace quintor {

class TSelectSingleItemForm : public QDialog {
  Q_OBJECT

 public:
  explicit TSelectSingleItemForm(QWidget* iParent = nullptr);

  void SetItems(const std::vector<std::string>& iItems);
  void SetItemIndex(int iIndex);
  // Shown above the list only when not empty.
  void SetDescription(const std::string& iDescription);
  // -1 when nothing is selected.
  int GetItemIndex() const;

  QListWidget* List() const { return fList; }
  QDialogButtonBox* Buttons() const { return fButtons; }

 private:
  void UpdateOK();

  QLabel* fDescription;
  QListWidget* fList;
  QDialogButtonBox* fButtons;
};

}  // namespace quintor
