#include "GUI/ConverterPage.h"

#include <QAction>
#include <QHeaderView>
#include <QStandardItemModel>
#include <QTreeView>
#include <QVBoxLayout>

#include "Classes/Engine.h"

namespace quintor {

TConverterPage::TConverterPage(TEngine& iEngine, QWidget* iParent)
    : QWidget(iParent),
      fEngine(iEngine),
      fTree(new QTreeView(this)),
      fAdd(new QAction(QStringLiteral("Add Rule..."), this)),
      fAddFolder(new QAction(QStringLiteral("Add Folder"), this)),
      fEdit(new QAction(QStringLiteral("Edit"), this)),
      fDelete(new QAction(QStringLiteral("Delete"), this)),
      fCopy(new QAction(QStringLiteral("Copy"), this)),
      fCut(new QAction(QStringLiteral("Cut"), this)),
      fPaste(new QAction(QStringLiteral("Paste"), this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* model = new QStandardItemModel(0, 3, this);
  model->setHorizontalHeaderLabels({QStringLiteral("From"), QStringLiteral("To"), QStringLiteral("Description")});
  fTree->setModel(model);
  fTree->header()->resizeSection(0, 200);
  fTree->header()->resizeSection(1, 142);
  layout->addWidget(fTree);
  UpdateActions();
}

TConverterPage::~TConverterPage() = default;

void TConverterPage::Fill() {}

void TConverterPage::UpdateActions() {
  for (QAction* action : {fAdd, fAddFolder, fEdit, fDelete, fCopy, fCut, fPaste}) action->setEnabled(false);
}

void TConverterPage::CreateRulesFromSources(const std::vector<std::string>&) {}
void TConverterPage::CreateRulesToDestinations(const std::vector<std::string>&) {}
void TConverterPage::RenameConnection(const std::string&, const std::string&) {}

QHeaderView* TConverterPage::Header() const { return fTree->header(); }

}  // namespace quintor
