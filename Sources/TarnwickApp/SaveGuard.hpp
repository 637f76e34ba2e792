#pragma once

#include <string>
#include <vector>

#include "Settings/SettingsSource.hpp"

namespace tarnwick {

// The question asked before a save would overwrite a settings.json that
// changed or broke on disk since it was read.
class SaveGuard {
public:
    enum class Choice { overwrite, load, cancel };

    struct Text {
        std::string title;
        std::string detail;
        bool operator==(const Text&) const = default;
    };

    SaveGuard() = delete;

    static Text text(const SettingsSource::SaveBlocker& blocker);

    // The alert's informative text: the detail and the note on the backup.
    static std::string informative(const SettingsSource::SaveBlocker& blocker);

    // "Cancel" (the default), "Overwrite", and "Load the File" only for a
    // file changed on disk.
    static std::vector<std::string> buttons(const SettingsSource::SaveBlocker& blocker);

    // The choice the button at an index stands for; any other answer cancels.
    static Choice choice(int buttonIndex);
};

}  // namespace tarnwick
