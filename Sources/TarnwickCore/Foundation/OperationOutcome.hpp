#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "Settings/SkipReason.hpp"

namespace tarnwick {

// The result of one file operation. Equal when the case and its payload are.
class OperationOutcome {
public:
    enum class Kind { compressed, dryRun, skipped, rolledBack, decompressed, changedDuringOperation };

    static OperationOutcome compressed(std::int64_t savedBytes) {
        OperationOutcome outcome(Kind::compressed);
        outcome.bytes_ = savedBytes;
        return outcome;
    }
    static OperationOutcome dryRun(std::int64_t estimatedSavedBytes) {
        OperationOutcome outcome(Kind::dryRun);
        outcome.bytes_ = estimatedSavedBytes;
        return outcome;
    }
    static OperationOutcome skipped(SkipReason reason) {
        OperationOutcome outcome(Kind::skipped);
        outcome.reason_ = reason;
        return outcome;
    }
    static OperationOutcome rolledBack(std::string text) {
        OperationOutcome outcome(Kind::rolledBack);
        outcome.text_ = std::move(text);
        return outcome;
    }
    static OperationOutcome decompressed() { return OperationOutcome(Kind::decompressed); }
    static OperationOutcome changedDuringOperation() { return OperationOutcome(Kind::changedDuringOperation); }

    Kind kind() const { return kind_; }
    // compressed: bytes freed on disk; dryRun: the estimated saving; else 0.
    std::int64_t bytes() const { return bytes_; }
    // skipped only.
    std::optional<SkipReason> skipReason() const {
        return kind_ == Kind::skipped ? std::optional<SkipReason>(reason_) : std::nullopt;
    }
    // rolledBack: the failure's text; else empty.
    const std::string& text() const { return text_; }

    bool operator==(const OperationOutcome&) const = default;

private:
    explicit OperationOutcome(Kind kind) : kind_(kind) {}

    // Fields a case does not use keep their initial values, so that the
    // defaulted equality compares the case and its payload only.
    Kind kind_;
    std::int64_t bytes_ = 0;
    SkipReason reason_ = SkipReason::notRegularFile;
    std::string text_;
};

std::string toString(OperationOutcome::Kind kind);

// "compressed(savedBytes: 4096)", "skipped(notWorthIt)", "rolledBack(<text>)", ...
std::string toString(const OperationOutcome& outcome);
std::ostream& operator<<(std::ostream& out, const OperationOutcome& outcome);

}  // namespace tarnwick
