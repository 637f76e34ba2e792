#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::sys {

// The real paths of places resolved again and again (the safety list's
// entries, at every build of a policy), each resolved once and reused while
// it still holds: while the mount that holds it is still mounted at the same
// place (known by its mount id, which a new mount never shares), and a look at
// each folder of its way down from that mount point sees the same things. A
// resolution that failed (a folder on the way closed to the user) is kept as
// well. A change of the mount table elsewhere resolves nothing again. Safe
// from any thread.
class ResolvedPaths {
public:
    // As resolvedPath: 0, or -1 with errno set.
    static int resolved(const std::string& path, std::string* out);
};

}  // namespace tarnwick::sys

namespace tarnwick::sys::testing {

// How many times this process asked ResolvedPaths, resolved again or not.
std::uint64_t resolvedPathLooks();

}  // namespace tarnwick::sys::testing
