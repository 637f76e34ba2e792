#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "Foundation/Clock.hpp"
#include "Foundation/FormatKnowledge.hpp"
#include "Foundation/PlatformPorts.hpp"
#include "Foundation/TimeMachine.hpp"
#include "Platform/ResolvedPaths.hpp"
#include "Platform/Sys.hpp"
#include "Platform/WalIndexVfs.hpp"
#include "Settings/Eligibility.hpp"
#include "Settings/Settings.hpp"
#include "Settings/SettingsFile.hpp"
#include "Settings/WastePatternSetting.hpp"
#include "Store/StateStore.hpp"
#include "Waste/WasteEntry.hpp"
#include "Waste/WasteMatcher.hpp"

namespace tarnwick {
namespace {

// Calls the worker thread made since it started; -1 while there is none.
std::atomic<long> exitCalls{-1};
// A folder of the exiting process's own, removed at its very end.
char exitFolder[64] = "";
std::atomic<bool> exitStop{false};
std::atomic<bool> exitStopped{false};
// The connection the database case leaves open, still reachable at the end.
sqlite3* exitDatabase = nullptr;

// Registered before any cache of the platform layer exists, so it runs after
// their ends: it lets the worker go on until it has used its cache again.
void letTheWorkerGoOn() {
    if (exitCalls.load() < 0) return;
    const long at = exitCalls.load();
    while (exitCalls.load() < at + 200) std::this_thread::yield();
    // The worker stops before its folder goes.
    exitStop.store(true);
    while (!exitStopped.load()) std::this_thread::yield();
    std::error_code ignored;
    std::filesystem::remove_all(exitFolder, ignored);
}

// Uses a cache from another thread while the process exits, as a walk that
// outlives the engine does, and exits 0.
[[noreturn]] void exitWhileUsing(const std::function<void(const std::string&)>& use) {
    std::strcpy(exitFolder, "/tmp/tarnwick-exit.XXXXXX");
    if (!::mkdtemp(exitFolder)) std::_Exit(3);
    const std::string in = exitFolder;
    exitCalls.store(0);
    std::thread([use, in] {
        while (!exitStop.load()) {
            use(in);
            exitCalls.fetch_add(1);
        }
        exitStopped.store(true);
    }).detach();
    while (exitCalls.load() < 50) std::this_thread::yield();
    std::exit(0);
}

// What the platform layer remembers between calls (volume identities, open
// descriptors' states, which devices compress, databases' indexes) and the
// shared values the walks read (the system clock, the standard ports, the
// default rules and folders, the fixed lists of names) stay usable while the
// process exits: a walk of a folder that does not answer may still run then,
// and a value freed under it damages the heap.
TEST(ExitDeathTest, TheCachesOutliveTheExit) {
    // Each case runs in a fresh process, where this comes before any cache.
    std::atexit(letTheWorkerGoOn);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A file that is there without a test volume: this program.
    const std::string file = std::filesystem::read_symlink("/proc/self/exe");
    const auto status = [&file] {
        sys::FileStatus now;
        if (sys::lstat(file, &now) != 0) std::_Exit(4);
        return now;
    };
    struct Case {
        const char* name;
        std::function<void(const std::string& folder)> use;
    };
    const Case cases[] = {
        {"volume keys", [&](const std::string&) { (void)sys::volumeKey(status().dev, file); }},
        {"volume identities", [&](const std::string&) { (void)sys::volumeIdentity(status(), file); }},
        {"descriptor states",
         [&](const std::string&) {
             const int fd = sys::open(file, O_RDONLY);
             (void)sys::noCache(fd);
             (void)sys::close(fd);
         }},
        {"compressing devices", [&](const std::string&) { (void)status(); }},
        {"database indexes",
         [](const std::string& in) {
             const std::string database = in + "/state.db";
             // Opened once and left open: its index stays in the cache.
             static const bool opened = [&database] {
                 return sqlite3_open_v2(database.c_str(), &exitDatabase, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                        WalIndexVfs::name()) == SQLITE_OK &&
                        sqlite3_exec(exitDatabase, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);",
                                     nullptr, nullptr, nullptr) == SQLITE_OK;
             }();
             if (!opened || !WalIndexVfs::indexPath(database)) std::_Exit(5);
         }},
        {"resolved paths",
         [](const std::string& in) {
             std::string real;
             (void)sys::ResolvedPaths::resolved(in, &real);
         }},
        {"system clock", [](const std::string&) { (void)Clock::system()->now(); }},
        {"standard ports", [](const std::string&) { (void)PlatformPorts::standard().openFiles; }},
        {"sandboxed ports", [](const std::string&) { (void)PlatformPorts::sandboxed().scope; }},
        {"default rules", [](const std::string&) { (void)std::vector<SettingsRule>(Settings::defaultRules()); }},
        {"media rules", [](const std::string&) { (void)std::vector<SettingsRule>(Settings::mediaSkips()); }},
        {"code rules", [](const std::string&) { (void)std::vector<SettingsRule>(Settings::codeSkips()); }},
        {"cloud rules", [](const std::string&) { (void)std::vector<SettingsRule>(Settings::cloudSkips()); }},
        {"duplicate sources",
         [](const std::string&) { (void)std::vector<std::string>(Settings::defaultDedupSources()); }},
        {"user folders", [](const std::string&) { (void)UserFolders(Settings::userFolders()); }},
        {"cloud client folders",
         [](const std::string&) { (void)std::vector<std::string>(UserFolders::cloudClientFolders()); }},
        {"backup names",
         [](const std::string&) { (void)TimeMachine::isBackupPath("/Volumes/x/Backups.backupdb.previous"); }},
        {"compressed extensions", [](const std::string&) { (void)FormatKnowledge::hasCompressedExtension("a.txt"); }},
        {"executable magics", [](const std::string&) {
             const std::uint8_t head[4] = {1, 2, 3, 4};
             (void)Eligibility::hasExecutableMagic(head);
         }},
        {"waste folder forms",
         [](const std::string&) {
             const auto form = WasteMatcher::folder("node_modules (folder next to package.json or yarn.lock)");
             if (!form || form->markers.size() != 2) std::_Exit(6);
         }},
        {"waste cache places",
         [](const std::string&) {
             WasteEntry entry;
             entry.pattern = "~/.cache/thumbnails";
             (void)WasteMatcher::expand(entry);
         }},
        {"state store schema", [](const std::string& in) { StateStore store(in + "/store.db"); }},
        {"old file categories", [](const std::string&) { (void)WasteEntry::oldFileCategories().count("logs"); }},
        {"settings keys", [](const std::string&) {
             (void)std::vector<std::string>(SettingsFile::v1Keys());
             (void)std::vector<std::string>(SettingsRule::keys());
             (void)std::vector<std::string>(WastePatternSetting::keys());
         }},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(exitWhileUsing(c.use), testing::ExitedWithCode(0), "") << c.name;
    }
}

}  // namespace
}  // namespace tarnwick
