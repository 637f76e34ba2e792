#include "Engine/StartCompressing.hpp"

#include "Foundation/ByteCountFormatter.hpp"

namespace tarnwick {

namespace {

// Thousands grouped with commas whatever the process locale is.
std::string grouped(std::int64_t value) {
    if (value < 0) return std::to_string(value);
    const std::string digits = std::to_string(value);
    std::string out;
    const std::size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
    out.append(digits, 0, lead);
    for (std::size_t i = lead; i < digits.size(); i += 3) {
        out.push_back(',');
        out.append(digits, i, 3);
    }
    return out;
}

}  // namespace

std::string StartCompressing::message(std::int64_t files, std::int64_t bytes) {
    std::string text;
    if (files < 1) {
        text = "No files are queued yet, so there is no estimate. Dry run may still be collecting its first numbers.";
    } else {
        text = "About " + grouped(files) + " files are queued. Compressing them would save about " +
               ByteCountFormatter::fileSize(bytes) + " (an estimate).";
    }
    return text + " Tarnwick will then compress cold files, now and as they appear. Compressed files stay readable.";
}

}  // namespace tarnwick
