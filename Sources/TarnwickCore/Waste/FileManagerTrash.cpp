#include "Waste/FileManagerTrash.hpp"

#include "Platform/Trash.hpp"

namespace tarnwick {

// Items carry real paths: a link on the way was put there after the scan.
void FileManagerTrash::trash(const std::string& path) { sys::Trash::moveWithoutLinks(path); }

}  // namespace tarnwick
