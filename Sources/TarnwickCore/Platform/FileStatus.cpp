#include "Platform/FileStatus.hpp"

#include "Platform/Emulation.hpp"

namespace tarnwick::sys {

int fstat(int fd, FileStatus* out) { return detail::statusOf(detail::Target::of(fd), out); }

int lstat(const std::string& path, FileStatus* out) { return detail::statusOf(detail::Target::at(path, false), out); }

int stat(const std::string& path, FileStatus* out) { return detail::statusOf(detail::Target::at(path, true), out); }

}  // namespace tarnwick::sys
