/*
 * Holds the words and the button order of the question asked before settings.json is overwritten,
 * and turns a button's index back into a choice. buttons() and choice() agree by index alone, so a
 * new order in one needs the same change in the other.
 */
#include "SaveGuard.hpp"

namespace tarnwick {

SaveGuard::Text SaveGuard::text(const SettingsSource::SaveBlocker& blocker) {
    using Kind = SettingsSource::SaveBlocker::Kind;
    switch (blocker.kind) {
        case Kind::invalid:
            return {"settings.json is not valid",
                    "Tarnwick keeps using the last valid settings. Saving now would replace your text with them.\n\n" +
                        blocker.text};
        case Kind::newerVersion:
            return {"settings.json is from a newer Tarnwick",
                    "The file has version " + std::to_string(blocker.version) +
                        ". Saving now would drop the keys this version does not know."};
        // Handled after the switch, so that the function returns a text for any kind.
        case Kind::changedOnDisk: break;
    }
    return {"settings.json changed on disk",
            "The file was edited after Tarnwick loaded it. Saving now would replace those edits with this window's "
            "values."};
}

std::string SaveGuard::informative(const SettingsSource::SaveBlocker& blocker) {
    return text(blocker).detail + "\n\nOverwrite keeps a copy as settings.json.bak.";
}

std::vector<std::string> SaveGuard::buttons(const SettingsSource::SaveBlocker& blocker) {
    std::vector<std::string> out = {"Cancel", "Overwrite"};
    // Added last, so Cancel and Overwrite keep their indexes with or without it.
    if (blocker.kind == SettingsSource::SaveBlocker::Kind::changedOnDisk) out.push_back("Load the File");
    return out;
}

SaveGuard::Choice SaveGuard::choice(int buttonIndex) {
    if (buttonIndex == 1) return Choice::overwrite;
    if (buttonIndex == 2) return Choice::load;
    // Index 0 and a -1 for no button end here.
    return Choice::cancel;
}

}  // namespace tarnwick
