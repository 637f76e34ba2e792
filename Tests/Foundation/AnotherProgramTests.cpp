#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>
#include <vector>

#include "Foundation/FileOperations.hpp"
#include "Foundation/LibprocOpenFileProbe.hpp"
#include "Platform/NativeCompression.hpp"
#include "Support/JournalVolumeTest.hpp"
#include "Support/SteppedProcess.hpp"
#include "Support/TestVolumes.hpp"

using namespace tarnwick;
using tarnwick::test::journalFiles;
using tarnwick::test::JournalVolumeTest;
using tarnwick::test::makeFlushedFile;
using tarnwick::test::readRaw;

namespace {

// What another program does to the file while an operation is paused. The
// last one opens it there and writes only once the operation is over.
enum class Act { append, overwrite, truncate, renameAway, remove, openThenWriteLater };
constexpr std::array<Act, 6> everyAct = {Act::append,     Act::overwrite, Act::truncate,
                                         Act::renameAway, Act::remove,    Act::openThenWriteLater};

std::string actName(Act act) {
    switch (act) {
        case Act::append: return "append";
        case Act::overwrite: return "overwrite in place";
        case Act::truncate: return "truncate";
        case Act::renameAway: return "rename away";
        case Act::remove: return "delete";
        case Act::openThenWriteLater: return "open, then write later";
    }
    return {};
}

// A point where an operation can pause: a step of any of its hooks.
using PausePoint = std::variant<OperationStep, RestoreStep, DedupStep>;

std::string pointName(const PausePoint& point) {
    return std::visit([](auto step) { return toString(step); }, point);
}

// How an operation ended, reduced to what the promise needs.
struct Ending {
    std::string text;
    bool userChange = false;  // changedDuringOperation, or keptUserChange in recovery
    // Done as if nothing happened: compressed, decompressed, replaced, or
    // nothing left for recovery to do. Only a file moved or deleted whole may end so.
    bool finished = false;
};

std::vector<std::uint8_t> logBytes(std::size_t size) {
    std::vector<std::uint8_t> out;
    out.reserve(size);
    for (std::size_t i = 0; out.size() < size; ++i) {
        const std::string line = "entry " + std::to_string(i * 7919 % 1000) + " of the application's log\n";
        for (char c : line) {
            if (out.size() == size) break;
            out.push_back(static_cast<std::uint8_t>(c));
        }
    }
    return out;
}

bool startsWith(const std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& start) {
    return bytes.size() >= start.size() && std::equal(start.begin(), start.end(), bytes.begin());
}

// The file as another program left it: where it is, its bytes as any program
// reads them, and its modification time.
struct Left {
    std::optional<std::string> path;
    std::vector<std::uint8_t> bytes;
    struct timespec modified {};
};

std::optional<Left> leftAt(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    Left left;
    left.path = path;
    left.modified = st.st_mtim;
    left.bytes = readRaw(path);
    return left;
}

const std::string appendedLine = "a line another program appends\n";

// Another process that opens the file for appending and writes a line
// through that descriptor later: 1 opens, 2 writes and closes.
std::unique_ptr<test::SteppedProcess> laterWriter(const std::string& path) {
    return std::make_unique<test::SteppedProcess>([path, fd = -1](int step) mutable {
        if (step == 1) {
            // A real other program holds none of the descriptors the test's
            // operation has open on the folder's files.
            const std::string folder = std::filesystem::path(path).parent_path().string() + "/";
            std::vector<int> inherited;
            for (const auto& link : std::filesystem::directory_iterator("/proc/self/fd")) {
                std::error_code error;
                const std::string target = std::filesystem::read_symlink(link.path(), error).string();
                if (!error && target.rfind(folder, 0) == 0) inherited.push_back(std::stoi(link.path().filename()));
            }
            for (const int open : inherited) ::close(open);
            fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            return fd >= 0 ? 1 : 0;
        }
        const bool written = ::write(fd, appendedLine.data(), appendedLine.size()) ==
                             static_cast<ssize_t>(appendedLine.size());
        ::close(fd);
        return written ? 1 : 0;
    });
}

// Does `act` to the file through descriptors and calls of its own, as
// another program would, and tells what it left. The later writer is left
// to the caller, open.
Left actOn(const std::string& path, Act act, std::unique_ptr<test::SteppedProcess>& later) {
    const std::string moved = path + ".moved";
    switch (act) {
        case Act::append: {
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            EXPECT_GE(fd, 0);
            EXPECT_EQ(::write(fd, appendedLine.data(), appendedLine.size()),
                      static_cast<ssize_t>(appendedLine.size()));
            ::close(fd);
            break;
        }
        case Act::overwrite: {
            // In the middle, keeping the length (an emptied data fork, as the
            // emulated form leaves it, grows by the bytes).
            struct stat st {};
            EXPECT_EQ(::stat(path.c_str(), &st), 0);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            EXPECT_GE(fd, 0);
            const std::string bytes(64, '#');
            EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), st.st_size / 2), static_cast<ssize_t>(bytes.size()));
            ::close(fd);
            break;
        }
        case Act::truncate: {
            // To a third; an emptied data fork is given a length instead,
            // since cutting it would change nothing.
            struct stat st {};
            EXPECT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(::truncate(path.c_str(), st.st_size > 0 ? st.st_size / 3 : 4096), 0);
            break;
        }
        case Act::renameAway:
            EXPECT_EQ(::rename(path.c_str(), moved.c_str()), 0);
            return leftAt(moved).value_or(Left{});
        case Act::remove:
            EXPECT_EQ(::unlink(path.c_str()), 0);
            return Left{};
        case Act::openThenWriteLater:
            later = laterWriter(path);
            EXPECT_EQ(later->run(1), 1);
            break;
    }
    return leftAt(path).value_or(Left{});
}

