#pragma once

#include <string>

namespace tarnwick::sys {

// rename(2): replaces `to` atomically when it exists.
int rename(const std::string& from, const std::string& to);

// renamex_np: RENAME_SWAP exchanges the two names atomically (both must
// exist); RENAME_EXCL fails with EEXIST when `to` exists; 0 is a plain
// rename. Returns 0, or -1 with errno.
int renamex(const std::string& from, const std::string& to, unsigned flags);

}  // namespace tarnwick::sys
