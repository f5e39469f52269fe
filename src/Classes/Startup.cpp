#include "Classes/Startup.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "Classes/Exceptions.h"

namespace quintor {

namespace {

std::string WithDelimiter(std::string iPath) {
  if (iPath.empty() || iPath.back() != '/') iPath += '/';
  return iPath;
}

std::string RuntimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return WithDelimiter(runtime && *runtime ? runtime : "/tmp");
}

sockaddr_un SocketAddress(const std::string& iPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, iPath.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

}  // namespace

std::string DefaultRootFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (data && *data) {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : "/tmp") + "/.local/share";
  }
  return WithDelimiter(base) + "Quintor/";
}

std::string ParseRootFolder(const std::vector<std::string>& iArguments, const std::string& iDefault) {
  std::string root = iDefault;
  for (size_t i = 0; i + 1 < iArguments.size(); ++i) {
    if (iArguments[i] != "-rootfolder") continue;
    // An unset shell variable: no folder at all, not the current one.
    if (iArguments[i + 1].empty()) throw Exception("-rootfolder needs a folder; it was given an empty one");
    root = std::filesystem::absolute(iArguments[i + 1]).lexically_normal().string();
  }
  return WithDelimiter(root);
}

void CreateRootFolders(const std::string& iRootFolder) {
  // The folders hold the configuration with its passwords: a folder made here is the user's
  // alone. One that exists already keeps the permissions it was given.
  for (const std::string& folder : {iRootFolder, WithDelimiter(iRootFolder) + "Log"}) {
    if (std::filesystem::exists(folder)) continue;
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  }
}

TSingleInstance::TSingleInstance() {
  std::string base = RuntimeFolder() + "quintor-" + std::to_string(::getuid());
  fLockPath = base + ".lock";
  fSocketPath = base + ".sock";
}

TSingleInstance::~TSingleInstance() {
  fListener.reset();
  if (fListenFd >= 0) {
    ::close(fListenFd);
    ::unlink(fSocketPath.c_str());
  }
  if (fLockFd >= 0) ::close(fLockFd);
}

bool TSingleInstance::Acquire(TActivate iOnActivate) {
  fLockFd = ::open(fLockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fLockFd < 0) throw Exception(Format("Cannot open %s: %s", fLockPath, std::strerror(errno)));
  if (::flock(fLockFd, LOCK_EX | LOCK_NB) != 0) {
    // Another instance holds the lock: wake it and step back.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = SocketAddress(fSocketPath);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
      (void)!::send(fd, "activate\n", 9, MSG_NOSIGNAL);
    if (fd >= 0) ::close(fd);
    ::close(fLockFd);
    fLockFd = -1;
    return false;
  }
  fOnActivate = std::move(iOnActivate);
  ::unlink(fSocketPath.c_str());
  fListenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = SocketAddress(fSocketPath);
  if (fListenFd >= 0 && ::bind(fListenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::listen(fListenFd, 4) == 0) {
    fListener = std::make_unique<TSimpleThread>(true, "InstanceListener", [this] { Listen(); });
    fListenerThread = fListener.get();
    fListener->Start();
  }
  return true;
}

void TSingleInstance::Listen() {
  while (!fListenerThread->Terminated()) {
    pollfd p{fListenFd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    int client = ::accept4(fListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ::close(client);
    if (fOnActivate) fOnActivate();
  }
}

}  // namespace quintor
