#pragma once

#include "Waste/TrashPort.hpp"

namespace tarnwick {

// The desktop's Trash (freedesktop.org), through the platform layer. A
// symbolic link anywhere on an item's way fails the move with ELOOP.
class FileManagerTrash final : public TrashPort {
public:
    void trash(const std::string& path) override;
};

}  // namespace tarnwick
