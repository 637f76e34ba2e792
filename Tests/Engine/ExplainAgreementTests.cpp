#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "EngineFixture.hpp"
#include "Foundation/LibprocOpenFileProbe.hpp"
#include "Foundation/FileOperations.hpp"
#include "Foundation/OperationStep.hpp"
#include "Platform/FileIO.hpp"
#include "Settings/Explain.hpp"

namespace tarnwick {
namespace {

using test::EngineWorld;
using test::makeFile;

std::string agreementText(std::size_t size, const std::string& word) {
    std::string out;
    while (out.size() < size) out += "2026-12-15 " + word + " line " + std::to_string(out.size() % 977) + " served\n";
    out.resize(size);
    return out;
}

// Its sample shrinks, but not by a whole block: what the kernel would store
// for it takes as many blocks as the file, no gain.
std::vector<std::uint8_t> sampleShrinksFileDoesNot() {
    std::vector<std::uint8_t> bytes(3 << 10, 'a');
    const auto noise = test::seededBytes(9 << 10, 11);
    bytes.insert(bytes.end(), noise.begin(), noise.end());
    return bytes;
}

// After a batch, explain's "would compress now" for each file of a tree is
// what the next batch does with it: files compressed, left as not worth it,
// held by their churn back-off, open in another process, of no gain, and
// new ones.
TEST(ExplainAgreement, WouldCompressNowIsWhatTheNextBatchDoes) {
    TARNWICK_REQUIRE_BTRFS(volume);
    EngineWorld world(volume.path());
    // Explain reads the time of day: the engine's clock shows it too.
    world.clock->set(std::floor(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()));
    world.openProbe = std::make_shared<LibprocOpenFileProbe>();
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    settings.filesPerMinute = 100;
    Engine& engine = world.make(settings);

    std::map<std::string, std::string> files = {
        {"compressed", makeFile(world.files, "report.txt", agreementText(400000, "GET"))},
        {"notWorthIt", makeFile(world.files, "mostly-noise.dat", sampleShrinksFileDoesNot())},
        {"churned", makeFile(world.files, "server.log", agreementText(600000, "POST"))},
        {"open", makeFile(world.files, "busy.csv", agreementText(300000, "PUT"))},
        {"incompressible", makeFile(world.files, "noise.bin", test::seededBytes(300000, 5))},
        {"tooSmall", makeFile(world.files, "tiny.txt", agreementText(100, "HEAD"))},
    };
    std::vector<std::string> paths;
    for (const auto& [what, path] : files) paths.push_back(path);
    engine.start();
    engine.queue().sync([] {});
    world.markHot(paths, world.now() - 7200);
    // Held open by another program during the first batch too.
    sys::UniqueFd busy(sys::open(files["open"], O_RDONLY));
    ASSERT_TRUE(busy);
    BatchSummary first;
    engine.queue().sync([&] { first = engine.tick(); });
    ASSERT_EQ(first.compressed, 2) << ::testing::PrintToString(world.logLines());

    // The log grows after its compression: churn, and a day's back-off.
    ASSERT_TRUE(test::appendDurably(files["churned"], std::vector<std::uint8_t>(200000, 'z')));
    test::ingest(engine, {FileEvent{files["churned"], false, 1}});
    ASSERT_EQ(world.logLinesStartingWith("churn: ").size(), 1u);
    files["new"] = makeFile(world.files, "late.txt", agreementText(300000, "DELETE"));
    paths.push_back(files["new"]);

    std::map<std::string, std::string> verdicts;
    for (const auto& [what, path] : files) {
        verdicts[what] = Explain::lines(path, engine.settings(), world.journal->directory()).back();
    }
    const std::string yes = "would compress now: yes, once it is cold and its sample shrinks enough";
    EXPECT_EQ(verdicts["compressed"], "would compress now: no, alreadyCompressed");
    EXPECT_EQ(verdicts["notWorthIt"], "would compress now: no, notWorthIt");
    EXPECT_EQ(verdicts["churned"].rfind("would compress now: no, held by its churn back-off for ", 0), 0u)
        << verdicts["churned"];
    EXPECT_EQ(verdicts["open"], "would compress now: no, open in another process");
    EXPECT_EQ(verdicts["incompressible"], "would compress now: no, incompressible");
    EXPECT_EQ(verdicts["tooSmall"], "would compress now: no, tooSmall");
    EXPECT_EQ(verdicts["new"], yes);

    // Every file comes due again; the churned one stays held by its back-off.
    const std::size_t before = world.logLinesStartingWith("compressed ").size();
    world.markHot(paths, world.now() - 7200);
    BatchSummary next;
    engine.queue().sync([&] { next = engine.tick(); });
    const auto compressed = world.logLinesStartingWith("compressed ");
    for (const auto& [what, path] : files) {
        bool done = false;
        for (std::size_t i = before; i < compressed.size(); ++i) {
            done = done || compressed[i].rfind("compressed " + path + " saved ", 0) == 0;
        }
        EXPECT_EQ(done, verdicts[what] == yes) << what << ": " << verdicts[what] << "\n"
                                                << ::testing::PrintToString(world.logLines());
    }
    EXPECT_EQ(next.compressed, 1);
}

// A compression rolled back leaves the file plain and cold: explain and the
// next batches agree on it. It waits in the queue, as explain says, and is
// not passed by for ever while explain promises it.
TEST(ExplainAgreement, ARolledBackFileWaitsAsExplainSays) {
    TARNWICK_REQUIRE_BTRFS(volume);
    EngineWorld world(volume.path());
    world.clock->set(std::floor(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()));
    bool failOnce = true;
    world.ops = std::make_shared<FileOperations>(world.journal, [&failOnce](OperationStep step) {
        if (step != OperationStep::afterTimes || !failOnce) return;
        failOnce = false;
        throw std::runtime_error("verification doubt");
    });
    Settings settings = world.baseSettings();
    settings.dryRun = false;
    Engine& engine = world.make(settings);
    const std::string path = makeFile(world.files, "rolled.log", agreementText(400000, "GET"));
    engine.start();
    engine.queue().sync([] {});
    world.markHot({path}, world.now() - 7200);
    engine.queue().sync([&] { engine.tick(); });
    ASSERT_FALSE(failOnce);
    ASSERT_EQ(world.logLinesStartingWith("rolled back " + path).size(), 1u) << ::testing::PrintToString(world.logLines());
    engine.ingestQueue().sync([] {});

    const std::string verdict = Explain::lines(path, engine.settings(), world.journal->directory()).back();
    EXPECT_EQ(verdict.rfind("would compress now: no, waits in the queue for ", 0), 0u) << verdict;
    BatchSummary next;
    engine.queue().sync([&] { next = engine.tick(); });
    EXPECT_EQ(next.compressed, verdict == "would compress now: yes, once it is cold and its sample shrinks enough" ? 1 : 0)
        << verdict;
    // Once the wait is over the file is tried again.
    const auto row = world.store->hotAt(path);
    ASSERT_TRUE(row) << "a rolled-back file left the queue";
    engine.queue().sync([&] {
        world.clock->advance(86400 + 7200);
        next = engine.tick();
    });
    EXPECT_EQ(next.compressed, 1) << ::testing::PrintToString(world.logLines());
}

}  // namespace
}  // namespace tarnwick
