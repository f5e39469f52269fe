#pragma once

// TLogMessageTreeView: log lines in a list with the columns "Time", "Level", "Origin" and
// "Message", capped at fMaxEntries by Truncate (which the hosting window's timer calls), and a
// "Copy" of the selected rows as tab-separated text.

#include <QAbstractTableModel>
#include <QTreeView>

#include <deque>

#include "Classes/SharedRecords.h"

class QAction;
class QComboBox;
class QLineEdit;

namespace quintor {

class TLogMessageModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum TColumn { lcTime, lcLevel, lcOrigin, lcMessage, lcCount };

  explicit TLogMessageModel(QObject* iParent = nullptr);

  int rowCount(const QModelIndex& iParent = {}) const override;
  int columnCount(const QModelIndex& iParent = {}) const override;
  QVariant data(const QModelIndex& iIndex, int iRole) const override;
  QVariant headerData(int iSection, Qt::Orientation iOrientation, int iRole) const override;

  void Append(const TLogMessage& iMessage);
  // Removes the oldest rows until at most iMaxEntries remain.
  void Truncate(size_t iMaxEntries);
  const TLogMessage& Message(int iRow) const { return fMessages[static_cast<size_t>(iRow)]; }
  void SetOriginCaption(const QString& iCaption) { fOriginCaption = iCaption; }

 private:
  std::deque<TLogMessage> fMessages;
  QString fOriginCaption = QStringLiteral("Origin");
};

class TLogMessageTreeView : public QTreeView {
  Q_OBJECT

 public:
  explicit TLogMessageTreeView(QWidget* iParent = nullptr);

  void AddLog(const TLogMessage& iMessage);
  void Truncate();
  // The selected rows, one line each: time, origin, level, message, separated by tabs.
  QString SelectedRowsText() const;
  void CopySelection();

  size_t MaxEntries() const { return fMaxEntries; }
  void SetMaxEntries(size_t iValue) { fMaxEntries = iValue; }
  TLogMessageModel* LogModel() const { return fModel; }
  QAction* CopyAction() const { return fCopyAction; }

  // The bar above the list: a text filter over time, level, origin and message, and the least
  // level shown ("All levels", "Without debug", "Warnings and errors", "Errors only"). Made once;
  // the caller places it.
  QWidget* CreateFilterBar();
  QLineEdit* FilterEdit() const { return fFilterEdit; }
  QComboBox* LevelBox() const { return fLevelBox; }

 private:
  TLogMessageModel* fModel;
  QLineEdit* fFilterEdit = nullptr;
  QComboBox* fLevelBox = nullptr;
  QAction* fCopyAction;
  size_t fMaxEntries = 1000;
};

// The date as the locale's short date and the time as its long time, without a zone name.
QString DateTimeDisplayText(TDateTime iDateTime);
// Time stamps as wide as that text gets (one per month, late in the day), to size a column by.
QStringList DateTimeSamples();

}  // namespace quintor
