#include "Waste/FileManagerTrash.hpp"

#include "Platform/Trash.hpp"

namespace tarnwick {

void FileManagerTrash::trash(const std::string& path) { sys::Trash::move(path); }

}  // namespace tarnwick
