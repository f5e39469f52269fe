/*
 * Lets the user edit a converter rule through nested modal dialogs: the rule itself, one of its
 * destinations, a list of value conversions and a single conversion. A dialog opens the next one
 * through the functions held by RuleEditorDialogs(), which return the edited value, or nullopt
 * when the user cancels, so a caller changes its own state only after OK. The forms work on
 * copies, and the rows of their lists carry the whole record as item data beside the text shown.
 * The result is read from a form after exec() has returned Accepted. The functions that need an
 * engine take it from one shared pointer, which the rule and destination forms set in their
 * constructors.
 */
#include "GUI/RuleEditors.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDropEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

#include "Classes/Engine.h"
#include "Classes/EngineLua.h"
#include "Classes/Exceptions.h"
#include "GUI/Clipboard.h"
#include "GUI/GuiCommon.h"
#include "GUI/SelectParameterPathForm.h"

// Lets QVariant hold these records, which is how list items carry them. The macro has to stand
// outside any namespace and before the first QVariant::fromValue or value<> on the type.
Q_DECLARE_METATYPE(quintor::TRuleDestination)
Q_DECLARE_METATYPE(quintor::TValueConversion)

namespace quintor {

namespace {

// Item data role for the complete record behind a row. Destination items also carry
// kSecondLineRole, so the two roles must stay different.
constexpr int kRecordRole = Qt::UserRole + 1;

// Not owned, and shared by all the dialog functions below; the form constructed last decides its
// value. It isn't cleared when a form closes, so the engine must outlive any later use of these
// functions. While it is null, selecting a parameter and editing a rule or destination behave as
// if the user had cancelled.
TEngine* gEngine = nullptr;

// Builds the set of functions that show real dialogs. Each one runs a modal form on the stack and
// copies the result out before the form is destroyed; nullopt tells the caller to leave its value
// as it was.
TRuleEditorDialogs RealDialogs() {
  TRuleEditorDialogs dialogs;
  dialogs.SelectParameter = [](QWidget* iParent, const std::string& iCaption, TParameterFlags iFlags,
                               const std::string& iPath) -> std::optional<std::string> {
    if (!gEngine) return std::nullopt;
    TSelectParameterPathForm form(iParent, iFlags, iPath, *gEngine);
    form.setWindowTitle(ToQ(iCaption));
    if (form.exec() != QDialog::Accepted) return std::nullopt;
    return form.GetParameterPath();
  };
  dialogs.EditRule = [](QWidget* iParent, const TConverterRule& iRule, bool iIsNew) -> std::optional<TConverterRule> {
    if (!gEngine) return std::nullopt;
    TEditConverterRuleForm form(iParent, iRule, *gEngine);
    // A new rule differs from an existing one in the window title alone; the form is filled from
    // iRule either way.
    if (iIsNew) form.setWindowTitle(QStringLiteral("Add Rule"));
    if (form.exec() != QDialog::Accepted) return std::nullopt;
    return form.GetRule();
  };
  dialogs.EditDestination = [](QWidget* iParent,
                               const TRuleDestination& iDestination) -> std::optional<TRuleDestination> {
    if (!gEngine) return std::nullopt;
    TEditConverterRuleDestinationForm form(iParent, iDestination, *gEngine);
    if (form.exec() != QDialog::Accepted) return std::nullopt;
    return form.GetDestination();
  };
  dialogs.EditConversions =
      [](QWidget* iParent,
         const std::vector<TValueConversion>& iConversions) -> std::optional<std::vector<TValueConversion>> {
    // Needs no engine, as conversions hold no parameter path to look up; the same goes for the
    // single conversion below.
    TEditValueConversionsForm form(iParent, iConversions);
    if (form.exec() != QDialog::Accepted) return std::nullopt;
    return form.GetConversions();
  };
  dialogs.EditConversion = [](QWidget* iParent, const std::string& iCaption,
                              const TValueConversion& iConversion) -> std::optional<TValueConversion> {
    TEditValueConversionForm form(iParent, iConversion);
    // An empty caption keeps the title that the form gives itself, which is what the conversion
    // list relies on.
    if (!iCaption.empty()) form.setWindowTitle(ToQ(iCaption));
    if (form.exec() != QDialog::Accepted) return std::nullopt;
    // The form replaces this member in its accept(), once every control has been read without an
    // error, so after Accepted it is the complete new value.
    return form.fConversion;
  };
  return dialogs;
}

std::string CaptionOf(TEngine& iEngine, const std::string& iPath, const std::string& iDefault) {
  return iEngine.GetParameterCache().GetCaptionOfParameterPath(iPath, iDefault);
}

// Text for display only: the values "1" and "2" give "1, 2". The separator depends on the text so
// far, so an empty first value leaves no trace: "" and "5" give "5". The negate, regular
// expression and true/false options don't show here.
std::string FilterSummary(const TValueConversion& iFilter) {
  if (iFilter.FilterValues.empty()) return "(not set)";
  std::string text;
  for (const auto& value : iFilter.FilterValues) text += (text.empty() ? "" : ", ") + value;
  return text;
}

QLineEdit* ReadOnlyEdit(QWidget* iParent) {
  auto* edit = new QLineEdit(iParent);
  edit->setReadOnly(true);
  return edit;
}

// A path field with its "Select..." button and the caption label beneath.
QWidget* PathRow(QWidget* iParent, QLineEdit*& oEdit, QPushButton*& oButton, QLabel*& oCaption) {
  auto* host = new QWidget(iParent);
  auto* grid = new QVBoxLayout(host);
  grid->setContentsMargins(0, 0, 0, 0);
  auto* row = new QHBoxLayout;
  // The edit, button and label are children of host and die with it. The out parameters are for
  // the caller to fill and connect, not to delete.
  oEdit = new QLineEdit(host);
  oButton = new QPushButton(QStringLiteral("Select..."), host);
  row->addWidget(oEdit, 1);
  row->addWidget(oButton);
  grid->addLayout(row);
  oCaption = new QLabel(host);
  oCaption->setForegroundRole(QPalette::PlaceholderText);
  grid->addWidget(oCaption);
  return host;
}

// A read-only summary with its "Edit..." button.
QWidget* SummaryRow(QWidget* iParent, QLineEdit*& oEdit, QPushButton*& oButton) {
  auto* host = new QWidget(iParent);
  auto* row = new QHBoxLayout(host);
  row->setContentsMargins(0, 0, 0, 0);
  oEdit = ReadOnlyEdit(host);
  oButton = new QPushButton(QStringLiteral("Edit..."), host);
  row->addWidget(oEdit, 1);
  row->addWidget(oButton);
  return host;
}

// OK calls accept() through the dialog pointer, and accept() is virtual, so the overrides in the
// rule and conversion forms run and can refuse to close. Cancel goes straight to reject() without
// any checking.
QDialogButtonBox* OkCancel(QDialog* iDialog) {
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, iDialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, iDialog, Guarded([iDialog] { iDialog->accept(); }));
  QObject::connect(buttons, &QDialogButtonBox::rejected, iDialog, &QDialog::reject);
  return buttons;
}

// iField names the field in the message: a page has up to four of them.
double ReadNumber(const QLineEdit& iEdit, const char* iField) {
  // Parses by the locale's rules, the counterpart of the FormatLocaleNumber that filled the field.
  // Text that is no number ends in an exception, which TEditValueConversionForm::accept turns into
  // a message while the dialog stays open.
  std::optional<double> value = ParseLocaleNumber(iEdit.text());
  if (!value)
    throw Exception(Format("%s: '%s' is not a valid floating point value", iField, FromQ(iEdit.text().trimmed())));
  return *value;
}

}  // namespace

