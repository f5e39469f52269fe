#pragma once

// "Select Parameter": a parameter path picked from the connections and their parameters, or
// typed. Paths of connections or parameters that do not exist (yet) are allowed.

#include <QDialog>

#include <memory>
#include <string>

#include "Classes/ParameterValue.h"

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

 private:
  struct TControls;
  std::unique_ptr<TControls> fControls;
};

}  // namespace quintor
