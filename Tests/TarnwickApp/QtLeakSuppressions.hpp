#pragma once

// Qt Quick 6.4 keeps the texture of a Qt Quick Controls style image (its
// ColorImage) when a window that drew one goes. The leak report sees only the
// allocating frame, inside Qt, so these name Qt's own allocations; objects
// that our code allocates are still checked. A program returns them from its
// __lsan_default_suppressions.
inline const char* qtLeakSuppressions() {
    return "leak:QQuickColorImage::pixmapChange\n"
           "leak:QImageData::create\n"
           "leak:QSGTexture::QSGTexture\n"
           "leak:QPixmap::fromImage\n"
           "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n"
           "leak:libQt6Quick.so\n";
}