// Draws an item with a second line in two parts: the base class paints the first into a shortened
// rectangle, then the second is drawn by hand below. An item whose kSecondLineRole is empty is
// painted the usual way. The split used here has to agree with the height that sizeHint asks for.
void TTwoLineDelegate::paint(QPainter* iPainter, const QStyleOptionViewItem& iOption, const QModelIndex& iIndex) const {
  QString second = iIndex.data(kSecondLineRole).toString();
  if (second.isEmpty()) {
    QStyledItemDelegate::paint(iPainter, iOption, iIndex);
    return;
  }
  QStyleOptionViewItem option(iOption);
  // Fills the copy with the item's font, text, icon and state; the measurements below depend on
  // it.
  initStyleOption(&option, iIndex);
  int lineHeight = option.fontMetrics.height();
  // The first line where the style puts text, the second beneath it in the lighter colour.
  QStyleOptionViewItem first(option);
  // With a font height of 16 the first line takes 20 pixels, and the rest begins 20 pixels below
  // the top of the item.
  first.rect.setHeight(lineHeight + 4);
  QStyledItemDelegate::paint(iPainter, first, iIndex);
  QRect rest = option.rect.adjusted(0, lineHeight + 4, 0, 0);
  iPainter->save();
  // The base class painted the selection inside the shortened rectangle only, so the strip under
  // it needs its own highlight or a selected item would be half coloured.
  if (option.state & QStyle::State_Selected) iPainter->fillRect(rest, option.palette.highlight());
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  // Asking the style where it puts the text of the first line gives the same left edge and width
  // for the second, whatever margins or icon the style allows for. Only the vertical position is
  // then changed.
  QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &first, widget);
  textRect.moveTop(rest.top());
  textRect.setHeight(lineHeight);
  iPainter->setPen(option.palette.color(option.state & QStyle::State_Selected ? QPalette::HighlightedText
                                                                              : QPalette::PlaceholderText));
  iPainter->setFont(option.font);
  iPainter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                     option.fontMetrics.elidedText(second, Qt::ElideRight, textRect.width()));
  // Pen and font go back to what they were, since the view goes on to paint other items with the
  // same painter.
  iPainter->restore();
}

// Adds room for the second line to the usual size. With a font height of 16 and a usual height of
// 18, the first line counts as max(18, 20) = 20, and 16 + 2 more make 38. The first line is never
// counted below the height that paint gives it.
QSize TTwoLineDelegate::sizeHint(const QStyleOptionViewItem& iOption, const QModelIndex& iIndex) const {
  QSize size = QStyledItemDelegate::sizeHint(iOption, iIndex);
  if (iIndex.data(kSecondLineRole).toString().isEmpty()) return size;
  return {size.width(), std::max(size.height(), iOption.fontMetrics.height() + 4) + iOption.fontMetrics.height() + 2};
}

// The set is built at the first call and shared from then on. The reference is writable, so single
// functions can be replaced, for instance to answer without showing a window;
// ResetRuleEditorDialogs puts the real ones back.
TRuleEditorDialogs& RuleEditorDialogs() {
  static TRuleEditorDialogs dialogs = RealDialogs();
  return dialogs;
}

void SetRuleEditorEngine(TEngine* iEngine) { gEngine = iEngine; }

void ResetRuleEditorDialogs() { RuleEditorDialogs() = RealDialogs(); }

IPersistentArray PathsToJSON(const std::vector<std::string>& iPaths) {
  auto array = NewPersistentArray();
  for (const auto& path : iPaths) array->AddString(path);
  return array;
}

// Anything but an array gives an empty list. Inside the array, items that aren't strings are
// skipped and the others keep their order.
std::vector<std::string> ReadClipboardPaths() {
  std::vector<std::string> paths;
  IPersistentStorage node = ReadClipboardJSON(cfParameter);
  if (!node || node->GetType() != ptArray) return paths;
  for (const auto& item : *node->AsArray())
    if (item && item->GetType() == ptString) paths.push_back(item->AsString()->GetValue());
  return paths;
}

// A single path is given bare, so it can be pasted as text into a field; any other number, zero
// included, becomes a JSON array.
std::string PathsPlainText(const std::vector<std::string>& iPaths) {
  return iPaths.size() == 1 ? iPaths.front() : PathsToJSON(iPaths)->AsJSon();
}

QString FilterValuesToText(const std::vector<std::string>& iValues) {
  QStringList lines;
  for (const auto& value : iValues) lines << ToQ(value);
  return lines.join(QLatin1Char('\n'));
}

// Gives one value per line and keeps empty lines: "a", an empty line and "b" give three values,
// the middle one empty. Empty text has to be caught first because split() would return one empty
// string for it. So a list holding just one empty value comes back from FilterValuesToText as no
// values at all.
std::vector<std::string> FilterValuesFromText(const QString& iText) {
  std::vector<std::string> values;
  if (iText.isEmpty()) return values;
  for (const QString& line : iText.split(QLatin1Char('\n'))) values.push_back(FromQ(line));
  return values;
}

// ---- Edit Rule

