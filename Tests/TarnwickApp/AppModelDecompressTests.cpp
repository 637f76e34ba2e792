/*
 * Tests restoring compressed files to plain data through the application model. The paths come
 * from the scripted prompts, the work is awaited through decompressFinished, and the outcome is
 * read from the recorded message. One test compresses real files with the model's own engine and
 * restores them case by case; the others hold the journal from outside or leave the panel without
 * a choice.
 */
#include "AppFixture.hpp"

#include <sys/stat.h>

#include "Foundation/CompressOptions.hpp"
#include "Foundation/FileOperations.hpp"
#include "Foundation/Journal.hpp"
#include "Foundation/JournalLockedError.hpp"

namespace tarnwick::test {
namespace {

const std::string closing =
    "Tarnwick waits longer before it compresses a restored file again. Add a skip rule to keep a folder uncompressed.";

// Repeats an 18-byte line, so byte 18 is the first letter again. The data compresses well and can
// be built anew to compare a restored file with.
std::vector<std::uint8_t> compressible(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>("cold line of text\n"[i % 18]);
    return bytes;
}

class AppModelDecompress : public AppTest {
protected:
    // Needs start() first, since the model's engine does the compressing.
    std::string compressedFile(const std::string& dir, const std::string& name) {
        const std::string path = makeFile(dir, name, compressible(256 * 1024));
        auto outcome = model->engine().ops().compress(path, CompressOptions{});
        EXPECT_EQ(outcome.kind(), OperationOutcome::Kind::compressed) << outcome;
        return path;
    }
};

TEST_F(AppModelDecompress, RestoresChosenFilesAndFoldersAndSaysWhatHappened) {
    TARNWICK_REQUIRE_BTRFS(volume);
    // The journal clones beside the support folder: both on the volume.
    useSupport(volume / "support");
    // Must come after useSupport, or the model would be made over the folder in the home.
    start();
    const std::string files = volume / "files";
    ASSERT_EQ(::mkdir(files.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((files + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((files + "/empty").c_str(), 0755), 0);
    const std::string one = compressedFile(files, "one.txt");
    const std::string deep = compressedFile(files + "/sub", "deep.txt");
    const std::string plain = makeFile(files + "/sub", "plain.txt", "plain data");

    struct Case {
        const char* name;
        std::vector<std::string> chosen;
        DecompressTally tally;
        std::string title;
        std::string text;
    };
    // The tally counts restored, not compressed and failed files, in that order; the text leaves
    // out the last two when they are 0. The cases run in order on the same files. In the third,
    // the folder gives one restored and one plain file, and deep.txt, named again, is plain by
    // then: {1, 2, 0}.
    const std::vector<Case> cases = {
        {"only a plain file", {plain}, {0, 1, 0}, "Files restored",
         "0 files restored to plain data.\n1 file was not compressed.\n" + closing},
        {"one compressed file", {one}, {1, 0, 0}, "Files restored", "1 file restored to plain data.\n" + closing},
        {"a folder with a compressed and a plain file, and the compressed one again",
         {files + "/sub", deep},
         {1, 2, 0},
         "Files restored",
         "1 file restored to plain data.\n2 files were not compressed.\n" + closing},
        {"an empty folder", {files + "/empty"}, {0, 0, 0}, "Files restored",
         "0 files restored to plain data.\n" + closing},
        {"a path that is not there", {files + "/gone"}, {0, 0, 1}, "Some files were not restored",
         "0 files restored to plain data.\n1 could not be restored; see the log.\n" + closing},
    };
    for (const auto& c : cases) {
        prompts->decompressChoice = c.chosen;
        // Leaves only this case's messages for the count below.
        prompts->messages.clear();
        bool finished = false;
        // Connected before the work starts so the signal cannot be missed, and disconnected after
        // each case because the lambda refers to a variable of this round.
        auto connection = QObject::connect(model.get(), &AppModel::decompressFinished, [&] { finished = true; });
        model->chooseAndDecompress();
        ASSERT_TRUE(spinUntil([&] { return finished; })) << c.name;
        QObject::disconnect(connection);
        ASSERT_EQ(prompts->messages.size(), 1u) << c.name;
        EXPECT_EQ(prompts->messages[0].first, c.title) << c.name;
        EXPECT_EQ(prompts->messages[0].second, c.text) << c.name;
        // The tally's own text must match the message that was shown.
        EXPECT_EQ(c.tally.text(), c.text) << c.name;
    }
    // The restored files read as plain data to every program.
    EXPECT_EQ(readRaw(one), compressible(256 * 1024));
    EXPECT_EQ(readRaw(deep), compressible(256 * 1024));
    EXPECT_NE(logText().find("decompress: " + files + "/gone: "), std::string::npos);
    // Finished restores leave no entry behind in the journal.
    EXPECT_TRUE(model->engine().ops().journalIsEmpty());
}

// While `tarnwick watch` holds the journal no file can be restored: the
// user is told once why, and no file is tried.
TEST_F(AppModelDecompress, JournalHeldElsewhereIsSaidOnceAndNoFileIsTried) {
    makeSupport();
    Journal other(support + "/journal");
    // Taken before the model is made, so that the model finds the journal locked when it starts.
    const int held = other.openLocked();
    ASSERT_GE(held, 0);
    const std::string files = home / "files";
    ASSERT_EQ(::mkdir(files.c_str(), 0755), 0);
    // With forty files, one message for each would be plain to see.
    for (int i = 0; i < 40; ++i) makeFile(files, "file" + std::to_string(i) + ".txt", "some data");

    // The model, locked out at its start: it says so before the panel opens.
    start();
    ASSERT_TRUE(model->lockedOut());
    prompts->decompressChoice = {files};
    model->chooseAndDecompress();
    EXPECT_TRUE(prompts->panels.empty()) << "nothing to choose while no file can be restored";
    ASSERT_EQ(prompts->messages.size(), 1u);
    EXPECT_EQ(prompts->messages[0].first, "Some files were not restored");
    EXPECT_EQ(prompts->messages[0].second, *model->replaceRefusal());
    EXPECT_NE(prompts->messages[0].second.find(support + "/journal"), std::string::npos) << prompts->messages[0].second;

    // A journal taken between the choice and the work stops the run at its first file.
    FileOperations ops(std::make_shared<Journal>(support + "/journal"));
    // Calls the work directly, past the check that kept the panel shut above. The exception ends
    // the run, where an ordinary failure would be logged for its path and counted.
    EXPECT_THROW(AppModel::decompress({files}, ops), JournalLockedError);
    EXPECT_EQ(logText().find("decompress: " + files), std::string::npos) << logText();
    ::close(held);
}

TEST_F(AppModelDecompress, CancelledPanelDoesNothing) {
    start();
    // An empty choice is what a cancelled panel returns.
    prompts->decompressChoice = {};
    model->chooseAndDecompress();
    // Gives a message that was wrongly posted the chance to arrive before the check.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(prompts->messages.empty());
}

}  // namespace
}  // namespace tarnwick::test
