/*
 * Checks that a PosixError keeps its step and code, joins them into one message and can be caught
 * as TarnwickError.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "Platform/PosixError.hpp"

namespace tarnwick {
namespace {

TEST(PosixError, DescriptionIsStepMessageAndNumber) {
    PosixError e("fsetxattr rsrc", ENOSPC);
    EXPECT_EQ(e.op(), "fsetxattr rsrc");
    EXPECT_EQ(e.code(), ENOSPC);
    // strerrordesc_np gives the untranslated text, so the expected message does not depend on the
    // locale.
    std::string expected = std::string("fsetxattr rsrc: ") + ::strerrordesc_np(ENOSPC) + " (errno " +
                           std::to_string(ENOSPC) + ")";
    EXPECT_EQ(e.description(), expected);
    EXPECT_STREQ(e.what(), expected.c_str());
}

TEST(PosixError, IsCaughtAsTheProjectBase) {
    try {
        throw PosixError("compressed flag lost", EIO);
    } catch (const TarnwickError& e) {
        EXPECT_NE(std::string(e.what()).find("compressed flag lost: "), std::string::npos);
    }
}

}  // namespace
}  // namespace tarnwick