TEditConverterRuleForm::TEditConverterRuleForm(QWidget* iParent, const TConverterRule& iRule, TEngine& iEngine)
    : QDialog(iParent),
      fEngine(iEngine),
      fRuleConversions(iRule.Conversions),
      fConditionFilter(iRule.ConditionFilter),
      fPages(new QTabWidget(this)),
      fCopy(new QAction(QStringLiteral("Copy"), this)),
      fCut(new QAction(QStringLiteral("Cut"), this)),
      fPaste(new QAction(QStringLiteral("Paste"), this)) {
  setWindowTitle(QStringLiteral("Edit Rule"));
  resize(620, 640);
  // Has to be done before a button can be pressed, as the nested dialogs take their engine from
  // this shared pointer.
  SetRuleEditorEngine(&iEngine);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(fPages, 1);
  // Made before the pages' controls, so Tab comes to them after the last control and the page tabs.
  fButtons = OkCancel(this);

  auto* general = new QWidget(fPages);
  auto* generalLayout = new QVBoxLayout(general);
  // These buttons are needed just long enough to connect them below, so they have no members.
  QPushButton* selectSource = nullptr;
  QPushButton* editConversions = nullptr;
  QPushButton* selectCondition = nullptr;
  QPushButton* editFilter = nullptr;

  auto* sourceGroup = new QGroupBox(QStringLiteral("Source"), general);
  auto* sourceForm = new QFormLayout(sourceGroup);
  sourceForm->addRow(QStringLiteral("Parameter:"), PathRow(sourceGroup, fSource, selectSource, fSourceCaption));
  sourceForm->addRow(QStringLiteral("Conversions:"), SummaryRow(sourceGroup, fConversions, editConversions));
  generalLayout->addWidget(sourceGroup);

  auto* conditionGroup = new QGroupBox(QStringLiteral("Condition"), general);
  auto* conditionForm = new QFormLayout(conditionGroup);
  conditionForm->addRow(QStringLiteral("Parameter:"),
                        PathRow(conditionGroup, fCondition, selectCondition, fConditionCaption));
  conditionForm->addRow(QStringLiteral("Filter:"), SummaryRow(conditionGroup, fFilter, editFilter));
  generalLayout->addWidget(conditionGroup);

  auto* destinationGroup = new QGroupBox(QStringLiteral("Destinations"), general);
  auto* destinationLayout = new QHBoxLayout(destinationGroup);
  fDestinations = new QListWidget(destinationGroup);
  fDestinations->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // setItemDelegate doesn't take ownership; the list as parent is what deletes the delegate.
  fDestinations->setItemDelegate(new TTwoLineDelegate(fDestinations));
  // A double click is left out on purpose of the ways to edit in place, because it opens the
  // destination dialog. The edit key or a click on a selected item edits the path within the list.
  fDestinations->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
  // Shows the actions added to the list below, copy, cut and paste, as its context menu.
  fDestinations->setContextMenuPolicy(Qt::ActionsContextMenu);
  destinationLayout->addWidget(fDestinations, 1);
  auto* destinationButtons = new QVBoxLayout;
  auto* addDestination = new QPushButton(QStringLiteral("Add"), destinationGroup);
  fEditDestination = new QPushButton(QStringLiteral("Edit"), destinationGroup);
  fDeleteDestination = new QPushButton(QStringLiteral("Delete"), destinationGroup);
  destinationButtons->addWidget(addDestination);
  destinationButtons->addWidget(fEditDestination);
  destinationButtons->addWidget(fDeleteDestination);
  destinationButtons->addStretch(1);
  destinationLayout->addLayout(destinationButtons);
  generalLayout->addWidget(destinationGroup, 1);

  auto* optionsGroup = new QGroupBox(QStringLiteral("Options"), general);
  auto* optionsForm = new QFormLayout(optionsGroup);
  fDescription = new QLineEdit(optionsGroup);
  fEnabled = new QCheckBox(QStringLiteral("Enable this rule"), optionsGroup);
  optionsForm->addRow(QStringLiteral("Description:"), fDescription);
  optionsForm->addRow(QString(), fEnabled);
  generalLayout->addWidget(optionsGroup);
  fPages->addTab(general, QStringLiteral("General"));

  fScript = new QPlainTextEdit(fPages);
  QFont mono(QStringLiteral("Liberation Mono"));
  // If the named font isn't installed, the hint makes Qt pick another one of fixed width.
  mono.setStyleHint(QFont::Monospace);
  fScript->setFont(mono);
  fScript->setLineWrapMode(QPlainTextEdit::NoWrap);
  fPages->addTab(fScript, QStringLiteral("LUA Script"));

  layout->addWidget(fButtons);

  fCopy->setShortcut(QKeySequence::Copy);
  fCut->setShortcut(QKeySequence::Cut);
  fPaste->setShortcut(QKeySequence::Paste);
  for (QAction* action : {fCopy, fCut, fPaste}) {
    // Limits the shortcuts to the time when the list or a child of it has the focus. With the
    // default context they would apply to the whole window and compete with copy and paste of text
    // in the script and the line edits.
    action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    fDestinations->addAction(action);
  }

  fSource->setText(ToQ(iRule.Source));
  fConversions->setText(ToQ(GetConversionsSummary(fRuleConversions)));
  fCondition->setText(ToQ(iRule.Condition));
  fFilter->setText(ToQ(FilterSummary(fConditionFilter)));
  for (const auto& destination : iRule.Destinations) fDestinations->addItem(NewDestinationItem(destination));
  fDescription->setText(ToQ(iRule.Description));
  fEnabled->setChecked(iRule.Enabled);
  fScript->setPlainText(ToQ(iRule.LUAScript));

  auto showCaption = [this](QLineEdit* iEdit, QLabel* iLabel) {
    // Nothing under an empty field (a rule without a condition); "?" for a path nobody knows.
    const std::string path = FromQ(iEdit->text().trimmed());
    iLabel->setText(path.empty() ? QString() : ToQ(CaptionOf(fEngine, path, "?")));
  };
  // The fields were filled before textChanged is connected, so the first captions have to be set
  // by hand.
  showCaption(fSource, fSourceCaption);
  showCaption(fCondition, fConditionCaption);
  connect(fSource, &QLineEdit::textChanged, this,
          Guarded([this, showCaption] { showCaption(fSource, fSourceCaption); }));
  connect(fCondition, &QLineEdit::textChanged, this,
          Guarded([this, showCaption] { showCaption(fCondition, fConditionCaption); }));
  connect(selectSource, &QPushButton::clicked, this, Guarded([this] { SelectSource(); }));
  connect(editConversions, &QPushButton::clicked, this, Guarded([this] { EditRuleConversions(); }));
  connect(selectCondition, &QPushButton::clicked, this, Guarded([this] { SelectCondition(); }));
  connect(editFilter, &QPushButton::clicked, this, Guarded([this] { EditConditionFilter(); }));
  connect(addDestination, &QPushButton::clicked, this, Guarded([this] { AddDestination(); }));
  connect(fEditDestination, &QPushButton::clicked, this, Guarded([this] { EditDestination(); }));
  connect(fDeleteDestination, &QPushButton::clicked, this, Guarded([this] { DeleteDestinations(); }));
  connect(fDestinations, &QListWidget::itemDoubleClicked, this, Guarded([this] { EditDestination(); }));
  connect(fDestinations, &QListWidget::itemSelectionChanged, this, Guarded([this] { UpdateActions(); }));
  connect(fCopy, &QAction::triggered, this, Guarded([this] { CopyDestinations(); }));
  connect(fCut, &QAction::triggered, this, Guarded([this] { CutDestinations(); }));
  connect(fPaste, &QAction::triggered, this, Guarded([this] { PasteDestinations(); }));
  // The clipboard lives as long as the application. Passing this as the context ends the
  // connection when the dialog is destroyed.
  connect(QApplication::clipboard(), &QClipboard::dataChanged, this, Guarded([this] { UpdateActions(); }));
  UpdateActions();
  KeepTabForFocus(*this);
}

