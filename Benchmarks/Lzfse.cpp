// Throughput and ratio of the LZFSE codec on two corpora built from files on
// this machine (nothing is committed):
//   text: the licence texts, the packages' copyright files and the man page
//         sources (decompressed), in path order, cut at 32 MiB;
//   libs: the shared libraries under /usr/lib/x86_64-linux-gnu, in path order,
//         cut at 50 MiB.
// Each is coded whole and in independent 64 KiB chunks (one stream per chunk,
// the resource-fork form). MB/s counts uncompressed bytes, MB = 10^6.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Codec/Lzfse.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The encoder loops and the decoder's length check must all cut at this same size.
constexpr std::size_t chunkSize = 65536;

// Collects the wanted regular files below a root, sorted by path. A root that cannot be opened
// yields an empty list, since the iterator then starts at its end.
std::vector<fs::path> filesUnder(const fs::path& root, bool (*wanted)(const fs::path&)) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // A failed step ends the walk but keeps the files found so far.
        if (ec) {
            break;
        }
        // The regular-file test follows links, so links need a test of their own; without it a
        // library and the links to it would put the same bytes into the corpus several times.
        if (it->is_regular_file(ec) && !it->is_symlink(ec) && wanted(it->path())) {
            out.push_back(it->path());
        }
    }
    // Directory order is unspecified. Sorting fixes which files fall before the size limit, so the
    // corpus stays the same while the installed files do.
    std::sort(out.begin(), out.end());
    return out;
}

