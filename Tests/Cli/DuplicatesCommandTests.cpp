#include <sys/stat.h>

#include "CliFixture.hpp"

namespace tarnwick::test {
namespace {

using DuplicatesCommand = CliTest;

TEST_F(DuplicatesCommand, ChecksAndPrintsTheStoredReport) {
    const std::string work = home / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    makeFile(work, "one.bin", seededBytes(3 << 20, 1));
    makeFile(work, "two.bin", seededBytes(3 << 20, 1));
    makeFile(work, "other.bin", seededBytes(3 << 20, 2));
    writeSettings(R"({"version": 2, "include": [")" + work + R"("], "dedupMinAgeDays": 0, "rules": []})");

    auto before = ToolProcess::run({"duplicates"});
    ASSERT_EQ(before.status, 0) << before.err;
    EXPECT_EQ(before.out, "No duplicate check yet; \"tarnwick duplicates --check\" runs one now.\n");

    auto checked = ToolProcess::run({"duplicates", "--check"});
    ASSERT_EQ(checked.status, 0) << checked.err;
    const std::string group = "1 group, 1 copy; replacing them would free 3.1 MB\n\n"
                              "1. 3.1 MB each, frees 3.1 MB\n"
                              "   keep  " + work + "/one.bin\n"
                              "   copy  " + work + "/two.bin\n";
    EXPECT_NE(checked.out.find(group), std::string::npos) << checked.out;
    EXPECT_EQ(checked.out.rfind("Checked ", 0), 0u) << checked.out;

    auto stored = ToolProcess::run({"duplicates"});
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(stored.out, checked.out);
}

TEST_F(DuplicatesCommand, RefusesWhenOffAndOnWrongUsage) {
    writeSettings(R"({"version": 2, "dedupMode": "off"})");
    auto off = ToolProcess::run({"duplicates", "--check"});
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(off.err, "tarnwick duplicates: duplicates are off in the settings (dedupMode)\n");

    auto wrong = ToolProcess::run({"duplicates", "--bogus"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.err.find("unexpected argument \"--bogus\""), std::string::npos) << wrong.err;
}

}  // namespace
}  // namespace tarnwick::test
