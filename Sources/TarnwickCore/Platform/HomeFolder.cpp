/*
 * Works out the user's folders from environment variables, with the password database and fixed
 * paths as fallbacks. Nothing is cached, so each call reads the environment afresh. nonEmptyEnv
 * treats an empty variable as unset, and passwordHome runs either lookup with its own buffer. The
 * data and config folders build on path() when their variable gives no absolute folder.
 */
#include "Platform/HomeFolder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tarnwick::sys {

namespace {

std::optional<std::string> nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// The home folder of a password-database entry, looked up with the reentrant call.
template <typename Lookup>
std::optional<std::string> passwordHome(Lookup lookup) {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may answer -1 when the system states no size, hence the fixed 16384 bytes.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown user is no error to these calls: they return 0 and leave found null.
    if (lookup(&entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
    // pw_dir points into buffer, which ends with this call, so the text is copied out.
    return std::string(found->pw_dir);
}

}  // namespace

std::string HomeFolder::path() {
    // The password database only when HOME says nothing: every glob of the
    // rules asks for the home, and a lookup reads /etc/passwd.
    auto home = nonEmptyEnv("HOME");
    if (!home) home = fromPasswordDatabase().value_or("/");
    while (home->size() > 1 && home->back() == '/') home->pop_back();
    return *home;
}

std::optional<std::string> HomeFolder::fromPasswordDatabase() {
    return passwordHome([](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return ::getpwuid_r(::getuid(), entry, buffer, size, found);
    });
}

std::optional<std::string> HomeFolder::ofUser(const std::string& login) {
    return passwordHome([&](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return ::getpwnam_r(login.c_str(), entry, buffer, size, found);
    });
}

std::string HomeFolder::dataFolder() {
    if (const auto configured = nonEmptyEnv("XDG_DATA_HOME"); configured && configured->front() == '/')
        return *configured;
    const std::string home = path();
    // Dropping a root home avoids a doubled slash: "/" gives "/.local/share", and "/home/u" gives
    // "/home/u/.local/share".
    return (home == "/" ? std::string() : home) + "/.local/share";
}

std::string HomeFolder::configFolder() {
    if (const auto configured = nonEmptyEnv("XDG_CONFIG_HOME"); configured && configured->front() == '/')
        return *configured;
    const std::string home = path();
    return (home == "/" ? std::string() : home) + "/.config";
}

std::string HomeFolder::runtimeFolder() {
    if (const auto configured = nonEmptyEnv("XDG_RUNTIME_DIR"); configured && configured->front() == '/')
        return *configured;
    return "/run/user/" + std::to_string(::getuid());
}

std::string HomeFolder::temporaryFolder() {
    std::string folder = nonEmptyEnv("TMPDIR").value_or("/tmp");
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

}  // namespace tarnwick::sys
