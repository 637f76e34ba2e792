#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Platform/TarnwickError.hpp"

namespace tarnwick {

// The update archive: a flat list of folders and regular files under one
// root, nothing else (no links, devices or owners), so that unpacking can
// never reach outside its target.
//
// Layout (integers little-endian): "TWUPDATE", u32 format version 1, then
// entries: u8 kind (1 folder, 2 file, 3 executable file), u16 path length,
// the relative path, and for files a u64 length and the bytes; a kind 0 ends
// the list, and nothing may follow it.
class UpdateArchive {
public:
    class FormatError : public TarnwickError {
    public:
        using TarnwickError::TarnwickError;
    };

    // The folder's contents in archive form; throws FormatError for anything
    // but folders and regular files, PosixError when reading fails.
    static std::vector<std::uint8_t> pack(const std::string& folder);

    // Unpacks into `target`, an existing empty folder that the caller made.
    // Refuses (FormatError) absolute paths, "", "." and ".." components, a
    // path whose folder was not listed before it, a second entry for one path
    // and any damage; files are flushed, folders too. After a refusal the
    // target holds a partial tree that the caller removes.
    static void unpack(std::span<const std::uint8_t> archive, const std::string& target);

    // Whether the relative path is one the archive may hold.
    static bool isSafeRelativePath(const std::string& path);
};

}  // namespace tarnwick
