#pragma once

#include <string>

namespace tarnwick::sys {

// rename(2): replaces `to` atomically when it exists.
int rename(const std::string& from, const std::string& to);

// renamex_np: RENAME_SWAP exchanges the two names atomically (both must
// exist); RENAME_EXCL fails with EEXIST when `to` exists; 0 is a plain
// rename. Returns 0, or -1 with errno.
int renamex(const std::string& from, const std::string& to, unsigned flags);
// renamex with each name relative to an open folder (renameat2): a folder
// on the way replaced after it was opened cannot redirect the rename.
int renamexAt(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName, unsigned flags);

}  // namespace tarnwick::sys
