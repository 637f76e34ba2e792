/*
 * Finds the resource folder, reads the catalog file there and decodes it into entries, keeping no
 * result between calls. A folder given to the constructor wins over the environment variable,
 * which wins over the place derived from the running program.
 */
#include "Waste/BundledWasteCatalog.hpp"

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "Foundation/LoginItemPolicy.hpp"
#include "Platform/PosixError.hpp"
#include "Settings/FileContents.hpp"
#include "Settings/JsonDecoder.hpp"
#include "Settings/JsonText.hpp"
#include "Waste/WasteCatalogMissing.hpp"

namespace tarnwick {

BundledWasteCatalog::BundledWasteCatalog(std::string resourceDirectory)
    : resourceDirectory_(std::move(resourceDirectory)) {}

std::optional<std::string> BundledWasteCatalog::resourceDirectory() {
    if (const char* configured = std::getenv(resourceDirectoryVariable); configured && *configured)
        return std::string(configured);
    const auto program = LoginItemPolicy::runningProgram();
    const auto slash = program.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    // Drops the program's name, then its folder: "/opt/bin/tarnwick" gives "/opt/bin", then
    // "/opt", then "/opt/share/tarnwick". A prefix of "/" becomes empty below, which avoids a
    // double slash.
    const auto prefix = FileContents::parentFolder(program.substr(0, slash == 0 ? 1 : slash));
    return (prefix == "/" ? std::string() : prefix) + "/share/tarnwick";
}

std::vector<WasteEntry> BundledWasteCatalog::entries() const {
    const auto folder = resourceDirectory_ ? resourceDirectory_ : resourceDirectory();
    if (!folder) throw WasteCatalogMissing();
    std::vector<std::uint8_t> bytes;
    try {
        bytes = FileContents::read(*folder + "/" + fileName);
    } catch (const PosixError& error) {
        // Other failures, such as a denied read, keep their own error number.
        if (error.code() == ENOENT || error.code() == ENOTDIR) throw WasteCatalogMissing(*folder);
        throw;
    }
    const auto tree = JsonText::parse(bytes);
    return JsonDecoder(tree).list<WasteEntry>(&WasteEntry::decode);
}

}  // namespace tarnwick
