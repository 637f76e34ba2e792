/*
 * Turns a folder into one byte sequence and back. Packing walks the tree recursively and writes
 * each folder's entry ahead of its contents; unpacking relies on that order, since it accepts a
 * path only if its parent was already created by the same run. Reading goes through a
 * bounds-checked cursor, so a damaged length ends in a FormatError. Unpacking writes as it reads,
 * and therefore a fault found late leaves the earlier entries on disk.
 */
#include "UpdateArchive.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <sys/stat.h>

#include "Foundation/PosixUtilities.hpp"
#include "Platform/FolderNames.hpp"
#include "Platform/Sys.hpp"
#include "UpdateFiles.hpp"

namespace tarnwick {

namespace {

constexpr char archiveMagic[8] = {'T', 'W', 'U', 'P', 'D', 'A', 'T', 'E'};
constexpr std::uint32_t archiveFormatVersion = 1;
constexpr std::uint8_t kindEnd = 0, kindFolder = 1, kindFile = 2, kindExecutable = 3;
constexpr std::size_t maximumEntries = 100000;

// Writes the lowest byte first: 300 in two bytes becomes 2C 01. Higher bytes that do not fit are
// dropped, so callers check the range beforehand.
void putInteger(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

class ArchiveReader {
public:
    explicit ArchiveReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint64_t integer(int size) {
        auto raw = take(static_cast<std::size_t>(size));
        std::uint64_t value = 0;
        // Starts at the last byte, which is the most significant: 2C 01 gives 1, then 1 * 256 + 44
        // = 300.
        for (int i = size - 1; i >= 0; --i) value = (value << 8) | raw[static_cast<std::size_t>(i)];
        return value;
    }
    std::span<const std::uint8_t> take(std::uint64_t count) {
        // Compares with what is left instead of adding to the offset, because a 64-bit count from
        // the archive could make the sum wrap. offset_ never exceeds the size, so the subtraction
        // cannot wrap, and the casts below lose nothing.
        if (count > bytes_.size() - offset_) throw UpdateArchive::FormatError("The update archive is damaged: it ends too early.");
        auto part = bytes_.subspan(offset_, static_cast<std::size_t>(count));
        offset_ += static_cast<std::size_t>(count);
        return part;
    }
    bool atEnd() const { return offset_ == bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

void writeAll(int fd, std::span<const std::uint8_t> data, const std::string& path) {
    std::size_t done = 0;
    while (done < data.size()) {
        // A write may be short, so each round continues at the offset reached. A result of zero
        // becomes EIO, as repeating it might never end.
        auto put = sys::pwrite(fd, data.data() + done, data.size() - done, static_cast<std::int64_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw PosixError("write " + path, put < 0 ? errno : EIO);
        done += static_cast<std::size_t>(put);
    }
}

void packFolder(const std::string& root, const std::string& relative, std::vector<std::uint8_t>& out) {
    auto listed = sys::folderNames(root + (relative.empty() ? "" : "/" + relative));
    if (!listed) throw PosixError("list " + root + "/" + relative, errno);
    std::vector<std::string> names = std::move(*listed);
    // Sorting makes the output independent of the order in which the file system lists names, so
    // equal trees give equal archives.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::string path = relative.empty() ? name : relative + "/" + name;
        std::string full = root + "/" + path;
        sys::FileStatus status;
        // lstat does not follow links, so a symbolic link shows up as its own type and is refused
        // below.
        if (sys::lstat(full, &status) != 0) throw PosixError("lstat " + full, errno);
        auto type = status.mode & S_IFMT;
        // The path length is stored in two bytes, which hold at most 65535.
        if (path.size() > 0xffff) throw UpdateArchive::FormatError("Path too long for an update archive: " + path);
        if (type == S_IFDIR) {
            out.push_back(kindFolder);
            putInteger(out, path.size(), 2);
            out.insert(out.end(), path.begin(), path.end());
            packFolder(root, path, out);
        } else if (type == S_IFREG) {
            auto contents = readSmallFile(full, std::size_t(1) << 31);
            if (!contents) throw PosixError("read " + full, errno ? errno : EIO);
            // Any one execute bit makes the file executable; the other permission bits are not
            // kept. A file with mode 0700 comes back as 0755 and one with 0600 as 0644, less what
            // the umask removes.
            out.push_back((status.mode & 0111) ? kindExecutable : kindFile);
            putInteger(out, path.size(), 2);
            out.insert(out.end(), path.begin(), path.end());
            putInteger(out, contents->size(), 8);
            out.insert(out.end(), contents->begin(), contents->end());
        } else {
            throw UpdateArchive::FormatError("Only folders and regular files go into an update archive: " + path);
        }
    }
}

}  // namespace

// Checks component by component. "a/../b" fails at its second component, while "a//b" and "a/"
// fail because they contain an empty one. Only whole components count, so "..a" is allowed.
bool UpdateArchive::isSafeRelativePath(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return false;
    std::size_t start = 0;
    while (true) {
        auto slash = path.find('/', start);
        std::string component = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (component.empty() || component == "." || component == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

std::vector<std::uint8_t> UpdateArchive::pack(const std::string& folder) {
    std::vector<std::uint8_t> out(std::begin(archiveMagic), std::end(archiveMagic));
    putInteger(out, archiveFormatVersion, 4);
    packFolder(folder, "", out);
    out.push_back(kindEnd);
    return out;
}

void UpdateArchive::unpack(std::span<const std::uint8_t> archive, const std::string& target) {
    ArchiveReader reader(archive);
    auto magic = reader.take(sizeof archiveMagic);
    if (!std::equal(magic.begin(), magic.end(), std::begin(archiveMagic)))
        throw FormatError("The update archive is not in the expected format.");
    if (reader.integer(4) != archiveFormatVersion) throw FormatError("The update archive's format version is not supported.");

    // Paths seen so far: a folder must be listed before what it holds, and no
    // path twice. Every parent is then a folder this unpacking made itself,
    // so no component can be a link.
    std::set<std::string> folders{""}, seen;
    // Begins with the target, so that its own directory entries are flushed as well.
    std::vector<std::string> madeFolders{target};
    for (std::size_t count = 0;; ++count) {
        if (count > maximumEntries) throw FormatError("The update archive holds too many entries.");
        auto kind = static_cast<std::uint8_t>(reader.integer(1));
        if (kind == kindEnd) break;
        if (kind != kindFolder && kind != kindFile && kind != kindExecutable)
            throw FormatError("The update archive holds an entry of unknown kind.");
        auto rawPath = reader.take(reader.integer(2));
        std::string path(rawPath.begin(), rawPath.end());
        if (!isSafeRelativePath(path)) throw FormatError("The update archive holds an unsafe path: " + path);
        auto slash = path.rfind('/');
        // For "a/b/c" the parent is "a/b"; a name without a slash has the target as its parent.
        std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
        if (!folders.count(parent)) throw FormatError("The update archive lists " + path + " before its folder.");
        if (!seen.insert(path).second) throw FormatError("The update archive lists " + path + " twice.");
        std::string full = target + "/" + path;
        if (kind == kindFolder) {
            if (sys::mkdir(full, 0755) != 0) throw PosixError("mkdir " + full, errno);
            folders.insert(path);
            madeFolders.push_back(full);
            continue;
        }
        auto length = reader.integer(8);
        // The data is a view into the archive, taken before the file is opened, so a length beyond
        // the end creates no file.
        auto data = reader.take(length);
        // O_EXCL requires that the file is new, and O_NOFOLLOW refuses a link as the last
        // component.
        sys::UniqueFd fd(sys::open(full, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kind == kindExecutable ? 0755 : 0644));
        if (!fd) throw PosixError("open " + full, errno);
        writeAll(fd.get(), data, full);
        syncFile(fd.get(), SyncMode::full, "fsync " + full);
    }
    if (!reader.atEnd()) throw FormatError("The update archive holds data after its last entry.");
    // Parents come before their children in the list, so going backwards flushes the deepest
    // folders first and the target last.
    for (auto it = madeFolders.rbegin(); it != madeFolders.rend(); ++it)
        if (sys::syncDirectory(*it) != 0) throw PosixError("fsync " + *it, errno);
}

}  // namespace tarnwick
