#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/FileDates.hpp"

namespace tarnwick {

// One operation in flight, as its entry file in the journal folder records it.
struct JournalEntry {
    enum class Kind { compress, decompress, dedup };
    enum class Phase { prepared, mutating, restoring };

    std::string id;
    Kind kind = Kind::compress;
    Phase phase = Phase::prepared;
    std::string path;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    FileDates dates;
    std::uint32_t flags = 0;
    std::optional<std::string> temp;
    std::optional<std::string> source;
    // What the file looked like right after the kernel's compressed rewrite,
    // which moves neither date: a later difference is another program's write.
    struct Stamp {
        std::int64_t size = 0;
        TimeStamp modified;
        TimeStamp changed;
        bool operator==(const Stamp&) const = default;
    };
    std::optional<Stamp> rewritten;

    bool operator==(const JournalEntry&) const = default;

    // One compact JSON object; "temp", "source" and "rewritten" only when present.
    std::string toJSON() const;
    // Accepts the keys in any order and ignores others. Throws
    // JournalEntry::DecodeError when a required key is missing or malformed.
    static JournalEntry fromJSON(std::string_view text);

    class DecodeError;
};

std::string toString(JournalEntry::Kind kind);
std::optional<JournalEntry::Kind> journalKindFromString(std::string_view text);
std::string toString(JournalEntry::Phase phase);
std::optional<JournalEntry::Phase> journalPhaseFromString(std::string_view text);

}  // namespace tarnwick

#include "Platform/TarnwickError.hpp"

namespace tarnwick {

class JournalEntry::DecodeError : public TarnwickError {
public:
    using TarnwickError::TarnwickError;
};

}  // namespace tarnwick
