#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "Platform/TarnwickError.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwick {

// The one connection to a state database, with a cache of prepared statements
// keyed by their SQL text. No lock of its own: every caller holds the state
// store's mutex.
class SQLiteDB {
public:
    // One value bound to a statement parameter.
    class Value {
    public:
        enum class Kind { int_, text, real, null };

        Value() = default;  // null
        template <std::integral T>
            requires(!std::same_as<T, bool>)
        Value(T v) : v_(static_cast<std::int64_t>(v)) {}
        Value(std::string v) : v_(std::move(v)) {}
        Value(std::string_view v) : v_(std::string(v)) {}
        Value(const char* v) : v_(std::string(v)) {}
        Value(double v) : v_(v) {}
        Value(std::nullptr_t) {}

        static Value null() { return Value(); }

        Kind kind() const { return static_cast<Kind>(v_.index()); }
        std::int64_t integer() const { return std::get<std::int64_t>(v_); }
        const std::string& text() const { return std::get<std::string>(v_); }
        double real() const { return std::get<double>(v_); }

        bool operator==(const Value&) const = default;

    private:
        // Order matches Kind.
        std::variant<std::int64_t, std::string, double, std::monostate> v_{std::monostate{}};
    };

    // Every database failure. The text is the SQL (or "open " and the path),
    // ": " and SQLite's message. The result code travels with it so that a
    // damaged database is told apart without reading the text, which also
    // carries a path that may hold any words.
    class Failure : public TarnwickError {
    public:
        Failure(std::string description, int resultCode);
        const std::string& description() const { return description_; }
        // SQLite's extended result code of the failing call (SQLITE_ERROR when unknown).
        int resultCode() const { return resultCode_; }
        // SQLITE_CORRUPT or SQLITE_NOTADB: the file is no usable database image.
        bool isDamagedDatabase() const;
        // SQLITE_FULL: no room left on the volume.
        bool isDiskFull() const;

    private:
        std::string description_;
        int resultCode_;
    };

    // The current row of a query, read by zero-based column.
    class Row {
    public:
        explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
        std::int64_t integer(int column) const;
        std::string text(int column) const;  // NULL reads as ""
        double real(int column) const;
        bool isNull(int column) const;

    private:
        sqlite3_stmt* stmt_;
    };

    // A prepared statement handed out by the wrapper: a cached one is reset
    // and its bindings cleared when the handle goes away, an owned one
    // finalized.
    class Statement {
    public:
        Statement(SQLiteDB& db, sqlite3_stmt* stmt, bool owned) : db_(&db), stmt_(stmt), owned_(owned) {}
        Statement(Statement&& other) noexcept;
        Statement& operator=(Statement&&) = delete;
        Statement(const Statement&) = delete;
        ~Statement();

        sqlite3_stmt* get() const { return stmt_; }
        bool owned() const { return owned_; }
        void bind(std::initializer_list<Value> values) { bind(values.begin(), values.end()); }
        void bind(const std::vector<Value>& values) { bind(values.data(), values.data() + values.size()); }

    private:
        void bind(const Value* first, const Value* last);
        SQLiteDB* db_;
        sqlite3_stmt* stmt_;
        bool owned_;
    };

    using RowCallback = std::function<void(const Row&)>;

    static constexpr std::size_t cacheLimit = 128;
    // read-write, create, full mutex
    static constexpr int openFlags = 0x10006;
    // The busy timeout comes first: the others read the database, and a
    // process opening it while another writes must wait, not fail.
    static constexpr const char* pragmas =
        "PRAGMA busy_timeout=5000; PRAGMA auto_vacuum=INCREMENTAL; PRAGMA journal_mode=WAL; "
        "PRAGMA synchronous=NORMAL; PRAGMA journal_size_limit=4194304; PRAGMA cache_size=-2048;";

    explicit SQLiteDB(const std::string& path);
    // Reading only, beside a process that may be writing: never creates the
    // file, changes no setting of the database and takes no write lock.
    struct ReadOnly {};
    SQLiteDB(const std::string& path, ReadOnly);
    // No database at all: every statement fails with `why`, as the opening did.
    explicit SQLiteDB(Failure why);
    ~SQLiteDB();
    SQLiteDB(const SQLiteDB&) = delete;
    SQLiteDB& operator=(const SQLiteDB&) = delete;

    // Whether a transaction is open on the connection.
    bool inTransaction() const;

    // Runs SQL text that may hold several statements; stops at the first failure.
    void exec(const std::string& sql);

    // A prepared statement for the text, from the cache or freshly prepared.
    Statement statement(const std::string& sql);

    // Binds, steps to the end and returns the rows the statement changed.
    int run(const std::string& sql, std::initializer_list<Value> values = {});
    int run(const std::string& sql, const std::vector<Value>& values);

    // Calls row once per result row, in SQLite's order.
    void query(const std::string& sql, std::initializer_list<Value> values, const RowCallback& row);
    void query(const std::string& sql, const std::vector<Value>& values, const RowCallback& row);

    // Called once, with the first failure of a statement that shows the file
    // is no usable database image (the opening's own failures included).
    void onDamage(std::function<void(const Failure&)> handler) { damageHandler_ = std::move(handler); }
    bool isDamaged() const { return damaged_; }

    sqlite3* handle() const { return db_; }
    // Why every statement fails where there is no database.
    const std::string& unavailableReason() const { return unavailable_; }
    std::size_t cachedStatements() const { return cache_.size(); }

private:
    friend class Statement;
    Failure failure(const std::string& subject) const;
    Failure failure(const std::string& subject, int rc) const;
    // Returns the failure after noting a damaged image.
    Failure noted(Failure error);
    void release(sqlite3_stmt* stmt, bool owned) noexcept;
    int runBound(Statement& stmt, const std::string& sql);
    void queryBound(Statement& stmt, const std::string& sql, const RowCallback& row);
    void close() noexcept;

    sqlite3* db_ = nullptr;
    // Without a database: why, the reason every statement gives.
    std::string unavailable_ = "no db";
    int unavailableCode_ = 21;  // SQLITE_MISUSE
    bool damaged_ = false;
    std::function<void(const Failure&)> damageHandler_;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
    // Cached statements handed out and not yet given back: never handed out twice.
    std::unordered_set<sqlite3_stmt*> lent_;
    // Lent statements dropped from the cache while in use: finalized on return.
    std::unordered_set<sqlite3_stmt*> retired_;
};

}  // namespace tarnwick
