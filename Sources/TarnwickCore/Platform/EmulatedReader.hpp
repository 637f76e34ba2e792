#pragma once

// Internal to the platform layer: the reader of the emulated compressed form.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace tarnwick::sys::detail {

// Reads files of the emulated compressed form (the tests' volumes, and files
// that carry it already) through the decoder: the offset table and the fork,
// or the inline stream. Keeps, per descriptor, the table and the last decoded
// block. Reads of real files never come here.
class EmulatedReader {
public:
    // Reads a regular file whose data fork is empty (`sx` is its status):
    // the decoded bytes when it is compressed in the emulated form, else
    // nothing (its end). `uncached` decodes without keeping anything.
    static ssize_t read(int fd, const struct statx& sx, void* buf, std::size_t count, std::int64_t offset,
                        bool uncached);
    // Drops what is kept for the descriptor: opened anew, closed, or told
    // not to cache.
    static void forget(int fd);
};

}  // namespace tarnwick::sys::detail
