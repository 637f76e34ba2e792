#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Engine/BatchSummary.hpp"
#include "Foundation/FileOperations.hpp"
#include "Settings/Settings.hpp"

namespace tarnwick {

// What one batch of the engine would do, worked out on a scratch copy of the
// state database, which is deleted afterwards; the database itself is not
// touched.
namespace EstimateRun {

// Throws when the scratch copy cannot be made.
BatchSummary run(const Settings& settings, const std::string& statePath, std::shared_ptr<FileOperations> ops,
                 std::int64_t limit, std::int64_t cooldownSeconds);

}  // namespace EstimateRun

}  // namespace tarnwick
