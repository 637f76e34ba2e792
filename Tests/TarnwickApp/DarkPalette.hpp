#pragma once

#include <QColor>
#include <QPalette>

namespace tarnwick::test {

// A dark appearance as a desktop without its own disabled colours gives it:
// each colour set once for every group, so the disabled group holds the
// active colours.
inline QPalette darkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(40, 40, 42));
    p.setColor(QPalette::WindowText, QColor(236, 236, 236));
    p.setColor(QPalette::Base, QColor(30, 30, 32));
    p.setColor(QPalette::Text, QColor(236, 236, 236));
    p.setColor(QPalette::Button, QColor(58, 58, 60));
    p.setColor(QPalette::ButtonText, QColor(236, 236, 236));
    p.setColor(QPalette::Highlight, QColor(10, 132, 255));
    p.setColor(QPalette::HighlightedText, Qt::white);
    return p;
}

}  // namespace tarnwick::test
