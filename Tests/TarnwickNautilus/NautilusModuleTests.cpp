/*
 * Runs the built extension module as a file manager would, on files that the kernel really
 * compressed. A test publishes a scope, creates a provider, asks it about host files and then
 * looks at the emblems and attributes recorded on them. Answers that are not ready at once arrive
 * through the main loop, so a test has to run that loop before it checks a file. The tests on
 * NautilusModule need the btrfs volume, while the column test does without it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include "NautilusTestHost.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/NativeCompression.hpp"
#include "Platform/PlatformSupport.hpp"
#include "Settings/BadgeScopeFile.hpp"
#include "Settings/StatCompressionFlag.hpp"
#include "Support/TestVolumes.hpp"

namespace tarnwick {
namespace {

constexpr const char* emblem = "tarnwick-compressed";
constexpr const char* attribute = "tarnwick_badge";
constexpr const char* label = "Compressed by Tarnwick";

// The one place that makes a compressed fixture file: compressed by the
// kernel, as Tarnwick stores files, and flagged so by the platform layer.
std::string makeCompressedFile(const std::string& dir, const std::string& name) {
    // Whole lines are added until the text has at least 65536 bytes, so the content is highly
    // repetitive and spans many blocks.
    std::string text;
    while (text.size() < 65536) text += "a line of text that the kernel compresses well, " + name + "\n";
    std::string path = test::makeFile(dir, name, text);
    sys::UniqueFd fd(sys::open(path, O_RDWR | O_CLOEXEC));
    // The kernel rewrites extents that are on disk: flush the new data first.
    if (!fd || ::fsync(fd.get()) != 0 || sys::compressInPlace(fd.get()) != 0)
        throw std::runtime_error("cannot compress: " + path);
    // The flag is read back because a file that stayed uncompressed would make the tests that
    // expect no badge pass for the wrong reason.
    if (!StatCompressionFlag().isCompressed(path)) throw std::runtime_error("not compressed: " + path);
    return path;
}

// The provider receives fakeClock as a bare function pointer, which cannot carry state, so the
// time lives here. It is atomic so that a test may move it while another thread reads it.
std::atomic<double> fakeSeconds{1000};
double fakeClock() { return fakeSeconds.load(); }

// Calling this for each provider is cheap, because loadModule keeps the types it found for a path.
GType providerType() {
    std::vector<GType> types = test::loadModule(TARNWICK_NAUTILUS_MODULE);
    if (types.size() != 1) throw std::runtime_error("the module must list one type");
    return types[0];
}

// A provider as the file manager makes it, dropped at the end; the test fails
// when it is not freed (a reference left in a pending job).
class Provider {
public:
    // The arguments are property names and values in turn, handed to a C variadic function that
    // the closing nullptr ends. Nothing converts a value there, so each must already have the type
    // its property expects, such as 20u for an unsigned interval.
    template <typename... Properties>
    explicit Provider(Properties... properties)
        : object_(G_OBJECT(g_object_new(providerType(), properties..., nullptr))) {
        // GObject keeps the address of watch_ and writes null there once the object is disposed.
        // That address is also why a Provider must not be copied.
        g_object_add_weak_pointer(object_, reinterpret_cast<gpointer*>(&watch_));
        watch_ = object_;
    }
    // This reference need not be the last one: a job may hold another until its answer is
    // delivered, so the main loop has to run before the object can go.
    ~Provider() {
        g_object_unref(object_);
        EXPECT_TRUE(test::runMainLoopUntil([&] { return watch_ == nullptr; })) << "the provider was not freed";
        // An object that outlived the wait would later write null into a Provider that no longer
        // exists, so the registration is withdrawn.
        if (watch_) g_object_remove_weak_pointer(watch_, reinterpret_cast<gpointer*>(&watch_));
    }
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    NautilusInfoProvider* info() const { return NAUTILUS_INFO_PROVIDER(object_); }

private:
    GObject* object_;
    GObject* watch_ = nullptr;
};

// Owns the single reference that newHostFile returns; a copy would release it twice.
struct FileRef {
    test::HostFile* file;
    explicit FileRef(const std::string& path) : file(test::newHostFile(path)) {}
    ~FileRef() { g_object_unref(file); }
    FileRef(const FileRef&) = delete;
    FileRef& operator=(const FileRef&) = delete;
    // Both containers are compared in full, so an emblem added twice or an extra attribute fails
    // as well.
    bool marked() const {
        return *file->emblems == std::vector<std::string>{emblem} && file->attributes->size() == 1 &&
               file->attributes->count(attribute) && file->attributes->at(attribute) == label;
    }
    // Not the opposite of marked(): a file with the emblem but no label is neither, so tests that
    // expect no badge check this one.
    bool untouched() const { return file->emblems->empty() && file->attributes->empty(); }
};

// A tree on the compression test volume, the environment of the file manager,
// and the shared folder where the application publishes the scope.
class NautilusModule : public ::testing::Test {
protected:
    // FAIL and GTEST_SKIP both return from here, and the test body is then not run, so no test
    // meets a null tree_.
    void SetUp() override {
        auto volume = test::btrfsVolume();
        if (!volume) {
            if (test::runningInCI()) FAIL() << "the btrfs test volume is missing (TARNWICK_TEST_BTRFS is not set)";
            GTEST_SKIP() << "needs the btrfs test volume: run the tests with scripts/test.sh";
        }
        tree_ = std::make_unique<test::TempDir>(*volume);
        for (const char* dir : {"in", "in/skip", "in/folder", "out"}) std::filesystem::create_directories(at(dir));
        // Four files are compressed, yet with in as the include root only in/packed.bin deserves
        // the badge. The others each break one rule: the exclude root, the exclude glob or the
        // include root.
        makeCompressedFile(at("in"), "packed.bin");
        makeCompressedFile(at("in/skip"), "packed.bin");
        makeCompressedFile(at("in"), "photo.keep");
        makeCompressedFile(at("out"), "packed.bin");
        test::makeFile(at("in"), "plain.txt", std::string(8192, 'p'));
        std::filesystem::create_symlink(at("in/packed.bin"), at("in/link.bin"));
    }

    std::string at(const std::string& relative) const { return tree_->path() + "/" + relative; }

    // The exclude root and the glob are the same in every scope, so two published scopes differ in
    // their include roots alone.
    void publish(std::vector<std::string> include) {
        BadgeScopeFile(share_).write(BadgeScope(std::move(include), {at("in/skip")}, {"*.keep"}));
    }

    // The order matters: the folders come first because the environment entries below take their
    // paths, and on destruction the environment entries go before the folders.
    test::TempDir home_;
    test::TempDir support_;
    test::ScopedEnv homeEnv_{"HOME", home_.path()};
    test::ScopedEnv tzEnv_{"TZ", std::string("UTC")};
    test::ScopedEnv supportEnv_{"TARNWICK_SUPPORT_DIR", support_.path()};
    // Only the path is set here. Tests that publish create the folder themselves, and
    // NoScopeFileMarksNothing relies on it being absent.
    std::string share_ = support_.path() + "/group";
    std::unique_ptr<test::TempDir> tree_;
};

TEST_F(NautilusModule, EmblemAndLabelExactlyForCompressedFilesInsideTheScope) {
    std::filesystem::create_directories(share_);
    publish({at("in")});
    Provider provider;
    struct Case {
        const char* path;
        bool marked;
    };
    for (const Case& c : std::vector<Case>{{"in/packed.bin", true},
                                           {"in/plain.txt", false},
                                           {"in/skip/packed.bin", false},  // in an exclude root
                                           {"in/photo.keep", false},       // matched by an exclude glob
                                           {"out/packed.bin", false},      // outside the include roots
                                           {"in/folder", false},
                                           {"in/link.bin", false},  // a link to a compressed file
                                           {"in/missing.bin", false}}) {
        FileRef file(at(c.path));
        test::Update first = test::requestInfo(provider.info(), file.file);
        // The first answer needs the disk: it is decided off the file manager's thread.
        EXPECT_EQ(first.returned, NAUTILUS_OPERATION_IN_PROGRESS) << c.path;
        ASSERT_TRUE(first.completed) << c.path;
        EXPECT_EQ(file.marked(), c.marked) << c.path;
        if (!c.marked) {
            EXPECT_TRUE(file.untouched()) << c.path;
        }

        FileRef again(at(c.path));  // asked again at once: answered from the cache
        test::Update second = test::requestInfo(provider.info(), again.file);
        // COMPLETE means that the emblem and label were added during the call itself, so
        // requestInfo does not run the main loop for this answer.
        EXPECT_EQ(second.returned, NAUTILUS_OPERATION_COMPLETE) << c.path;
        EXPECT_EQ(again.marked(), c.marked) << c.path;
    }
}

// The file is compressed, so only the absent scope can explain that it stays unmarked. The request
// must still complete: having no scope is an ordinary answer, not a failure.
TEST_F(NautilusModule, NoScopeFileMarksNothing) {
    Provider provider;
    FileRef file(at("in/packed.bin"));
    ASSERT_TRUE(test::requestInfo(provider.info(), file.file).completed);
    EXPECT_TRUE(file.untouched());
}

TEST_F(NautilusModule, ScopeChangeIsPickedUpWithinTheRefreshInterval) {
    std::filesystem::create_directories(share_);
    publish({at("in")});
    // The time is shared by the whole process, so it is set again before this provider can read
    // it.
    fakeSeconds = 1000;
    // The clock stands still unless the test moves it; the timer fires often.
    Provider provider("clock-function", reinterpret_cast<gpointer>(&fakeClock), "refresh-interval", 20u);
    // The two files swap roles when the scope changes: inside loses its badge and outside gains
    // one. Both objects stay alive so that the provider can invalidate them.
    FileRef inside(at("in/packed.bin"));
    FileRef outside(at("out/packed.bin"));
    ASSERT_TRUE(test::requestInfo(provider.info(), inside.file).completed);
    ASSERT_TRUE(test::requestInfo(provider.info(), outside.file).completed);
    ASSERT_TRUE(inside.marked());
    ASSERT_TRUE(outside.untouched());

    auto before = BadgeScopeFile(share_).stamp();
    publish({at("out")});
    // Makes sure that the second scope file can be told from the first by its stamp, so a timeout
    // below cannot be blamed on two equal stamps.
    ASSERT_NE(BadgeScopeFile(share_).stamp(), before);
    fakeSeconds = 1000 + 15;  // one refresh period later
    // The unmarked file must be invalidated too, since its answer changes as well. Invalidating
    // clears what was recorded, so the checks below see only what the new requests add.
    ASSERT_TRUE(test::runMainLoopUntil(
        [&] { return inside.file->invalidations > 0 && outside.file->invalidations > 0; }));
    ASSERT_TRUE(test::requestInfo(provider.info(), inside.file).completed);
    ASSERT_TRUE(test::requestInfo(provider.info(), outside.file).completed);
    EXPECT_TRUE(inside.untouched());
    EXPECT_TRUE(outside.marked());
}

TEST_F(NautilusModule, CancelledRequestLeavesTheFileAlone) {
    std::filesystem::create_directories(share_);
    publish({at("in")});
    Provider provider;
    FileRef cancelled(at("in/packed.bin"));
    bool completed = false;
    // The plus sign turns the captureless lambda into a plain function pointer, which the
    // G_CALLBACK cast needs.
    GClosure* closure = g_cclosure_new(G_CALLBACK(+[](NautilusInfoProvider*, NautilusOperationHandle*,
                                                       NautilusOperationResult, gpointer data) {
                                           *static_cast<bool*>(data) = true;
                                       }),
                                       &completed, nullptr);
    g_closure_set_marshal(closure, g_cclosure_marshal_generic);
    g_closure_ref(closure);
    g_closure_sink(closure);
    NautilusOperationHandle* handle = nullptr;
    // A new provider has no cached answer for this path, so the request is still pending and there
    // is something to cancel.
    ASSERT_EQ(nautilus_info_provider_update_file_info(provider.info(), test::info(cancelled.file), closure, &handle),
              NAUTILUS_OPERATION_IN_PROGRESS);
    nautilus_info_provider_cancel_update(provider.info(), handle);
    // Answers come in order: once a later request is answered, so is the cancelled one.
    FileRef later(at("in/packed.bin"));
    // Waiting here runs the main loop, which would also deliver a completion for the cancelled
    // request if one were still to come.
    ASSERT_TRUE(test::requestInfo(provider.info(), later.file).completed);
    EXPECT_TRUE(later.marked());
    EXPECT_FALSE(completed);
    EXPECT_TRUE(cancelled.untouched());
    g_closure_unref(closure);
}

// Columns do not depend on any file or scope, so this is a plain TEST that also runs where the
// btrfs volume is missing.
TEST(NautilusModuleColumns, OffersTheLabelAsAListColumn) {
    test::TempDir home;
    test::ScopedEnv homeEnv("HOME", home.path());
    test::ScopedEnv supportEnv("TARNWICK_SUPPORT_DIR", home.path());
    Provider provider;
    ASSERT_TRUE(NAUTILUS_IS_COLUMN_PROVIDER(provider.info()));
    GList* columns = nautilus_column_provider_get_columns(NAUTILUS_COLUMN_PROVIDER(provider.info()));
    ASSERT_EQ(g_list_length(columns), 1u);
    gchar* columnAttribute = nullptr;
    gchar* description = nullptr;
    // g_object_get hands out copies of the strings, so both are freed below, apart from the list
    // and its column objects.
    g_object_get(columns->data, "attribute", &columnAttribute, "description", &description, nullptr);
    EXPECT_STREQ(columnAttribute, attribute);
    EXPECT_STREQ(description, label);
    g_free(columnAttribute);
    g_free(description);
    g_list_free_full(columns, g_object_unref);
}

}  // namespace
}  // namespace tarnwick
