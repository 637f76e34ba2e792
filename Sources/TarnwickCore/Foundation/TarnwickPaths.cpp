/*
 * Works out the program's locations from environment variables and the home folder. The support
 * folder is the base of the journal and the state database and is standardised on every way out,
 * while the home and cache folders are returned as they were found.
 */
#include "Foundation/TarnwickPaths.hpp"

#include "Foundation/StandardPath.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/HomeFolder.hpp"

#include <cstdlib>
#include <optional>

namespace tarnwick {
namespace {

std::optional<std::string> nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// "~" and "~/rest" use the process's home folder, "~user" and "~user/rest"
// that user's; an unknown user leaves the text as it is.
std::string expandTilde(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    std::size_t slash = path.find('/');
    // For "~user/x" the slash is at 5, so the 4 characters after the tilde are the user and "/x"
    // is the rest.
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
    if (user.empty()) return TarnwickPaths::homeDirectory() + rest;
    if (auto home = sys::HomeFolder::ofUser(user)) return *home + rest;
    return path;
}

}  // namespace

std::string TarnwickPaths::homeDirectory() { return sys::HomeFolder::path(); }

std::optional<std::string> TarnwickPaths::linkedHomeTarget() {
    // Standardised before the comparison, so a trailing slash in the home path is not mistaken for
    // a link.
    const std::string home = standardizedPath(homeDirectory());
    std::string real;
    if (sys::resolvedPath(home, &real) != 0 || real == home) return std::nullopt;
    return real;
}

std::string TarnwickPaths::supportDirectory() {
    // The tilde must be expanded first: standardizedPath would take "~" for a folder name below
    // the current folder.
    if (auto configured = nonEmptyEnv(supportDirectoryVariable)) return standardizedPath(expandTilde(*configured));
    return standardizedPath(sys::HomeFolder::dataFolder() + "/Tarnwick");
}

std::string TarnwickPaths::journalDirectory() {
    std::string support = supportDirectory();
    // The root is the one standardised path that ends in a slash; plain joining would give
    // "//journal".
    return support == "/" ? "/journal" : support + "/journal";
}

std::string TarnwickPaths::cacheDirectory() {
    auto cacheHome = nonEmptyEnv("XDG_CACHE_HOME");
    // The first character exists because nonEmptyEnv gives nothing for an empty value.
    if (cacheHome && (*cacheHome)[0] == '/') return *cacheHome;
    return homeDirectory() + "/.cache";
}

std::string TarnwickPaths::stateDatabase() {
    std::string support = supportDirectory();
    return support == "/" ? "/state.sqlite" : support + "/state.sqlite";
}

}  // namespace tarnwick
