#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace quintor::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TTempDir {
 public:
  TTempDir();
  // Below iBase instead of the system's temporary folder.
  explicit TTempDir(const std::filesystem::path& iBase);
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::filesystem::path& Path() const { return fPath; }
  std::string File(const std::string& iName) const { return (fPath / iName).string(); }

 private:
  std::filesystem::path fPath;
};

std::string ReadFileBytes(const std::string& iFilename);
void WriteFileBytes(const std::string& iFilename, const std::string& iBytes);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeTcpPort();

// A socket descriptor connected from the local IPv4 address iSource (127.0.0.2, for example: a
// second peer on the same machine) to 127.0.0.1:iPort; -1 when that failed.
int ConnectFrom(const std::string& iSource, int iPort);

// One HTTP/1.1 exchange on a fresh loopback connection (iRequest is the whole request, sent
// with "Connection: close"): the status code and the body; 0 when nothing answered.
int HttpExchange(int iPort, const std::string& iRequest, std::string& oBody);

// Polls iCondition until it holds or iTimeout passes; the result of the last poll.
bool WaitFor(const std::function<bool()>& iCondition, std::chrono::milliseconds iTimeout = std::chrono::seconds(10));

// The sanitizer runtime checks dynamic types through a pipe, so with the descriptor table full
// it reports every virtual call as one on a broken object. Tests that fill the table run only
// in builds without it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerNeedsDescriptors = true;
#else
inline constexpr bool kSanitizerNeedsDescriptors = false;
#endif

// Paths inside the source and build trees.
std::string SourcePath(const std::string& iRelative);
std::string BinaryPath(const std::string& iRelative);

}  // namespace quintor::test
