/*
 * Stores what deduplication remembers between runs in three tables: dedup_map and dedup_paths hold
 * the files known by device and inode, dedup_hashes their content digests. The StateStore methods
 * take lock_ and call the helpers above them, which lock nothing themselves. Changes to the map
 * and the two prunings report failure by throwing. The digest methods swallow errors, as a digest
 * that was not found or not saved merely has to be computed again.
 */
#include "Dedup/HexText.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

namespace {

// Called while another error is being handled or after plain reads, so a failed ROLLBACK must not
// replace the error on its way to the caller.
void rollbackQuietly(SQLiteDB& db) {
    try {
        db.exec("ROLLBACK");
    } catch (const SQLiteDB::Failure&) {
    }
}

// The stored digest text of an unchanged file, read back; throws what SQLite throws.
std::optional<std::vector<std::uint8_t>> lookupDigest(SQLiteDB& db, std::uint64_t dev, std::uint64_t ino,
                                                      std::int64_t size, std::int64_t mtimeNs) {
    std::optional<std::string> textValue;
    // Size and mtime are part of the match, so a file changed since its digest was stored finds no
    // row even though its dev and ino are still known.
    db.query("SELECT digest FROM dedup_hashes WHERE dev=? AND ino=? AND size=? AND mtime_ns=?",
             {dev, ino, size, mtimeNs}, [&](const SQLiteDB::Row& row) { textValue = row.text(0); });
    if (!textValue) return std::nullopt;
    return bytesFromHex(*textValue);
}

void storeDigest(SQLiteDB& db, std::uint64_t dev, std::uint64_t ino, std::int64_t size, std::int64_t mtimeNs,
                 std::span<const std::uint8_t> digest, std::int64_t seen) {
    // There is one row per (dev, ino): the digest of a changed file replaces the old one instead
    // of standing beside it.
    db.run("INSERT INTO dedup_hashes(dev,ino,size,mtime_ns,digest,seen) VALUES(?,?,?,?,?,?)\n"
           "ON CONFLICT(dev,ino) DO UPDATE SET size=excluded.size, mtime_ns=excluded.mtime_ns, "
           "digest=excluded.digest, seen=excluded.seen",
           {dev, ino, size, mtimeNs, hexString(digest), seen});
}

// Renews the age that pruneDedupDigests judges by. A key without a row updates nothing.
void markDigestUsed(SQLiteDB& db, std::uint64_t dev, std::uint64_t ino, std::int64_t seen) {
    db.run("UPDATE dedup_hashes SET seen=? WHERE dev=? AND ino=?", {seen, dev, ino});
}

// Rewrites the stored path `from` to `to`, and every stored path below
// `from` to the same place below `to`. Paths compare as bytes, so a sibling
// whose name merely starts the same ("/a/bc" for "/a/b") is left alone.
void movePaths(SQLiteDB& db, const std::string& from, const std::string& to) {
    // With "/" as the source the prefix built below would be "//", which matches no ordinary path.
    if (from.empty() || to.empty() || from == to || from == "/") return;
    db.run("UPDATE dedup_paths SET path=? WHERE path=?", {to, from});
    const std::string below = from + "/";
    std::string pastBelow = below;
    // The character after '/' is '0', so for "/a/b" the range runs from "/a/b/" up to but not
    // including "/a/b0". "/a/b/c" lies inside it, "/a/bc" behind it.
    pastBelow.back() = '/' + 1;
    // The paths are collected before the first update, so that the SELECT does not walk over rows
    // that are being renamed under it.
    std::vector<std::string> inside;
    db.query("SELECT path FROM dedup_paths WHERE path>=? AND path<?", {below, pastBelow},
             [&](const SQLiteDB::Row& row) { inside.push_back(row.text(0)); });
    // Moving "/a/b" to "/x" turns "/a/b/c" into "/x" plus "/c", the rest keeping its leading
    // slash.
    for (const auto& path : inside) db.run("UPDATE dedup_paths SET path=? WHERE path=?", {to + path.substr(from.size()), path});
}

}  // namespace

