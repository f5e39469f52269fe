#pragma once

// TBaseConnectionStatusForm: the status view of one connection: a warning strip with its run
// state, its parameters with live values (as a list or as a tree of path prefixes), and its
// own log. Views of particular types derive from it and register per configuration class.

#include <QAbstractItemModel>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Classes/ParameterValue.h"
#include "Classes/SharedRecords.h"

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QStackedWidget;
class QTabBar;
class QTabWidget;
class QTimer;
class QTreeView;

namespace quintor {

class TEditParameterValueForm;
class TEngine;
class TGuiReceiver;
class TLogMessageTreeView;
struct TConnectionClassAttributes;

enum TParameterDisplayMode : uint8_t { pdmList, pdmTree };
enum TParameterNodeType : uint8_t { ntParameter, ntPrefix };

struct TParameterNodeData {
  TParameterNodeType NodeType = ntParameter;
  TParameterInfo ParameterInfo;
  std::string ParameterShortName;  // the ID after its last "/"
  TParameterState State;
  bool CacheValid = false;
  std::string CacheCaption;  // the value text shown
  std::string Prefix;        // prefix nodes: the segment shown
};

// The parameters of one view as an item model. Sorting is explicit (Sort): a change never moves
// rows by itself, so a row under the mouse stays put between the batched sorts.
// Threads: GUI thread only.
class TParameterListModel : public QAbstractItemModel {
  Q_OBJECT

 public:
  enum TColumn { pcParameter, pcDescription, pcValue, pcUpdated, pcCount };
  static constexpr int ParameterIDRole = Qt::UserRole + 1;

  explicit TParameterListModel(QObject* iParent = nullptr);
  ~TParameterListModel() override;

  QModelIndex index(int iRow, int iColumn, const QModelIndex& iParent = {}) const override;
  QModelIndex parent(const QModelIndex& iIndex) const override;
  int rowCount(const QModelIndex& iParent = {}) const override;
  int columnCount(const QModelIndex& iParent = {}) const override;
  QVariant data(const QModelIndex& iIndex, int iRole) const override;
  QVariant headerData(int iSection, Qt::Orientation iOrientation, int iRole) const override;

  TParameterDisplayMode DisplayMode() const { return fDisplayMode; }
  // Rebuilds every node in the new mode, keeping each parameter's data.
  void SetDisplayMode(TParameterDisplayMode iMode);
  void Clear();
  // Many additions as one model reset (reloading thousands of parameters).
  void BeginBulk();
  void EndBulk();
  // The node of a parameter, added (with its prefix nodes) when it is new; iAdded tells which.
  TParameterNodeData& FindOrAdd(const std::string& iParameterID, bool& oAdded);
  TParameterNodeData* Find(const std::string& iParameterID);
  // The value text and the Updated column of this parameter are to be shown anew.
  void MarkChanged(const std::string& iParameterID);
  // Tells the views about every change marked since the last call.
  void FlushChanges();
  // Siblings by the column's key (prefix nodes first, then by key; equal keys keep their
  // order), every level.
  void sort(int iColumn, Qt::SortOrder iOrder = Qt::AscendingOrder) override;

  size_t ParameterCount() const { return fParameterNodeMap.size(); }
  std::vector<std::string> ParameterIDs() const;
  QModelIndex IndexOf(const std::string& iParameterID, int iColumn = 0) const;
  // nullptr for a prefix node or an invalid index.
  const TParameterNodeData* ParameterAt(const QModelIndex& iIndex) const;

 private:
  struct TNode;
  TNode* NodeOf(const QModelIndex& iIndex) const;
  QModelIndex IndexOfNode(const TNode* iNode, int iColumn) const;
  TNode& PrefixNode(const std::string& iPrefix);
  TNode& AppendChild(TNode& ioParent, std::unique_ptr<TNode> iChild);
  void SortChildren(TNode& ioNode, int iColumn, Qt::SortOrder iOrder);
  const std::string& ValueCaption(TParameterNodeData& ioData) const;

  std::unique_ptr<TNode> fRoot;
  std::unordered_map<std::string, TNode*> fPrefixNodeMap;
  std::unordered_map<std::string, TNode*> fParameterNodeMap;
  std::vector<TNode*> fChanged;
  TParameterDisplayMode fDisplayMode = pdmList;
  bool fBulk = false;
};

class TBaseConnectionStatusForm : public QWidget {
  Q_OBJECT

