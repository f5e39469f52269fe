// The MIDI dialogs: the port is picked from the ports of the connection's direction, its
// position in that list being the stored DeviceIndex and its name the stored DeviceName.

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "GUI/ConnectionConfigForm.h"
#include "GUI/GuiCommon.h"
#include "Protocols/MIDI/MidiConnection.h"
#include "Protocols/MIDI/MidiPort.h"

namespace quintor {

class TBaseMidiConnectionConfigForm : public TBaseParameterConnectionConfigForm {
 public:
  TBaseMidiConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData, bool iIsNew,
                                TMidiDirection iDirection)
      : TBaseParameterConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew) {
    QFormLayout* group = AddGroup(GeneralLayout(), "MIDI Device");
    fPorts = new QComboBox;
    fPorts->setObjectName(QStringLiteral("DeviceIndex"));
    for (const auto& name : EnumerateMidiPorts(iDirection)) fPorts->addItem(ToQ(name.empty() ? "?" : name));
    group->addRow(fPorts);
    fStored = new QLabel;
    fStored->setObjectName(QStringLiteral("DeviceName"));
    group->addRow("Chosen:", fStored);
    Claim("DeviceIndex");
    Claim("DeviceName");
    AddRemainingFields(group);
  }

 protected:
  void DoLoad() override {
    TBaseParameterConnectionConfigForm::DoLoad();
    const int index = Config().DeviceIndex;
    fPorts->setCurrentIndex(index >= 0 && index < fPorts->count() ? index : -1);
    fStored->setText(ToQ(Format("port %d, %s", index, Config().DeviceName.empty() ? "?" : Config().DeviceName)));
  }
  void DoSave() override {
    TBaseParameterConnectionConfigForm::DoSave();
    // A port that is not attached now keeps its number, so unplugging a device does not lose it.
    if (fPorts->currentIndex() >= 0 || Config().DeviceIndex < fPorts->count())
      Config().DeviceIndex = fPorts->currentIndex();
    if (fPorts->currentIndex() >= 0 && fPorts->currentText() != "?") Config().DeviceName = FromQ(fPorts->currentText());
  }

 private:
  TBaseMidiConnectionConfigData& Config() const { return dynamic_cast<TBaseMidiConnectionConfigData&>(ConfigData()); }

  QComboBox* fPorts;
  QLabel* fStored;
};

class TMidiInputConnectionConfigForm final : public TBaseMidiConnectionConfigForm {
 public:
  TMidiInputConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData,
                                 bool iIsNew)
      : TBaseMidiConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew, mdInput) {}
};

class TMidiOutputConnectionConfigForm final : public TBaseMidiConnectionConfigForm {
 public:
  TMidiOutputConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData,
                                  bool iIsNew)
      : TBaseMidiConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew, mdOutput) {}
};

namespace {
const bool sRegistered =
    TBaseConnectionConfigForm::Register<TMidiInputConnectionConfigData, TMidiInputConnectionConfigForm>() &&
    TBaseConnectionConfigForm::Register<TMidiOutputConnectionConfigData, TMidiOutputConnectionConfigForm>();
}  // namespace

}  // namespace quintor
