#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace tarnwick {

// What the file events told lately of compressed files by their device and
// inode, so that a record follows its file when the name it stands under
// goes: another name of the same file (a hard link) seen in the watched
// folders, and compressed files whose record went with a name that left them
// (moved out), counted again when they come back. Bounded: the oldest go
// first. Used on the ingest queue only.
class CompressedNames {
public:
    using Identity = std::pair<std::uint64_t, std::uint64_t>;  // (sys::volumeIdentity, inode)
    static constexpr std::size_t capacity = 4096;

    // A compressed file seen under a name the store does not count.
    void noteOtherName(const Identity& identity, const std::string& path);
    std::optional<std::string> otherName(const Identity& identity) const;

    // A counted compressed file whose last name left the watched folders.
    void noteGone(const Identity& identity);
    // Whether the file went so; forgotten once asked with a yes.
    bool takeGone(const Identity& identity);

private:
    template <class Map>
    static void trim(Map& map, std::deque<Identity>& order);

    std::map<Identity, std::string> otherNames_;
    std::deque<Identity> otherOrder_;
    std::map<Identity, bool> gone_;
    std::deque<Identity> goneOrder_;
};

}  // namespace tarnwick
