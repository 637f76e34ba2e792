/*
 * Finds the directory of LZFSE vectors, turns its tab-separated manifest into rows and loads a
 * single file as bytes. A file that cannot be opened gives an empty result rather than an error,
 * so a test has to tell "no vectors" from "nothing to check" itself.
 */
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwick::test {

// The shared LZFSE vectors: ../shared/testdata/lzfse beside the source tree,
// or wherever TARNWICK_LZFSE_VECTORS names.
inline std::filesystem::path lzfseVectorDir() {
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("TARNWICK_LZFSE_VECTORS"); env != nullptr && *env != '\0') {
        return env;
    }
    // From Tests/Platform, three steps up lead past the source root to the folder holding it.
    return std::filesystem::path(__FILE__).parent_path() / ".." / ".." / ".." / "shared" / "testdata" / "lzfse";
}

inline std::vector<std::uint8_t> readVectorFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct LzfseVector {
    std::string name;
    std::string rawLength;  // "-" for streams that must be rejected
    std::string encodedLength;
    std::string magics;
    std::string kind;
};

inline std::vector<LzfseVector> lzfseManifest() {
    std::vector<LzfseVector> rows;
    std::ifstream in(lzfseVectorDir() / "MANIFEST.tsv");
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string col;
        while (std::getline(ss, col, '\t')) {
            cols.push_back(col);
        }
        // Columns 2 and 5, counted from 0, are skipped. getline yields no column after a final
        // tab, so a row whose seventh column is empty counts six and is dropped.
        if (cols.size() >= 7) {
            rows.push_back({cols[0], cols[1], cols[3], cols[4], cols[6]});
        }
    }
    return rows;
}

}  // namespace tarnwick::test