// Applies moves, then rows, then deletes, as one transaction. The order matters: a row's own path
// overrides what a move made of it, and a key that is in both rows and deletes ends up deleted. On
// failure nothing of the batch stays and the error goes to the caller.
void StateStore::writeDedupMap(const std::vector<DedupMapRow>& rows, const std::vector<DedupKey>& deletes,
                               const std::vector<PathMove>& moves) {
    if (rows.empty() && deletes.empty() && moves.empty()) return;
    std::lock_guard hold(lock_);
    // Takes SQLite's write lock at once. If that fails, it fails here, outside the try, where
    // there is no transaction to roll back.
    db_->exec("BEGIN IMMEDIATE");
    try {
        // Moves run in the order given, so "/a" to "/b" followed by "/b" to "/c" carries a file
        // from "/a" to "/c".
        for (const auto& [from, to] : moves) movePaths(*db_, from, to);
        for (const auto& row : rows) {
            db_->run("INSERT INTO dedup_map(dev,ino,size,seen) VALUES(?,?,?,?) ON CONFLICT(dev,ino) DO UPDATE SET "
                     "size=excluded.size, seen=excluded.seen",
                     {row.dev, row.ino, row.size, row.seen});
            // An empty path means that it is not known here; a path stored earlier stays.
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
        rollbackQuietly(*db_);
        throw;
    }
}

// Returns the map rows of at least minSize. A read that fails midway yields the rows gathered
// until then, without a sign to the caller.
std::vector<DedupMapRow> StateStore::dedupMapRows(std::int64_t minSize) {
    std::vector<DedupMapRow> rows;
    std::lock_guard hold(lock_);
    try {
        // The LEFT JOIN keeps files for which no path has been stored.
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

// Drops map rows last seen before the given time, but just on the listed devices, so files on a
// volume that is not in the list keep their rows however old they are.
void StateStore::pruneDedupMap(std::int64_t before, const std::vector<std::uint64_t>& devices) {
    std::lock_guard hold(lock_);
    for (std::uint64_t dev : devices) {
        db_->run("DELETE FROM dedup_map WHERE dev=? AND seen<?", {dev, before});
        // Runs after the map rows are gone, since it finds the paths to drop by their missing map
        // row.
        db_->run("DELETE FROM dedup_paths WHERE dev=? AND NOT EXISTS (SELECT 1 FROM dedup_map m "
                 "WHERE m.dev=dedup_paths.dev AND m.ino=dedup_paths.ino)",
                 {dev});
    }
}

// Goes by age alone, on whatever device the file was. A digest seen exactly at the given time
// stays.
void StateStore::pruneDedupDigests(std::int64_t before) {
    std::lock_guard hold(lock_);
    db_->run("DELETE FROM dedup_hashes WHERE seen<?", {before});
}

// A failed lookup looks to the caller like an unknown file. A digest that was found is returned
// even when its use cannot be recorded.
std::optional<std::vector<std::uint8_t>> StateStore::dedupDigest(std::uint64_t dev, std::uint64_t ino,
                                                                 std::int64_t size, std::int64_t mtimeNs,
                                                                 std::int64_t seen) {
    std::lock_guard hold(lock_);
    std::optional<std::vector<std::uint8_t>> digest;
    try {
        digest = lookupDigest(*db_, dev, ino, size, mtimeNs);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (digest) {
        try {
            markDigestUsed(*db_, dev, ino, seen);
        } catch (const std::exception&) {
        }
    }
    return digest;
}

void StateStore::saveDedupDigest(std::uint64_t dev, std::uint64_t ino, std::int64_t size, std::int64_t mtimeNs,
                                 std::span<const std::uint8_t> digest, std::int64_t seen) {
    std::lock_guard hold(lock_);
    try {
        storeDigest(*db_, dev, ino, size, mtimeNs, digest, seen);
    } catch (const std::exception&) {
    }
}

// The answer at index i belongs to files[i]; it is empty for an unknown file as well as for a
// failed read. Unlike dedupDigest this does not renew the rows' age: the keys that were used go to
// saveDedupDigests later.
std::vector<std::optional<std::vector<std::uint8_t>>> StateStore::dedupDigests(
    const std::vector<DedupDigestRow>& files) {
    std::vector<std::optional<std::vector<std::uint8_t>>> out(files.size());
    if (files.empty()) return out;
    std::lock_guard hold(lock_);
    // One read transaction for all: one lock of the database instead of one per file.
    bool inTransaction = false;
    // Without the transaction the lookups still work, each as a read of its own.
    try {
        db_->exec("BEGIN");
        inTransaction = true;
    } catch (const std::exception&) {
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        try {
            out[i] = lookupDigest(*db_, f.dev, f.ino, f.size, f.mtimeNs);
        } catch (const std::exception&) {
        }
    }
    // Nothing was written, so rolling back ends the read transaction just as well as a commit.
    if (inTransaction) rollbackQuietly(*db_);
    return out;
}

// Stores new digests and renews the used ones in one transaction. If a statement fails the whole
// batch is dropped silently.
void StateStore::saveDedupDigests(const std::vector<DedupDigestRow>& fresh, const std::vector<DedupKey>& used,
                                  std::int64_t seen) {
    if (fresh.empty() && used.empty()) return;
    std::lock_guard hold(lock_);
    try {
        db_->exec("BEGIN IMMEDIATE");
    } catch (const std::exception&) {
        return;
    }
    try {
        for (const auto& row : fresh) storeDigest(*db_, row.dev, row.ino, row.size, row.mtimeNs, row.digest, seen);
        for (const auto& [dev, ino] : used) markDigestUsed(*db_, dev, ino, seen);
        db_->exec("COMMIT");
    } catch (const std::exception&) {
        rollbackQuietly(*db_);
    }
}

}  // namespace tarnwick
