// Input: u16 length of the "com.apple.decmpfs" value, the value, then the
// "com.apple.ResourceFork" bytes. The target makes a flagged, empty file with
// these attributes and reads it through the platform layer: any header, offset
// table or block must give bytes or an error, never a fault or a hang.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Foundation/DecmpfsFormat.hpp"
#include "Platform/FileFlags.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/SysConstants.hpp"
#include "Platform/Xattr.hpp"

namespace {

std::string filePath;

constexpr std::size_t readLimit = 4 << 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/tarnwick-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        std::perror("mkstemp");
        std::abort();
    }
    ::close(fd);
    filePath = name.data();
    std::atexit([] { ::unlink(filePath.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnwick;
    if (size < 2) {
        return 0;
    }
    const std::size_t headerLength = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
    const std::vector<std::uint8_t> header(data + 2, data + 2 + headerLength);
    const std::vector<std::uint8_t> fork(data + 2 + headerLength, data + size);

    const auto parsed = DecmpfsFormat::parseHeader(header);
    if (parsed && (header.size() < DecmpfsFormat::headerSize)) {
        std::abort();
    }

    sys::UniqueFd fd(sys::open(filePath, O_RDWR));
    if (!fd) {
        std::perror("open");
        std::abort();
    }
    // Start clean: no flag, no attributes, empty data fork.
    sys::fchflags(fd.get(), 0);
    sys::fremovexattr(fd.get(), sys::decmpfsXattrName, sys::xattrShowCompression);
    sys::fremovexattr(fd.get(), sys::resourceForkXattrName, sys::xattrShowCompression);
    sys::ftruncate(fd.get(), 0);
    // A volume that cannot hold this much in attributes is no finding: skip the input.
    if (!header.empty() &&
        sys::fsetxattr(fd.get(), sys::decmpfsXattrName, header.data(), header.size(), 0, sys::xattrShowCompression) != 0) {
        return 0;
    }
    if (!fork.empty() &&
        sys::fsetxattr(fd.get(), sys::resourceForkXattrName, fork.data(), fork.size(), 0, sys::xattrShowCompression) != 0) {
        return 0;
    }
    if (sys::fchflags(fd.get(), sys::UF_COMPRESSED) != 0) {
        return 0;
    }
    static std::vector<std::uint8_t> buffer(100000);
    // Two passes: the first fills the layer's block cache, the second reads from it.
    for (int pass = 0; pass < 2; ++pass) {
        std::size_t total = 0;
        while (total < readLimit) {
            const ssize_t n = sys::pread(fd.get(), buffer.data(), buffer.size(), static_cast<std::int64_t>(total));
            if (n <= 0) {
                break;
            }
            total += static_cast<std::size_t>(n);
        }
    }
    return 0;
}
