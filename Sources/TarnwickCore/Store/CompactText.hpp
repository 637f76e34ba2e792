#pragma once

#include <string>

#include "Store/MaintenanceReport.hpp"

namespace tarnwick {

// The one-line text shown after the user's compaction.
namespace CompactText {

std::string message(const MaintenanceReport& report);

}  // namespace CompactText

}  // namespace tarnwick
