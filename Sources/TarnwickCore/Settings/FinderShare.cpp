#include "Settings/FinderShare.hpp"

#include <cstdlib>

#include "Foundation/TarnwickPaths.hpp"
#include "Settings/DefaultScope.hpp"

namespace tarnwick {
namespace {

// The container folder of an app group; Linux has none.
std::optional<std::string> groupContainer(const std::string&) { return std::nullopt; }

}  // namespace

std::optional<std::string> FinderShare::group() { return std::nullopt; }

std::string FinderShare::directory() {
    if (const char* configured = std::getenv(TarnwickPaths::supportDirectoryVariable); configured && *configured) {
        std::string support = TarnwickPaths::supportDirectory();
        return support == "/" ? "/group" : support + "/group";
    }
    if (auto name = group())
        if (auto container = groupContainer(*name)) return *container + "/finder";
    std::string home = DefaultScope::realHome();
    return (home == "/" ? std::string() : home) + "/" + relativePath;
}

}  // namespace tarnwick
