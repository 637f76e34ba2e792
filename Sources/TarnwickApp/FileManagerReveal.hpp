#pragma once

#include <functional>
#include <string>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QUrl>

namespace tarnwick {

// Shows a file selected in the user's file manager: the freedesktop
// FileManager1 ShowItems call on the session bus, or, when no file manager
// answers, the file's folder opened by the desktop.
class FileManagerReveal {
public:
    // The ShowItems call for one file.
    static QDBusMessage showItemsCall(const std::string& path);
    // Sends the call on the bus and waits for the answer; true when the file
    // manager accepted it.
    static bool sendOn(const QDBusConnection& bus, const QDBusMessage& call);
    static bool sendOnSessionBus(const QDBusMessage& call);
    // The folder that holds the file.
    static QUrl folderUrl(const std::string& path);

    // Reveals the file; `send` and `open` default to the session bus and
    // the desktop's opener.
    static void reveal(const std::string& path, const std::function<bool(const QDBusMessage&)>& send = sendOnSessionBus,
                       const std::function<void(const QUrl&)>& open = openUrl);

private:
    static void openUrl(const QUrl& url);
};

}  // namespace tarnwick
