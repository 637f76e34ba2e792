#include <gtest/gtest.h>

#include <QStringList>

#include "FileManagerReveal.hpp"

namespace tarnwick::test::file_manager_reveal {
namespace {

TEST(FileManagerReveal, ShowItemsCallNamesTheFileAsAnEncodedUri) {
    struct Case {
        const char* path;
        const char* uri;
    };
    const std::vector<Case> cases = {
        {"/home/ann/a.bin", "file:///home/ann/a.bin"},
        {"/home/ann/old photos/beach copy.jpg", "file:///home/ann/old%20photos/beach%20copy.jpg"},
        {"/data/100%/ü#1.txt", "file:///data/100%25/%C3%BC%231.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const QDBusMessage call = FileManagerReveal::showItemsCall(c.path);
        EXPECT_EQ(call.type(), QDBusMessage::MethodCallMessage);
        EXPECT_EQ(call.service(), "org.freedesktop.FileManager1");
        EXPECT_EQ(call.path(), "/org/freedesktop/FileManager1");
        EXPECT_EQ(call.interface(), "org.freedesktop.FileManager1");
        EXPECT_EQ(call.member(), "ShowItems");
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
                sent.push_back(call.member());
                return answered;
            },
            [&](const QUrl& url) { opened.push_back(url); });
        EXPECT_EQ(sent, std::vector<QString>{"ShowItems"});
        if (answered) EXPECT_TRUE(opened.empty());
        else EXPECT_EQ(opened, std::vector<QUrl>{QUrl::fromLocalFile("/home/ann/old photos")});
    }
}

}  // namespace
}  // namespace tarnwick::test::file_manager_reveal
