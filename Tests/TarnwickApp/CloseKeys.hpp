#pragma once

#include <Qt>

namespace tarnwick::test {

// The keys that close a window of the application or put the popover away.
struct CloseKey {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
};

inline constexpr CloseKey closeKeys[] = {{"Esc", Qt::Key_Escape, Qt::NoModifier},
                                         {"Ctrl+W", Qt::Key_W, Qt::ControlModifier}};

}  // namespace tarnwick::test