// One operation: how its file is made, and how it runs with every pause
// point handed to `pause`; `told` adds up what it records as saved.
struct Operation {
    std::string name;
    bool native;
    // Whether a process that opens the file meanwhile and writes later is
    // one of its cases: for a replacement, whose old copy goes.
    bool replaces = false;
    std::function<std::string(const std::string& folder, const std::vector<std::uint8_t>& original)> prepare;
    std::function<Ending(const std::string& path, const std::function<void(const PausePoint&)>& pause,
                         std::int64_t& told)>
        run;
};

class AnotherProgramTest : public JournalVolumeTest {
protected:
    void SetUp() override {}
    void TearDown() override {
        if (!IsSkipped()) {
            EXPECT_TRUE(ranOnce_) << "no operation of that name ran";
        }
        JournalVolumeTest::TearDown();
    }

    // Another program appends, overwrites, truncates, renames or deletes the
    // file at every point where the named operation can pause.
    void everyPauseOf(const std::string& operationName);
    bool ranOnce_ = false;

    void use(bool native) {
        if (native) {
            setUpOn(test::btrfsVolume(), "btrfs (TARNWICK_TEST_BTRFS)", false);
        } else {
            setUpOn(test::xfsVolume(), "XFS (TARNWICK_TEST_XFS)", true);
        }
    }

    // FileOperations handing every step of every hook to `pause`, and what
    // it records as saved to `told`.
    std::unique_ptr<FileOperations> operations(const std::function<void(const PausePoint&)>& pause,
                                               std::int64_t& told) {
        auto made = std::make_unique<FileOperations>(
            journal_, [pause](OperationStep step) { pause(step); }, [pause](RestoreStep step) { pause(step); });
        made->setDedupHook([pause](DedupStep step) { pause(step); });
        made->setCompressedHook(
            [&told](const std::string&, std::uint64_t, std::uint64_t, std::int64_t saved) { told += saved + 1; });
        return made;
    }

    static Ending ending(const OperationOutcome& outcome) {
        using Kind = OperationOutcome::Kind;
        return {toString(outcome), outcome.kind() == Kind::changedDuringOperation,
                outcome.kind() == Kind::compressed || outcome.kind() == Kind::decompressed};
    }

    Ending recoverOnce(const std::function<void(const PausePoint&)>& pause, std::int64_t& told) {
        const auto reports = operations(pause, told)->recover();
        if (reports.size() != 1) return {std::to_string(reports.size()) + " reports", false, false};
        const auto action = reports[0].action;
        return {toString(action) + " " + reports[0].reason.value_or(""),
                action == RecoveryReport::Action::keptUserChange,
                action == RecoveryReport::Action::discarded || action == RecoveryReport::Action::completed};
    }

