#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/FormatLearner.hpp"
#include "Foundation/PathHasher.hpp"
#include "Store/HotState.hpp"
#include "Store/SQLiteDB.hpp"

namespace tarnwick {

// The state store read by a command beside a running engine: a read-only
// connection through the store's one index, no schema change and no write
// lock. A store that is not there, and every read that fails, reads as no row.
class StateReader {
public:
    explicit StateReader(const std::string& databasePath);

    bool isOpen() const { return db_ != nullptr; }
    std::optional<HotState> hotRow(const std::string& path);
    // The file's churn back-off: 0 when it has none.
    std::int64_t backoffUntil(const std::string& path);
    std::int64_t directoryBackoffUntil(const std::string& path);
    std::optional<FormatLearner::ClassStats> classStats(const std::string& key);

private:
    std::unique_ptr<SQLiteDB> db_;
    std::optional<PathHasher> hasher_;
};

}  // namespace tarnwick
