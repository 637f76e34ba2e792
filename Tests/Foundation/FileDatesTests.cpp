/*
 * Checks that the four stamps of FileDates survive a trip through JSON and through the file
 * system, by path and by descriptor. The JSON cases start from one shared constant and remove keys
 * to see decoding fail. The file cases apply dates and read them back, or make a chosen date write
 * fail through a scoped fault and look at the error and at what had already changed.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Foundation/FileDates.hpp"
#include "Platform/PosixError.hpp"
#include "Platform/Sys.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

// The four stamps differ from one another, so two swapped ones would show. The order is birth,
// modified, accessed, added; 1 and 999999999 are the lowest non-zero and the highest nanoseconds.
const FileDates sample{{1000000001, 123456789}, {1600000000, 1}, {1700000000, 999999999}, {1200000000, 500}};

TEST(FileDates, JsonRoundTripsAndNamesEveryStamp) {
    nlohmann::json j = sample;
    // The library keeps object keys sorted, so accessed comes first and nsec stands before sec,
    // whatever order they were stored in.
    EXPECT_EQ(j.dump(), R"({"accessed":{"nsec":999999999,"sec":1700000000},"added":{"nsec":500,"sec":1200000000},)"
                        R"("birth":{"nsec":123456789,"sec":1000000001},"modified":{"nsec":1,"sec":1600000000}})");
    EXPECT_EQ(j.get<FileDates>(), sample);
    // Other keys are ignored.
    j["extra"] = 1;
    EXPECT_EQ(j.get<FileDates>(), sample);
}

TEST(FileDates, JsonMissingAnyStampOrFieldFailsToDecode) {
    for (const char* key : {"birth", "modified", "accessed", "added"}) {
        nlohmann::json j = sample;
        j.erase(key);
        EXPECT_THROW(j.get<FileDates>(), nlohmann::json::exception) << key;
    }
    for (const char* field : {"sec", "nsec"}) {
        nlohmann::json j = sample;
        j["added"].erase(field);
        EXPECT_THROW(j.get<FileDates>(), nlohmann::json::exception) << field;
    }
}

TEST(FileDates, AppliedDatesReadBackToTheNanosecond) {
    test::ScopedEmulatedCompression emulated;  // macOS-only flags and set dates live in its record
    test::TempDir dir;
    auto path = test::makeFile(dir.path(), "f", "x");
    sample.apply(path);
    EXPECT_EQ(FileDates::read(path), sample);
    sys::UniqueFd fd(sys::open(path, O_RDWR));
    const FileDates other{{5, 6}, {7, 8}, {9, 10}, {11, 12}};
    // Values unlike the first set, so stamps left over from the write by path could not pass.
    other.apply(fd.get());
    EXPECT_EQ(FileDates::read(fd.get()), other);
}

// The three writes stop at the first failure: birth is written, the rest not.
TEST(FileDates, AFailedSecondWriteLeavesOnlyTheBirthTimeChanged) {
    test::ScopedEmulatedCompression emulated;  // macOS-only flags and set dates live in its record
    test::TempDir dir;
    auto path = test::makeFile(dir.path(), "f", "x");
    sys::UniqueFd fd(sys::open(path, O_RDWR));
    const FileDates before = FileDates::read(fd.get());
    {
        sys::testing::ScopedFault fault(sys::FaultKind::dateWrite, 2, EIO);
        try {
            sample.apply(fd.get());
            FAIL() << "no error";
        } catch (const PosixError& e) {
            EXPECT_EQ(e.op(), "set added time");
            EXPECT_EQ(e.code(), EIO);
        }
    }
    const FileDates after = FileDates::read(fd.get());
    EXPECT_EQ(after.birth, sample.birth);
    EXPECT_EQ(after.added, before.added);
    EXPECT_EQ(after.modified, before.modified);
    EXPECT_EQ(after.accessed, before.accessed);
}

TEST(FileDates, EachStepNamesItself) {
    test::TempDir dir;
    auto path = test::makeFile(dir.path(), "f", "x");
    const char* steps[] = {"set birthtime", "set added time", "set mtime/atime"};
    // A new fault in each round counts the writes from one again: with n at 2 the birth time
    // passes and the added time fails, which is steps[1].
    for (int n = 1; n <= 3; ++n) {
        sys::testing::ScopedFault fault(sys::FaultKind::dateWrite, n, EPERM);
        try {
            sample.apply(path);
            FAIL() << "no error";
        } catch (const PosixError& e) {
            EXPECT_EQ(e.op(), steps[n - 1]);
        }
    }
}

TEST(FileDates, AMissingFileFailsToRead) {
    test::TempDir dir;
    try {
        FileDates::read(dir / "missing");
        FAIL() << "no error";
    } catch (const PosixError& e) {
        EXPECT_EQ(e.op(), "getattrlist dates");
        EXPECT_EQ(e.code(), ENOENT);
    }
}

}  // namespace
}  // namespace tarnwick