    std::vector<Operation> everyOperation() {
        const auto plainFile = [](const std::string& folder, const std::vector<std::uint8_t>& original) {
            return makeFlushedFile(folder, "file.log", original);
        };
        const auto compressedFile = [this, plainFile](const std::string& folder,
                                                      const std::vector<std::uint8_t>& original) {
            const std::string path = plainFile(folder, original);
            FileOperations plain(journal_);
            const auto outcome = plain.compress(path, CompressOptions{});
            EXPECT_EQ(outcome.kind(), OperationOutcome::Kind::compressed) << outcome;
            return path;
        };
        const auto crashedCompression = [this, plainFile](OperationStep at) {
            return [this, plainFile, at](const std::string& folder, const std::vector<std::uint8_t>& original) {
                const std::string path = plainFile(folder, original);
                test::compressCrashingAt(journal_, path, at);
                return path;
            };
        };
        const auto recovery = [this](const std::string&, const std::function<void(const PausePoint&)>& pause,
                                     std::int64_t& told) { return recoverOnce(pause, told); };
        return {
            {"native compression", true, false, plainFile,
             [this](const std::string& path, const std::function<void(const PausePoint&)>& pause, std::int64_t& told) {
                 // The first rewrite stops half way, so that rounds follow it.
                 sys::testing::stopRewritesAt(static_cast<std::int64_t>(std::filesystem::file_size(path) / 2));
                 const auto outcome = operations(
                                          [&pause](const PausePoint& point) {
                                              if (point == PausePoint(OperationStep::afterPayload)) {
                                                  sys::testing::stopRewritesAt(std::nullopt);
                                              }
                                              pause(point);
                                          },
                                          told)
                                          ->compress(path, CompressOptions{});
                 sys::testing::stopRewritesAt(std::nullopt);
                 return ending(outcome);
             }},
            {"compression to the emulated form", false, false, plainFile,
             [this](const std::string& path, const std::function<void(const PausePoint&)>& pause, std::int64_t& told) {
                 return ending(operations(pause, told)->compress(path, CompressOptions{}));
             }},
            {"decompression", true, false, compressedFile,
             [this](const std::string& path, const std::function<void(const PausePoint&)>& pause, std::int64_t& told) {
                 return ending(operations(pause, told)->decompress(path));
             }},
            {"decompression of the emulated form", false, false, compressedFile,
             [this](const std::string& path, const std::function<void(const PausePoint&)>& pause, std::int64_t& told) {
                 return ending(operations(pause, told)->decompress(path));
             }},
            {"duplicate replacement", true, true,
             [plainFile](const std::string& folder, const std::vector<std::uint8_t>& original) {
                 makeFlushedFile(folder, "file.source", original);
                 return plainFile(folder, original);
             },
             [this](const std::string& path, const std::function<void(const PausePoint&)>& pause, std::int64_t& told) {
                 const std::string source = std::filesystem::path(path).parent_path() / "file.source";
                 const LibprocOpenFileProbe openFiles;
                 const DedupOutcome outcome =
                     operations(pause, told)->replaceWithClone(path, source, nullptr, &openFiles);
                 told += outcome.savedBytes;
                 return Ending{"dedup " + std::to_string(static_cast<int>(outcome.kind)) + " " + outcome.reason,
                               outcome.kind == DedupOutcome::Kind::changedDuringOperation,
                               outcome.kind == DedupOutcome::Kind::replaced};
             }},
            // A crash once the kernel rewrote the file: recovery keeps it compressed and records it.
            {"recovery of a native compression", true, false, crashedCompression(OperationStep::afterTimes), recovery},
            // A crash once the data fork is emptied: recovery writes the file back from the clone.
            {"recovery of an emulated compression", false, false, crashedCompression(OperationStep::afterTruncate), recovery},
        };
    }
};

