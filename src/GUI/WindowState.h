#pragma once

// "Quintor.ini": window positions, list layouts and view choices, held in memory while the
// program runs and written back when the main window goes and at the end.

#include <string>

#include "Classes/IniFile.h"

class QHeaderView;
class QWidget;

namespace quintor {

// The state file of this run; GUI thread only.
TIniFile& WindowStateIni();
// Reads "Quintor.ini" of iRootFolder. A file that exists but cannot be read is renamed aside
// (its new name is returned, for the log) and the windows start with their defaults.
std::string OpenWindowState(const std::string& iRootFolder);
// Writes the file; raises when it cannot.
void SaveWindowState();
const std::string& WindowStateFileName();

void SaveFormPlacement(const std::string& iSection, const QWidget& iForm);
// The saved rectangle is used only when it meets a screen that exists now; "Maximized"
// (default iDefaultMaximized) applies either way.
void RestoreFormPlacement(const std::string& iSection, QWidget& ioForm, bool iDefaultMaximized);

// iSorts: the list sorts by header click, so its sort column and direction are kept too.
void SaveListLayout(const std::string& iSection, const QHeaderView& iHeader, bool iSorts);
void RestoreListLayout(const std::string& iSection, QHeaderView& ioHeader, bool iSorts);

}  // namespace quintor
