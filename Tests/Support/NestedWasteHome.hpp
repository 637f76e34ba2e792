#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::test {

// A home whose cache holds folders of a broad low-risk entry ("box", every
// child of ~/.cache) with a place of a high-risk entry ("keep", ~/.cache/*/keep)
// inside each, and the ways of choosing among them that the command line and
// the cleanup window both offer. Everything is 40 days old but one file.
class NestedWasteHome {
public:
    // One way of choosing: the items named, for each what its line shows (the
    // paths whose bytes it counts), whether high risk is confirmed, what must
    // leave (measured together before the move) and what stays.
    struct Choice {
        std::string name;
        std::vector<std::string> chosen;
        std::vector<std::vector<std::string>> shows;
        bool confirmed = false;
        std::vector<std::string> moves;
        std::vector<std::string> stays;
    };

    // Writes the catalog into `resources` (a folder to name with the catalog
    // variable) and the folders into `home`.
    NestedWasteHome(std::string home, const std::string& resources);

    // In the order to try them: each leaves the places of the next in place.
    std::vector<Choice> choices() const;

    // The bytes the Trash's files folder holds beyond the names given.
    static std::int64_t trashedSince(const std::string& trashFiles, const std::vector<std::string>& before);
    static std::vector<std::string> names(const std::string& folder);

    static constexpr const char* highRiskLoss = "Saved mail goes too.";

private:
    std::string home_;
};

}  // namespace tarnwick::test
