#pragma once

#include <string>

namespace tarnwick {

// Shows an item selected in the desktop's file manager: the file manager's
// ShowItems over D-Bus, or, when no file manager answers, its folder opened.
struct FileManagerReveal {
    static void showItem(const std::string& path);
};

}  // namespace tarnwick
