#include "DecompressCommand.hpp"

#include <cstdio>
#include <memory>

#include "Foundation/DecompressTally.hpp"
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

int DecompressCommand::run(const std::vector<std::string>& args) {
    const auto paths = Operands::paths(args);
    SupportFolder::require();
    TarnwickLog& log = TarnwickLog::shared();
    log.setEcho(true);  // the failures the tally counts are named as they happen

    FileOperations ops(std::make_shared<Journal>(TarnwickPaths::journalDirectory()));
    DecompressTally tally;
    for (const auto& path : DecompressTally::regularFiles(paths)) {
        try {
            tally.restore(path, ops);
        } catch (const JournalLockedError&) {
            // Every later file would meet the same lock.
            if (tally.restored + tally.plain + tally.failed + tally.skipped > 0) std::printf("%s\n", tally.text().c_str());
            throw;
        }
    }
    std::printf("%s\n", tally.text().c_str());
    return tally.failed > 0 ? ExitStatus::failure : ExitStatus::ok;
}

}  // namespace tarnwick::cli
