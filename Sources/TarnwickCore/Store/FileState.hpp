#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// Where a file stands in the store. The store itself produces hot and compressed.
enum class FileState { hot, queued, compressed, skipped };

std::string toString(FileState state);
std::optional<FileState> fileStateFromString(std::string_view text);

}  // namespace tarnwick
