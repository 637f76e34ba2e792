#pragma once

#include <cerrno>

#include "Platform/TarnwickError.hpp"

namespace tarnwick {

// The catalog file is not where the program's resources are installed.
// what() is "waste-catalog.json is missing from the module bundle".
class WasteCatalogMissing : public TarnwickError {
public:
    WasteCatalogMissing() : TarnwickError("waste-catalog.json is missing from the module bundle") {}

    // The file-not-found error number.
    int code() const { return ENOENT; }
};

}  // namespace tarnwick
