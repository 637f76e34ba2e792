/*
 * Maps skip reasons to their stored text and back. The switch is the single table of texts, and
 * the reverse lookup searches it by converting each listed reason in turn, so the two directions
 * cannot drift apart. A new reason needs both a case here and an entry in allSkipReasons; without
 * the entry its text can be written but not read back.
 */
#include "Settings/SkipReason.hpp"

namespace tarnwick {

std::string toString(SkipReason reason) {
    switch (reason) {
        case SkipReason::notRegularFile: return "notRegularFile";
        case SkipReason::dataless: return "dataless";
        case SkipReason::alreadyCompressed: return "alreadyCompressed";
        case SkipReason::hardLinked: return "hardLinked";
        case SkipReason::sharesBlocks: return "sharesBlocks";
        case SkipReason::empty: return "empty";
        case SkipReason::tooSmall: return "tooSmall";
        case SkipReason::specialFlags: return "specialFlags";
        case SkipReason::notOwner: return "notOwner";
        case SkipReason::notWritable: return "notWritable";
        case SkipReason::hasResourceFork: return "hasResourceFork";
        case SkipReason::hasDecmpfsAttr: return "hasDecmpfsAttr";
        case SkipReason::lowDiskSpace: return "lowDiskSpace";
        case SkipReason::incompressible: return "incompressible";
        case SkipReason::notWorthIt: return "notWorthIt";
        case SkipReason::notCompressed: return "notCompressed";
        case SkipReason::noCloneSupport: return "noCloneSupport";
        case SkipReason::forkTooLarge: return "forkTooLarge";
        case SkipReason::executable: return "executable";
        case SkipReason::compressedOnWrite: return "compressedOnWrite";
        case SkipReason::partlyRewritten: return "partlyRewritten";
        // From here on the texts differ from the enumerator names, so looking up "noCopyOnWrite"
        // finds nothing while "no copy-on-write" does. Rewording a text makes those already stored
        // unreadable.
        case SkipReason::noCopyOnWrite: return "no copy-on-write";
        case SkipReason::otherVolume: return "on another volume than the journal";
        case SkipReason::noTransparentCompression: return "volume has no transparent compression";
    }
    return {};
}

std::optional<SkipReason> skipReasonFromString(std::string_view text) {
    for (SkipReason reason : allSkipReasons) {
        if (toString(reason) == text) return reason;
    }
    return std::nullopt;
}

}  // namespace tarnwick
