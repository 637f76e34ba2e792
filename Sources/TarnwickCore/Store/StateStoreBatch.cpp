#include <sqlite3.h>
#include <sys/stat.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <memory>

#include "Foundation/TarnwickLog.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/FolderEntries.hpp"
#include "Platform/HomeFolder.hpp"
#include "Platform/PosixError.hpp"
#include "Platform/WalIndexVfs.hpp"
#include "Store/StateStore.hpp"

namespace tarnwick {

namespace {

constexpr std::size_t groupLimit = 100;
// read-only, full mutex
constexpr int readOnlyFlags = 0x10001;

std::string newUUID() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

bool isBusy(const SQLiteDB::Failure& error) {
    const int primary = error.resultCode() & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

void removeTree(const std::string& path) { (void)sys::removeTree(path); }

}  // namespace

void StateStore::logWriteFailure(const std::string& subject, std::size_t groupSize, const std::string& error) {
    log().write("state write failed (" + subject + ", group of " + std::to_string(groupSize) + "): " + error);
}

void StateStore::beginBatch() {
    std::lock_guard hold(lock_);
    // Nobody begins a batch inside another; should it happen, what is queued is
    // committed first rather than lost.
    flushLocked();
    pending_.emplace();
    ++batchID_;
}

void StateStore::flushPending() {
    std::lock_guard hold(lock_);
    flushLocked();
}

bool StateStore::flushWithMeta(const std::string& key, const std::string& value) {
    std::lock_guard hold(lock_);
    // Shared: a write a busy store keeps runs after this call returned.
    const auto written = std::make_shared<bool>(false);
    const std::uint64_t failed = failedCommits_;
    _deferOrRun([this, key, value, written] {
        _setMeta(key, value);
        *written = true;
    });
    if (pending_) flushLocked();
    // Kept for later, or in a group whose commit failed, it is not on disk.
    return *written && kept_.empty() && failedCommits_ == failed;
}

void StateStore::removeMetaLater(const std::vector<std::string>& keys) {
    std::lock_guard hold(lock_);
    _deferOrRun([this, keys] { _removeMeta(keys); });
}

void StateStore::endBatch() {
    std::lock_guard hold(lock_);
    flushLocked();
    pending_.reset();
}

void StateStore::flushLocked() {
    try {
        _reopenIfReplaced();
    } catch (const std::exception& error) {
        logWriteFailure("reopen", 0, error.what());
    }
    std::vector<Write> queued = std::move(kept_);
    kept_.clear();
    if (pending_) {
        queued.insert(queued.end(), std::make_move_iterator(pending_->begin()), std::make_move_iterator(pending_->end()));
        pending_->clear();
    }
    // Without a connection every write waits, in order, for the reopening.
    if (!db_->handle()) {
        kept_ = std::move(queued);
        return;
    }
    for (std::size_t start = 0; start < queued.size(); start += groupLimit) {
        const std::size_t size = std::min(groupLimit, queued.size() - start);
        // The write lock from the start: a group that read first could not
        // take it later while another process writes, nor wait for it.
        try {
            db_->exec("BEGIN IMMEDIATE");
        } catch (const SQLiteDB::Failure& error) {
            if (isBusy(error)) {
                // Another process kept the store longer than the wait: this
                // group and the rest are kept, in order, for the next commit.
                kept_.assign(std::make_move_iterator(queued.begin() + static_cast<std::ptrdiff_t>(start)),
                             std::make_move_iterator(queued.end()));
                return;
            }
            ++failedCommits_;
            logWriteFailure("BEGIN", size, error.what());
            continue;
        } catch (const std::exception& error) {
            ++failedCommits_;
            logWriteFailure("BEGIN", size, error.what());
            continue;
        }
        std::size_t failed = 0;
        std::string firstError;
        for (std::size_t i = start; i < start + size; ++i) {
            try {
                queued[i]();
            } catch (const std::exception& error) {
                if (failed++ == 0) firstError = error.what();
            }
        }
        if (failed > 0) {
            logWriteFailure(std::to_string(failed) + " of " + std::to_string(size) + " writes", size, firstError);
        }
        try {
            db_->exec("COMMIT");
        } catch (const std::exception& error) {
            try {
                db_->exec("ROLLBACK");
            } catch (const std::exception&) {
            }
            ++failedCommits_;
            logWriteFailure("COMMIT", size, error.what());
        }
    }
}

ScratchCopy StateStore::scratchCopy(const std::string& source, Environment environment) {
    const std::string folder = sys::HomeFolder::temporaryFolder() + "/tarnwick-estimate-" + newUUID();
    if (sys::mkdir(folder, 0700) != 0) throw PosixError("mkdir " + folder, errno);
    const std::string copy = folder + "/state.sqlite";
    try {
        sys::FileStatus st;
        if (sys::lstat(source, &st) == 0) {
            sqlite3* db = nullptr;
            sqlite3_stmt* stmt = nullptr;
            // The message is taken before the statement is finalized and the
            // source closed, which would replace it.
            const auto fail = [&](const std::string& subject, int rc) {
                SQLiteDB::Failure failure(subject + ": " + (db ? sqlite3_errmsg(db) : "?"), rc);
                sqlite3_finalize(stmt);
                sqlite3_close(db);
                return failure;
            };
            // Through the store's one index, beside the running engine.
            int rc = sqlite3_open_v2(source.c_str(), &db, readOnlyFlags, WalIndexVfs::name());
            if (rc != SQLITE_OK) throw fail("open " + source + " read-only", rc);
            sqlite3_busy_timeout(db, 5000);
            rc = sqlite3_prepare_v2(db, "VACUUM INTO ?", -1, &stmt, nullptr);
            if (rc != SQLITE_OK || !stmt) throw fail("copy", rc == SQLITE_OK ? SQLITE_MISUSE : rc);
            sqlite3_bind_text64(stmt, 1, copy.data(), copy.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            rc = sqlite3_step(stmt);
            if (rc != SQLITE_DONE) throw fail("copy " + source, rc);
            sqlite3_finalize(stmt);
            sqlite3_close(db);
        }
        ScratchCopy result;
        result.store = std::make_shared<StateStore>(copy, std::move(environment));
        result.remove = [folder] { removeTree(folder); };
        return result;
    } catch (...) {
        removeTree(folder);
        throw;
    }
}

}  // namespace tarnwick
