/*
 * Judges from a path's extension or a file's first bytes whether the content is compressed
 * already. The name is tried first, and the bytes are compared with the signature table only when
 * the name gives no match. On its way to the extension set, a name is cut down to the text after
 * its last dot, measured, then lower-cased. The functions share only constant data, so they need
 * no order of calls.
 */
#include "Foundation/FormatKnowledge.hpp"

#include <array>
#include <cstring>

#include <utf8proc.h>

namespace tarnwick {

namespace {

struct Signature {
    std::size_t offset;
    // The table gives lengths explicitly because the xz signature ends in a zero byte: measured as
    // a C string it would have 5 bytes instead of 6.
    std::string_view bytes;
};

// Offsets and bytes of the recognised signatures; WebP needs two and is
// tested on its own.
constexpr std::array<Signature, 18> signatures{{
    {0, std::string_view("\x1F\x8B", 2)},                  // gzip
    {0, std::string_view("PK\x03\x04", 4)},                // ZIP
    {0, std::string_view("\x28\xB5\x2F\xFD", 4)},          // Zstandard
    {0, std::string_view("\xFD" "7zXZ\x00", 6)},           // xz
    {0, std::string_view("BZh", 3)},                       // bzip2
    {0, std::string_view("7z\xBC\xAF\x27\x1C", 6)},        // 7z
    {0, std::string_view("Rar!", 4)},                      // RAR
    {0, std::string_view("\x89PNG", 4)},                   // PNG
    {0, std::string_view("\xFF\xD8\xFF", 3)},              // JPEG
    {0, std::string_view("GIF8", 4)},                      // GIF
    {0, std::string_view("PACK", 4)},                      // Git pack
    {4, std::string_view("ftyp", 4)},                      // ISO base media
    {0, std::string_view("ID3", 3)},                       // MP3 with ID3
    {0, std::string_view("OggS", 4)},                      // Ogg
    {0, std::string_view("fLaC", 4)},                      // FLAC
    {0, std::string_view("wOF", 3)},                       // WOFF, WOFF2
    {0, std::string_view("bvx", 3)},                       // LZFSE
    {0, std::string_view("\x1A\x45\xDF\xA3", 4)},          // Matroska, WebM
}};

// The size test comes first, so short or empty input is a mismatch and memcmp never reads past the
// end; "ftyp" at offset 4 needs 8 bytes.
bool holdsAt(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view expected) {
    if (bytes.size() < offset + expected.size()) return false;
    return std::memcmp(bytes.data() + offset, expected.data(), expected.size()) == 0;
}

}  // namespace

const std::unordered_set<std::string>& FormatKnowledge::compressedExtensions() {
    // Never destroyed: a thread still running while the process exits may use it.
    static const auto& set = *new std::unordered_set<std::string>{
        "gz",   "tgz",  "zip",  "zst",  "xz",   "bz2",  "7z",    "rar",  "lz4",  "lzma",       "br",
        "z",    "jar",  "apk",  "ipa",  "dmg",  "pkg",  "xip",   "jpg",  "jpeg", "png",        "gif",
        "webp", "heic", "heif", "avif", "mp3",  "aac",  "m4a",   "flac", "ogg",  "opus",       "mp4",
        "m4v",  "mov",  "mkv",  "avi",  "webm", "woff", "woff2", "pack", "idx",  "docx",       "xlsx",
        "pptx", "epub", "pdf",  "sqlite-wal", "lzfse"};
    return set;
}

std::optional<std::string> FormatKnowledge::pathExtension(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    // The npos test has to stay: npos + 1 wraps to 0, and a name without a dot would come back
    // whole as its own extension.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    return std::string(name.substr(dot + 1));
}

std::string FormatKnowledge::lowercased(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
            ++i;
            continue;
        }
        utf8proc_int32_t cp = -1;
        const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                             static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
        // Invalid UTF-8 gives a negative length: one byte is copied and decoding resumes at the
        // next, so the loop still advances.
        if (length <= 0) {
            out += text[i];
            ++i;
            continue;
        }
        utf8proc_uint8_t encoded[4];
        const auto written = utf8proc_encode_char(utf8proc_tolower(cp), encoded);
        out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(written));
        // Steps by the bytes read, not written, since the two can differ: the Kelvin sign takes 3
        // bytes and its lower-case "k" takes 1.
        i += static_cast<std::size_t>(length);
    }
    return out;
}

bool FormatKnowledge::hasCompressedExtension(std::string_view path) {
    const auto extension = pathExtension(path);
    // The longest entry of the set, "sqlite-wal", has exactly 10 bytes, so longer extensions are
    // refused before they are lower-cased; a longer entry would need a higher limit.
    if (!extension || extension->size() > 10) return false;
    return compressedExtensions().contains(lowercased(*extension));
}

bool FormatKnowledge::magic(std::span<const std::uint8_t> firstBytes) {
    for (const auto& signature : signatures) {
        if (holdsAt(firstBytes, signature.offset, signature.bytes)) return true;
    }
    // RIFF also heads other containers such as WAV, so the form name at offset 8 must match too,
    // which takes 12 bytes.
    return holdsAt(firstBytes, 0, "RIFF") && holdsAt(firstBytes, 8, "WEBP");
}

bool FormatKnowledge::looksCompressed(std::string_view path, std::span<const std::uint8_t> firstBytes) {
    return hasCompressedExtension(path) || magic(firstBytes);
}

}  // namespace tarnwick
