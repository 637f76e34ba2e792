#pragma once

#include <string>

#include "Platform/TarnwickError.hpp"

namespace tarnwick {

// The processes could not be listed, so which files are in use cannot be
// told: what() says so, with the folder and the error number's text. Callers
// leave alone every file whose use it would have decided.
class OpenFilesUnknown : public TarnwickError {
public:
    OpenFilesUnknown(const std::string& folder, int code);

    int code() const { return code_; }

private:
    int code_;
};

}  // namespace tarnwick
