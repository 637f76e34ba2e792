#include "Foundation/TarnwickLog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>

#include "Foundation/TarnwickPaths.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileStamp.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/FolderEntries.hpp"
#include "Platform/PathStamp.hpp"
#include "Platform/Permissions.hpp"
#include "Platform/Rename.hpp"

namespace tarnwick {
namespace {

void putDigits(std::string& out, long long value, int width) {
    char digits[24];
    int count = 0;
    unsigned long long v = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        digits[count++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (value < 0) out += '-';
    for (int i = count; i < width; ++i) out += '0';
    while (count > 0) out += digits[--count];
}

// The size of a file from its attributes; missing or unreadable counts as 0.
std::int64_t sizeAt(const std::string& path) {
    sys::FileStatus status;
    if (sys::stat(path, &status) != 0) return 0;
    return status.size;
}

}  // namespace

TarnwickLog::TarnwickLog(std::optional<std::string> url, std::shared_ptr<Clock> clock)
    : explicitURL_(std::move(url)), clock_(clock ? std::move(clock) : Clock::system()) {}

TarnwickLog::~TarnwickLog() {
    std::lock_guard guard(lock_);
    closeOpen();
}

TarnwickLog& TarnwickLog::shared() {
    // Never destroyed: static destructors of other objects may still log.
    static TarnwickLog* const instance = new TarnwickLog();
    return *instance;
}

std::string TarnwickLog::url() {
    return TarnwickPaths::supportDirectory() + "/tarnwick.log";
}

std::string TarnwickLog::fileURL() const {
    return explicitURL_ ? *explicitURL_ : url();
}

bool TarnwickLog::echo() const {
    std::lock_guard guard(lock_);
    return echo_;
}

void TarnwickLog::setEcho(bool on) {
    std::lock_guard guard(lock_);
    echo_ = on;
}

std::string TarnwickLog::formatStamp(double secondsSince1970) {
    std::time_t seconds = static_cast<std::time_t>(std::floor(secondsSince1970));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    std::string out;
    out.reserve(20);
    putDigits(out, static_cast<long long>(utc.tm_year) + 1900, 4);
    out += '-';
    putDigits(out, utc.tm_mon + 1, 2);
    out += '-';
    putDigits(out, utc.tm_mday, 2);
    out += 'T';
    putDigits(out, utc.tm_hour, 2);
    out += ':';
    putDigits(out, utc.tm_min, 2);
    out += ':';
    putDigits(out, utc.tm_sec, 2);
    out += 'Z';
    return out;
}

std::string TarnwickLog::escapeLineBreaks(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (char c : message) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

void TarnwickLog::write(std::string_view message) {
    try {
        std::lock_guard guard(lock_);
        std::string line = formatStamp(clock_->now());
        line += ' ';
        line += escapeLineBreaks(message);
        line += '\n';
        if (echo_) {
            [[maybe_unused]] ssize_t ignored = sys::writeOwnFile(STDOUT_FILENO, line.data(), line.size());
        }
        int fd = descriptor();
        if (fd >= 0) {
            [[maybe_unused]] ssize_t ignored = sys::writeOwnFile(fd, line.data(), line.size());
        }
    } catch (...) {
        // Out of memory or a failing clock: the line is lost, the caller goes on.
    }
}

TarnwickLog::Rotation TarnwickLog::rotateIfLarge(std::int64_t limit, bool dryRun) {
    std::lock_guard guard(lock_);
    std::string path = fileURL();
    std::int64_t size = sizeAt(path);
    if (size <= limit) return {};
    std::string target = path + ".1";
    Rotation result{size, sizeAt(target)};
    // The open descriptor is left alone: the next line notices the move and
    // starts a fresh file.
    if (!dryRun) (void)sys::rename(path, target);
    return result;
}

void TarnwickLog::closeOpen() {
    if (openFd_ >= 0) sys::close(openFd_);
    openFd_ = -1;
    openPath_.reset();
    openStamp_ = {};
    openTarget_ = {};
}

bool TarnwickLog::stillOpenFile(const std::string& path) const {
    if (openPath_ != path || sys::PathStamp::of(path) != openStamp_) return false;
    // The link is the same: its target may still have been replaced or moved.
    return !S_ISLNK(openStamp_.mode) || sys::PathStamp::followed(path) == openTarget_;
}

int TarnwickLog::descriptor() {
    std::string path = fileURL();
    // Still the file under the current name? It may have been rotated, moved,
    // deleted or replaced, or the support folder may have changed. One plain
    // look per line (two through a link): the descriptor keeps its inode from
    // being reused, so the same inode under the name is the file opened.
    if (openFd_ >= 0) {
        if (stillOpenFile(path)) return openFd_;
        closeOpen();
    }
    if (const auto slash = path.rfind('/'); slash != std::string::npos && slash > 0)
        (void)sys::makeFolders(path.substr(0, slash), 0777);
    int fd = sys::openOwnFile(path, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0) return -1;
    // An older file may have been created with wider permissions.
    (void)sys::fchmod(fd, 0600);
    openFd_ = fd;
    openPath_ = path;
    openStamp_ = sys::PathStamp::of(path);
    if (S_ISLNK(openStamp_.mode)) openTarget_ = sys::PathStamp::followed(path);
    const sys::PathStamp& file = S_ISLNK(openStamp_.mode) ? openTarget_ : openStamp_;
    sys::FileStamp opened;
    // Replaced between the open and the look: the next line opens again.
    if (openStamp_.error != 0 || file.error != 0 || sys::fstamp(fd, &opened) != 0 || opened.ino != file.ino)
        openStamp_.error = -1;
    return fd;
}

}  // namespace tarnwick
