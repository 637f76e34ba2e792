/*
 * Restores files the user chose to plain data and sums up what happened. regularFiles expands the
 * chosen paths into absolute file paths, restore takes one path through FileOperations, and text
 * turns the counters into the summary. count sorts each outcome into a counter; an exception in
 * restore raises failed directly. The counters have no lock, so a tally must not be changed from
 * two threads at once.
 */
#include "Foundation/DecompressTally.hpp"

#include <filesystem>
#include <sys/stat.h>
#include <system_error>

#include "Foundation/FileOperations.hpp"
#include "Foundation/JournalLockedError.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Platform/DirectoryWalk.hpp"
#include "Platform/FileStatus.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Absolute, with dot segments resolved and no trailing slash: the file
// operations and the journal work with absolute paths.
std::string absolutePath(const std::string& path) {
    std::error_code error;
    fs::path full = fs::absolute(fs::path(path), error);
    // If the absolute form cannot be found, the path is tidied as given and may stay relative.
    if (error) full = fs::path(path);
    // This works on the text alone and follows no symbolic links: "/a/./b/../c/" ends up as
    // "/a/c". The root "/" keeps its slash.
    std::string text = full.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

std::vector<std::string> DecompressTally::regularFiles(const std::vector<std::string>& paths) {
    std::vector<std::string> files;
    for (const auto& given : paths) {
        const std::string path = absolutePath(given);
        sys::FileStatus status;
        // A symbolic link to a folder is not itself a folder to lstat, so it is kept as a path and
        // not walked. A path that lstat cannot read is kept too.
        if (sys::lstat(path, &status) != 0 || !S_ISDIR(status.mode)) {
            files.push_back(path);  // the file operation says what it is
            continue;
        }
        sys::DirectoryWalk walk(path, sys::DirectoryWalk::Order::asListed);
        walk.enterEveryVolume();
        while (walk.next()) {
            if (walk.kind() == sys::DirectoryWalk::Kind::file) files.push_back(walk.path());
        }
    }
    return files;
}

void DecompressTally::restore(const std::string& path, FileOperations& ops) {
    // A device or a pipe named by the user is not a file to restore.
    sys::FileStatus status;
    // Only a successful lstat can rule a path out here. Missing files, folders and links go on to
    // decompress, and its answer is what gets counted.
    if (sys::lstat(path, &status) == 0 && !S_ISREG(status.mode) && !S_ISDIR(status.mode) && !S_ISLNK(status.mode)) {
        count(OperationOutcome::skipped(SkipReason::notRegularFile));
        TarnwickLog::shared().write("decompress: " + path + ": not a regular file, skipped");
        return;
    }
    try {
        auto outcome = ops.decompress(path, false);
        if (count(outcome)) TarnwickLog::shared().write("decompress: " + path + ": " + toString(outcome));
    } catch (const JournalLockedError&) {
        // Stands ahead of the general handler, so a held journal leaves the counters unchanged.
        throw;
    } catch (const std::exception& e) {
        ++failed;
        TarnwickLog::shared().write("decompress: " + path + ": " + e.what());
    }
}

bool DecompressTally::count(const OperationOutcome& outcome) {
    if (outcome.kind() == OperationOutcome::Kind::decompressed) {
        ++restored;
        return false;
    }
    auto reason = outcome.skipReason();
    if (reason == SkipReason::notCompressed) {
        ++plain;
        return false;
    }
    if (reason == SkipReason::notRegularFile) {
        ++skipped;
        return true;
    }
    // Every remaining kind and skip reason lands here, so a new one counts as failed until it gets
    // its own branch.
    ++failed;
    return true;
}

std::string DecompressTally::text() const {
    // This line appears even at zero, the other counts only above it. With restored 1 and plain 2
    // the text begins "1 file restored to plain data." and goes on with "2 files were not
    // compressed."
    std::string out = std::to_string(restored) + " file" + (restored == 1 ? "" : "s") + " restored to plain data.";
    if (plain > 0) out += "\n" + std::to_string(plain) + " file" + (plain == 1 ? " was" : "s were") + " not compressed.";
    if (skipped > 0)
        out += "\n" + std::to_string(skipped) + (skipped == 1 ? " was skipped: not a regular file."
                                                              : " were skipped: not regular files.");
    if (failed > 0) out += "\n" + std::to_string(failed) + " could not be restored; see the log.";
    return out + "\nTarnwick waits longer before it compresses a restored file again. Add a skip rule to keep a "
                 "folder uncompressed.";
}

}  // namespace tarnwick
