#pragma once

#include <stdexcept>
#include <string>

namespace tarnwick {

// Base of every failure the core throws; what() is the exact text shown or logged.
class TarnwickError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tarnwick
