#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Foundation/FileDates.hpp"
#include "Foundation/RestoreStep.hpp"
#include "Platform/TarnwickError.hpp"

namespace tarnwick {

// The one routine that rewrites a file's data from the clone a guarded
// operation made of it in the journal folder.
namespace Restore {

using Hook = std::function<void(RestoreStep)>;

// Another program changed the file between two steps of the rewrite: the
// rewrite stops there and leaves the file as that program left it.
class ChangedMeanwhile : public TarnwickError {
public:
    ChangedMeanwhile() : TarnwickError("changed by another program while it was written back") {}
};

// Drops the file's compression state, copies the clone's bytes back in 1 MiB
// chunks, flushes fully, then puts flags (unless 0) and dates back. `fd` is
// open read-write. Throws ChangedMeanwhile when the file's length or a date
// moved between two steps, PosixError, or what the hook or the date write
// throws; the target may then be truncated or partly rewritten.
void materialize(int fd, const std::string& clonePath, std::uint32_t flags, const FileDates& dates,
                 const Hook& hook);

}  // namespace Restore

}  // namespace tarnwick
