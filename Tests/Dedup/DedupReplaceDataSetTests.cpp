#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

#include "DedupFixture.hpp"
#include "Foundation/FileOperations.hpp"
#include "Foundation/Journal.hpp"

namespace tarnwick::test {
namespace {

// One buffer for all files: a fresh 1 MiB for each of 20,000 files, zeroed
// and mapped anew, costs minutes under the address sanitizer.
std::string sha256Of(const std::string& path, std::vector<char>& buffer) {
    std::ifstream in(path, std::ios::binary);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    return std::string(reinterpret_cast<char*>(digest), length);
}

std::map<std::string, std::string> digestsUnder(const std::string& root) {
    std::map<std::string, std::string> out;
    std::vector<char> buffer(1 << 20);
    for (const auto& item : std::filesystem::recursive_directory_iterator(root))
        if (item.is_regular_file()) out[item.path().string()] = sha256Of(item.path().string(), buffer);
    return out;
}

// Free bytes as df shows them, after the volume wrote out what it holds.
std::int64_t freeBytes(const std::string& path) {
    ::sync();
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return -1;
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

// What df shows once the volume has settled: XFS frees the blocks of
// unlinked files in the background, so the figure may still move for a while
// after the last replacement.
std::int64_t settledFreeBytes(const std::string& path) {
    std::int64_t last = freeBytes(path);
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::int64_t now = freeBytes(path);
        if (now == last) break;
        last = now;
    }
    return last;
}

// The generated data set (20,000 files, 30 % of them copies; a quarter of the
// bytes of the finding test, to keep the suite quick) on a volume
// that clones: replacing every copy found frees what the volume then shows
// as freed, within 1 %, and no file reads differently.
class DedupReplaceDataSet : public DedupFixture {
protected:
    void replaceAllOn(const std::string& volume) {
        const std::string generator =
            (std::filesystem::path(__FILE__).parent_path() / "data/gen_dataset.py").string();
        ASSERT_TRUE(std::filesystem::exists(generator)) << generator;
        const std::string root = volume + "/set";
        const std::string command = "python3 '" + generator + "' '" + root + "' --files 20000 --bytes 256MiB > /dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::ifstream in(volume + "/manifest.json");
        ASSERT_TRUE(in.good());
        const auto manifest = nlohmann::json::parse(in);
        ASSERT_EQ(manifest.at("files").get<int>(), 20000);

        const auto before = digestsUnder(root);
        ASSERT_EQ(before.size(), 20000u);

        const DedupConfig cfg = config(16384, {root});
        walk(cfg);
        const DedupReport report = check(cfg);
        ASSERT_GT(report.copyCount, 100);

        auto journal = std::make_shared<Journal>(volume + "/journal");
        FileOperations operations(journal);
        const std::int64_t freeBefore = settledFreeBytes(volume);
        std::int64_t saved = 0;
        std::int64_t replaced = 0;
        for (const auto& group : report.groups) {
            for (const auto& copy : group.copies) {
                const auto outcome = operations.replaceWithClone(copy.path, group.source.path);
                ASSERT_EQ(outcome.kind, DedupOutcome::Kind::replaced) << copy.path << ": " << outcome.reason;
                saved += outcome.savedBytes;
                ++replaced;
            }
        }
        EXPECT_EQ(replaced, report.copyCount);
        EXPECT_TRUE(journal->pending().empty());
        const std::int64_t freed = settledFreeBytes(volume) - freeBefore;
        EXPECT_GT(saved, 32 << 20);
        EXPECT_NEAR(static_cast<double>(freed), static_cast<double>(saved), static_cast<double>(saved) * 0.01)
            << "df shows " << freed << " bytes freed, the replacements report " << saved;

        EXPECT_TRUE(digestsUnder(root) == before);
        std::filesystem::remove_all(root);
    }
};

TEST_F(DedupReplaceDataSet, ReplacingEveryCopyFreesWhatDfShowsOnXfs) {
    TARNWICK_REQUIRE_XFS(volume);
    replaceAllOn(volume.path());
}

TEST_F(DedupReplaceDataSet, ReplacingEveryCopyFreesWhatDfShowsOnBtrfs) {
    TARNWICK_REQUIRE_BTRFS(volume);
    replaceAllOn(volume.path());
}

}  // namespace
}  // namespace tarnwick::test
