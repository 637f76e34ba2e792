/*
 * Joins a fixed prefix with PosixError's description and keeps the raw number for code().
 */
#include "Foundation/OpenFilesUnknown.hpp"

#include "Platform/PosixError.hpp"

namespace tarnwick {

OpenFilesUnknown::OpenFilesUnknown(const std::string& folder, int code)
    : TarnwickError("the open files could not be listed: " + PosixError::describe(folder, code)), code_(code) {}

}  // namespace tarnwick
