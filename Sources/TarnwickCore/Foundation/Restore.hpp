#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Foundation/FileDates.hpp"
#include "Foundation/RestoreStep.hpp"

namespace tarnwick {

// The one routine that rewrites a file's data from the clone a guarded
// operation made of it in the journal folder.
namespace Restore {

using Hook = std::function<void(RestoreStep)>;

// Drops the file's compression state, copies the clone's bytes back in 1 MiB
// chunks, flushes fully, then puts flags (unless 0) and dates back. `fd` is
// open read-write. Throws PosixError, or what the hook or the date write
// throws; the target may then be truncated or partly rewritten.
void materialize(int fd, const std::string& clonePath, std::uint32_t flags, const FileDates& dates,
                 const Hook& hook);

}  // namespace Restore

}  // namespace tarnwick
