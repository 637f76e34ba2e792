/*
 * Serves byte ranges of files kept in the emulated compressed form by decoding them with LZFSE. A
 * read fetches the metadata record and header, then prepare() loads the offset table or inline
 * stream, decodeBlock() decodes one block at a time, and decodedRead() copies the wanted pieces
 * out. Decoded state hangs on the descriptor number in a map shared by the process. The map's lock
 * covers the lookup or erase, while a lock per descriptor covers the whole read.
 */
#include "Platform/EmulatedReader.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Codec/Lzfse.hpp"
#include "Platform/Emulation.hpp"

namespace tarnwick::sys::detail {

namespace {

// Above this a header or a table is damaged, not big: the largest fork a u32
// offset table can address needs 256 KiB of table.
constexpr std::uint64_t maxTableBytes = 64ull << 20;
// Compared with the size the header claims, before decodeBlock() allocates a buffer of that size,
// so a damaged header cannot ask for an enormous one.
constexpr std::uint64_t maxInlineBytes = 64ull << 20;

// What one descriptor keeps between reads of a compressed file: the offset
// table and the last decoded block, valid while the file's identity, change
// time and header stay the same (every attribute write moves the change time).
struct DecodeCache {
    bool valid = false;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    Timespec changed;
    std::uint32_t type = 0;
    std::uint64_t size = 0;
    std::vector<std::uint32_t> table;
    std::vector<std::uint8_t> inlineStream;
    // -1 means no block is held; it equals no real index, so the next decodeBlock() has to decode.
    std::int64_t blockIndex = -1;
    std::vector<std::uint8_t> block;
};

// The lock is held for a whole read, because reads on one descriptor share the table and the block
// buffer and would overwrite each other's data.
struct ReaderState {
    std::mutex lock;
    DecodeCache cache;
};

std::mutex readerStatesLock;
std::unordered_map<int, std::shared_ptr<ReaderState>>& readerStates() {
    // Never destroyed: a walk that outlives the engine may still use it while
    // the process exits.
    static auto* map = new std::unordered_map<int, std::shared_ptr<ReaderState>>;
    return *map;
}

// Returns its own share of the state, so a read under way keeps it alive even when forget() erases
// the map entry meanwhile.
std::shared_ptr<ReaderState> readerStateFor(int fd) {
    std::lock_guard<std::mutex> guard(readerStatesLock);
    auto& state = readerStates()[fd];
    if (!state) state = std::make_shared<ReaderState>();
    return state;
}

// Little-endian whatever the host's order or the pointer's alignment: bytes 00 00 01 00 give
// 65536.
std::uint32_t u32At(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Loads the table (resource form) or stream (inline form) for the header.
int prepare(const Target& t, const struct statx& sx, const DecmpfsHeader& header, DecodeCache* cache) {
    const Timespec changed = toTimespec(sx.stx_ctime);
    if (cache->valid && cache->dev == devOf(sx) && cache->ino == sx.stx_ino && cache->changed == changed &&
        cache->type == header.type && cache->size == header.size) {
        return 0;
    }
    // Built aside and moved in after the last check, so a failure leaves *cache as it was. The
    // move also resets blockIndex to -1, which keeps a block of the old contents from being served
    // under the new header.
    DecodeCache fresh;
    fresh.dev = devOf(sx);
    fresh.ino = sx.stx_ino;
    fresh.changed = changed;
    fresh.type = header.type;
    fresh.size = header.size;
    if (header.type == typeLzfseInline) {
        if (header.size > maxInlineBytes) return fail(EIO);
        auto value = rawGetAll(t, decmpfsName);
        // The header was read from this attribute just before, so its absence now is an I/O error
        // to the reader, not a missing attribute.
        if (!value) return errno == ENODATA ? fail(EIO) : -1;
        // The stream follows the 16-byte header. A value that has shrunk below 16 bytes gives an
        // empty stream instead of an iterator past the end.
        fresh.inlineStream.assign(value->begin() + std::min<std::size_t>(16, value->size()), value->end());
    } else {
        ForkRecord record;
        if (readForkRecord(t, &record) != 0) return errno == ENODATA ? fail(EIO) : -1;
        // Rounded up, with one more table entry to mark the end of the last block: 150000 bytes
        // make 3 blocks, 4 entries and a table of 16 bytes.
        const std::uint64_t blocks = (header.size + blockSize - 1) / blockSize;
        const std::uint64_t tableBytes = 4 * (blocks + 1);
        if (tableBytes > maxTableBytes || tableBytes > record.length) return fail(EIO);
        std::vector<std::uint8_t> raw(static_cast<std::size_t>(tableBytes));
        ssize_t got = forkRead(t, record, 0, raw.data(), raw.size());
        if (got < 0) return -1;
        if (static_cast<std::uint64_t>(got) != tableBytes) return fail(EIO);
        fresh.table.resize(static_cast<std::size_t>(blocks + 1));
        for (std::size_t i = 0; i < fresh.table.size(); ++i) fresh.table[i] = u32At(raw.data() + 4 * i);
        // Block data starts right behind the table, so the first offset equals the table's own
        // size. Together with the rising order checked below, this keeps each offset inside the
        // fork and the length subtraction in decodeBlock() from wrapping.
        if (fresh.table[0] != tableBytes || fresh.table.back() > record.length) return fail(EIO);
        for (std::size_t i = 1; i < fresh.table.size(); ++i) {
            if (fresh.table[i] < fresh.table[i - 1]) return fail(EIO);
        }
    }
    fresh.valid = true;
    *cache = std::move(fresh);
    return 0;
}

// Decodes block `index` (the whole file for the inline form) into cache->block.
int decodeBlock(const Target& t, std::int64_t index, DecodeCache* cache) {
    // Small sequential reads within one block decode it once.
    if (cache->blockIndex == index) return 0;
    // Cleared before the buffer is touched, so a failed decode cannot leave the old index on
    // overwritten bytes.
    cache->blockIndex = -1;
    if (cache->type == typeLzfseInline) {
        cache->block.assign(static_cast<std::size_t>(cache->size), 0);
        auto n = codec::Lzfse::decode(cache->inlineStream, cache->block);
        if (!n || *n != cache->size) return fail(EIO);
    } else {
        const auto i = static_cast<std::size_t>(index);
        const std::uint64_t start = cache->table[i];
        const std::uint64_t length = cache->table[i + 1] - start;
        // The last block holds just the remainder: for 150000 bytes, block 2 decodes to 150000 -
        // 131072 = 18928.
        const std::uint64_t expected =
            std::min<std::uint64_t>(blockSize, cache->size - static_cast<std::uint64_t>(index) * blockSize);
        ForkRecord record;
        if (readForkRecord(t, &record) != 0) return errno == ENODATA ? fail(EIO) : -1;
        std::vector<std::uint8_t> encoded(static_cast<std::size_t>(length));
        ssize_t got = forkRead(t, record, start, encoded.data(), encoded.size());
        if (got < 0) return -1;
        if (static_cast<std::uint64_t>(got) != length) return fail(EIO);
        cache->block.assign(static_cast<std::size_t>(expected), 0);
        auto n = codec::Lzfse::decode(encoded, cache->block);
        if (!n || *n != expected) return fail(EIO);
    }
    cache->blockIndex = index;
    return 0;
}

ssize_t decodedRead(int fd, const struct statx& sx, const DecmpfsHeader& header, void* buf, std::size_t count,
                    std::int64_t offset, bool bypass) {
    const Target t = Target::of(fd);
    auto state = readerStateFor(fd);
    std::lock_guard<std::mutex> guard(state->lock);
    // A bypassing read works on this local cache: the table is still loaded once for the call, and
    // nothing outlives it.
    DecodeCache scratch;
    DecodeCache* cache = bypass ? &scratch : &state->cache;
    if (prepare(t, sx, header, cache) != 0) {
        // Emptied on failure, so the next read starts again from the attributes.
        if (!bypass) state->cache = DecodeCache{};
        return -1;
    }
    const auto size = static_cast<std::int64_t>(header.size);
    // Comes after prepare(), so a damaged table is reported even for a read past the end.
    if (offset >= size || count == 0) return 0;
    const std::int64_t end = std::min<std::int64_t>(size, offset + static_cast<std::int64_t>(std::min<std::size_t>(count, SSIZE_MAX)));
    const std::int64_t span = header.type == typeLzfseInline ? size : blockSize;
    auto* out = static_cast<std::uint8_t*>(buf);
    // Each pass stops at a block border: 1000 bytes from offset 65000 take 536 from block 0 and
    // 464 from block 1.
    for (std::int64_t pos = offset; pos < end;) {
        const std::int64_t index = pos / span;
        if (decodeBlock(t, index, cache) != 0) {
            if (!bypass) state->cache = DecodeCache{};
            return -1;
        }
        const std::int64_t blockStart = index * span;
        const std::int64_t take = std::min<std::int64_t>(end, blockStart + span) - pos;
        std::memcpy(out + (pos - offset), cache->block.data() + (pos - blockStart), static_cast<std::size_t>(take));
        pos += take;
    }
    return static_cast<ssize_t>(end - offset);
}

}  // namespace

ssize_t EmulatedReader::read(int fd, const struct statx& sx, void* buf, std::size_t count, std::int64_t offset,
                             bool uncached) {
    const Target t = Target::of(fd);
    MetaRecord meta;
    if (readMeta(t, &meta) != 0) return -1;
    auto compression = compressionState(t, sx, meta);
    if (!compression.compressed) return 0;
    // Flagged as compressed but without a usable header: an error, since returning 0 would pass
    // for an empty file.
    if (!compression.header) return fail(EIO);
    return decodedRead(fd, sx, *compression.header, buf, count, offset, uncached);
}

// prepare() would notice another file behind a reused descriptor number, but without this call the
// old table and block stay in memory until then.
void EmulatedReader::forget(int fd) {
    std::lock_guard<std::mutex> guard(readerStatesLock);
    readerStates().erase(fd);
}

}  // namespace tarnwick::sys::detail
