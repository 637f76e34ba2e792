#include "Settings/SettingsSource.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "Platform/FileStatus.hpp"
#include "Platform/PosixError.hpp"
#include "Settings/DefaultScope.hpp"
#include "Settings/FileContents.hpp"
#include "Settings/JsonText.hpp"
#include "Settings/SettingsFile.hpp"

namespace tarnwick {

namespace {

struct ReadResult {
    std::optional<std::vector<std::uint8_t>> bytes;
    int error = 0;
    // A file that is there but cannot be taken in (no permission, a folder,
    // a pipe, a device, a huge file): why.
    std::optional<std::string> refused;
};

ReadResult readWhole(const std::string& path) {
    try {
        return {FileContents::read(path), 0, std::nullopt};
    } catch (const PosixError& e) {
        if (e.code() == ENOENT) return {std::nullopt, e.code(), std::nullopt};
        return {std::nullopt, e.code(), "cannot read " + path + ": " + FileContents::failureText(e)};
    }
}

bool missing(const std::string& path) {
    sys::FileStatus st;
    return sys::stat(path, &st) != 0 && errno == ENOENT;
}

}  // namespace

std::string toString(SettingsSource::SaveBlocker::Kind kind) {
    switch (kind) {
        case SettingsSource::SaveBlocker::Kind::invalid: return "invalid";
        case SettingsSource::SaveBlocker::Kind::newerVersion: return "newerVersion";
        case SettingsSource::SaveBlocker::Kind::changedOnDisk: return "changedOnDisk";
    }
    return "changedOnDisk";
}

SettingsSource::SettingsSource(std::string url, Services services)
    : url_(std::move(url)),
      parse_(services.parse ? std::move(services.parse)
                            : Parser([](std::span<const std::uint8_t> bytes) { return SettingsFile::parse(bytes); })) {
    if (missing(url_)) {
        auto roots = services.defaultRoots ? services.defaultRoots() : DefaultScope::roots();
        if (!roots.empty()) current_.include = std::move(roots);
    }
    refresh();
}

Settings SettingsSource::current() const {
    std::lock_guard guard(lock_);
    return current_;
}

std::optional<std::string> SettingsSource::lastError() const {
    std::lock_guard guard(lock_);
    return error_;
}

std::optional<std::int64_t> SettingsSource::newerVersion() const {
    std::lock_guard guard(lock_);
    return newerVersion_;
}

std::optional<Settings> SettingsSource::refresh() {
    auto read = readWhole(url_);
    if (read.refused) {
        // No settings the program can read: the last valid settings (at the
        // start the defaults, in dry run) stay in force, and the user learns
        // why once.
        bool fresh = false;
        {
            std::lock_guard guard(lock_);
            fresh = error_ != read.refused;
            error_ = read.refused;
            lastData_.reset();
            newerVersion_.reset();
            ++generation_;
        }
        if (fresh) log("settings.json invalid, keeping the last valid settings: " + *read.refused);
        return std::nullopt;
    }
    if (!read.bytes) return std::nullopt;

    std::uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        if (lastData_ && *lastData_ == *read.bytes) return std::nullopt;
        lastData_ = *read.bytes;
        generation = ++generation_;
    }

    // Parsed without the lock, so a large file or a slow disk never holds up
    // readers of current(). Another refresh may store newer bytes meanwhile;
    // then this result is stale and must not replace the newer one.
    std::optional<LoadedSettings> loaded;
    std::string failure;
    try {
        loaded = parse_(*read.bytes);
    } catch (const JsonText::Stopped&) {
        // Asked to stop, not a fault of the file: the caller ends what it
        // does, and a later refresh reads these bytes again.
        std::lock_guard guard(lock_);
        if (generation == generation_) lastData_.reset();
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown failure while reading the settings";
    }

    {
        std::lock_guard guard(lock_);
        if (generation != generation_) return std::nullopt;
        if (loaded) {
            current_ = loaded->settings;
            error_.reset();
            if (loaded->fileVersion > Settings::currentVersion) {
                newerVersion_ = loaded->fileVersion;
            } else {
                newerVersion_.reset();
            }
        } else {
            error_ = failure;
            newerVersion_.reset();
        }
    }

    if (!loaded) {
        log("settings.json invalid, keeping the last valid settings: " + failure);
        return std::nullopt;
    }
    for (const auto& warning : loaded->warnings) log("settings.json: " + warning);
    return loaded->settings;
}

std::optional<SettingsSource::SaveBlocker> SettingsSource::saveBlocker() const {
    auto read = readWhole(url_);
    if (!read.bytes) {
        // Only a file that is not there can be written without loss. A file
        // that exists but cannot be read (permissions, I/O) may hold edits the
        // user has not seen, so the save must ask first.
        if (read.error == ENOENT) return std::nullopt;
        return SaveBlocker::changedOnDisk();
    }
    std::lock_guard guard(lock_);
    if (!lastData_ || *lastData_ != *read.bytes) return SaveBlocker::changedOnDisk();
    if (error_) return SaveBlocker::invalid(*error_);
    if (newerVersion_) return SaveBlocker::newerVersion(*newerVersion_);
    return std::nullopt;
}

void SettingsSource::backUp() const {
    if (missing(url_)) return;
    // The copy replaces an older backup in one rename, so a failed copy
    // leaves the previous backup in place instead of none at all.
    auto bytes = FileContents::read(url_);
    // The copy holds what the file holds: readable by no one the file keeps
    // out (a linked file's own bits count), whatever an older backup allowed.
    sys::FileStatus status;
    const std::uint32_t mode = sys::stat(url_, &status) == 0 ? status.mode & 0777 : 0600;
    FileContents::writeAtomically(url_ + ".bak", bytes, mode);
}

}  // namespace tarnwick
