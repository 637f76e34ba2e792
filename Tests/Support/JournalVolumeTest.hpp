#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Foundation/Journal.hpp"
#include "Foundation/OperationStep.hpp"
#include "Platform/FaultInjection.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick::test {

// A test on the XFS volume with its own folder, HOME, TZ, support folder and
// journal, compressing to the emulated form (XFS has no transparent
// compression). Fails under CI and skips elsewhere when the volume is missing.
class JournalVolumeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // The common set-up on a given volume; `emulated` turns the test-only
    // emulated form on for the test.
    void setUpOn(const std::optional<std::string>& volume, const std::string& what, bool emulated);

    std::optional<std::string> volume_;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<ScopedEnv> home_, tz_, support_;
    std::shared_ptr<Journal> journal_;
};

// The same on the btrfs volume, where the kernel compresses (the native form).
class NativeJournalTest : public JournalVolumeTest {
protected:
    void SetUp() override;
};

// The whole file as the platform layer reads it (a compressed file as its plain bytes).
std::vector<std::uint8_t> readThroughLayer(const std::string& path);

// Whether the file carries the attribute, the compression attributes included.
bool hasAttribute(const std::string& path, const char* name);

// A fault that keeps a first journal entry from being saved: the kind, which
// call of it fails, and the step the error names.
struct EntrySaveFault {
    sys::FaultKind kind;
    int nth;
    std::string step;
};

// Every way the save of a new entry can fail, the folder flush after its
// rename included. Flushes in order: the entry, then the folder after the
// rename (which makes the clone's name durable too).
std::vector<EntrySaveFault> entrySaveFaults();

// The hook's steps an uninterrupted compression of `path` passes, in their
// order, each once: the points where a compression of such a file can stop.
std::vector<OperationStep> compressionSteps(const std::shared_ptr<Journal>& journal, const std::string& path);

// A compression of `path` in a child process that dies at `crashAt`.
void compressCrashingAt(const std::shared_ptr<Journal>& journal, const std::string& path, OperationStep crashAt);

// Names in the journal folder apart from the lock file.
std::set<std::string> journalFiles(const Journal& journal);

}  // namespace tarnwick::test
