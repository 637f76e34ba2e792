#pragma once

#include <memory>

#include "Foundation/OpenFileProbe.hpp"
#include "Foundation/ScopeProvider.hpp"
#include "Waste/WasteCatalogSource.hpp"

namespace tarnwick {

struct PathPolicy;
struct Settings;

// The platform services the engine reaches through small interfaces, handed
// to it once at construction. Copies share the services.
struct PlatformPorts {
    std::shared_ptr<const ScopeProvider> scope;
    std::shared_ptr<const OpenFileProbe> openFiles;
    std::shared_ptr<const WasteCatalogSource> wasteCatalog;
    // Whether the engine walks the catalog's places on its own.
    bool targetedWaste = false;

    PlatformPorts(std::shared_ptr<const ScopeProvider> scope, std::shared_ptr<const OpenFileProbe> openFiles,
                  std::shared_ptr<const WasteCatalogSource> wasteCatalog, bool targetedWaste);

    bool operator==(const PlatformPorts&) const = default;

    // DirectScope, the /proc open-file probe, the bundled catalog, targeted
    // walks on: the set the application uses. Made once per process.
    static PlatformPorts standard();
    // EmptyScope, no open-file probe, the bundled catalog, no targeted walks:
    // for a process that may not read other processes or ungranted folders.
    static PlatformPorts sandboxed();

    // The path policy of the settings under these ports: the include list
    // through the scope provider, minSizeKiB × 1024 bytes (saturated at the
    // largest 64-bit size), the settings' rules.
    PathPolicy makePolicy(const Settings& settings) const;
};

}  // namespace tarnwick
