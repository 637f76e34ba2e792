#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "EngineFixture.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/NativeCompression.hpp"
#include "Support/DiskUsage.hpp"
#include "Support/LoopVolume.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

using test::EngineWorld;

// One chunk of a web server's log; chunks differ by their numbers.
std::string logChunk(std::size_t size, std::uint64_t chunk) {
    std::string text;
    text.reserve(size + 128);
    for (std::uint64_t n = chunk * 100003; text.size() < size; ++n) {
        text += "2026-12-15T10:" + std::to_string(n % 60) + ":" + std::to_string(n % 59) + " host" +
                std::to_string(n % 9) + " GET /api/v1/items/" + std::to_string(n * 7919 % 100000) + " 200 " +
                std::to_string(n % 991) + "ms session=" + std::to_string(n * 31 % 65521) + "\n";
    }
    text.resize(size);
    return text;
}

// Writes the log as a copy onto the volume does: quickly, flushed once, so
// that its data lies in extents as large as the file system makes them.
std::string writeLog(const std::string& folder, const std::string& name, std::int64_t mebibytes) {
    const std::string path = folder + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return {};
    bool written = true;
    for (std::int64_t i = 0; i < mebibytes / 4 && written; ++i) {
        const std::string chunk = logChunk(4 << 20, static_cast<std::uint64_t>(i));
        written = ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
    }
    written = written && ::fsync(fd) == 0;
    ::close(fd);
    return written ? path : std::string();
}

// Whether a file reads back as the log writeLog wrote.
bool readsAsLog(const std::string& path, std::int64_t mebibytes) {
    sys::UniqueFd fd(sys::open(path, O_RDONLY));
    if (!fd) return false;
    std::string chunk(4 << 20, '\0');
    for (std::int64_t i = 0; i < mebibytes / 4; ++i) {
        const std::int64_t at = i * (4 << 20);
        if (sys::pread(fd.get(), chunk.data(), chunk.size(), at) != static_cast<ssize_t>(chunk.size())) return false;
        if (chunk != logChunk(4 << 20, static_cast<std::uint64_t>(i))) return false;
    }
    char more = 0;
    return sys::pread(fd.get(), &more, 1, mebibytes << 20) == 0;
}

// Dropping the machine's page cache needs root.
TEST(LargeLogAsRoot, LogsOfFourAndEightHundredMiBAreCompressedInOneTickAfterTheCachesAreDropped) {
    test::LoopVolume loop;
    const auto mounted = test::LoopVolume::mount(loop, "mkfs.btrfs -q -f", 3072);
    if (!mounted) {
        if (test::runningInCI()) FAIL() << "a btrfs loop volume cannot be mounted";
        GTEST_SKIP() << "needs root to mount a btrfs loop volume and drop the page cache";
    }
    EngineWorld world(*mounted);
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    Engine& engine = world.make(settings);

    const std::vector<std::pair<std::string, std::int64_t>> logs = {{"access.log", 400}, {"archive.log", 800}};
    std::vector<std::string> paths;
    for (const auto& [name, mebibytes] : logs) {
        paths.push_back(writeLog(world.files, name, mebibytes));
        ASSERT_FALSE(paths.back().empty()) << name;
    }
    // Started once the files are written: a late event for those writes
    // would mark them hot again in the middle of the test.
    engine.start();
    engine.queue().sync([] {});
    world.markHot(paths, world.now() - 7200);
    ASSERT_TRUE(test::dropPageCache());

    BatchSummary summary;
    engine.queue().sync([&] { summary = engine.tick(); });
    EXPECT_EQ(summary.compressed, 2) << ::testing::PrintToString(world.logLines());
    EXPECT_EQ(summary.deferred, 0);
    EXPECT_TRUE(world.logLinesStartingWith("deferred ").empty()) << ::testing::PrintToString(world.logLines());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        sys::UniqueFd fd(sys::open(paths[i], O_RDONLY));
        ASSERT_TRUE(fd) << paths[i];
        sys::ExtentShares shares;
        ASSERT_EQ(sys::extentShares(fd.get(), &shares), 0);
        // btrfs keeps only the last block of the file plain.
        EXPECT_LE(shares.plainBytes(), 4096) << paths[i];
        EXPECT_TRUE(shares.shared.empty()) << paths[i];
        EXPECT_TRUE(readsAsLog(paths[i], logs[i].second)) << paths[i];
    }
    const auto saving = test::compsizeSaving(world.files);
    ASSERT_TRUE(saving);
    EXPECT_GT(*saving, std::int64_t{800} << 20);
    EXPECT_EQ(world.store->totals().savedBytes, *saving);
}

}  // namespace
}  // namespace tarnwick
