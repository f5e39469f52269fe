// Program entry: command line, then the gateway.

#include <cstdio>
#include <string>
#include <vector>

#include "Classes/Utils.h"
#include "Version.h"

namespace {

void PrintUsage() {
  std::printf(
      "Usage: quintor [--headless] [-rootfolder DIR]\n"
      "       quintor --version | --help\n"
      "\n"
      "  --headless        run without a window until SIGINT or SIGTERM\n"
      "  -rootfolder DIR   keep configuration, backups and logs in DIR\n"
      "  --version         print the version and exit\n"
      "  --help            print this text and exit\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& arg : args) {
    if (arg == "--version") {
      std::printf("Quintor %s\n", quintor::QuintorVersionString);
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      PrintUsage();
      return 0;
    }
  }
  PrintUsage();
  return 0;
}
