#pragma once

// One desktop window per user: the first start listens on a local socket; a second start
// connects, sends "activate" and ends. A lock file makes two starts at the same moment take
// turns, and a socket file left by a crashed instance is removed rather than obeyed.

#include <QLocalServer>
#include <QLockFile>
#include <QObject>

#include <functional>
#include <memory>

namespace quintor {

// Threads: GUI thread only; iOnActivate runs there.
class TDesktopInstance : public QObject {
  Q_OBJECT

 public:
  // iFolder holds the socket and the lock; by default ${XDG_RUNTIME_DIR:-/tmp}.
  explicit TDesktopInstance(const QString& iFolder = DefaultFolder());
  ~TDesktopInstance() override;

  // True for the first instance, which from then on calls iOnActivate whenever another start
  // asks. False when another instance runs; it was asked to come forward. Raises when neither
  // can be established.
  bool Acquire(std::function<void()> iOnActivate);

  QString SocketPath() const { return fSocketPath; }
  static QString DefaultFolder();

 private:
  bool AskRunningInstance();
  void OnNewConnection();

  QString fSocketPath;
  QLockFile fLock;
  std::unique_ptr<QLocalServer> fServer;
  std::function<void()> fOnActivate;
};

}  // namespace quintor
