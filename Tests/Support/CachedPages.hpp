#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::test {

// Which pages (4 KiB) of the file the page cache holds, from mincore over a
// mapping, which faults nothing in; empty when the file cannot be mapped.
std::vector<bool> cachedPages(const std::string& path);

// How many pages of the file the page cache holds.
std::size_t cachedPageCount(const std::string& path);

// Flushes the file and drops its cached pages: the next read comes from the
// disk. False when a page is still cached after the tests' patience.
bool uncache(const std::string& path);

// The same for every page [offset, offset + length) touches; a length of 0 reaches
// the end of the file.
bool uncacheRange(const std::string& path, std::int64_t offset, std::int64_t length);

// Waits until the page cache holds the file's first `pages` pages, which a
// read started elsewhere brings in; false when it did not within the tests'
// patience.
bool waitUntilCached(const std::string& path, std::size_t pages);

}  // namespace tarnwick::test
