#pragma once

// "Select Parameter": a parameter path picked from the connections and their parameters, or
// typed. Paths of connections or parameters that do not exist (yet) are allowed.

#include <QDialog>

#include <memory>
#include <string>

#include "Classes/ParameterValue.h"

class QDialogButtonBox;
class QLineEdit;
class QListWidget;
class QTreeWidget;

namespace quintor {

class TEngine;

class TSelectParameterPathForm : public QDialog {
  Q_OBJECT

 public:
  // iFlags: what the chosen parameter must allow (tsCanRead for sources and conditions,
  // tsCanWrite for destinations; empty for any). The list layout lives in "SelectParameter".
  TSelectParameterPathForm(QWidget* iParent, TParameterFlags iFlags, const std::string& iParameterPath,
                           TEngine& iEngine);
  ~TSelectParameterPathForm() override;

  std::string GetParameterPath() const;

  QLineEdit* PathEdit() const;
  QListWidget* ConnectionList() const;
  QTreeWidget* ParameterList() const;
  QLineEdit* FilterEdit() const;
  QDialogButtonBox* Buttons() const;

 private:
  struct TControls;
  std::unique_ptr<TControls> fControls;

  void FillParameters();
  void ApplyFilter();
  void ParameterChosen();
  void PathTyped(const QString& iText);
};

}  // namespace quintor
