/*
 * Prepares a tANS encoder in two stages: symbol counts are scaled to frequencies that share out
 * the 2^statesLog states, and each frequency then becomes the constants used by the header's step.
 * States go to symbols in index order, as in the decoder's table, so both sides must be built from
 * the same frequencies.
 */
#include "Codec/FseEncoderTable.hpp"

#include <bit>
#include <cmath>
#include <cstddef>
#include <queue>
#include <utility>
#include <vector>

namespace tarnwick::codec {

void FseEncoderTable::normalize(std::span<const std::uint32_t> counts, unsigned statesLog,
                                std::span<std::uint16_t> freq) {
    const std::uint32_t n = 1u << statesLog;
    std::uint64_t total = 0;
    for (std::size_t s = 0; s < counts.size(); ++s) {
        total += counts[s];
        freq[s] = 0;
    }
    if (total == 0) {
        freq[0] = static_cast<std::uint16_t>(n);
        return;
    }
    std::int64_t sum = 0;
    for (std::size_t s = 0; s < counts.size(); ++s) {
        if (counts[s] == 0) {
            continue;
        }
        // Rounding down can leave the sum below n, and raising zeros to 1 can push it above. With
        // n = 4, counts 1, 1, 98 give 1, 1, 3, and the last symbol then gives one state back.
        const std::uint64_t scaled = std::uint64_t{counts[s]} * n / total;
        freq[s] = static_cast<std::uint16_t>(scaled == 0 ? 1 : scaled);
        sum += freq[s];
    }
    // Each step moves one state to or from the symbol where the coded size
    // (count x log2(n / f)) changes the most in our favour.
    using Item = std::pair<double, std::size_t>;
    if (sum < n) {
        std::priority_queue<Item> gain;
        auto gainOf = [&](std::size_t s) {
            return counts[s] * std::log2(static_cast<double>(freq[s] + 1) / freq[s]);
        };
        for (std::size_t s = 0; s < counts.size(); ++s) {
            if (counts[s] != 0) {
                gain.emplace(gainOf(s), s);
            }
        }
        while (sum < n) {
            const std::size_t s = gain.top().second;
            gain.pop();
            ++freq[s];
            ++sum;
            // Queued again at its new, smaller gain, since each further state saves less.
            gain.emplace(gainOf(s), s);
        }
    } else if (sum > n) {
        std::priority_queue<Item, std::vector<Item>, std::greater<Item>> loss;
        auto lossOf = [&](std::size_t s) {
            return counts[s] * std::log2(static_cast<double>(freq[s]) / (freq[s] - 1));
        };
        for (std::size_t s = 0; s < counts.size(); ++s) {
            // A symbol's only state is never taken, so the sum can come down to n only when at
            // most n symbols are used.
            if (freq[s] > 1) {
                loss.emplace(lossOf(s), s);
            }
        }
        while (sum > n) {
            const std::size_t s = loss.top().second;
            loss.pop();
            --freq[s];
            --sum;
            if (freq[s] > 1) {
                loss.emplace(lossOf(s), s);
            }
        }
    }
}

void FseEncoderTable::build(std::span<const std::uint16_t> freq, unsigned statesLog, std::span<Symbol> symbols) {
    const std::uint32_t n = 1u << statesLog;
    std::uint32_t start = 0;
    for (std::size_t s = 0; s < freq.size(); ++s) {
        const std::uint32_t f = freq[s];
        if (f == 0) {
            symbols[s] = Symbol{};
            continue;
        }
        // With k = statesLog - floor(log2 f), decoder states at or above
        // (f << k) - n take k bits, the others k - 1.
        const unsigned k = statesLog - static_cast<unsigned>(std::bit_width(f) - 1);
        const std::uint32_t threshold = (f << k) - n;
        // Unsigned wrap cancels once step adds N + y: the total is (k << 16) + y - threshold,
        // whose upper half is k from the threshold up and k - 1 below it. With n = 8, f = 3 and
        // start = 0, y = 5 writes 2 bits and leads to state 0.
        symbols[s] = Symbol{(k << 16) - threshold - n, n + start - f};
        start += f;
    }
}

}  // namespace tarnwick::codec
