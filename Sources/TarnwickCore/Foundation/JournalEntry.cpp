/*
 * Converts an entry to JSON text and back, strictly on the way in: a required value passes through
 * a helper that checks it is there and has the right type, and ranges where they matter. Those
 * failures, and the JSON library's own exceptions, come out as DecodeError, so callers have one
 * type to expect. Paths pass through PathText in both directions, and the words for kind and phase
 * come from the same toString functions both ways.
 */
#include "Foundation/JournalEntry.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "Foundation/PathText.hpp"

namespace tarnwick {

namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string& what) { throw JournalEntry::DecodeError("journal entry: " + what); }

// Returns a reference into object, which must outlive it. A key set to null counts as present and
// is left to the caller's type check.
const json& member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) fail(std::string("missing \"") + key + "\"");
    return *it;
}

std::string stringMember(const json& object, const char* key) {
    const json& value = member(object, key);
    // Checked first, because get() on another type would throw the library's exception instead of
    // DecodeError.
    if (!value.is_string()) fail(std::string("\"") + key + "\" is not a string");
    return value.get<std::string>();
}

std::string pathMember(const json& object, const char* key) {
    auto path = PathText::decoded(stringMember(object, key));
    if (!path) fail(std::string("\"") + key + "\" is not a path");
    return std::move(*path);
}

std::uint64_t unsignedMember(const json& object, const char* key, std::uint64_t max) {
    const json& value = member(object, key);
    // Device and inode numbers may pass 2^53: only exact integers are accepted.
    if (!value.is_number_unsigned()) fail(std::string("\"") + key + "\" is not an unsigned integer");
    auto number = value.get<std::uint64_t>();
    // For flags the limit is 4294967295, so 4294967296 is refused here and the narrowing cast in
    // fromJSON loses nothing.
    if (number > max) fail(std::string("\"") + key + "\" is out of range");
    return number;
}

std::int64_t signedMember(const json& object, const char* key) {
    const json& value = member(object, key);
    // The parser stores non-negative integers as unsigned and negative ones as signed, so both
    // forms occur. The unsigned one is tested first, because is_number_integer() is true for it
    // too; 9223372036854775808 would otherwise turn negative.
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            fail(std::string("\"") + key + "\" is out of range");
        }
        return static_cast<std::int64_t>(number);
    }
    if (!value.is_number_integer()) fail(std::string("\"") + key + "\" is not an integer");
    return value.get<std::int64_t>();
}

FileDates datesFromJSON(const json& value) {
    try {
        return value.get<FileDates>();
    } catch (const json::exception& e) {
        fail(std::string("\"dates\": ") + e.what());
    }
}

std::optional<std::string> optionalPath(const json& object, const char* key) {
    auto it = object.find(key);
    // A missing key and null both mean no path; a value of another type is an error, not an
    // absence.
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) fail(std::string("\"") + key + "\" is not a string");
    auto path = PathText::decoded(it->get_ref<const std::string&>());
    if (!path) fail(std::string("\"") + key + "\" is not a path");
    return path;
}

}  // namespace

std::string toString(JournalEntry::Kind kind) {
    switch (kind) {
        case JournalEntry::Kind::compress: return "compress";
        case JournalEntry::Kind::decompress: return "decompress";
        case JournalEntry::Kind::dedup: return "dedup";
    }
    // Reached only by a value outside the enumeration.
    return {};
}

std::optional<JournalEntry::Kind> journalKindFromString(std::string_view text) {
    // Searches the words toString gives, so the two cannot disagree. A new kind needs a case there
    // and a place in this list, or entries written with it could not be read back.
    for (auto kind : {JournalEntry::Kind::compress, JournalEntry::Kind::decompress, JournalEntry::Kind::dedup}) {
        if (toString(kind) == text) return kind;
    }
    return std::nullopt;
}

std::string toString(JournalEntry::Phase phase) {
    switch (phase) {
        case JournalEntry::Phase::prepared: return "prepared";
        case JournalEntry::Phase::mutating: return "mutating";
        case JournalEntry::Phase::restoring: return "restoring";
    }
    return {};
}

std::optional<JournalEntry::Phase> journalPhaseFromString(std::string_view text) {
    // Has to list every phase, as the kinds above do.
    for (auto phase : {JournalEntry::Phase::prepared, JournalEntry::Phase::mutating, JournalEntry::Phase::restoring}) {
        if (toString(phase) == text) return phase;
    }
    return std::nullopt;
}

std::string JournalEntry::toJSON() const {
    // dump() throws on text that is not UTF-8, while file names may hold other bytes, so paths are
    // encoded first and fromJSON has to decode them.
    json object{{"id", id},   {"kind", toString(kind)}, {"phase", toString(phase)}, {"path", PathText::encoded(path)},
                {"dev", dev}, {"ino", ino},             {"size", size},             {"dates", dates},
                {"flags", flags}};
    if (temp) object["temp"] = PathText::encoded(*temp);
    if (source) object["source"] = PathText::encoded(*source);
    if (rewritten) {
        object["rewritten"] = {{"size", rewritten->size}, {"modified", rewritten->modified}, {"changed", rewritten->changed}};
    }
    return object.dump();
}

JournalEntry JournalEntry::fromJSON(std::string_view text) {
    json object;
    try {
        // The whole text must be one JSON value: an empty file or a cut-off entry fails here.
        object = json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        fail(e.what());
    }
    if (!object.is_object()) fail("not a JSON object");
    JournalEntry entry;
    entry.id = stringMember(object, "id");
    auto kindText = stringMember(object, "kind");
    auto kind = journalKindFromString(kindText);
    if (!kind) fail("unknown kind \"" + kindText + "\"");
    entry.kind = *kind;
    auto phaseText = stringMember(object, "phase");
    auto phase = journalPhaseFromString(phaseText);
    if (!phase) fail("unknown phase \"" + phaseText + "\"");
    entry.phase = *phase;
    entry.path = pathMember(object, "path");
    entry.dev = unsignedMember(object, "dev", std::numeric_limits<std::uint64_t>::max());
    entry.ino = unsignedMember(object, "ino", std::numeric_limits<std::uint64_t>::max());
    entry.size = signedMember(object, "size");
    entry.dates = datesFromJSON(member(object, "dates"));
    entry.flags = static_cast<std::uint32_t>(unsignedMember(object, "flags", std::numeric_limits<std::uint32_t>::max()));
    entry.temp = optionalPath(object, "temp");
    entry.source = optionalPath(object, "source");
    // Unlike "temp" and "source", this key may be missing but not null, which fails the object
    // check.
    if (object.contains("rewritten")) {
        const json& stamp = member(object, "rewritten");
        if (!stamp.is_object()) fail("\"rewritten\" is not an object");
        try {
            // A missing date makes at() throw the library's exception, converted below; a bad size
            // already throws DecodeError, which passes through.
            entry.rewritten = Stamp{signedMember(stamp, "size"), stamp.at("modified").get<TimeStamp>(),
                                    stamp.at("changed").get<TimeStamp>()};
        } catch (const json::exception& e) {
            fail(std::string("\"rewritten\": ") + e.what());
        }
    }
    return entry;
}

}  // namespace tarnwick
