#pragma once

// The desktop program: the window on a display. Free of Qt types, so that the program entry
// needs no Qt header to choose between the window and the headless run.

#include <functional>
#include <string>

namespace quintor {

class TSimpleMQBus;

struct TDesktopOptions {
  std::string RootFolder;
  std::function<void(TSimpleMQBus&)> AttachLogSinks;
  std::function<void()> DetachLogSinks;
};

// A display the window can open on (X11 or Wayland, or a platform named in QT_QPA_PLATFORM).
bool DesktopAvailable();
// Runs the window until it is closed; the exit code.
int RunDesktop(int& ioArgc, char** iArgv, const TDesktopOptions& iOptions);

}  // namespace quintor