// The item belongs to no list yet; the caller must add it to fDestinations, which then owns it.
// List items aren't editable by default, so without the flag the edit triggers of the list would
// do nothing.
QListWidgetItem* TEditConverterRuleForm::NewDestinationItem(const TRuleDestination& iDestination) const {
  auto* item = new QListWidgetItem;
  item->setFlags(item->flags() | Qt::ItemIsEditable);
  SetDestination(*item, iDestination);
  return item;
}

// Writes the three things a row consists of: the path as text, the full record, and the summary of
// the conversions for the second line. Without conversions the second line is empty, and the
// delegate draws a row of normal height.
void TEditConverterRuleForm::SetDestination(QListWidgetItem& ioItem, const TRuleDestination& iDestination) const {
  ioItem.setText(ToQ(iDestination.Parameter));
  ioItem.setData(kRecordRole, QVariant::fromValue(iDestination));
  ioItem.setData(kSecondLineRole, iDestination.Conversions.empty()
                                      ? QString()
                                      : ToQ("(" + GetConversionsSummary(iDestination.Conversions) + ")"));
}

TRuleDestination TEditConverterRuleForm::DestinationOf(const QListWidgetItem& iItem) const {
  // In-place editing changes the item's text and leaves the stored record alone, so the record's
  // path can be out of date. Code that needs a destination should come through here and not read
  // kRecordRole itself.
  auto destination = iItem.data(kRecordRole).value<TRuleDestination>();
  // The path may have been edited in place.
  destination.Parameter = FromQ(iItem.text());
  return destination;
}

// Goes through the rows from top to bottom, so the result is in list order however the user
// selected them. Copying, and thus pasting, keeps that order.
std::vector<QListWidgetItem*> TEditConverterRuleForm::SelectedDestinations() const {
  std::vector<QListWidgetItem*> items;
  for (int row = 0; row < fDestinations->count(); ++row)
    if (fDestinations->item(row)->isSelected()) items.push_back(fDestinations->item(row));
  return items;
}

// Starts from a default rule and not from the one being edited. A field added to TConverterRule
// therefore has to be copied here as well, or it falls back to its default after each edit.
TConverterRule TEditConverterRuleForm::GetRule() const {
  TConverterRule rule;
  rule.Source = FromQ(fSource->text());
  rule.Enabled = fEnabled->isChecked();
  rule.Description = FromQ(fDescription->text());
  for (int row = 0; row < fDestinations->count(); ++row)
    rule.Destinations.push_back(DestinationOf(*fDestinations->item(row)));
  rule.Condition = FromQ(fCondition->text());
  rule.ConditionFilter = fConditionFilter;
  rule.Conversions = fRuleConversions;
  rule.LUAScript = FromQ(fScript->toPlainText());
  return rule;
}

void TEditConverterRuleForm::accept() {
  // CheckLuaSyntax returns the error text, or nothing if the script compiles. On an error the
  // script page comes to the front and the dialog stays open with all entries kept.
  if (std::optional<std::string> error = CheckLuaSyntax(FromQ(fScript->toPlainText()))) {
    fPages->setCurrentWidget(fScript);
    Prompter().ShowError("The LUA script cannot be compiled: " + *error);
    return;
  }
  QDialog::accept();
}

// Offers parameters that can be read, starting from the path now in the field. Setting the text
// emits textChanged, which refreshes the caption below it.
void TEditConverterRuleForm::SelectSource() {
  if (auto path =
          RuleEditorDialogs().SelectParameter(this, "Select Source Parameter", {tsCanRead}, FromQ(fSource->text())))
    fSource->setText(ToQ(*path));
}

void TEditConverterRuleForm::SelectCondition() {
  if (auto path = RuleEditorDialogs().SelectParameter(this, "Select Condition Parameter", {tsCanRead},
                                                      FromQ(fCondition->text())))
    fCondition->setText(ToQ(*path));
}

void TEditConverterRuleForm::EditRuleConversions() {
  if (auto conversions = RuleEditorDialogs().EditConversions(this, fRuleConversions)) {
    // The member is the real list and the read-only field just its summary, so both must change
    // together; GetRule reads the member.
    fRuleConversions = *conversions;
    fConversions->setText(ToQ(GetConversionsSummary(fRuleConversions)));
  }
}

void TEditConverterRuleForm::EditConditionFilter() {
  // The caption's wording is the one users of this dialog know.
  if (auto filter = RuleEditorDialogs().EditConversion(this, "Edition Condition Value Filter", fConditionFilter)) {
    fConditionFilter = *filter;
    // A condition is by definition a filter, so the type is fixed here whatever the dialog
    // function returned.
    fConditionFilter.ConversionType = ctFilter;
    fFilter->setText(ToQ(FilterSummary(fConditionFilter)));
  }
}

