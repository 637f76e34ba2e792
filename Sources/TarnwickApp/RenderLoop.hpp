#pragma once

namespace tarnwick {

// Where Qt Quick draws the application's windows: all on the main thread,
// one after another, unless the user chose otherwise in Qt's own variable.
// Qt reads the choice once, when the first window is made.
class RenderLoop {
public:
    static constexpr const char* variable = "QSG_RENDER_LOOP";
    // Qt's name for drawing every window on the main thread.
    static constexpr const char* mainThread = "basic";

    // Called in main before the application object is made.
    static void choose();
};

}  // namespace tarnwick
