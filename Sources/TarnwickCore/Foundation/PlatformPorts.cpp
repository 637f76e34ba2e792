#include "Foundation/PlatformPorts.hpp"

#include <limits>

#include "Foundation/DirectScope.hpp"
#include "Foundation/EmptyScope.hpp"
#include "Foundation/LibprocOpenFileProbe.hpp"
#include "Foundation/NoOpenFileProbe.hpp"
#include "Settings/PathPolicy.hpp"
#include "Settings/RuleSet.hpp"
#include "Settings/Settings.hpp"
#include "Waste/BundledWasteCatalog.hpp"

namespace tarnwick {

PlatformPorts::PlatformPorts(std::shared_ptr<const ScopeProvider> scope_,
                             std::shared_ptr<const OpenFileProbe> openFiles_,
                             std::shared_ptr<const WasteCatalogSource> wasteCatalog_, bool targetedWaste_)
    : scope(std::move(scope_)),
      openFiles(std::move(openFiles_)),
      wasteCatalog(std::move(wasteCatalog_)),
      targetedWaste(targetedWaste_) {}

PlatformPorts PlatformPorts::standard() {
    // Never destroyed: a thread still running while the process exits may use it.
    static const auto& ports =
        *new PlatformPorts(std::make_shared<DirectScope>(), std::make_shared<LibprocOpenFileProbe>(),
                           std::make_shared<BundledWasteCatalog>(), true);
    return ports;
}

PlatformPorts PlatformPorts::sandboxed() {
    // Never destroyed: a thread still running while the process exits may use it.
    static const auto& ports =
        *new PlatformPorts(std::make_shared<EmptyScope>(), std::make_shared<NoOpenFileProbe>(),
                           std::make_shared<BundledWasteCatalog>(), false);
    return ports;
}

PathPolicy PlatformPorts::makePolicy(const Settings& settings) const {
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    // Validation keeps the value at 0 or more and sets no upper bound: a size
    // beyond any file means no file is large enough.
    const std::int64_t minSize = settings.minSizeKiB > largest / 1024 ? largest : settings.minSizeKiB * 1024;
    return PathPolicy(scope->include(settings.include), minSize, RuleSet(settings));
}

}  // namespace tarnwick
