/*
 * Checks the default settings on Linux and that a settings file from another platform loads
 * unchanged. The first test writes a user-dirs.dirs file into a temporary folder, reads it with
 * UserFolders::read and passes the result to Settings::defaultRules, so each case is followed from
 * file text to rule list. The second test takes the defaults from the environment instead, then
 * parses a JSON text with macOS paths. ruleGlobs turns rules into plain strings for both, so one
 * comparison covers content and order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Settings/Settings.hpp"
#include "Settings/SettingsFile.hpp"
#include "Settings/UserFolders.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

using test::makeFile;
using test::ScopedEnv;
using test::TempDir;

std::vector<std::string> ruleGlobs(const std::vector<SettingsRule>& rules) {
    std::vector<std::string> out;
    for (const auto& rule : rules) out.push_back(rule.glob.value_or(rule.executable ? "<executable>" : "<none>"));
    return out;
}

// The defaults on Linux: the home folder as the only root, the media folders
// of xdg-user-dirs, the usual cloud-synchronised folders.
TEST(LinuxDefaults, FollowTheUserDirsFileAndFallBackToTheUsualNames) {
    TempDir home;
    const std::string config = home / "config";
    // The same list holds for every case: user-dirs.dirs has no influence on it. Only the last
    // entry depends on an argument, the run folder given to UserFolders::read.
    const std::vector<std::string> cloud = {"~/Dropbox", "~/Nextcloud", "~/ownCloud", "~/OneDrive", "~/pCloudDrive",
                                            "~/MEGA",    "~/Insync",    "~/Google Drive", "/run/user/4242/gvfs"};
    struct Case {
        const char* what;
        std::optional<std::string> userDirs;  // nothing: no file
        std::vector<std::string> media;       // music, videos, pictures
    };
    // Each entry falls back on its own. In the third case the file names no videos folder, so
    // "~/Videos" stands beside the two paths it does set; the absolute path loses its home prefix
    // and trailing slash and becomes "~/Tunes".
    const std::vector<Case> cases = {
        {"no user-dirs.dirs", std::nullopt, {"~/Music", "~/Videos", "~/Pictures"}},
        {"localised names, one outside the home folder",
         "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
         "XDG_MUSIC_DIR=\"$HOME/Musik\"\nXDG_VIDEOS_DIR=\"$HOME/Medien/Filme\"\nXDG_PICTURES_DIR=\"/data/Bilder\"\n",
         {"~/Musik", "~/Medien/Filme", "/data/Bilder"}},
        {"an absolute path inside the home folder, an escaped quote",
         "XDG_MUSIC_DIR=\"" + home.path() + "/Tunes/\"\nXDG_PICTURES_DIR=\"$HOME/My \\\"Pics\\\"\"\n",
         {"~/Tunes", "~/Videos", "~/My \"Pics\""}},
        {"entries turned off or unusable fall back",
         "XDG_MUSIC_DIR=\"$HOME/\"\nXDG_VIDEOS_DIR=$HOME/Unquoted\nXDG_PICTURES_DIR=\"$HOME/Pics[1]\"\n",
         {"~/Music", "~/Videos", "~/Pictures"}},
    };
    for (const auto& c : cases) {
        ::unlink((config + "/user-dirs.dirs").c_str());
        // The cases share one home, hence the unlink before this. From the third case on the
        // folder already exists, and the failing mkdir is harmless.
        if (c.userDirs) {
            ::mkdir(config.c_str(), 0700);
            makeFile(config, "user-dirs.dirs", *c.userDirs);
        }
        const UserFolders folders = UserFolders::read(home.path(), config, "/run/user/4242");
        EXPECT_EQ((std::vector<std::string>{folders.music, folders.videos, folders.pictures}), c.media) << c.what;
        EXPECT_EQ(folders.cloud, cloud) << c.what;

        // media, then the executable and bundle rules, then cloud; all skip rules.
        std::vector<std::string> expected = c.media;
        expected.push_back("<executable>");
        for (const char* suffix : {".app", ".framework", ".xpc", ".appex", ".bundle", ".plugin"})
            expected.push_back(std::string("**/*") + suffix + "/**");
        expected.insert(expected.end(), cloud.begin(), cloud.end());
        const auto rules = Settings::defaultRules(folders);
        EXPECT_EQ(ruleGlobs(rules), expected) << c.what;
        for (const auto& rule : rules) EXPECT_EQ(rule.action, SettingsRule::Action::skip) << c.what;
    }
}

TEST(LinuxDefaults, TheHomeFolderIsTheOnlyDefaultRootAndOldPathsStillLoad) {
    TempDir home;
    ScopedEnv homeEnv("HOME", home.path());
    EXPECT_EQ(Settings().include, std::vector<std::string>{home.path()});
    EXPECT_EQ(Settings().dedupSourceFolders, Settings::userFolders().cloud);
    // Three media folders, then seven fixed rules: one for executables and six for bundle
    // suffixes.
    EXPECT_EQ(Settings::defaultRules().size(), 3u + 7u + Settings::userFolders().cloud.size());

    // A file written on the original platform keeps its own values.
    const auto loaded = SettingsFile::parse(R"({"version": 7, "include": ["/Applications", "/Users/ann"],
        "rules": [{"action": "skip", "glob": "~/Library/Mobile Documents"}, {"action": "skip", "glob": "~/Movies"}],
        "dedupSourceFolders": ["~/Library/CloudStorage", "/Volumes/GoogleDrive"]})");
    // Exact equality also shows that no default is merged into a list the file sets.
    EXPECT_EQ(loaded.settings.include, (std::vector<std::string>{"/Applications", "/Users/ann"}));
    EXPECT_EQ(ruleGlobs(loaded.settings.rules), (std::vector<std::string>{"~/Library/Mobile Documents", "~/Movies"}));
    EXPECT_EQ(loaded.settings.dedupSourceFolders,
              (std::vector<std::string>{"~/Library/CloudStorage", "/Volumes/GoogleDrive"}));
}

}  // namespace
}  // namespace tarnwick
