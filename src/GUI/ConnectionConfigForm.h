#pragma once

// The connection dialogs' bases: "Edit Connection" / "Add Connection" with the page "General"
// (ID, description, location, group), the MQTT bridge page of parameter connections and the
// network group of TCP connections, and the registry that gives each configuration class its
// dialog. A dialog edits the configuration object it is given; it is changed only on OK.

#include <QDialog>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "Classes/BaseConnection.h"
#include "GUI/ConfigFieldEditors.h"

class QBoxLayout;
class QComboBox;
class QFormLayout;
class QGroupBox;
class QLineEdit;
class QTabWidget;
class QVBoxLayout;

namespace quintor {

class TEngine;

class TBaseConnectionConfigForm : public QDialog {
  Q_OBJECT

 public:
  TBaseConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData, bool iIsNew);
  ~TBaseConnectionConfigForm() override;

  TBaseConnectionConfigData& ConfigData() const { return fConfigData; }
  bool IsNew() const { return fIsNew; }
  QTabWidget* Pages() const { return fPages; }
  // "ConnectionConfig_<type ID>"
  const std::string& PreferencesSection() const { return fPreferencesSection; }

  // The controls from the object, the drop-down lists and the page to open (the first for a
  // new connection, else the one used last for the type). Run once, after construction (Create does).
  void Prepare();
  // OK: the validation's text in an error box (false, the dialog stays open), else the object
  // from the controls and the dialog closed with OK.
  bool TryAccept();

  // The generic editor of a field, nullptr when the dialog has none.
  TConfigFieldEditor* FindEditor(const std::string& iPath) const;
  const std::vector<std::unique_ptr<TConfigFieldEditor>>& Editors() const { return fEditors; }

  // Registry: the dialog of exactly this configuration class.
  using TCreateForm = std::function<std::unique_ptr<TBaseConnectionConfigForm>(
      QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData, bool iIsNew)>;
  static bool Register(std::type_index iConfigDataClass, TCreateForm iCreate);
  template <typename TConfigData, typename TForm>
  static bool Register() {
    return Register(typeid(TConfigData),
                    [](QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData, bool iIsNew) {
                      return std::unique_ptr<TBaseConnectionConfigForm>(
                          new TForm(iParent, iEngine, dynamic_cast<TConfigData&>(iConfigData), iIsNew));
                    });
  }
  // The registered dialog of iConfigData's class, else the base dialog of its family with every
  // plain field of its table; opened.
  static std::unique_ptr<TBaseConnectionConfigForm> Create(QWidget* iParent, TEngine& iEngine,
                                                           TBaseConnectionConfigData& iConfigData, bool iIsNew);

 protected:
  virtual void DoLoad();
  virtual void DoSave();
  virtual void DoAfterShow() {}
  // An error text, empty when the controls can be saved.
  virtual std::string DoValidate();

  TEngine& Engine() const { return fEngine; }
  QVBoxLayout* GeneralLayout() const { return fGeneralLayout; }
  // A new page with a vertical layout; appended to the page control.
  QVBoxLayout* AddPage(const std::string& iCaption);
  // A group box with a form layout, appended to iParent.
  QFormLayout* AddGroup(QBoxLayout* iParent, const std::string& iCaption);
  // The generic editor of the field at iPath in a row of iLayout (nullptr for a kind that has
  // none); the field counts as placed.
  TConfigFieldEditor* AddField(QFormLayout* iLayout, const std::string& iPath, const TFieldOptions& iOptions = {});
  // AddField with a "..." button beside the edit; iPick gets the edit to fill.
  TConfigFieldEditor* AddFieldWithPicker(QFormLayout* iLayout, const std::string& iPath, const TFieldOptions& iOptions,
                                         std::function<void(QLineEdit& ioEdit)> iPick);
  // AddFieldWithPicker whose button opens a file to read (a CA file, a library) filtered by iFilter
  // ("Certificates (*.pem *.crt);;Any File (*)").
  TConfigFieldEditor* AddFileField(QFormLayout* iLayout, const std::string& iPath, const TFieldOptions& iOptions,
                                   const QString& iCaption, const QString& iFilter);
  // A new configuration object of the same class holding what the controls say; only after the
  // editors validated.
  std::unique_ptr<TBaseConnectionConfigData> SavedCopy() const;
  // A field this dialog edits by hand, so AddRemainingFields leaves it out.
  void Claim(const std::string& iPath) { fPlaced.insert(iPath); }
  // Every plain field not placed yet, in table order; false when there was none.
  bool AddRemainingFields(QFormLayout* iLayout);
  // The same in a new group of iParent, left out when there is none.
  void AddRemainingFieldsGroup(QBoxLayout* iParent, const std::string& iCaption);
  // The field at iPortPath is a port this connection listens on (on the address at iBindPath;
  // only while the Boolean at iEnabledPath holds, when given): OK refuses a port that something
  // else on this computer already listens on, so it is not found out only after the start.
  void AddListenPort(std::string iPortPath, std::string iBindPath, std::string iEnabledPath = {});
  // The control a validation error is about: OK shows its page and focuses it.
  void SetInvalidControl(QWidget* iControl) { fInvalidControl = iControl; }
  void showEvent(QShowEvent* iEvent) override;
  void done(int iResult) override;

