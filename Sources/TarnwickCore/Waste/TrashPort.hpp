#pragma once

#include <string>

namespace tarnwick {

// Where chosen cleanup items go: moves the file or folder at path to the
// user's Trash, or throws.
class TrashPort {
public:
    virtual ~TrashPort() = default;
    virtual void trash(const std::string& path) = 0;
};

}  // namespace tarnwick
