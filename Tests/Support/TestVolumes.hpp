#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnwick::test {

// A temporary folder removed with everything in it when the value goes away.
class TempDir {
public:
    explicit TempDir(const std::string& parent = {});
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The loop-mounted XFS volume with reflink that the test command makes, named
// by TARNWICK_TEST_XFS. Absent when the variable is unset or does not name a
// folder.
std::optional<std::string> xfsVolume();

// The loop-mounted btrfs volume without a compress option (TARNWICK_TEST_BTRFS),
// and the one mounted with compress-force (TARNWICK_TEST_BTRFS_FORCE).
std::optional<std::string> btrfsVolume();
std::optional<std::string> btrfsForceVolume();

// True when tests run under CI (the CI variable is set): suites that need the
// XFS volume then fail rather than skip.
bool runningInCI();

// How many times its usual limit a test waits for what it needs before it
// calls the wait a hang: TARNWICK_TEST_PATIENCE, a whole number (1 when unset
// or not a number). The test command raises it on few cores or a busy
// machine. A wait still ends as soon as its condition holds, so a passing run
// takes no longer.
int patience();

// Writes bytes to dir/name (creating or replacing it) and returns the path.
// stem, the number and extension ("f", 3, ".txt": "f3.txt"), appended in
// turn: GCC 12 at -O3 misreads a literal put before a new string.
std::string numberedName(const std::string& stem, long long number, const std::string& extension = "");
std::string makeFile(const std::string& dir, const std::string& name, std::span<const std::uint8_t> bytes);
std::string makeFile(const std::string& dir, const std::string& name, const std::string& text);
// The same, flushed, so that its extents exist on disk.
std::string makeFlushedFile(const std::string& dir, const std::string& name, std::span<const std::uint8_t> bytes);

// Writes the machine's dirty pages and drops its page cache (root only).
// False when the cache could not be dropped.
bool dropPageCache();

// Marks a file or folder no-copy-on-write (chattr +C); a file must still be
// empty for the flag to hold. False when the file system refuses.
bool markNoCopyOnWrite(const std::string& path);

// Appends bytes and flushes them to the medium, as a program keeping a log
// would. False when a step fails.
bool appendDurably(const std::string& path, std::span<const std::uint8_t> bytes);

// Has the kernel rewrite a btrfs file compressed, its written data flushed
// first as the engine's safety clone does (a rewrite leaves data still in the
// page cache as it is). False when a step fails.
bool compressNatively(const std::string& path);

// Reads a whole file with plain POSIX reads (not through the platform layer).
std::vector<std::uint8_t> readRaw(const std::string& path);

// The same, as text.
std::string readText(const std::string& path);

// Whether something stands at the path: exists() follows a final symbolic
// link, entryExists() does not.
bool exists(const std::string& path);
bool entryExists(const std::string& path);

// Deterministic pseudo-random bytes for fixtures.
std::vector<std::uint8_t> seededBytes(std::size_t size, std::uint64_t seed);

// Sets an environment variable for the life of the value, then puts back the old one.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Makes a folder one where nothing may be made or removed, for the life of
// the value: its write permission taken away and, for root (who writes
// anyway), the immutable attribute set. Both are undone at the end.
class ScopedUnwritable {
public:
    explicit ScopedUnwritable(std::string folder);
    ~ScopedUnwritable();
    ScopedUnwritable(const ScopedUnwritable&) = delete;
    ScopedUnwritable& operator=(const ScopedUnwritable&) = delete;

    // Whether a file can no longer be made there.
    bool applied() const;

private:
    std::string folder_;
    unsigned mode_ = 0;
    bool immutable_ = false;
};

// Turns the test-only emulated compression form on for the life of the value.
class ScopedEmulatedCompression {
public:
    ScopedEmulatedCompression();
    ~ScopedEmulatedCompression();
    ScopedEmulatedCompression(const ScopedEmulatedCompression&) = delete;
    ScopedEmulatedCompression& operator=(const ScopedEmulatedCompression&) = delete;
};

}  // namespace tarnwick::test

// Skips the test (or fails it under CI) when a test volume is missing;
// otherwise binds `var` to a fresh temporary folder on it.
#define TARNWICK_REQUIRE_VOLUME(var, finder, what, variable)                                      \
    auto var##Volume = ::tarnwick::test::finder();                                                \
    if (!var##Volume) {                                                                           \
        if (::tarnwick::test::runningInCI()) {                                                    \
            FAIL() << "the " what " test volume is missing (" variable " is not set)";            \
        } else {                                                                                  \
            GTEST_SKIP() << "needs the " what " test volume: run the tests with scripts/test.sh"; \
        }                                                                                         \
    }                                                                                             \
    ::tarnwick::test::TempDir var(*var##Volume)

#define TARNWICK_REQUIRE_XFS(var) TARNWICK_REQUIRE_VOLUME(var, xfsVolume, "XFS", "TARNWICK_TEST_XFS")
#define TARNWICK_REQUIRE_BTRFS(var) TARNWICK_REQUIRE_VOLUME(var, btrfsVolume, "btrfs", "TARNWICK_TEST_BTRFS")
#define TARNWICK_REQUIRE_BTRFS_FORCE(var) \
    TARNWICK_REQUIRE_VOLUME(var, btrfsForceVolume, "btrfs compress-force", "TARNWICK_TEST_BTRFS_FORCE")
