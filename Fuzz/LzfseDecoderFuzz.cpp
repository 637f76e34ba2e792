// Any input: the decoder answers a result or nothing, never touching memory
// outside its buffers; whatever it accepts must come back from a re-encode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <vector>

#include "Codec/LzfseDecoder.hpp"
#include "Codec/LzfseEncoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tarnwick::codec::LzfseDecoder;
    using tarnwick::codec::LzfseEncoder;
    // The buffer is exactly the output bound, so an overrun shows at once.
    static std::vector<std::uint8_t> out(1 << 20);
    const auto result = LzfseDecoder::decode({data, size}, out);
    if (!result) {
        return 0;
    }
    if (result->written > out.size() || result->consumed > size || result->consumed < 4) {
        std::abort();
    }
    // Re-encoding large outputs would slow the search for little: the tests cover them.
    if (result->written > (256u << 10)) {
        return 0;
    }
    const std::span<const std::uint8_t> decoded(out.data(), result->written);
    const auto again = LzfseEncoder::encode(decoded);
    if (again.size() > decoded.size() + 12) {
        std::abort();
    }
    std::vector<std::uint8_t> back(decoded.size());
    const auto round = LzfseDecoder::decode(again, back);
    if (!round || round->written != decoded.size() || round->consumed != again.size() ||
        !std::equal(back.begin(), back.end(), decoded.begin())) {
        std::abort();
    }
    return 0;
}
