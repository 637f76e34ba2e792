#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <QApplication>
#include <QQuickStyle>

#include "AppFixture.hpp"
#include "QtLeakSuppressions.hpp"

// Qt's own allocations that the leak report cannot place (see there).
extern "C" const char* __lsan_default_suppressions() { return qtLeakSuppressions(); }

namespace {

QtMessageHandler previousHandler = nullptr;

// A QML warning (or any Qt warning) while a test runs fails that test.
void failOnWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // The offscreen platform has no window manager to tell a window's fixed
    // size to, and says so each time one is set.
    const bool sizeHintsNote = message == "This plugin does not support propagateSizeHints()";
    if ((type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) && !sizeHintsNote) {
        tarnwick::test::recordQtWarning(message.toStdString());
    }
    if (previousHandler) previousHandler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
    // Offscreen, with a private runtime folder: no display, no shared sockets.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static tarnwick::test::TempDir runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QQuickStyle::setStyle("Fusion");
    previousHandler = qInstallMessageHandler(failOnWarnings);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new tarnwick::test::QtWarningListener);
    return RUN_ALL_TESTS();
}
