#include "DecompressCommand.hpp"

#include <cstdio>
#include <cstdint>
#include <memory>
#include <string>

#include "Engine/Engine.hpp"
#include "Foundation/Clock.hpp"
#include "Foundation/DecompressTally.hpp"
#include "ExitStatus.hpp"
#include "Foundation/FileOperations.hpp"
#include "Foundation/Journal.hpp"
#include "Foundation/JournalLockedError.hpp"
#include "Foundation/PrintableText.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Foundation/TarnwickPaths.hpp"
#include "Operands.hpp"
#include "RecoveryNotice.hpp"
#include "Settings/Settings.hpp"
#include "Settings/SettingsSource.hpp"
#include "SettingsNotice.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/Volume.hpp"
#include "Store/ChurnPolicy.hpp"
#include "Store/StateStore.hpp"
#include "SupportFolder.hpp"

namespace tarnwick::cli {

std::string DecompressCommand::summary() const { return "restore compressed files to plain data"; }

std::string DecompressCommand::help() const {
    return "usage: tarnwick decompress [--] PATH...\n\n"
           "Restores each compressed regular file to plain data, in place, guarded by\n"
           "the journal like compression; a folder stands for every regular file below\n"
           "it. A compression or restore that an earlier run left half done is settled\n"
           "first, and said. Prints how many files were restored, were not compressed,\n"
           "were skipped as not regular files or could not be restored (those two are\n"
           "named in the log). Fails while another Tarnwick process uses the support\n"
           "folder's journal. The exit status is 1 when a file could not be restored.\n";
}

int DecompressCommand::run(const std::vector<std::string>& args) {
    const auto paths = Operands::paths(args);
    SupportFolder::require();
    // Nothing here depends on the settings, but an unreadable file is said
    // as every command says it.
    SettingsNotice::report("decompress", SettingsSource(Settings::fileURL()));
    FileOperations ops(std::make_shared<Journal>(TarnwickPaths::journalDirectory()));
    // A compression or restore that an earlier run left half done is settled
    // before any file is touched; a journal held by a running watch or the
    // application stops the run here.
    ops.acquireJournalLock();
    // A restored file leaves the saved total and gets its back-off, and a
    // compression recovery finds done joins it, before its entry goes; without
    // the store (damaged, unreadable) the files are restored all the same.
    std::unique_ptr<StateStore> store;
    try {
        store = std::make_unique<StateStore>(TarnwickPaths::stateDatabase());
    } catch (const std::exception& error) {
        // Said in words first: the database's own text names a statement or a path.
        const std::string said = "the state database could not be opened, so Tarnwick will not wait longer before "
                                 "it compresses the restored files again; add a skip rule to keep them uncompressed (" +
                                 std::string(error.what()) + ")";
        TarnwickLog::shared().write("decompress: " + said);
        std::fprintf(stderr, "tarnwick decompress: %s\n", PrintableText::escaped(said).c_str());
    }
    if (store) {
        ops.setDecompressedHook([&store](const std::string& path) {
            store->noteDecompressed(path, static_cast<std::int64_t>(Clock::system()->now()), ChurnPolicy{});
        });
        ops.setCompressedHook([&store](const std::string& path, std::uint64_t dev, std::uint64_t ino, std::int64_t saved) {
            store->markCompressed(path, saved, sys::volumeIdentityAt(path, dev), ino);
        });
    }
    for (const auto kind : {JournalEntry::Kind::compress, JournalEntry::Kind::decompress}) {
        const auto reports = ops.recover({kind});
        Engine::logRecovery(reports);
        RecoveryNotice::print("decompress", kind == JournalEntry::Kind::compress ? "compression" : "restore", reports);
    }
    TarnwickLog::shared().setEcho(true);  // the failures the tally counts are named as they happen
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
