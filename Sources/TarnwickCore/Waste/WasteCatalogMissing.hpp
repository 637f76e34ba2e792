#pragma once

#include <cerrno>
#include <string>

#include "Platform/TarnwickError.hpp"

namespace tarnwick {

// The catalog file is not in the program's resource folder: what() names
// the folder, or says that the program's own folder is unknown.
class WasteCatalogMissing : public TarnwickError {
public:
    explicit WasteCatalogMissing(const std::string& folder)
        : TarnwickError("waste-catalog.json is missing from " + folder + hint) {}
    WasteCatalogMissing() : TarnwickError(std::string("waste-catalog.json is missing: the program's folder is unknown") + hint) {}

    // The file-not-found error number.
    int code() const { return ENOENT; }

private:
    static constexpr const char* hint = " (TARNWICK_RESOURCE_DIR names the folder that holds it)";
};

}  // namespace tarnwick
