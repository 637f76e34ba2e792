#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Engine/Engine.hpp"
#include "Foundation/FileOperations.hpp"
#include "Foundation/Journal.hpp"
#include "Foundation/PlatformPorts.hpp"
#include "Platform/TarnwickError.hpp"
#include "Settings/Settings.hpp"
#include "Settings/SettingsSource.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

// The core as the application builds it at start-up, over the support folder
// of the environment: settings source, state store, journal and file
// operations, the standard ports and the one engine. Held for the life of
// the process.
class Core {
public:
    // The state store or the journal cannot be opened; what() is "Tarnwick
    // cannot open its state: " and the error.
    class StateUnavailable : public TarnwickError {
    public:
        explicit StateUnavailable(const std::string& error);
    };

    // Builds everything in start-up order, up to and including publishing
    // the badge scope; starts nothing. Throws StateUnavailable. When
    // stopRequested answers true while settings.json is read (a large file
    // takes a while), the reading ends with JsonText::Stopped and nothing
    // else is opened.
    explicit Core(const std::function<bool()>& stopRequested = {});
    // What StateUnavailable says of an error met while opening.
    static std::string openingError(const std::exception& error);
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Takes the journal lock for the life of the process and starts the
    // engine; throws JournalLockedError when another process holds it.
    void start();

    // Settles what an interrupted run left in the journal for these kinds of
    // operation, as the engine does at its start, and logs it. With `owned`
    // the process takes the journal lock for its life first, so a journal
    // that another process holds throws JournalLockedError; without, such a
    // journal gives no reports (its holder recovers it).
    std::vector<RecoveryReport> recoverInterrupted(const std::set<JournalEntry::Kind>& kinds, bool owned);

    // Publishes the badge scope of the engine's settings when they changed
    // since the last publication (the engine rereads settings.json itself).
    void publishIfSettingsChanged();

    Engine& engine() { return *engine_; }
    SettingsSource& source() { return *source_; }
    StateStore& store() { return *store_; }
    std::shared_ptr<StateStore> sharedStore() { return store_; }
    const PlatformPorts& ports() const { return ports_; }

private:
    void publishBadgeScope(const Settings& settings);

    std::shared_ptr<SettingsSource> source_;
    std::shared_ptr<StateStore> store_;
    std::shared_ptr<Journal> journal_;
    std::shared_ptr<FileOperations> ops_;
    PlatformPorts ports_;
    std::unique_ptr<Engine> engine_;
    Settings published_;
};

}  // namespace tarnwick
