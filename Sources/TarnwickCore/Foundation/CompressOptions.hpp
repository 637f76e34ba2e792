#pragma once

#include <cstdint>
#include <optional>

#include "Foundation/SampledPiece.hpp"
#include "Foundation/FileFacts.hpp"
#include "Settings/Eligibility.hpp"

namespace tarnwick {

// How one file is compressed.
struct CompressOptions {
    bool dryRun = false;                       // only estimate the saving
    double maxSampleRatio = 0.85;              // highest acceptable encoded/raw ratio of the sample
    std::int64_t minSavedBytes = 4096;         // smallest saving worth keeping
    Eligibility eligibility{};                 // the gate run before the file is opened
    bool checkHeadroom = true;                 // test the volume's free space before cloning
    std::int64_t headroomMargin = 268435456;   // free space demanded beyond the file's size
    bool skipSample = false;                   // no sample: maxSampleRatio is the file's ratio
    // With skipSample: the first piece as the caller's own sample measured it.
    std::optional<SampledPiece> sampled;
    // The facts `eligibility` passed the file on, read by the caller: while
    // the file keeps their stamp they are neither read nor checked again.
    std::optional<FileFacts> checked;

    bool operator==(const CompressOptions&) const = default;
};

}  // namespace tarnwick
