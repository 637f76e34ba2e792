#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "Engine/Engine.hpp"
#include "Foundation/Clock.hpp"
#include "Foundation/DirectScope.hpp"
#include "Foundation/FileOperations.hpp"
#include "Foundation/Journal.hpp"
#include "Foundation/NoOpenFileProbe.hpp"
#include "Foundation/OpenFilesUnknown.hpp"
#include "Foundation/PlatformPorts.hpp"
#include "Foundation/TarnwickLog.hpp"
#include "Store/StateStore.hpp"
#include "Support/TestVolumes.hpp"
#include "Waste/BundledWasteCatalog.hpp"
#include "Support/DiskUsage.hpp"

namespace tarnwick::test {

// Applies one batch of file events on the engine's ingest queue and waits for it.
inline void ingest(Engine& engine, const std::vector<FileEvent>& events) {
    engine.ingestQueue().sync([&] { engine.ingest(events); });
}

// Polls until the test holds or the seconds have passed; the test's last answer.
template <class Test>
bool waitFor(Test test, double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * patience());
    while (std::chrono::steady_clock::now() < end) {
        if (test()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return test();
}

// A power source whose facts the test sets; onSnapshot runs before each reading.
class FakePower final : public PowerSource {
public:
    PowerSnapshot snapshot() override {
        std::function<void(int)> hook;
        int count = 0;
        {
            std::lock_guard hold(lock_);
            count = ++calls_;
            hook = onSnapshot_;
        }
        if (hook) hook(count);
        std::lock_guard hold(lock_);
        return value_;
    }
    void set(PowerSnapshot value) {
        std::lock_guard hold(lock_);
        value_ = value;
    }
    void onSnapshot(std::function<void(int)> hook) {
        std::lock_guard hold(lock_);
        onSnapshot_ = std::move(hook);
        calls_ = 0;
    }

private:
    std::mutex lock_;
    PowerSnapshot value_{false, false, false, 1e9};
    std::function<void(int)> onSnapshot_;
    int calls_ = 0;
};

// The set of paths open elsewhere, as the test says; with a failure set,
// the listing of processes fails with that error number.
class FakeOpenFiles final : public OpenFileProbe {
public:
    std::unordered_set<std::string> snapshot() const override {
        std::lock_guard hold(lock_);
        ++calls;
        if (failure) throw OpenFilesUnknown("/proc", *failure);
        return paths;
    }
    mutable std::mutex lock_;
    mutable int calls = 0;
    std::unordered_set<std::string> paths;
    std::optional<int> failure;
};

// The settings of a test engine over one folder: no rules, a cool-down of an
// hour, files from 4 KiB, no idle wait, dry run.
inline Settings engineSettings(const std::string& folder) {
    Settings settings;
    settings.include = {folder};
    settings.rules = {};
    settings.cooldownHours = 1;
    settings.minSizeKiB = 4;
    settings.idleMinutes = 0;
    settings.dryRun = true;
    return settings;
}

// A headless engine over a temporary support folder: HOME, TZ and
// TARNWICK_SUPPORT_DIR point into one temporary folder (on the XFS volume when
// asked), the files to compress lie in its "files" folder, and time is virtual.
class EngineWorld {
public:
    explicit EngineWorld(const std::string& parent = {})
        : base(parent),
          home(base.path() + "/home"),
          support(base.path() + "/support"),
          files(base.path() + "/files"),
          homeEnv("HOME", home),
          tzEnv("TZ", std::string("UTC")),
          supportEnv("TARNWICK_SUPPORT_DIR", support) {
        ::tzset();
        ::mkdir(home.c_str(), 0700);
        ::mkdir(support.c_str(), 0700);
        ::mkdir(files.c_str(), 0700);
        clock = std::make_shared<VirtualClock>(1'760'000'000.0);
        StoreEnvironment environment;
        environment.clock = clock;
        store = std::make_shared<StateStore>(support + "/state.sqlite", environment);
        journal = std::make_shared<Journal>(support + "/journal");
        ops = std::make_shared<FileOperations>(journal);
        openFiles = std::make_shared<FakeOpenFiles>();
        power = std::make_shared<FakePower>();
    }

    ~EngineWorld() {
        if (engine) engine->shutdown();
        ::tzset();
    }

    Settings baseSettings() const { return engineSettings(files); }

    Engine& make(std::optional<Settings> settings = std::nullopt) {
        PlatformPorts ports(std::make_shared<DirectScope>(), openProbe ? openProbe : openFiles,
                            std::make_shared<BundledWasteCatalog>(), false);
        engine = std::make_unique<Engine>(settings.value_or(baseSettings()), store, ops, ports, clock);
        engine->setPower(power);
        // One compression at a time, whose order the fakes of most tests
        // count on; the tests of compressions side by side set their own.
        engine->setCompressionLanesForTesting(1);
        return *engine;
    }

    // A settings change as the application makes it; waits until the engine
    // queue has taken it over, as a later tick would.
    void update(const Settings& settings) {
        engine->update(settings);
        engine->queue().sync([] {});
    }

    std::int64_t now() const { return static_cast<std::int64_t>(clock->now()); }

    // A file that compresses well.
    std::string textFile(const std::string& name, std::size_t size = 200000) const {
        std::string text;
        while (text.size() < size) text += "the quick brown fox jumps over the lazy dog " + std::to_string(text.size() % 97) + "\n";
        text.resize(size);
        return makeFile(files, name, text);
    }
    // A file that does not compress.
    std::string noiseFile(const std::string& name, std::size_t size = 200000) const {
        auto bytes = seededBytes(size, 7);
        return makeFile(files, name, bytes);
    }

    void markHot(const std::vector<std::string>& paths, std::optional<std::int64_t> at = std::nullopt) {
        store->markHot(paths, at.value_or(now()));
    }

    // Lets one timer firing (and whatever was queued before) run. The queue
    // runs a due timer ahead of waiting work, so what was queued before the
    // clock moves runs first, as it would in real time: on a busy machine a
    // jump of the clock would otherwise let a tick overtake the start-up work.
    void advance(double seconds) {
        engine->queue().sync([] {});
        clock->advance(seconds);
        engine->queue().sync([] {});
    }

    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        std::ifstream in(support + "/tarnwick.log");
        std::string line;
        while (std::getline(in, line)) {
            // "<stamp> <message>"
            const auto space = line.find(' ');
            lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
        }
        return lines;
    }
    std::vector<std::string> logLinesStartingWith(const std::string& prefix) const {
        std::vector<std::string> out;
        for (auto& line : logLines())
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        return out;
    }

    TempDir base;
    std::string home;
    std::string support;
    std::string files;
    ScopedEnv homeEnv;
    ScopedEnv tzEnv;
    ScopedEnv supportEnv;
    std::shared_ptr<VirtualClock> clock;
    std::shared_ptr<StateStore> store;
    std::shared_ptr<Journal> journal;
    std::shared_ptr<FileOperations> ops;
    std::shared_ptr<FakeOpenFiles> openFiles;
    // The engine's probe of open files when set (the real one), else openFiles.
    std::shared_ptr<const OpenFileProbe> openProbe;
    std::shared_ptr<FakePower> power;
    std::unique_ptr<Engine> engine;
};

// No note of a compression under way is left in the store, in any slot.
inline void expectNoCompressingNote(StateStore& store) {
    for (std::size_t slot = 0; slot < Engine::compressingSlots; ++slot) {
        EXPECT_FALSE(store.meta(Engine::compressingKeyOf(slot)).has_value()) << "slot " << slot;
    }
}

// Whether a note of a compression under way, in any slot, names `path`.
inline bool noteNames(StateStore& store, const std::string& path) {
    for (std::size_t slot = 0; slot < Engine::compressingSlots; ++slot) {
        const auto note = store.meta(Engine::compressingKeyOf(slot));
        if (note && note->size() > path.size() && note->compare(note->size() - path.size(), path.size(), path) == 0) {
            return true;
        }
    }
    return false;
}

// An engine out of dry run, its watcher running; its clock stands still.
inline Engine& watchingEngine(EngineWorld& world, FileOperations::Hook hook = {}) {
    if (hook) world.ops = std::make_shared<FileOperations>(world.journal, std::move(hook));
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    Engine& engine = world.make(settings);
    engine.setWatcherLatency(0.05);
    engine.start();
    engine.queue().sync([] {});
    EXPECT_TRUE(waitFor([&] { return engine.watcherRunning(); }));
    return engine;
}

}  // namespace tarnwick::test
