/*
 * Finds the installation from the path of the running executable and reads its information
 * dictionary, falling back to "/" or an empty object rather than failing.
 */
#include "AppBundle.hpp"

#include "Platform/FileStatus.hpp"
#include "UpdateFiles.hpp"

namespace tarnwick {

AppBundle AppBundle::main() {
    // A new string, not "/" written over what the failed read left.
    const std::string exe = [] {
        std::string link;
        return sys::readLink("/proc/self/exe", &link) == 0 && !link.empty() ? link : std::string("/");
    }();
    auto slash = exe.rfind('/');
    // For /usr/bin/app the folder is /usr/bin and the name app; the next split gives the prefix
    // /usr and the program bin/app. For /bin/app the parent slash is at 0, so the prefix is "/".
    std::string folder = slash == std::string::npos || slash == 0 ? "/" : exe.substr(0, slash);
    std::string name = exe.substr(slash == std::string::npos ? 0 : slash + 1);
    auto parentSlash = folder.rfind('/');
    std::string prefix = parentSlash == std::string::npos || parentSlash == 0 ? "/" : folder.substr(0, parentSlash);
    std::string binName = folder.substr(parentSlash == std::string::npos ? 0 : parentSlash + 1);
    return AppBundle{prefix, binName + "/" + name};
}

nlohmann::json AppBundle::infoDictionary() const {
    auto text = readSmallFile(prefix + "/" + infoDictionaryPath, 1 << 20);
    if (!text) return nlohmann::json::object();
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
    // ends as the empty one.
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

}  // namespace tarnwick