 private:
  void FillDropDowns();
  // Empty, or why a listening port cannot be used.
  std::string ValidateListenPorts();
  // Empty, or why the ID cannot be saved (empty, or another connection has it).
  std::string ValidateID() const;
  // The ID field shown as the one to mend: its page opened, framed red, focused, selected.
  void MarkIDInvalid(const std::string& iError);
  void ClearIDMark();
  // The page holding iControl opened, and the control focused.
  void ShowControl(QWidget* iControl);
  TConfigFieldEditor* NewEditor(const std::string& iPath, const TFieldOptions& iOptions);
  void AddRemainingFieldsOf(QFormLayout* iLayout, const std::vector<TConnectionField>& iFields,
                            const std::string& iPrefix, bool& ioAdded);

  TEngine& fEngine;
  TBaseConnectionConfigData& fConfigData;
  bool fIsNew;
  std::string fOriginalID;
  struct TListenPort {
    std::string Port, Bind, Enabled;
  };
  std::vector<TListenPort> fListenPorts;
  QWidget* fInvalidControl = nullptr;
  bool fFirstShow = true;
  bool fClosed = false;
  std::string fPreferencesSection;
  int fDesignedPage = 0;

  QTabWidget* fPages;
  QVBoxLayout* fGeneralLayout;

 protected:
  QLineEdit* fID;
  QLineEdit* fDescription;
  QComboBox* fLocation;
  QComboBox* fGroup;

 private:
  std::vector<std::unique_ptr<TConfigFieldEditor>> fEditors;
  std::set<std::string> fPlaced;
};

// Adds the page "MQTT Bridge" (the bridge switch, topic prefix and client ID, each showing what
// the bridge uses when it stays empty).
class TBaseParameterConnectionConfigForm : public TBaseConnectionConfigForm {
  Q_OBJECT

 public:
  TBaseParameterConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData,
                                     bool iIsNew);

 private:
  void UpdatePlaceholders();

  QLineEdit* fClientID = nullptr;
  QLineEdit* fTopicPrefix = nullptr;
};

// Adds the group "Network Connection" with "IP/Hostname:" and "Port:" to the page "General".
class TBaseTCPConnectionConfigForm : public TBaseParameterConnectionConfigForm {
  Q_OBJECT

 public:
  TBaseTCPConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData, bool iIsNew);

 protected:
  QFormLayout* NetworkGroup() const { return fNetworkGroup; }

 private:
  QFormLayout* fNetworkGroup;
};

// The file chooser behind the browse buttons (Qt's file dialog); the chosen file, or nothing.
// Tests put a scripted one in its place.
using TChooseFile = std::function<std::optional<QString>(QWidget* iParent, const QString& iCaption,
                                                         const QString& iCurrent, const QString& iFilter)>;
TChooseFile SetFileChooser(TChooseFile iChooser);

// A page holding rows that wrap under their captions (lists edited one item per line).
void AddFieldPage(QVBoxLayout* iPage, const std::function<void(QFormLayout*)>& iAdd);

}  // namespace quintor
