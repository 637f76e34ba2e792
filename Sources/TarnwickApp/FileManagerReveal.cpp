#include "FileManagerReveal.hpp"

#include <QDesktopServices>
#include <QStringList>

namespace tarnwick {

namespace {

constexpr int answerMilliseconds = 3000;

// A file URL of the path's own bytes: a name that is not UTF-8 stays the
// same file, where a QString would turn its bytes into other characters.
QUrl fileUrlOf(const std::string& path) {
    return QUrl::fromEncoded("file://" + QByteArray::fromStdString(path).toPercentEncoding("/"));
}

}  // namespace

QDBusMessage FileManagerReveal::showItemsCall(const std::string& path) {
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    // The URI list and an empty startup notification id.
    const QString uri = fileUrlOf(path).toString(QUrl::FullyEncoded);
    call << QStringList{uri} << QString();
    return call;
}

bool FileManagerReveal::sendOn(const QDBusConnection& bus, const QDBusMessage& call) {
    if (!bus.isConnected()) return false;
    const QDBusMessage answer = bus.call(call, QDBus::Block, answerMilliseconds);
    return answer.type() == QDBusMessage::ReplyMessage;
}

bool FileManagerReveal::sendOnSessionBus(const QDBusMessage& call) { return sendOn(QDBusConnection::sessionBus(), call); }

QUrl FileManagerReveal::folderUrl(const std::string& path) {
    const auto slash = path.rfind('/');
    return fileUrlOf(slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash));
}

void FileManagerReveal::reveal(const std::string& path, const std::function<bool(const QDBusMessage&)>& send,
                               const std::function<void(const QUrl&)>& open) {
    if (send(showItemsCall(path))) return;
    open(folderUrl(path));
}

void FileManagerReveal::openUrl(const QUrl& url) { QDesktopServices::openUrl(url); }

}  // namespace tarnwick
