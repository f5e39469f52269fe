#include "GUI/ConnectionsPage.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QSplitter>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTreeView>

#include "Classes/Engine.h"
#include "GUI/GuiCommon.h"

namespace quintor {

namespace {

QAction* NewAction(QObject* iParent, const char* iCaption, const char* iHint) {
  auto* action = new QAction(QString::fromUtf8(iCaption), iParent);
  action->setStatusTip(QString::fromUtf8(iHint));
  action->setToolTip(QString::fromUtf8(iHint));
  return action;
}

}  // namespace

TConnectionsPage::TConnectionsPage(TEngine& iEngine, QWidget* iParent)
    : QWidget(iParent),
      fEngine(iEngine),
      fSplitter(new QSplitter(Qt::Horizontal, this)),
      fList(new QTreeView),
      fModel(new QStandardItemModel(this)),
      fPages(new QStackedWidget),
      fAdd(NewAction(this, "Add...", "Add new connection")),
      fEdit(NewAction(this, "Edit", "Edit the selected connection")),
      fRemove(NewAction(this, "Remove", "Remove the selected connections")),
      fStart(NewAction(this, "Start", "Start the selected connections")),
      fStop(NewAction(this, "Stop", "Stop the selected connections")),
      fRestart(NewAction(this, "Restart", "Restart the selected connections")) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(fSplitter);
  fList->setModel(fModel);
  fList->setHeaderHidden(true);
  fSplitter->addWidget(fList);
  fSplitter->addWidget(fPages);
  fPages->addWidget(new QLabel(QStringLiteral("Please select a connection from the list on the left.")));
  fSplitter->setSizes({250, 750});
  UpdateActions();
}

TConnectionsPage::~TConnectionsPage() { Clear(); }

void TConnectionsPage::Fill() {
  fModel->clear();
  for (const TConnectionInfo& info : fEngine.GetConnections())
    fModel->appendRow(new QStandardItem(ToQ(info.Description + " (" + info.ID + ")")));
}

void TConnectionsPage::Clear() {}

void TConnectionsPage::RepaintConnections() { fList->viewport()->update(); }

void TConnectionsPage::UpdateActions() {
  for (QAction* action : {fEdit, fRemove, fStart, fStop, fRestart}) action->setEnabled(false);
}

}  // namespace quintor
