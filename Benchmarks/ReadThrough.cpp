// Reading a compressed file through the platform layer against reading a
// plain one, in the 1 MiB chunks the guarded operations use. The compressed
// file lives in attributes, so it needs a volume that holds large ones: the
// XFS test volume (TARNWICK_TEST_XFS) or else /dev/shm.

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "Codec/Lzfse.hpp"
#include "Platform/Sys.hpp"

namespace {

using namespace tarnwick;

// 16 MiB, which is 256 blocks of 64 KiB in the compressed file.
constexpr std::size_t fileSize = 16 << 20;

std::string benchFolder() {
    const char* xfs = std::getenv("TARNWICK_TEST_XFS");
    // A variable that is set but empty counts as unset.
    std::string base = (xfs && *xfs) ? xfs : "/dev/shm";
    std::string templ = base + "/tarnwick-bench-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp in " + base);
    return buf.data();
}

std::vector<std::uint8_t> textLikeBytes(std::size_t size) {
    // The fixed seed gives the same bytes, and so the same compressed size, in every run.
    std::mt19937_64 rng(7);
    std::vector<std::uint8_t> out(size);
    // One 64-byte stretch in four is random, the other three cycle through 19 letters: bytes 0 to
    // 63 are noise, and byte 64 is 'h' (64 % 19 = 7). The data therefore shrinks, but not to
    // almost nothing.
    for (std::size_t i = 0; i < size; ++i) out[i] = (i / 64) % 4 == 0 ? static_cast<std::uint8_t>(rng()) : 'a' + i % 19;
    return out;
}

// Lowest byte first, whatever the host's byte order: 12 becomes 0C 00 00 00.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Call it directly on the result, before another call can change errno. A long holds both the int
// and the ssize_t results.
void check(long rc, const char* what) {
    if (rc < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

std::string writePlain(const std::string& folder, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::string path = folder + "/" + name;
    sys::UniqueFd fd(sys::open(path, O_RDWR | O_CREAT | O_TRUNC, 0644));
    check(fd.get(), "open");
    check(sys::pwrite(fd.get(), bytes.data(), bytes.size(), 0), "pwrite");
    return path;
}

// The fork is laid out as a table of n + 1 offsets followed by the encoded blocks. Block i spans
// table[i] to table[i + 1], and the last entry marks the end of the data. The file's ordinary
// contents stay empty.
std::string writeCompressed(const std::string& folder, const std::vector<std::uint8_t>& bytes) {
    std::string path = writePlain(folder, "compressed", {});
    sys::UniqueFd fd(sys::open(path, O_RDWR));
    // Rounds up, so a partial last block counts: 16 MiB gives 256, one byte more would give 257.
    const std::size_t n = (bytes.size() + 65535) / 65536;
    std::vector<std::uint8_t> table;
    put32(table, static_cast<std::uint32_t>(4 * (n + 1)));
    // The offsets are known only after encoding, so zeros hold the table's place. With 256 blocks
    // it takes 4 * 257 = 1028 bytes, and the first block goes at offset 1028.
    std::vector<std::uint8_t> zeros(4 * (n + 1), 0);
    check(sys::fsetxattr(fd.get(), sys::resourceForkXattrName, zeros.data(), zeros.size(), 0, sys::xattrShowCompression),
          "fork");
    std::uint32_t end = static_cast<std::uint32_t>(zeros.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto block = codec::Lzfse::encode(
            std::span<const std::uint8_t>(bytes).subspan(i * 65536, std::min<std::size_t>(65536, bytes.size() - i * 65536)));
        check(sys::fsetxattr(fd.get(), sys::resourceForkXattrName, block.data(), block.size(), end,
                             sys::xattrShowCompression),
              "fork block");
        end += static_cast<std::uint32_t>(block.size());
        // If the first block encoded to 30000 bytes, this entry would be 31028, which is also
        // where the next block is written.
        put32(table, end);
    }
    // The finished table has exactly the size of the zeros it replaces, so it doesn't reach into
    // the first block.
    check(sys::fsetxattr(fd.get(), sys::resourceForkXattrName, table.data(), table.size(), 0, sys::xattrShowCompression),
          "fork table");
    std::vector<std::uint8_t> header;
    put32(header, 0x636D7066);
    put32(header, 12);
    // The uncompressed size as 64 bits, low byte first, which brings the header to 16 bytes. The
    // cast comes before the shift because shifts go up to 56.
    for (int i = 0; i < 8; ++i) header.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(bytes.size()) >> (8 * i)));
    check(sys::fsetxattr(fd.get(), sys::decmpfsXattrName, header.data(), header.size(), 0, sys::xattrShowCompression),
          "header");
    // Set last, so the file isn't marked compressed until its fork and header are complete.
    check(sys::fchflags(fd.get(), sys::UF_COMPRESSED), "flag");
    return path;
}

void readAll(benchmark::State& state, const std::string& path, bool uncached) {
    std::vector<std::uint8_t> buf(1 << 20);
    for (auto _ : state) {
        // Opened anew for each pass, so the cost of opening counts and the cache setting below
        // applies to a fresh descriptor.
        sys::UniqueFd fd(sys::open(path, O_RDONLY));
        if (uncached) sys::noCache(fd.get());
        std::int64_t offset = 0;
        for (;;) {
            // A full pass over 16 MiB takes 16 reads of 1 MiB and a last one that returns 0.
            ssize_t n = sys::pread(fd.get(), buf.data(), buf.size(), offset);
            if (n <= 0) break;
            offset += n;
        }
        benchmark::DoNotOptimize(offset);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fileSize));
}

// Members are initialised in the order they are declared, and both files need the folder and the
// bytes, so that order must stay. The destructor unlinks the files first because rmdir removes
// only an empty folder.
struct Fixture {
    std::string folder = benchFolder();
    std::vector<std::uint8_t> bytes = textLikeBytes(fileSize);
    std::string plain = writePlain(folder, "plain", bytes);
    std::string compressed = writeCompressed(folder, bytes);
    ~Fixture() {
        ::unlink(plain.c_str());
        ::unlink(compressed.c_str());
        ::rmdir(folder.c_str());
    }
};

Fixture& fixture() {
    // Built on the first call and shared by the three benchmarks. Each calls it to form readAll's
    // argument, so the setup falls outside the timed loop.
    static Fixture f;
    return f;
}

void BM_ReadPlain(benchmark::State& state) { readAll(state, fixture().plain, false); }
void BM_ReadCompressed(benchmark::State& state) { readAll(state, fixture().compressed, false); }
void BM_ReadCompressedUncached(benchmark::State& state) { readAll(state, fixture().compressed, true); }

BENCHMARK(BM_ReadPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCompressed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCompressedUncached)->Unit(benchmark::kMillisecond);

}  // namespace
