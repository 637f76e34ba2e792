/*
 * Prepares a test volume with a journal and gives tests the means to compress, crash and inspect
 * files on it. compressionSteps records the steps a compression passes; compressCrashingAt then
 * runs one in a forked child that exits at a chosen step. The files and journal entries the child
 * leaves on disk are what the parent goes on to examine, while its changes in memory are lost.
 */
#include "Support/JournalVolumeTest.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/FileOperations.hpp"
#include "Platform/PosixError.hpp"
#include "Platform/Sys.hpp"

namespace tarnwick::test {

std::vector<OperationStep> compressionSteps(const std::shared_ptr<Journal>& journal, const std::string& path) {
    std::vector<OperationStep> steps;
    FileOperations operations(journal, [&steps](OperationStep step) {
        // A step reported again keeps its first place, so a caller looping over the result tries
        // each crash point once.
        if (std::find(steps.begin(), steps.end(), step) == steps.end()) steps.push_back(step);
    });
    const OperationOutcome outcome = operations.compress(path, CompressOptions{});
    EXPECT_EQ(outcome.kind(), OperationOutcome::Kind::compressed) << outcome;
    return steps;
}

void compressCrashingAt(const std::shared_ptr<Journal>& journal, const std::string& path, OperationStep crashAt) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FileOperations operations(journal, [crashAt](OperationStep step) {
            // _exit runs no destructors and no exit handlers, so the operation cannot tidy up and
            // the disk stays as it was at this step. Status 0 tells the parent that the step was
            // reached.
            if (step == crashAt) ::_exit(0);
        });
        try {
            operations.compress(path, CompressOptions{});
        } catch (...) {
        }
        ::_exit(1);  // the crash point was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Status 1 means the compression ended or threw before reaching crashAt.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << toString(crashAt);
}

void JournalVolumeTest::setUpOn(const std::optional<std::string>& volume, const std::string& what, bool emulated) {
    volume_ = volume;
    if (!volume_) {
        // FAIL and GTEST_SKIP both return from this function, so without a volume dir_ and
        // journal_ stay null and the test body does not run.
        if (runningInCI()) FAIL() << "the " << what << " test volume is missing";
        GTEST_SKIP() << "needs the " << what << " test volume: run the tests with scripts/test.sh";
    }
    sys::testing::setEmulatedCompression(emulated);
    dir_ = std::make_unique<TempDir>(*volume_);
    home_ = std::make_unique<ScopedEnv>("HOME", dir_->path());
    tz_ = std::make_unique<ScopedEnv>("TZ", "UTC");
    support_ = std::make_unique<ScopedEnv>("TARNWICK_SUPPORT_DIR", (*dir_) / "support");
    journal_ = std::make_shared<Journal>((*dir_) / "support/journal");
}

void JournalVolumeTest::SetUp() { setUpOn(xfsVolume(), "XFS (TARNWICK_TEST_XFS)", true); }

// GoogleTest calls this after a skipped or failed set-up too, so the emulation is switched off in
// either case.
void JournalVolumeTest::TearDown() { sys::testing::setEmulatedCompression(false); }

void NativeJournalTest::SetUp() { setUpOn(btrfsVolume(), "btrfs (TARNWICK_TEST_BTRFS)", false); }

std::vector<std::uint8_t> readThroughLayer(const std::string& path) {
    sys::UniqueFd fd(sys::open(path, O_RDONLY));
    if (!fd) throw PosixError("open " + path, errno);
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        // The offset is the number of bytes gathered so far, so a short read is simply continued
        // where it ended; only a read of 0 bytes ends the loop.
        const ssize_t n = sys::pread(fd.get(), buffer.data(), buffer.size(), static_cast<std::int64_t>(out.size()));
        if (n < 0) throw PosixError("pread", errno);
        if (n == 0) return out;
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
}

bool hasAttribute(const std::string& path, const char* name) {
    // Size 0 asks for the value's length alone, so an attribute with an empty value still counts
    // as present. An error of whatever kind reads as absent.
    return sys::getxattr(path, name, nullptr, 0, 0, sys::xattrShowCompression | sys::xattrNoFollow) >= 0;
}

std::vector<EntrySaveFault> entrySaveFaults() {
    return {{sys::FaultKind::write, 1, "pwrite"},
            {sys::FaultKind::rename, 1, "rename journal entry"},
            {sys::FaultKind::flush, 1, "fsync journal entry"},
            {sys::FaultKind::flush, 2, "fsync journal folder"}};
}

std::set<std::string> journalFiles(const Journal& journal) {
    std::set<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(journal.directory())) {
        std::string name = item.path().filename();
        if (name != ".lock") names.insert(name);
    }
    return names;
}

}  // namespace tarnwick::test
