#include "GUI/WindowState.h"

#include <QGuiApplication>
#include <QHeaderView>
#include <QRect>
#include <QScreen>
#include <QWidget>

#include <charconv>
#include <cstdio>
#include <vector>

#include "Classes/DateTime.h"

namespace quintor {

namespace {

struct TWindowState {
  TIniFile Ini;
  std::string FileName;
};

TWindowState& State() {
  static TWindowState state;
  return state;
}

std::vector<std::string> SplitCommas(const std::string& iText) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t comma = iText.find(',', start);
    parts.push_back(iText.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

bool ParseInt(const std::string& iText, int& oValue) {
  const char* end = iText.data() + iText.size();
  auto [ptr, ec] = std::from_chars(iText.data(), end, oValue);
  return ec == std::errc() && ptr == end && !iText.empty();
}

std::string JoinInts(const std::vector<int>& iValues) {
  std::string text;
  for (size_t i = 0; i < iValues.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(iValues[i]);
  }
  return text;
}

}  // namespace

TIniFile& WindowStateIni() { return State().Ini; }
const std::string& WindowStateFileName() { return State().FileName; }

std::string OpenWindowState(const std::string& iRootFolder) {
  TWindowState& state = State();
  state.FileName = iRootFolder + "Quintor.ini";
  state.Ini = TIniFile();
  try {
    state.Ini.LoadFromFile(state.FileName);
    return {};
  } catch (const std::exception&) {
    // Kept for the user instead of being overwritten with the defaults at the end.
    TDateTimeParts now = DecodeDateTime(Now());
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", now.Year, now.Month, now.Day, now.Hour, now.Minute,
                  now.Second);
    std::string aside = state.FileName + ".unreadable-" + stamp;
    if (std::rename(state.FileName.c_str(), aside.c_str()) != 0) aside.clear();
    state.Ini = TIniFile();
    return aside.empty() ? state.FileName : aside;
  }
}

void SaveWindowState() {
  const TWindowState& state = State();
  if (!state.FileName.empty()) state.Ini.SaveToFile(state.FileName);
}

void SaveFormPlacement(const std::string& iSection, const QWidget& iForm) {
  TIniFile& ini = WindowStateIni();
  QRect bounds = iForm.isMaximized() || iForm.isMinimized() ? iForm.normalGeometry() : iForm.geometry();
  if (!bounds.isValid()) bounds = iForm.geometry();
  ini.WriteInteger(iSection, "Left", bounds.left());
  ini.WriteInteger(iSection, "Top", bounds.top());
  ini.WriteInteger(iSection, "Width", bounds.width());
  ini.WriteInteger(iSection, "Height", bounds.height());
  ini.WriteBool(iSection, "Maximized", iForm.isMaximized());
}

void RestoreFormPlacement(const std::string& iSection, QWidget& ioForm, bool iDefaultMaximized) {
  const TIniFile& ini = WindowStateIni();
  if (ini.SectionExists(iSection)) {
    QRect current = ioForm.geometry();
    QRect wanted(static_cast<int>(ini.ReadInteger(iSection, "Left", current.left())),
                 static_cast<int>(ini.ReadInteger(iSection, "Top", current.top())),
                 static_cast<int>(ini.ReadInteger(iSection, "Width", current.width())),
                 static_cast<int>(ini.ReadInteger(iSection, "Height", current.height())));
    for (const QScreen* screen : QGuiApplication::screens()) {
      if (screen->geometry().intersects(wanted)) {
        ioForm.setGeometry(wanted);
        break;
      }
    }
  }
  if (ini.ReadBool(iSection, "Maximized", iDefaultMaximized))
    ioForm.setWindowState(ioForm.windowState() | Qt::WindowMaximized);
}

void SaveListLayout(const std::string& iSection, const QHeaderView& iHeader, bool iSorts) {
  TIniFile& ini = WindowStateIni();
  std::vector<int> widths;
  std::vector<int> order;
  widths.reserve(static_cast<size_t>(iHeader.count()));
  order.reserve(static_cast<size_t>(iHeader.count()));
  for (int column = 0; column < iHeader.count(); ++column)
    widths.push_back(iHeader.isSectionHidden(column) ? 0 : iHeader.sectionSize(column));
  for (int position = 0; position < iHeader.count(); ++position) order.push_back(iHeader.logicalIndex(position));
  ini.WriteString(iSection, "ColumnWidths", JoinInts(widths));
  ini.WriteString(iSection, "ColumnOrder", JoinInts(order));
  if (iSorts) {
    ini.WriteInteger(iSection, "SortColumn", iHeader.sortIndicatorSection());
    ini.WriteString(iSection, "SortDirection",
                    iHeader.sortIndicatorOrder() == Qt::AscendingOrder ? "Ascending" : "Descending");
  }
}

void RestoreListLayout(const std::string& iSection, QHeaderView& ioHeader, bool iSorts) {
  const TIniFile& ini = WindowStateIni();
  std::string widthText = ini.ReadString(iSection, "ColumnWidths", "");
  if (widthText.empty()) return;
  std::vector<std::string> widths = SplitCommas(widthText);
  int count = ioHeader.count();
  for (int column = 0; column < count && column < static_cast<int>(widths.size()); ++column) {
    int width = 0;
    if (!ParseInt(widths[column], width)) {
      ioHeader.setSectionHidden(column, false);
    } else if (width == 0) {
      ioHeader.setSectionHidden(column, true);
    } else {
      ioHeader.setSectionHidden(column, false);
      ioHeader.resizeSection(column, width);
    }
  }
  std::vector<std::string> order = SplitCommas(ini.ReadString(iSection, "ColumnOrder", ""));
  for (int position = 0; position < count && position < static_cast<int>(order.size()); ++position) {
    int column = 0;
    if (!ParseInt(order[position], column) || column < 0 || column >= count) continue;
    ioHeader.moveSection(ioHeader.visualIndex(column), position);
  }
  if (iSorts) {
    int sortColumn = static_cast<int>(ini.ReadInteger(iSection, "SortColumn", ioHeader.sortIndicatorSection()));
    std::string direction = ini.ReadString(iSection, "SortDirection", "Descending");
    Qt::SortOrder sortOrder = ioHeader.sortIndicatorOrder();
    if (direction == "Ascending")
      sortOrder = Qt::AscendingOrder;
    else if (direction == "Descending")
      sortOrder = Qt::DescendingOrder;
    if (sortColumn >= 0 && sortColumn < count) ioHeader.setSortIndicator(sortColumn, sortOrder);
  }
}

}  // namespace quintor
