#pragma once

#include <cstdint>

#include "Platform/FileStamp.hpp"

namespace tarnwick {

// What the kernel will store for a file's first piece, as the sample measured
// it, and the file as its status showed it before that piece was read. The
// comparison with the clone reads the same piece again; while the file still
// shows that status it holds those bytes, and the figure stands for them.
struct SampledPiece {
    sys::FileStamp stamp;
    std::int64_t length = 0;     // bytes of the piece read
    std::int64_t diskBytes = 0;  // the kernel's estimated disk bytes for them
    std::int64_t encodedBytes = 0;  // the encoder's output for them, before rounding

    // How well the piece compresses: the sample's ratio.
    double ratio() const { return static_cast<double>(encodedBytes) / static_cast<double>(length); }

    // The figure may stand for `piece`, read from the file while it shows `now`.
    bool standsFor(const sys::FileStamp& now, std::int64_t pieceLength) const {
        return now == stamp && pieceLength == length;
    }

    bool operator==(const SampledPiece&) const = default;
};

}  // namespace tarnwick