// Another program appends, overwrites, truncates, renames or deletes the
// file at every point where an operation can pause, inside its long reads
// too: at the first piece each reads and at the last. Whatever it did stays
// as it left it, dates included; the operation ends as a change made by
// someone else; a copy is kept beside the file only where it holds bytes
// the file no longer has (always, where the program only appended and the
// file no longer begins with them); nothing is recorded as saved. A copy
// that a process opens meanwhile and writes to later is never replaced by
// a file its write misses.
void AnotherProgramTest::everyPauseOf(const std::string& operationName) {
    const auto original = logBytes(3 << 20);
    for (const bool native : {true, false}) {
        use(native);
        if (IsSkipped() || HasFatalFailure()) return;
        for (Operation& operation : everyOperation()) {
            if (operation.native != native || operation.name != operationName) continue;
            SCOPED_TRACE(operation.name);
            ranOnce_ = true;
            // The points an uninterrupted run passes, in the order it first
            // reaches them, and how often it passes each.
            std::vector<std::pair<PausePoint, int>> points;
            {
                const std::string folder = dir_->path() + "/uninterrupted " + operation.name;
                std::filesystem::create_directories(folder);
                const std::string path = operation.prepare(folder, original);
                std::int64_t told = 0;
                const Ending uninterrupted = operation.run(
                    path,
                    [&points](const PausePoint& point) {
                        const auto seen = std::find_if(points.begin(), points.end(),
                                                       [&point](const auto& known) { return known.first == point; });
                        if (seen == points.end()) {
                            points.emplace_back(point, 1);
                        } else {
                            ++seen->second;
                        }
                    },
                    told);
                EXPECT_FALSE(uninterrupted.userChange) << uninterrupted.text;
                EXPECT_FALSE(points.empty()) << "no point to pause at: " << uninterrupted.text;
            }
            for (const auto& [point, passes] : points) {
                for (const int pass : passes > 1 ? std::vector<int>{1, passes} : std::vector<int>{1}) {
                    for (const Act act : everyAct) {
                        if (act == Act::openThenWriteLater && !operation.replaces) continue;
                        const std::string row = pointName(point) + " " + std::to_string(pass) + ", " + actName(act);
                        SCOPED_TRACE(row);
                        const std::string folder = dir_->path() + "/" + operation.name + " " + row;
                        std::filesystem::create_directories(folder);
                        const std::string path = operation.prepare(folder, original);
                        std::optional<Left> left;
                        std::unique_ptr<test::SteppedProcess> later;
                        std::int64_t told = 0;
                        int reached = 0;
                        const Ending ended = operation.run(
                            path,
                            [&](const PausePoint& at) {
                                if (at != point || left || ++reached < pass) return;
                                left = actOn(path, act, later);
                            },
                            told);
                        ASSERT_TRUE(left.has_value()) << "never paused there: " << ended.text;
                        if (act == Act::openThenWriteLater) {
                            // The write reaches the file under its name, whatever the run did.
                            ASSERT_EQ(later->run(2), 1);
                            later.reset();
                            auto expected = original;
                            expected.insert(expected.end(), appendedLine.begin(), appendedLine.end());
                            EXPECT_TRUE(readRaw(path) == expected) << "the later write missed the file: " << ended.text;
                            if (!ended.finished) {
                                EXPECT_EQ(told, 0) << ended.text;
                            }
                            EXPECT_TRUE(journalFiles(*journal_).empty());
                            std::size_t beside = 0;
                            for (const auto& item : std::filesystem::directory_iterator(folder)) {
                                beside += item.path() != path && item.path().filename() != "file.source";
                            }
                            EXPECT_EQ(beside, 0u) << "something was left beside the copy";
                            continue;
                        }
                        // A file moved or deleted whole holds what it held: the
                        // operation may stand, and count what it saved.
                        const bool gone = act == Act::renameAway || act == Act::remove;
                        EXPECT_TRUE(ended.userChange || (gone && ended.finished)) << ended.text;
                        if (!ended.finished) {
                            EXPECT_EQ(told, 0) << "a file someone else changed was recorded as saved";
                        }
                        if (act == Act::remove) {
                            EXPECT_EQ(told, 0) << "a deleted file was recorded as saved";
                        }

                        // The file stands as the program left it.
                        const auto now = left->path ? leftAt(*left->path) : std::nullopt;
                        if (left->path) {
                            ASSERT_TRUE(now.has_value()) << *left->path << " is gone";
                            EXPECT_TRUE(now->bytes == left->bytes) << "the program's bytes were undone";
                            EXPECT_EQ(now->modified.tv_sec, left->modified.tv_sec);
                            EXPECT_EQ(now->modified.tv_nsec, left->modified.tv_nsec)
                                << "its modification time was put back";
                        }
                        if (gone) {
                            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)))
                                << "the operation put something back at the old name";
                        }
                        // A copy beside it only where it holds bytes the file lacks.
                        bool originalKept = now && startsWith(now->bytes, original);
                        for (const auto& item : std::filesystem::directory_iterator(folder)) {
                            const std::string name = item.path().filename();
                            if (item.path() == path || (left->path && item.path() == *left->path) ||
                                name == "file.source") {
                                continue;
                            }
                            EXPECT_EQ(name.rfind("Tarnwick recovered ", 0), 0u) << "left beside it: " << name;
                            // As it was, in the form it had (the emulated form's copy decodes through the layer).
                            EXPECT_TRUE(test::readThroughLayer(item.path()) == original)
                                << name << " is not the file as it was";
                            EXPECT_FALSE(now && startsWith(now->bytes, original))
                                << name << " holds nothing the file lacks";
                            originalKept = true;
                        }
                        if (act == Act::append) {
                            EXPECT_TRUE(originalKept) << "the bytes before the append are lost";
                        }
                        EXPECT_TRUE(journalFiles(*journal_).empty());
                    }
                }
            }
        }
    }
}

// Each operation a test of its own: they run side by side, and a failure
// names its operation.
TEST_F(AnotherProgramTest, NativeCompression) { everyPauseOf("native compression"); }
TEST_F(AnotherProgramTest, CompressionToTheEmulatedForm) { everyPauseOf("compression to the emulated form"); }
TEST_F(AnotherProgramTest, Decompression) { everyPauseOf("decompression"); }
TEST_F(AnotherProgramTest, DecompressionOfTheEmulatedForm) { everyPauseOf("decompression of the emulated form"); }
TEST_F(AnotherProgramTest, DuplicateReplacement) { everyPauseOf("duplicate replacement"); }
TEST_F(AnotherProgramTest, RecoveryOfANativeCompression) { everyPauseOf("recovery of a native compression"); }
TEST_F(AnotherProgramTest, RecoveryOfAnEmulatedCompression) { everyPauseOf("recovery of an emulated compression"); }

}  // namespace
