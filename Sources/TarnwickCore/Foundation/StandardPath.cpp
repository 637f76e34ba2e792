/*
 * Brings a path to its absolute standard form by text alone, stacking its components and joining
 * them again; the system is asked only for the current folder when the path is relative.
 */
#include "Foundation/StandardPath.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace tarnwick {
namespace {

std::string currentFolder() {
    std::vector<char> buffer(4096);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        // ERANGE means the buffer was too small, so it is doubled; any other failure falls back to
        // the root.
        if (errno != ERANGE) return "/";
        buffer.resize(buffer.size() * 2);
    }
    return std::string(buffer.data());
}

}  // namespace

std::string standardizedPath(const std::string& path) {
    std::string absolute = !path.empty() && path[0] == '/' ? path : currentFolder() + "/" + path;
    // These are views into absolute, which must stay unchanged until they are joined below.
    std::vector<std::string_view> parts;
    std::string_view rest(absolute);
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // At the root there is nothing to remove, so "/a/../../b" gives "/b".
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty()) return "/";
    std::string out;
    out.reserve(absolute.size());
    for (std::string_view part : parts) {
        out += '/';
        out += part;
    }
    return out;
}

}  // namespace tarnwick
