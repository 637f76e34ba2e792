/*
 * Rethrows a stored exception to reach its text; a null pointer, which must not be rethrown, gives
 * a fixed one.
 */
#include "Foundation/JournalUnavailable.hpp"

namespace tarnwick {

std::string errorText(const std::exception_ptr& error) {
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// The base is initialised first, so the text is read before the pointer is moved.
JournalUnavailable::JournalUnavailable(std::exception_ptr underlying)
    : TarnwickError("journal: " + errorText(underlying)), underlying_(std::move(underlying)) {}

}  // namespace tarnwick