// Asks twice, first for a writable parameter and then for its details. Cancelling either dialog
// adds nothing, since the item is created after both answers are in.
void TEditConverterRuleForm::AddDestination() {
  auto path = RuleEditorDialogs().SelectParameter(this, "Add Destination Parameter", {tsCanWrite}, "");
  if (!path) return;
  TRuleDestination destination;
  destination.Parameter = *path;
  auto edited = RuleEditorDialogs().EditDestination(this, destination);
  if (!edited) return;
  QListWidgetItem* item = NewDestinationItem(*edited);
  fDestinations->addItem(item);
  // Leaves the new item as the current one and the only one selected, so Edit and Delete both act
  // on it next.
  fDestinations->clearSelection();
  fDestinations->setCurrentItem(item);
  item->setSelected(true);
  UpdateActions();
}

void TEditConverterRuleForm::EditDestination() {
  // Works on the current item, not on the selection: with several rows selected, one is edited.
  QListWidgetItem* item = fDestinations->currentItem();
  if (!item) return;
  if (auto edited = RuleEditorDialogs().EditDestination(this, DestinationOf(*item))) SetDestination(*item, *edited);
}

void TEditConverterRuleForm::DeleteDestinations() {
  // The loop runs over a separate vector, so it isn't disturbed by the list shrinking. Deleting a
  // QListWidgetItem also takes it out of its list.
  for (QListWidgetItem* item : SelectedDestinations()) delete item;
  UpdateActions();
}

// Puts the selection on the clipboard in several forms: the complete destinations with their
// conversions, the bare paths for places that accept parameters, and plain text. PasteDestinations
// prefers the first.
void TEditConverterRuleForm::CopyDestinations() {
  auto destinations = NewPersistentArray();
  std::vector<std::string> paths;
  for (QListWidgetItem* item : SelectedDestinations()) {
    TRuleDestination destination = DestinationOf(*item);
    destinations->Add(destination.SaveToConfig());
    paths.push_back(destination.Parameter);
  }
  // With nothing selected, the clipboard keeps what it had.
  if (paths.empty()) return;
  PutOnClipboard({{cfConverterConnectionRuleDestination, destinations}, {cfParameter, PathsToJSON(paths)}},
                 PathsPlainText(paths));
}

void TEditConverterRuleForm::CutDestinations() {
  if (SelectedDestinations().empty()) return;
  CopyDestinations();
  DeleteDestinations();
}

// Complete destinations come before bare paths. The choice depends on the format being present,
// not on its content: if destinations are there but none can be used, the paths aren't tried. A
// bare path becomes a destination without conversions.
void TEditConverterRuleForm::PasteDestinations() {
  std::vector<TRuleDestination> pasted;
  if (ClipboardHasFormat(cfConverterConnectionRuleDestination)) {
    IPersistentStorage node = ReadClipboardJSON(cfConverterConnectionRuleDestination);
    if (node && node->GetType() == ptArray)
      for (const auto& item : *node->AsArray()) {
        // Entries that aren't objects are passed over, so one odd entry doesn't stop the others.
        if (!item || item->GetType() != ptObject) continue;
        TRuleDestination destination;
        destination.LoadFromConfig(item->AsObject());
        pasted.push_back(destination);
      }
  } else {
    for (const auto& path : ReadClipboardPaths()) pasted.push_back({path, {}});
  }
  if (pasted.empty()) return;
  QListWidgetItem* focused = fDestinations->currentItem();
  // Inserts before the current item, or at the end if there is none. With row 2 current, three
  // pasted destinations become rows 2, 3 and 4, and the old row 2 moves to 5.
  int row = focused ? fDestinations->row(focused) : fDestinations->count();
  fDestinations->clearSelection();
  for (const auto& destination : pasted) {
    QListWidgetItem* item = NewDestinationItem(destination);
    fDestinations->insertItem(row++, item);
    item->setSelected(true);
  }
  UpdateActions();
}

// Edit depends on the current item, while Delete, Copy and Cut depend on the selection, matching
// what their methods work on. Besides the signals connected in the constructor, the methods that
// add or remove rows call this themselves.
void TEditConverterRuleForm::UpdateActions() {
  bool selected = !SelectedDestinations().empty();
  fEditDestination->setEnabled(fDestinations->currentItem() != nullptr);
  fDeleteDestination->setEnabled(selected);
  fCopy->setEnabled(selected);
  fCut->setEnabled(selected);
  fPaste->setEnabled(ClipboardHasFormat(cfConverterConnectionRuleDestination) || ClipboardHasFormat(cfParameter));
}

// ---- Edit Destination

TEditConverterRuleDestinationForm::TEditConverterRuleDestinationForm(QWidget* iParent,
                                                                     const TRuleDestination& iDestination,
                                                                     TEngine& iEngine)
    : QDialog(iParent), fConversions(iDestination.Conversions) {
  setWindowTitle(QStringLiteral("Edit Destination"));
  resize(520, 200);
  SetRuleEditorEngine(&iEngine);
  auto* layout = new QVBoxLayout(this);
  auto* group = new QGroupBox(QStringLiteral("Destination"), this);
  auto* form = new QFormLayout(group);
  QPushButton* select = nullptr;
  QPushButton* edit = nullptr;
  form->addRow(QStringLiteral("Parameter:"), PathRow(group, fParameter, select, fCaption));
  form->addRow(QStringLiteral("Conversions:"), SummaryRow(group, fConversionsSummary, edit));
  layout->addWidget(group);
  layout->addStretch(1);
  fButtons = OkCancel(this);
  layout->addWidget(fButtons);

  // The form keeps no engine member, and the lambda outlives the constructor, so it holds the
  // engine's address by value. An unknown path gives an empty caption here, not the "?" of the
  // rule dialog.
  TEngine* engine = &iEngine;
  auto showCaption = [this, engine] { fCaption->setText(ToQ(CaptionOf(*engine, FromQ(fParameter->text()), ""))); };
  fParameter->setText(ToQ(iDestination.Parameter));
  fConversionsSummary->setText(ToQ(GetConversionsSummary(fConversions)));
  showCaption();
  connect(fParameter, &QLineEdit::textChanged, this, Guarded(showCaption));
  connect(select, &QPushButton::clicked, this, Guarded([this] { SelectParameter(); }));
  connect(edit, &QPushButton::clicked, this, Guarded([this] { EditConversions(); }));
  KeepTabForFocus(*this);
}

