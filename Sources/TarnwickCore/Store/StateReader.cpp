/*
 * Opens the database once, in the constructor; each lookup then hands that connection to a static
 * reader of StateStore or FormatLearner, or gives no value or 0 without one.
 */
#include "Store/StateReader.hpp"

#include "Platform/FileStatus.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

StateReader::StateReader(const std::string& databasePath) {
    sys::FileStatus status;
    if (sys::stat(databasePath, &status) != 0) return;
    try {
        db_ = std::make_unique<SQLiteDB>(databasePath, SQLiteDB::ReadOnly{});
        std::optional<std::string> key;
        db_->query("SELECT value FROM meta WHERE key=?", {"hash_key"},
                   [&](const SQLiteDB::Row& row) { key = row.text(0); });
        // With no stored key the connection stays open: backoffUntil() gives 0, the other lookups
        // still run.
        if (key) hasher_ = PathHasher::fromKey(*key);
    } catch (const SQLiteDB::Failure&) {
        // Also reached when the opening worked but the key query failed.
        db_.reset();
    }
}

std::optional<HotState> StateReader::hotRow(const std::string& path) {
    if (!db_) return std::nullopt;
    return StateStore::readHotRow(*db_, path);
}

std::int64_t StateReader::backoffUntil(const std::string& path) {
    // Rows are found by a hash made with the store's own key; a fresh key would match none.
    if (!db_ || !hasher_) return 0;
    return StateStore::readBackoffUntil(*db_, hasher_->hash(path));
}

std::int64_t StateReader::directoryBackoffUntil(const std::string& path) {
    if (!db_) return 0;
    return StateStore::readDirectoryBackoffUntil(*db_, path);
}

std::optional<FormatLearner::ClassStats> StateReader::classStats(const std::string& key) {
    if (!db_) return std::nullopt;
    return FormatLearner::storedStats(*db_, key);
}

}  // namespace tarnwick
