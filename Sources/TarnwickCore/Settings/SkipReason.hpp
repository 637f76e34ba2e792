#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// Why a file operation left a file alone. The text of each case is its name
// (the two volume cases excepted);
// stored and logged texts are made back with fromString.
enum class SkipReason {
    notRegularFile,
    dataless,
    alreadyCompressed,
    hardLinked,
    sharesBlocks,
    empty,
    tooSmall,
    specialFlags,
    notOwner,
    notWritable,
    hasResourceFork,
    hasDecmpfsAttr,
    lowDiskSpace,
    incompressible,
    notWorthIt,
    notCompressed,
    noCloneSupport,
    forkTooLarge,
    executable,
    compressedOnWrite,  // the volume stores every write compressed: the file cannot become plain
    partlyRewritten,    // the kernel's compressed rewrite stopped early: nothing counted, tried again later
    noCopyOnWrite,      // a no-copy-on-write file: it can be neither cloned nor compressed
    // The two volume conditions under which no file is ever changed; their
    // texts are sentences, since they are what a user reads first.
    otherVolume,
    noTransparentCompression,
};

// Every case, in declared order.
inline constexpr std::array<SkipReason, 24> allSkipReasons = {
    SkipReason::notRegularFile, SkipReason::dataless,        SkipReason::alreadyCompressed,
    SkipReason::hardLinked,     SkipReason::sharesBlocks,    SkipReason::empty,
    SkipReason::tooSmall,       SkipReason::specialFlags,    SkipReason::notOwner,
    SkipReason::notWritable,    SkipReason::hasResourceFork, SkipReason::hasDecmpfsAttr,
    SkipReason::lowDiskSpace,   SkipReason::incompressible,  SkipReason::notWorthIt,
    SkipReason::notCompressed,  SkipReason::noCloneSupport,  SkipReason::forkTooLarge,
    SkipReason::executable,     SkipReason::compressedOnWrite, SkipReason::partlyRewritten,
    SkipReason::noCopyOnWrite,  SkipReason::otherVolume,     SkipReason::noTransparentCompression,
};

std::string toString(SkipReason reason);
std::optional<SkipReason> skipReasonFromString(std::string_view text);

}  // namespace tarnwick
