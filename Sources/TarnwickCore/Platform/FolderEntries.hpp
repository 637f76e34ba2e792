#pragma once

#include <string>

#include <sys/types.h>

namespace tarnwick::sys {

// mkdir(2): the new folder gets `mode` less the umask; EEXIST when the name
// is taken. 0, or -1 with errno set.
int mkdir(const std::string& path, mode_t mode);
// unlink(2): removes one name of a file, never a folder. 0, or -1 with errno
// set.
int unlink(const std::string& path);
// mkdtemp(3): a new folder, 0700, named by `pattern` with its last six
// "X" replaced; the name made is written back into `pattern`. 0, or -1 with
// errno set.
int mkdtemp(std::string* pattern);
// The folder and every missing folder above it, each made with `mode` less
// the umask; 0 when it is there already. ENOTDIR when something else than a
// folder is in the way. 0, or -1 with errno set.
int makeFolders(const std::string& path, mode_t mode);
// A folder with all it holds, or a single file; links are removed, never
// followed. 0 when nothing is left (or nothing was there), or -1 with errno
// set.
int removeTree(const std::string& path);

}  // namespace tarnwick::sys
