#include "GUI/DesktopInstance.h"

#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>

#include "Classes/Exceptions.h"
#include "GUI/GuiCommon.h"

namespace quintor {

namespace {

QString InstanceBase(const QString& iFolder) {
  return QDir(iFolder).filePath(QStringLiteral("quintor-desktop-%1").arg(::getuid()));
}

}  // namespace

QString TDesktopInstance::DefaultFolder() {
  QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  return runtime.isEmpty() ? QStringLiteral("/tmp") : runtime;
}

TDesktopInstance::TDesktopInstance(const QString& iFolder)
    : fSocketPath(InstanceBase(iFolder) + QStringLiteral(".sock")),
      fLock(InstanceBase(iFolder) + QStringLiteral(".lock")) {
  // A lock whose process is gone is taken over at once.
  fLock.setStaleLockTime(0);
}

TDesktopInstance::~TDesktopInstance() {
  if (fServer) fServer->close();
}

bool TDesktopInstance::AskRunningInstance() {
  QLocalSocket socket;
  socket.connectToServer(fSocketPath);
  if (!socket.waitForConnected(1000)) return false;
  socket.write("activate\n");
  socket.waitForBytesWritten(1000);
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(1000);
  return true;
}

bool TDesktopInstance::Acquire(std::function<void()> iOnActivate) {
  QDeadlineTimer deadline(10000);
  // The lock is held for the whole run, so whoever has it listens (or is about to).
  while (true) {
    if (AskRunningInstance()) return false;
    if (fLock.tryLock(100)) break;
    if (deadline.hasExpired())
      throw Exception("Cannot tell whether another instance runs: " + FromQ(fSocketPath) +
                      " does not answer and its lock stays taken");
  }
  // Started in the moment between our question and our lock.
  if (AskRunningInstance()) {
    fLock.unlock();
    return false;
  }
  // Nobody answers, and we hold the lock: a socket file there is stale.
  QLocalServer::removeServer(fSocketPath);
  fServer = std::make_unique<QLocalServer>();
  fServer->setSocketOptions(QLocalServer::UserAccessOption);
  if (!fServer->listen(fSocketPath))
    throw Exception("Cannot listen on " + FromQ(fSocketPath) + ": " + FromQ(fServer->errorString()));
  fOnActivate = std::move(iOnActivate);
  connect(fServer.get(), &QLocalServer::newConnection, this, Guarded([this] { OnNewConnection(); }));
  return true;
}

void TDesktopInstance::OnNewConnection() {
  while (QLocalSocket* socket = fServer->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, Guarded([this, socket] {
              // Only the one word is understood; anything else (or too much) is dropped.
              while (socket->canReadLine()) {
                QByteArray line = socket->readLine(64).trimmed();
                if (line == "activate" && fOnActivate) fOnActivate();
              }
              if (socket->bytesAvailable() > 64) socket->abort();
            }));
  }
}

}  // namespace quintor
