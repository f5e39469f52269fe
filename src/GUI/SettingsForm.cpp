#include "GUI/SettingsForm.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QTabWidget>
#include <QVBoxLayout>

#include <charconv>

#include "GUI/GuiCommon.h"

namespace quintor {

TEditSettingsForm::TEditSettingsForm(QWidget* iParent, const TQuintorSettings& iSettings)
    : QDialog(iParent),
      fSettings(iSettings),
      fHost(new QLineEdit),
      fPort(new QLineEdit),
      fUseTLS(new QCheckBox(QStringLiteral("Use TLS"))),
      fUser(new QLineEdit),
      fPassword(new QLineEdit),
      fPrefix(new QLineEdit),
      fButtons(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel)) {
  setWindowTitle(QStringLiteral("Settings"));
  auto* pages = new QTabWidget;
  // Placed before the page joins them, so Tab comes to the page tabs and the buttons after the
  // page's last control.
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(pages);
  layout->addWidget(fButtons);
  auto* page = new QWidget;
  auto* pageLayout = new QVBoxLayout(page);
  auto* intro = new QLabel(QStringLiteral(
      "The settings below will be used for the MQTT Bridge of all connection which have the bridge enabled."));
  intro->setWordWrap(true);
  pageLayout->addWidget(intro);
  auto* group = new QGroupBox(QStringLiteral("Broker Configuration"));
  auto* form = new QFormLayout(group);
  form->addRow(QStringLiteral("Host:"), fHost);
  form->addRow(QStringLiteral("Port:"), fPort);
  form->addRow(QString(), fUseTLS);
  form->addRow(QStringLiteral("User:"), fUser);
  form->addRow(QStringLiteral("Password:"), fPassword);
  form->addRow(QStringLiteral("Global Topic Prefix:"), fPrefix);
  pageLayout->addWidget(group);
  pageLayout->addStretch();
  pages->addTab(page, QStringLiteral("MQTT Bridge"));

  fPort->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), fPort));
  fPassword->setEchoMode(QLineEdit::Password);

  const TMQTTSettings& mqtt = fSettings.MQTTSettings;
  fHost->setText(ToQ(mqtt.Host));
  fPort->setText(QString::number(mqtt.Port));
  fUseTLS->setChecked(mqtt.UseTLS);
  fUser->setText(ToQ(mqtt.User));
  fPassword->setText(ToQ(mqtt.Password));
  fPrefix->setText(ToQ(mqtt.Prefix));

  // Only the two standard ports follow the box; a port of one's own stays.
  connect(fUseTLS, &QCheckBox::toggled, this, Guarded([this](bool iChecked) {
            if (iChecked && fPort->text() == QLatin1String("1883")) fPort->setText(QStringLiteral("8883"));
            if (!iChecked && fPort->text() == QLatin1String("8883")) fPort->setText(QStringLiteral("1883"));
          }));
  connect(fButtons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(fButtons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

TQuintorSettings TEditSettingsForm::GetSettings() const {
  TQuintorSettings settings = fSettings;
  TMQTTSettings& mqtt = settings.MQTTSettings;
  mqtt.Host = FromQ(fHost->text());
  std::string port = FromQ(fPort->text());
  int32_t value = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  mqtt.Port = error == std::errc() && end == port.data() + port.size() && !port.empty() ? value : 1883;
  mqtt.UseTLS = fUseTLS->isChecked();
  mqtt.User = FromQ(fUser->text());
  mqtt.Password = FromQ(fPassword->text());
  mqtt.Prefix = FromQ(fPrefix->text());
  return settings;
}

}  // namespace quintor
