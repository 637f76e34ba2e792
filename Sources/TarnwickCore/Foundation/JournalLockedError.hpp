#pragma once

#include <string>
#include <vector>

#include "Platform/TarnwickError.hpp"

namespace tarnwick {

// Another process holds the journal's lock; the user has to stop it, or wait
// for a command to end, first. The text names the other process when its
// command line shows which one it is.
class JournalLockedError : public TarnwickError {
public:
    explicit JournalLockedError(std::string directory, const std::vector<std::string>& holder = {});

    const std::string& directory() const { return directory_; }

private:
    std::string directory_;
};

}  // namespace tarnwick
