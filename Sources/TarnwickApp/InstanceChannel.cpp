#include "InstanceChannel.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

namespace tarnwick {

namespace {

const QByteArray showRequest = "show\n";
const QByteArray showAnswer = "ok\n";

}  // namespace

QString InstanceChannel::socketPath(const std::string& supportDirectory) {
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (folder.isEmpty()) folder = QDir::tempPath();
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(supportDirectory), QCryptographicHash::Sha256).toHex();
    return folder + "/tarnwick-app-" + QString::fromLatin1(digest.left(16));
}

bool InstanceChannel::askToShow(const QString& path, int timeoutMilliseconds) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(timeoutMilliseconds)) return false;
    socket.write(showRequest);
    if (!socket.waitForBytesWritten(timeoutMilliseconds)) return false;
    QByteArray answer;
    while (!answer.contains('\n')) {
        if (!socket.waitForReadyRead(timeoutMilliseconds)) return false;
        answer += socket.readAll();
    }
    return answer == showAnswer;
}

InstanceChannel::InstanceChannel(std::function<void()> onShow) : onShow_(std::move(onShow)) {}

InstanceChannel::~InstanceChannel() = default;

bool InstanceChannel::listen(const QString& path) {
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(path);
    if (!server_->listen(path)) return false;
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                // Lines other than the one request are ignored.
                while (socket->canReadLine()) {
                    if (socket->readLine() != showRequest) continue;
                    socket->write(showAnswer);
                    socket->flush();
                    if (onShow_) onShow_();
                }
            });
        }
    });
    return true;
}

}  // namespace tarnwick
