#pragma once

#include <string>
#include <vector>

#include "OpenPanel.hpp"
#include "SaveGuard.hpp"

namespace tarnwick {

// The modal questions, panels and outside programs the model reaches. The
// application shows real dialogs; tests answer in their place.
class AppPrompts {
public:
    virtual ~AppPrompts() = default;

    // The save guard's alert; the buttons of SaveGuard::buttons in order.
    virtual SaveGuard::Choice askSaveGuard(const SettingsSource::SaveBlocker& blocker) = 0;
    // "Start compressing?" with the estimate; true for "Start Compressing".
    virtual bool confirmStartCompressing(const std::string& informative) = 0;
    // The paths chosen in a modal open panel, in the panel's order (empty
    // when cancelled).
    virtual std::vector<std::string> choose(const OpenPanel& panel) = 0;
    // The alert after a decompression: a title, the summary, one OK button.
    virtual void showMessage(const std::string& title, const std::string& text) = 0;
    // Opens a file in the user's program for it.
    virtual void openFile(const std::string& path) = 0;
};

}  // namespace tarnwick
