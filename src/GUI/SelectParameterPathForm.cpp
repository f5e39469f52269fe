#include "GUI/SelectParameterPathForm.h"

#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QScreen>
#include <QSplitter>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "Classes/Engine.h"
#include "GUI/GuiCommon.h"
#include "GUI/ViewText.h"
#include "GUI/WindowState.h"

namespace quintor {

namespace {

constexpr int kIDRole = Qt::UserRole;
constexpr const char* kLayoutSection = "SelectParameter";

}  // namespace

struct TSelectParameterPathForm::TControls {
  TEngine& Engine;
  TParameterFlags Flags;
  QLineEdit* Path = nullptr;
  QListWidget* Connections = nullptr;
  QTreeWidget* Parameters = nullptr;
  QLineEdit* Filter = nullptr;
  QDialogButtonBox* Buttons = nullptr;
  // Set while the form itself moves the selection, so the path text is not rewritten.
  bool Syncing = false;
};

TSelectParameterPathForm::TSelectParameterPathForm(QWidget* iParent, TParameterFlags iFlags,
                                                   const std::string& iParameterPath, TEngine& iEngine)
    : QDialog(iParent), fControls(std::make_unique<TControls>(TControls{iEngine, iFlags})) {
  TControls& c = *fControls;
  setWindowTitle(QStringLiteral("Select Parameter"));
  resize(760, 480);
  auto* layout = new QVBoxLayout(this);

  auto* pathRow = new QHBoxLayout;
  pathRow->addWidget(new QLabel(QStringLiteral("Parameter"), this));
  c.Path = new QLineEdit(this);
  pathRow->addWidget(c.Path, 1);
  layout->addLayout(pathRow);

  auto* splitter = new QSplitter(Qt::Horizontal, this);
  auto* connectionGroup = new QGroupBox(QStringLiteral("Connection"), splitter);
  auto* connectionLayout = new QVBoxLayout(connectionGroup);
  c.Connections = new QListWidget(connectionGroup);
  c.Connections->setSelectionMode(QAbstractItemView::SingleSelection);
  c.Connections->setItemDelegate(new TFullTextDelegate(c.Connections));
  connectionLayout->addWidget(c.Connections);

  auto* parameterGroup = new QGroupBox(QStringLiteral("Parameter"), splitter);
  auto* parameterLayout = new QVBoxLayout(parameterGroup);
  c.Filter = new QLineEdit(parameterGroup);
  c.Filter->setPlaceholderText(QStringLiteral("Filter..."));
  c.Filter->setClearButtonEnabled(true);
  parameterLayout->addWidget(c.Filter);
  c.Parameters = new QTreeWidget(parameterGroup);
  c.Parameters->setColumnCount(2);
  c.Parameters->setHeaderLabels({QStringLiteral("ID"), QStringLiteral("Description")});
  c.Parameters->setRootIsDecorated(false);
  c.Parameters->setSelectionMode(QAbstractItemView::SingleSelection);
  c.Parameters->header()->resizeSection(0, 200);
  c.Parameters->setItemDelegate(new TFullTextDelegate(c.Parameters));
  parameterLayout->addWidget(c.Parameters);
  splitter->addWidget(connectionGroup);
  splitter->addWidget(parameterGroup);
  layout->addWidget(splitter, 1);

  c.Buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(c.Buttons);
  connect(c.Buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(c.Buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  QStringList connectionTexts;
  for (const TConnectionInfo& info : c.Engine.GetConnections()) {
    auto* item = new QListWidgetItem(ToQ(info.ID + " (" + info.Description + ")"), c.Connections);
    item->setData(kIDRole, ToQ(info.ID));
    connectionTexts << item->text();
  }
  RestoreListLayout(kLayoutSection, *c.Parameters->header(), false);
  // The designed 250 pixels are the least: the list is as wide as its names need with the font
  // in use (its frame, scroll bar and group margins beside), up to half the screen; a name cut
  // even so shows whole when hovered.
  const int frame = 2 * c.Connections->frameWidth() + style()->pixelMetric(QStyle::PM_ScrollBarExtent) +
                    connectionLayout->contentsMargins().left() + connectionLayout->contentsMargins().right() + 8;
  int listWidth = std::max(250, ColumnWidthFor(*c.Connections, connectionTexts) + frame);
  if (const QScreen* screen = this->screen()) listWidth = std::min(listWidth, screen->availableGeometry().width() / 2);
  resize(std::max(width(), listWidth + 510), height());
  splitter->setSizes({listWidth, width() - listWidth});

  connect(c.Connections, &QListWidget::itemSelectionChanged, this, Guarded([this] { FillParameters(); }));
  connect(c.Parameters, &QTreeWidget::itemSelectionChanged, this, Guarded([this] { ParameterChosen(); }));
  connect(c.Parameters, &QTreeWidget::itemDoubleClicked, this, Guarded([this](QTreeWidgetItem* iItem) {
            if (!iItem || !(iItem->flags() & Qt::ItemIsEnabled)) return;
            if (fControls->Parameters->selectedItems().size() == 1) accept();
          }));
  connect(c.Filter, &QLineEdit::textChanged, this, Guarded([this] { ApplyFilter(); }));
  connect(c.Path, &QLineEdit::textEdited, this, Guarded([this](const QString& iText) { PathTyped(iText); }));

  c.Path->setText(ToQ(iParameterPath));
  PathTyped(c.Path->text());
  c.Path->setFocus();
  KeepTabForFocus(*this);
}

TSelectParameterPathForm::~TSelectParameterPathForm() {
  RunGuarded([this] { SaveListLayout(kLayoutSection, *fControls->Parameters->header(), false); });
}

std::string TSelectParameterPathForm::GetParameterPath() const { return FromQ(fControls->Path->text()); }

QLineEdit* TSelectParameterPathForm::PathEdit() const { return fControls->Path; }
QListWidget* TSelectParameterPathForm::ConnectionList() const { return fControls->Connections; }
QTreeWidget* TSelectParameterPathForm::ParameterList() const { return fControls->Parameters; }
QLineEdit* TSelectParameterPathForm::FilterEdit() const { return fControls->Filter; }
QDialogButtonBox* TSelectParameterPathForm::Buttons() const { return fControls->Buttons; }

void TSelectParameterPathForm::FillParameters() {
  TControls& c = *fControls;
  bool syncing = c.Syncing;
  c.Syncing = true;
  c.Parameters->clear();
  auto selected = c.Connections->selectedItems();
  if (!selected.isEmpty()) {
    std::string connection = FromQ(selected.first()->data(kIDRole).toString());
    QList<QTreeWidgetItem*> items;
    for (const TParameterInfo& info : c.Engine.GetParameterCache().GetParametersOfConnection(connection)) {
      auto* item = new QTreeWidgetItem({ToQ(info.ID), ToQ(info.GetSummary())});
      item->setData(0, kIDRole, ToQ(connection));
      // Shown, so the user sees it exists, but it cannot be what the caller needs.
      if ((info.Flags & c.Flags) != c.Flags)
        item->setFlags(item->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
      items.append(item);
    }
    c.Parameters->addTopLevelItems(items);
    // IDs whole with the font in use; a column the user made wider stays so.
    QStringList ids;
    for (const QTreeWidgetItem* item : items) ids << item->text(0);
    const int needed = ColumnWidthFor(*c.Parameters, ids);
    if (needed > c.Parameters->header()->sectionSize(0)) c.Parameters->header()->resizeSection(0, needed);
  }
  ApplyFilter();
  c.Syncing = syncing;
}

void TSelectParameterPathForm::ApplyFilter() {
  TControls& c = *fControls;
  QString filter = c.Filter->text().toLower();
  for (int i = 0; i < c.Parameters->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = c.Parameters->topLevelItem(i);
    item->setHidden(!filter.isEmpty() && !item->text(1).toLower().contains(filter));
  }
}

void TSelectParameterPathForm::ParameterChosen() {
  TControls& c = *fControls;
  if (c.Syncing) return;
  auto selected = c.Parameters->selectedItems();
  if (selected.isEmpty()) return;
  QTreeWidgetItem* item = selected.first();
  c.Path->setText(item->data(0, kIDRole).toString() + QLatin1Char('/') + item->text(0));
}

void TSelectParameterPathForm::PathTyped(const QString& iText) {
  TControls& c = *fControls;
  c.Syncing = true;
  int slash = iText.indexOf(QLatin1Char('/'));
  QString connection = slash < 0 ? iText : iText.left(slash);
  QString parameter = slash < 0 ? QString() : iText.mid(slash + 1);
  QListWidgetItem* found = nullptr;
  for (int i = 0; i < c.Connections->count() && !found; ++i)
    if (c.Connections->item(i)->data(kIDRole).toString() == connection) found = c.Connections->item(i);
  if (found) {
    if (!found->isSelected()) c.Connections->setCurrentItem(found);
  } else {
    c.Connections->clearSelection();
    c.Connections->setCurrentItem(nullptr);
  }
  c.Parameters->clearSelection();
  for (int i = 0; found && i < c.Parameters->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = c.Parameters->topLevelItem(i);
    if (item->text(0) == parameter && (item->flags() & Qt::ItemIsEnabled)) {
      c.Parameters->setCurrentItem(item);
      c.Parameters->scrollToItem(item);
      break;
    }
  }
  c.Syncing = false;
}

}  // namespace quintor
