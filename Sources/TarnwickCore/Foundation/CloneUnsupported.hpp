#pragma once

#include "Platform/TarnwickError.hpp"

namespace tarnwick {

// The volume cannot make the safety clone of a file. Never reaches a caller
// of the guarded operations: they turn it into skipped(noCloneSupport).
class CloneUnsupported : public TarnwickError {
public:
    CloneUnsupported() : TarnwickError("") {}
};

}  // namespace tarnwick
