#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "DedupFixture.hpp"

namespace tarnwick::test {
namespace {

using DedupDataSet = DedupFixture;

// The generated data set (20,000 files with a manifest of its duplicate
// groups): every group of files of at least the minimum size is found, and
// nothing else. Smaller files are left out of the comparison because the
// generator makes many files of a few bytes, which may match by chance.
TEST_F(DedupDataSet, GroupsEqualTheManifest) {
    const std::string generator =
        (std::filesystem::path(__FILE__).parent_path() / "data/gen_dataset.py").string();
    ASSERT_TRUE(std::filesystem::exists(generator)) << generator;
    const std::string root = work + "/set";
    const std::string command = "python3 '" + generator + "' '" + root + "' --files 20000 --bytes 1GiB > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(work + "/manifest.json");
    ASSERT_TRUE(in.good());
    const auto manifest = nlohmann::json::parse(in);

    const std::int64_t minSize = 65536;
    std::set<std::set<std::string>> expected;
    for (const auto& group : manifest.at("groups")) {
        std::set<std::string> paths;
        for (const auto& path : group) paths.insert(path.get<std::string>());
        if (static_cast<std::int64_t>(std::filesystem::file_size(*paths.begin())) >= minSize) expected.insert(paths);
    }
    ASSERT_GT(expected.size(), 100u);

    const DedupConfig cfg = config(minSize);
    walk(cfg);
    const DedupReport report = check(cfg);
    std::set<std::set<std::string>> found;
    for (const auto& group : report.groups) {
        std::set<std::string> paths{group.source.path};
        for (const auto& copy : group.copies) paths.insert(copy.path);
        found.insert(paths);
    }
    EXPECT_EQ(report.groupCount, static_cast<std::int64_t>(expected.size()));
    EXPECT_TRUE(found == expected);
    EXPECT_TRUE(report.blocked.empty());
}

}  // namespace
}  // namespace tarnwick::test