TRuleDestination TEditConverterRuleDestinationForm::GetDestination() const {
  return {FromQ(fParameter->text()), fConversions};
}

void TEditConverterRuleDestinationForm::SelectParameter() {
  if (auto path = RuleEditorDialogs().SelectParameter(this, "Select Destination Parameter", {tsCanWrite},
                                                      FromQ(fParameter->text())))
    fParameter->setText(ToQ(*path));
}

void TEditConverterRuleDestinationForm::EditConversions() {
  if (auto conversions = RuleEditorDialogs().EditConversions(this, fConversions)) {
    fConversions = *conversions;
    fConversionsSummary->setText(ToQ(GetConversionsSummary(fConversions)));
  }
}

// ---- Edit Value Conversions

TConversionListView::TConversionListView(QWidget* iParent) : QTreeWidget(iParent) {
  setColumnCount(1);
  setHeaderLabels({QStringLiteral("Description")});
  setRootIsDecorated(false);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setDragEnabled(true);
  setAcceptDrops(true);
  setDropIndicatorShown(true);
  // Rows can be dragged within this view only. The move itself is done by dropEvent and MoveRows.
  setDragDropMode(QAbstractItemView::InternalMove);
}

// Moves the given rows as one block above or below the target row, keeping their order. In A B C
// D, moving rows 0 and 2 below row 3 takes out A and C, finds D at 1, inserts at 2 and gives B D A
// C. A target outside the list, such as -1, means the end.
void TConversionListView::MoveRows(std::vector<int> iRows, int iTarget, bool iAbove) {
  std::sort(iRows.begin(), iRows.end());
  iRows.erase(std::unique(iRows.begin(), iRows.end()), iRows.end());
  // The target is kept as an item, because its row number changes once rows above it are taken
  // out.
  QTreeWidgetItem* anchor = iTarget >= 0 && iTarget < topLevelItemCount() ? topLevelItem(iTarget) : nullptr;
  // Dropping rows on one of themselves leaves them where they are.
  for (int row : iRows)
    if (topLevelItem(row) == anchor) return;
  std::vector<QTreeWidgetItem*> moving;
  // Takes the highest row first, so the numbers of those still to be taken stay right; inserting
  // each at the front restores ascending order.
  for (auto it = iRows.rbegin(); it != iRows.rend(); ++it) moving.insert(moving.begin(), takeTopLevelItem(*it));
  int at = anchor ? indexOfTopLevelItem(anchor) + (iAbove ? 0 : 1) : topLevelItemCount();
  clearSelection();
  for (QTreeWidgetItem* item : moving) {
    insertTopLevelItem(at++, item);
    item->setSelected(true);
  }
  // NoUpdate keeps setCurrentItem from replacing the selection of the moved rows with the first of
  // them.
  if (!moving.empty()) setCurrentItem(moving.front(), 0, QItemSelectionModel::NoUpdate);
}

void TConversionListView::dropEvent(QDropEvent* iEvent) {
  if (iEvent->source() != this) {
    iEvent->ignore();
    return;
  }
  RunGuarded([&] {
    std::vector<int> rows;
    for (QTreeWidgetItem* item : selectedItems()) rows.push_back(indexOfTopLevelItem(item));
    QTreeWidgetItem* target = itemAt(iEvent->position().toPoint());
    // A drop on the empty area below the rows has no target item; -1 sends the rows to the end.
    int targetRow = target ? indexOfTopLevelItem(target) : -1;
    MoveRows(rows, targetRow, target && dropIndicatorPosition() == QAbstractItemView::AboveItem);
  });
  // Moved here; Qt must not remove the originals as it would after a move of its own.
  iEvent->setDropAction(Qt::CopyAction);
  iEvent->accept();
}

TEditValueConversionsForm::TEditValueConversionsForm(QWidget* iParent,
                                                     const std::vector<TValueConversion>& iConversions)
    : QDialog(iParent), fList(new TConversionListView(this)) {
  setWindowTitle(QStringLiteral("Edit Value Conversions"));
  resize(520, 360);
  auto* layout = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  row->addWidget(fList, 1);
  auto* buttons = new QVBoxLayout;
  fAdd = new QPushButton(QStringLiteral("Add..."), this);
  fEdit = new QPushButton(QStringLiteral("Edit"), this);
  fDelete = new QPushButton(QStringLiteral("Delete"), this);
  auto* kinds = new QMenu(fAdd);
  // Relies on the enum's values running from 0 without gaps. A new conversion type appears in the
  // menu by itself, but needs its own case in the constructor and in ReadControls of
  // TEditValueConversionForm.
  for (int i = 0; i < TEnum<TConversionType>::Count(); ++i) {
    auto type = static_cast<TConversionType>(i);
    QAction* action = kinds->addAction(ToQ(TEnum<TConversionType>::ToCaption(type)));
    connect(action, &QAction::triggered, this, Guarded([this, type] { AddConversion(type); }));
  }
  fAdd->setMenu(kinds);
  buttons->addWidget(fAdd);
  buttons->addWidget(fEdit);
  buttons->addWidget(fDelete);
  buttons->addStretch(1);
  row->addLayout(buttons);
  layout->addLayout(row, 1);
  layout->addWidget(OkCancel(this));

  for (const auto& conversion : iConversions) fList->addTopLevelItem(NewItem(conversion));
  connect(fEdit, &QPushButton::clicked, this, Guarded([this] { EditConversion(); }));
  connect(fDelete, &QPushButton::clicked, this, Guarded([this] { DeleteConversions(); }));
  connect(fList, &QTreeWidget::itemDoubleClicked, this, Guarded([this] { EditConversion(); }));
  connect(fList, &QTreeWidget::itemSelectionChanged, this, Guarded([this] { UpdateActions(); }));
  // Edit depends on the current item and Delete on the selection, and either can change without
  // the other, so both signals are needed.
  connect(fList, &QTreeWidget::currentItemChanged, this, Guarded([this] { UpdateActions(); }));
  UpdateActions();
  KeepTabForFocus(*this);
}

