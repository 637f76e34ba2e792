#include "Dedup/HexText.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

namespace {

void rollbackDedupWrite(SQLiteDB& db) {
    try {
        db.exec("ROLLBACK");
    } catch (const SQLiteDB::Failure&) {
    }
}

}  // namespace

void StateStore::writeDedupMap(const std::vector<DedupMapRow>& rows, const std::vector<DedupKey>& deletes) {
    if (rows.empty() && deletes.empty()) return;
    std::lock_guard hold(lock_);
    db_->exec("BEGIN");
    try {
        for (const auto& row : rows) {
            db_->run("INSERT INTO dedup_map(dev,ino,size,seen) VALUES(?,?,?,?) ON CONFLICT(dev,ino) DO UPDATE SET "
                     "size=excluded.size, seen=excluded.seen",
                     {row.dev, row.ino, row.size, row.seen});
            if (!row.path.empty()) {
                db_->run("INSERT INTO dedup_paths(dev,ino,path) VALUES(?,?,?) ON CONFLICT(dev,ino) DO UPDATE SET "
                         "path=excluded.path",
                         {row.dev, row.ino, row.path});
            }
        }
        for (const auto& [dev, ino] : deletes) {
            db_->run("DELETE FROM dedup_map WHERE dev=? AND ino=?", {dev, ino});
            db_->run("DELETE FROM dedup_paths WHERE dev=? AND ino=?", {dev, ino});
        }
        db_->exec("COMMIT");
    } catch (...) {
        rollbackDedupWrite(*db_);
        throw;
    }
}

std::vector<DedupMapRow> StateStore::dedupMapRows(std::int64_t minSize) {
    std::vector<DedupMapRow> rows;
    std::lock_guard hold(lock_);
    try {
        db_->query("SELECT m.dev,m.ino,m.size,m.seen,p.path FROM dedup_map m LEFT JOIN dedup_paths p "
                   "ON p.dev=m.dev AND p.ino=m.ino WHERE m.size>=?",
                   {minSize}, [&](const SQLiteDB::Row& row) {
                       rows.push_back({static_cast<std::uint64_t>(row.integer(0)),
                                       static_cast<std::uint64_t>(row.integer(1)), row.integer(2), row.integer(3),
                                       row.text(4)});
                   });
    } catch (const std::exception&) {
    }
    return rows;
}

void StateStore::pruneDedupMap(std::int64_t before, const std::vector<std::uint64_t>& devices) {
    std::lock_guard hold(lock_);
    for (std::uint64_t dev : devices) {
        db_->run("DELETE FROM dedup_map WHERE dev=? AND seen<?", {dev, before});
        db_->run("DELETE FROM dedup_paths WHERE dev=? AND NOT EXISTS (SELECT 1 FROM dedup_map m "
                 "WHERE m.dev=dedup_paths.dev AND m.ino=dedup_paths.ino)",
                 {dev});
    }
}

void StateStore::pruneDedupDigests(std::int64_t before) {
    std::lock_guard hold(lock_);
    db_->run("DELETE FROM dedup_hashes WHERE seen<?", {before});
}

std::optional<std::vector<std::uint8_t>> StateStore::dedupDigest(std::uint64_t dev, std::uint64_t ino,
                                                                 std::int64_t size, std::int64_t mtimeNs,
                                                                 std::int64_t seen) {
    std::lock_guard hold(lock_);
    std::optional<std::vector<std::uint8_t>> digest;
    try {
        std::optional<std::string> textValue;
        db_->query("SELECT digest FROM dedup_hashes WHERE dev=? AND ino=? AND size=? AND mtime_ns=?",
                   {dev, ino, size, mtimeNs}, [&](const SQLiteDB::Row& row) { textValue = row.text(0); });
        if (textValue) digest = bytesFromHex(*textValue);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (digest) {
        try {
            db_->run("UPDATE dedup_hashes SET seen=? WHERE dev=? AND ino=?", {seen, dev, ino});
        } catch (const std::exception&) {
        }
    }
    return digest;
}

void StateStore::saveDedupDigest(std::uint64_t dev, std::uint64_t ino, std::int64_t size, std::int64_t mtimeNs,
                                 std::span<const std::uint8_t> digest, std::int64_t seen) {
    std::lock_guard hold(lock_);
    try {
        db_->run("INSERT INTO dedup_hashes(dev,ino,size,mtime_ns,digest,seen) VALUES(?,?,?,?,?,?)\n"
                 "ON CONFLICT(dev,ino) DO UPDATE SET size=excluded.size, mtime_ns=excluded.mtime_ns, "
                 "digest=excluded.digest, seen=excluded.seen",
                 {dev, ino, size, mtimeNs, hexString(digest), seen});
    } catch (const std::exception&) {
    }
}

}  // namespace tarnwick
