#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::test {

// The folders that this process's inotify instances watch, as read from
// /proc/self/fdinfo: one inode number per watch, sorted. A watch that only
// follows a root's path (names coming and going, no change of a file) is no
// watch of a folder of the trees and is left out.
std::vector<std::uint64_t> watchedInodes();

// The inode numbers of the folder and of every folder below it, sorted; empty
// when it is no folder.
std::vector<std::uint64_t> folderInodes(const std::string& top);

}  // namespace tarnwick::test
