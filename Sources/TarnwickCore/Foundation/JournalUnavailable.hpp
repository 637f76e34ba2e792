#pragma once

#include <exception>
#include <string>

#include "Platform/TarnwickError.hpp"

namespace tarnwick {

// The journal cannot be used (its lock, a clone or an entry could not be
// made); what() is "journal: " and the text of the underlying error.
class JournalUnavailable : public TarnwickError {
public:
    explicit JournalUnavailable(std::exception_ptr underlying);

    const std::exception_ptr& underlying() const { return underlying_; }

    // Rethrows the underlying error, so callers can look at its type.
    [[noreturn]] void rethrowUnderlying() const { std::rethrow_exception(underlying_); }

private:
    std::exception_ptr underlying_;
};

// The text of any error: what() for an exception, a fixed text otherwise.
std::string errorText(const std::exception_ptr& error);

}  // namespace tarnwick
