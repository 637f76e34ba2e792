#pragma once

#include <cstdint>
#include <string>

namespace tarnwick {

// Byte counts for people, in the file-size style: decimal units (1 KB is 1000
// bytes), whole kilobytes, one fraction digit for megabytes and two from
// gigabytes on, trailing zeros dropped. Zero reads "Zero KB", one "1 byte".
// The text never depends on the process locale.
class ByteCountFormatter {
public:
    static std::string fileSize(std::int64_t bytes);
};

}  // namespace tarnwick
