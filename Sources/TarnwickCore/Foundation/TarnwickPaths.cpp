#include "Foundation/TarnwickPaths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace tarnwick {
namespace {

std::optional<std::string> nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::optional<std::string> homeOfUser(const std::string& user) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
    return std::string(found->pw_dir);
}

std::optional<std::string> homeOfRealUser() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
    return std::string(found->pw_dir);
}

// "~" and "~/rest" use the process's home folder, "~user" and "~user/rest"
// that user's; an unknown user leaves the text as it is.
std::string expandTilde(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    std::size_t slash = path.find('/');
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
    if (user.empty()) return TarnwickPaths::homeDirectory() + rest;
    if (auto home = homeOfUser(user)) return *home + rest;
    return path;
}

std::string currentDirectory() {
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return "/";
        buffer.resize(buffer.size() * 2);
    }
    return std::string(buffer.data());
}

// Absolute and lexically standardised: empty and "." components dropped,
// ".." removes the component before it (and stays at the root).
std::string standardize(const std::string& path) {
    std::string absolute = !path.empty() && path[0] == '/' ? path : currentDirectory() + "/" + path;
    std::vector<std::string_view> parts;
    std::string_view rest(absolute);
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty()) return "/";
    std::string out;
    for (std::string_view part : parts) {
        out += '/';
        out += part;
    }
    return out;
}

}  // namespace

std::string TarnwickPaths::homeDirectory() {
    if (auto home = nonEmptyEnv("HOME")) return *home;
    if (auto home = homeOfRealUser()) return *home;
    return "/";
}

std::string TarnwickPaths::supportDirectory() {
    if (auto configured = nonEmptyEnv(supportDirectoryVariable)) return standardize(expandTilde(*configured));
    // A relative XDG_DATA_HOME is invalid by the base-directory rules and ignored.
    auto dataHome = nonEmptyEnv("XDG_DATA_HOME");
    if (dataHome && (*dataHome)[0] == '/') return standardize(*dataHome + "/Tarnwick");
    return standardize(homeDirectory() + "/.local/share/Tarnwick");
}

std::string TarnwickPaths::journalDirectory() {
    std::string support = supportDirectory();
    return support == "/" ? "/journal" : support + "/journal";
}

}  // namespace tarnwick
