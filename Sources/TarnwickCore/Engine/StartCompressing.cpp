/*
 * Builds the confirmation text in two parts: an opening that depends on whether files are queued,
 * then a closing that is the same either way.
 */
#include "Engine/StartCompressing.hpp"

#include "Foundation/ByteCountFormatter.hpp"
#include "Foundation/CountFormatter.hpp"

namespace tarnwick {

std::string StartCompressing::message(std::int64_t files, std::int64_t bytes) {
    std::string text;
    // A negative count lands here too, and bytes is then ignored.
    if (files < 1) {
        text = "No files are queued yet, so there is no estimate. Dry run may still be collecting its first numbers.";
    } else {
        text = "About " + CountFormatter::grouped(files) + " files are queued. Compressing them would save about " +
               ByteCountFormatter::fileSize(bytes) + " (an estimate).";
    }
    return text + " Tarnwick will then compress cold files, now and as they appear. Compressed files stay readable.";
}

}  // namespace tarnwick
