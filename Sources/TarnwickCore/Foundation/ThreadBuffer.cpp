#include "Foundation/ThreadBuffer.hpp"

#include <utility>

namespace tarnwick {

namespace {

constexpr std::size_t keptPerThread = 4;
constexpr std::size_t largestKept = 4 << 20;

thread_local std::vector<std::vector<std::uint8_t>> spareBuffers;

}  // namespace

ThreadBuffer::ThreadBuffer(std::size_t size) : ThreadBuffer(size, forReading) {
    // Keeps the capacity of a reused buffer: no new mapping, only the zeroing.
    bytes_.assign(size, 0);
}

ThreadBuffer::ThreadBuffer(std::size_t size, ForReading) {
    if (!spareBuffers.empty()) {
        bytes_ = std::move(spareBuffers.back());
        spareBuffers.pop_back();
    }
    // Only bytes beyond the buffer's last size are zeroed.
    bytes_.resize(size);
}

ThreadBuffer::~ThreadBuffer() {
    if (spareBuffers.size() < keptPerThread && bytes_.capacity() <= largestKept) {
        spareBuffers.push_back(std::move(bytes_));
    }
}

}  // namespace tarnwick
