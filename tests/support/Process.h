#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quintor::test {

// A child program with its own environment additions; standard output and error go to a file.
class TProcess {
 public:
  TProcess(const std::string& iProgram, const std::vector<std::string>& iArguments,
           const std::vector<std::string>& iEnvironment, const std::string& iOutputFile);
  // Kills a child that still runs.
  ~TProcess();
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;

  pid_t Pid() const { return fPid; }
  void Signal(int iSignal);
  // The exit code, or -1 when it did not end in time (or ended by a signal).
  int Wait(std::chrono::milliseconds iTimeout);
  bool Running();

 private:
  pid_t fPid = -1;
  bool fEnded = false;
  int fStatus = 0;
};

}  // namespace quintor::test
