/*
 * Writes a report as JSON, reads it back and judges whether it is still fresh. Decoding turns bad
 * input into an empty result, so callers need to test for that.
 */
#include "Engine/QuickEstimateReport.hpp"

#include <climits>

#include "Settings/JsonDecoder.hpp"

namespace tarnwick {

std::string QuickEstimateReport::encode() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = version;
    out["bytes"] = bytes;
    out["files"] = files;
    out["candidateBytes"] = candidateBytes;
    out["samples"] = samples;
    out["visited"] = visited;
    out["done"] = done;
    out["startedAt"] = startedAt;
    out["roots"] = roots;
    if (scope) out["scope"] = scope->toJson();
    return out.dump();
}

std::optional<QuickEstimateReport> QuickEstimateReport::decode(const std::string& text) {
    // The false argument makes a syntax error give a discarded value instead of an exception.
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    try {
        const JsonDecoder decoder(value);
        QuickEstimateReport report;
        const std::int64_t version = decoder.required("version").integer();
        // Checked while still 64 bits wide, since the cast below could change a larger number. A
        // version other than currentVersion is still decoded.
        if (version < INT32_MIN || version > INT32_MAX) return std::nullopt;
        report.version = static_cast<int>(version);
        report.bytes = decoder.required("bytes").integer();
        report.files = decoder.required("files").integer();
        report.candidateBytes = decoder.required("candidateBytes").integer();
        report.samples = decoder.required("samples").integer();
        report.visited = decoder.required("visited").integer();
        report.done = decoder.required("done").boolean();
        report.startedAt = decoder.required("startedAt").integer();
        report.roots = decoder.required("roots").strings();
        // A missing scope leaves the field empty, but a malformed one throws and costs the whole
        // report.
        if (auto scope = decoder.optional("scope")) report.scope = QuickEstimateScope::decode(scope->value());
        return report;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool QuickEstimateReport::isCurrent(std::optional<std::int64_t> finishedAt, std::int64_t now) const {
    if (!done) return true;
    const std::int64_t from = finishedAt.value_or(startedAt);
    // Finished at 1000, a report is current up to 4599 and no longer at 4600.
    return now - from < freshSeconds;
}

}  // namespace tarnwick
