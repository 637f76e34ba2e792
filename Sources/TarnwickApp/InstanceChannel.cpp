/*
 * Carries one newline-ended request from a second start to the listening process, and one
 * newline-ended answer back, over a local socket whose path both sides can derive with socketPath.
 * askToShow blocks its caller through connecting, writing and reading, and turns a failure at any
 * of these steps into Answer::none. listen only sets up signal handlers, so requests are answered
 * once the event loop of its thread runs.
 */
#include "InstanceChannel.hpp"

#include <sys/un.h>

#include <cstring>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

namespace tarnwick {

namespace {

const QByteArray showRequest = "show\n";
const QByteArray showAnswer = "ok\n";
const QByteArray finishingAnswer = "finishing\n";
// The socket's name in the support folder, and the longest path a socket
// address holds (sun_path, its final zero included).
constexpr const char* socketName = "app.socket";
constexpr std::size_t maxSocketPath = sizeof(sockaddr_un::sun_path);

}  // namespace

// The name "app.socket" has 10 characters, so with the 108 bytes of sun_path on Linux a directory
// of 96 bytes still fits (96 + 1 + 10 = 107), while one of 97 gives 108 and does not.
bool InstanceChannel::inSupportFolder(const std::string& supportDirectory) {
    return supportDirectory.size() + 1 + std::strlen(socketName) < maxSocketPath;
}

QString InstanceChannel::socketPath(const std::string& supportDirectory) {
    if (inSupportFolder(supportDirectory)) return QString::fromStdString(supportDirectory + "/" + socketName);
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (folder.isEmpty()) folder = QDir::tempPath();
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(supportDirectory), QCryptographicHash::Sha256).toHex();
    // Sixteen hex digits keep the name short, and the same directory string gives the same name in
    // each process; a different spelling of the directory gives a different one.
    return folder + "/tarnwick-app-" + QString::fromLatin1(digest.left(16));
}

InstanceChannel::Answer InstanceChannel::askToShow(const QString& path, int timeoutMilliseconds,
                                                   int answerMilliseconds) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(timeoutMilliseconds)) return Answer::none;
    socket.write(showRequest);
    if (!socket.waitForBytesWritten(timeoutMilliseconds)) return Answer::none;
    QByteArray answer;
    QDeadlineTimer deadline(answerMilliseconds);
    // The answer may arrive in pieces, so reading goes on until a newline; the one deadline spans
    // all the reads together.
    while (!answer.contains('\n')) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            return Answer::none;
        }
        answer += socket.readAll();
    }
    if (answer == showAnswer) return Answer::shown;
    return answer == finishingAnswer ? Answer::finishing : Answer::none;
}

InstanceChannel::InstanceChannel(std::function<bool()> onShow) : onShow_(std::move(onShow)) {}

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
                    // Without an onShow the request is still answered as shown.
                    const bool shown = !onShow_ || onShow_();
                    socket->write(shown ? showAnswer : finishingAnswer);
                    socket->flush();
                }
            });
        }
    });
    return true;
}

}  // namespace tarnwick