QTreeWidgetItem* TEditValueConversionsForm::NewItem(const TValueConversion& iConversion) const {
  auto* item = new QTreeWidgetItem({ToQ(iConversion.Summary())});
  item->setData(0, kRecordRole, QVariant::fromValue(iConversion));
  // Tree items accept drops by default, which would mean dropping onto a row. Without that flag
  // the view resolves a drop to above or below a row, which is what MoveRows works with.
  item->setFlags((item->flags() | Qt::ItemIsDragEnabled) & ~Qt::ItemIsDropEnabled);
  return item;
}

// Returns the records in the order of the rows, so dragging a row changes the order of the
// conversions.
std::vector<TValueConversion> TEditValueConversionsForm::GetConversions() const {
  std::vector<TValueConversion> conversions;
  conversions.reserve(static_cast<size_t>(fList->topLevelItemCount()));
  for (int row = 0; row < fList->topLevelItemCount(); ++row)
    conversions.push_back(fList->topLevelItem(row)->data(0, kRecordRole).value<TValueConversion>());
  return conversions;
}

void TEditValueConversionsForm::AddConversion(TConversionType iType) {
  TValueConversion conversion;
  conversion.Configure(iType);
  // Negate has nothing to set.
  if (iType != ctNegate) {
    auto edited = RuleEditorDialogs().EditConversion(this, "", conversion);
    // Cancelling the settings drops the new conversion before any row has been made for it.
    if (!edited) return;
    conversion = *edited;
  }
  QTreeWidgetItem* item = NewItem(conversion);
  fList->addTopLevelItem(item);
  fList->clearSelection();
  fList->setCurrentItem(item);
  UpdateActions();
}

void TEditValueConversionsForm::EditConversion() {
  QTreeWidgetItem* item = fList->currentItem();
  if (!item) return;
  auto conversion = item->data(0, kRecordRole).value<TValueConversion>();
  // The Edit button is disabled for this type, but a double click on the row gets here as well.
  if (conversion.ConversionType == ctNegate) return;
  if (auto edited = RuleEditorDialogs().EditConversion(this, "", conversion)) {
    // Text and record are stored separately in the item. GetConversions reads the record, so
    // changing the text alone would lose the edit.
    item->setText(0, ToQ(edited->Summary()));
    item->setData(0, kRecordRole, QVariant::fromValue(*edited));
  }
}

void TEditValueConversionsForm::DeleteConversions() {
  // selectedItems() returns a list of its own, so deleting items while going through it is
  // possible. The rows have no children, so no item goes away along with another.
  for (QTreeWidgetItem* item : fList->selectedItems()) delete item;
  UpdateActions();
}

void TEditValueConversionsForm::UpdateActions() {
  QTreeWidgetItem* item = fList->currentItem();
  fEdit->setEnabled(item && item->data(0, kRecordRole).value<TValueConversion>().ConversionType != ctNegate);
  fDelete->setEnabled(!fList->selectedItems().isEmpty());
}

// ---- Edit Value Conversion

TEditValueConversionForm::TEditValueConversionForm(QWidget* iParent, const TValueConversion& iValue)
    : QDialog(iParent), fConversion(iValue), fPages(new QStackedWidget(this)) {
  setWindowTitle(QStringLiteral("Edit Value Conversion"));
  resize(460, 340);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(fPages, 1);
  fButtons = OkCancel(this);
  layout->addWidget(fButtons);

  auto* page = new QWidget(fPages);
  fPages->addWidget(page);
  auto numberEdit = [page](double iNumber) {
    auto* edit = new QLineEdit(FormatLocaleNumber(iNumber), page);
    return edit;
  };
  // Builds the controls for the one type given; the type can't be changed in this dialog. The
  // control members of the other types aren't set, so ReadControls must switch on the same type
  // and touch just the controls made in the matching case.
  switch (iValue.ConversionType) {
    case ctValueMapping: {
      auto* pageLayout = new QVBoxLayout(page);
      fMapping = new QTableWidget(0, 2, page);
      fMapping->setHorizontalHeaderLabels({QStringLiteral("From Value"), QStringLiteral("To Value")});
      fMapping->horizontalHeader()->setStretchLastSection(true);
      fMapping->horizontalHeader()->resizeSection(0, 180);
      fMapping->verticalHeader()->hide();
      for (const auto& pair : iValue.ValueMapping) {
        int row = fMapping->rowCount();
        fMapping->insertRow(row);
        fMapping->setItem(row, 0, new QTableWidgetItem(ToQ(pair.Key)));
        fMapping->setItem(row, 1, new QTableWidgetItem(ToQ(pair.Value)));
      }
      // Called once before the signal is connected, so filling the table doesn't set it off for
      // each cell. Afterwards every change of a cell checks whether a new empty row is due.
      KeepOneEmptyMappingRow();
      connect(fMapping, &QTableWidget::itemChanged, this, Guarded([this] { KeepOneEmptyMappingRow(); }));
      pageLayout->addWidget(fMapping);
      fFirstField = fMapping;
      break;
    }
    case ctScale: {
      auto* form = new QFormLayout(page);
      fFactor = numberEdit(iValue.ScaleFactor);
      fOffset = numberEdit(iValue.ScaleOffset);
      form->addRow(QStringLiteral("Factor:"), fFactor);
      form->addRow(QStringLiteral("Offset:"), fOffset);
      fFirstField = fFactor;
      break;
    }
    case ctFaderToDB:
    // Both directions share the same range and curve settings, so they share the controls too.
    case ctDBToFader: {
      auto* form = new QFormLayout(page);
      fFaderMin = numberEdit(iValue.FaderMin);
      fFaderMax = numberEdit(iValue.FaderMax);
      fDBMin = numberEdit(iValue.FaderDBMin);
      fDBMax = numberEdit(iValue.FaderDBMax);
      fCurve = new QComboBox(page);
      for (int i = 0; i < TEnum<TFaderCurve>::Count(); ++i)
        fCurve->addItem(ToQ(TEnum<TFaderCurve>::ToCaption(static_cast<TFaderCurve>(i))));
      // The position in the box is the numeric value of the enum, as the loop above adds the
      // curves in that order; ReadControls casts it back.
      fCurve->setCurrentIndex(static_cast<int>(iValue.FaderCurve));
      form->addRow(QStringLiteral("Min Fader Position:"), fFaderMin);
      form->addRow(QStringLiteral("Max Fader Position:"), fFaderMax);
      form->addRow(QStringLiteral("Min DB Value:"), fDBMin);
      form->addRow(QStringLiteral("Max DB Value:"), fDBMax);
      form->addRow(QStringLiteral("Fader curve:"), fCurve);
      fFirstField = fFaderMin;
      break;
    }
    case ctFixedValue: {
      auto* form = new QFormLayout(page);
      fFixedValue = new QLineEdit(ToQ(iValue.FixedValue), page);
      form->addRow(QStringLiteral("Value:"), fFixedValue);
      fFirstField = fFixedValue;
      break;
    }
    case ctFilter: {
      auto* pageLayout = new QVBoxLayout(page);
      auto* explanation = new QLabel(
          QStringLiteral("Enter one or more allowed values in the field below. Processing will only continue if the "
                         "actual value matches one of the values from this list. Optionally, processing can "
                         "continue with a value of true (value was allowed) or false (value was not allowed)."),
          page);
      explanation->setWordWrap(true);
      pageLayout->addWidget(explanation);
      fFilterValues = new QPlainTextEdit(FilterValuesToText(iValue.FilterValues), page);
      pageLayout->addWidget(fFilterValues, 1);
      fFilterNegate = new QCheckBox(QStringLiteral("Negate"), page);
      fFilterRegExp = new QCheckBox(QStringLiteral("Regular Expression"), page);
      fFilterReturnBool = new QCheckBox(QStringLiteral("Return true/false"), page);
      fFilterNegate->setChecked(iValue.FilterNegate);
      fFilterRegExp->setChecked(iValue.FilterRegExp);
      fFilterReturnBool->setChecked(iValue.FilterReturnBool);
      pageLayout->addWidget(fFilterNegate);
      pageLayout->addWidget(fFilterRegExp);
      pageLayout->addWidget(fFilterReturnBool);
      fFirstField = fFilterValues;
      break;
    }
    case ctNegate: {
      auto* pageLayout = new QVBoxLayout(page);
      pageLayout->addWidget(new QLabel(QStringLiteral("This conversion has no settings."), page));
      break;
    }
  }
  KeepTabForFocus(*this);
}

