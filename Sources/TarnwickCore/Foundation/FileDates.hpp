#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Foundation/TimeStamp.hpp"

namespace tarnwick {

// The four dates that every guarded operation preserves. Stored in journal
// entries, so the JSON form is persistent: {"birth", "modified", "accessed",
// "added"}, each a TimeStamp, all four required, other keys ignored.
struct FileDates {
    TimeStamp birth;
    TimeStamp modified;
    TimeStamp accessed;
    TimeStamp added;
    bool operator==(const FileDates&) const = default;

    // The dates of the path itself (a final symbolic link is not followed) or
    // of an open descriptor. Throw PosixError("getattrlist dates").
    static FileDates read(const std::string& path);
    static FileDates read(int fd);

    // Writes the dates that differ from the file's in three steps, stopping
    // at the first failure: birth ("set birthtime"), date added ("set added
    // time"), then modification and access together ("set mtime/atime").
    // Throws PosixError with that step (or "getattrlist dates"). Linux cannot
    // set a birth or added date: outside the emulated form they stay the
    // file's own.
    void apply(const std::string& path) const;
    void apply(int fd) const;
};

void to_json(nlohmann::json& j, const FileDates& d);
void from_json(const nlohmann::json& j, FileDates& d);  // throws nlohmann::json::exception

}  // namespace tarnwick
