#include "Process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace quintor::test {

TProcess::TProcess(const std::string& iProgram, const std::vector<std::string>& iArguments,
                   const std::vector<std::string>& iEnvironment, const std::string& iOutputFile) {
  fPid = ::fork();
  if (fPid < 0) throw std::runtime_error("fork failed");
  if (fPid == 0) {
    // A test that crashes takes its peers with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = ::open(iOutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    for (const auto& variable : iEnvironment) ::putenv(const_cast<char*>(variable.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(iProgram.c_str()));
    for (const auto& argument : iArguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(iProgram.c_str(), argv.data());
    ::_exit(127);
  }
}

TProcess::~TProcess() {
  if (Running()) {
    ::kill(fPid, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

void TProcess::Signal(int iSignal) {
  if (!fEnded) ::kill(fPid, iSignal);
}

bool TProcess::Running() {
  if (fEnded) return false;
  pid_t result = ::waitpid(fPid, &fStatus, WNOHANG);
  if (result == fPid) fEnded = true;
  return !fEnded;
}

int TProcess::Wait(std::chrono::milliseconds iTimeout) {
  auto deadline = std::chrono::steady_clock::now() + iTimeout;
  while (Running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!fEnded) return -1;
  return WIFEXITED(fStatus) ? WEXITSTATUS(fStatus) : -1;
}

}  // namespace quintor::test
