#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sodium.h>

#include "HttpsFetcher.hpp"
#include "LocalWebServer.hpp"
#include "LumivaneController.hpp"
#include "ManualQueue.hpp"
#include "Support/TestVolumes.hpp"
#include "UpdateArchive.hpp"
#include "UpdateConfiguration.hpp"
#include "UpdateFiles.hpp"
#include "UpdateFixtures.hpp"
#include "UpdateService.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

std::string base64(const unsigned char* bytes, std::size_t length) {
    std::string out(sodium_base64_encoded_len(length, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

struct SigningKey {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    SigningKey() {
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(publicKey, secretKey);
    }
    std::string publicBase64() const { return base64(publicKey, sizeof publicKey); }
    std::string sign(const std::vector<std::uint8_t>& data) const {
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, data.data(), data.size(), secretKey);
        return base64(signature, sizeof signature);
    }
};

// The standard windows as a script: it records what was shown and accepts.
struct ScriptedDriver : UserDriver {
    std::vector<std::string> shown;
    std::vector<std::string> errors;
    UpdateItem offered;
    std::uint64_t lastProgress = 0;
    bool acceptOffer = true;
    bool acceptInstall = true;
    std::function<void()> onOffer;

    void showUpdateFound(const UpdateItem& item, std::function<void(FoundChoice)> reply) override {
        shown.push_back("found");
        offered = item;
        if (onOffer) onOffer();
        reply(acceptOffer ? FoundChoice::install : FoundChoice::later);
    }
    void showDownloadProgress(std::uint64_t received, std::uint64_t) override { lastProgress = received; }
    void showReadyToInstall(const UpdateItem&, std::function<void(bool)> reply) override {
        shown.push_back("ready");
        reply(acceptInstall);
    }
    void showUpToDate(const std::string&) override { shown.push_back("up to date"); }
    void showError(const std::string& message) override {
        shown.push_back("error");
        errors.push_back(message);
    }
    void dismiss() override { shown.push_back("dismissed"); }
};

class UpdateEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certificates = new test::TempDir();
        ASSERT_TRUE(test::makeSelfSignedCertificate(*certificates / "cert.pem", *certificates / "key.pem"))
            << "the openssl tool must make the test certificate";
    }
    static void TearDownTestSuite() {
        delete certificates;
        certificates = nullptr;
    }

    void SetUp() override {
        server = std::make_unique<test::LocalWebServer>(*certificates / "cert.pem", *certificates / "key.pem");
        ::setenv("TARNWICK_TEST_MARKER", (markers / "relaunched").c_str(), 1);
        bundle = test::makeInstalledPrefix(dir / "prefix", test::updateInfo(server->url("/feed.json"), key.publicBase64(), "1"));
        test::makeInstalledPrefix(dir / "build2", test::updateInfo(server->url("/feed.json"), key.publicBase64(), "2"));
        archive = UpdateArchive::pack(dir / "build2");
        fs::remove_all(dir / "build2");
        server->route("/tarnwick-2.twup", {200, std::string(archive.begin(), archive.end()), {}, {}});
        serveFeed(server->url("/tarnwick-2.twup"), archive.size(), key.sign(archive));
    }
    void TearDown() override { ::unsetenv("TARNWICK_TEST_MARKER"); }

    void serveFeed(const std::string& archiveURL, std::size_t length, const std::string& signature) {
        nlohmann::json feed{{"version", "0.2.0"},       {"buildVersion", "2"},      {"url", archiveURL},
                            {"length", length},         {"signature", signature}, {"notes", "Faster scans."}};
        server->route("/feed.json", {200, feed.dump(), {}, {}});
    }

    // Creates the controller over the real service and runs one user-started
    // cycle to its end.
    void runCycle() {
        makeController();
        controller->start();
        ASSERT_TRUE(controller->canCheckForUpdates());
        controller->checkForUpdates();
        EXPECT_FALSE(controller->canCheckForUpdates()) << "one cycle at a time";
        ASSERT_TRUE(queue.runUntil([this] { return cyclesFinished > 0; })) << "the update cycle never ended";
        queue.runAll();
    }

    void makeController() {
        LumivaneController::Parts parts;
        parts.makeUserDriver = [this](const AppBundle&) {
            auto made = std::make_unique<ScriptedDriver>();
            driver = made.get();
            driver->onOffer = [this] { archiveRequestsAtOffer = server->requests("/tarnwick-2.twup"); };
            return made;
        };
        parts.makeUpdater = [this](const AppBundle& b, UserDriver& d, UpdaterDelegate& delegate) {
            UpdateService::Options options;
            options.caFile = *certificates / "cert.pem";
            options.stateFolder = dir / "support";
            options.quit = [this] { ++quits; };
            return std::make_unique<UpdateService>(b, d, delegate, queue, options);
        };
        controller = LumivaneController::create(
            bundle, [] { return true; },
            [this](LumivaneController::Reply reply) {
                ++preparations;
                reply(true);
            },
            [this] { ++cyclesFinished; }, parts, queue);
    }

    // Every path below the prefix with the bytes of each file and the target
    // of each link.
    std::map<std::string, std::string> prefixTree() {
        std::map<std::string, std::string> tree;
        for (const auto& entry : fs::recursive_directory_iterator(dir / "prefix")) {
            auto path = entry.path().lexically_relative(dir / "prefix").string();
            if (entry.is_symlink()) tree[path] = "-> " + fs::read_symlink(entry.path()).string();
            else if (entry.is_regular_file()) tree[path] = readSmallFile(entry.path(), 1 << 20).value_or("?");
            else tree[path] = "folder";
        }
        return tree;
    }

    std::vector<std::string> besideThePrefix() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static test::TempDir* certificates;
    test::TempDir dir;
    test::TempDir markers;  // what the relaunched program writes
    SigningKey key;
    std::unique_ptr<test::LocalWebServer> server;
    AppBundle bundle;
    std::vector<std::uint8_t> archive;
    test::ManualQueue queue;
    std::shared_ptr<LumivaneController> controller;
    ScriptedDriver* driver = nullptr;
    int cyclesFinished = 0, quits = 0, preparations = 0;
    int archiveRequestsAtOffer = -1;
};

