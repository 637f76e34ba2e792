/*
 * Reports on the support folder, the journal folder, each mounted disk volume and the copies kept
 * by recovery. Problems with the two folders do not stop the report: they are shown beside the
 * folder, remembered, and repeated on standard error at the end, where they decide the exit
 * status. A mount table that cannot be read ends the command at once with a failure.
 */
#include "SelfCheckCommand.hpp"

#include <cstdio>
#include <sys/stat.h>

#include "Engine/RecoveredCopies.hpp"
#include "ExitStatus.hpp"
#include "Foundation/PrintableText.hpp"
#include "SupportFolder.hpp"
#include "Foundation/TarnwickPaths.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/NativeCompression.hpp"
#include "Platform/Volume.hpp"
#include "Settings/Settings.hpp"
#include "Settings/SettingsSource.hpp"
#include "SettingsNotice.hpp"
#include "Store/StateStore.hpp"
#include "UsageError.hpp"

namespace tarnwick::cli {

namespace {

const char* yesNo(bool value) { return value ? "yes" : "no"; }

// Earlier versions that crash recovery kept beside files, while they are there.
void printKeptCopies() {
    const std::string database = TarnwickPaths::stateDatabase();
    sys::FileStatus status;
    // Without a state database there is nothing to list, and the store is not opened.
    if (sys::lstat(database, &status) != 0) return;
    std::vector<std::string> copies;
    // A store that cannot be opened or read costs only this section: the list is reported as
    // unknown, and the exit status stays as the folder checks set it.
    try {
        StateStore store(database);
        copies = RecoveredCopies::present(store);
    } catch (const std::exception& error) {
        std::printf("Earlier versions kept by recovery: unknown (%s)\n", PrintableText::escaped(error.what()).c_str());
        return;
    }
    if (copies.empty()) return;
    std::printf("Earlier versions kept by recovery (each holds bytes its file no longer has):\n");
    for (const auto& copy : copies) std::printf("  %s\n", PrintableText::escaped(copy).c_str());
}

}  // namespace

std::string SelfCheckCommand::summary() const {
    return "report which volumes can clone and compress, and where the support folder is";
}

std::string SelfCheckCommand::help() const {
    return "usage: tarnwick self-check\n\n"
           "Prints the support folder and, for every mounted disk volume, whether it\n"
           "can clone files and store them compressed, and names the earlier versions\n"
           "that crash recovery kept beside files.\n";
}

int SelfCheckCommand::run(const std::vector<std::string>& args) {
    if (!args.empty()) throw UsageError("unexpected argument \"" + args.front() + "\"");
    std::printf("Support folder: %s\n", PrintableText::escaped(TarnwickPaths::supportDirectory()).c_str());
    auto supportProblem = SupportFolder::problem();
    // Asked only when the first test found nothing, so one problem at most is reported for the
    // support folder.
    if (!supportProblem) supportProblem = SupportFolder::accessProblem();
    if (supportProblem) std::printf("  problem: %s\n", PrintableText::escaped(*supportProblem).c_str());
    // The settings file is read only when the support folder has no problem; otherwise the problem
    // above stands alone.
    if (!supportProblem) {
        SettingsSource source(Settings::fileURL());
        SettingsNotice::report("self-check", source);
    }
    const std::string journal = TarnwickPaths::journalDirectory();
    std::printf("Journal folder: %s\n", PrintableText::escaped(journal).c_str());
    const auto journalProblem = SupportFolder::journalProblem();
    if (journalProblem) std::printf("  problem: %s\n", PrintableText::escaped(*journalProblem).c_str());

    const auto table = sys::mountTable();
    if (table.empty()) {
        std::fprintf(stderr, "tarnwick self-check: cannot read the mount table (/proc/self/mountinfo)\n");
        return ExitStatus::failure;
    }
    std::printf("Volumes:\n");
    // Counts the volumes that get a line, including those that give no answer. Zero leads to the
    // notice below the loop.
    int listed = 0;
    for (const auto& mount : table) {
        if (!sys::isDiskFileSystem(mount)) continue;
        // Containers mount single files (/etc/hosts and the like): not volumes.
        sys::FileStatus top;
        // A mount point that cannot be examined is passed over like one that is not a folder.
        if (sys::stat(mount.path, &top) != 0 || !S_ISDIR(top.mode)) continue;
        ++listed;
        std::printf("  %s (%s on %s): ", PrintableText::escaped(mount.path).c_str(), mount.fsType.c_str(),
                    PrintableText::escaped(mount.source).c_str());
        // Asked of the volume without writing there: a read-only volume and
        // one whose top this user may not write answer as well.
        const auto clones = sys::volumeClones(mount.path);
        const auto compresses = sys::volumeCompresses(mount.path);
        // Both answers are optional, and an empty one means unknown, not "no". This test must
        // precede the printf, which dereferences them.
        if (!clones || !compresses) {
            std::printf("not asked (the volume does not answer this user)\n");
            continue;
        }
        // A volume mounted with compress or compress-force stores every
        // write compressed already.
        std::printf("clones: %s, transparent compression: %s%s%s\n", yesNo(*clones), yesNo(*compresses),
                    *compresses && sys::compressesOnWrite(mount.path) ? " (compressed on write)" : "",
                    mount.readOnly ? " (read-only)" : "");
    }
    if (listed == 0) std::printf("  (no disk file system is mounted)\n");
    printKeptCopies();
    // Repeated here so that a caller who discards standard output still learns why the status is
    // 1. An unset problem is passed over.
    for (const auto& problem : {supportProblem, journalProblem}) {
        if (problem) std::fprintf(stderr, "tarnwick self-check: %s\n", PrintableText::escaped(*problem).c_str());
    }
    if (supportProblem || journalProblem) return ExitStatus::failure;
    return ExitStatus::ok;
}

}  // namespace tarnwick::cli
