/*
 * Builds a file's stamp from one raw statx call, with a full status read for an empty regular
 * file. Both entry points go through stampOf, which writes the caller's stamp after the last read
 * has succeeded.
 */
#include "Platform/FileStamp.hpp"

#include <sys/stat.h>

#include "Platform/Emulation.hpp"

namespace tarnwick::sys {

namespace {

int stampOf(const detail::Target& t, FileStamp* out) {
    struct statx sx {};
    if (detail::rawStatx(t, &sx) != 0) return -1;
    FileStamp stamp;
    stamp.dev = detail::devOf(sx);
    stamp.ino = sx.stx_ino;
    stamp.mode = sx.stx_mode;
    stamp.nlink = sx.stx_nlink;
    stamp.dataForkSize = static_cast<std::int64_t>(sx.stx_size);
    stamp.size = stamp.dataForkSize;
    stamp.modified = detail::toTimespec(sx.stx_mtime);
    stamp.changed = detail::toTimespec(sx.stx_ctime);
    // Zero bytes may mean a truly empty file or a compressed one whose length sits in its header,
    // and statx cannot tell the two apart.
    if (S_ISREG(sx.stx_mode) && sx.stx_size == 0) {
        // All from one read, so that the figures belong together.
        FileStatus st;
        if (detail::statusOf(t, &st) != 0) return -1;
        stamp = FileStamp{st.dev, st.ino, st.mode, st.nlink, st.size, st.dataForkSize, st.modified, st.changed};
    }
    *out = stamp;
    return 0;
}

}  // namespace

int fstamp(int fd, FileStamp* out) { return stampOf(detail::Target::of(fd), out); }

int lstamp(const std::string& path, FileStamp* out) { return stampOf(detail::Target::at(path, false), out); }

}  // namespace tarnwick::sys
