#include "Settings/FinderShare.hpp"

#include <cstdlib>

#include "Foundation/TarnwickPaths.hpp"

namespace tarnwick {
namespace {

// The container folder of an app group; Linux has none.
std::optional<std::string> groupContainer(const std::string&) { return std::nullopt; }

}  // namespace

std::optional<std::string> FinderShare::group() { return std::nullopt; }

std::string FinderShare::directory() {
    const char* configured = std::getenv(TarnwickPaths::supportDirectoryVariable);
    if (configured == nullptr || *configured == '\0') {
        if (auto name = group())
            if (auto container = groupContainer(*name)) return *container + "/finder";
    }
    // Beside everything else of the program: in the support folder, which
    // follows TARNWICK_SUPPORT_DIR, else $XDG_DATA_HOME, else ~/.local/share.
    const std::string support = TarnwickPaths::supportDirectory();
    return support == "/" ? "/group" : support + "/group";
}

}  // namespace tarnwick
