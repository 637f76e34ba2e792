/*
 * Runs the duplicates feature end to end on a real volume that supports clones: writes seeded
 * files, lets the engine scan them, then replaces copies through the window's model. The settings
 * file is written before start(), and the model is created only once a report exists. The test
 * then checks three things: free space on the volume, the bytes of the files, and the list of
 * copies that remains.
 */
#include "AppFixture.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "DuplicatesModel.hpp"

namespace tarnwick::test::duplicates_volume {
namespace {

// Calls sync() first because a filesystem may delay block allocation or release, and the count
// would lag behind. f_bavail is in units of f_frsize, so the product is bytes. A failed statvfs
// records a test failure, and the zeroed struct then yields 0.
std::int64_t freeBytes(const std::string& path) {
    ::sync();
    struct statvfs info {};
    EXPECT_EQ(::statvfs(path.c_str(), &info), 0);
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

using DuplicatesReplaceOnVolume = AppTest;

// From the window's model down to the engine: ticked copies become clones of
// their source, which frees their space, and every file keeps its bytes.
TEST_F(DuplicatesReplaceOnVolume, TickedCopiesBecomeClonesAndFreeTheirSpace) {
    const auto xfs = xfsVolume();
    if (!xfs) {
        // A missing volume skips the test on a developer's machine but fails it in CI, where a
        // skip could go unnoticed.
        if (runningInCI()) FAIL() << "TARNWICK_TEST_XFS names no folder";
        GTEST_SKIP() << "needs the XFS test volume (TARNWICK_TEST_XFS)";
    }
    TempDir work(*xfs);
    constexpr std::size_t MiB = 1 << 20;
    const auto a = seededBytes(4 * MiB, 1);
    const auto b = seededBytes(3 * MiB, 2);
    const auto other = seededBytes(2 * MiB, 3);
    makeFile(work.path(), "a.bin", a);
    makeFile(work.path(), "b.bin", b);
    makeFile(work.path(), "other.bin", other);
    // The copies are younger than their sources.
    ::sleep(1);
    makeFile(work.path(), "a-copy.bin", a);
    makeFile(work.path(), "a-copy-2.bin", a);
    makeFile(work.path(), "b-copy.bin", b);
    writeSettings(R"({"version": 2, "include": [")" + work.path() +
                  R"("], "dedupMode": "suggest", "dedupMinAgeDays": 0, "rules": []})");
    start();
    ASSERT_TRUE(model->engine().refreshDuplicates(true));
    // The scan is done only when the engine is idle and a report is present; idle alone could also
    // mean that it has not begun.
    ASSERT_TRUE(spinUntil([&] { return !model->engine().dedupRunning() && model->engine().dedupReport(); },
                          std::chrono::seconds(120)));

    DuplicatesModel window(*model);
    std::vector<std::string> asked;
    window.confirm = [&asked](const std::string& message, const std::string&) {
        asked.push_back(message);
        return true;
    };
    window.reload();
    const std::set<std::string> copies = {work / "a-copy.bin", work / "a-copy-2.bin", work / "b-copy.bin"};
    ASSERT_EQ(window.selected(), copies) << "every copy starts ticked";
    // Leaves the two copies of a.bin ticked, hence the count of 2 in the question and the banner.
    window.setTicked(QString::fromStdString(work / "b-copy.bin"), false);

    const std::int64_t before = freeBytes(work.path());
    window.replaceSelected();
    ASSERT_EQ(asked, std::vector<std::string>{"Replace 2 copies with clones?"});
    ASSERT_TRUE(spinUntil([&] { return !window.replacing(); }, std::chrono::seconds(120)));
    ASSERT_TRUE(window.banner());
    EXPECT_EQ(window.banner()->rfind("Replaced 2 of 2, freed ", 0), 0u) << *window.banner();
    const std::int64_t after = freeBytes(work.path());
    // Two clones of a 4 MiB file should free 8 MiB; nine tenths, 7,549,747 bytes, leaves room for
    // metadata and other writes on the volume.
    EXPECT_GE(after - before, static_cast<std::int64_t>(2 * a.size() * 9 / 10))
        << "the two copies of a.bin no longer take their own blocks";

    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::vector<std::uint8_t>>>{
             {"a.bin", a}, {"a-copy.bin", a}, {"a-copy-2.bin", a}, {"b.bin", b}, {"b-copy.bin", b}, {"other.bin", other}}) {
        EXPECT_EQ(readRaw(work / name), bytes) << name;
    }
    ASSERT_TRUE(window.report());
    std::set<std::string> listed;
    for (const auto& group : window.report()->groups)
        for (const auto& copy : group.copies) listed.insert(copy.path);
    EXPECT_EQ(listed, std::set<std::string>{work / "b-copy.bin"}) << "the unticked copy is still listed";
}

}  // namespace
}  // namespace tarnwick::test::duplicates_volume
