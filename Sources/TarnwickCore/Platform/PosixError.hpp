#pragma once

#include <string>

#include "Platform/TarnwickError.hpp"

namespace tarnwick {

// A failed system call: the step that failed (with its path or attribute name)
// and the error number. what() is the step, ": ", strerror(code), " (errno N)".
class PosixError : public TarnwickError {
public:
    PosixError(std::string op, int code);

    const std::string& op() const { return op_; }
    int code() const { return code_; }
    const std::string& description() const { return description_; }

    static std::string describe(const std::string& op, int code);

private:
    std::string op_;
    int code_;
    std::string description_;
};

}  // namespace tarnwick
