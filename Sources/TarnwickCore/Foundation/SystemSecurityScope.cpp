/*
 * Turns a folder into a byte record and back, and keeps a table of the locations whose access was
 * started. makeBookmark stores the standardised path with the identity that stat reports;
 * resolveAndStart decodes the record, looks at the path again and compares the two identities. The
 * table is shared by resolveAndStart and stopAccess under one lock and is keyed by standardised
 * path, so different spellings of a path meet in one entry.
 */
#include "Foundation/SystemSecurityScope.hpp"

#include <cerrno>
#include <optional>

#include "Foundation/StandardPath.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/PosixError.hpp"

namespace tarnwick {
namespace {

// Record layout: "TWBK", version byte, device (8 bytes), inode (8 bytes),
// path length (4 bytes), path bytes; integers little-endian.
constexpr char magic[4] = {'T', 'W', 'B', 'K'};
// 25 bytes: the version lies at offset 4, the device at 5, the inode at 13, the path length at 21
// and the path from 25 on. decode uses these offsets as plain numbers, so both must change
// together.
constexpr std::size_t headerSize = 4 + 1 + 8 + 8 + 4;

struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

Identity identityOf(const std::string& path, const std::string& step) {
    sys::FileStatus status;
    if (sys::stat(path, &status) != 0) throw PosixError(step + path, errno);
    return {status.dev, status.ino};
}

// Writes the lowest byte first: 0x0102 in 4 bytes becomes 02 01 00 00.
void putInteger(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t getInteger(std::span<const std::uint8_t> in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(in[at + static_cast<std::size_t>(i)]) << (8 * i);
    return value;
}

struct Record {
    std::string path;
    Identity identity;
};

// Gives nothing for a record that is too short, has another mark or version, or holds no absolute
// path. The size test comes first because the reads after it index into the header unchecked.
std::optional<Record> decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < headerSize) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i)
        if (bytes[i] != static_cast<std::uint8_t>(magic[i])) return std::nullopt;
    if (bytes[4] != SystemSecurityScope::bookmarkVersion) return std::nullopt;
    Record record;
    record.identity.device = getInteger(bytes, 5, 8);
    record.identity.inode = getInteger(bytes, 13, 8);
    std::uint64_t length = getInteger(bytes, 21, 4);
    // The length must match exactly, so cut records and extra bytes at the end are both refused:
    // the path "/a" needs 27 bytes.
    if (length == 0 || bytes.size() != headerSize + length) return std::nullopt;
    record.path.assign(reinterpret_cast<const char*>(bytes.data() + headerSize), length);
    if (record.path[0] != '/') return std::nullopt;
    return record;
}

}  // namespace

SystemSecurityScope::SystemSecurityScope() = default;

SystemSecurityScope::SystemSecurityScope(Hooks hooks) : hooks_(std::move(hooks)) {}

std::vector<std::uint8_t> SystemSecurityScope::makeBookmark(const std::string& path) {
    std::string location = standardizedPath(path);
    Identity identity = identityOf(location, "bookmark ");
    std::vector<std::uint8_t> out(magic, magic + 4);
    out.push_back(bookmarkVersion);
    putInteger(out, identity.device, 8);
    putInteger(out, identity.inode, 8);
    putInteger(out, location.size(), 4);
    out.insert(out.end(), location.begin(), location.end());
    return out;
}

ResolvedBookmark SystemSecurityScope::resolveAndStart(std::span<const std::uint8_t> bookmark) {
    std::optional<Record> record = decode(bookmark);
    if (!record) throw PosixError("resolve bookmark", EINVAL);
    // Throws when the path is gone, before the table is touched, so a failed call leaves nothing
    // to stop.
    Identity now = identityOf(record->path, "resolve bookmark ");
    bool stale = now.device != record->identity.device || now.inode != record->identity.inode;

    std::string key = standardizedPath(record->path);
    bool first = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // emplace leaves an existing entry alone and reports false, so resolving the same path
        // again starts nothing, and a single stopAccess ends it however often it was resolved.
        first = started_.emplace(key, record->path).second;
    }
    // Access is started at most once per path; the platform's answer is not looked at.
    if (first && hooks_.startAccessing) hooks_.startAccessing(record->path);
    return {key, stale};
}

void SystemSecurityScope::stopAccess(const std::string& path) {
    std::string key = standardizedPath(path);
    // Copied out under the lock because the entry is erased there, while the hook runs after the
    // lock is released; a hook that calls back into this object therefore does not deadlock.
    std::optional<std::string> location;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = started_.find(key);
        if (found != started_.end()) {
            location = found->second;
            started_.erase(found);
        }
    }
    if (location && hooks_.stopAccessing) hooks_.stopAccessing(*location);
}

}  // namespace tarnwick
