#pragma once

// The DHD ECP dialog: the settings, and the element tabs (logics, channels, potentiometers,
// faders, routing) on a working copy of the configuration whose names can come from a Toolbox
// export; the copy's elements reach the configuration only on OK.

#include <memory>

#include "GUI/ConnectionConfigForm.h"
#include "Protocols/DHDECP/DHDECPConnection.h"

class QTableWidget;
class QTableWidgetItem;

namespace quintor {

class TDHDECPConnectionConfigForm final : public TBaseTCPConnectionConfigForm {
  Q_OBJECT

 public:
  TDHDECPConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData, bool iIsNew);
  ~TDHDECPConnectionConfigForm() override;

  // "Load Toolbox Data..." after the file dialog: imports iFileName into the working copy and
  // says how many names it took.
  void LoadToolboxData(const std::string& iFileName);
  // The working copy the tables show.
  const TDHDECPConnectionConfigData& Work() const { return *fWork; }

  QTableWidget* Logics() const { return fLogics; }
  QTableWidget* Channels() const { return fChannels; }
  QTableWidget* Potentiometers() const { return fPotentiometers; }
  QTableWidget* Fader(int iMixer) const { return fFaders[static_cast<size_t>(iMixer) - 1]; }
  QTableWidget* Outputs() const { return fOutputs; }
  QTableWidget* Inputs() const { return fInputs; }

  // "%s - %s" of the mono input iAudioID, "?" when it is none.
  std::string MonoInputCaption(TDHDAudioID iAudioID) const;
  // The mono inputs sorted by AudioID.
  std::vector<const TDHDECPRoutingConfig*> MonoInputs() const;
  void SetRightChannel(size_t iRoutingIndex, TDHDAudioID iAudioID);

 protected:
  void DoLoad() override;
  void DoSave() override;

 private:
  void FillTables();
  void FillRouting();
  void CellChanged(QTableWidgetItem* iItem);
  void ChooseToolboxFile();

  std::unique_ptr<TDHDECPConnectionConfigData> fWork;
  bool fFilling = false;
  QTableWidget* fLogics;
  QTableWidget* fChannels;
  QTableWidget* fPotentiometers;
  std::array<QTableWidget*, DHDECPMixerCount> fFaders{};
  QTableWidget* fOutputs;
  QTableWidget* fInputs;
};

}  // namespace quintor
