/*
 * Rewrites an open file in place from its clone: compression state off, length to zero, data
 * ranges copied, final length set, flush, then flags and dates. The order matters, because each
 * write moves the dates that the last step puts back. Between steps the file's size and times are
 * compared with those this rewrite left, and a difference ends the work with ChangedMeanwhile.
 */
#include "Foundation/Restore.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <vector>

#include "Foundation/FileFacts.hpp"
#include "Foundation/PosixUtilities.hpp"
#include "Platform/PosixError.hpp"
#include "Platform/Sys.hpp"

namespace tarnwick::Restore {

namespace {

constexpr std::size_t chunkSize = 1 << 20;

struct Stamp {
    std::int64_t size = 0;
    // The change time also moves when only flags or attributes change, which size and modification
    // time would not show.
    sys::Timespec modified, changed;
    bool operator==(const Stamp&) const = default;
};

Stamp stampOf(int fd) {
    sys::FileStamp st;
    if (sys::fstamp(fd, &st) != 0) throw PosixError("fstat", errno);
    return {st.dataForkSize, st.modified, st.changed};
}

// Each step ends with the file as this rewrite left it: a length or date
// moved meanwhile is another program's change, never written over.
void call(int fd, const Hook& hook, RestoreStep step) {
    // Taken after the step's own change, so that change is not mistaken for another program's;
    // what happens while the hook runs is caught.
    const Stamp mine = stampOf(fd);
    if (hook) hook(step);
    if (stampOf(fd) != mine) throw ChangedMeanwhile();
}

}  // namespace

void materialize(int fd, const std::string& clonePath, std::uint32_t flags, const FileDates& dates,
                 const Hook& hook) {
    sys::UniqueFd clone(sys::open(clonePath, O_RDONLY));
    if (!clone) throw PosixError("open clone", errno);

    FileFacts target = FileFacts::read(fd);
    if (target.flags & sys::UF_COMPRESSED) {
        if (sys::fchflags(fd, target.flags & ~sys::UF_COMPRESSED) != 0) throw PosixError("clear UF_COMPRESSED", errno);
    }
    removeXattr(fd, sys::decmpfsXattrName);
    removeXattr(fd, sys::resourceForkXattrName);
    call(fd, hook, RestoreStep::afterXattrRemoval);

    // With the old data gone, ranges that are not written below read as zeros, as the clone's
    // holes do.
    if (sys::ftruncate(fd, 0) != 0) throw PosixError("ftruncate", errno);
    call(fd, hook, RestoreStep::afterTruncate);

    // Only the clone's data ranges are written: its holes stay holes.
    std::vector<sys::ByteRange> ranges;
    if (sys::dataRanges(clone.get(), &ranges) != 0) throw PosixError("data ranges", errno);
    sys::FileStatus cloneStatus;
    if (sys::fstat(clone.get(), &cloneStatus) != 0) throw PosixError("fstat clone", errno);
    std::vector<std::uint8_t> buffer(chunkSize);
    for (const auto& range : ranges) {
        const std::int64_t end = range.start + range.length;
        for (std::int64_t offset = range.start; offset < end;) {
            // A range of 2.5 MiB is copied as 1, 1 and 0.5 MiB.
            const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(chunkSize, end - offset));
            std::size_t filled = 0;
            while (filled < wanted) {
                ssize_t n = sys::pread(clone.get(), buffer.data() + filled, wanted - filled,
                                       offset + static_cast<std::int64_t>(filled));
                if (n < 0) {
                    if (errno == EINTR) continue;
                    throw PosixError("pread", errno);
                }
                // The clone ended inside the range: what was read is still written, and an empty
                // read leaves the range.
                if (n == 0) break;
                filled += static_cast<std::size_t>(n);
            }
            if (filled == 0) break;
            std::size_t written = 0;
            while (written < filled) {
                ssize_t n = sys::pwrite(fd, buffer.data() + written, filled - written,
                                        offset + static_cast<std::int64_t>(written));
                if (n < 0) {
                    if (errno == EINTR) continue;
                    throw PosixError("pwrite", errno);
                }
                // A write of nothing sets no errno and would repeat forever, so it is reported as
                // EIO.
                if (n == 0) throw PosixError("pwrite", EIO);
                written += static_cast<std::size_t>(n);
            }
            call(fd, hook, RestoreStep::afterCopyChunk);
            // Moves by the bytes really copied, so a short chunk is continued where it stopped.
            offset += static_cast<std::int64_t>(filled);
        }
    }
    // A hole at the end is length without data.
    if (sys::ftruncate(fd, cloneStatus.size) != 0) throw PosixError("ftruncate", errno);
    // Taken after the last change of length, so the checks below also cover the time the flush
    // takes.
    Stamp mine = stampOf(fd);

    // Flags and dates go only onto the file as this rewrite left it: the
    // old dates over another program's write would hide that write.
    if (sys::fullFsync(fd) != 0) throw PosixError("fsync", errno);
    if (flags != 0) {
        if (stampOf(fd) != mine) throw ChangedMeanwhile();
        // The compression bit stays off even if the saved flags had it, since the file now holds
        // plain bytes. Saved flags of 0 skip this block and leave the target's other flags alone.
        if (sys::fchflags(fd, flags & ~sys::UF_COMPRESSED) != 0) throw PosixError("restore flags", errno);
        // Setting flags moves the change time; without a new stamp the next check would take that
        // for another program's change.
        mine = stampOf(fd);
    }
    if (stampOf(fd) != mine) throw ChangedMeanwhile();
    dates.apply(fd);
}

}  // namespace tarnwick::Restore
