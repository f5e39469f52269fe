#pragma once

// "Select Connection Type": the registered types under their categories (sorted, each once),
// the types of a category in registration order. OK only while a type is selected; a
// double-click on a type chooses it.

#include <QDialog>

#include <optional>

#include "Classes/BaseConnection.h"

class QDialogButtonBox;
class QTreeWidget;

namespace quintor {

class TSelectConnectionTypeForm : public QDialog {
  Q_OBJECT

 public:
  explicit TSelectConnectionTypeForm(QWidget* iParent = nullptr);

  // Nothing while a category (or nothing) is selected.
  std::optional<TConnectionTypeInfo> GetSelectedTypeInfo() const;

  QTreeWidget* Tree() const { return fTree; }
  QDialogButtonBox* Buttons() const { return fButtons; }

 private:
  void UpdateOK();

  std::vector<TConnectionTypeInfo> fTypes;
  QTreeWidget* fTree;
  QDialogButtonBox* fButtons;
};

}  // namespace quintor
