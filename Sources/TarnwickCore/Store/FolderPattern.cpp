/*
 * Reduces a path to its parent folder with the numbers blanked out, one code point at a time.
 */
#include "Store/FolderPattern.hpp"

#include <utf8proc.h>

#include "Store/PathSplit.hpp"

namespace tarnwick {

namespace {

bool isNumber(utf8proc_int32_t cp) {
    if (cp >= '0' && cp <= '9') return true;
    // The ASCII digits were answered above, so other ASCII text skips the category lookup.
    if (cp < 0x80) return false;
    const auto category = utf8proc_category(cp);
    return category == UTF8PROC_CATEGORY_ND || category == UTF8PROC_CATEGORY_NL || category == UTF8PROC_CATEGORY_NO;
}

}  // namespace

// "log/2024-05-01" becomes "log/#-#-#", and "run1" and "run22" both become "run#".
std::string FolderPattern::collapse(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inRun = false;
    std::size_t i = 0;
    while (i < text.size()) {
        utf8proc_int32_t cp = -1;
        auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                       static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
        if (length <= 0) {
            // Bytes that are no UTF-8 are copied as they are.
            out += text[i];
            // A stray byte ends the run like any other character, so digits on both sides of it
            // give two "#".
            inRun = false;
            ++i;
            continue;
        }
        if (isNumber(cp)) {
            if (!inRun) out += '#';
            inRun = true;
        } else {
            out.append(text.substr(i, static_cast<std::size_t>(length)));
            inRun = false;
        }
        i += static_cast<std::size_t>(length);
    }
    return out;
}

std::string FolderPattern::of(std::string_view path) { return collapse(PathSplit::of(path).folder); }

}  // namespace tarnwick
