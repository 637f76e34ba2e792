#include <gtest/gtest.h>

#include <filesystem>

#include <QApplication>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "AppFixture.hpp"
#include "QtPrompts.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick::test {
namespace {

// The Decompress chooser (files and folders) as a file dialog's user drives
// it: a path typed and Return, or an entry chosen with the dialog's own
// button, which bears the panel's word.
TEST(FileChooser, ReturnOnATypedFolderOpensItAndTheButtonChoosesIt) {
    TempDir top;
    ScopedEnv homeEnv("HOME", top.path());
    std::filesystem::create_directory(top / "Inner");
    // Return from the completion list reaches the name field's handler
    // directly, past any filter on the field.
    enum class How { returnKey, completerReturn, button };
    makeFile(top.path(), "plain.txt", "text");
    struct Case {
        const char* name;
        std::string typed;
        How how;
        std::vector<std::string> chosen;
        std::string openedFolder;  // where the dialog shows once Return was pressed
    };
    const std::vector<Case> cases{
        {"a typed folder and Return", top / "Inner", How::returnKey, {}, top / "Inner"},
        {"a typed folder, a slash and Return", top / "Inner/", How::returnKey, {}, top / "Inner"},
        {"a folder under ~ and Return", "~/Inner", How::returnKey, {}, top / "Inner"},
        {"a typed folder and Return from the completion list", top / "Inner", How::completerReturn, {}, top / "Inner"},
        {"a folder under ~ and Return from the completion list", "~/Inner/", How::completerReturn, {}, top / "Inner"},
        {"a typed file and Return", top / "plain.txt", How::returnKey, {top / "plain.txt"}, ""},
        {"a typed folder and the Decompress button", top / "Inner", How::button, {top / "Inner"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString shownAfterReturn;
        bool stillOpen = false;
        QTimer driver;
        int step = 0;
        QObject::connect(&driver, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible()) return;
            auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_TRUE(edit);
            if (step == 0) {
                ++step;
                edit->setFocus();
                edit->setText(QString::fromStdString(c.typed));
                if (c.how == How::completerReturn) {
                    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
                    static_cast<QObject*>(edit)->event(&press);
                } else if (c.how == How::button) {
                    QPushButton* accept = nullptr;
                    QStringList seen;
                    for (auto* button : dialog->findChildren<QPushButton*>()) {
                        seen << button->text();
                        if (button->text() == "Decompress") accept = button;
                    }
                    // The button bears the panel's word.
                    ASSERT_TRUE(accept) << seen.join("|").toStdString();
                    QTest::mouseClick(accept, Qt::LeftButton);
                } else {
                    QTest::keyClick(edit, Qt::Key_Return);
                }
                return;
            }
            // Still open a turn later: it opened the folder instead.
            stillOpen = true;
            shownAfterReturn = dialog->directory().absolutePath();
            dialog->reject();
        });
        driver.start(50);
        const auto chosen = QtPrompts().choose({OpenPanel::Pick::filesAndFolders, true,
                                                "Choose the files or folders to restore to plain data.", "Decompress",
                                                top.path(), nullptr});
        driver.stop();
        EXPECT_EQ(chosen, c.chosen);
        EXPECT_EQ(stillOpen, !c.openedFolder.empty());
        if (!c.openedFolder.empty()) {
            EXPECT_EQ(shownAfterReturn.toStdString(), c.openedFolder);
        }
    }
}

}  // namespace
}  // namespace tarnwick::test
