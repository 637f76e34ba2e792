#include "Platform/PosixError.hpp"

#include <cstring>

namespace tarnwick {

namespace {

// strerror is neither thread-safe nor locale-independent; strerrordesc_np is both.
std::string systemMessage(int code) {
    if (const char* text = ::strerrordesc_np(code)) return text;
    return "Unknown error " + std::to_string(code);
}

}  // namespace

std::string PosixError::describe(const std::string& op, int code) {
    return op + ": " + systemMessage(code) + " (errno " + std::to_string(code) + ")";
}

PosixError::PosixError(std::string op, int code)
    : TarnwickError(describe(op, code)), op_(std::move(op)), code_(code), description_(what()) {}

}  // namespace tarnwick
