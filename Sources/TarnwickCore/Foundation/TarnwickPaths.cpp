#include "Foundation/TarnwickPaths.hpp"

#include "Foundation/StandardPath.hpp"

#include <pwd.h>
#include <unistd.h>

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

// The home folder of a password-database entry, looked up with the reentrant call.
template <typename Lookup>
std::optional<std::string> passwdHome(Lookup lookup) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (lookup(&entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
    return std::string(found->pw_dir);
}

std::optional<std::string> homeOfUser(const std::string& user) {
    return passwdHome([&](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return getpwnam_r(user.c_str(), entry, buffer, size, found);
    });
}

std::optional<std::string> homeOfRealUser() {
    return passwdHome([](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return getpwuid_r(getuid(), entry, buffer, size, found);
    });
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

}  // namespace

// Without trailing slashes, so that "~/x" and home + "/x" compare equal.
std::string TarnwickPaths::homeDirectory() {
    std::string home = nonEmptyEnv("HOME").value_or(homeOfRealUser().value_or("/"));
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home;
}

std::string TarnwickPaths::supportDirectory() {
    if (auto configured = nonEmptyEnv(supportDirectoryVariable)) return standardizedPath(expandTilde(*configured));
    // A relative XDG_DATA_HOME is invalid by the base-directory rules and ignored.
    auto dataHome = nonEmptyEnv("XDG_DATA_HOME");
    if (dataHome && (*dataHome)[0] == '/') return standardizedPath(*dataHome + "/Tarnwick");
    return standardizedPath(homeDirectory() + "/.local/share/Tarnwick");
}

std::string TarnwickPaths::journalDirectory() {
    std::string support = supportDirectory();
    return support == "/" ? "/journal" : support + "/journal";
}

std::string TarnwickPaths::cacheDirectory() {
    auto cacheHome = nonEmptyEnv("XDG_CACHE_HOME");
    if (cacheHome && (*cacheHome)[0] == '/') return *cacheHome;
    return homeDirectory() + "/.cache";
}

std::string TarnwickPaths::stateDatabase() {
    std::string support = supportDirectory();
    return support == "/" ? "/state.sqlite" : support + "/state.sqlite";
}

}  // namespace tarnwick