// Adds one file's bytes, unpacked if it ends in .gz, up to the limit. The corpus must not already
// exceed the limit, or the unsigned subtraction below would wrap; callers check this first.
void append(Bytes& corpus, const fs::path& path, std::size_t limit) {
    Bytes bytes;
    if (path.extension() == ".gz") {
        const std::string name = path.string();
        // The name goes between single quotes in a shell command, so a name holding one is left
        // out.
        if (name.find('\'') != std::string::npos) {
            return;
        }
        FILE* pipe = ::popen(("gzip -dc '" + name + "' 2>/dev/null").c_str(), "r");
        if (pipe == nullptr) {
            return;
        }
        char buffer[65536];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        ::pclose(pipe);
    } else {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // With a limit of 33,554,432 and 33,550,000 bytes held, a file of 10,000 bytes adds only its
    // first 4,432.
    const std::size_t take = std::min(bytes.size(), limit - corpus.size());
    corpus.insert(corpus.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
}

const Bytes& textCorpus() {
    // Built on the first call and shared by the later benchmarks. They fetch it before their timed
    // loops, so reading and unpacking files is not measured.
    static const Bytes corpus = [] {
        constexpr std::size_t limit = 32u << 20;
        Bytes c;
        c.reserve(limit);
        for (const auto& p : filesUnder("/usr/share/common-licenses", [](const fs::path&) { return true; })) {
            // Once the corpus is full, the remaining files are passed over without being opened.
            if (c.size() < limit) append(c, p, limit);
        }
        for (const auto& p : filesUnder("/usr/share/doc", [](const fs::path& f) { return f.filename() == "copyright"; })) {
            if (c.size() < limit) append(c, p, limit);
        }
        for (const auto& p : filesUnder("/usr/share/man", [](const fs::path& f) { return f.extension() == ".gz"; })) {
            if (c.size() < limit) append(c, p, limit);
        }
        return c;
    }();
    return corpus;
}

const Bytes& libraryCorpus() {
    static const Bytes corpus = [] {
        constexpr std::size_t limit = 50u << 20;
        Bytes c;
        c.reserve(limit);
        for (const auto& p : filesUnder("/usr/lib/x86_64-linux-gnu", [](const fs::path& f) {
                 // Matching anywhere in the name also takes versioned libraries, such as
                 // libx.so.6, whose extension is not .so.
                 return f.filename().string().find(".so") != std::string::npos;
             })) {
            if (c.size() < limit) append(c, p, limit);
        }
        return c;
    }();
    return corpus;
}

const Bytes& corpusOf(int which) { return which == 0 ? textCorpus() : libraryCorpus(); }

// Prepares the streams for the chunked decoder, in corpus order, which its running offset depends
// on.
std::vector<Bytes> encodeChunks(const Bytes& corpus) {
    std::vector<Bytes> out;
    for (std::size_t at = 0; at < corpus.size(); at += chunkSize) {
        // The last chunk may be shorter: 150,000 bytes give two chunks of 65,536 and one of
        // 18,928.
        const std::size_t n = std::min(chunkSize, corpus.size() - at);
        out.push_back(tarnwick::codec::Lzfse::encode({corpus.data() + at, n}));
    }
    return out;
}

void setCounters(benchmark::State& state, std::size_t raw, std::size_t encoded) {
    // The library multiplies this value by the iteration count and divides by the time, so raw
    // must be the bytes of a single iteration.
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(raw) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
    // Uncompressed over compressed, so a higher figure is better: 10 MB coded into 4 MB gives 2.5.
    state.counters["ratio"] = static_cast<double>(raw) / static_cast<double>(encoded);
    state.counters["input_MB"] = static_cast<double>(raw) / 1e6;
}

void encodeWhole(benchmark::State& state) {
    const Bytes& corpus = corpusOf(static_cast<int>(state.range(0)));
    std::size_t encoded = 0;
    for (auto _ : state) {
        const auto out = tarnwick::codec::Lzfse::encode(corpus);
        encoded = out.size();
        // Keeps the compiler from dropping an encoding whose bytes are never read.
        benchmark::DoNotOptimize(out.data());
    }
    setCounters(state, corpus.size(), encoded);
}

void encodeChunked(benchmark::State& state) {
    const Bytes& corpus = corpusOf(static_cast<int>(state.range(0)));
    std::size_t encoded = 0;
    for (auto _ : state) {
        // Starts again on each iteration, so the ratio compares one pass over the corpus with its
        // own output, however many passes are run.
        encoded = 0;
        for (std::size_t at = 0; at < corpus.size(); at += chunkSize) {
            const std::size_t n = std::min(chunkSize, corpus.size() - at);
            const auto out = tarnwick::codec::Lzfse::encode({corpus.data() + at, n});
            encoded += out.size();
            benchmark::DoNotOptimize(out.data());
        }
    }
    setCounters(state, corpus.size(), encoded);
}

void decodeWhole(benchmark::State& state) {
    const Bytes& corpus = corpusOf(static_cast<int>(state.range(0)));
    // Encoded once, outside the timed loop, so only decoding is measured.
    const auto stream = tarnwick::codec::Lzfse::encode(corpus);
    Bytes out(corpus.size(), 1);  // touched once, so page faults stay out of the timing
    for (auto _ : state) {
        const auto n = tarnwick::codec::Lzfse::decode(stream, out);
        // A decode must succeed and give back the full length; otherwise the benchmark stops
        // without reporting a speed.
        if (!n || *n != corpus.size()) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // The contents are compared once, after the loop, to keep the comparison out of the timing.
    if (out != corpus) {
        state.SkipWithError("decoded bytes differ");
    }
    setCounters(state, corpus.size(), stream.size());
}

void decodeChunked(benchmark::State& state) {
    const Bytes& corpus = corpusOf(static_cast<int>(state.range(0)));
    const auto chunks = encodeChunks(corpus);
    std::size_t encoded = 0;
    for (const auto& c : chunks) {
        encoded += c.size();
    }
    // One buffer of the largest chunk size serves all streams in turn, each overwriting the last,
    // and is filled beforehand for the same reason as in decodeWhole.
    Bytes out(chunkSize, 1);
    for (auto _ : state) {
        std::size_t at = 0;
        for (const auto& c : chunks) {
            const auto n = tarnwick::codec::Lzfse::decode(c, out);
            // The offset counts the bytes decoded so far, so the expected length is a full chunk
            // except at the corpus end, where it is the remainder.
            if (!n || *n != std::min(chunkSize, corpus.size() - at)) {
                state.SkipWithError("decode failed");
                return;
            }
            at += *n;
            benchmark::DoNotOptimize(out.data());
        }
    }
    setCounters(state, corpus.size(), encoded);
}

// Argument 0: text, 1: shared libraries.
BENCHMARK(encodeWhole)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Each case runs for at least two seconds and the library picks the iteration count, which is why
// the counters must not depend on it.
BENCHMARK(encodeChunked)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(decodeWhole)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(decodeChunked)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
