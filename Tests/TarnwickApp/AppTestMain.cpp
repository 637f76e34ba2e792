#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <QApplication>
#include <QQuickStyle>

#include "AppFixture.hpp"

// Qt Quick 6.4 keeps the texture of a Qt Quick Controls style image (its
// ColorImage) when a window that shares the panel's engine goes. The leak
// report sees only the allocating frame, inside Qt, so these name Qt's own
// allocations; objects that our code allocates are still checked.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:QQuickColorImage::pixmapChange\n"
           "leak:QImageData::create\n"
           "leak:QSGTexture::QSGTexture\n"
           "leak:QPixmap::fromImage\n"
           "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n"
           "leak:libQt6Quick.so\n";
}

namespace {

QtMessageHandler previousHandler = nullptr;

// A QML warning (or any Qt warning) while a test runs fails that test.
void failOnWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) {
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
