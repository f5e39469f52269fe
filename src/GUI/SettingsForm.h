#pragma once

// "Settings": the broker that the MQTT bridge of every connection uses.

#include <QDialog>

#include "Classes/SharedRecords.h"

class QCheckBox;
class QDialogButtonBox;
class QLineEdit;

namespace quintor {

class TEditSettingsForm : public QDialog {
  Q_OBJECT

 public:
  TEditSettingsForm(QWidget* iParent, const TQuintorSettings& iSettings);

  // The settings it was given with the broker fields read back from the controls; a port that
  // is not a number gives 1883.
  TQuintorSettings GetSettings() const;
  // The settings the dialog was opened with.
  const TQuintorSettings& GivenSettings() const { return fSettings; }

  QLineEdit* HostEdit() const { return fHost; }
  QLineEdit* PortEdit() const { return fPort; }
  QCheckBox* UseTLSBox() const { return fUseTLS; }
  QLineEdit* UserEdit() const { return fUser; }
  QLineEdit* PasswordEdit() const { return fPassword; }
  QLineEdit* PrefixEdit() const { return fPrefix; }
  QDialogButtonBox* Buttons() const { return fButtons; }

 private:
  TQuintorSettings fSettings;
  QLineEdit* fHost;
  QLineEdit* fPort;
  QCheckBox* fUseTLS;
  QLineEdit* fUser;
  QLineEdit* fPassword;
  QLineEdit* fPrefix;
  QDialogButtonBox* fButtons;
};

}  // namespace quintor
