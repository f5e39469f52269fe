#pragma once

// The "Converter" page: the rule tree of folders and rules and the rule actions.

#include <QWidget>

#include <string>
#include <vector>

class QAction;
class QHeaderView;
class QTreeView;

namespace quintor {

class TEngine;

class TConverterPage : public QWidget {
  Q_OBJECT

 public:
  TConverterPage(TEngine& iEngine, QWidget* iParent = nullptr);
  ~TConverterPage() override;

  // Fills the tree from the engine's rules.
  void Fill();
  void UpdateActions();
  // From a status view: new rules with these sources, or with each path as the only
  // destination; inserted last at the root (one rule goes through the rule editor first).
  void CreateRulesFromSources(const std::vector<std::string>& iPaths);
  void CreateRulesToDestinations(const std::vector<std::string>& iPaths);

  // Every rule naming iOldID's parameters names iNewID's instead; the new rules go to the
  // engine and are saved. Raises when saving fails, and the engine and the tree keep the rules
  // they had.
  void RenameConnection(const std::string& iOldID, const std::string& iNewID);

  QHeaderView* Header() const;
  QAction* acRuleAdd() const { return fAdd; }
  QAction* acRuleAddFolder() const { return fAddFolder; }
  QAction* acRuleEdit() const { return fEdit; }
  QAction* acRuleDelete() const { return fDelete; }
  QAction* acRuleCopy() const { return fCopy; }
  QAction* acRuleCut() const { return fCut; }
  QAction* acRulePaste() const { return fPaste; }

 private:
  TEngine& fEngine;
  QTreeView* fTree;
  QAction* fAdd;
  QAction* fAddFolder;
  QAction* fEdit;
  QAction* fDelete;
  QAction* fCopy;
  QAction* fCut;
  QAction* fPaste;
};

}  // namespace quintor
