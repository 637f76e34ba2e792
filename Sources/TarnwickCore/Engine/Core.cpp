/*
 * Assembles the settings source, state store, journal and file operations at start-up, hands them
 * to one engine, and publishes the badge scope. The constructor only builds; recovery and starting
 * are separate later calls that work on the same file operations. The settings last handed to
 * publication are kept, and later calls compare the engine's settings with them.
 */
#include "Engine/Core.hpp"

#include <cerrno>

#include "Foundation/Clock.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Foundation/TarnwickPaths.hpp"
#include "Platform/PosixError.hpp"
#include "Settings/BadgeScopeFile.hpp"
#include "Settings/BadgeScopePublisher.hpp"
#include "Settings/FinderShare.hpp"
#include "Settings/PathPolicy.hpp"
#include "Settings/SettingsFile.hpp"
#include "Store/SQLiteDB.hpp"

namespace tarnwick {

Core::StateUnavailable::StateUnavailable(const std::string& error)
    : TarnwickError("Tarnwick cannot open its state: " + error) {}

std::string Core::openingError(const std::exception& error) {
    // A full disk in words, not as the statement or call that met it.
    const auto* failure = dynamic_cast<const SQLiteDB::Failure*>(&error);
    const auto* posix = dynamic_cast<const PosixError*>(&error);
    // Each cast gives null for another error type, so the pointer is tested before use.
    if ((failure && failure->isDiskFull()) || (posix && posix->code() == ENOSPC)) {
        return "the disk that holds " + TarnwickPaths::supportDirectory() + " is full";
    }
    return error.what();
}

Core::Core(const std::function<bool()>& stopRequested) : ports_(PlatformPorts::standard()) {
    SettingsSource::Services services;
    // The lambda keeps its own copy of the callback, because the source outlives this
    // constructor's reference parameter.
    if (stopRequested)
        services.parse = [stopRequested](std::span<const std::uint8_t> bytes) {
            return SettingsFile::parse(bytes, stopRequested);
        };
    source_ = std::make_shared<SettingsSource>(Settings::fileURL(), std::move(services));
    const Settings settings = source_->current();
    source_->log = [](const std::string& message) { TarnwickLog::shared().write(message); };
    if (auto error = source_->lastError()) TarnwickLog::shared().write("settings.json invalid, using defaults: " + *error);

    // Settings are read before this block, so an exception from a stopped read passes through
    // unchanged, not as StateUnavailable.
    try {
        store_ = StateStore::openMovingCorruptAside(TarnwickPaths::stateDatabase(),
                                                    Clock::system()->now());
        journal_ = std::make_shared<Journal>(TarnwickPaths::journalDirectory());
        ops_ = std::make_shared<FileOperations>(journal_);
    } catch (const std::exception& e) {
        throw StateUnavailable(openingError(e));
    }

    // The engine takes its ports by value, so ports_ stays usable for building the policy when
    // publishing.
    engine_ = std::make_unique<Engine>(settings, store_, ops_, ports_);
    engine_->setSettingsSource(source_);
    publishBadgeScope(engine_->settings());
}

void Core::start() { engine_->start(); }

std::vector<RecoveryReport> Core::recoverInterrupted(const std::set<JournalEntry::Kind>& kinds, bool owned) {
    if (owned) ops_->acquireJournalLock();
    auto reports = ops_->recover(kinds);
    Engine::logRecovery(reports);
    return reports;
}

void Core::publishIfSettingsChanged() {
    Settings current = engine_->settings();
    if (!(current == published_)) publishBadgeScope(current);
}

void Core::publishBadgeScope(const Settings& settings) {
    // Noted before the attempt, so a failed publication is logged once and not repeated until the
    // settings differ again.
    published_ = settings;
    // A std::exception ends here, so start-up goes on without a published scope.
    try {
        BadgeScopePublisher publisher(std::make_shared<BadgeScopeFile>(FinderShare::directory()));
        publisher.publish(ports_.makePolicy(settings));
    } catch (const std::exception& e) {
        TarnwickLog::shared().write("file-manager badge scope not published: " + std::string(e.what()));
    }
}

}  // namespace tarnwick
