/*
 * Gives tests temporary folders, plain file access and scoped changes to the environment,
 * permissions and compression. The helpers differ in how they report trouble: makeFile and readRaw
 * throw, while those for flags, the page cache and durable appends return false. The scoped types
 * make their change in the constructor and undo it in the destructor, so a test that returns early
 * still puts the state back. Volumes and the wait factor come from environment variables, read
 * afresh at each call.
 */
#include "Support/TestVolumes.hpp"

#include "Platform/NativeCompression.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <random>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::test {

TempDir::TempDir(const std::string& parent) {
    std::string base = parent;
    if (base.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        base = (tmp && *tmp) ? tmp : "/tmp";
    }
    std::string templ = base + "/tarnwick-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer that ends in a
    // null byte.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        throw std::runtime_error("mkdtemp in " + base + ": " + std::strerror(errno));
    }
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave immutable or read-only entries behind; make them removable first.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

namespace {

std::optional<std::string> folderNamedBy(const char* variable) {
    const char* v = std::getenv(variable);
    if (!v || !*v) return std::nullopt;
    struct stat st {};
    // stat follows links, so a symbolic link to a folder counts as one; an unset, empty or wrong
    // name all give nothing.
    if (::stat(v, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return std::string(v);
}

}  // namespace

std::optional<std::string> xfsVolume() { return folderNamedBy("TARNWICK_TEST_XFS"); }

std::optional<std::string> btrfsVolume() { return folderNamedBy("TARNWICK_TEST_BTRFS"); }

std::optional<std::string> btrfsForceVolume() { return folderNamedBy("TARNWICK_TEST_BTRFS_FORCE"); }

ScopedEmulatedCompression::ScopedEmulatedCompression() { sys::testing::setEmulatedCompression(true); }

// Switches the emulation off rather than back to its earlier state, so the end of an inner scope
// also ends it for an outer one.
ScopedEmulatedCompression::~ScopedEmulatedCompression() { sys::testing::setEmulatedCompression(false); }

bool runningInCI() {
    const char* v = std::getenv("CI");
    return v && *v;
}

int patience() {
    const char* v = std::getenv("TARNWICK_TEST_PATIENCE");
    if (!v) return 1;
    char* end = nullptr;
    const long factor = std::strtol(v, &end, 10);
    // The whole text must be a number from 1 to 100: "3" gives 3, while "", "2x", "0" and "101"
    // all give 1.
    return end != v && *end == '\0' && factor >= 1 && factor <= 100 ? static_cast<int>(factor) : 1;
}

std::string makeFile(const std::string& dir, const std::string& name, std::span<const std::uint8_t> bytes) {
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    std::size_t done = 0;
    // A write may take fewer bytes than asked, so each round goes on from what is done; one
    // interrupted by a signal is simply repeated.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            throw std::runtime_error("write " + path + ": " + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return path;
}

std::string makeFile(const std::string& dir, const std::string& name, const std::string& text) {
    return makeFile(dir, name, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string makeFlushedFile(const std::string& dir, const std::string& name, std::span<const std::uint8_t> bytes) {
    const std::string path = makeFile(dir, name, bytes);
    // fsync flushes the file's data whichever descriptor wrote it, so a read-only one will do.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::fsync(fd);
    ::close(fd);
    return path;
}

bool dropPageCache() {
    ::sync();
    // The sync comes first because the kernel drops clean pages here and leaves dirty ones.
    std::FILE* out = std::fopen("/proc/sys/vm/drop_caches", "w");
    if (!out) return false;
    // The text sits in the stdio buffer until fclose hands it to the kernel, so a refusal may show
    // up there and both results count.
    const bool written = std::fputs("3\n", out) >= 0;
    return std::fclose(out) == 0 && written;
}

bool markNoCopyOnWrite(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int attrs = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &attrs) == 0;
    // Added to the flags just read, since the set call replaces the whole set.
    attrs |= FS_NOCOW_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &attrs) == 0;
    ::close(fd);
    return done;
}

namespace {

bool setImmutable(const std::string& folder, bool on) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int attrs = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &attrs) == 0;
    attrs = on ? (attrs | FS_IMMUTABLE_FL) : (attrs & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &attrs) == 0;
    ::close(fd);
    return done;
}

}  // namespace

ScopedUnwritable::ScopedUnwritable(std::string folder) : folder_(std::move(folder)) {
    struct stat st {};
    if (::stat(folder_.c_str(), &st) != 0) return;
    // A mode of 0755 becomes 0555 below. When stat fails, mode_ stays 0 and the destructor leaves
    // the folder's mode alone.
    mode_ = st.st_mode & 07777;
    ::chmod(folder_.c_str(), mode_ & ~0222u);
    if (::geteuid() == 0) immutable_ = setImmutable(folder_, true);
}

ScopedUnwritable::~ScopedUnwritable() {
    // The immutable attribute goes first: while it is set, the chmod that restores the mode would
    // be refused.
    if (immutable_) setImmutable(folder_, false);
    if (mode_ != 0) ::chmod(folder_.c_str(), mode_);
}

// Finds out by trying to make a file, which covers the mode, the attribute and the caller's
// privileges together.
bool ScopedUnwritable::applied() const {
    const std::string probe = folder_ + "/.writable-probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return true;
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
}

bool appendDurably(const std::string& path, std::span<const std::uint8_t> bytes) {
    // Without O_CREAT a missing file is a failure, not a new log.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const bool flushed = done == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    return flushed;
}

bool compressNatively(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // The order matters: the flush puts the data on disk for the rewrite to work on, and a failed
    // flush skips the rewrite.
    const bool done = ::fsync(fd) == 0 && sys::compressInPlace(fd) == 0;
    ::close(fd);
    return done;
}

std::vector<std::uint8_t> readRaw(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    std::vector<std::uint8_t> out;
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            throw std::runtime_error("read " + path + ": " + std::strerror(errno));
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

std::vector<std::uint8_t> seededBytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint8_t> out(size);
    // Takes the low eight bits of one draw for each byte. The standard fixes this generator's
    // sequence, so a seed gives the same bytes with any library.
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // Copied at once, as the pointer may not outlive the change below. An unset variable leaves
    // old_ empty, which keeps it apart from one set to empty text.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

std::string readText(const std::string& path) {
    const auto bytes = readRaw(path);
    return {bytes.begin(), bytes.end()};
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// For a link whose target is gone this is true, while exists() is false.
bool entryExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string numberedName(const std::string& stem, long long number, const std::string& extension) {
    std::string name = stem;
    name += std::to_string(number);
    name += extension;
    return name;
}

}  // namespace tarnwick::test
