/*
 * Checks a pool that lends byte buffers and takes them back when the holder goes out of scope.
 * Data addresses show whether storage was reused, and filling a buffer with a non-zero pattern
 * shows whether old bytes leak into the next loan.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "Foundation/ThreadBuffer.hpp"

namespace tarnwick {
namespace {

// Also true for an empty buffer, so the tests check the size separately.
bool allZero(const std::vector<std::uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(ThreadBuffer, AGivenBackBufferIsLentAgainZeroFilled) {
    const std::uint8_t* first = nullptr;
    {
        ThreadBuffer held(1 << 20);
        ASSERT_EQ(held.bytes().size(), 1u << 20);
        EXPECT_TRUE(allZero(held.bytes()));
        std::fill(held.bytes().begin(), held.bytes().end(), 0xAB);
        first = held.bytes().data();
    }
    // The smaller request must get the same storage back. The old pointer is only compared, not
    // read through.
    ThreadBuffer again(1000);
    EXPECT_EQ(again.bytes().data(), first);
    EXPECT_EQ(again.bytes().size(), 1000u);
    EXPECT_TRUE(allZero(again.bytes()));
}

TEST(ThreadBuffer, BuffersHeldAtOnceAreDistinctAndOtherThreadsHaveTheirOwn) {
    ThreadBuffer a(4096);
    ThreadBuffer b(4096);
    EXPECT_NE(a.bytes().data(), b.bytes().data());
    std::fill(a.bytes().begin(), a.bytes().end(), 1);
    EXPECT_TRUE(allZero(b.bytes()));

    const std::uint8_t* mine = nullptr;
    {
        // The first two buffers are still held, so this one is separate and lies idle once the
        // block ends. The other thread must not receive it, but the next loan on this thread must.
        ThreadBuffer lent(4096);
        mine = lent.bytes().data();
    }
    const std::uint8_t* theirs = nullptr;
    std::thread([&] {
        ThreadBuffer other(4096);
        theirs = other.bytes().data();
        EXPECT_TRUE(allZero(other.bytes()));
    }).join();
    ThreadBuffer back(4096);
    EXPECT_EQ(back.bytes().data(), mine);
    EXPECT_NE(theirs, mine);
}

TEST(ThreadBuffer, ABufferLentForReadingIsThePoolsOfTheSizeAskedAndLeavesTheNextZeroFilled) {
    const std::uint8_t* first = nullptr;
    {
        ThreadBuffer held(4096);
        first = held.bytes().data();
    }
    for (const std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{8192}}) {
        ThreadBuffer reading(size, ThreadBuffer::forReading);
        EXPECT_EQ(reading.bytes().size(), size);
        std::fill(reading.bytes().begin(), reading.bytes().end(), 0xCD);
        // 8192 bytes exceed the 4096 first lent, so the storage may have to move and its address
        // is not checked.
        if (size <= 4096) {
            EXPECT_EQ(reading.bytes().data(), first) << size;
        }
    }
    // As large as the last reading buffer, so any 0xCD left from it would show.
    ThreadBuffer again(8192);
    EXPECT_EQ(again.bytes().size(), 8192u);
    EXPECT_TRUE(allZero(again.bytes()));
}

TEST(ThreadBuffer, SizeZeroIsAnEmptyBuffer) {
    ThreadBuffer none(0);
    EXPECT_TRUE(none.bytes().empty());
}

}  // namespace
}  // namespace tarnwick
