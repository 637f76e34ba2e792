/*
 * Wraps one SQLite connection. run and query borrow a Statement for their SQL, bind the values and
 * step it, and the Statement's destructor hands it back through release(). Prepared statements are
 * cached by their SQL text: lent_ holds the cached ones in use, and retired_ those dropped from
 * the cache while in use, so that none is finalized under its user. Errors become a Failure, and
 * those met while running SQL also pass through noted(), which reports damage. A Statement points
 * back to its SQLiteDB and must not outlive it.
 */
#include "Store/SQLiteDB.hpp"

#include <sqlite3.h>

#include <cerrno>

#include "Platform/WalIndexVfs.hpp"

namespace tarnwick {

// Bases are initialised before members, so TarnwickError reads the text before it is moved away.
SQLiteDB::Failure::Failure(std::string description, int resultCode)
    : TarnwickError(description), description_(std::move(description)), resultCode_(resultCode) {}

bool SQLiteDB::Failure::isDamagedDatabase() const {
    // Extended result codes keep the primary code in their low byte: SQLITE_CORRUPT_INDEX, 779,
    // gives 11, SQLITE_CORRUPT.
    const int primary = resultCode_ & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool SQLiteDB::Failure::isDiskFull() const { return (resultCode_ & 0xff) == SQLITE_FULL; }

std::int64_t SQLiteDB::Row::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string SQLiteDB::Row::text(int column) const {
    const auto* bytes = sqlite3_column_text(stmt_, column);
    if (!bytes) return {};
    // Asked after the text, since fetching that may convert the value and change its length. The
    // explicit size also keeps embedded zero bytes.
    const int size = sqlite3_column_bytes(stmt_, column);
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

double SQLiteDB::Row::real(int column) const { return sqlite3_column_double(stmt_, column); }

// Ask this before text() on the same column: SQLite leaves the type undefined after a conversion.
bool SQLiteDB::Row::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

SQLiteDB::Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), owned_(other.owned_) {
    // Leaves the source nothing to release, so the statement is given back once.
    other.stmt_ = nullptr;
}

SQLiteDB::Statement::~Statement() {
    if (stmt_) db_->release(stmt_, owned_);
}

void SQLiteDB::Statement::bind(const Value* first, const Value* last) {
    // Bind results are not examined: a bad binding fails the step.
    int index = 1;
    for (const Value* v = first; v != last; ++v, ++index) {
        switch (v->kind()) {
        case Value::Kind::int_:
            sqlite3_bind_int64(stmt_, index, v->integer());
            break;
        case Value::Kind::text:
            // SQLITE_TRANSIENT makes SQLite copy the text, so the values need not live until the
            // step.
            sqlite3_bind_text64(stmt_, index, v->text().data(), v->text().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        case Value::Kind::real:
            sqlite3_bind_double(stmt_, index, v->real());
            break;
        case Value::Kind::null:
            sqlite3_bind_null(stmt_, index);
            break;
        }
    }
}

SQLiteDB::SQLiteDB(const std::string& path) {
    const int rc = sqlite3_open_v2(path.c_str(), &db_, openFlags, WalIndexVfs::name());
    if (rc != SQLITE_OK) {
        // The message is read from the connection, so it is built before close(). A failed open
        // usually still yields a handle that has to be closed.
        Failure error = failure("open " + path, rc);
        close();
        throw error;
    }
    sqlite3_extended_result_codes(db_, 1);
    try {
        exec(pragmas);
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the connection is closed
        // here.
        close();
        throw;
    }
}

SQLiteDB::SQLiteDB(const std::string& path, ReadOnly) {
    // Through the store's one index: SQLite's own beside the database would be a second one.
    const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, WalIndexVfs::name());
    if (rc != SQLITE_OK) {
        Failure error = failure("open " + path + " read-only", rc);
        close();
        throw error;
    }
    sqlite3_extended_result_codes(db_, 1);
    // Waits up to five seconds for another connection's lock before a call gives up with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
}

// Keeps the reason why there is no connection; exec and statement then throw it with each attempt.
SQLiteDB::SQLiteDB(Failure why) : unavailable_(why.description()), unavailableCode_(why.resultCode()) {}

SQLiteDB::~SQLiteDB() { close(); }

bool SQLiteDB::inTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

void SQLiteDB::close() noexcept {
    // Statements go before the connection, because sqlite3_close refuses to close while one is
    // left.
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    cache_.clear();
    for (auto* stmt : retired_) sqlite3_finalize(stmt);
    retired_.clear();
    lent_.clear();
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

namespace {

// A file that could not be made or grown for want of room is a full disk,
// whichever call met it.
int roomAware(sqlite3* db, int rc) {
    // A write error such as 778 has the primary code 10, SQLITE_IOERR; with ENOSPC it becomes
    // SQLITE_FULL, which isDiskFull() recognises.
    const int primary = rc & 0xff;
    if ((primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) && sqlite3_system_errno(db) == ENOSPC) return SQLITE_FULL;
    return rc;
}

}  // namespace

SQLiteDB::Failure SQLiteDB::failure(const std::string& subject) const {
    if (!db_) return Failure(subject + ": " + unavailable_, unavailableCode_);
    return Failure(subject + ": " + sqlite3_errmsg(db_), roomAware(db_, sqlite3_extended_errcode(db_)));
}

SQLiteDB::Failure SQLiteDB::failure(const std::string& subject, int rc) const {
    if (!db_) return Failure(subject + ": " + unavailable_, rc);
    return Failure(subject + ": " + sqlite3_errmsg(db_), roomAware(db_, rc));
}

SQLiteDB::Failure SQLiteDB::noted(Failure error) {
    if (error.isDamagedDatabase() && !damaged_) {
        // Set before the call, so a handler that meets damage again through this connection is not
        // called a second time.
        damaged_ = true;
        if (damageHandler_) damageHandler_(error);
    }
    return error;
}

void SQLiteDB::exec(const std::string& sql) {
    if (!db_) throw failure(sql);
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw noted(failure(sql, rc));
}

SQLiteDB::Statement SQLiteDB::statement(const std::string& sql) {
    if (!db_) throw failure(sql);
    const auto found = cache_.find(sql);
    // A cached statement still held by an enclosing user (stepping or about to)
    // is never handed out twice; that user gets a fresh one of its own instead.
    if (found != cache_.end() && !lent_.contains(found->second) && !sqlite3_stmt_busy(found->second)) {
        lent_.insert(found->second);
        return Statement(*this, found->second, false);
    }
    sqlite3_stmt* fresh = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &fresh, nullptr);
    // SQL of only blanks or comments prepares without an error but yields no statement; it is
    // reported as misuse.
    if (rc != SQLITE_OK || !fresh) {
        Failure error = noted(failure(sql, rc == SQLITE_OK ? SQLITE_MISUSE : rc));
        sqlite3_finalize(fresh);
        throw error;
    }
    // The cached one is in use, for instance by a query whose row callback runs the same SQL. This
    // extra one is owned by its Statement and finalized on release.
    if (found != cache_.end()) return Statement(*this, fresh, true);
    // A full cache is emptied as a whole; statements still lent out move to retired_ and are
    // finalized when released.
    if (cache_.size() >= cacheLimit) {
        for (auto& [text, stmt] : cache_) {
            // A statement being used must not be finalized under its user.
            if (lent_.erase(stmt)) {
                retired_.insert(stmt);
            } else {
                sqlite3_finalize(stmt);
            }
        }
        cache_.clear();
    }
    cache_.emplace(sql, fresh);
    lent_.insert(fresh);
    return Statement(*this, fresh, false);
}

void SQLiteDB::release(sqlite3_stmt* stmt, bool owned) noexcept {
    if (owned || retired_.erase(stmt)) {
        sqlite3_finalize(stmt);
        return;
    }
    // Resetting ends a read left unfinished, as when a row callback throws. Clearing the bindings
    // keeps old values from reaching the next user.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    lent_.erase(stmt);
}

int SQLiteDB::runBound(Statement& stmt, const std::string& sql) {
    int rc;
    // Rows that the statement returns are stepped over and dropped.
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) throw noted(failure(sql, rc));
    sqlite3_reset(stmt.get());
    // Counts the rows of the latest INSERT, UPDATE or DELETE; after another kind of statement it
    // is still the earlier figure.
    return sqlite3_changes(db_);
}

void SQLiteDB::queryBound(Statement& stmt, const std::string& sql, const RowCallback& row) {
    int rc;
    // One Row serves the whole loop and reads whatever row the statement stands on, so a callback
    // must copy what it wants to keep.
    const Row current(stmt.get());
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) row(current);
    if (rc != SQLITE_DONE) throw noted(failure(sql, rc));
}

int SQLiteDB::run(const std::string& sql, std::initializer_list<Value> values) {
    Statement stmt = statement(sql);
    stmt.bind(values);
    return runBound(stmt, sql);
}

int SQLiteDB::run(const std::string& sql, const std::vector<Value>& values) {
    Statement stmt = statement(sql);
    stmt.bind(values);
    return runBound(stmt, sql);
}

void SQLiteDB::query(const std::string& sql, std::initializer_list<Value> values, const RowCallback& row) {
    Statement stmt = statement(sql);
    stmt.bind(values);
    queryBound(stmt, sql, row);
}

void SQLiteDB::query(const std::string& sql, const std::vector<Value>& values, const RowCallback& row) {
    Statement stmt = statement(sql);
    stmt.bind(values);
    queryBound(stmt, sql, row);
}

}  // namespace tarnwick
