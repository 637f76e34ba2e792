#include "Foundation/JournalLockedError.hpp"

namespace tarnwick {

JournalLockedError::JournalLockedError(std::string directory)
    : TarnwickError("another Tarnwick process (the app or `tarnwick watch`) is using the journal at " + directory +
                    "; stop it first"),
      directory_(std::move(directory)) {}

}  // namespace tarnwick