 public:
  using TParameterArrayEvent = std::function<void(const std::vector<std::string>& iPaths)>;
  using TFormClass =
      std::function<TBaseConnectionStatusForm*(QWidget* iParent, TEngine& iEngine, const std::string& iConnectionID)>;

  TBaseConnectionStatusForm(QWidget* iParent, TEngine& iEngine, std::string iConnectionID);
  // Leaves the bus first, then writes the display mode and the list layout.
  ~TBaseConnectionStatusForm() override;

  // The views of a configuration class (the first registered wins); the base view otherwise.
  static void Register(const TConnectionClassAttributes& iConfigDataClass, TFormClass iFormClass);
  template <typename TForm>
  static void Register(const TConnectionClassAttributes& iConfigDataClass) {
    Register(iConfigDataClass, [](QWidget* iParent, TEngine& iEngine, const std::string& iConnectionID) {
      return static_cast<TBaseConnectionStatusForm*>(new TForm(iParent, iEngine, iConnectionID));
    });
  }
  static TFormClass FindFormClass(const TConnectionClassAttributes& iConfigDataClass);
  // The view for the connection's type.
  static TBaseConnectionStatusForm* CreateStatusForm(QWidget* iParent, TEngine& iEngine,
                                                     const std::string& iConnectionID);

  const std::string& ConnectionID() const { return fConnectionID; }
  // The list again from the cache (after a start, a stop or a new configuration).
  virtual void ReloadParameters();
  TParameterInfo GetSelectedParameterInfo() const;
  void SetDisplayMode(TParameterDisplayMode iMode);
  TParameterDisplayMode DisplayMode() const { return fModel->DisplayMode(); }
  // The strip from the engine's state of the connection.
  void UpdateWarningStrip();
  void UpdateActions();
  // The 100 ms timer's work: shows marked changes and re-sorts when a sort is due.
  void SortTick();

  void CopyPath();
  void CreateRulesAsSource();
  void CreateRulesAsDestination();
  void SetValue();

  TParameterArrayEvent fOnCreateConverterRuleSource;
  TParameterArrayEvent fOnCreateConverterRuleDestination;
  // Shows the value dialog; true for OK. Tests fill the dialog and accept it here instead.
  std::function<bool(TEditParameterValueForm& ioForm)> fRunValueDialog;

  TParameterListModel* Model() const { return fModel; }
  QTreeView* ParameterList() const { return fList; }
  TLogMessageTreeView* LogView() const { return fLogTreeView; }
  QLabel* WarningStrip() const { return fStrip; }
  QTabWidget* Pages() const { return fPages; }
  QStackedWidget* ParameterPage() const { return fParameterStack; }
  QCheckBox* DebugLogBox() const { return fDebugLogBox; }
  QTabBar* DisplayModeBar() const { return fModeBar; }
  QLineEdit* FilterEdit() const { return fFilterEdit; }
  QAction* acCopyPath() const { return fCopyPath; }
  QAction* acCreateRuleSource() const { return fRuleSource; }
  QAction* acCreateRuleDestination() const { return fRuleDestination; }
  QAction* acSetValue() const { return fSetValueAction; }
  // Selects exactly these parameters (the first is focused).
  void SelectParameters(const std::vector<std::string>& iParameterIDs);

 protected:
  virtual void DeclareParameterReceived(const TDeclareParameterMessage& iMessage);
  virtual void ParameterStateReceived(const TParameterStateChangeMessage& iMessage);
  // A set request for one of this connection's parameters, on the bus.
  void PublishSetValue(const std::string& iParameterID, const TParameterValue& iValue);

  TEngine& fEngine;
  const std::string fConnectionID;
  const std::string fIniSection;

 private:
  std::vector<const TParameterNodeData*> SelectedParameters() const;
  std::vector<std::string> SelectedPaths() const;
  void ShowListOrEmptyText();
  void RequestSort(bool iForced);

  std::unique_ptr<TGuiReceiver> fMessageReceiver;
  TParameterListModel* fModel;
  QLabel* fStrip;
  QTabWidget* fPages;
  QStackedWidget* fParameterStack;
  QTreeView* fList;
  QTabBar* fModeBar;
  QLineEdit* fFilterEdit;
  TLogMessageTreeView* fLogTreeView;
  QCheckBox* fDebugLogBox;
  QTimer* fSortTimer;
  QTimer* fTruncateTimer;
  QAction* fCopyPath;
  QAction* fRuleSource;
  QAction* fRuleDestination;
  QAction* fSetValueAction;
  bool fForceSort = false;
  bool fNeedsSort = false;
  bool fDontUpdate = false;
};

}  // namespace quintor
