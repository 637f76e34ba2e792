#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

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
    // The estimated disk bytes of the pieces after a whole first piece, in
    // order, as far as a sample taken ahead read on: each as long as the
    // first but the file's last.
    std::vector<std::int64_t> laterDiskBytes;

    // How well the piece compresses: the sample's ratio.
    double ratio() const { return static_cast<double>(encodedBytes) / static_cast<double>(length); }

    // The figure may stand for `piece`, read from the file while it shows `now`.
    bool standsFor(const sys::FileStamp& now, std::int64_t pieceLength) const {
        return now == stamp && pieceLength == length;
    }

    // The figure of the piece at `offset`, past the first, read from the file while it shows `now`.
    std::optional<std::int64_t> laterFigure(const sys::FileStamp& now, std::int64_t offset,
                                            std::int64_t pieceLength) const {
        if (now != stamp || length <= 0 || offset < length || offset % length != 0) return std::nullopt;
        const auto index = static_cast<std::size_t>(offset / length - 1);
        if (index >= laterDiskBytes.size() || pieceLength != std::min(length, stamp.size - offset)) return std::nullopt;
        return laterDiskBytes[index];
    }

    bool operator==(const SampledPiece&) const = default;
};

}  // namespace tarnwick
