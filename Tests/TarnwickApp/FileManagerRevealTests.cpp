/*
 * Checks how a file is shown in the desktop's file manager: first the D-Bus message that names the
 * file, then the choice between sending that message and opening the folder, then the whole path
 * over a real bus. The first two tests need no bus, because reveal takes its sender and its opener
 * as callables and the tests pass lambdas that record. The last one starts a private dbus-daemon,
 * registers a fake manager served from a second thread and calls sendOn from the test thread, once
 * while the service name is owned and once after it is released.
 */
#include <gtest/gtest.h>

#include <mutex>

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include "FileManagerReveal.hpp"

namespace tarnwick::test::file_manager_reveal {
namespace {

TEST(FileManagerReveal, ShowItemsCallNamesTheFileAsAnEncodedUri) {
    struct Case {
        const char* path;
        const char* uri;
    };
    // Slashes stay as they are, while a space, a percent sign, a hash and each byte above ASCII
    // become percent escapes. The ü is two bytes in UTF-8, so it gives %C3%BC.
    const std::vector<Case> cases = {
        {"/home/ann/a.bin", "file:///home/ann/a.bin"},
        {"/home/ann/old photos/beach copy.jpg", "file:///home/ann/old%20photos/beach%20copy.jpg"},
        {"/data/100%/ü#1.txt", "file:///data/100%25/%C3%BC%231.txt"},
        // Bytes that are no UTF-8 stay those bytes.
        {"/data/caf\xe9-1.0_amd64.deb", "file:///data/caf%E9-1.0_amd64.deb"},
        {"/data/\xff\xfeinv/line\nbreak", "file:///data/%FF%FEinv/line%0Abreak"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const QDBusMessage call = FileManagerReveal::showItemsCall(c.path);
        EXPECT_EQ(call.type(), QDBusMessage::MethodCallMessage);
        EXPECT_EQ(call.service(), "org.freedesktop.FileManager1");
        EXPECT_EQ(call.path(), "/org/freedesktop/FileManager1");
        EXPECT_EQ(call.interface(), "org.freedesktop.FileManager1");
        EXPECT_EQ(call.member(), "ShowItems");
        // An ASSERT, since the two lines below index the list and need both arguments to be there.
        ASSERT_EQ(call.arguments().size(), 2);
        EXPECT_EQ(call.arguments()[0].toStringList(), QStringList{c.uri});
        EXPECT_EQ(call.arguments()[1].toString(), QString()) << "no startup notification id";
    }
}

TEST(FileManagerReveal, OpensTheFolderOnlyWhenNoFileManagerAnswers) {
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "no answer");
        std::vector<QString> sent;
        std::vector<QUrl> opened;
        FileManagerReveal::reveal(
            "/home/ann/old photos/beach.jpg",
            [&](const QDBusMessage& call) {
                // One call goes out whichever way it is answered; the returned value alone decides
                // whether the folder is opened.
                sent.push_back(call.member());
                return answered;
            },
            [&](const QUrl& url) { opened.push_back(url); });
        EXPECT_EQ(sent, std::vector<QString>{"ShowItems"});
        if (answered) EXPECT_TRUE(opened.empty());
        else EXPECT_EQ(opened, std::vector<QUrl>{QUrl::fromLocalFile("/home/ann/old photos")});
    }
    // The folder of a name that is no text: its own bytes.
    std::vector<QUrl> opened;
    FileManagerReveal::reveal("/data/caf\xe9/x.bin", [](const QDBusMessage&) { return false; },
                              [&](const QUrl& url) { opened.push_back(url); });
    ASSERT_EQ(opened.size(), 1u);
    // Compared in encoded form, where the lone byte E9, which is no valid UTF-8 text, can be read
    // as %E9.
    EXPECT_EQ(opened[0].toString(QUrl::FullyEncoded), "file:///data/caf%E9");
}

// A file manager on a private bus: answers ShowItems and keeps the URIs.
class FakeFileManager : public QDBusVirtualObject {
public:
    // Runs on the manager's thread while the test thread waits for the reply, which is why the
    // lock guards the list. A member other than ShowItems is refused with false and leaves no
    // trace in the list.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != "ShowItems") return false;
        {
            // The URIs are stored before the reply is sent, so the caller finds them as soon as
            // its call returns. The lock is given up before the reply, so the caller never waits
            // for it on waking.
            std::lock_guard hold(lock);
            shown.push_back(message.arguments().value(0).toStringList());
        }
        return connection.send(message.createReply());
    }
    QString introspect(const QString&) const override { return {}; }

    std::mutex lock;
    std::vector<QStringList> shown;
};

TEST(FileManagerReveal, ShowItemsReachesAFileManagerOnTheBus) {
    QProcess daemon;
    // The daemon prints its address to standard output, where the test reads it. Without forking
    // it stays the child process that QProcess can terminate at the end.
    daemon.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"});
    ASSERT_TRUE(daemon.waitForStarted(10000)) << "dbus-daemon (package dbus) is needed";
    ASSERT_TRUE(daemon.waitForReadyRead(10000));
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    ASSERT_FALSE(address.isEmpty());

    // The file manager answers on a thread of its own while the caller waits.
    QThread managerThread;
    // Created without a parent, since moveToThread refuses an object that has one; the test
    // therefore deletes it by hand.
    auto* manager = new FakeFileManager;
    manager->moveToThread(&managerThread);
    managerThread.start();
    {
        QDBusConnection service = QDBusConnection::connectToBus(address, "file-manager");
        ASSERT_TRUE(service.isConnected());
        ASSERT_TRUE(service.registerService("org.freedesktop.FileManager1"));
        ASSERT_TRUE(service.registerVirtualObject("/org/freedesktop/FileManager1", manager));
        QDBusConnection caller = QDBusConnection::connectToBus(address, "caller");
        ASSERT_TRUE(caller.isConnected());

        EXPECT_TRUE(FileManagerReveal::sendOn(caller, FileManagerReveal::showItemsCall("/home/ann/old photos/a.jpg")));
        {
            std::lock_guard hold(manager->lock);
            EXPECT_EQ(manager->shown, std::vector<QStringList>{{"file:///home/ann/old%20photos/a.jpg"}});
        }
        service.unregisterService("org.freedesktop.FileManager1");
        // The same caller connection is used again, now with the name given up. The false it gets
        // is the answer on which reveal opens the folder.
        EXPECT_FALSE(FileManagerReveal::sendOn(caller, FileManagerReveal::showItemsCall("/home/ann/a.jpg")))
            << "no file manager: the caller falls back";
    }
    // Done outside the block above, when its two QDBusConnection handles are gone and no longer
    // keep the connections open.
    QDBusConnection::disconnectFromBus("caller");
    QDBusConnection::disconnectFromBus("file-manager");
    managerThread.quit();
    managerThread.wait();
    // Deleted only after wait() has seen the thread end, so no call can still be running in the
    // object.
    delete manager;
    daemon.terminate();
    daemon.waitForFinished(5000);
}

}  // namespace
}  // namespace tarnwick::test::file_manager_reveal