void TEditValueConversionForm::showEvent(QShowEvent* iEvent) {
  QDialog::showEvent(iEvent);
  // Sets the focus once the window is shown, so typing can start in the first setting. A type
  // without settings has no first field, hence the test.
  if (fFirstField) fFirstField->setFocus();
}

// Looks at the last row only and appends one if it holds text or the table is empty, so there is a
// place to type the next pair. Rows emptied further up stay; ReadControls skips them.
void TEditValueConversionForm::KeepOneEmptyMappingRow() {
  auto cellText = [this](int iRow, int iColumn) {
    // A cell that was never filled has no item at all and counts as empty.
    QTableWidgetItem* item = fMapping->item(iRow, iColumn);
    return item ? item->text() : QString();
  };
  int last = fMapping->rowCount() - 1;
  if (last < 0 || !cellText(last, 0).isEmpty() || !cellText(last, 1).isEmpty()) {
    // Keeps the table from emitting itemChanged while the row goes in, which would call this
    // method again from within itself.
    QSignalBlocker block(fMapping);
    fMapping->insertRow(last + 1);
  }
}

// Works on a copy of fConversion, so the settings of other types pass through untouched, and an
// exception halfway leaves the member as it was. Throws on a field that is no number and on a
// repeated From value.
TValueConversion TEditValueConversionForm::ReadControls() const {
  TValueConversion result = fConversion;
  switch (result.ConversionType) {
    case ctValueMapping: {
      result.ValueMapping.clear();
      std::set<std::string> keys;
      for (int row = 0; row < fMapping->rowCount(); ++row) {
        QTableWidgetItem* from = fMapping->item(row, 0);
        QTableWidgetItem* to = fMapping->item(row, 1);
        // A row is the line "From=To" (From alone while To is empty), split at its first "=",
        // so "a=b=c" typed as From gives From a, To b=c.
        QString fromText = from ? from->text() : QString();
        QString toText = to ? to->text() : QString();
        QString line = toText.isEmpty() ? fromText : fromText + QLatin1Char('=') + toText;
        // Skips blank rows, among them the spare one at the end. A row with just a To value such
        // as 5 becomes "=5" and is kept, with an empty key.
        if (line.isEmpty() || line == QLatin1String("=")) continue;
        int split = line.indexOf(QLatin1Char('='));
        TStringPair pair =
            split < 0 ? TStringPair{FromQ(line), ""} : TStringPair{FromQ(line.left(split)), FromQ(line.mid(split + 1))};
        // The check uses the key after splitting, not the cell as typed. A row with From "a" and
        // To "1" followed by one with From "a=b" gives key "a" twice and is refused.
        if (!keys.insert(pair.Key).second) throw Exception(Format("Duplicate From Value: %s", pair.Key));
        result.ValueMapping.push_back(pair);
      }
      break;
    }
    case ctScale:
      result.ScaleFactor = ReadNumber(*fFactor, "Factor");
      result.ScaleOffset = ReadNumber(*fOffset, "Offset");
      break;
    case ctFaderToDB:
    case ctDBToFader:
      result.FaderMin = ReadNumber(*fFaderMin, "Min Fader Position");
      result.FaderMax = ReadNumber(*fFaderMax, "Max Fader Position");
      result.FaderDBMin = ReadNumber(*fDBMin, "Min DB Value");
      result.FaderDBMax = ReadNumber(*fDBMax, "Max DB Value");
      // currentIndex() is -1 when nothing is selected, for instance if the stored curve lay
      // outside the list; the first curve is used then.
      result.FaderCurve = static_cast<TFaderCurve>(std::max(0, fCurve->currentIndex()));
      break;
    case ctFixedValue: result.FixedValue = FromQ(fFixedValue->text()); break;
    case ctFilter:
      result.FilterValues = FilterValuesFromText(fFilterValues->toPlainText());
      result.FilterNegate = fFilterNegate->isChecked();
      result.FilterRegExp = fFilterRegExp->isChecked();
      result.FilterReturnBool = fFilterReturnBool->isChecked();
      break;
    case ctNegate: break;
  }
  return result;
}

// Replaces fConversion only after all controls have been read. If reading throws, the message is
// shown and the dialog stays open with the entries as typed, so the user can correct them.
void TEditValueConversionForm::accept() {
  try {
    fConversion = ReadControls();
  } catch (const std::exception& e) {
    Prompter().ShowError(e.what());
    return;
  }
  QDialog::accept();
}

}  // namespace quintor
