#include "DecompressCommand.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <system_error>

#include "DecompressTally.hpp"
#include "ExitStatus.hpp"
#include "Foundation/FileOperations.hpp"
#include "Foundation/Journal.hpp"
#include "Foundation/JournalLockedError.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Foundation/TarnwickPaths.hpp"
#include "Operands.hpp"
#include "Platform/FileStatus.hpp"
#include "SupportFolder.hpp"

namespace tarnwick::cli {

namespace fs = std::filesystem;

namespace {

// Absolute, with dot segments resolved and no trailing slash: the file
// operations and the journal work with absolute paths.
std::string absolutePath(const std::string& path) {
    std::error_code error;
    fs::path full = fs::absolute(fs::path(path), error);
    if (error) full = fs::path(path);
    std::string text = full.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

std::string DecompressCommand::summary() const { return "restore compressed files to plain data"; }

std::string DecompressCommand::help() const {
    return "usage: tarnwick decompress [--] PATH...\n\n"
           "Restores each compressed regular file to plain data, in place, guarded by\n"
           "the journal like compression; a folder stands for every regular file below\n"
           "it. Prints how many files were restored, were not compressed, were skipped\n"
           "as not regular files or could not be restored (those two are named in the\n"
           "log). Fails while another Tarnwick process uses the support folder's\n"
           "journal. The exit status is 1 when a file could not be restored.\n";
}

std::vector<std::string> DecompressCommand::regularFiles(const std::vector<std::string>& paths) {
    std::vector<std::string> files;
    for (const auto& given : paths) {
        const std::string path = absolutePath(given);
        std::error_code error;
        if (!fs::is_directory(fs::symlink_status(path, error)) || error) {
            files.push_back(path);  // the file operation says what it is
            continue;
        }
        fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, error);
        for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            std::error_code kindError;
            if (it->symlink_status(kindError).type() == fs::file_type::regular && !kindError)
                files.push_back(it->path().string());
        }
    }
    return files;
}

int DecompressCommand::run(const std::vector<std::string>& args) {
    const auto paths = Operands::paths(args);
    SupportFolder::require();
    TarnwickLog& log = TarnwickLog::shared();
    log.setEcho(true);  // the failures the tally counts are named as they happen

    FileOperations ops(std::make_shared<Journal>(TarnwickPaths::journalDirectory()));
    DecompressTally tally;
    for (const auto& path : regularFiles(paths)) {
        // A device or a pipe named on the command line is not a file to restore.
        sys::FileStatus status;
        if (sys::lstat(path, &status) == 0 && !S_ISREG(status.mode) && !S_ISDIR(status.mode) &&
            !S_ISLNK(status.mode)) {
            tally.count(OperationOutcome::skipped(SkipReason::notRegularFile));
            log.write("decompress: " + path + ": not a regular file, skipped");
            continue;
        }
        try {
            auto outcome = ops.decompress(path, false);
            if (tally.count(outcome)) log.write("decompress: " + path + ": " + toString(outcome));
        } catch (const JournalLockedError&) {
            // Every later file would meet the same lock.
            if (tally.restored + tally.plain + tally.failed + tally.skipped > 0) std::printf("%s\n", tally.text().c_str());
            throw;
        } catch (const std::exception& e) {
            ++tally.failed;
            log.write("decompress: " + path + ": " + e.what());
        }
    }
    std::printf("%s\n", tally.text().c_str());
    return tally.failed > 0 ? ExitStatus::failure : ExitStatus::ok;
}

}  // namespace tarnwick::cli
