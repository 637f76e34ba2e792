#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::test {

// The LZFSE vectors kept with the tests (testdata/lzfse beside this header).
inline std::filesystem::path lzfseVectorDir() { return std::filesystem::path(__FILE__).parent_path() / "testdata" / "lzfse"; }

// A vector file's bytes; a missing or unreadable file throws, so a test whose
// data is gone fails instead of checking nothing.
inline std::vector<std::uint8_t> readVectorFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("vector file missing: " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct LzfseVector {
    std::string name;
    std::string rawLength;  // "-" for streams that must be rejected
    std::string encodedLength;
    std::string magics;
    std::string kind;
};

// Every row of the manifest; a missing or nearly empty manifest throws.
inline std::vector<LzfseVector> lzfseManifest() {
    std::vector<LzfseVector> rows;
    std::ifstream in(lzfseVectorDir() / "MANIFEST.tsv");
    if (!in) throw std::runtime_error("vector manifest missing in " + lzfseVectorDir().string());
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string col;
        while (std::getline(ss, col, '\t')) {
            cols.push_back(col);
        }
        if (cols.size() >= 7) {
            rows.push_back({cols[0], cols[1], cols[3], cols[4], cols[6]});
        }
    }
    if (rows.size() < 30) throw std::runtime_error("vector manifest in " + lzfseVectorDir().string() + " is incomplete");
    return rows;
}

}  // namespace tarnwick::test
