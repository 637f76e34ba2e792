#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tarnwick::test {

// Runs body in a child process inside a user namespace of its own, where the
// test's user is root and so may set the namespace's own limits (the
// user.max_inotify_* settings). Gives what body returned (empty: all went
// well, else what failed), or nothing when the kernel grants the user no
// namespace.
std::optional<std::string> inUserNamespace(const std::function<std::string()>& body);

// Writes text to a file such as /proc/sys/user/max_inotify_instances; false when it cannot.
bool writeSetting(const std::string& path, const std::string& text);

}  // namespace tarnwick::test
