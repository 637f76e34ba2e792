#pragma once

#include <string>

class QWindow;

namespace tarnwick {

// An open panel as a model asks for it: what may be chosen, its texts,
// where it starts and the window it belongs to (it stays above that window
// and closes with it).
struct OpenPanel {
    enum class Pick { folders, filesAndFolders };

    Pick pick = Pick::folders;
    bool several = false;
    std::string title;
    std::string accept;
    std::string start;
    QWindow* parent = nullptr;

    bool operator==(const OpenPanel&) const = default;
};

}  // namespace tarnwick