test::TempDir* UpdateEndToEnd::certificates = nullptr;

TEST_F(UpdateEndToEnd, NewerSignedBuildIsOfferedInstalledAndRelaunched) {
    runCycle();
    EXPECT_EQ(driver->shown, (std::vector<std::string>{"found", "ready", "dismissed"}));
    EXPECT_EQ(driver->offered.notes, "Faster scans.");
    EXPECT_EQ(archiveRequestsAtOffer, 0) << "nothing is downloaded before the user accepts";
    EXPECT_EQ(server->requests("/tarnwick-2.twup"), 1);
    EXPECT_EQ(driver->lastProgress, archive.size());
    EXPECT_EQ(preparations, 1);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(test::runProgram(bundle), "2");
    EXPECT_EQ(besideThePrefix(), (std::vector<std::string>{"prefix"}));
    // The relaunched program is the new one.
    for (int i = 0; i < 200 && !fs::exists(markers / "relaunched"); ++i) ::usleep(50000);
    EXPECT_EQ(readSmallFile(markers / "relaunched", 100), std::optional<std::string>("2\n"));
    EXPECT_TRUE(controller->canCheckForUpdates());
}

// Only a prefix that holds Tarnwick alone is exchanged: installed beside
// other programs (~/.local, /usr/local), an update would swap them out and
// delete them with the old version.
TEST_F(UpdateEndToEnd, APrefixSharedWithOtherProgramsIsNeverUpdated) {
    struct Case {
        const char* name;
        std::function<void()> share;
    };
    const Case cases[] = {
        {"another program's file", [&] { test::writeTextFile(dir / "prefix/bin/other-tool", "#!/bin/sh\n", 0755); }},
        {"another program's empty folder", [&] { fs::create_directories(dir / "prefix/share/other"); }},
        {"a link of another program", [&] { fs::create_symlink("tarnwick-app", dir / "prefix/bin/other-tool"); }},
        {"a file where the install made a folder of its own",
         [&] { test::writeTextFile(dir / "prefix/share/tarnwick/user-notes.txt", "mine\n"); }},
        {"no list of what the install wrote", [&] { fs::remove(dir / (std::string("prefix/") + AppBundle::installManifestPath)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "prefix");
        SetUp();
        c.share();
        auto before = prefixTree();
        cyclesFinished = 0;
        makeController();
        try {
            controller->start();
            ADD_FAILURE() << "updates started over a shared prefix";
        } catch (const TarnwickError& e) {
            EXPECT_EQ(std::string(e.what()), UpdateInstaller::sharedPrefixMessage);
        }
        EXPECT_FALSE(controller->canCheckForUpdates());
        controller->checkForUpdates();
        queue.runAll();
        EXPECT_EQ(server->requests("/feed.json"), 0);
        EXPECT_EQ(prefixTree(), before);
        EXPECT_EQ(besideThePrefix(), (std::vector<std::string>{"prefix"}));
        controller.reset();
    }
}

// Another program may put a file into the prefix while the update is
// offered: the exchange is refused then, and nothing in the prefix changes.
TEST_F(UpdateEndToEnd, APrefixSharedAfterTheStartIsNotExchanged) {
    makeController();
    driver->onOffer = [this] { test::writeTextFile(dir / "prefix/bin/other-tool", "#!/bin/sh\n", 0755); };
    controller->start();
    controller->checkForUpdates();
    ASSERT_TRUE(queue.runUntil([this] { return cyclesFinished > 0; }));
    queue.runAll();
    ASSERT_EQ(driver->errors.size(), 1u);
    EXPECT_EQ(driver->errors[0], std::string("The update could not be installed: ") + UpdateInstaller::sharedPrefixMessage);
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(test::runProgram(bundle), "1");
    EXPECT_TRUE(fs::exists(dir / "prefix/bin/other-tool"));
    EXPECT_EQ(besideThePrefix(), (std::vector<std::string>{"prefix"}));
}

TEST_F(UpdateEndToEnd, SameBuildIsUpToDate) {
    bundle = test::makeInstalledPrefix(dir / "prefix", test::updateInfo(server->url("/feed.json"), key.publicBase64(), "2.0"));
    runCycle();
    EXPECT_EQ(driver->shown, (std::vector<std::string>{"up to date"}));
    EXPECT_EQ(server->requests("/tarnwick-2.twup"), 0);
    EXPECT_EQ(quits, 0);
}

TEST_F(UpdateEndToEnd, UnsafeOrDamagedUpdatesAreRefusedAndTheInstalledVersionStays) {
    test::LocalWebServer plain;  // what a downgrade to HTTP would reach
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string expectedMessagePart;
    };
    SigningKey otherKey;
    std::vector<std::uint8_t> truncated(archive.begin(), archive.begin() + static_cast<long>(archive.size() / 2));
    const Case cases[] = {
        {"signed with another key",
         [&] { serveFeed(server->url("/tarnwick-2.twup"), archive.size(), otherKey.sign(archive)); },
         "signature is not valid"},
        {"truncated archive",
         [&] { server->route("/tarnwick-2.twup", {200, std::string(truncated.begin(), truncated.end()), {}, {}}); },
         "incomplete"},
        {"connection cut short",
         [&] { server->route("/tarnwick-2.twup", {200, std::string(truncated.begin(), truncated.end()), {}, archive.size()}); },
         "ended before it was complete"},
        {"archive larger than announced",
         [&] { serveFeed(server->url("/tarnwick-2.twup"), archive.size() - 1, key.sign(archive)); },
         "larger than"},
        {"feed redirects to HTTP",
         [&] {
             plain.route("/feed.json", {200, "{}", {}, {}});
             server->route("/feed.json", {302, "", plain.url("/feed.json"), {}});
         },
         "redirected to an address that is not HTTPS"},
        {"archive redirects to HTTP",
         [&] {
             plain.route("/tarnwick-2.twup", {200, std::string(archive.begin(), archive.end()), {}, {}});
             server->route("/tarnwick-2.twup", {301, "", plain.url("/tarnwick-2.twup"), {}});
         },
         "redirected to an address that is not HTTPS"},
        {"archive address is plain HTTP",
         [&] {
             plain.route("/tarnwick-2.twup", {200, std::string(archive.begin(), archive.end()), {}, {}});
             serveFeed(plain.url("/tarnwick-2.twup"), archive.size(), key.sign(archive));
         },
         "archive address is not HTTPS"},
        {"server certificate not trusted",
         [&] {
             test::TempDir other;
             ASSERT_TRUE(test::makeSelfSignedCertificate(other / "c.pem", other / "k.pem"));
             fs::copy_file(other / "c.pem", *certificates / "cert.pem", fs::copy_options::overwrite_existing);
         },
         "could not be reached securely"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto savedCertificate = readSmallFile(*certificates / "cert.pem", 1 << 16);
        c.arrange();
        cyclesFinished = 0;
        runCycle();
        ASSERT_TRUE(savedCertificate);
        test::writeTextFile(*certificates / "cert.pem", *savedCertificate);
        ASSERT_EQ(driver->errors.size(), 1u);
        EXPECT_NE(driver->errors[0].find(c.expectedMessagePart), std::string::npos) << driver->errors[0];
        EXPECT_EQ(quits, 0);
        EXPECT_EQ(test::runProgram(bundle), "1");
        EXPECT_EQ(besideThePrefix(), (std::vector<std::string>{"prefix"}));
        EXPECT_EQ(plain.requests("/feed.json") + plain.requests("/tarnwick-2.twup"), 0) << "nothing is fetched over HTTP";
        controller.reset();
    }
}

TEST_F(UpdateEndToEnd, PlainHttpFeedMakesUpdatesUnavailable) {
    test::LocalWebServer plain;
    bundle = test::makeInstalledPrefix(dir / "prefix", test::updateInfo(plain.url("/feed.json"), key.publicBase64(), "1"));
    try {
        runCycle();
        ADD_FAILURE() << "a controller over a plain HTTP feed";
    } catch (const UpdateConfiguration::Error& e) {
        EXPECT_EQ(e.error(), UpdateConfiguration::ConfigurationError::invalidFeed);
        EXPECT_NE(std::string(e.what()).find("HTTPS"), std::string::npos);
    }
    EXPECT_EQ(plain.requests("/feed.json"), 0);
    HttpsFetcher::Options options;
    try {
        HttpsFetcher::fetch(plain.url("/feed.json"), options);
        ADD_FAILURE() << "fetched over HTTP";
    } catch (const HttpsFetcher::Error& e) {
        EXPECT_NE(std::string(e.what()).find("HTTPS only"), std::string::npos);
    }
    EXPECT_EQ(plain.requests("/feed.json"), 0);
    EXPECT_EQ(test::runProgram(bundle), "1");
}

TEST_F(UpdateEndToEnd, ARefusedRelaunchInstallsNothing) {
    LumivaneController::Parts parts;
    parts.makeUserDriver = [this](const AppBundle&) {
        auto made = std::make_unique<ScriptedDriver>();
        driver = made.get();
        return made;
    };
    parts.makeUpdater = [this](const AppBundle& b, UserDriver& d, UpdaterDelegate& delegate) {
        UpdateService::Options options;
        options.caFile = *certificates / "cert.pem";
        options.quit = [this] { ++quits; };
        return std::make_unique<UpdateService>(b, d, delegate, queue, options);
    };
    controller = LumivaneController::create(
        bundle, [] { return true; }, [](LumivaneController::Reply reply) { reply(false); },
        [this] { ++cyclesFinished; }, parts, queue);
    controller->start();
    controller->checkForUpdates();
    ASSERT_TRUE(queue.runUntil([this] { return cyclesFinished > 0; }));
    ASSERT_EQ(driver->errors.size(), 1u);
    EXPECT_EQ(driver->errors[0], UpdateService::postponedMessage);
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(test::runProgram(bundle), "1");
    EXPECT_EQ(besideThePrefix(), (std::vector<std::string>{"prefix"}));
}

TEST_F(UpdateEndToEnd, AutomaticCheckSwitchIsKeptUnderTheSupportFolder) {
    ScriptedDriver quiet;
    struct NoDelegate : UpdaterDelegate {
        void proceedWithUpdate(const UpdateItem&) override {}
        bool shouldRelaunch() override { return false; }
        bool postponeRelaunch(const UpdateItem&, std::function<void()>) override { return false; }
        void updateCycleFinished(const std::optional<std::string>&) override {}
    } delegate;
    UpdateService::Options options;
    options.stateFolder = dir / "support";
    {
        UpdateService service(bundle, quiet, delegate, queue, options);
        EXPECT_FALSE(service.automaticallyChecksForUpdates());
        service.setAutomaticallyChecksForUpdates(true);
    }
    EXPECT_TRUE(fs::exists(dir / (std::string("support/") + UpdateService::stateFileName)));
    EXPECT_FALSE(fs::exists(dir / "prefix/share/tarnwick/settings.json"));
    UpdateService again(bundle, quiet, delegate, queue, options);
    EXPECT_TRUE(again.automaticallyChecksForUpdates());
    again.start();
    EXPECT_EQ(queue.delayedCount(), 1u) << "a started service with the switch on schedules a check";
}

}  // namespace
}  // namespace tarnwick
