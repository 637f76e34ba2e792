#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "Settings/SkipReason.hpp"

namespace tarnwick {

struct FileFacts;

// The safety gate every file passes before it is compressed: the first reason
// why the file must not be touched, or none.
struct Eligibility {
    // The smallest saving a compression must bring to be kept.
    static constexpr std::int64_t minSavedBytes = 4096;

    std::int64_t minSize = 1;

    bool operator==(const Eligibility&) const = default;

    // What the look at a file's first bytes leaves in the page cache.
    enum class HeadLook {
        asFound,      // the first page goes again unless it was cached before
        keptForRead,  // a file it passes keeps it: the caller reads the file next
    };

    // Facts and path must describe the same file; only the write-access and
    // magic-number tests reach the disk, and they come last.
    std::optional<SkipReason> skipReason(const FileFacts& facts, const std::string& path,
                                         HeadLook look = HeadLook::asFound) const;

    // A file that carries the compressed flag counts as compressed only while
    // its plain bytes could not save the minimum again; a file written after
    // its compression is a candidate once more. The one rule that the gate,
    // explain, the scan and the file events all apply. False without the flag.
    static bool alreadyCompressed(std::uint32_t flags, const std::string& path);
    // By mode and folder name, and only when those say no, by magic number.
    static bool isExecutable(std::uint16_t mode, const std::string& path);
    // An execute bit, or a folder on the path whose name ends in ".app".
    static bool isExecutableByMetadata(std::uint16_t mode, const std::string& path);
    // The file begins with a Mach-O or ELF magic number.
    static bool isMachO(const std::string& path, HeadLook look = HeadLook::asFound);
    // The bytes (a file's first ones) begin with a Mach-O or ELF magic number.
    static bool hasExecutableMagic(std::span<const std::uint8_t> head);
    // Why no file at the path is ever compressed where it lies: its volume
    // has no transparent compression, or it is another volume than the one
    // of the journal folder (the safety clone cannot be made across
    // volumes). Nothing when neither holds or the file cannot be examined.
    static std::optional<SkipReason> volumeReason(const std::string& path, const std::string& journalFolder);
    // The user may not write the file for a reason of the file's own: a
    // read-only volume or subvolume (EROFS) is none, for it may become
    // writable again; its files stay candidates.
    static bool writeRefused(const std::string& path);
    // The path's volume has need + margin bytes available to the user.
    static bool hasHeadroom(const std::string& path, std::int64_t need, std::int64_t margin);

    // How many times this process ran the gate (skipReason): a test counts
    // how often a step checks a file.
    static std::uint64_t checksRun();
};

}  // namespace tarnwick
