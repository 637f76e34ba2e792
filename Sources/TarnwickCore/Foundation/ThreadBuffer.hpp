#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnwick {

// A zero-filled buffer lent from a small pool of the calling thread and given
// back when the value goes away. Files are read through 1 MiB buffers; a
// fresh one for every file costs a new memory mapping and its page faults,
// more than all the other work on a small file.
class ThreadBuffer {
public:
    // For a caller that only uses the bytes it read into the buffer: a
    // reused buffer keeps what it held, since zeroing two 1 MiB buffers for
    // every file compared costs more than reading a small file.
    struct ForReading {};
    static constexpr ForReading forReading{};

    explicit ThreadBuffer(std::size_t size);
    ThreadBuffer(std::size_t size, ForReading);
    ~ThreadBuffer();
    ThreadBuffer(const ThreadBuffer&) = delete;
    ThreadBuffer& operator=(const ThreadBuffer&) = delete;

    std::vector<std::uint8_t>& bytes() { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace tarnwick
