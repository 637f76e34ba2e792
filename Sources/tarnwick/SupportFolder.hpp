#pragma once

#include <optional>
#include <string>

namespace tarnwick::cli {

// The support folder of the environment as the commands need it: a folder,
// or nothing yet (it is made at the first start).
class SupportFolder {
public:
    SupportFolder() = delete;

    // "the support folder <path> is not a folder" when a file (or a file on
    // its path) stands where it should be; nothing otherwise.
    static std::optional<std::string> problem();

    // Why this user cannot keep the support folder: it exists and may not be
    // written or entered, or it does not exist and its nearest existing
    // folder may not be written ("/proc/nope"). Nothing otherwise; asks
    // without making anything.
    static std::optional<std::string> accessProblem();

    // Why the journal cannot make its safety clones: its folder (or the
    // support folder it will be made in, whose flag it inherits) is
    // no-copy-on-write. Nothing otherwise.
    static std::optional<std::string> journalProblem();

    // Throws a TarnwickError with the problem.
    static void require();
};

}  // namespace tarnwick::cli
