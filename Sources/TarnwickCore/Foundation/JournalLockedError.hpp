#pragma once

#include <string>

#include "Platform/TarnwickError.hpp"

namespace tarnwick {

// Another process holds the journal's lock; the user has to stop it first.
class JournalLockedError : public TarnwickError {
public:
    explicit JournalLockedError(std::string directory);

    const std::string& directory() const { return directory_; }

private:
    std::string directory_;
};

}  // namespace tarnwick
