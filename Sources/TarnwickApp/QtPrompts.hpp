#pragma once

#include <string>

#include "AppPrompts.hpp"

class QUrl;

namespace tarnwick {

// The model's questions as modal Qt dialogs, the open panels as file
// dialogs, and files opened with the desktop's program for them.
class QtPrompts : public AppPrompts {
public:
    SaveGuard::Choice askSaveGuard(const SettingsSource::SaveBlocker& blocker) override;
    bool confirmStartCompressing(const std::string& informative) override;
    std::vector<std::string> choose(const OpenPanel& panel) override;
    void showMessage(const std::string& title, const std::string& text) override;
    void openFile(const std::string& path) override;

    // A local file's URL as the file system's bytes, and back: a desktop
    // dialog hands over names that are not UTF-8 percent-encoded, which a
    // QString cannot hold.
    static std::string localPath(const QUrl& url);
    static QUrl localUrl(const std::string& path);

    // A modal question with an action button (the default) and a refusing
    // one; true only when the action was chosen.
    static bool confirm(const std::string& title, const std::string& text, const std::string& action,
                        const std::string& refusal = "Cancel", bool onTop = false);
};

}  // namespace tarnwick
