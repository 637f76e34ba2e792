/*
 * Checks the extended attribute calls of the sys layer, which take macOS arguments (a position and
 * options) and keep macOS names on a Linux file under the "user." prefix. rawAttributeNames shows
 * what is stored on the file and listedNames what the layer admits to, so comparing the two shows
 * what is hidden. Failures are told by -1 and errno, which each test reads straight after the
 * call, before another call can change it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Platform/Sys.hpp"
#include "PlatformSupport.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

// Passed as an option, this makes the two compression attributes of a compressed file reachable.
constexpr int show = sys::xattrShowCompression;

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(Xattr, MacNamesLiveInTheUserNamespaceAndTheLayersOwnNamesNeverShow) {
    test::ScopedEmulatedCompression emulated;  // macOS-only flags and set dates live in its record
    test::TempDir dir;
    auto path = test::makeFile(dir.path(), "f", "x");
    const std::string value = "hello";
    // The last two arguments are the position, 0 for the start of the value, and the options.
    ASSERT_EQ(sys::setxattr(path, "com.apple.FinderInfo", value.data(), value.size(), 0, sys::xattrNoFollow), 0);
    ASSERT_EQ(sys::setxattr(path, "com.apple.decmpfs", value.data(), value.size(), 0, sys::xattrNoFollow), 0);
    ASSERT_EQ(sys::setxattr(path, "com.apple.ResourceFork", value.data(), value.size(), 0, sys::xattrNoFollow), 0);
    ASSERT_EQ(sys::lchflags(path, sys::UF_HIDDEN), 0);  // writes the layer's record

    auto raw = test::rawAttributeNames(path);
    EXPECT_TRUE(contains(raw, "user.com.apple.FinderInfo"));
    EXPECT_TRUE(contains(raw, "user.tarnwick.meta"));

    auto listed = test::listedNames(path, sys::xattrNoFollow);
    // The order of a listing is not relied on; sorting puts capitals before small letters, hence
    // decmpfs last.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"com.apple.FinderInfo", "com.apple.ResourceFork", "com.apple.decmpfs"}));

    std::string out(16, '\0');
    ssize_t n = sys::getxattr(path, "com.apple.FinderInfo", out.data(), out.size(), 0, sys::xattrNoFollow);
    // A failed read gives -1; clamping it to 0 compares an empty string with the value instead of
    // casting -1 to a huge length.
    EXPECT_EQ(out.substr(0, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), value);
}

TEST(Xattr, TheLayersOwnNamesAreOutOfReach) {
    test::TempDir dir;
    auto path = test::makeFile(dir.path(), "f", "x");
    sys::UniqueFd fd(sys::open(path, O_RDWR));
    char byte = 0;
    // The names are given without the "user." prefix, as a caller would give them. The answer is
    // EINVAL, not ENODATA, so the name itself is refused whether or not the attribute exists, for
    // writing, reading and removing alike.
    EXPECT_EQ(sys::fsetxattr(fd.get(), "tarnwick.meta", &byte, 1, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sys::fgetxattr(fd.get(), "tarnwick.meta", nullptr, 0, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sys::fremovexattr(fd.get(), "tarnwick.rsrc", 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Xattr, MacOSCallContract) {
    test::TempDir dir;
    auto path = test::makeFile(dir.path(), "f", "x");
    sys::UniqueFd fd(sys::open(path, O_RDWR));
    const std::string value = "value";
    // Absent: ENODATA (ENOATTR on macOS), for reads and removals alike.
    EXPECT_EQ(sys::fgetxattr(fd.get(), "com.example.a", nullptr, 0, 0, 0), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(sys::fremovexattr(fd.get(), "com.example.a", 0), -1);
    EXPECT_EQ(errno, ENODATA);
    // Positions belong to the resource fork only.
    EXPECT_EQ(sys::fsetxattr(fd.get(), "com.example.a", value.data(), value.size(), 4, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    // Create and replace.
    EXPECT_EQ(sys::fsetxattr(fd.get(), "com.example.a", value.data(), value.size(), 0, sys::xattrReplace), -1);
    EXPECT_EQ(errno, ENODATA);
    // The order of the calls counts: replace fails while the name is absent, the first create
    // makes it, the second finds it there, and the size query below then reports the five bytes of
    // "value".
    EXPECT_EQ(sys::fsetxattr(fd.get(), "com.example.a", value.data(), value.size(), 0, sys::xattrCreate), 0);
    EXPECT_EQ(sys::fsetxattr(fd.get(), "com.example.a", value.data(), value.size(), 0, sys::xattrCreate), -1);
    EXPECT_EQ(errno, EEXIST);
    // Size query, then a buffer too small.
    EXPECT_EQ(sys::fgetxattr(fd.get(), "com.example.a", nullptr, 0, 0, 0), 5);
    // Two bytes for a value of five: the call must fail rather than hand back a shortened value.
    char small[2];
    EXPECT_EQ(sys::fgetxattr(fd.get(), "com.example.a", small, sizeof small, 0, 0), -1);
    EXPECT_EQ(errno, ERANGE);
    // The no-follow option belongs to path forms.
    EXPECT_EQ(sys::fgetxattr(fd.get(), "com.example.a", nullptr, 0, 0, sys::xattrNoFollow), -1);
    EXPECT_EQ(errno, EINVAL);
}

// As on macOS, a compressed file hides its two compression attributes unless
// the caller asks for them.
TEST(Xattr, ACompressedFileHidesItsCompressionAttributesWithoutTheOption) {
    test::ScopedEmulatedCompression emulated;  // macOS-only flags and set dates live in its record
    TARNWICK_REQUIRE_XFS(dir);
    auto bytes = test::seededBytes(100000, 1);
    auto path = test::makeFile(dir.path(), "f", bytes);
    test::compressInPlace(path, bytes, false);
    // Opened after the compression, so the descriptor is for the file in its compressed state.
    sys::UniqueFd fd(sys::open(path, O_RDWR));

    for (const char* name : {sys::decmpfsXattrName, sys::resourceForkXattrName}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(sys::fgetxattr(fd.get(), name, nullptr, 0, 0, 0), -1);
        EXPECT_EQ(errno, ENODATA);
        // The same name is found with the option, so the ENODATA above means hidden, not missing.
        EXPECT_GT(sys::fgetxattr(fd.get(), name, nullptr, 0, 0, show), 0);
        char byte = 0;
        // Reading and removing pretend the attribute is absent, but a write cannot: it is refused
        // with EPERM, since success would damage the compressed content.
        EXPECT_EQ(sys::fsetxattr(fd.get(), name, &byte, 1, 0, 0), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(sys::fremovexattr(fd.get(), name, 0), -1);
        EXPECT_EQ(errno, ENODATA);
    }
    EXPECT_TRUE(test::listedNames(path, sys::xattrNoFollow).empty());
    auto shown = test::listedNames(path, sys::xattrNoFollow | show);
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, (std::vector<std::string>{"com.apple.ResourceFork", "com.apple.decmpfs"}));

    // With the option, removal reaches them; the file then reads as empty.
    EXPECT_EQ(sys::fremovexattr(fd.get(), sys::decmpfsXattrName, show), 0);
    EXPECT_EQ(sys::fremovexattr(fd.get(), sys::resourceForkXattrName, show), 0);
    auto raw = test::rawAttributeNames(path);
    // The resource fork is matched by prefix, so a stored name with something after
    // "user.tarnwick.rsrc" would be caught as well; the other name is matched whole.
    EXPECT_FALSE(std::any_of(raw.begin(), raw.end(), [](const std::string& n) {
        return n.rfind("user.tarnwick.rsrc", 0) == 0 || n == "user.tarnwick.decmpfs";
    }));
}

TEST(Xattr, PathFormsFollowALinkOnlyWithoutTheNoFollowOption) {
    test::TempDir dir;
    auto target = test::makeFile(dir.path(), "target", "x");
    ASSERT_EQ(::symlink(target.c_str(), (dir / "link").c_str()), 0);
    const std::string value = "v";
    // Options of 0 follow the link, so the attribute lands on the target, where the next line
    // finds its one byte.
    ASSERT_EQ(sys::setxattr(dir / "link", "com.example.a", value.data(), value.size(), 0, 0), 0);
    EXPECT_EQ(sys::getxattr(target, "com.example.a", nullptr, 0, 0, sys::xattrNoFollow), 1);
    // With the option the link itself is asked, and it carries no such attribute.
    EXPECT_EQ(sys::getxattr(dir / "link", "com.example.a", nullptr, 0, 0, sys::xattrNoFollow), -1);
}

}  // namespace
}  // namespace tarnwick
