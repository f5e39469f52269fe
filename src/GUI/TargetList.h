#pragma once

// The target list of the webhooks and e-mail dialogs: one row per target slot, a double click
// opens the slot's editor, "Copy" and "Paste" move a target through the clipboard under the
// type's format, and the column layout lives in "TargetColumns <connection ID>".

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QTableWidget;

namespace quintor {

class TTargetList : public QWidget {
  Q_OBJECT

 public:
  struct THooks {
    std::function<std::vector<std::string>(size_t iSlot)> Texts;  // one per column after "#"
    std::function<void(size_t iSlot)> Edit;
    std::function<std::string(size_t iSlot)> CopyJSON;  // the target's JSON text
    // Takes the JSON text into the slot; false when it is no target.
    std::function<bool(size_t iSlot, const std::string& iJSON)> Paste;
    // A cell edited in place (columns after "#", counted from 0).
    std::function<void(size_t iSlot, int iColumn, const std::string& iText)> CellEdited;
  };

  // iEditableColumns: columns (after "#") edited in place.
  TTargetList(const std::vector<std::string>& iColumns, size_t iSlots, const char* iClipboardFormat,
              const std::string& iLayoutSection, std::vector<int> iEditableColumns, THooks iHooks);
  ~TTargetList() override;

  void Refresh();
  void RefreshSlot(size_t iSlot);
  QTableWidget* Table() const { return fTable; }
  // The selected slot, or -1.
  int CurrentSlot() const;
  void Copy();
  void Paste();

 private:
  QTableWidget* fTable;
  size_t fSlots;
  std::string fClipboardFormat;
  std::string fLayoutSection;
  std::vector<int> fEditableColumns;
  THooks fHooks;
  bool fFilling = false;
};

}  // namespace quintor
