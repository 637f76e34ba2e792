/*
 * Splits a path at its last "/" and joins the two parts again.
 */
#include "Store/PathSplit.hpp"

namespace tarnwick {

PathSplit PathSplit::of(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {"", std::string(path)};
    // Cutting before this slash would give "", which already stands for a path without a folder.
    if (slash == 0) return {"/", std::string(path.substr(1))};
    return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

std::string PathSplit::join(std::string_view folder, std::string_view name) {
    std::string path;
    // A bare "a" therefore comes back from of() and join() as "/a".
    if (folder == "/" || folder.empty()) {
        path.reserve(name.size() + 1);
        path += '/';
    } else {
        path.reserve(folder.size() + name.size() + 1);
        path += folder;
        path += '/';
    }
    path += name;
    return path;
}

}  // namespace tarnwick
