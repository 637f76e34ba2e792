/*
 * Checks how a path and a file's first bytes decide whether its data counts as already compressed.
 * The path tests pin down the extension set, how an extension is cut from a name, and the
 * lower-casing done before lookup. The signature table feeds raw leading bytes to the content
 * check, and the last test joins both routes, with the content deciding when the extension does
 * not. Two small helpers build the byte vectors.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/FormatKnowledge.hpp"

namespace tarnwick {
namespace {

// Taking ints lets one list mix character literals with values above 0x7F such as 0xBC; the cast
// narrows each to a byte.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// Literals may hold zero bytes: the array's length counts, not the first NUL.
template <std::size_t N>
std::vector<std::uint8_t> text(const char (&s)[N]) {
    // N counts the terminator the compiler appends, so the range stops at N - 1: "ID3" gives three
    // bytes, not four.
    return {reinterpret_cast<const std::uint8_t*>(s), reinterpret_cast<const std::uint8_t*>(s) + N - 1};
}

TEST(FormatKnowledge, CompressedExtensionsAreTheFixedFortyNine) {
    const auto& set = FormatKnowledge::compressedExtensions();
    EXPECT_EQ(set.size(), 49u);
    for (const char* e : {"gz", "z", "7z", "woff2", "sqlite-wal", "lzfse", "pdf", "idx"}) EXPECT_TRUE(set.contains(e)) << e;
    // "GZ" is absent because the set is case-sensitive and holds "gz"; names must be lower-cased
    // before the lookup.
    for (const char* e : {"txt", "GZ", "tar", "wav"}) EXPECT_FALSE(set.contains(e)) << e;
}

TEST(FormatKnowledge, PathExtensionFollowsTheNameRules) {
    struct Case {
        const char* path;
        std::optional<std::string> extension;
    };
    // The extension keeps its case, trailing slashes are ignored, and a dot that starts the name,
    // ends it or sits in a parent folder yields none.
    const Case cases[] = {
        {"/x/archive.TAR.GZ", "GZ"}, {"/x/.zip", std::nullopt}, {"/x/file.", std::nullopt},
        {"/x/noext", std::nullopt},  {"/x/dir.zip/", "zip"},     {"/x/dir.zip///", "zip"},
        {"name.tgz", "tgz"},         {"/x.y/plain", std::nullopt}, {"/", std::nullopt},
        {"/x/a.abcdefghijk", "abcdefghijk"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatKnowledge::pathExtension(c.path), c.extension) << c.path;
}

TEST(FormatKnowledge, CompressedExtensionIsLookedUpLowerCasedAndOnlyUpToTenBytes) {
    struct Case {
        const char* path;
        bool compressed;
    };
    // "sqlite-wal" is exactly ten bytes, so it sits on the length limit, while "abcdefghijk" has
    // eleven.
    const Case cases[] = {
        {"/x/archive.TAR.GZ", true}, {"/x/db.sqlite-wal", true}, {"/x/Photo.JPEG", true},
        {"/x/.zip", false},          {"/x/file.", false},        {"/x/dir.zip/", true},
        {"/x/a.abcdefghijk", false}, {"/x/notes.txt", false},   
    };
    for (const auto& c : cases) EXPECT_EQ(FormatKnowledge::hasCompressedExtension(c.path), c.compressed) << c.path;
}

TEST(FormatKnowledge, LowerCasingIsUnicodeAndKeepsStrayBytes) {
    EXPECT_EQ(FormatKnowledge::lowercased("ÄBC.Zip"), "äbc.zip");
    // The literals are split because a hex escape takes every hex digit after it, and B is one.
    EXPECT_EQ(FormatKnowledge::lowercased(std::string("A\xff" "B")), std::string("a\xff" "b"));
}

TEST(FormatKnowledge, MagicRecognisesSignaturesOnlyWhenAllTheirBytesAreThere) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> first;
        bool recognised;
    };
    // Some signatures do not start at byte 0: "ftyp" counts only at offset 4, and "WEBP" must fill
    // bytes 8 to 11 after "RIFF" and four other bytes, so the eleven-byte RIFF case fails.
    const Case cases[] = {
        {"gzip", bytes({0x1F, 0x8B}), true},
        {"gzip cut short", bytes({0x1F}), false},
        {"zip", text("PK\x03\x04rest"), true},
        {"zstd", bytes({0x28, 0xB5, 0x2F, 0xFD}), true},
        {"xz", bytes({0xFD, '7', 'z', 'X', 'Z', 0x00}), true},
        {"xz without its zero", bytes({0xFD, '7', 'z', 'X', 'Z'}), false},
        {"bzip2", text("BZh9"), true},
        {"7z", bytes({'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}), true},
        {"rar", text("Rar!"), true},
        {"png", bytes({0x89, 'P', 'N', 'G'}), true},
        {"jpeg", bytes({0xFF, 0xD8, 0xFF}), true},
        {"gif", text("GIF89a"), true},
        {"git pack", text("PACK"), true},
        {"ftyp at 4", text("\0\0\0\x18" "ftyp"), true},
        {"ftyp at 0", text("ftypisom"), false},
        {"id3", text("ID3"), true},
        {"ogg", text("OggS"), true},
        {"flac", text("fLaC"), true},
        {"woff", text("wOFF"), true},
        {"lzfse", text("bvx2"), true},
        {"webp", text("RIFF\x10\0\0\0WEBPVP8 "), true},
        {"wave", text("RIFF\x10\0\0\0WAVEfmt "), false},
        {"riff cut short", text("RIFF\x10\0\0\0WEB"), false},
        {"matroska", bytes({0x1A, 0x45, 0xDF, 0xA3}), true},
        {"plain text", text("hello world, this is text"), false},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatKnowledge::magic(c.first), c.recognised) << c.name;
}

TEST(FormatKnowledge, LooksCompressedByExtensionOrElseBySignature) {
    const auto plain = text("plain text here");
    EXPECT_TRUE(FormatKnowledge::looksCompressed("/x/a.zip", plain));
    // The name says nothing here, so the gzip bytes 1F 8B decide.
    EXPECT_TRUE(FormatKnowledge::looksCompressed("/x/a.bin", bytes({0x1F, 0x8B, 0x08})));
    EXPECT_FALSE(FormatKnowledge::looksCompressed("/x/a.bin", plain));
}

}  // namespace
}  // namespace tarnwick
