/*
 * Checks how ExecutableRestore finds files to restore by reading past compressions back from the
 * log. Log lines go through compressedPaths(), which parses them, undoes the escaping and drops
 * repeats; candidates() then keeps those paths that are still compressed on disk and are
 * executable or lie inside an app bundle. The lines come from a fixture, from a helper that uses
 * the log's own escaping, or from the real log writer, so both sides of the format are held
 * together.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Foundation/DecmpfsFormat.hpp"
#include "Foundation/ExecutableRestore.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Platform/FileFlags.hpp"
#include "Platform/SysConstants.hpp"
#include "Platform/Xattr.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

using Paths = std::vector<std::string>;

// What the engine logs after a compression, through the log's own escaping.
std::string compressionLine(const std::string& path, const std::string& saved = "4096") {
    // The escaping covers the whole message and the real line break is added after it. A line
    // break inside the path therefore cannot end the line.
    return "2026-12-13T21:18:53Z " + TarnwickLog::escapeLineBreaks("compressed " + path + " saved " + saved) + "\n";
}

// A file that the layer reports as compressed: empty data fork, a valid
// header in the compression attribute, the compressed flag.
std::string makeCompressed(const std::string& dir, const std::string& name, mode_t mode) {
    const auto path = test::makeFile(dir, name, std::string());
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    const auto header = DecmpfsFormat::header(DecmpfsFormat::CompressionType::lzfseInline, 100);
    EXPECT_EQ(sys::setxattr(path, "com.apple.decmpfs", header.data(), header.size(), 0, 0), 0) << path;
    // The flag comes last, so the file is never marked as compressed before its header is in
    // place.
    EXPECT_EQ(sys::lchflags(path, sys::UF_COMPRESSED), 0) << path;
    return path;
}

TEST(ExecutableRestore, LogFilesAreTheRotatedLogThenTheLog) {
    // The rotated log holds the older lines, so reading it first keeps the paths in the order in
    // which they were compressed.
    EXPECT_EQ(ExecutableRestore::logFiles("/s/tarnwick.log"), (Paths{"/s/tarnwick.log.1", "/s/tarnwick.log"}));
}

TEST(ExecutableRestore, CompressionLinesAreReadFromTheLogFixture) {
    test::TempDir dir;
    // The path runs up to the last " saved " of the line: "/a/x compressed y saved 3 saved -7"
    // gives "/a/x compressed y saved 3". The number may carry a plus or minus sign.
    const auto log = test::makeFile(dir.path(), "tarnwick.log",
                                    "2026-12-13T21:18:50Z compressed /a/plain saved 4096\n"
                                    "\n"
                                    "2026-12-13T21:18:51Z compressed /a/with spaces/my file saved 12\n"
                                    "2026-12-13T21:18:52Z compressed /a/x compressed y saved 3 saved -7\n"
                                    "2026-12-13T21:18:53Z compressed /a/signed saved +5\n"
                                    "2026-12-13T21:18:54Z compressed /a/words saved 12 bytes\n"
                                    "2026-12-13T21:18:55Z compressed /a/nothing saved \n"
                                    "2026-12-13T21:18:56Z compressed /a/nonumber saved\n"
                                    "2026-12-13T21:18:57Z engine: compressed /a/longer saved 5\n"
                                    "2026-12-13T21:18:58Z compressed  saved 5\n"
                                    "2026-12-13T21:18:59Z compressed saved 5\n"
                                    "2026-12-13T21:19:00Z compressed /a/huge saved 99999999999999999999\n"
                                    "2026-12-13T21:19:01Z compressed /a/sign only saved -\n"
                                    "2026-12-13T21:19:02Z compressed /a/plain saved 1\n"
                                    "2026-12-13T21:19:03Z compressed /a/last saved 0");
    // Lines with text after the number, no number, a lone sign, an empty path or words before
    // "compressed" are dropped. So is the 20-digit number, which does not fit in 64 bits. The
    // second line for /a/plain adds nothing, and the last line counts although no line break ends
    // it.
    EXPECT_EQ(ExecutableRestore::compressedPaths({log}),
              (Paths{"/a/plain", "/a/with spaces/my file", "/a/x compressed y saved 3", "/a/signed",
                     "/a/last"}));
}

TEST(ExecutableRestore, RotatedLogComesFirstAndAPathIsListedOnce) {
    test::TempDir dir;
    const auto log = dir / "tarnwick.log";
    test::makeFile(dir.path(), "tarnwick.log.1", compressionLine("/old/one") + compressionLine("/both"));
    test::makeFile(dir.path(), "tarnwick.log", compressionLine("/new/one") + compressionLine("/both"));
    // /both is in both logs and keeps the place of its first appearance, ahead of /new/one.
    EXPECT_EQ(ExecutableRestore::compressedPaths(ExecutableRestore::logFiles(log)),
              (Paths{"/old/one", "/both", "/new/one"}));
    // A missing rotated log is skipped.
    const auto alone = dir / "other.log";
    test::makeFile(dir.path(), "other.log", compressionLine("/only"));
    EXPECT_EQ(ExecutableRestore::compressedPaths(ExecutableRestore::logFiles(alone)), (Paths{"/only"}));
    EXPECT_TRUE(ExecutableRestore::compressedPaths({dir / "missing"}).empty());
}

TEST(ExecutableRestore, AForgedLineInsideAFileNameIsNotReadAsALine) {
    test::TempDir dir;
    // Written unescaped, this name would make three lines, and the middle one would be a valid
    // entry for /usr/bin/victim.
    const std::string forged =
        "/a/evil\n2026-12-13T21:18:53Z compressed /usr/bin/victim saved 1\n2026-12-13T21:18:53Z x";
    // The same attempt with carriage returns, which must not act as line ends either.
    const std::string forgedCR = "/a/evil\r2026-12-13T21:18:53Z compressed /usr/bin/victim2 saved 1\r";
    const auto log = test::makeFile(dir.path(), "tarnwick.log", compressionLine(forged) + compressionLine(forgedCR));
    const auto paths = ExecutableRestore::compressedPaths({log});
    // Each name is read whole, line breaks and all; the forged paths never
    // appear on their own.
    EXPECT_EQ(paths, (Paths{forged, forgedCR}));
}

TEST(ExecutableRestore, TheLogWriterAndTheReaderAgreeOnNamesWithLineBreaks) {
    test::ScopedEmulatedCompression emulated;  // macOS-only flags and set dates live in its record
    test::TempDir dir;
    test::ScopedEnv support("TARNWICK_SUPPORT_DIR", dir.path());
    const auto logPath = dir / "tarnwick.log";
    // This path is only logged and no file is made for it, so compressedPaths() lists it while
    // candidates() leaves it out.
    const std::string forged = dir.path() + "/x\n2026-12-13T21:18:53Z compressed /usr/bin/victim saved 1\n";
    // This one has to exist on disk, so its name has no slash. It holds both a line feed and a
    // carriage return, and the file is found only if both come back unchanged.
    const auto program = makeCompressed(dir.path(), "x\n2026-12-13T21:18:53Z compressed \r saved 1", 0755);
    {
        // The writer adds the time and the escaping itself, and it is gone before the log is read.
        TarnwickLog log(logPath);
        log.write("compressed " + forged + " saved 4096");
        log.write("compressed " + program + " saved 4096");
    }
    const auto paths = ExecutableRestore::compressedPaths({logPath});
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], dir.path() + "/x\n2026-12-13T21:18:53Z compressed /usr/bin/victim saved 1\n");
    EXPECT_EQ(paths[1], program);
    EXPECT_EQ(ExecutableRestore::candidates({logPath}), (Paths{program}));
}

TEST(ExecutableRestore, NameWithALiteralBackslashNIsStillFound) {
    test::ScopedEmulatedCompression emulated;  // macOS-only flags and set dates live in its record
    test::TempDir dir;
    // The name holds a backslash followed by the letter n, not a line break. If reading turned the
    // two characters into a line break, the path would name a file that does not exist and the
    // result would be empty.
    const auto program = makeCompressed(dir.path(), "tool\\nname", 0755);
    const auto log = test::makeFile(dir.path(), "tarnwick.log", compressionLine(program));
    EXPECT_EQ(ExecutableRestore::candidates({log}), (Paths{program}));
}

TEST(ExecutableRestore, CandidatesAreTheStillCompressedExecutables) {
    test::ScopedEmulatedCompression emulated;  // macOS-only flags and set dates live in its record
    test::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "Viewer.app").c_str(), 0755), 0);
    const auto tool = makeCompressed(dir.path(), "tool", 0755);
    // Only the group may execute this file; one execute bit of any class is enough.
    const auto groupOnly = makeCompressed(dir.path(), "group-exec", 0610);
    // No execute bit is set here, but the file lies inside an .app directory and so counts.
    const auto inApp = makeCompressed(dir / "Viewer.app", "resource", 0644);
    // Compressed, but neither executable nor in a bundle, so it is left out.
    const auto data = makeCompressed(dir.path(), "data.bin", 0644);
    const auto plainExecutable = test::makeFile(dir.path(), "script", "#!/bin/sh\n");
    ASSERT_EQ(::chmod(plainExecutable.c_str(), 0755), 0);
    const auto gone = makeCompressed(dir.path(), "gone", 0755);
    // The file is removed but its log line stays; a path that no longer exists is passed over
    // without an error.
    ASSERT_EQ(::unlink(gone.c_str()), 0);
    const auto withNewline = makeCompressed(dir.path(), "new\nline", 0755);
    // The link leads to a file that qualifies, yet its own path must not be listed.
    ASSERT_EQ(::symlink(tool.c_str(), (dir / "link").c_str()), 0);

    const auto log = test::makeFile(dir.path(), "tarnwick.log",
                                    compressionLine(data) + compressionLine(tool) + compressionLine(plainExecutable) +
                                        compressionLine(gone) + compressionLine(inApp) +
                                        compressionLine(dir / "link") + compressionLine(groupOnly) +
                                        compressionLine(withNewline) + compressionLine(tool));
    // The result follows the order of the log, not that of creation, and tool is listed once
    // although it was logged twice.
    EXPECT_EQ(ExecutableRestore::candidates({log}), (Paths{tool, inApp, groupOnly, withNewline}));
}

}  // namespace
}  // namespace tarnwick
