#include "Foundation/ExecutableRestore.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "Foundation/FileFacts.hpp"
#include "Platform/TarnwickError.hpp"
#include "Settings/Eligibility.hpp"
#include "Settings/FileContents.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view compressedWord = " compressed ";
constexpr std::string_view savedWord = " saved ";

// An optional sign, then one or more digits, within 64 bits.
bool isInteger(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return false;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// The path of one compression line as logged, or nothing.
std::optional<std::string_view> loggedPath(std::string_view line) {
    const auto word = line.find(compressedWord);
    if (word == std::string_view::npos) return std::nullopt;
    if (line.substr(0, word).find(' ') != std::string_view::npos) return std::nullopt;
    const auto saved = line.rfind(savedWord);
    if (saved == std::string_view::npos) return std::nullopt;
    const auto start = word + compressedWord.size();
    if (saved <= start) return std::nullopt;
    if (!isInteger(line.substr(saved + savedWord.size()))) return std::nullopt;
    return line.substr(start, saved - start);
}

// The escapes of the log writer undone: "\n" and "\r" become the characters.
std::string unescape(std::string_view logged) {
    std::string out;
    out.reserve(logged.size());
    for (std::size_t i = 0; i < logged.size(); ++i) {
        if (logged[i] == '\\' && i + 1 < logged.size() && (logged[i + 1] == 'n' || logged[i + 1] == 'r')) {
            out += logged[i + 1] == 'n' ? '\n' : '\r';
            ++i;
        } else {
            out += logged[i];
        }
    }
    return out;
}

// Each recorded path once: the decoded path and the text as logged. The writer
// does not escape backslashes, so a name that really holds a backslash
// followed by "n" reads back decoded; the logged form lets the candidate test
// try that name too.
std::vector<std::pair<std::string, std::string>> recorded(const std::vector<std::string>& logs) {
    std::vector<std::pair<std::string, std::string>> out;
    std::unordered_set<std::string> seen;
    for (const auto& log : logs) {
        std::vector<std::uint8_t> bytes;
        try {
            bytes = FileContents::read(log);
        } catch (const TarnwickError&) {
            continue;
        }
        // Bytes as they are: a name that is not UTF-8 must not cost the log.
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        std::size_t start = 0;
        while (start < text.size()) {
            const auto end = std::min(text.find('\n', start), text.size());
            const auto line = text.substr(start, end - start);
            start = end + 1;
            if (line.empty()) continue;
            const auto logged = loggedPath(line);
            if (!logged) continue;
            auto path = unescape(*logged);
            if (!seen.insert(path).second) continue;
            out.emplace_back(std::move(path), std::string(*logged));
        }
    }
    return out;
}

bool isCompressedExecutable(const std::string& path) {
    try {
        const auto facts = FileFacts::read(path);
        if (!facts.isRegular() || !facts.isCompressed()) return false;
        return Eligibility::isExecutableByMetadata(facts.mode, path) || Eligibility::isMachO(path);
    } catch (const TarnwickError&) {
        return false;
    }
}

}  // namespace

std::vector<std::string> ExecutableRestore::logFiles(const std::string& log) { return {log + ".1", log}; }

std::vector<std::string> ExecutableRestore::compressedPaths(const std::vector<std::string>& logs) {
    std::vector<std::string> paths;
    for (auto& [path, logged] : recorded(logs)) paths.push_back(std::move(path));
    return paths;
}

std::vector<std::string> ExecutableRestore::candidates(const std::vector<std::string>& logs) {
    std::vector<std::string> out;
    std::unordered_set<std::string> kept;
    for (const auto& [path, logged] : recorded(logs)) {
        if (isCompressedExecutable(path)) {
            if (kept.insert(path).second) out.push_back(path);
        } else if (logged != path && isCompressedExecutable(logged)) {
            if (kept.insert(logged).second) out.push_back(logged);
        }
    }
    return out;
}

}  // namespace tarnwick
