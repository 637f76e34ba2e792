#include "Settings/FileContents.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/PosixError.hpp"

namespace tarnwick {

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

std::string temporaryName(const std::string& path) {
    static std::atomic<std::uint64_t> counter{0};
    static const std::uint64_t seed = std::random_device{}();
    auto folder = FileContents::parentFolder(path);
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::uint64_t n = seed ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
    return folder + "/." + name + "." + std::to_string(n) + ".tmp";
}

}  // namespace

std::string FileContents::parentFolder(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::vector<std::uint8_t> FileContents::read(const std::string& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw PosixError("open " + path, errno);
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw PosixError("read " + path, errno);
        }
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

void FileContents::createFolders(const std::string& path) {
    if (path.empty() || path == "/" || path == ".") return;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw PosixError("create folder " + path, EEXIST);
    }
    auto parent = parentFolder(path);
    if (parent != path) createFolders(parent);
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
        throw PosixError("create folder " + path, errno);
    }
}

void FileContents::writeAtomically(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::string temp;
    int raw = -1;
    for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
        temp = temporaryName(path);
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (raw < 0 && errno != EEXIST) throw PosixError("create temporary file " + temp, errno);
    }
    if (raw < 0) throw PosixError("create temporary file " + temp, EEXIST);
    Descriptor fd(raw);
    try {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw PosixError("write " + temp, errno);
            }
            done += static_cast<std::size_t>(n);
        }
        // FLUSH
        if (::close(fd.release()) != 0) throw PosixError("close " + temp, errno);
        if (::rename(temp.c_str(), path.c_str()) != 0) throw PosixError("rename " + temp + " to " + path, errno);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

}  // namespace tarnwick
